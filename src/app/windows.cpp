/*
 * Drives the panel window, which shows the server's page, and the call window, which shows a local
 * one. For the panel, panelLoad's function checks the session and the listener, then loadPage
 * obtains a page code and sets the address. For the call window, onCallState compares ringing
 * counts and goes through showPopup or hidePopupSoon. Flags in Desktop tie the handlers together:
 * popupHiddenByUser and popupManual keep the operator's wishes, popupPlaced marks the first
 * placement, and loadedHidden tells showWindow to present the page again.
 */
#include "app/windows.hpp"

#include "app/page_rules.hpp"
#include "app/tray.hpp"
#include "app/urlcheck.hpp"
#include "app/welcome.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace dovrel::app {

WindowOptions panelOptions(Desktop& d, const std::string& url, Rgba background) {
  WindowOptions o;
  o.name = "main";
  o.title = "Dovrel";
  o.width = 1280;
  o.height = 820;
  o.minWidth = 900;
  o.minHeight = 600;
  o.resizable = true;
  o.url = url;
  o.background = background;
  o.permissions = [&d](const std::string& origin, Permission p) {
    return panelPermission(sessionOrigin(d), origin, p);
  };
  o.navigation = [&d](const std::string& url, Navigation how) {
    return panelNavigation(d, url, how);
  };
  return o;
}

std::string callURL(const std::string& pageKey, const std::string& wsURL, bool top) {
  // The values follow "#", and a browser keeps that part of a URL out of its requests, so the key
  // is not sent when the page is fetched.
  return "/call.html#key=" + pageKey + "&ws=" + wsURL + "&top=" + (top ? "1" : "0");
}

WindowOptions callOptions(Desktop& d, bool top) {
  WindowOptions o;
  o.name = "call";
  o.title = "Dovrel — Arama";
  o.width = 340;
  o.height = 210;
  o.resizable = false;
  o.hidden = true;
  o.alwaysOnTop = top;
  // No address before the listener listens: whatever answered on the port until then must not
  // get the page key.
  if (d.listening.load()) o.url = callURL(d.pageKey, d.wsURL, top);
  o.permissions = callPermission;
  o.navigation = [&d](const std::string& url, Navigation how) {
    return callNavigation(d, url, how);
  };
  return o;
}

void showCallPage(Desktop& d, bool top) {
  d.shell.SetURL(Win::Call, callURL(d.pageKey, d.wsURL, top));
}

void showWindow(Desktop& d) {
  Shell& sh = d.shell;
  sh.Show(Win::Panel);
  if (sh.Minimised(Win::Panel)) sh.Restore(Win::Panel);
  // exchange reads and clears the flag in one step, so of two callers only one hides and shows the
  // window again.
  if (d.loadedHidden.exchange(false)) {
    log::line("panel gizliyken yüklenmişti: içerik yeniden gösteriliyor");
    sh.Hide(Win::Panel);
    sh.Show(Win::Panel);
  }
  sh.RunOnUI([&sh] { sh.Bring(Win::Panel, false); });
  sh.Focus(Win::Panel);
}

void showPopup(Desktop& d, bool bring) {
  Shell& sh = d.shell;
  {
    std::lock_guard lock(d.popupMu);
    // A hide still pending from the last call would otherwise close the window under a new call
    // that rings within the 3 seconds.
    if (d.popupHideTimer) {
      d.popupHideTimer->Stop();
      d.popupHideTimer.reset();
    }
  }
  if (!d.popupPlaced.load()) {
    // On the UI thread in one step: a resize from the call window's own connection either
    // comes before (and the placement uses the new size) or after (and keeps the corner).
    sh.RunOnUI([&d, &sh] {
      // Checked again here because two callers can both pass the outer test; the second must not
      // move a window that is already placed.
      if (d.popupPlaced.load()) return;
      if (const auto area = sh.PrimaryWorkArea()) {
        Rect b = sh.Bounds(Win::Call);
        // Lower right corner of the work area: with x 0, width 1920 and a window 340 wide, x
        // becomes 0 + 1920 - 340 - 16 = 1564.
        b.x = area->x + area->width - b.width - kPopupMargin;
        b.y = area->y + area->height - b.height - kPopupMargin;
        sh.SetBounds(Win::Call, b);
      }
      d.popupPlaced = true;
    });
  }
  sh.Show(Win::Call);
  if (bring) {
    const bool top = d.prefs.get().CallOnTop;
    sh.RunOnUI([&sh, top] { sh.Bring(Win::Call, top); });
  }
}

void hidePopupSoon(Desktop& d) {
  std::lock_guard lock(d.popupMu);
  // Replaces a pending timer, so the delay counts from the latest request.
  if (d.popupHideTimer) d.popupHideTimer->Stop();
  d.popupHideTimer = d.shell.After(kPopupHideDelay, [&d] { d.shell.Hide(Win::Call); });
}

Status loadPage(Desktop& d, const session::Session& s, bool interactive) {
  // Held through the whole load, including the wait of up to 15 seconds for the code, so loads run
  // one after another.
  std::lock_guard lock(d.loadMu);
  Shell& sh = d.shell;
  auto code = d.ops.pageCode(d.stop.context().withTimeout(kPageCodeTimeout), s);
  if (!code) {
    log::f("panel açılamadı: {}", code.error().text());
    sh.SetURL(Win::Panel, welcomeURL());
    return std::unexpected(code.error());
  }
  const std::string fragment = "code=" + *code + "&key=" + d.pageKey + "&ws=" + d.wsURL;
  log::f("panel yükleniyor: {}/embed/desktop.html", s.BaseURL);
  if (!sh.Visible(Win::Panel)) {
    if (interactive) {
      log::line("pencere gizliydi: panel yüklenmeden önce açılıyor");
      showWindow(d);
      // Set only after showWindow, which clears the flag itself; a window that is still not
      // visible gets the repeated show next time.
      if (!sh.Visible(Win::Panel)) d.loadedHidden = true;
    } else {
      log::line("pencere tepside: panel arka planda yükleniyor");
      d.loadedHidden = true;
    }
  }
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(d.ops.now().time_since_epoch()).count();
  // `r` makes the address differ at each load. If only the fragment changed, the web engine would
  // stay on the page it has instead of loading it again.
  sh.SetURL(Win::Panel, s.BaseURL + "/embed/desktop.html?r=" +
                            text::base36(static_cast<std::uint64_t>(ns)) + "#" + fragment);
  return {};
}

bridge::PageLoader::LoadFn panelLoad(Desktop& d) {
  return [&d](bool interactive) -> Status {
    const auto s = heldSession(d);
    if (!s) return std::unexpected(bridge::ErrNoSession());
    // loadPage puts the page key and the listener's address into the URL, so nothing is loaded
    // until the listener is up.
    if (!d.listening.load()) return fail("yerel bağlantı henüz dinlemiyor");
    return loadPage(d, *s, interactive);
  };
}

void hidePanel(Desktop& d) {
  if (d.shell.TrayAvailable()) {
    d.shell.Hide(Win::Panel);
    return;
  }
  // Without a tray nothing could bring a hidden window back: it goes to the dock instead.
  if (!d.noTrayLogged.exchange(true)) {
    log::line("sistem tepsisi yok: kapatılan panel penceresi simge durumuna küçültülüyor");
  }
  d.shell.Minimise(Win::Panel);
}

bool onPanelClosing(Desktop& d) {
  hidePanel(d);
  return true;
}

bool onCallClosing(Desktop& d) {
  d.shell.Hide(Win::Call);
  return true;
}

void onFocus(Desktop& d) {
  showWindow(d);
  if (d.hub && d.hub->Session()) {
    d.spawn([&d] { d.loader->Kick(); });
  }
}

void onHide(Desktop& d) {
  hidePanel(d);
}

bool pageLoaded(Desktop& d) {
  // A load still in progress counts as loaded.
  return d.loader && (d.loader->Loaded() || d.loader->Loading());
}

void onCallState(Desktop& d, std::int64_t ringing, std::int64_t active) {
  const auto now = static_cast<std::int32_t>(ringing);
  const std::int32_t before = d.lastRinging.exchange(now);
  // A higher count means a new call: from 1 to 2 the window is raised even if the operator had
  // hidden it. From 2 to 1 it is shown without raising, and only if the operator has not hidden
  // it.
  if (now > before) {
    d.popupHiddenByUser = false;
    showPopup(d, true);
    return;
  }
  if (ringing > 0 || active > 0) {
    if (!d.popupHiddenByUser.load()) showPopup(d, false);
    return;
  }
  d.popupHiddenByUser = false;
  // With no call left, a window opened through onShowPhone stays; otherwise it closes after the
  // delay.
  if (!d.popupManual.load()) hidePopupSoon(d);
}

void onPopupPin(Desktop& d, bool on) {
  (void)d.prefs.update([on](config::Prefs& p) { p.CallOnTop = on; });
  d.shell.SetAlwaysOnTop(Win::Call, on);
  if (d.callTop.load()) d.shell.SetChecked(kCallTopItem, on);
}

void onPopupHide(Desktop& d) {
  d.popupHiddenByUser = true;
  // Ends the manual opening too, so after the next call the window hides by itself again.
  d.popupManual = false;
  d.shell.Hide(Win::Call);
}

void onPopupSize(Desktop& d, std::int64_t w, std::int64_t h) {
  Shell& sh = d.shell;
  // Read and set in one step on the UI thread, never between the first show's placement and
  // its flag (see showPopup).
  sh.RunOnUI([&d, &sh, w, h] {
    const Rect b = sh.Bounds(Win::Call);
    // A width of 0 keeps the present one: (0, 300) on a 340 by 210 window changes only the height.
    // An unchanged size ends here.
    if (!((w != 0 && w != b.width) || h != b.height)) return;
    Rect n = b;
    n.width = w != 0 ? static_cast<int>(w) : b.width;
    n.height = static_cast<int>(h);
    if (d.popupPlaced.load()) {
      // Once placed, the window keeps its lower right corner: at x 1564, growing from 340 to 400
      // wide moves x to 1564 + 340 - 400 = 1504. Before that, showPopup works out the position
      // from the new size.
      n.x = b.x + b.width - n.width;
      n.y = b.y + b.height - n.height;
    }
    sh.SetBounds(Win::Call, n);
  });
}

void onPopupMin(Desktop& d) {
  d.shell.Minimise(Win::Call);
}

void onShowPhone(Desktop& d) {
  d.popupHiddenByUser = false;
  d.popupManual = true;
  showPopup(d, true);
}

void onWin(Desktop& d, const std::string& op, const std::string& edge) {
  Shell& sh = d.shell;
  if (op == "max") {
    sh.ToggleMaximise(Win::Panel);
  } else if (op == "min") {
    sh.Minimise(Win::Panel);
  } else if (op == "drag") {
    sh.RunOnUI([&sh] { sh.StartMove(Win::Panel); });
  } else if (op == "resize") {
    sh.RunOnUI([&sh, edge] { sh.StartResize(Win::Panel, edge); });
  } else if (op == "close") {
    hidePanel(d);
  } else if (op == "reload") {
    // Without a session or during a call the request is dropped, not kept for later.
    if (d.hub && d.hub->Session() && !d.hub->InCall()) {
      d.spawn([&d] { d.loader->TryBackground(); });
    }
  }
}

void onOpenURL(Desktop& d, const std::string& url, const std::string& host) {
  const auto checked = checkURL(url);
  if (!checked) {
    log::f("bağlantı açılmadı ({}): adres reddedildi", host);
    return;
  }
  // The system receives the normalised form from checkURL, not the page's own text; the log lines
  // name only the host.
  if (auto st = d.shell.OpenURL(*checked); !st) {
    log::f("bağlantı tarayıcıda açılamadı ({}): {}", host, st.error().text());
    return;
  }
  log::f("bağlantı tarayıcıda açıldı: {}", host);
}

void onTheme(Desktop& d, const std::string& mode, bool dark) {
  if (auto st = d.prefs.update([&mode](config::Prefs& p) { p.Theme = mode; }); !st) {
    log::f("tema tercihi saklanamadı: {}", st.error().text());
  }
  // Runs even when the save failed, so the window still matches the page; for "system" the
  // reported `dark` decides the colour.
  d.shell.SetBackground(Win::Panel, panelBackground(mode, dark));
}

}  // namespace dovrel::app

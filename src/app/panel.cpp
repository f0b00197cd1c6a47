/*
 * Shows, hides and loads the panel window and carries out what its page asks of it. The page
 * loader calls the function from panelLoad, which checks the session and the listener before
 * loadPage gets a page code and sets the address. loadMu lets one load run at a time, and the
 * loadedHidden flag tells the next showWindow that the page was loaded out of sight. Every way of
 * closing or hiding ends in hidePanel.
 */
#include "app/panel.hpp"

#include "app/page_rules.hpp"
#include "app/problems.hpp"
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
  // The session's origin is looked up at each request, so a session that comes after the window
  // was made is honoured.
  o.permissions = [&d](const std::string& origin, Permission p) {
    return panelPermission(sessionOrigin(d), origin, p);
  };
  o.navigation = [&d](const std::string& url, Navigation how) {
    return panelNavigation(d, url, how);
  };
  return o;
}

void showWindow(Desktop& d) {
  Shell& sh = d.shell;
  sh.Show(Win::Panel);
  if (sh.Minimised(Win::Panel)) sh.Restore(Win::Panel);
  // exchange clears the flag as it reads it, so one hidden load causes one extra hide and show,
  // which makes the window display its content again.
  if (d.panel.loadedHidden.exchange(false)) {
    log::line("panel gizliyken yüklenmişti: içerik yeniden gösteriliyor");
    sh.Hide(Win::Panel);
    sh.Show(Win::Panel);
  }
  sh.RunOnUI([&sh] { sh.Bring(Win::Panel, false); });
  sh.Focus(Win::Panel);
}

Status loadPage(Desktop& d, const session::Session& s, bool interactive) {
  // Held while the page code is fetched, up to kPageCodeTimeout, so a second load waits and their
  // addresses are not set out of order.
  std::lock_guard lock(d.panel.loadMu);
  Shell& sh = d.shell;
  auto code = d.ops.pageCode(d.stop.context().withTimeout(kPageCodeTimeout), s);
  if (!code) {
    log::f("panel açılamadı: {}", code.error().text());
    sh.SetURL(Win::Panel, welcomePage(d));
    return std::unexpected(code.error());
  }
  // This goes after the "#": a browser doesn't send the fragment in its HTTP request, so the
  // page's script reads these values locally.
  const std::string fragment = "code=" + *code + "&key=" + d.pageKey + "&ws=" + d.wsURL;
  log::f("panel yükleniyor: {}/embed/desktop.html", s.BaseURL);
  if (!sh.Visible(Win::Panel)) {
    if (interactive) {
      log::line("pencere gizliydi: panel yüklenmeden önce açılıyor");
      showWindow(d);
      // Set after showWindow, which clears the flag; it is needed only when the window still isn't
      // visible.
      if (!sh.Visible(Win::Panel)) d.panel.loadedHidden = true;
    } else {
      log::line("pencere tepside: panel arka planda yükleniyor");
      d.panel.loadedHidden = true;
    }
  }
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(d.ops.now().time_since_epoch()).count();
  // The time makes the query differ at each load. If only the fragment changed, a browser would
  // stay in the same document and not load the page again.
  sh.SetURL(Win::Panel, s.BaseURL + "/embed/desktop.html?r=" +
                            text::base36(static_cast<std::uint64_t>(ns)) + "#" + fragment);
  return {};
}

bridge::PageLoader::LoadFn panelLoad(Desktop& d) {
  return [&d](bool interactive) -> Status {
    const auto s = heldSession(d);
    if (!s) return std::unexpected(bridge::ErrNoSession());
    // Checked before loadPage, so no page code is requested while the page would have nothing to
    // connect to.
    if (!d.listening.on.load()) return fail("yerel bağlantı henüz dinlemiyor");
    return loadPage(d, *s, interactive);
  };
}

void hidePanel(Desktop& d) {
  // The tray may have come or gone since the last check, so the tray problem is brought up to date
  // first.
  checkTray(d);
  if (d.shell.TrayAvailable()) {
    d.shell.Hide(Win::Panel);
    return;
  }
  // Without a tray nothing could bring a hidden window back: it goes to the dock instead.
  if (!d.panel.noTrayLogged.exchange(true)) {
    log::line("sistem tepsisi yok: kapatılan panel penceresi simge durumuna küçültülüyor");
  }
  d.shell.Minimise(Win::Panel);
}

bool onPanelClosing(Desktop& d) {
  hidePanel(d);
  // True cancels the close; the window lives on, hidden or minimised.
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
  return d.loader && (d.loader->Loaded() || d.loader->Loading());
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
    // A reload asked for during a call, or without a session, is dropped and not kept for later.
    if (d.hub && d.hub->Session() && !d.hub->InCall()) {
      d.spawn([&d] { d.loader->TryBackground(); });
    }
  }
}

void onTheme(Desktop& d, const std::string& mode, bool dark) {
  // A failed save is only logged; the background below still changes.
  if (auto st = d.prefs.update([&mode](config::Prefs& p) { p.Theme = mode; }); !st) {
    log::f("tema tercihi saklanamadı: {}", st.error().text());
  }
  d.shell.SetBackground(Win::Panel, panelBackground(mode, dark));
}

}  // namespace dovrel::app

#include "app/call_window.hpp"

#include <algorithm>

#include "bridge/readers.hpp"

#include "app/names.hpp"
#include "app/page_rules.hpp"

namespace dovrel::app {

std::string callURL(const std::string& pageKey, const std::string& wsURL, bool top) {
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
  if (d.listening.on.load()) o.url = callURL(d.pageKey, d.wsURL, top);
  o.permissions = callPermission;
  o.navigation = [&d](const std::string& url, Navigation how) {
    return callNavigation(d, url, how);
  };
  return o;
}

void showCallPage(Desktop& d, bool top) {
  d.shell.SetURL(Win::Call, callURL(d.pageKey, d.wsURL, top));
}

void showPopup(Desktop& d, bool bring) {
  Shell& sh = d.shell;
  {
    std::lock_guard lock(d.call.mu);
    if (d.call.hideTimer) {
      d.call.hideTimer->Stop();
      d.call.hideTimer.reset();
    }
  }
  if (!d.call.placed.load()) {
    // On the UI thread in one step: a resize from the call window's own connection either
    // comes before (and the placement uses the new size) or after (and keeps the corner).
    sh.RunOnUI([&d, &sh] {
      if (d.call.placed.load()) return;
      if (const auto area = sh.PrimaryWorkArea()) {
        Rect b = sh.Bounds(Win::Call);
        b.x = area->x + area->width - b.width - kPopupMargin;
        b.y = d.call.atTop.load() ? area->y + kPopupMargin
                                  : area->y + area->height - b.height - kPopupMargin;
        sh.SetBounds(Win::Call, b);
      }
      d.call.placed = true;
    });
  }
  sh.Show(Win::Call);
  if (bring) {
    const bool top = d.prefs.get().CallOnTop;
    sh.RunOnUI([&sh, top] { sh.Bring(Win::Call, top); });
  }
}

void hidePopupSoon(Desktop& d) {
  std::lock_guard lock(d.call.mu);
  if (d.call.hideTimer) d.call.hideTimer->Stop();
  d.call.hideTimer = d.shell.After(kPopupHideDelay, [&d] { d.shell.Hide(Win::Call); });
}

bool onCallClosing(Desktop& d) {
  d.shell.Hide(Win::Call);
  return true;
}

bool ringingKind(const std::string& kind) {
  return kind == "ringing" || kind == "incoming";
}

namespace {

// The ids of the calls that ring in the panel page's last call state.
std::vector<std::string> ringingIds(Desktop& d) {
  std::vector<std::string> ids;
  const bridge::MsgPtr state = d.hub ? d.hub->CallState() : nullptr;
  if (!state) return ids;
  const bridge::Msg& calls = bridge::at(*state, "calls");
  if (!calls.is_array()) return ids;
  for (const auto& c : calls.get_array())
    if (c.is_object() && ringingKind(bridge::str(c, "kind"))) ids.push_back(bridge::str(c, "id"));
  return ids;
}

// Whether a call rings that has not been brought to the front yet: each ringing call comes to
// the front once, and the updates of the same ring (its caller's name, another call's state)
// leave the focus where the operator put it. By the count alone when the state names no calls.
bool freshRing(Desktop& d, std::int32_t now, std::int32_t before) {
  const auto ids = ringingIds(d);
  std::lock_guard lock(d.call.mu);
  if (now <= 0) {
    d.call.rung.clear();
    return false;
  }
  if (ids.empty()) return now > before;
  bool fresh = false;
  for (const auto& id : ids) {
    if (std::find(d.call.rung.begin(), d.call.rung.end(), id) != d.call.rung.end()) continue;
    d.call.rung.push_back(id);
    fresh = true;
  }
  return fresh;
}

}  // namespace

void onCallState(Desktop& d, std::int64_t ringing, std::int64_t active) {
  const auto now = static_cast<std::int32_t>(ringing);
  const std::int32_t before = d.call.lastRinging.exchange(now);
  if (freshRing(d, now, before)) {
    d.call.hiddenByUser = false;
    showPopup(d, true);
    return;
  }
  if (ringing > 0 || active > 0) {
    if (!d.call.hiddenByUser.load()) showPopup(d, false);
    return;
  }
  d.call.hiddenByUser = false;
  if (!d.call.manual.load()) hidePopupSoon(d);
}

void onPopupPin(Desktop& d, bool on) {
  (void)d.prefs.update([on](config::Prefs& p) { p.CallOnTop = on; });
  d.shell.SetAlwaysOnTop(Win::Call, on);
  if (d.tray.callTop.load()) d.shell.SetChecked(kCallTopItem, on);
}

void onPopupHide(Desktop& d) {
  d.call.hiddenByUser = true;
  d.call.manual = false;
  d.shell.Hide(Win::Call);
}

void onPopupSize(Desktop& d, std::int64_t w, std::int64_t h) {
  Shell& sh = d.shell;
  // Read and set in one step on the UI thread, never between the first show's placement and
  // its flag (see showPopup).
  sh.RunOnUI([&d, &sh, w, h] {
    const Rect b = sh.Bounds(Win::Call);
    if (!((w != 0 && w != b.width) || h != b.height)) return;
    Rect n = b;
    n.width = w != 0 ? static_cast<int>(w) : b.width;
    n.height = static_cast<int>(h);
    if (d.call.placed.load()) {
      n.x = b.x + b.width - n.width;
      n.y = d.call.atTop.load() ? b.y : b.y + b.height - n.height;
    }
    sh.SetBounds(Win::Call, n);
  });
}

void onPopupMin(Desktop& d) {
  d.shell.Minimise(Win::Call);
}

void onShowPhone(Desktop& d) {
  d.call.hiddenByUser = false;
  d.call.manual = true;
  showPopup(d, true);
}

}  // namespace dovrel::app

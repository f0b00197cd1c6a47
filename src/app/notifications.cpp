/*
 * Passes the page's notices and the ringing call to the notification server, and turns the
 * server's reports back into actions. notify and close work on a list that pairs page ids with
 * server ids; callState keeps one separate notice for a ringing call. A reported click is matched
 * by server id, first against the ringing notice and then against the list. One mutex guards both,
 * and setupNotices connects the reports through the shell.
 */
#include "app/notifications.hpp"

#include <algorithm>

#include "app/call_window.hpp"
#include "app/panel.hpp"
#include "bridge/readers.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace dovrel::app {

namespace {

// The first ringing call of a call state; none when nothing rings.
std::optional<bridge::Msg> ringingCall(const bridge::MsgPtr& state) {
  if (!state) return std::nullopt;
  const bridge::Msg& calls = bridge::at(*state, "calls");
  if (!calls.is_array()) return std::nullopt;
  for (const auto& c : calls.get_array())
    if (c.is_object() && ringingKind(bridge::str(c, "kind"))) return c;
  return std::nullopt;
}

}  // namespace

std::string escapeMarkup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again: "a<b & c"
  // gives "a&lt;b &amp; c". Text must come here once only; a second call would turn "&lt;" into
  // "&amp;lt;". UTF-8 bytes of other letters match no case and pass unchanged.
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

bool hidesFocusedBanners(std::string_view server) {
  return server == "gnome-shell";
}

bool popupsAtBottomRight(std::string_view server) {
  return server == "Plasma";
}

// present_ holds the state found here, so a first report that merely repeats it is ignored by
// server(); the focus rule is therefore applied here too.
Notices::Notices(Desktop& d) : d_(d), present_(d.shell.NotificationsAvailable()) {
  followServer(present_);
}

void Notices::followServer(bool present) {
  // Where the server shows no banner for the focused application's notification, the call
  // window comes to the front without the focus: the ring's banner, with its buttons, shows.
  const std::string name = present ? d_.shell.NotificationServerName() : std::string();
  const bool take = !hidesFocusedBanners(name);
  if (!take)
    log::f(
        "bildirim sunucusu ({}) odaktaki uygulamanın bildirimini göstermiyor: arama "
        "penceresi odak almadan öne gelecek",
        name);
  d_.shell.SetFocusOnShow(Win::Call, take);
  // Before the call window is first placed; once placed it stays where the operator has it.
  d_.call.atTop = popupsAtBottomRight(name);
}

bool Notices::ready() {
  return d_.shell.NotificationsAvailable();
}

void Notices::notify(const std::string& id, const std::string& title, const std::string& body,
                     bool sticky) {
  std::lock_guard lock(mu_);
  const auto same =
      std::find_if(live_.begin(), live_.end(), [&](auto& e) { return e.first == id; });
  Notice n;
  n.app = kNoticeApp;
  n.title = title;
  n.body = escapeMarkup(body);
  n.actions = {{"default", "Paneli aç"}};
  n.sticky = sticky;
  // 0 asks for a new notification; a page id still in the list hands over its server id, so the
  // new text takes the old one's place.
  n.replaces = same == live_.end() ? 0 : same->second;
  auto shown = d_.shell.ShowNotification(n);
  // On failure the list is untouched: an older notice under the same page id keeps its entry and
  // can still be closed.
  if (!shown) {
    log::f("bildirim gösterilemedi: {}", shown.error().text());
    return;
  }
  // A replaced notice moves to the newest end: with a, b, c listed, a new "a" leaves b, c, a. The
  // cap below therefore withdraws b first. `same` is still valid here, since the lock has kept the
  // list unchanged since the search.
  if (same != live_.end()) live_.erase(same);
  live_.emplace_back(id, *shown);
  while (live_.size() > kMaxNotices) {
    d_.shell.CloseNotification(live_.front().second);
    live_.erase(live_.begin());
  }
}

void Notices::close(const std::string& id) {
  std::lock_guard lock(mu_);
  const auto it = std::find_if(live_.begin(), live_.end(), [&](auto& e) { return e.first == id; });
  if (it == live_.end()) return;
  d_.shell.CloseNotification(it->second);
  live_.erase(it);
}

void Notices::callState() {
  const auto call = ringingCall(d_.hub ? d_.hub->CallState() : nullptr);
  // Asked before the lock: the window's state comes from the UI thread.
  const bool outOfSight = call && (!d_.shell.Visible(Win::Panel) || d_.shell.Minimised(Win::Panel));
  std::lock_guard lock(mu_);
  if (!call) {
    if (ringingNotice_ != 0) d_.shell.CloseNotification(ringingNotice_);
    ringingNotice_ = 0;
    ringingCall_.reset();
    return;
  }
  const std::string callId = bridge::str(*call, "id");
  // One notification for each ringing call, shown once: a dismissed one stays dismissed.
  if (ringingCall_ == callId) return;
  // With the window in sight the call needs no notice, and one left from an earlier call is
  // withdrawn. The id is forgotten, so if the window is hidden while this call still rings, the
  // next call state shows it.
  if (!outOfSight) {
    if (ringingNotice_ != 0) d_.shell.CloseNotification(ringingNotice_);
    ringingNotice_ = 0;
    ringingCall_.reset();
    return;
  }
  // trimSpace drops the joining space when the caller has only a name or only a number.
  std::string who = text::trimSpace(bridge::trim(bridge::str(*call, "name"), 120) + " " +
                                    bridge::trim(bridge::str(*call, "number"), 64));
  Notice n;
  n.app = kNoticeApp;
  n.title = kRingingTitle;
  n.body = escapeMarkup(who);
  n.actions = {{"default", "Arama penceresi"}, {"answer", "Cevapla"}, {"reject", "Reddet"}};
  n.sticky = true;
  // When another call starts to ring, its notice takes the place of the previous call's instead of
  // adding a second.
  n.replaces = ringingNotice_;
  auto shown = d_.shell.ShowNotification(n);
  // ringingCall_ is not set to this call, so its next call state tries again.
  if (!shown) {
    log::f("gelen arama bildirimi gösterilemedi: {}", shown.error().text());
    return;
  }
  ringingNotice_ = *shown;
  ringingCall_ = callId;
}

void Notices::server(bool present) {
  {
    std::lock_guard lock(mu_);
    if (present == present_) return;
    present_ = present;
    // Notifications of a server that went went with it.
    live_.clear();
    ringingNotice_ = 0;
  }
  log::line(present ? "bildirim sunucusu geldi: masaüstü bildirimleri açık"
                    : "bildirim sunucusu gitti: masaüstü bildirimleri kapalı");
  // Done after the lock is released; the rule depends on the server's name, so it is worked out
  // again whenever a server comes or goes.
  followServer(present);
  if (d_.hub) d_.hub->SendCaps();
}

// The id is looked up under the lock, but the windows and the hub are called after it, so mu_ is
// not held while they work.
void Notices::action(std::uint32_t id, const std::string& key) {
  std::optional<std::string> call;
  bool page = false;
  {
    std::lock_guard lock(mu_);
    // 0 means that no ringing notice is shown, so a report with id 0 must not match it.
    if (id != 0 && id == ringingNotice_) {
      call = ringingCall_;
    } else {
      page = std::any_of(live_.begin(), live_.end(), [&](auto& e) { return e.second == id; });
    }
  }
  if (page) {
    if (key == "default") showWindow(d_);
    return;
  }
  // An id that is neither the ringing notice nor in the list, such as one already replaced or
  // withdrawn, does nothing.
  if (!call) return;
  if (key == "answer" || key == "reject") {
    if (d_.hub)
      d_.hub->SendPage(
          bridge::Msg{{"t", "call_cmd"}, {"action", key}, {"id", bridge::trim(*call, 64)}});
  } else if (key == "default") {
    showPopup(d_, true);
  }
}

void Notices::closed(std::uint32_t id) {
  std::lock_guard lock(mu_);
  // With its entry gone, a later notify with the same page id opens a new notification rather than
  // replacing a closed one.
  std::erase_if(live_, [&](auto& e) { return e.second == id; });
  // The ringing call keeps its id: the operator dismissed its notification, which does not
  // come back for the same call.
  if (id == ringingNotice_) ringingNotice_ = 0;
}

void setupNotices(Desktop& d) {
  d.notices = std::make_shared<Notices>(d);
  // The shell keeps these handlers, so they hold weak pointers: they don't keep the Notices alive,
  // and a report that arrives after it is gone does nothing.
  std::weak_ptr<Notices> weak = d.notices;
  NoticeEvents ev;
  ev.server = [weak](bool present) {
    if (auto n = weak.lock()) n->server(present);
  };
  ev.action = [weak](std::uint32_t id, const std::string& key) {
    if (auto n = weak.lock()) n->action(id, key);
  };
  ev.closed = [weak](std::uint32_t id) {
    if (auto n = weak.lock()) n->closed(id);
  };
  d.shell.OnNotificationEvents(std::move(ev));
}

}  // namespace dovrel::app

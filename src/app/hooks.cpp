/*
 * Builds the table through which the hub reaches the controller. Most entries forward their
 * arguments to a function taking the Desktop; the rest add a check, combine several followers or
 * read the configuration. The lambdas hold the Desktop by reference, so it must outlive the hooks.
 */
#include "app/hooks.hpp"

#include "app/badges.hpp"
#include "app/call_window.hpp"
#include "app/media_keys.hpp"
#include "app/notifications.hpp"
#include "app/page_rules.hpp"
#include "app/panel.hpp"
#include "app/sync.hpp"
#include "app/upkeep.hpp"
#include "config/current.hpp"
#include "session/store.hpp"

namespace dovrel::app {

bridge::Hooks makeHooks(Desktop& d) {
  bridge::Hooks h;
  h.Claim = [&d](const Context& ctx, const std::string& base,
                 const std::string& code) -> Result<session::Session> {
    // A session that the credential store cannot keep is not claimed: the one-time code stays
    // unspent, and the tab hears why.
    if (auto st = session::Ready(*d.ops.store); !st) return std::unexpected(st.error());
    return d.ops.claim(ctx, base, code);
  };
  // Reads the configuration on each call, so no copy from the time of binding is kept.
  h.AllowedGateway = [](const std::string& base) { return config::cfg()->AllowedGateway(base); };
  h.OnPaired = [&d](const session::Session& s) { onPaired(d, s); };
  h.OnFocus = [&d](const std::string&) { onFocus(d); };
  h.OnHide = [&d] { onHide(d); };
  h.OnRefresh = [&d](const std::vector<std::string>& wanted) { onRefresh(d, wanted); };
  h.OnBadges = [&d](std::int64_t phone, bool ringing, std::int64_t messages) {
    onBadges(d, Counts{phone, ringing, messages});
  };
  h.OnLearnOrigin = [&d](const std::string& origin) { onLearnOrigin(d, origin); };
  // The media key state lives in a shared pointer, so copies of this hook follow the same state
  // from one report to the next. The controller's own handling comes first and the upkeep last.
  h.OnCallState = [&d, keys = std::make_shared<MediaKeysState>()](std::int64_t ringing,
                                                                  std::int64_t active) {
    onCallState(d, ringing, active);
    if (d.notices) d.notices->callState();
    keys->follow(d, ringing, active);
    upkeepAfterCalls(d, ringing, active);
  };
  h.OnPopupPin = [&d](bool on) { onPopupPin(d, on); };
  h.OnPopupHide = [&d] { onPopupHide(d); };
  h.OnPopupSize = [&d](std::int64_t w, std::int64_t hgt) { onPopupSize(d, w, hgt); };
  h.OnPopupMin = [&d] { onPopupMin(d); };
  h.OnRelogin = [&d] { onRelogin(d); };
  h.OnShowPhone = [&d] { onShowPhone(d); };
  h.OnWin = [&d](const std::string& op, const std::string& edge) { onWin(d, op, edge); };
  h.NoPhone = false;
  h.NoFrame = false;
  h.OnOpenURL = [&d](const boost::urls::url& u) {
    // buffer() is the address as written, host() its decoded host; both are handed on as strings
    // of their own.
    onOpenURL(d, std::string(u.buffer()), std::string(u.host()));
  };
  h.OnNotify = [&d](const std::string& id, const std::string& title, const std::string& body,
                    bool sticky) {
    // The notifications are looked up at call time; without them the request is dropped, and
    // NotifyReady answers false.
    if (d.notices) d.notices->notify(id, title, body, sticky);
  };
  h.OnNotifyClose = [&d](const std::string& id) {
    if (d.notices) d.notices->close(id);
  };
  h.NotifyReady = [&d] { return d.notices && d.notices->ready(); };
  h.PageLoaded = [&d] { return pageLoaded(d); };
  h.OnTheme = [&d](const std::string& mode, bool dark) { onTheme(d, mode, dark); };
  return h;
}

}  // namespace dovrel::app

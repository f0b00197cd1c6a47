/*
 * Routes each incoming message by its "t" text: the route table names the senders allowed and the
 * handler, admission checks the sender's present role, and the handler then updates stored state,
 * forwards to other connections or calls a hook. The session, the last shell and call records, the
 * in-call flag and the connection table share one mutex, which is released here before anything is
 * sent or a hook runs. ConnectFrom has to register a connection before its role-bound messages are
 * admitted; "page" and "popup" then mark it, if they pass the key check. Handle does a message
 * whole, while HandleNow does the routing half and hands back the hook call.
 */
#include "bridge/hub.hpp"

#include <openssl/crypto.h>
#include <unicode/uchar.h>

#include <regex>

#include "bridge/hub_impl.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace dovrel::bridge {

namespace {

// Compiled once, on the first call, and shared by all handler threads afterwards. "ne-resize"
// matches; "ns-resize" and "n-resize " with a trailing space do not.
const std::regex& edgeRE() {
  static const std::regex re("^(n|s|e|w|ne|nw|se|sw)-resize$");
  return re;
}

// Accepts 1 to 80 bytes of ASCII letters, digits and "_.:-". "chat:42" passes; "a b" fails, and so
// does a letter beyond ASCII, because its bytes lie outside the listed ranges.
bool notifyId(const std::string& id) {
  if (id.empty() || id.size() > 80) return false;
  for (unsigned char ch : id) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                    (ch >= '0' && ch <= '9') || ch == '_' || ch == '.' || ch == ':' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Gives one spelling for origins that differ in surrounding space, letter case or closing slashes:
// " ABC/ " becomes "abc". Case is folded by code point, not by byte, so letters beyond ASCII are
// lowered too.
std::string normOrigin(std::string_view o) {
  const std::string trimmed = text::trimSpace(o);
  std::string lower;
  lower.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    auto [r, w] = text::decodeRune(trimmed, i);
    // A genuine U+FFFD in the text takes this branch as well and is copied unchanged, which is
    // also its lower case.
    if (r == 0xFFFD) {
      lower.append(trimmed, i, w);  // keep bytes that are not UTF-8 as they are
    } else {
      text::appendRune(lower, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    }
    i += w;
  }
  return text::trimRightAll(lower, '/');
}

// An empty expected key matches nothing, not even an empty offer. The sizes must be equal before
// the comparison, which reads want.size() bytes from both sides and takes the same time wherever
// they differ.
bool keyMatches(std::string_view got, std::string_view want) {
  // The length of the key is no secret (64 hex digits); its content is compared in full.
  if (want.empty() || got.size() != want.size()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

// One static object, handed out by reference, gives callers a single identity to test against.
const Error& ErrNoSession() {
  static const Error e = Error::sentinel("oturum yok");
  return e;
}

// ---- state and routing ------------------------------------------------------------------

ConnInfo Hub::Impl::info(const ConnPtr& c) const {
  std::lock_guard lock(mu);
  const auto it = conns.find(c.get());
  // Returned as a copy, since the entry may change or be erased once the lock is released. A
  // connection that is not registered gives a default ConnInfo.
  return it == conns.end() ? ConnInfo{} : it->second.info;
}

Frame encode(const Msg& m) {
  // Room for the messages that come most (call states, status snapshots) in one allocation; a
  // small message gives back what it does not use.
  std::string text;
  text.reserve(512);
  jsonutil::messageTo(text, m);
  // A 100-byte text asks for its spare room back, a 300-byte one keeps the 512 bytes. A frame can
  // sit in several connections' queues, so the spare room would be held as long.
  if (text.size() < 256) text.shrink_to_fit();
  return std::make_shared<const std::string>(std::move(text));
}

// Moves the member out when the caller gave up its message (HandleNow sets `own`), and copies it
// otherwise. After a move the key no longer holds its value, so a handler should take each key
// once and not read it again.
Msg Hub::Impl::take(const In& in, std::string_view k) {
  if (!in.own || !in.own->is_object()) return at(in.m, k);
  auto& o = in.own->get_object();
  const auto it = o.find(k);
  return it == o.end() ? Msg() : std::move(it->value());
}

void Hub::Impl::sendAll(const std::vector<ConnPtr>& to, const Msg& m) {
  if (to.empty()) return;
  const Frame f = encode(m);  // once, however many receive it
  for (const auto& c : to)
    c->SendEncoded(m, f);
}

// Finds the page under the lock but sends after it; the copied pointer keeps the connection alive
// if it disconnects in between. Without a page the message is dropped, not stored.
void Hub::Impl::toPage(const Msg& m) const {
  ConnPtr page;
  {
    std::lock_guard lock(mu);
    for (const auto& [_, e] : conns) {
      if (e.info.page) {
        page = e.conn;
        break;
      }
    }
  }
  if (page) page->Send(m);
}

void Hub::Impl::toPopups(const Msg& m) const {
  std::vector<ConnPtr> to;
  {
    std::lock_guard lock(mu);
    for (const auto& [_, e] : conns) {
      if (e.info.popup) to.push_back(e.conn);
    }
  }
  sendAll(to, m);
}

void Hub::Impl::toTabs(const Msg& m) const {
  std::vector<ConnPtr> to;
  {
    std::lock_guard lock(mu);
    for (const auto& [_, e] : conns) {
      // A tab cut off by a logout stays registered but gets no more shell updates.
      if (roleOf(e.info) == Role::tab && !e.info.left) to.push_back(e.conn);
    }
  }
  sendAll(to, m);
}

// A token bucket for each tab: a forwarded message costs one token, and tokens come back with time
// up to the burst size. Other roles are not metered. False means that the caller must drop the
// message.
bool Hub::Impl::forwardAllowed(const ConnPtr& c) {
  std::string origin;
  {
    std::lock_guard lock(mu);
    const auto it = conns.find(c.get());
    if (it == conns.end()) return false;
    ConnInfo& i = it->second.info;
    if (roleOf(i) != Role::tab) return true;
    const auto now = std::chrono::steady_clock::now();
    // A tab that has not forwarded yet is credited with just enough time to fill its bucket. With
    // a burst of 10 and a rate of 2 a second, for example, that is 5 seconds, and 0 + 5 * 2 gives
    // the full 10.
    const double since = i.forwardsAt == std::chrono::steady_clock::time_point{}
                             ? kTabForwardBurst / kTabForwardsPerSecond
                             : std::chrono::duration<double>(now - i.forwardsAt).count();
    i.forwards = std::min(kTabForwardBurst, i.forwards + since * kTabForwardsPerSecond);
    i.forwardsAt = now;
    if (i.forwards >= 1) {
      i.forwards -= 1;
      return true;
    }
    // Once a drop has been counted, further ones return without a log line; Disconnect reports the
    // total. The origin is copied so that the first drop is logged outside the lock.
    if (i.dropped++ > 0) return false;
    origin = i.origin;
  }
  log::f("sekme panele çok sık istek gönderiyor: fazlası iletilmiyor (sayfa={})", origin);
  return false;
}

// Used both for the announced capability and for accepting "notify", so the two follow the same
// test. Without a NotifyReady hook, having OnNotify is enough.
bool Hub::Impl::notifyCap() const {
  return hooks.OnNotify && (!hooks.NotifyReady || hooks.NotifyReady());
}

Msg Hub::Impl::caps() const {
  // Built afresh on each call because NotifyReady may answer differently later. It calls that
  // hook, so it must not run while the mutex is held.
  return Msg{{"t", "caps"},
             {"phone_window", !hooks.NoPhone},
             {"frameless", !hooks.NoFrame},
             {"win_drag", !hooks.NoFrame},
             {"reload", true},
             {"open_url", static_cast<bool>(hooks.OnOpenURL)},
             {"keeps_session", true},
             {"notify", notifyCap()}};
}

void Hub::Impl::announcePage(const ConnPtr& c, const Msg& m) {
  if (!keyOk(m)) return;
  {
    std::lock_guard lock(mu);
    const auto it = conns.find(c.get());
    if (it == conns.end()) return;  // already gone: the current page stays
    // Clearing every flag before setting this one keeps at most one page, and also works when the
    // current page announces itself again. A displaced page stays registered but loses the page
    // flag.
    for (auto& [_, e] : conns)
      e.info.page = false;
    it->second.info.page = true;
    it->second.info.known = true;
  }
  c->Send(caps());
}

void Hub::Impl::announcePopup(const ConnPtr& c, const Msg& m) {
  if (!keyOk(m)) return;
  // The stored call state goes out before the window joins the call windows, and the window
  // joins only once no newer state has been stored meanwhile; so a newer state from the page
  // can never reach it before an older one.
  MsgPtr sent;
  for (;;) {
    MsgPtr stored;
    {
      std::lock_guard lock(mu);
      const auto it = conns.find(c.get());
      if (it == conns.end()) return;
      // Compares the records by address, not by content. With no call stored at the start, both
      // are null and the window joins at once. With A stored, A is sent and the next pass joins,
      // unless B has replaced it, in which case B is sent first.
      if (call == sent) {
        it->second.info.popup = true;
        it->second.info.known = true;
        return;
      }
      stored = call;
    }
    c->Send(*stored);
    sent = stored;
  }
}

// ---- the message table ---------------------------------------------------------------------

namespace {

unsigned senderBit(Role r) {
  switch (r) {
    case Role::tab:
      return kTab;
    case Role::page:
      return kPage;
    case Role::popup:
      return kPopup;
    case Role::unrecognised:
      break;
  }
  // Zero shares no bit with any sender mask, so such a connection fails every role test.
  return 0;
}

}  // namespace

// An entry has either a handler that calls its hooks itself, or, in the fourth place, a routing
// function that returns the hook call. Only the second kind can be split by HandleNow, so such a
// function must not call a hook or wait. The result points into a static table, or is null for an
// unknown type.
const Hub::Impl::Route* Hub::Impl::routeOf(std::string_view type) {
  using I = Hub::Impl;
  // Every message the hub takes, and who may send it. Anything else is dropped (only a tab
  // cut off by a logout is told so again, whatever it sends).
  static constexpr Route kRoutes[] = {
      {"pair", kAnyone, &I::onPair},
      {"page", kAnyone, &I::onPage},
      {"relogin", kAnyone, &I::onRelogin},
      {"popup", kAnyone, &I::onPopup},

      {"focus", kTab | kPage, &I::onFocus},
      {"open_chat", kTab | kPage, &I::onOpenChat},
      {"subscribe", kTab | kPage, nullptr, &I::onSubscribe},

      {"win", kPage, &I::onWin},
      {"hide", kPage, &I::onHide},
      {"shell", kPage, &I::onShell},
      {"theme", kPage, &I::onTheme},
      {"notify", kPage, &I::onNotify},
      {"notify_close", kPage, &I::onNotifyClose},
      {"refresh", kPage, &I::onRefresh},
      {"open_url", kPage, &I::onOpenUrl},
      {"call_state", kPage, nullptr, &I::onCallState},
      {"phone_data", kPage, nullptr, &I::onPhoneData},
      {"show_phone", kPage, &I::onShowPhone},

      {"phone_req", kPopup, nullptr, &I::onPhoneReq},
      {"popup_min", kPopup, &I::onPopupMin},
      {"popup_pin", kPopup, &I::onPopupPin},
      {"popup_hide", kPopup, &I::onPopupHide},
      {"popup_size", kPopup, &I::onPopupSize},
      {"call_cmd", kPopup, nullptr, &I::onCallCmd},
  };
  for (const auto& r : kRoutes) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

const Hub::Impl::Route* Hub::Impl::admit(const ConnPtr& c, const Route* route) {
  // These types skip the role check, since a connection announces its role through them; the
  // handlers for "page", "popup" and "relogin" check the key themselves.
  if (route && route->from == kAnyone) return route;
  Role role = Role::unrecognised;
  MsgPtr left;
  {
    std::lock_guard lock(mu);
    if (const auto it = conns.find(c.get()); it != conns.end()) {
      role = roleOf(it->second.info);
      left = it->second.info.left;
    }
  }
  // A null route gets this far on purpose: the reply to a cut-off tab below does not depend on
  // what it sent.
  if (role == Role::unrecognised) return nullptr;
  // A tab cut off by a logout is told so again, whatever else it sends.
  if (role == Role::tab && left) {
    c->Send(*left);
    return nullptr;
  }
  // For "focus" the mask holds the tab and page bits, so a call window's bit gives zero and the
  // message is dropped.
  if (route && (route->from & senderBit(role)) != 0) return route;
  return nullptr;
}

void Hub::Impl::run(const Route& r, const In& in) {
  if (r.handle) return (this->*r.handle)(in);
  if (const Hook hook = (this->*r.route)(in)) hook();
}

// ---- messages open to every connection --------------------------------------------------------

void Hub::Impl::onPair(const In& in) {
  pair(in.ctx, in.from, str(in.m, "code"), str(in.m, "base_url"));
}

void Hub::Impl::onPage(const In& in) {
  announcePage(in.from, in.m);
}

void Hub::Impl::onRelogin(const In& in) {
  if (keyOk(in.m) && hooks.OnRelogin) hooks.OnRelogin();
}

void Hub::Impl::onPopup(const In& in) {
  announcePopup(in.from, in.m);
}

// ---- tab and page messages -------------------------------------------------------------------

void Hub::Impl::onFocus(const In& in) {
  if (!forwardAllowed(in.from)) return;
  // Any view other than "phone" becomes empty, so a tab cannot pass free text on to the page or
  // the hook.
  const std::string view = str(in.m, "view") == "phone" ? "phone" : "";
  toPage(Msg{{"t", "focus"}, {"view", view}});
  if (hooks.OnFocus) hooks.OnFocus(view);
}

void Hub::Impl::onOpenChat(const In& in) {
  if (!forwardAllowed(in.from)) return;
  toPage(Msg{{"t", "open_chat"},
             {"phone", trim(str(in.m, "phone"), 32)},
             {"name", trim(str(in.m, "name"), 120)},
             {"subno", trim(str(in.m, "subno"), 32)}});
  if (hooks.OnFocus) hooks.OnFocus("");
}

// Replays the last shell record to a newcomer instead of waiting for the page's next report. After
// Unpair nothing is stored, so nothing is sent until the page reports again.
Hub::Impl::Hook Hub::Impl::onSubscribe(const In& in) {
  MsgPtr stored;
  {
    std::lock_guard lock(mu);
    stored = shell;
  }
  if (stored) in.from->Send(*stored);
  return {};
}

// ---- page messages ---------------------------------------------------------------------------

void Hub::Impl::onWin(const In& in) {
  const std::string op = str(in.m, "op");
  if (!oneOf(op, {"min", "max", "close", "drag", "resize", "reload"})) return;
  std::string edge;
  // Other operations pass an empty edge, whatever the message carried; a resize with an unknown
  // edge is dropped whole.
  if (op == "resize") {
    edge = str(in.m, "edge");
    if (!std::regex_match(edge, edgeRE())) return;
  }
  if (hooks.OnWin) hooks.OnWin(op, edge);
}

void Hub::Impl::onHide(const In&) {
  if (hooks.OnHide) hooks.OnHide();
}

void Hub::Impl::onShell(const In& in) {
  const Msg& m = in.m;
  const Msg& ringing = at(m, "ringing");
  const Msg& badges = at(m, "badges");
  auto built = std::make_shared<const Msg>(jsonutil::object("t", "shell", "status", at(m, "status"),
                                                            "badges", badges, "ringing", ringing));
  const bool nowInCall = flag(m, "in_call");
  {
    std::lock_guard lock(mu);
    shell = built;
    inCall = nowInCall;
  }
  toTabs(*built);
  if (hooks.OnShell) hooks.OnShell(count(ringing), nowInCall);
  if (hooks.OnBadges) {
    static const Msg none = jsonutil::Object();
    const Msg& b = badges.is_object() ? badges : none;
    // Ringing calls count towards the phone badge. Ringing 1, phone 2, chats 3, internal 1 and
    // system 0 give the hook 3, true and 4.
    const std::int64_t r = num(ringing);
    hooks.OnBadges(r + num(at(b, "phone")), r > 0,
                   num(at(b, "chats")) + num(at(b, "internal")) + num(at(b, "system")));
  }
}

void Hub::Impl::onTheme(const In& in) {
  const std::string mode = str(in.m, "mode");
  if (!oneOf(mode, {"light", "dark", "system"})) return;
  if (hooks.OnTheme) hooks.OnTheme(mode, flag(in.m, "dark"));
}

void Hub::Impl::onNotify(const In& in) {
  // This test also guarantees that OnNotify is set for the call at the end.
  if (!notifyCap()) return;
  const std::string id = str(in.m, "id");
  if (!notifyId(id)) return;
  // Spaces go before the length cut and the empty test, so a title of blanks is refused. An empty
  // body is allowed.
  const std::string title = trim(text::trimSpace(str(in.m, "title")), 120);
  if (title.empty()) return;
  const std::string body = trim(text::trimSpace(str(in.m, "body")), 240);
  hooks.OnNotify(id, title, body, flag(in.m, "sticky"));
}

// Does not ask NotifyReady, so a notification can still be closed after new ones are no longer
// accepted.
void Hub::Impl::onNotifyClose(const In& in) {
  if (!hooks.OnNotifyClose) return;
  const std::string id = str(in.m, "id");
  if (!notifyId(id)) return;
  hooks.OnNotifyClose(id);
}

// Unknown names and items that are not text are skipped, while repeats stay: ["cert", 3, "x",
// "cert"] gives "cert" twice. A missing or unusable list still calls the hook, with no parts.
void Hub::Impl::onRefresh(const In& in) {
  if (!hooks.OnRefresh) return;
  std::vector<std::string> parts;
  if (const Msg& what = at(in.m, "what"); what.is_array()) {
    for (const auto& item : what.get_array()) {
      if (!item.is_string()) continue;
      const std::string s = jsonutil::text(item.get_string());
      if (oneOf(s, {"config", "update", "cert"})) parts.push_back(s);
    }
  }
  hooks.OnRefresh(parts);
}

void Hub::Impl::onOpenUrl(const In& in) {
  if (!hooks.OnOpenURL) return;
  if (auto u = ExternalURL(str(in.m, "url"))) hooks.OnOpenURL(*u);
}

Hub::Impl::Hook Hub::Impl::onCallState(const In& in) {
  const Msg& m = in.m;
  Msg calls = take(in, "calls");  // the hook reads only the counts
  if (!calls.is_array()) calls = Msg();
  auto built = std::make_shared<const Msg>(jsonutil::object(
      "t", "call_state", "calls", std::move(calls), "muted", flag(m, "muted"), "pc", flag(m, "pc"),
      "dial", flag(m, "dial"), "error", trim(str(m, "error"), 200)));
  {
    std::lock_guard lock(mu);
    call = built;
  }
  // Storing comes before sending so that a call window just joining misses nothing: either it is
  // already in the list, or its loop in announcePopup finds the new record. It may get the same
  // record twice.
  toPopups(*built);
  if (!hooks.OnCallState) return {};
  // The counts are read now and captured by value, because the hook call may run after the message
  // is gone. It also holds a bare `this`, so it must run while the hub's state still exists.
  return [this, ringing = count(at(m, "ringing")), active = count(at(m, "active"))] {
    hooks.OnCallState(ringing, active);
  };
}

Hub::Impl::Hook Hub::Impl::onPhoneData(const In& in) {
  const std::string what = str(in.m, "what");
  if (!oneOf(what, {"lines", "team", "history"})) return {};
  // Goes to every call window, not just the one that asked, and is not kept for windows that join
  // later.
  toPopups(jsonutil::object("t", "phone_data", "what", what, "data", take(in, "data"), "error",
                            trim(str(in.m, "error"), 200)));
  return {};
}

void Hub::Impl::onShowPhone(const In&) {
  if (hooks.OnShowPhone) hooks.OnShowPhone();
}

// ---- Hub ---------------------------------------------------------------------------------

Hub::Hub(std::string pageKey, Hooks hooks)
    : impl_(std::make_shared<Impl>(std::move(pageKey), std::move(hooks))) {}

std::unique_ptr<Hub> NewHub(std::string pageKey, Hooks hooks) {
  return std::make_unique<Hub>(std::move(pageKey), std::move(hooks));
}

void Hub::ConnectFrom(const ConnPtr& c, const std::string& origin, bool known) {
  if (!c) return;
  Msg hello{{"t", "hello"}, {"v", 1}, {"paired", false}, {"in_call", false}};
  {
    std::lock_guard lock(impl_->mu);
    ConnInfo info;
    info.known = known;
    info.origin = normOrigin(origin);
    // The key is the bare address; the entry's own pointer keeps that address from being reused
    // while registered. Connecting the same object again replaces its entry and so drops its
    // earlier role marks.
    impl_->conns[c.get()] = Impl::Entry{c, std::move(info)};
    // A connection with an unmatched origin gets the defaults, so it learns neither of a session
    // nor of a call.
    if (known) {
      auto& o = hello.get_object();
      o["paired"] = impl_->sess != nullptr;
      o["in_call"] = impl_->inCall;
      if (impl_->sess) {
        o["uniq"] = impl_->sess->Uniq;
        o["agent_id"] = impl_->sess->AgentID;
      }
    }
  }
  c->Send(hello);
}

void Hub::Disconnect(const ConnPtr& c) {
  ConnInfo gone;
  bool callsEnded = false;
  {
    std::lock_guard lock(impl_->mu);
    const auto it = impl_->conns.find(c.get());
    // A second Disconnect for the same connection ends here, so the logs and the call hook do not
    // repeat.
    if (it == impl_->conns.end()) return;
    if (it->second.info.page) {
      // Its calls end with the page that reported them: a page that comes back reports them
      // again.
      impl_->inCall = false;
      callsEnded = impl_->call != nullptr;
      impl_->call.reset();
    }
    gone = std::move(it->second.info);
    impl_->conns.erase(it);
  }
  // The call windows get an empty list in place of the calls that went with the page, and the hook
  // gets zero counts. Neither happens if the page had stored no call state.
  if (callsEnded) {
    impl_->toPopups(jsonutil::object("t", "call_state", "calls", jsonutil::Array(), "muted", false,
                                     "pc", false, "dial", false, "error", ""));
    if (impl_->hooks.OnCallState) impl_->hooks.OnCallState(0, 0);
  }
  if (gone.dropped > 0) {
    log::f("sekme çok sık gönderdiği için panele iletilmeyen {} isteği vardı (sayfa={})",
           gone.dropped, gone.origin);
  }
  if (gone.refusals > kLoggedRefusals) {
    log::f("bağlantının günlüğe tek tek yazılmayan {} eşleşme reddi daha vardı (sayfa={})",
           gone.refusals - kLoggedRefusals, gone.origin);
  }
}

// The message is const and no `own` is passed, so the handlers copy what they route.
void Hub::Handle(const Context& ctx, const ConnPtr& c, const Msg& m) {
  if (!c) return;
  if (const Impl::Route* route = impl_->admit(c, Impl::routeOf(str(m, "t")))) {
    impl_->run(*route, Impl::In{ctx, c, m});
  }
}

Hub::Routed Hub::HandleNow(const Context& ctx, const ConnPtr& c, Msg& m) {
  if (!c) return {};
  const Impl::Route* route = Impl::routeOf(str(m, "t"));
  // An unknown type is also left for Handle, whose admission step is what answers a cut-off tab.
  if (!route || !route->route) return {.later = true, .hook = {}};
  route = impl_->admit(c, route);
  // Refused means finished: `later` stays false, so the caller does not hand the message to Handle
  // as well.
  if (!route) return {};
  return {.hook = (impl_.get()->*route->route)(Impl::In{ctx, c, m, &m})};
}

// Swaps the session only: unlike Unpair, it tells no tab and leaves the stored shell and the
// cut-off marks alone.
void Hub::SetSession(std::optional<session::Session> s) {
  session::SessionPtr p = s ? std::make_shared<const session::Session>(std::move(*s)) : nullptr;
  std::lock_guard lock(impl_->mu);
  impl_->sess = std::move(p);
}

std::optional<session::Session> Hub::Session() const {
  std::lock_guard lock(impl_->mu);
  if (!impl_->sess) return std::nullopt;
  return *impl_->sess;
}

bool Hub::InCall() const {
  std::lock_guard lock(impl_->mu);
  return impl_->inCall;
}

void Hub::Unpair(bool repair) {
  auto msg = std::make_shared<const Msg>(Msg{{"t", "unpaired"}, {"repair", repair}});
  std::vector<ConnPtr> to;
  {
    std::lock_guard lock(impl_->mu);
    impl_->sess.reset();
    impl_->shell.reset();
    // With pairSeq at 4, both become 5, so a number taken from pairSeq earlier is now below
    // pairWon. With `repair` set, neither changes.
    if (!repair) impl_->pairWon = ++impl_->pairSeq;
    for (auto& [_, e] : impl_->conns) {
      if (roleOf(e.info) != Role::tab) continue;
      // Marked under the same lock that clears the session, so no tab is seen as active between
      // the two steps. The same record is sent below and repeated by admit.
      e.info.left = msg;
      to.push_back(e.conn);
    }
  }
  Impl::sendAll(to, *msg);
}

void Hub::SendPage(const Msg& m) {
  impl_->toPage(m);
}

bool Hub::PageConnected() const {
  std::lock_guard lock(impl_->mu);
  for (const auto& [_, e] : impl_->conns)
    if (e.info.page) return true;
  return false;
}

void Hub::SendCaps() {
  impl_->toPage(impl_->caps());
}

// The record is immutable and shared, so the caller can read it without the lock. It is null again
// after a page with a stored call state disconnects.
MsgPtr Hub::CallState() const {
  std::lock_guard lock(impl_->mu);
  return impl_->call;
}

void Hub::setClaimTimeout(std::chrono::steady_clock::duration d) {
  impl_->claimTimeout = d;
}

}  // namespace dovrel::bridge

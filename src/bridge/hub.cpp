#include "bridge/hub.hpp"

#include <openssl/crypto.h>
#include <unicode/uchar.h>

#include <regex>

#include "bridge/hub_impl.hpp"
#include "util/text.hpp"

namespace dovrel::bridge {

namespace {

bool oneOf(const std::string& s, std::initializer_list<std::string_view> set) {
  for (auto v : set) {
    if (s == v) return true;
  }
  return false;
}

const std::regex& edgeRE() {
  static const std::regex re("^(n|s|e|w|ne|nw|se|sw)-resize$");
  return re;
}

bool notifyID(const std::string& id) {
  if (id.empty() || id.size() > 80) return false;
  for (unsigned char ch : id) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                    (ch >= '0' && ch <= '9') || ch == '_' || ch == '.' || ch == ':' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string normOrigin(std::string_view o) {
  const std::string trimmed = text::trimSpace(o);
  std::string lower;
  lower.reserve(trimmed.size());
  for (std::size_t i = 0; i < trimmed.size();) {
    auto [r, w] = text::decodeRune(trimmed, i);
    if (r == 0xFFFD) {
      lower.append(trimmed, i, w);  // keep bytes that are not UTF-8 as they are
    } else {
      text::appendRune(lower, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))));
    }
    i += w;
  }
  return text::trimRightAll(lower, '/');
}

bool keyMatches(std::string_view got, std::string_view want) {
  // The length of the key is no secret (64 hex digits); its content is compared in full.
  if (want.empty() || got.size() != want.size()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

const Error& ErrNoSession() {
  static const Error e = Error::sentinel("oturum yok");
  return e;
}

// ---- state and routing ------------------------------------------------------------------

ConnInfo Hub::Impl::info(const ConnPtr& c) const {
  std::lock_guard lock(mu);
  const auto it = conns.find(c.get());
  return it == conns.end() ? ConnInfo{} : it->second.info;
}

Frame encode(const Msg& m) {
  return std::make_shared<const std::string>(jsonutil::compact(m));
}

void Hub::Impl::sendAll(const std::vector<ConnPtr>& to, const Msg& m) {
  if (to.empty()) return;
  const Frame f = encode(m);  // once, however many receive it
  for (const auto& c : to)
    c->SendEncoded(m, f);
}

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
      if (roleOf(e.info) == Role::tab && !e.info.left) to.push_back(e.conn);
    }
  }
  sendAll(to, m);
}

bool Hub::Impl::notifyCap() const {
  return hooks.OnNotify && (!hooks.NotifyReady || hooks.NotifyReady());
}

Msg Hub::Impl::caps() const {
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
  if (!keyOK(m)) return;
  {
    std::lock_guard lock(mu);
    const auto it = conns.find(c.get());
    if (it == conns.end()) return;  // already gone: the current page stays
    for (auto& [_, e] : conns)
      e.info.page = false;
    it->second.info.page = true;
    it->second.info.known = true;
  }
  c->Send(caps());
}

void Hub::Impl::announcePopup(const ConnPtr& c, const Msg& m) {
  if (!keyOK(m)) return;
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

// ---- page and tab messages ---------------------------------------------------------------

void Hub::Impl::handleShell(const Msg& m) {
  const Msg& ringing = at(m, "ringing");
  const Msg& badges = at(m, "badges");
  auto built = std::make_shared<const Msg>(
      Msg{{"t", "shell"}, {"status", at(m, "status")}, {"badges", badges}, {"ringing", ringing}});
  const bool nowInCall = flag(m, "in_call");
  {
    std::lock_guard lock(mu);
    shell = built;
    inCall = nowInCall;
  }
  toTabs(*built);
  if (hooks.OnShell) hooks.OnShell(count(ringing), nowInCall);
  if (hooks.OnBadges) {
    static const Msg none = Msg::object();
    const Msg& b = badges.is_object() ? badges : none;
    const std::int64_t r = num(ringing);
    hooks.OnBadges(r + num(at(b, "phone")), r > 0,
                   num(at(b, "chats")) + num(at(b, "internal")) + num(at(b, "system")));
  }
}

void Hub::Impl::handleCallState(const Msg& m) {
  const Msg& calls = at(m, "calls");
  auto built = std::make_shared<const Msg>(Msg{{"t", "call_state"},
                                               {"calls", calls.is_array() ? calls : Msg()},
                                               {"muted", flag(m, "muted")},
                                               {"pc", flag(m, "pc")},
                                               {"dial", flag(m, "dial")},
                                               {"error", trim(str(m, "error"), 200)}});
  {
    std::lock_guard lock(mu);
    call = built;
  }
  toPopups(*built);
  if (hooks.OnCallState) hooks.OnCallState(count(at(m, "ringing")), count(at(m, "active")));
}

void Hub::Impl::handlePageOrTab(const ConnPtr& c, Role role, const std::string& t, const Msg& m) {
  const bool page = role == Role::page;

  // Open to recognised tabs as well as the panel page.
  if (t == "focus") {
    const std::string view = str(m, "view") == "phone" ? "phone" : "";
    toPage(Msg{{"t", "focus"}, {"view", view}});
    if (hooks.OnFocus) hooks.OnFocus(view);
    return;
  }
  if (t == "open_chat") {
    toPage(Msg{{"t", "open_chat"},
               {"phone", trim(str(m, "phone"), 32)},
               {"name", trim(str(m, "name"), 120)},
               {"subno", trim(str(m, "subno"), 32)}});
    if (hooks.OnFocus) hooks.OnFocus("");
    return;
  }
  if (t == "subscribe") {
    MsgPtr stored;
    {
      std::lock_guard lock(mu);
      stored = shell;
    }
    if (stored) c->Send(*stored);
    return;
  }

  if (!page) return;  // everything below is the panel page's alone

  if (t == "win") {
    const std::string op = str(m, "op");
    if (!oneOf(op, {"min", "max", "close", "drag", "resize", "reload"})) return;
    std::string edge;
    if (op == "resize") {
      edge = str(m, "edge");
      if (!std::regex_match(edge, edgeRE())) return;
    }
    if (hooks.OnWin) hooks.OnWin(op, edge);
  } else if (t == "hide") {
    if (hooks.OnHide) hooks.OnHide();
  } else if (t == "shell") {
    handleShell(m);
  } else if (t == "theme") {
    const std::string mode = str(m, "mode");
    if (!oneOf(mode, {"light", "dark", "system"})) return;
    if (hooks.OnTheme) hooks.OnTheme(mode, flag(m, "dark"));
  } else if (t == "notify") {
    if (!notifyCap()) return;
    const std::string id = str(m, "id");
    if (!notifyID(id)) return;
    const std::string title = trim(text::trimSpace(str(m, "title")), 120);
    if (title.empty()) return;
    const std::string body = trim(text::trimSpace(str(m, "body")), 240);
    hooks.OnNotify(id, title, body, flag(m, "sticky"));
  } else if (t == "notify_close") {
    if (!hooks.OnNotifyClose) return;
    const std::string id = str(m, "id");
    if (!notifyID(id)) return;
    hooks.OnNotifyClose(id);
  } else if (t == "refresh") {
    if (!hooks.OnRefresh) return;
    std::vector<std::string> parts;
    if (const Msg& what = at(m, "what"); what.is_array()) {
      for (const auto& item : what) {
        if (!item.is_string()) continue;
        const auto& s = item.get_ref<const std::string&>();
        if (oneOf(s, {"config", "update", "cert"})) parts.push_back(s);
      }
    }
    hooks.OnRefresh(parts);
  } else if (t == "open_url") {
    if (!hooks.OnOpenURL) return;
    if (auto u = ExternalURL(str(m, "url"))) hooks.OnOpenURL(*u);
  } else if (t == "call_state") {
    handleCallState(m);
  } else if (t == "phone_data") {
    const std::string what = str(m, "what");
    if (!oneOf(what, {"lines", "team", "history"})) return;
    toPopups(Msg{{"t", "phone_data"},
                 {"what", what},
                 {"data", at(m, "data")},
                 {"error", trim(str(m, "error"), 200)}});
  } else if (t == "show_phone") {
    if (hooks.OnShowPhone) hooks.OnShowPhone();
  }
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
    impl_->conns[c.get()] = Impl::Entry{c, std::move(info)};
    if (known) {
      hello["paired"] = impl_->sess != nullptr;
      hello["in_call"] = impl_->inCall;
      if (impl_->sess) {
        hello["uniq"] = impl_->sess->Uniq;
        hello["agent_id"] = impl_->sess->AgentID;
      }
    }
  }
  c->Send(hello);
}

void Hub::Disconnect(const ConnPtr& c) {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->conns.find(c.get());
  if (it == impl_->conns.end()) return;
  if (it->second.info.page) impl_->inCall = false;
  impl_->conns.erase(it);
}

void Hub::Handle(const Context& ctx, const ConnPtr& c, const Msg& m) {
  if (!c) return;
  const std::string t = str(m, "t");
  const ConnInfo ci = impl_->info(c);

  if (t == "pair") {
    impl_->pair(ctx, c, str(m, "code"), str(m, "base_url"));
    return;
  }
  if (t == "page") {
    impl_->announcePage(c, m);
    return;
  }
  if (t == "relogin") {
    if (impl_->keyOK(m) && impl_->hooks.OnRelogin) impl_->hooks.OnRelogin();
    return;
  }
  if (t == "popup") {
    impl_->announcePopup(c, m);
    return;
  }

  const Role role = roleOf(ci);
  if (role == Role::unrecognised) return;
  if (role == Role::popup) {
    impl_->handlePopup(m);
    return;
  }
  if (role == Role::tab && ci.left) {
    c->Send(*ci.left);
    return;
  }
  impl_->handlePageOrTab(c, role, t, m);
}

void Hub::SetSession(std::optional<bridge::Session> s) {
  SessionPtr p = s ? std::make_shared<const bridge::Session>(std::move(*s)) : nullptr;
  std::lock_guard lock(impl_->mu);
  impl_->sess = std::move(p);
}

std::optional<bridge::Session> Hub::Session() const {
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
    if (!repair) impl_->pairWon = ++impl_->pairSeq;
    for (auto& [_, e] : impl_->conns) {
      if (roleOf(e.info) != Role::tab) continue;
      e.info.left = msg;
      to.push_back(e.conn);
    }
  }
  Impl::sendAll(to, *msg);
}

void Hub::SendPage(const Msg& m) {
  impl_->toPage(m);
}

void Hub::SetClaimTimeout(std::chrono::steady_clock::duration d) {
  impl_->claimTimeout = d;
}

}  // namespace dovrel::bridge

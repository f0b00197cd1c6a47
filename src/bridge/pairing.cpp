// Pairing: a page presents a one-time code and its gateway; the hub claims the code, checks
// that it was issued to that page, and stores the operator session. Racing attempts and
// logouts are ordered by pairSeq/pairWon: among accepted claims the one started last wins,
// and nothing started before a logout can undo it.
#include <algorithm>

#include "bridge/hub_impl.hpp"
#include "util/log.hpp"

namespace dovrel::bridge {

namespace {

// Exactly 48 characters, each a digit or a lower-case a to f.
bool validCode(const std::string& code) {
  return code.size() == 48 && std::all_of(code.begin(), code.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

constexpr const char* kErrTooManyPairings =
    "Çok fazla eşleşme denemesi; biraz sonra yeniden deneyin";

}  // namespace

std::uint64_t Hub::Impl::countRefusal(const ConnPtr& c) {
  std::lock_guard lock(mu);
  const auto it = conns.find(c.get());
  return it == conns.end() ? 0 : ++it->second.info.refusals;
}

bool Hub::Impl::claimAllowed(const std::string& origin) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  // Origins whose claims are all older than the span are forgotten.
  std::erase_if(claims, [&](const auto& kv) { return now - kv.second.back() >= kClaimSpan; });
  auto& times = claims[origin];
  while (!times.empty() && now - times.front() >= kClaimSpan)
    times.pop_front();
  if (times.size() >= kClaimsPerOrigin) return false;
  times.push_back(now);
  return true;
}

void Hub::Impl::pair(const Context& ctx, const ConnPtr& c, const std::string& code,
                     const std::string& base) {
  const ConnInfo ci = info(c);
  const bool wasKnown = ci.known;

  auto refuse = [&](const std::string& text) {
    const std::uint64_t n = countRefusal(c);
    if (n <= kLoggedRefusals) {
      log::f("eşleşme reddedildi: {} (sayfa={} gateway={})", text, ci.origin, base);
    }
    if (n == kLoggedRefusals) {
      log::f("bu bağlantının sonraki eşleşme retleri tek tek günlüğe yazılmayacak (sayfa={})",
             ci.origin);
    }
    c->Send(Msg{{"t", "error"}, {"message", text}});
  };

  if (!validCode(code)) return refuse("Geçersiz eşleşme kodu");
  if (!hooks.AllowedGateway || !hooks.AllowedGateway(base)) {
    return refuse("Bu sunucu uygulamada tanımlı değil");
  }

  // The connection waits for its claim before it reads its next message, so it has at most
  // one in flight; its origin has a few a minute.
  if (!claimAllowed(ci.origin)) return refuse(kErrTooManyPairings);

  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu);
    seq = ++pairSeq;
  }

  Result<session::Session> claimed = fail("eşleşme bu uygulamada desteklenmiyor");
  if (hooks.Claim) {
    const Context claimCtx = ctx.withTimeout(claimTimeout.load());
    claimed = hooks.Claim(claimCtx, base, code);
  }
  if (!claimed) return refuse("Eşleşme yapılamadı: " + claimed.error().text());

  session::Session s = std::move(*claimed);
  const std::string codeOrigin = normOrigin(s.Origin);
  if ((!codeOrigin.empty() && codeOrigin != ci.origin) || (codeOrigin.empty() && !wasKnown)) {
    return refuse("Eşleşme kodu bu sayfaya ait değil");
  }
  s.BaseURL = base;
  s.Origin.clear();
  auto fresh = std::make_shared<const session::Session>(std::move(s));

  const bool unloaded = hooks.PageLoaded && !hooks.PageLoaded();

  bool keep = false;
  std::vector<ConnPtr> cutOff;
  auto unpaired = std::make_shared<const Msg>(Msg{{"t", "unpaired"}, {"repair", false}});
  {
    std::unique_lock lock(mu);
    const session::SessionPtr cur = sess;
    const bool same = cur && cur->Uniq == fresh->Uniq && cur->AgentID == fresh->AgentID;
    const bool stale = seq < pairWon;
    if (stale && !same) {
      lock.unlock();
      return refuse("Daha yeni bir eşleşme yapıldı");
    }
    if (cur && inCall && !same) {
      lock.unlock();
      return refuse("Uygulamada başka bir operatörün görüşmesi sürüyor");
    }
    if (const auto it = conns.find(c.get()); it != conns.end()) {
      it->second.info.known = true;
      it->second.info.left.reset();
    }
    keep = same && (stale || !unloaded);
    if (!keep) sess = fresh;
    if (!stale) pairWon = seq;
    if (cur && !same) {
      shell.reset();
      for (auto& [key, e] : conns) {
        if (key == c.get() || roleOf(e.info) != Role::tab) continue;
        e.info.left = unpaired;
        cutOff.push_back(e.conn);
      }
    }
  }

  sendAll(cutOff, *unpaired);
  if (!wasKnown && hooks.OnLearnOrigin) hooks.OnLearnOrigin(ci.origin);
  if (!keep && hooks.OnPaired) hooks.OnPaired(*fresh);
  if (keep) {
    log::f(
        "eşleşti (aynı operatör, panelin oturumu korundu): firma={} operatör={} sayfa={} "
        "gateway={}",
        fresh->Uniq, fresh->AgentID, ci.origin, base);
  } else {
    log::f("eşleşti: firma={} operatör={} sayfa={} gateway={}", fresh->Uniq, fresh->AgentID,
           ci.origin, base);
  }
  c->Send(Msg{{"t", "paired"}, {"uniq", fresh->Uniq}, {"agent_id", fresh->AgentID}});
}

}  // namespace dovrel::bridge

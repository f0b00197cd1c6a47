// The hub's inside, shared by its translation units (routing, pairing, call-window table).
// Not for use outside src/bridge.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/hub.hpp"
#include "bridge/readers.hpp"

namespace dovrel::bridge {

// True when s is one of the texts of `set`.
inline bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (auto v : set) {
    if (s == v) return true;
  }
  return false;
}

// Trimmed, lower-cased, without trailing slashes.
std::string normOrigin(std::string_view o);

// Constant-time over the whole length of `want`; a key of another length never matches.
bool keyMatches(std::string_view got, std::string_view want);

// What the hub knows about one connection.
struct ConnInfo {
  bool page = false;
  bool popup = false;
  bool known = false;
  std::string origin;
  MsgPtr left;                 // the "unpaired" message this tab was last given; set means cut off
  std::uint64_t refusals = 0;  // pairing attempts refused on this connection
  // A tab's requests for the panel (see kTabForwardsPerSecond): what is left of its allowance,
  // when that was reckoned (zero: never), and how many were dropped.
  double forwards = 0;
  std::chrono::steady_clock::time_point forwardsAt{};
  std::uint64_t dropped = 0;
};

// How often one tab may have the panel brought forward or a chat opened in it, and how many it
// may ask at once. Each request is a message in the panel page's connection: a tab that asks
// without pause (a page caught in a loop) would queue them faster than the page reads them,
// and the call window's commands would wait behind them. What comes oftener is dropped and
// counted.
inline constexpr double kTabForwardsPerSecond = 20;
inline constexpr double kTabForwardBurst = 20;

// How many refused pairing attempts of one connection are logged one by one: a page that sends
// them without end would otherwise fill the disk through the log. The rest are counted, and the
// count is logged when the connection ends.
inline constexpr std::uint64_t kLoggedRefusals = 10;

// How many pairing claims the pages of one origin may have the gateway answer in a while: a
// page that sends codes without end must not make the program flood the gateway. Attempts past
// that are refused without a claim, and logged as other refusals are (kLoggedRefusals).
inline constexpr std::size_t kClaimsPerOrigin = 5;
inline constexpr std::chrono::minutes kClaimSpan{1};

enum class Role { unrecognised, tab, page, popup };

// Who may send a message type (bits of Hub::Impl::Route::from).
enum Senders : unsigned {
  kAnyone = 0,  // every connection, recognised or not
  kTab = 1u << 0,
  kPage = 1u << 1,
  kPopup = 1u << 2,
};

inline Role roleOf(const ConnInfo& i) {
  if (i.popup) return Role::popup;
  if (i.page) return Role::page;
  if (i.known) return Role::tab;
  return Role::unrecognised;
}

struct Hub::Impl {
  struct Entry {
    ConnPtr conn;
    ConnInfo info;
  };

  Impl(std::string key, Hooks h) : pageKey(std::move(key)), hooks(std::move(h)) {}

  // Fixed after construction; read without the lock.
  const std::string pageKey;
  const Hooks hooks;
  std::atomic<std::chrono::steady_clock::duration> claimTimeout{std::chrono::seconds(10)};

  // Guards every field below and the ConnInfo records. Never held while a hook runs or a
  // message is sent.
  mutable std::mutex mu;
  session::SessionPtr sess;
  std::unordered_map<const Conn*, Entry> conns;
  MsgPtr shell;
  bool inCall = false;
  MsgPtr call;
  std::uint64_t pairSeq = 0;
  std::uint64_t pairWon = 0;
  // When each origin's recent claims started (at most kClaimsPerOrigin within kClaimSpan).
  std::unordered_map<std::string, std::deque<std::chrono::steady_clock::time_point>> claims;

  ConnInfo info(const ConnPtr& c) const;
  bool keyOk(const Msg& m) const { return keyMatches(str(m, "key"), pageKey); }

  // Routing from snapshots: the lock is held only to collect the recipients.
  void toPage(const Msg& m) const;
  void toPopups(const Msg& m) const;
  void toTabs(const Msg& m) const;
  static void sendAll(const std::vector<ConnPtr>& to, const Msg& m);

  bool notifyCap() const;
  Msg caps() const;

  void announcePage(const ConnPtr& c, const Msg& m);
  void announcePopup(const ConnPtr& c, const Msg& m);

  // Takes one of a tab's requests for the panel from its allowance; false (and counted) when
  // none is left. Other senders always may.
  bool forwardAllowed(const ConnPtr& c);

  // Pairing.
  // Counts a refused attempt of `c`; gives the connection's count so far (0 once it is gone).
  std::uint64_t countRefusal(const ConnPtr& c);
  // Takes a claim from the origin's allowance; false when it has none left.
  bool claimAllowed(const std::string& origin);
  void pair(const Context& ctx, const ConnPtr& c, const std::string& code, const std::string& base);

  // One incoming message and its sender, as the message handlers get it.
  struct In {
    const Context& ctx;
    const ConnPtr& from;
    const Msg& m;
    Msg* own = nullptr;  // m itself, when the handler may take parts of it
  };
  // The value under k: moved out of the message when the handler may take it, else a copy.
  static Msg take(const In& in, std::string_view k);

  // The hook call a routing step leaves (none when empty), with the values it is given.
  using Hook = std::function<void()>;

  // The message table (hub.cpp): each message type, who may send it, and its handler: either
  // `handle`, or for a message whose handling calls no hook before its end, `route`, which
  // waits for nothing and gives the hook call it leaves.
  struct Route {
    std::string_view type;  // the message's "t"
    unsigned from;          // Senders
    void (Impl::*handle)(const In&);
    Hook (Impl::*route)(const In&) = nullptr;
  };
  static const Route* routeOf(std::string_view type);
  // The route of a message from `c` once the sender's role allows it; null when the message is
  // dropped (a tab cut off by a logout is told so again).
  const Route* admit(const ConnPtr& c, const Route* route);
  void run(const Route& r, const In& in);

  // One handler per message type.
  // Open to every connection (each checks the page key or the code itself):
  void onPair(const In& in);
  void onPage(const In& in);
  void onRelogin(const In& in);
  void onPopup(const In& in);
  // Recognised browser tabs and the panel page (hub.cpp):
  void onFocus(const In& in);
  void onOpenChat(const In& in);
  Hook onSubscribe(const In& in);
  // The panel page alone (hub.cpp):
  void onWin(const In& in);
  void onHide(const In& in);
  void onShell(const In& in);
  void onTheme(const In& in);
  void onNotify(const In& in);
  void onNotifyClose(const In& in);
  void onRefresh(const In& in);
  void onOpenUrl(const In& in);
  Hook onCallState(const In& in);
  Hook onPhoneData(const In& in);
  void onShowPhone(const In& in);
  // The call windows (popup.cpp):
  Hook onPhoneReq(const In& in);
  void onPopupMin(const In& in);
  void onPopupPin(const In& in);
  void onPopupHide(const In& in);
  void onPopupSize(const In& in);
  Hook onCallCmd(const In& in);
};

}  // namespace dovrel::bridge

// The hub's inside, shared by its translation units (routing, pairing, call-window table).
// Not for use outside src/bridge.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/hub.hpp"
#include "bridge/readers.hpp"

namespace dovrel::bridge {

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
  MsgPtr left;  // the "unpaired" message this tab was last given; set means cut off
};

enum class Role { unrecognised, tab, page, popup };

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
  SessionPtr sess;
  std::unordered_map<const Conn*, Entry> conns;
  MsgPtr shell;
  bool inCall = false;
  MsgPtr call;
  std::uint64_t pairSeq = 0;
  std::uint64_t pairWon = 0;

  ConnInfo info(const ConnPtr& c) const;
  bool keyOK(const Msg& m) const { return keyMatches(str(m, "key"), pageKey); }

  // Routing from snapshots: the lock is held only to collect the recipients.
  void toPage(const Msg& m) const;
  void toPopups(const Msg& m) const;
  void toTabs(const Msg& m) const;
  static void sendAll(const std::vector<ConnPtr>& to, const Msg& m);

  bool notifyCap() const;
  Msg caps() const;

  void announcePage(const ConnPtr& c, const Msg& m);
  void announcePopup(const ConnPtr& c, const Msg& m);

  // Page and tab messages; `role` is the sender's, already past the recognition checks.
  void handlePageOrTab(const ConnPtr& c, Role role, const std::string& t, const Msg& m);
  void handleShell(const Msg& m);
  void handleCallState(const Msg& m);

  // Call-window messages.
  void handlePopup(const Msg& m) const;

  // Pairing.
  void pair(const Context& ctx, const ConnPtr& c, const std::string& code, const std::string& base);
};

}  // namespace dovrel::bridge

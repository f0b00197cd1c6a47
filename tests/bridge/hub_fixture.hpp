// A recording connection and a recording hook table for the hub's tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/hub.hpp"
#include "support/json.hpp"
#include "util/text.hpp"

namespace dovrel::bridge::testing {

using session::Session;

// Parsing sent and expected texts the same way lets tests compare JSON values, so spacing and line
// breaks in a literal do not count.
inline Msg J(std::string_view text) {
  return testkit::parse(text);
}

// Records every message sent to it, and the address of the record that was sent, so that a
// test can see that a stored message goes out again as the very same record.
class RecConn : public Conn {
 public:
  // Copy and address go in under one lock, so the same index in both lists means the same send.
  // Waiters are woken after the lock is released, so they can take it at once.
  void Send(const Msg& m) override {
    {
      std::lock_guard lock(mu_);
      msgs_.push_back(m);
      addrs_.push_back(&m);
    }
    cv_.notify_all();
  }
  std::vector<Msg> msgs() const {
    std::lock_guard lock(mu_);
    return msgs_;
  }
  // For comparing only: nothing here keeps the records alive. Equal addresses prove one record
  // only while the sender still holds the first.
  std::vector<const Msg*> addrs() const {
    std::lock_guard lock(mu_);
    return addrs_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return msgs_.size();
  }
  // Null when nothing came, so a comparison with an expected object fails instead of reading an
  // empty list.
  Msg last() const {
    std::lock_guard lock(mu_);
    return msgs_.empty() ? Msg() : msgs_.back();
  }
  void clear() {
    std::lock_guard lock(mu_);
    msgs_.clear();
    addrs_.clear();
  }
  // Counts messages since the last clear(), including those already here when the wait starts;
  // false means the time ran out.
  bool waitSize(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return msgs_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Msg> msgs_;
  std::vector<const Msg*> addrs_;
};

using ClaimFn =
    std::function<Result<Session>(const Context&, const std::string&, const std::string&)>;

// Every hook present; each call is written down as one line such as "OnWin(resize,nw-resize)".
struct Recorder {
  // Guards calls and the push into paired. claim is read without it, so set it before sending the
  // message that uses it.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<Session> paired;
  ClaimFn claim;
  std::atomic<bool> pageLoaded{true};
  std::atomic<bool> notifyReady{true};

  void add(std::string line) {
    {
      std::lock_guard lock(mu);
      calls.push_back(std::move(line));
    }
    cv.notify_all();
  }
  // Reads and empties in one locked step, so a line from another thread lands either in this
  // result or in the next.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mu);
    return calls;
  }
  // Matches a whole line anywhere in calls, so an old one satisfies it at once; call take() first
  // to wait for a new one.
  bool waitFor(const std::string& line,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout,
                       [&] { return std::find(calls.begin(), calls.end(), line) != calls.end(); });
  }

  // The hooks hold this recorder's address, so it must outlive the hub they are given to.
  Hooks hooks() {
    Hooks h;
    h.Claim = [this](const Context& ctx, const std::string& base, const std::string& code) {
      // Written down before claim runs, so waitFor() can see a claim that is still blocked.
      add(fmt::format("Claim({})", base));
      if (!claim) return Result<Session>(fail("yapılandırılmadı"));
      return claim(ctx, base, code);
    };
    // Records nothing, so lists of expected calls leave it out.
    h.AllowedGateway = [](const std::string& base) {
      return base == "https://gw.example.com/chat-gateway";
    };
    h.OnPaired = [this](const Session& s) {
      {
        // Released before add(), which locks the same mutex; the session is stored first, so
        // whoever sees the line finds it too.
        std::lock_guard lock(mu);
        paired.push_back(s);
      }
      add(fmt::format("OnPaired({},{})", s.Uniq, s.AgentID));
    };
    h.OnFocus = [this](const std::string& v) { add(fmt::format("OnFocus({})", v)); };
    h.OnHide = [this] { add("OnHide()"); };
    h.OnRefresh = [this](const std::vector<std::string>& p) {
      add(fmt::format("OnRefresh({})", text::listText(p)));
    };
    h.OnShell = [this](std::int64_t r, bool c) { add(fmt::format("OnShell({},{})", r, c)); };
    h.OnBadges = [this](std::int64_t p, bool r, std::int64_t m) {
      add(fmt::format("OnBadges({},{},{})", p, r, m));
    };
    h.OnLearnOrigin = [this](const std::string& o) { add(fmt::format("OnLearnOrigin({})", o)); };
    h.OnCallState = [this](std::int64_t r, std::int64_t a) {
      add(fmt::format("OnCallState({},{})", r, a));
    };
    h.OnPopupPin = [this](bool on) { add(fmt::format("OnPopupPin({})", on)); };
    h.OnPopupHide = [this] { add("OnPopupHide()"); };
    h.OnPopupSize = [this](std::int64_t w, std::int64_t hh) {
      add(fmt::format("OnPopupSize({},{})", w, hh));
    };
    h.OnPopupMin = [this] { add("OnPopupMin()"); };
    h.OnRelogin = [this] { add("OnRelogin()"); };
    h.OnShowPhone = [this] { add("OnShowPhone()"); };
    h.OnWin = [this](const std::string& op, const std::string& edge) {
      add(fmt::format("OnWin({},{})", op, edge));
    };
    h.OnOpenURL = [this](const boost::urls::url& u) {
      add(fmt::format("OnOpenURL({})", std::string(u.buffer())));
    };
    h.OnNotify = [this](const std::string& id, const std::string& t, const std::string& b,
                        bool sticky) {
      add(fmt::format("OnNotify({},{},{},{})", id, t, b, sticky));
    };
    h.OnNotifyClose = [this](const std::string& id) { add(fmt::format("OnNotifyClose({})", id)); };
    h.NotifyReady = [this] { return notifyReady.load(); };
    h.PageLoaded = [this] { return pageLoaded.load(); };
    h.OnTheme = [this](const std::string& mode, bool dark) {
      add(fmt::format("OnTheme({},{})", mode, dark));
    };
    return h;
  }
};

// 64 characters ending in f; the key test changes, cuts and extends it.
inline const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kGateway = "https://gw.example.com/chat-gateway";

}  // namespace dovrel::bridge::testing

// The controller on the recording shell with a panel page that keeps what the hub sends it, as
// the notification, media key and click-to-dial tests use it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/desk.hpp"
#include "support/json.hpp"

namespace dovrel::apptest {

// A panel page that keeps what it is sent.
struct RecordingPage : bridge::Conn {
  std::mutex mu;
  std::vector<bridge::Msg> got;
  void Send(const bridge::Msg& m) override {
    std::lock_guard lock(mu);
    got.push_back(m);
  }
  std::vector<bridge::Msg> of(const std::string& type) {
    std::lock_guard lock(mu);
    std::vector<bridge::Msg> out;
    for (const auto& m : got)
      if (testkit::text(m, "t") == type) out.push_back(m);
    return out;
  }
};

// The controller without start-up with the panel page as a connection of the test's own.
struct PanelDesk : ::testing::Test {
  Desk t;
  std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();

  void announce() {
    t.d.hub->ConnectFrom(page, "dovrel://localhost", true);
    t.d.hub->Handle(Context(), page, {{"t", "page"}, {"key", t.d.pageKey}});
  }
  void fromPage(const bridge::Msg& m) { t.d.hub->Handle(Context(), page, m); }
  void notify(const std::string& id, const std::string& title, const std::string& body = "",
              bool sticky = false) {
    fromPage({{"t", "notify"}, {"id", id}, {"title", title}, {"body", body}, {"sticky", sticky}});
  }
  void callState(const bridge::Msg& calls, int ringing, int active) {
    fromPage({{"t", "call_state"}, {"calls", calls}, {"ringing", ringing}, {"active", active}});
  }
  // The server id of the one notification on the screen whose title is `title`.
  std::uint32_t idOf(const std::string& title) {
    for (const auto& [id, n] : t.shell.notices())
      if (n.title == title) return id;
    return 0;
  }
};

}  // namespace dovrel::apptest

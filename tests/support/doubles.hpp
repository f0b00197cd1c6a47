// Stand-ins the tests share: a credential store that keeps its one secret in memory, and a
// page's connection to the hub that drops what it is sent.
#pragma once

#include <optional>
#include <string>

#include "bridge/hub.hpp"
#include "session/store.hpp"

namespace dovrel::testkit {

// One secret held in memory.
struct MemoryStore : session::Backend {
  std::optional<std::string> secret;
  Result<std::optional<std::string>> read() override { return secret; }
  Status write(const std::string& s) override {
    secret = s;
    return {};
  }
  Status remove() override {
    secret.reset();
    return {};
  }
};

// A connection that drops what is sent to it: a page as the hub sees it.
struct PageConn : bridge::Conn {
  void Send(const bridge::Msg&) override {}
};

}  // namespace dovrel::testkit

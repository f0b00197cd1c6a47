// Stand-ins the tests share: a credential store that keeps its one secret in memory, and a
// page's connection to the hub that drops what it is sent.
#pragma once

#include "bridge/hub.hpp"
#include "headless/memory_store.hpp"
#include "session/store.hpp"

namespace dovrel::testkit {

// One secret held in memory, the store bridge-host keeps its session in.
using headless::MemoryStore;

// A connection that drops what is sent to it: a page as the hub sees it.
struct PageConn : bridge::Conn {
  void Send(const bridge::Msg&) override {}
};

}  // namespace dovrel::testkit

// The controller on the recording shell without start-up, as the windows', tray and install
// tests use it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "app/apptest.hpp"
#include "app/sync.hpp"
#include "config/current.hpp"
#include "dist/certstore.hpp"
#include "support/fake_shell.hpp"
#include "support/support.hpp"

namespace dovrel::apptest {

inline testkit::HttpReply answer(std::string body) {
  testkit::HttpReply r;
  r.body = std::move(body);
  return r;
}

// A controller without start-up: its windows created on the recording shell, a real hub with
// a connected panel page, a page loader and a gateway on 127.0.0.1.
struct Desk {
  testkit::TempDir dir;
  testkit::HttpServer gateway{[](const testkit::HttpRequest&) {
    return answer(R"({"status":"success","data":{"code":"pc-1"}})");
  }};
  testkit::FakeShell shell;
  apptest::MemoryStore store;
  app::Desktop d{shell};
  app::SyncState& sync = d.sync;
  std::shared_ptr<PageConn> page = std::make_shared<PageConn>();

  Desk() {
    auto base = config::Load(dir.path());
    EXPECT_TRUE(base.has_value());
    d.base = *base;
    config::publish(std::make_shared<const config::Config>(*base));
    d.ops = apptest::deps(dir.path(), store).ops.value();
    d.ops.now = [] {
      return std::chrono::system_clock::time_point(std::chrono::nanoseconds(36 * 36 + 35));
    };
    d.version = "0.2.14";
    d.dir = dir.path();
    d.pageKey = apptest::kPageKey;
    d.wsURL = "ws://127.0.0.1:8761/ws";
    d.certs = dist::NewCertStore(dir / "local.crt", dir / "local.key");
    apptest::wire(d, shell, page);
    shell.clear();
  }

  session::Session session() const {
    return session::Session{"tok", "ACME", 42, gateway.url(), ""};
  }
  void inCall(bool on) { d.hub->Handle(Context(), page, {{"t", "shell"}, {"in_call", on}}); }
};

}  // namespace dovrel::apptest

// The bridge as the program runs it (the start-up's hub and listener: TLS classification,
// WebSocket endpoint admitting the configuration's origins), in this process on a free
// loopback port, with the waits that a test shortens.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/local_server.hpp"
#include "config/current.hpp"
#include "dist/certstore.hpp"
#include "dist/testcerts.hpp"
#include "support/wsclient.hpp"

namespace dovrel::robust {
using namespace testkit;  // WsClient and the socket helpers

inline const std::string kPageKey =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kShellOrigin = "dovrel://localhost";
inline constexpr std::string_view kTabOrigin = "https://crm.example.com";

// True when the long variants were asked for (DOVREL_LONG=1).
inline bool longRun() {
  const char* v = std::getenv("DOVREL_LONG");
  return v && std::string_view(v) == "1";
}

class Bridge {
 public:
  explicit Bridge(bridge::Hooks hooks = {}, app::BridgeOptions opts = {}) {
    // A call window's "popup_min" tells when its announcement has been handled (messages of
    // one connection are handled in order).
    hooks.OnPopupMin = [this] {
      {
        std::lock_guard lock(mu_);
        ++popupMins_;
      }
      cv_.notify_all();
    };
    hub_ = app::newBridgeHub(kPageKey, std::move(hooks), opts);
    // The browser tabs' origin is an allowed one.
    config::Config c;
    c.AllowedOrigins = {"crm.example.com"};
    config::publish(std::make_shared<const config::Config>(std::move(c)));
    const auto pair = testcerts::make(testcerts::days(30), "local.example.test");
    auto cert = dist::parse(pair.certPEM, pair.keyPEM);
    EXPECT_TRUE(cert.has_value());
    cert_ = *cert;
    auto tls = std::make_shared<dist::TLSConfig>();
    tls->getCertificate = [c = cert_]() -> Result<dist::CertificatePtr> { return c; };

    std::promise<std::uint16_t> bound;
    auto fut = bound.get_future();
    opts.serve.onListening = [&bound](std::uint16_t p) { bound.set_value(p); };
    thread_ = std::thread([this, tls, opts] {
      status_ = app::serveBridge(stop_.context(), *hub_, "127.0.0.1:0", tls, opts);
    });
    if (fut.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the listener did not start";
      return;
    }
    port_ = fut.get();
  }

  ~Bridge() {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return port_; }
  bridge::Hub& hub() { return *hub_; }

  // A connection of the given role, announced and greeted.
  WsClient page() { return announced("page"); }
  // rcvbuf > 0: a small receive buffer, for a call window that will stop reading.
  WsClient popup(int rcvbuf = 0) { return announced("popup", rcvbuf); }
  WsClient tab() {
    WsClient c;
    EXPECT_TRUE(c.open(port_, kTabOrigin));
    EXPECT_TRUE(c.recvType("hello").has_value());
    return c;
  }

 private:
  WsClient announced(const char* role, int rcvbuf = 0) {
    WsClient c;
    EXPECT_TRUE(c.open(port_, kShellOrigin, rcvbuf));
    EXPECT_TRUE(c.recvType("hello").has_value());
    EXPECT_TRUE(c.send({{"t", role}, {"key", kPageKey}}));
    if (std::string_view(role) == "page") {
      EXPECT_TRUE(c.recvType("caps").has_value());
    } else {
      std::unique_lock lock(mu_);
      const int want = popupMins_ + 1;
      lock.unlock();
      EXPECT_TRUE(c.send({{"t", "popup_min"}}));
      lock.lock();
      EXPECT_TRUE(cv_.wait_for(lock, 20s, [&] { return popupMins_ >= want; }));
    }
    return c;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int popupMins_ = 0;
  std::unique_ptr<bridge::Hub> hub_;
  dist::CertificatePtr cert_;
  CancelSource stop_;
  std::thread thread_;
  Status status_;
  std::uint16_t port_ = 0;
};

}  // namespace dovrel::robust

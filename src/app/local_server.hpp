// The local server as the program runs it: the bridge's hub with its hooks, and the listener in
// front of it (plain and TLS on one loopback port, the WebSocket endpoint admitting pages by the
// current configuration's origin patterns). Start-up runs it this way, and so do the robustness
// tests and the listener's fuzz target, with shorter waits where they need them.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "bridge/hub.hpp"
#include "bridge/server.hpp"
#include "dist/certstore.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace dovrel::app {

// The bridge's waits and limits. The program keeps the defaults.
struct BridgeOptions {
  bridge::ServeOptions serve;        // the listener's waits and threads, and onListening
  bridge::EndpointOptions endpoint;  // the WebSocket endpoint's limits
  // How long a pairing waits for the gateway; none: the hub's own 10 seconds.
  std::optional<std::chrono::steady_clock::duration> claimTimeout;
};

// The hub with the page key and the hooks.
std::unique_ptr<bridge::Hub> newBridgeHub(std::string pageKey, bridge::Hooks hooks,
                                          const BridgeOptions& opts = {});

// Serves `hub` on `listen` until `ctx` ends (TLS through `tls`). Gives nothing when `ctx`
// ended, otherwise the error that stopped the listener (its caller logs it).
Status serveBridge(const Context& ctx, bridge::Hub& hub, const std::string& listen,
                   std::shared_ptr<const dist::TLSConfig> tls, const BridgeOptions& opts = {});

}  // namespace dovrel::app

/*
 * Builds the bridge's hub and runs the listener in front of it, filling in what the caller's
 * options leave open. Both origin patterns and host names come from callbacks that read the
 * current configuration when called, rather than from values fixed at start.
 */
#include "app/local_server.hpp"

#include "config/current.hpp"

namespace dovrel::app {

std::unique_ptr<bridge::Hub> newBridgeHub(std::string pageKey, bridge::Hooks hooks,
                                          const BridgeOptions& opts) {
  auto hub = bridge::NewHub(std::move(pageKey), std::move(hooks));
  if (opts.claimTimeout) hub->setClaimTimeout(*opts.claimTimeout);
  return hub;
}

Status serveBridge(const Context& ctx, bridge::Hub& hub, const std::string& listen,
                   std::shared_ptr<const dist::TLSConfig> tls, const BridgeOptions& opts) {
  auto handler = bridge::Handler(
      hub, [] { return config::cfg()->OriginPatterns(); }, opts.endpoint);
  bridge::ServeOptions serve = opts.serve;
  // The name TLS clients use for the bridge is one it answers under.
  if (!serve.hostNames) serve.hostNames = [] { return std::vector{config::cfg()->LocalHost}; };
  return bridge::Serve(ctx, listen, std::move(tls), std::move(handler), serve);
}

}  // namespace dovrel::app

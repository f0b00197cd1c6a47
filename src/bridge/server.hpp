// The bridge's network side: one loopback port that serves plain HTTP and TLS on the same
// socket, a status text at "/", and the WebSocket endpoint at "/ws" that admits pages by their
// origin and pumps their messages into the hub.
//
// No networking library type appears here: the endpoint sees a request and an upgraded
// connection through the small interfaces below.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/hub.hpp"
#include "dist/certstore.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace dovrel::bridge {

// An upgraded WebSocket connection. Reads happen on the connection's own handler thread, one
// at a time; writes may come from any thread but one at a time (the caller serialises them).
class WsSocket {
 public:
  virtual ~WsSocket() = default;
  // Largest incoming message in bytes; a larger one ends the connection with close code 1009.
  virtual void SetReadLimit(std::size_t bytes) = 0;
  // The next whole message (text or binary); nothing once the connection has ended.
  virtual std::optional<std::string> Read() = 0;
  // Writes one text message. A write that fails or is not done within `timeout` gives false;
  // one that times out closes the connection.
  virtual bool Write(std::string_view text, std::chrono::milliseconds timeout) = 0;
  // Ends the connection; a Read in progress returns nothing.
  virtual void Close() = 0;
};

// A request for "/ws" as the endpoint sees it. The endpoint either refuses it or upgrades it.
class WsRequest {
 public:
  virtual ~WsRequest() = default;
  // The first value of a request header; empty when absent.
  virtual std::string Header(std::string_view name) const = 0;
  // Answers with `status` and a plain-text body; the connection then ends.
  virtual void Refuse(int status, std::string_view body) = 0;
  // Answers the upgrade (no subprotocol, no origin check). Nothing when the request is not a
  // valid WebSocket upgrade; the refusal has then been answered already.
  virtual std::shared_ptr<WsSocket> Upgrade() = 0;
  // Ends when the connection ends or the server stops.
  virtual Context Ctx() const = 0;
};

// The handler behind "/ws". It runs on a thread of its own for each request, so it may block
// (reading, waiting for the hub) without holding up any other connection; the connection
// ends when it returns.
using WsHandler = std::function<void(WsRequest&)>;

// The waits of the listener. Production keeps the defaults; tests shorten them.
struct ServeOptions {
  std::chrono::milliseconds firstByteWait{10000};  // silent client after connecting
  std::chrono::milliseconds headerWait{10000};     // request header (and TLS handshake)
  int threads = 2;                                 // network threads
  // Called once the port is open, with the port actually bound (useful with port 0).
  std::function<void(std::uint16_t port)> onListening;
};

// Listens on `addr` (host:port, host a loopback IP literal) until `ctx` ends, serving plain
// and TLS connections on the one port (TLS only when `tls` is given), "/" with the status text
// and "/ws" with `h`. Returns nothing when `ctx` ended, otherwise the error that stopped it.
Status Serve(const Context& ctx, const std::string& addr,
             std::shared_ptr<const dist::TLSConfig> tls, WsHandler h,
             const ServeOptions& opts = {});

// The status text served at "/" (45 bytes).
inline constexpr std::string_view kStatusText = "Dovrel masaüstü uygulaması çalışıyor.\n";

// Limits of the WebSocket endpoint. Production keeps the defaults; tests shorten them.
struct EndpointOptions {
  std::size_t readLimit = 65536;                 // largest incoming message
  std::chrono::milliseconds writeTimeout{5000};  // one outgoing message
};

// The WebSocket endpoint for the hub: admits a request by its Origin, upgrades it, registers
// the connection with the hub and hands it every message, in order. `originPatterns` is asked
// once per admitted connection. The hub must outlive every connection.
WsHandler Handler(Hub& hub, std::function<std::vector<std::string>()> originPatterns,
                  EndpointOptions opts = {});

}  // namespace dovrel::bridge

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

// Limits of the WebSocket endpoint. Production keeps the defaults; tests shorten them.
struct EndpointOptions {
  std::size_t readLimit = 65536;                 // largest incoming message
  std::chrono::milliseconds writeTimeout{5000};  // an outgoing queue that makes no progress
  std::size_t queueLimit = 4 << 20;              // bytes waiting to go out on one connection
};

// An upgraded WebSocket connection. Every operation may be called from any thread and returns
// at once.
class WsSocket {
 public:
  virtual ~WsSocket() = default;
  // Queues one text message, already encoded; it goes out after those queued before it. The
  // connection ends when its queue makes no progress for the write time-out or holds more than
  // the queue limit (given to Upgrade); the other connections are not touched.
  virtual void Write(const Frame& f) = 0;
  // Ends the connection; the messages still queued are dropped.
  virtual void Close() = 0;
};

// What the endpoint does with one upgraded connection. The listener calls these one call at a
// time per connection: every message in the order it arrived, then OnClose once. OnMessage and
// OnClose, and what OnMessageNow leaves, run on a handler thread (never a network thread).
// While they run, the connection's reading pauses as soon as a few messages wait
// (ServeOptions::readAhead), or more of the small steps that messages taken at once left
// (ServeOptions::stepsAhead); other connections go on.
class WsPeer {
 public:
  // What OnMessageNow leaves to a handler thread.
  struct Rest {
    std::function<void()> run;  // nothing: all is done
    // The connection's next messages wait for it. When not, they may be taken at once while it
    // waits or runs; what they leave still runs after it. Such a step is counted as a small one
    // (ServeOptions::stepsAhead): it keeps what it needs, not the message.
    bool holds = true;
  };

  virtual ~WsPeer() = default;
  // One whole incoming message (text or binary; a text message is valid UTF-8).
  virtual void OnMessage(std::string payload) = 0;
  // Called instead of OnMessage, on the network thread that read the message, when nothing of
  // the connection that holds its next messages is waiting for or running on a handler thread:
  // does at once what waits for nothing, and gives what is left to run on a handler thread.
  virtual Rest OnMessageNow(std::string payload) {
    return {[this, payload = std::move(payload)]() mutable { OnMessage(std::move(payload)); }};
  }
  // The connection has ended (peer, network, read limit, write bound or server stop).
  virtual void OnClose() = 0;
};

// A request for "/ws" as the endpoint sees it. The endpoint either refuses it or upgrades it;
// a request that the handler does neither with is closed.
class WsRequest {
 public:
  virtual ~WsRequest() = default;
  // The first value of a request header; empty when absent.
  virtual std::string header(std::string_view name) const = 0;
  // Answers with `status` and a plain-text body; the connection then ends.
  virtual void refuse(int status, std::string_view body) = 0;
  // Answers the upgrade (no subprotocol, no origin check), with the endpoint's limits: the
  // largest incoming message (a larger one ends the connection with close code 1009), the
  // write time-out and the queue limit. Once the handshake is done, `opened` is called (on a
  // handler thread) with the connection and gives the peer that is told of its messages. When
  // the request is not a valid WebSocket upgrade the library answers it and `opened` is never
  // called.
  using Opened = std::function<std::shared_ptr<WsPeer>(std::shared_ptr<WsSocket>)>;
  virtual void Upgrade(const EndpointOptions& limits, Opened opened) = 0;
  // Ends when the connection ends or the server stops.
  virtual Context Ctx() const = 0;
};

// The handler behind "/ws", called on a handler thread once per request. It decides at once
// (refuse or Upgrade) and returns; the connection lives on in the peer it gives.
using WsHandler = std::function<void(WsRequest&)>;

// The waits of the listener. Production keeps the defaults; tests shorten them.
struct ServeOptions {
  std::chrono::milliseconds firstByteWait{10000};  // silent client after connecting
  std::chrono::milliseconds headerWait{10000};     // request header (and TLS handshake)
  int threads = 2;                                 // network threads
  int handlers = 2;            // handler threads kept; more while handlers are held up
  std::size_t readAhead = 16;  // messages of one connection read before they are handled
  // Steps that a connection's messages taken at once left for the handler threads (Rest with
  // holds false), waiting before its reading pauses: small ones, so more of them.
  std::size_t stepsAhead = 256;
  // Called once the port is open, with the port actually bound (useful with port 0).
  std::function<void(std::uint16_t port)> onListening;
  // The host names besides the loopback addresses under which the listener is asked for (the
  // configured local host name). A request whose Host header is none of them, nor the listen
  // address, 127.0.0.1, localhost or [::1], each with the bound port (or none), gets 403: a
  // page of another name that resolves here (DNS rebinding) reads nothing. Empty: none.
  std::function<std::vector<std::string>()> hostNames;
};

// Whether `host` (a Host header) names this listener: one of `names`, 127.0.0.1, localhost or
// [::1], with `port` or without a port; letter case aside.
bool localHostHeader(std::string_view host, std::uint16_t port,
                     const std::vector<std::string>& names);

// Listens on `addr` (host:port, host a loopback IP literal) until `ctx` ends, serving plain
// and TLS connections on the one port (TLS only when `tls` is given), "/" with the status text
// and "/ws" with `h`. Returns nothing when `ctx` ended, otherwise the error that stopped it.
Status Serve(const Context& ctx, const std::string& addr,
             std::shared_ptr<const dist::TLSConfig> tls, WsHandler h,
             const ServeOptions& opts = {});

// The status text served at "/" (45 bytes).
inline constexpr std::string_view kStatusText = "Dovrel masaüstü uygulaması çalışıyor.\n";

// The WebSocket endpoint for the hub: admits a request by its Origin, upgrades it, registers
// the connection with the hub and hands it every message, in order. `originPatterns` is asked
// once per admitted connection. The hub must outlive every connection.
WsHandler Handler(Hub& hub, std::function<std::vector<std::string>()> originPatterns,
                  EndpointOptions opts = {});

}  // namespace dovrel::bridge

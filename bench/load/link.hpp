// One client connection of the load tool, whatever carries it: a WebSocket (plain or TLS) to
// the bridge or to the relay written for comparison, or a bare TCP stream with length-prefixed
// frames to the raw relay that stands for the limit of the loopback.
//
// Links are blocking: a benchmark gives each reading link a thread of its own.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::load {

class Link {
 public:
  virtual ~Link() = default;
  // Sends one message; false when the connection is gone.
  virtual bool send(std::string_view msg) = 0;
  // The next message; nothing when the connection ended.
  virtual std::optional<std::string> recv() = 0;
  // Ends the connection (politely where the protocol has a way).
  virtual void close() = 0;
};

// Where a link goes: "ws://127.0.0.1:PORT/ws", "wss://127.0.0.1:PORT/ws" or
// "tcp://127.0.0.1:PORT".
struct Target {
  std::string scheme;  // ws, wss, tcp
  std::string host;
  std::string port;
  std::string path;
};

std::optional<Target> parseTarget(std::string_view url);

// Opens a link and completes the protocol's opening (the WebSocket upgrade with `origin`).
// Throws on failure.
std::unique_ptr<Link> openWs(const Target& t, const std::string& origin);
std::unique_ptr<Link> openTcp(const Target& t);

}  // namespace dovrel::load

// What one Serve call shares between its connections. Internal to the listener.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge/server.hpp"
#include "bridge/server_workers.hpp"

namespace dovrel::bridge::detail {

// Everything one Serve call shares. Connection objects refer to it by reference: Serve does
// not return before every connection is closed and every handler has returned.
class Server {
 public:
  Server(const ServeOptions& o, WsHandler h, std::shared_ptr<const dist::TLSConfig> cfg)
      : opts(o),
        ws(std::move(h)),
        tlsCfg(std::move(cfg)),
        workers(Workers::Options{.threads = std::max(1, o.handlers)}) {}

  const ServeOptions opts;
  const WsHandler ws;
  std::atomic<std::uint16_t> port{0};  // the port bound, once it is
  // Whether a request's Host header names this listener (ServeOptions::hostNames).
  bool hostAllowed(std::string_view host) const;
  std::string listenHost;  // the host of the listen address, set before the first connection
  const std::shared_ptr<const dist::TLSConfig> tlsCfg;
  std::unique_ptr<boost::asio::ssl::context> tls;  // set when tlsCfg is
  CancelSource cancel;                             // ends when the server stops

  // Registers a way to close a live connection; nothing once the server stops.
  std::optional<std::uint64_t> enroll(std::function<void()> closer);
  void withdraw(std::uint64_t id);
  // Stops taking connections, closes every live one and waits until they are gone and every
  // handler has returned. The network threads must still run.
  void stop();
  // Ends Serve with an error.
  void fail(Error e);

  // Serve waits here until the context ends or fail() is called.
  std::mutex waitMu;
  std::condition_variable waitCv;
  bool ended = false;
  std::optional<Error> failure;

 private:
  std::mutex mu_;
  std::condition_variable gone_;  // a connection withdrew
  bool stopping_ = false;
  std::uint64_t nextId_ = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> closers_;

 public:
  // The handler threads: the endpoint's work for every connection, off the network threads.
  Workers workers;
  // Last, so that it goes first: the handlers still queued in it are destroyed while the
  // members above are alive. Run by the network threads, with the hint of one.
  boost::asio::io_context ioc{1};
};

}  // namespace dovrel::bridge::detail

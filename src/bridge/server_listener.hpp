// The accept loop of a listening socket. Internal to the listener.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "bridge/server_enrolment.hpp"
#include "bridge/server_streams.hpp"

namespace dovrel::bridge::detail {

// The system's error in Turkish; the library's own errors keep their text.
std::string systemText(const error_code& ec);

// Accepts connections until the server stops, and hands each to its first step. An error after
// which accepting can go on pauses it a little; any other ends Serve.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(Server& srv, tcp::acceptor&& a);
  void start();

 private:
  void doAccept();
  void onAccept(error_code ec, tcp::socket s);

  Server& srv_;
  tcp::acceptor acceptor_;
  net::steady_timer pause_;
  std::chrono::milliseconds delay_{};
  bool closed_ = false;
  Enrolment enrolment_;
};

}  // namespace dovrel::bridge::detail

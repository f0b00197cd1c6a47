// The first step of every connection on a listener with TLS: its first byte tells a TLS
// handshake from a plain request. Internal to the listener.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>

#include <memory>

#include "bridge/server_enrolment.hpp"
#include "bridge/server_streams.hpp"

namespace dovrel::bridge::detail {

// Waits for the first byte of a connection, then hands it to a TLS or a plain session.
class Classifier : public std::enable_shared_from_this<Classifier> {
 public:
  Classifier(Server& srv, tcp::socket&& s);
  void start();

 private:
  void onFirstBytes(error_code ec, std::size_t n);

  Server& srv_;
  beast::tcp_stream stream_;
  const net::any_io_executor ex_ = stream_.get_executor();
  bool handedOver_ = false;
  beast::flat_buffer buffer_;
  Enrolment enrolment_;
};

}  // namespace dovrel::bridge::detail

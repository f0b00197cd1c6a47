// One HTTP connection over a plain or a TLS stream: the TLS handshake for wss, then requests
// one after the other until a request for "/ws" hands the stream to a WsConnection. Included
// only by the listener's own translation units.
#pragma once

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <optional>

#include "bridge/server_enrolment.hpp"
#include "bridge/server_root.hpp"
#include "bridge/server_state.hpp"
#include "bridge/server_streams.hpp"
#include "bridge/server_ws_connection.hpp"

namespace dovrel::bridge::detail {

// Each pending operation holds a shared pointer to the session, which lives until a callback
// starts nothing further. An answer is written out in full before doRead takes the next request.
template <class Stream>
class HttpSession final : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Server& srv, Stream&& s, beast::flat_buffer&& buf)
      : srv_(srv), stream_(std::move(s)), ex_(stream_.get_executor()), buffer_(std::move(buf)) {}

  void start() {
    auto self = this->shared_from_this();
    auto id = srv_.enroll([weak = std::weak_ptr<HttpSession>(self)] {
      if (auto s = weak.lock()) {
        net::post(s->ex_, [s] {
          if (!s->handedOver_) closeNow(s->stream_);
        });
      }
    });
    if (!id) {
      closeNow(stream_);
      return;
    }
    enrolment_ = Enrolment(srv_, *id);
    net::dispatch(ex_, [self] {
      if constexpr (isTls<Stream>) {
        self->doHandshake();
      } else {
        self->doRead();
      }
    });
  }

 private:
  auto& tcp() { return beast::get_lowest_layer(stream_); }

  void doHandshake() {
    if constexpr (isTls<Stream>) {
      tcp().expires_after(srv_.opts.headerWait);
      // The bytes read while classifying are the start of the handshake. (The handler also
      // takes the one-argument form, which the library's declaration asks for.)
      stream_.async_handshake(net::ssl::stream_base::server, buffer_.data(),
                              [self = this->shared_from_this()](error_code ec, auto... used) {
                                self->onHandshake(ec, (std::size_t{0} + ... + used));
                              });
    }
  }

  void onHandshake(error_code ec, std::size_t used) {
    if (ec) return closeNow(stream_);
    // The handshake got a view of buffer_ and removed nothing from it. Left in place, the used
    // bytes would be parsed as the start of the first request.
    buffer_.consume(used);
    doRead();
  }

  void doRead() {
    // A parser takes one message only, so each request gets a new one, while buffer_ stays: it may
    // already hold the start of the next request.
    parser_.emplace();
    // 1 << 20 is 1048576 bytes, allowed once for the header and once for the body; going over
    // either fails the read, and onRead then closes without an answer.
    parser_->header_limit(1 << 20);
    parser_->body_limit(1 << 20);
    // One deadline covers the whole request and, on a kept connection, the idle wait before it.
    tcp().expires_after(srv_.opts.headerWait);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(error_code ec) {
    tcp().expires_never();
    if (ec) return closeNow(stream_);
    req_ = parser_->release();
    parser_.reset();
    auto path = requestPath(std::string_view(req_.target().data(), req_.target().size()));
    if (!path) return doAnswer({400, "400 Bad Request"}, false);
    // The Host is checked before the route, so a wrong one gets 403 for "/ws" too, and the
    // connection ends whatever keep-alive was asked for.
    if (!srv_.hostAllowed(
            std::string_view(req_[http::field::host].data(), req_[http::field::host].size()))) {
      return doAnswer({403, "403 Forbidden"}, false);
    }
    if (*path == "/ws") {
      // The flag keeps this session's closer off the moved stream. ws enrolls itself in start
      // while this session is still enrolled, so the server's list has no gap between the two.
      handedOver_ = true;
      auto ws = std::make_shared<WsConnection<Stream>>(srv_, std::move(stream_), std::move(req_));
      ws->start();
      return;
    }
    doAnswer(rootAnswer(*path), req_.keep_alive());
  }

  void doAnswer(const PlainAnswer& a, bool keepAlive) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(a.status), req_.version());
    res->set(http::field::content_type, kPlainText);
    if (a.status != 200) res->set("X-Content-Type-Options", "nosniff");
    res->keep_alive(keepAlive);
    // A HEAD answer states the length a GET would have but sends no body: for an unknown path,
    // Content-Length 18 and nothing after the header.
    if (req_.method() == http::verb::head) {
      res->content_length(a.body.size());
    } else {
      res->body() = a.body;
      res->prepare_payload();
    }
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res](error_code ec, std::size_t) {
                        if (ec || !res->keep_alive()) return self->doFinish();
                        self->doRead();
                      });
  }

  void doFinish() {
    if constexpr (isTls<Stream>) {
      // The closing TLS exchange waits for the peer, so it gets a deadline; the transport is
      // closed whatever the result.
      tcp().expires_after(srv_.opts.headerWait);
      stream_.async_shutdown(
          [self = this->shared_from_this()](error_code) { closeNow(self->stream_); });
    } else {
      error_code ec;
      tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
      closeNow(stream_);
    }
  }

  Server& srv_;
  Stream stream_;
  // Declared after stream_, because members are initialised in this order and the executor is
  // taken from it.
  const net::any_io_executor ex_;  // the connection's strand; stays when the stream moves on
  bool handedOver_ = false;        // the stream belongs to a WsConnection now
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
  Enrolment enrolment_;
};

}  // namespace dovrel::bridge::detail

// The inside of the listener: the shared server state, and one session template for HTTP and
// WebSocket over either a plain or a TLS stream. Included only by the listener's own
// translation units (the plain stream is instantiated in server.cpp, TLS in server_tls.cpp).
#pragma once

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "bridge/server.hpp"
#include "bridge/server_root.hpp"
#include "util/log.hpp"

namespace dovrel::bridge::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Everything one Serve call shares. Connection objects refer to it by reference: Serve does
// not return before every connection is closed and every handler thread has ended.
class Server {
 public:
  Server(const ServeOptions& o, WsHandler h, std::shared_ptr<const dist::TLSConfig> cfg)
      : opts(o), ws(std::move(h)), tlsCfg(std::move(cfg)) {}

  const ServeOptions opts;
  const WsHandler ws;
  const std::shared_ptr<const dist::TLSConfig> tlsCfg;
  std::unique_ptr<net::ssl::context> tls;  // set when tlsCfg is
  CancelSource cancel;                     // ends when the server stops

  // Registers a way to close a live connection; nothing once the server stops.
  std::optional<std::uint64_t> enroll(std::function<void()> closer);
  void withdraw(std::uint64_t id);
  // Runs fn on a thread of its own; false once the server stops.
  bool spawn(std::function<void()> fn);
  // Stops taking connections, closes every live one and waits for the handler threads.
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
  bool stopping_ = false;
  std::uint64_t nextId_ = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> closers_;
  std::unordered_map<std::uint64_t, std::thread> workers_;
  std::vector<std::uint64_t> finished_;

 public:
  // Last, so that it goes first: the handlers still queued in it are destroyed while the
  // members above are alive.
  net::io_context ioc;
};

// Keeps a connection enrolled for as long as it lives.
class Enrolment {
 public:
  Enrolment() = default;
  Enrolment(Server& srv, std::uint64_t id) : srv_(&srv), id_(id) {}
  Enrolment(const Enrolment&) = delete;
  Enrolment& operator=(Enrolment&& o) noexcept {
    std::swap(srv_, o.srv_);
    std::swap(id_, o.id_);
    return *this;
  }
  ~Enrolment() {
    if (srv_) srv_->withdraw(id_);
  }

 private:
  Server* srv_ = nullptr;
  std::uint64_t id_ = 0;
};

using PlainStream = beast::tcp_stream;

// Starts serving a connection whose first bytes (already read) are in `buf`.
void startPlain(Server& srv, beast::tcp_stream&& s, beast::flat_buffer&& buf);
void startTls(Server& srv, beast::tcp_stream&& s, beast::flat_buffer&& buf);

// Runs f on the executor and blocks the calling thread until f calls its completion with a
// value. Never called on a network thread. A completion that does not come within `limit`
// gives `fallback`.
template <class T, class Ex, class F>
T await(const Ex& ex, F f, std::chrono::milliseconds limit, T fallback) {
  auto p = std::make_shared<std::promise<T>>();
  auto fut = p->get_future();
  net::post(ex, [f = std::move(f), p]() mutable { f([p](T v) { p->set_value(std::move(v)); }); });
  if (fut.wait_for(limit) != std::future_status::ready) return fallback;
  return fut.get();
}

inline constexpr std::chrono::milliseconds kForever = std::chrono::hours(24 * 365);

template <class Stream>
constexpr bool isTls = !std::is_same_v<Stream, PlainStream>;

// Closes the transport under a stream at once; errors are of no interest here.
template <class Stream>
void closeNow(Stream& s) {
  beast::get_lowest_layer(s).close();
}

// One upgraded (or about to be upgraded) request for "/ws". Its handler runs on a thread of
// its own and reaches the stream only through operations posted to the connection's strand.
template <class Stream>
class WsConnection final : public WsRequest,
                           public WsSocket,
                           public std::enable_shared_from_this<WsConnection<Stream>> {
 public:
  WsConnection(Server& srv, Stream&& s, http::request<http::string_body>&& req)
      : srv_(srv), ws_(std::move(s)), req_(std::move(req)), cancel_(srv.cancel.context()) {}

  void start() {
    auto self = this->shared_from_this();
    auto id = srv_.enroll([weak = std::weak_ptr<WsConnection>(self)] {
      if (auto s = weak.lock()) s->Close();
    });
    if (!id) {
      closeNow(ws_.next_layer());
      return;
    }
    enrolment_ = Enrolment(srv_, *id);
    const bool started = srv_.spawn([self] {
      try {
        self->srv_.ws(*self);
      } catch (const std::exception& e) {
        log::f("yerel bağlantı hatası: {}", e.what());
      }
      self->finish();
    });
    if (!started) {
      net::post(ws_.get_executor(), [self] { self->closeOnStrand(); });
    }
  }

  // WsRequest
  std::string Header(std::string_view name) const override {
    auto it = req_.find(beast::string_view(name.data(), name.size()));
    if (it == req_.end()) return {};
    return std::string(it->value());
  }

  void Refuse(int status, std::string_view body) override {
    auto self = this->shared_from_this();
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(status), req_.version());
    res->set(http::field::content_type, kPlainText);
    res->set("X-Content-Type-Options", "nosniff");
    res->keep_alive(false);
    res->body() = std::string(body);
    res->prepare_payload();
    await<bool>(
        ws_.get_executor(),
        [self, res](auto done) {
          if (self->closed_) return done(false);
          beast::get_lowest_layer(self->ws_).expires_after(self->srv_.opts.headerWait);
          http::async_write(self->ws_.next_layer(), *res,
                            [self, res, done](error_code ec, std::size_t) {
                              self->closeOnStrand();
                              done(!ec);
                            });
        },
        kForever, false);
  }

  std::shared_ptr<WsSocket> Upgrade() override {
    auto self = this->shared_from_this();
    const bool ok = await<bool>(
        ws_.get_executor(),
        [self](auto done) {
          if (self->closed_) return done(false);
          websocket::stream_base::timeout t{};
          t.handshake_timeout = self->srv_.opts.headerWait;
          t.idle_timeout = websocket::stream_base::none();
          t.keep_alive_pings = false;
          self->ws_.set_option(t);
          self->ws_.set_option(websocket::stream_base::decorator(
              [](websocket::response_type& res) { res.set(http::field::server, "Dovrel"); }));
          self->ws_.async_accept(self->req_, [self, done](error_code ec) {
            if (ec) {
              self->closeOnStrand();
              return done(false);
            }
            self->upgraded_ = true;
            done(true);
          });
        },
        kForever, false);
    if (!ok) return nullptr;
    return self;
  }

  Context Ctx() const override { return cancel_.context(); }

  // WsSocket
  void SetReadLimit(std::size_t bytes) override {
    auto self = this->shared_from_this();
    net::post(ws_.get_executor(), [self, bytes] { self->ws_.read_message_max(bytes); });
  }

  std::optional<std::string> Read() override {
    auto self = this->shared_from_this();
    return await<std::optional<std::string>>(
        ws_.get_executor(),
        [self](auto done) {
          if (self->closed_ || !self->upgraded_) return done(std::nullopt);
          self->ws_.async_read(self->rbuf_, [self, done](error_code ec, std::size_t) {
            if (ec) {
              self->closeOnStrand();
              return done(std::nullopt);
            }
            std::string msg = beast::buffers_to_string(self->rbuf_.data());
            self->rbuf_.consume(self->rbuf_.size());
            done(std::move(msg));
          });
        },
        kForever, std::nullopt);
  }

  bool Write(std::string_view text, std::chrono::milliseconds timeout) override {
    std::lock_guard lock(wmu_);
    if (ended_) return false;
    auto self = this->shared_from_this();
    auto data = std::make_shared<std::string>(text);
    return await<bool>(
        ws_.get_executor(),
        [self, data, timeout](auto done) {
          if (self->closed_ || !self->upgraded_) return done(false);
          auto timer = std::make_shared<net::steady_timer>(self->ws_.get_executor(), timeout);
          auto over = std::make_shared<bool>(false);
          timer->async_wait([self, over](error_code ec) {
            if (!ec && !*over) self->closeOnStrand();  // the peer does not take it: end here
          });
          self->ws_.text(true);
          self->ws_.async_write(net::buffer(*data),
                                [self, data, timer, over, done](error_code ec, std::size_t) {
                                  *over = true;
                                  timer->cancel();
                                  done(!ec);
                                });
        },
        // The timer above ends the write; this only guards against a stopped server.
        timeout + std::chrono::seconds(2), false);
  }

  void Close() override {
    auto self = this->shared_from_this();
    net::post(ws_.get_executor(), [self] { self->closeOnStrand(); });
  }

 private:
  void closeOnStrand() {
    if (!closed_) {
      closed_ = true;
      closeNow(ws_.next_layer());
    }
    cancel_.cancel();
  }

  // After the handler returned: no write starts any more, the transport goes.
  void finish() {
    {
      std::lock_guard lock(wmu_);
      ended_ = true;
    }
    Close();
  }

  Server& srv_;
  websocket::stream<Stream> ws_;
  http::request<http::string_body> req_;
  CancelSource cancel_;
  Enrolment enrolment_;
  beast::flat_buffer rbuf_;
  bool upgraded_ = false;  // strand only
  bool closed_ = false;    // strand only
  std::mutex wmu_;         // one write at a time; guards ended_
  bool ended_ = false;
};

// One HTTP connection: optional TLS handshake, then requests one after the other until a
// request for "/ws" hands the stream to a WsConnection.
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
        self->handshake();
      } else {
        self->readRequest();
      }
    });
  }

 private:
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream_); }

  void handshake() {
    if constexpr (isTls<Stream>) {
      tcp().expires_after(srv_.opts.headerWait);
      // The bytes read while classifying are the start of the handshake. (The handler also
      // takes the one-argument form, which the library's declaration asks for.)
      stream_.async_handshake(net::ssl::stream_base::server, buffer_.data(),
                              [self = this->shared_from_this()](error_code ec, auto... used) {
                                if (ec) return closeNow(self->stream_);
                                self->buffer_.consume((std::size_t{0} + ... + used));
                                self->readRequest();
                              });
    }
  }

  void readRequest() {
    parser_.emplace();
    parser_->header_limit(1 << 20);
    parser_->body_limit(1 << 20);
    tcp().expires_after(srv_.opts.headerWait);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](error_code ec, std::size_t) { self->onRequest(ec); });
  }

  void onRequest(error_code ec) {
    tcp().expires_never();
    if (ec) return closeNow(stream_);
    req_ = parser_->release();
    parser_.reset();
    auto path = requestPath(std::string_view(req_.target().data(), req_.target().size()));
    if (!path) return answer({400, "400 Bad Request"}, false);
    if (*path == "/ws") {
      handedOver_ = true;
      auto ws = std::make_shared<WsConnection<Stream>>(srv_, std::move(stream_), std::move(req_));
      ws->start();
      return;
    }
    answer(rootAnswer(*path), req_.keep_alive());
  }

  void answer(const PlainAnswer& a, bool keepAlive) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(a.status), req_.version());
    res->set(http::field::content_type, kPlainText);
    if (a.status != 200) res->set("X-Content-Type-Options", "nosniff");
    res->keep_alive(keepAlive);
    if (req_.method() == http::verb::head) {
      res->content_length(a.body.size());
    } else {
      res->body() = a.body;
      res->prepare_payload();
    }
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res](error_code ec, std::size_t) {
                        if (ec || !res->keep_alive()) return self->finish();
                        self->readRequest();
                      });
  }

  void finish() {
    if constexpr (isTls<Stream>) {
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
  const net::any_io_executor ex_;  // the connection's strand; stays when the stream moves on
  bool handedOver_ = false;        // the stream belongs to a WsConnection now
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> req_;
  Enrolment enrolment_;
};

}  // namespace dovrel::bridge::detail

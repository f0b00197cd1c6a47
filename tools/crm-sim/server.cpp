// The only file that includes Boost.Beast: an asynchronous HTTP/1.1 server with one session
// object per connection (read, handle, write, and again while the client keeps it alive).
#include "server.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <optional>
#include <thread>

#include "util/log.hpp"
#include "util/text.hpp"

namespace dovrel::crmsim {

namespace beast = boost::beast;
namespace http = beast::http;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// 1 << 20 is 1,048,576 bytes; a longer body is answered with 413.
constexpr std::size_t kBodyLimit = 1 << 20;
constexpr std::chrono::seconds kIdle{30};

// Each pending operation holds a shared_ptr to the session, which keeps it alive. A callback that
// returns without starting another operation drops the last reference, and the socket closes with
// it. The object must therefore be owned by a shared_ptr before run() is called.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, const Handler& handler)
      : stream_(std::move(socket)), handler_(handler) {}

  void run() {
    // Starts on the stream's strand, so this session's callbacks never overlap although several
    // threads run the io_context.
    asio::dispatch(stream_.get_executor(),
                   beast::bind_front_handler(&Session::do_read, shared_from_this()));
  }

 private:
  void do_read() {
    // A parser handles one message, so each request gets a fresh one. buffer_ is kept, because it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    // This deadline also runs on through the write of the answer; the next do_read sets a new one.
    stream_.expires_after(kIdle);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    // end_of_stream means the client closed between requests. An oversized body still gets an
    // answer, while other errors, timeouts included, simply end the session.
    if (ec == http::error::end_of_stream) return do_close();
    if (ec == http::error::body_limit) return send_error(http::status::payload_too_large);
    if (ec) return;
    auto req = parser_->release();
    Request r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& field : req) {
      // Lower-case names are what Request::header looks up. If a field is repeated, its last value
      // wins.
      r.headers[text::asciiLower(field.name_string())] = std::string(field.value());
    }
    r.body = std::move(req.body());
    Response out;
    // An exception leaving this callback would propagate out of ioc.run() and, on a pool thread,
    // end the process.
    try {
      out = handler_(r);
    } catch (const std::exception& e) {
      log::f("istek işlenemedi: {} {}: {}", r.method, r.target, e.what());
      out = Response{500, "text/plain; charset=utf-8", "sunucu hatası\n", {}, {}};
    }
    send(std::move(out), req.version(), req.keep_alive());
  }

  // When out.file is set, it takes precedence over status and body: the answer is 200 with the
  // file's content, or 404 if it cannot be opened.
  void send(Response out, unsigned version, bool keepAlive) {
    if (!out.file.empty()) {
      http::file_body::value_type body;
      beast::error_code ec;
      body.open(out.file.c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        auto res = std::make_shared<http::response<http::file_body>>(
            std::piecewise_construct, std::make_tuple(std::move(body)),
            std::make_tuple(http::status::ok, version));
        fill(*res, out, keepAlive);
        res->prepare_payload();
        return write(std::move(res));
      }
      out = Response{404, "text/plain; charset=utf-8", "dosya yok\n", {}, {}};
    }
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(out.status), version);
    fill(*res, out, keepAlive);
    res->body() = std::move(out.body);
    // Sets Content-Length from the body, so it has to come after the body is filled in.
    res->prepare_payload();
    write(std::move(res));
  }

  template <class Msg>
  static void fill(Msg& res, const Response& out, bool keepAlive) {
    res.set(http::field::server, "crm-sim");
    res.set(http::field::content_type, out.contentType);
    res.set(http::field::cache_control, "no-store");
    // insert adds a field where set would replace it, so a handler can send several Set-Cookie
    // headers.
    for (const auto& [k, v] : out.headers)
      res.insert(k, v);
    res.keep_alive(keepAlive);
  }

  void send_error(http::status status) {
    // 11 is Beast's notation for HTTP/1.1. The connection cannot be reused, since the rest of the
    // body was never read.
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = "istek çok büyük\n";
    res->keep_alive(false);
    res->prepare_payload();
    write(std::move(res));
  }

  template <class Msg>
  void write(std::shared_ptr<Msg> res) {
    const bool close = res->need_eof();
    // async_write keeps only a reference to the message, so res_ owns it until on_write. The void
    // pointer lets one member hold both string and file responses.
    res_ = res;
    http::async_write(stream_, *res,
                      [self = shared_from_this(), close](beast::error_code ec, std::size_t n) {
                        self->on_write(close, ec, n);
                      });
  }

  void on_write(bool close, beast::error_code ec, std::size_t) {
    res_.reset();
    if (ec) return;
    if (close) return do_close();
    do_read();
  }

  void do_close() {
    beast::error_code ec;
    // Closing only the sending side lets the client read the remaining bytes; the socket itself
    // closes with the session.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  // Refers to the handler in Server::Impl, which must not be replaced while sessions exist.
  const Handler& handler_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<void> res_;
};

}  // namespace

struct Server::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  Handler handler;

  // Each connection gets its own strand. A failed accept is skipped and the next one is started,
  // so work is always pending and ioc.run() does not return for lack of it.
  void do_accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<Session>(std::move(s), handler)->run();
      do_accept();
    });
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::listen(const std::string& address, std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  const auto addr = asio::ip::make_address(address, ec);
  if (ec) return fail("geçersiz adres: " + address);
  const tcp::endpoint ep(addr, port);
  impl->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the previous one succeeded, so ec still holds the first failure when
  // the message is built.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return fail("dinlenemiyor: " + address + ":" + std::to_string(port) + ": " + ec.message());
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void Server::run(Handler handler, int threads) {
  // The handler must be in place before the first accept, since sessions refer to it.
  impl_->handler = std::move(handler);
  impl_->do_accept();
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread serves as well: with threads = 2, one extra
  // thread is created.
  for (int i = 1; i < threads; ++i)
    pool.emplace_back([this] { impl_->ioc.run(); });
  impl_->ioc.run();
  for (auto& t : pool)
    t.join();
}

}  // namespace dovrel::crmsim

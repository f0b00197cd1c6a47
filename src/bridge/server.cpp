// The listener: address checks, the accept loop, the first-byte classification of every
// connection (TLS or plain), the server's life and the plain-stream sessions.
#include "bridge/server.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <cerrno>
#include <charconv>

#include "bridge/server_session.hpp"
#include "config/url.hpp"
#include "util/syserr.hpp"
#include "util/text.hpp"

namespace dovrel::bridge {
namespace detail {

// --- Server -------------------------------------------------------------------------------

std::optional<std::uint64_t> Server::enroll(std::function<void()> closer) {
  std::lock_guard lock(mu_);
  if (stopping_) return std::nullopt;
  const auto id = ++nextId_;
  closers_.emplace(id, std::move(closer));
  return id;
}

void Server::withdraw(std::uint64_t id) {
  {
    std::lock_guard lock(mu_);
    closers_.erase(id);
    if (!closers_.empty()) return;
  }
  gone_.notify_all();
}

void Server::stop() {
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [id, c] : closers_)
      closers.push_back(c);
  }
  for (auto& c : closers)
    c();
  cancel.cancel();
  // Every connection ends on the network threads and tells its handler; a handler that does
  // not return in time is not waited for past this bound.
  {
    std::unique_lock lock(mu_);
    if (!gone_.wait_for(lock, std::chrono::seconds(15), [&] { return closers_.empty(); })) {
      log::f("yerel bağlantı hatası: {} bağlantı kapanmadı", closers_.size());
    }
  }
  workers.stop();
}

void Server::fail(Error e) {
  std::lock_guard lock(waitMu);
  if (!failure) failure = std::move(e);
  ended = true;
  waitCv.notify_all();
}

// --- accepting and classifying ------------------------------------------------------------

namespace {

// The system's error in Turkish; the library's own errors keep their text.
std::string systemText(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return syserr::text(ec.value());
  }
  return ec.message();
}

// Accept errors after which accepting goes on (after a short pause): the process or the
// system is short of something for a moment, or a client gave up before it was taken.

bool transient(const error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED:
    case ECONNRESET:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ETIMEDOUT:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

// Waits for the first byte of a connection, then hands it to a TLS or a plain session.
class Classifier : public std::enable_shared_from_this<Classifier> {
 public:
  Classifier(Server& srv, tcp::socket&& s) : srv_(srv), stream_(std::move(s)) {}

  void start() {
    auto self = shared_from_this();
    auto id = srv_.enroll([weak = std::weak_ptr<Classifier>(self)] {
      if (auto c = weak.lock()) {
        net::post(c->ex_, [c] {
          if (!c->handedOver_) c->stream_.close();
        });
      }
    });
    if (!id) return stream_.close();
    enrolment_ = Enrolment(srv_, *id);
    stream_.expires_after(srv_.opts.firstByteWait);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self](error_code ec, std::size_t n) { self->onFirstBytes(ec, n); });
  }

 private:
  void onFirstBytes(error_code ec, std::size_t n) {
    stream_.expires_never();
    if (ec || n == 0) return stream_.close();  // silent or gone: nothing is written
    buffer_.commit(n);
    const auto first = *static_cast<const unsigned char*>(buffer_.data().data());
    handedOver_ = true;
    if (first == 0x16) {
      startTls(srv_, std::move(stream_), std::move(buffer_));
    } else {
      startPlain(srv_, std::move(stream_), std::move(buffer_));
    }
  }

  Server& srv_;
  beast::tcp_stream stream_;
  const net::any_io_executor ex_ = stream_.get_executor();
  bool handedOver_ = false;
  beast::flat_buffer buffer_;
  Enrolment enrolment_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(Server& srv, tcp::acceptor&& a)
      : srv_(srv), acceptor_(std::move(a)), pause_(acceptor_.get_executor()) {}

  void start() {
    auto self = shared_from_this();
    auto id = srv_.enroll([weak = std::weak_ptr<Listener>(self)] {
      if (auto l = weak.lock()) {
        net::post(l->acceptor_.get_executor(), [l] {
          l->closed_ = true;
          error_code ignored;
          l->acceptor_.close(ignored);
          l->pause_.cancel();
        });
      }
    });
    if (!id) return;
    enrolment_ = Enrolment(srv_, *id);
    net::post(acceptor_.get_executor(), [self] { self->accept(); });
  }

 private:
  void accept() {
    if (closed_) return;
    acceptor_.async_accept(net::make_strand(srv_.ioc),
                           [self = shared_from_this()](error_code ec, tcp::socket s) {
                             self->onAccept(ec, std::move(s));
                           });
  }

  void onAccept(error_code ec, tcp::socket s) {
    if (closed_) return;
    if (ec) {
      if (!transient(ec)) {
        return srv_.fail(Error(fmt::format("bağlantı kabul edilemedi: {}", systemText(ec))));
      }
      // A short pause that grows while the trouble lasts, as long as one second at most.
      delay_ = delay_.count() ? std::min(delay_ * 2, std::chrono::milliseconds(1000))
                              : std::chrono::milliseconds(5);
      pause_.expires_after(delay_);
      pause_.async_wait([self = shared_from_this()](error_code e) {
        if (!e) self->accept();
      });
      return;
    }
    delay_ = {};
    // Messages are small and go out one by one: send each at once, not batched.
    error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    if (srv_.tls) {
      std::make_shared<Classifier>(srv_, std::move(s))->start();
    } else {
      startPlain(srv_, beast::tcp_stream(std::move(s)), beast::flat_buffer());
    }
    accept();
  }

  Server& srv_;
  tcp::acceptor acceptor_;
  net::steady_timer pause_;
  std::chrono::milliseconds delay_{};
  bool closed_ = false;
  Enrolment enrolment_;
};

Result<tcp::endpoint> loopbackEndpoint(const std::string& addr) {
  auto hp = config::splitHostPort(addr);
  if (!hp) return fail(hp.error());
  const auto& [host, portText] = *hp;
  error_code ec;
  auto ip = net::ip::make_address(host, ec);
  if (!ec && ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = net::ip::make_address_v4(net::ip::v4_mapped, ip.to_v6());
  }
  if (ec || !ip.is_loopback()) {
    return fail("yerel bağlantı yalnız 127.0.0.1 üzerinde dinleyebilir");
  }
  unsigned port = 0;
  if (!portText.empty()) {
    auto [end, err] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (err != std::errc() || end != portText.data() + portText.size() || port > 65535) {
      return fail(fmt::format("adres {}: geçersiz port", text::quote(addr)));
    }
  }
  return tcp::endpoint(ip, static_cast<unsigned short>(port));
}

}  // namespace

void startPlain(Server& srv, beast::tcp_stream&& s, beast::flat_buffer&& buf) {
  std::make_shared<HttpSession<PlainStream>>(srv, std::move(s), std::move(buf))->start();
}

// Defined in server_tls.cpp.
std::unique_ptr<net::ssl::context> makeTlsContext(const dist::TLSConfig* cfg, Error& err);

}  // namespace detail

Status Serve(const Context& ctx, const std::string& addr,
             std::shared_ptr<const dist::TLSConfig> tls, WsHandler h, const ServeOptions& opts) {
  using namespace detail;
  auto ep = loopbackEndpoint(addr);
  if (!ep) return fail(ep.error());

  auto srv = std::make_unique<Server>(opts, std::move(h), std::move(tls));
  if (srv->tlsCfg) {
    Error err;
    srv->tls = makeTlsContext(srv->tlsCfg.get(), err);
    if (!srv->tls) return fail(err);
  }

  // Everything that refers to the server's io_context goes before the server does.
  {
    tcp::acceptor acceptor(net::make_strand(srv->ioc));
    error_code ec;
    auto step = [&](const char* what) {
      return fail(fmt::format("{} dinlenemedi: {}: {}", addr, what, systemText(ec)));
    };
    acceptor.open(ep->protocol(), ec);
    if (ec) return step("socket");
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    acceptor.bind(*ep, ec);
    if (ec) return step("bind");
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return step("listen");
    const auto port = acceptor.local_endpoint(ec).port();
    srv->port = port;
    if (auto hp = config::splitHostPort(addr)) {
      const std::string& h = hp->host;
      srv->listenHost = h.find(':') != std::string::npos && !h.starts_with('[') ? "[" + h + "]" : h;
    }

    log::f("yerel bağlantı dinleniyor: {} (ws + wss aynı portta)", addr);
    if (opts.onListening) opts.onListening(port);

    std::make_shared<Listener>(*srv, std::move(acceptor))->start();

    auto work = net::make_work_guard(srv->ioc);
    std::vector<std::thread> threads;
    for (int i = 0; i < std::max(1, opts.threads); ++i) {
      threads.emplace_back([&srv] {
        for (;;) {
          try {
            srv->ioc.run();
            return;
          } catch (const std::exception& e) {
            log::f("yerel bağlantı hatası: {}", e.what());
          }
        }
      });
    }

    {
      std::stop_callback onCancel(ctx.stopToken(), [&srv] {
        std::lock_guard lock(srv->waitMu);
        srv->ended = true;
        srv->waitCv.notify_all();
      });
      std::unique_lock lock(srv->waitMu);
      while (!srv->ended && !ctx.done()) {
        if (auto dl = ctx.deadline()) {
          srv->waitCv.wait_until(lock, *dl);
        } else {
          srv->waitCv.wait(lock);
        }
      }
    }

    srv->stop();
    work.reset();
    srv->ioc.stop();
    for (auto& t : threads)
      t.join();
  }
  std::optional<Error> failure;
  {
    std::lock_guard lock(srv->waitMu);
    failure = srv->failure;
  }
  srv.reset();
  if (failure) return fail(*failure);
  return {};
}

}  // namespace dovrel::bridge

namespace dovrel::bridge::detail {
template class HttpSession<PlainStream>;
template class WsConnection<PlainStream>;
}  // namespace dovrel::bridge::detail

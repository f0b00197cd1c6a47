// The listener: the address check, the listening socket, the server's life and the plain-stream
// sessions. The steps of a connection are a class each: Listener, Classifier, HttpSession,
// WsConnection.
#include "bridge/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <charconv>
#include <thread>

#include "bridge/server_http_session.hpp"
#include "bridge/server_listener.hpp"
#include "bridge/server_state.hpp"
#include "config/url.hpp"
#include "util/text.hpp"

namespace dovrel::bridge {
namespace detail {

namespace {

// Accepts only IP literals, since make_address looks up no names: "localhost" is refused like a
// foreign address. An empty port stays 0, which lets the system pick a free one at bind.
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
    // from_chars stops at the first non-digit, so "80a" parses as 80 but leaves `end` short;
    // "70000" parses whole and fails the range check.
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

  // `h` and `tls` are moved from here on; the TLS configuration is read through srv->tlsCfg.
  auto srv = std::make_unique<Server>(opts, std::move(h), std::move(tls));
  if (srv->tlsCfg) {
    Error err;
    srv->tls = makeTlsContext(srv->tlsCfg.get(), err);
    if (!srv->tls) return fail(err);
  }

  // Everything that refers to the server's io_context goes before the server does.
  {
    // The strand keeps the acceptor's handlers from overlapping although several threads run the
    // io_context.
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
    // With port 0 in `addr`, only the bound socket knows the real port.
    const auto port = acceptor.local_endpoint(ec).port();
    srv->port = port;
    if (auto hp = config::splitHostPort(addr)) {
      // An IPv6 host without brackets gets them: "::1" becomes "[::1]".
      const std::string& h = hp->host;
      srv->listenHost = h.find(':') != std::string::npos && !h.starts_with('[') ? "[" + h + "]" : h;
    }

    log::f("yerel bağlantı dinleniyor: {} (ws + wss aynı portta)", addr);
    if (opts.onListening) opts.onListening(port);

    std::make_shared<Listener>(*srv, std::move(acceptor))->start();

    // Keeps run() from returning while no operation is pending.
    auto work = net::make_work_guard(srv->ioc);
    std::vector<std::thread> threads;
    for (int i = 0; i < std::max(1, opts.threads); ++i) {
      threads.emplace_back([&srv] {
        // An exception from a handler leaves run(); entering it again keeps the thread serving. A
        // normal return ends the thread.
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
      // Registered before waitMu is locked: if the context has already stopped, the callback runs
      // inside this constructor and takes the mutex itself. On leaving the block the lock goes
      // first, so a callback still waiting for it can finish.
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

    // The threads must be joined before the acceptor scope and the server end, because they use
    // srv by reference.
    srv->stop();
    work.reset();
    srv->ioc.stop();
    for (auto& t : threads)
      t.join();
  }
  // Copied out because the server that holds it is destroyed next.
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

// The TLS side of the listener: the server context over the certificate store's settings and
// the sessions over TLS streams.
#include "bridge/server_session.hpp"
#include "bridge/server_tls_stream.hpp"

namespace dovrel::bridge::detail {

using TlsStream = TlsSocketStream;

std::unique_ptr<net::ssl::context> makeTlsContext(const dist::TLSConfig* cfg, Error& err) {
  auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  if (auto st = dist::configureServer(ctx->native_handle(), cfg); !st) {
    err = st.error();
    return nullptr;
  }
  return ctx;
}

void startTls(Server& srv, beast::tcp_stream&& s, beast::flat_buffer&& buf) {
  std::make_shared<HttpSession<TlsStream>>(srv, TlsStream(s.release_socket(), *srv.tls),
                                           std::move(buf))
      ->start();
}

template class HttpSession<TlsStream>;
template class WsConnection<TlsStream>;

}  // namespace dovrel::bridge::detail

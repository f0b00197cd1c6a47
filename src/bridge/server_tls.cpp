// The TLS side of the listener: the server context over the certificate store's settings and
// the sessions over TLS streams.
#include "bridge/server_http_session.hpp"

namespace dovrel::bridge::detail {

std::unique_ptr<net::ssl::context> makeTlsContext(const dist::TLSConfig* cfg, Error& err) {
  auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  if (auto st = dist::configureServer(ctx->native_handle(), cfg); !st) {
    err = st.error();
    return nullptr;
  }
  // An idle connection lets go of its record buffers; a client cannot renegotiate.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_RENEGOTIATION);
  return ctx;
}

void startTls(Server& srv, beast::tcp_stream&& s, beast::flat_buffer&& buf) {
  std::make_shared<HttpSession<TlsStream>>(srv, TlsStream(std::move(s), *srv.tls), std::move(buf))
      ->start();
}

template class HttpSession<TlsStream>;
template class WsConnection<TlsStream>;

}  // namespace dovrel::bridge::detail

// WebSocket links over Beast, plain and TLS, blocking. The only Beast translation unit of the
// load tool.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <mutex>
#include <stdexcept>

#include "link.hpp"

namespace dovrel::load {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

net::io_context& ioc() {
  static net::io_context io;  // only used for blocking calls: never run
  return io;
}

net::ssl::context& tlsContext() {
  static net::ssl::context ctx = [] {
    net::ssl::context c(net::ssl::context::tls_client);
    c.set_verify_mode(net::ssl::verify_none);  // the bridge's certificate is made for the run
    return c;
  }();
  return ctx;
}

template <class Stream>
class WsLink final : public Link {
 public:
  // The arguments go through the WebSocket stream to the layer below: the I/O context for a plain
  // socket, plus the TLS context for a TLS stream.
  template <class... Args>
  explicit WsLink(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  // Builds the link from the bottom up: TCP, then TLS if the stream has it, then the WebSocket
  // upgrade. A failed step throws, while send and recv report errors in their results.
  void open(const Target& t, const std::string& origin) {
    tcp::resolver r(ioc());
    auto& sock = beast::get_lowest_layer(ws_);
    net::connect(sock, r.resolve(t.host, t.port));
    sock.set_option(tcp::no_delay(true));
    if constexpr (!std::is_same_v<Stream, tcp::socket>) {
      // The server name travels in the client hello, so it has to be set before the TLS handshake.
      SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), "local.example.test");
      ws_.next_layer().handshake(net::ssl::stream_base::client);
    }
    // Has to come before the upgrade handshake, which builds the request that gets this Origin
    // header.
    ws_.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
    ws_.read_message_max(64 << 20);
    ws_.handshake(t.host + ":" + t.port, t.path);
    ws_.text(true);
  }

  // The lock lets one message at a time onto the stream; recv does not take it, so a waiting
  // reader does not hold up senders.
  bool send(std::string_view msg) override {
    std::lock_guard lock(wmu_);
    beast::error_code ec;
    ws_.write(net::buffer(msg.data(), msg.size()), ec);
    return !ec;
  }

  std::optional<std::string> recv() override {
    beast::error_code ec;
    // read appends to the buffer: without this, earlier messages would come back in front of the
    // new one.
    buf_.clear();
    ws_.read(buf_, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf_.data());
  }

  // Ends the TCP connection directly, without a WebSocket close frame or TLS shutdown, and drops
  // errors.
  void close() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  websocket::stream<Stream> ws_;
  std::mutex wmu_;
  beast::flat_buffer buf_;
};

}  // namespace

std::unique_ptr<Link> openWs(const Target& t, const std::string& origin) {
  if (t.scheme == "wss") {
    auto l = std::make_unique<WsLink<net::ssl::stream<tcp::socket>>>(ioc(), tlsContext());
    l->open(t, origin);
    return l;
  }
  auto l = std::make_unique<WsLink<tcp::socket>>(ioc());
  l->open(t, origin);
  return l;
}

}  // namespace dovrel::load

// The two streams a connection is served over, and what the sessions do with either. Included
// only by the listener's own translation units.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <type_traits>

namespace dovrel::bridge::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

class Server;

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

template <class Stream>
constexpr bool isTls = std::is_same_v<Stream, TlsStream>;

// Closes the transport under a stream at once; errors are of no interest here.
template <class Stream>
void closeNow(Stream& s) {
  beast::get_lowest_layer(s).close();
}

// Starts serving a connection whose first bytes (already read) are in `buf`.
void startPlain(Server& srv, beast::tcp_stream&& s, beast::flat_buffer&& buf);
void startTls(Server& srv, beast::tcp_stream&& s, beast::flat_buffer&& buf);

}  // namespace dovrel::bridge::detail

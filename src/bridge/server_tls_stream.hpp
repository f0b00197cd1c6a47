// The TLS stream of a wss connection. OpenSSL reads and writes the socket itself (a socket BIO
// of our own, non-blocking); an operation that would block waits for the socket to become
// readable or writable and tries again. Nothing sits between the socket and OpenSSL: no pair of
// memory BIOs and no buffers of the stream's own, and OpenSSL lets go of its record buffers
// while the connection is idle. Included only by the listener's own translation units.
//
// The stream has what the WebSocket and HTTP layers above need: async_read_some and
// async_write_some, the server handshake (fed first with the bytes read while classifying the
// connection), the shutdown, the teardown of the WebSocket close, and a lowest layer with the
// same deadline as the plain stream's (expires_after, expires_never, close).
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dovrel::bridge::detail {

// The socket under a TLS stream, with one deadline for whatever is under way on it: when it
// passes, the socket is closed, and the operation waiting on it ends with a timeout.
class TimedSocket {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;

  explicit TimedSocket(socket_type&& s) : sock_(std::move(s)), timer_(sock_.get_executor()) {}
  TimedSocket(const TimedSocket&) = delete;
  TimedSocket& operator=(const TimedSocket&) = delete;

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  socket_type& socket() noexcept { return sock_; }

  // Only on the connection's strand, as every operation.
  void expires_after(std::chrono::steady_clock::duration d) {
    const auto armed = ++armed_;
    timer_.expires_after(d);
    timer_.async_wait([this, owner = owner_, armed](boost::system::error_code ec) {
      // A later deadline (or none) replaced this one: a wait that had already ended counts not.
      const auto alive = owner.lock();
      if (ec || !alive || armed != armed_) return;
      timedOut_ = true;
      close();
    });
  }
  void expires_never() {
    ++armed_;
    timer_.cancel();
  }
  bool timedOut() const noexcept { return timedOut_; }
  // What keeps this socket alive: a deadline that has passed acts only while it does.
  void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  void close() {
    boost::system::error_code ec;
    sock_.close(ec);
    timer_.cancel();
  }

 private:
  socket_type sock_;
  boost::asio::steady_timer timer_;
  std::weak_ptr<void> owner_;
  unsigned armed_ = 0;
  bool timedOut_ = false;
};

// Closing for the layers above (the WebSocket stream's own timeouts).
inline void beast_close_socket(TimedSocket& s) {
  s.close();
}

namespace tls {

// What OpenSSL reads and writes: the bytes already read while classifying the connection,
// then the socket.
struct Wire {
  TimedSocket* sock;
  std::string early;  // not yet handed to OpenSSL, from `at` on
  std::size_t at = 0;
};

inline int wireRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  auto* w = static_cast<Wire*>(BIO_get_data(b));
  if (w->at < w->early.size()) {
    const auto n = std::min<std::size_t>(std::size_t(len), w->early.size() - w->at);
    std::memcpy(out, w->early.data() + w->at, n);
    w->at += n;
    if (w->at == w->early.size()) std::string().swap(w->early);  // an idle stream keeps none
    return int(n);
  }
  const ssize_t n = ::recv(w->sock->socket().native_handle(), out, std::size_t(len), 0);
  if (n >= 0) return int(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(b);
  return -1;
}

inline int wireWrite(BIO* b, const char* in, int len) {
  BIO_clear_retry_flags(b);
  auto* w = static_cast<Wire*>(BIO_get_data(b));
  const ssize_t n = ::send(w->sock->socket().native_handle(), in, std::size_t(len), MSG_NOSIGNAL);
  if (n >= 0) return int(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return -1;
}

inline long wireCtrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

inline const BIO_METHOD* wireMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dovrel-wire");
    BIO_meth_set_read(bm, wireRead);
    BIO_meth_set_write(bm, wireWrite);
    BIO_meth_set_ctrl(bm, wireCtrl);
    return bm;
  }();
  return m;
}

// The outcome of one call into OpenSSL.
struct Step {
  enum Want { kDone, kRead, kWrite } want = kDone;
  boost::system::error_code ec;
  std::size_t n = 0;
};

// Reads the outcome of an OpenSSL call that returned `ret` (errno as it was right after it).
inline Step outcome(SSL* ssl, int ret, int sysErr) {
  Step s;
  const int e = SSL_get_error(ssl, ret);
  const unsigned long queued = ERR_get_error();
  ERR_clear_error();
  switch (e) {
    case SSL_ERROR_NONE:
      s.n = ret > 0 ? std::size_t(ret) : 0;
      break;
    case SSL_ERROR_WANT_READ:
      s.want = Step::kRead;
      break;
    case SSL_ERROR_WANT_WRITE:
      s.want = Step::kWrite;
      break;
    case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify
      s.ec = boost::asio::error::eof;
      break;
    case SSL_ERROR_SYSCALL:
      if (queued != 0) {
        s.ec = {int(queued), boost::asio::error::get_ssl_category()};
      } else if (sysErr != 0) {
        s.ec = {sysErr, boost::system::system_category()};
      } else {
        s.ec = boost::asio::ssl::error::stream_truncated;  // the TCP end without close_notify
      }
      break;
    default:
      if (ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        s.ec = boost::asio::ssl::error::stream_truncated;
      } else if (queued != 0) {
        s.ec = {int(queued), boost::asio::error::get_ssl_category()};
      } else {
        s.ec = boost::asio::ssl::error::unspecified_system_error;
      }
  }
  return s;
}

// The state of one stream: the socket, OpenSSL's session over it and the wire between them.
// It stays where it is while the stream object moves from one layer's owner to the next.
struct Core {
  Core(TimedSocket::socket_type&& s, SSL_CTX* ctx) : sock(std::move(s)), ssl(SSL_new(ctx)) {
    wire.sock = &sock;
    boost::system::error_code ec;
    sock.socket().non_blocking(true, ec);
    if (!ssl) return;
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                          SSL_MODE_RELEASE_BUFFERS);
    // A read that has to write while a write of ours waits for the socket would break the
    // write; nothing but renegotiation asks a server for that.
    SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
    // Whatever the socket holds in one read, rather than a record's header and then its body:
    // OpenSSL keeps the bytes beyond the record until they are asked for (every read asks
    // OpenSSL before it waits on the socket), and lets the buffer go once it is empty.
    SSL_set_read_ahead(ssl, 1);
    BIO* bio = BIO_new(wireMethod());
    if (!bio) {
      SSL_free(ssl);
      ssl = nullptr;
      return;
    }
    BIO_set_data(bio, &wire);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
  }
  ~Core() {
    if (ssl) SSL_free(ssl);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  TimedSocket sock;
  Wire wire;
  SSL* ssl;
};

// One operation: `attempt` calls OpenSSL once and tells what came of it; while OpenSSL wants
// the socket, the operation waits until the socket is ready for that and attempts again.
// Completes with (error, bytes).
template <class Attempt>
struct Op {
  std::shared_ptr<Core> core;
  Attempt attempt;
  bool waited = false;  // the initiating call has returned
  bool posted = false;  // done at once; `result` holds the outcome
  Step result;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    if (posted) return self.complete(result.ec, result.n);
    if (ec) return self.complete(failure(ec), 0);
    ERR_clear_error();
    errno = 0;
    result = core->ssl ? attempt(core->ssl)
                       : Step{Step::kDone, boost::asio::ssl::error::unspecified_system_error, 0};
    if (result.want != Step::kDone) {
      waited = true;
      return core->sock.socket().async_wait(result.want == Step::kRead
                                                ? TimedSocket::socket_type::wait_read
                                                : TimedSocket::socket_type::wait_write,
                                            std::move(self));
    }
    if (result.ec) result.ec = failure(result.ec);
    if (waited) return self.complete(result.ec, result.n);
    // Done at once: the handler runs later, never inside the initiating call.
    posted = true;
    boost::asio::post(std::move(self));
  }

  boost::system::error_code failure(boost::system::error_code ec) const {
    return core->sock.timedOut() ? boost::system::error_code(boost::beast::error::timeout) : ec;
  }
};

// The outcome of a call that returned `ret`: a count when positive.
inline Step counted(SSL* ssl, int ret) {
  const int sysErr = errno;
  if (ret > 0) return {Step::kDone, {}, std::size_t(ret)};
  return outcome(ssl, ret, sysErr);
}

template <class Token, class Attempt>
auto run(const std::shared_ptr<Core>& core, Attempt attempt, Token&& token) {
  return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
      Op<Attempt>{core, std::move(attempt), false, false, Step{}}, token, core->sock.socket());
}

// A write takes at most kWriteAtOnce bytes of the buffers, in records of at most kRecord: small
// buffers (the frames of one write) go out in few records rather than one record each, and a
// write of several records is one step, not one step each.
constexpr std::size_t kRecord = 16384;
constexpr std::size_t kWriteAtOnce = 4 * kRecord;

}  // namespace tls

class TlsSocketStream {
 public:
  using executor_type = TimedSocket::executor_type;
  using next_layer_type = TimedSocket;

  TlsSocketStream(TimedSocket::socket_type&& s, boost::asio::ssl::context& ctx)
      : core_(std::make_shared<tls::Core>(std::move(s), ctx.native_handle())) {
    core_->sock.setOwner(core_);
  }

  executor_type get_executor() noexcept { return core_->sock.get_executor(); }
  TimedSocket& next_layer() noexcept { return core_->sock; }
  const TimedSocket& next_layer() const noexcept { return core_->sock; }
  SSL* native_handle() noexcept { return core_->ssl; }

  // The server handshake. `early` holds the first bytes of it, already read from the socket;
  // they are all taken (the bytes count of the completion is their size).
  template <class ConstBuffers, class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type, const ConstBuffers& early,
                       Token&& token) {
    core_->wire.early.resize(boost::asio::buffer_size(early));
    boost::asio::buffer_copy(boost::asio::buffer(core_->wire.early), early);
    core_->wire.at = 0;
    if (core_->ssl) SSL_set_accept_state(core_->ssl);
    return tls::run(
        core_,
        [n = core_->wire.early.size()](SSL* ssl) {
          auto s = tls::counted(ssl, SSL_do_handshake(ssl));
          if (s.want == tls::Step::kDone && !s.ec) s.n = n;  // the early bytes, all taken
          return s;
        },
        std::forward<Token>(token));
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer b;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::mutable_buffer(*it).size() > 0) {
        b = *it;
        break;
      }
    }
    const auto len = int(std::min<std::size_t>(b.size(), 1 << 30));
    return tls::run(
        core_,
        [b, len](SSL* ssl) {
          return len == 0 ? tls::Step{} : tls::counted(ssl, SSL_read(ssl, b.data(), len));
        },
        std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    // The first buffer alone when it is the only one or a whole write's worth; else the start of
    // the buffers, copied, up to a whole write.
    std::vector<boost::asio::const_buffer> bs;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer c(*it);
      if (c.size() > 0) bs.push_back(c);
    }
    std::shared_ptr<std::string> copy;
    boost::asio::const_buffer b;
    if (bs.size() == 1 || (!bs.empty() && bs.front().size() >= tls::kWriteAtOnce)) {
      b = bs.front();
    } else if (!bs.empty()) {
      std::size_t total = 0;
      for (const auto& c : bs)
        total += c.size();
      copy = std::make_shared<std::string>();
      copy->reserve(std::min(total, tls::kWriteAtOnce));
      for (const auto& c : bs) {
        const auto take = std::min(c.size(), tls::kWriteAtOnce - copy->size());
        copy->append(static_cast<const char*>(c.data()), take);
        if (copy->size() == tls::kWriteAtOnce) break;
      }
      b = boost::asio::buffer(*copy);
    }
    const auto len = std::min(b.size(), tls::kWriteAtOnce);
    return tls::run(
        core_,
        [b, len, copy](SSL* ssl) {
          // Record after record while the socket takes them. A record the socket did not take
          // whole stays with OpenSSL and counts as not written: the next write starts with the
          // same bytes, as OpenSSL asks.
          const auto* p = static_cast<const char*>(b.data());
          std::size_t done = 0;
          while (done < len) {
            const int r = SSL_write(ssl, p + done, int(std::min(len - done, tls::kRecord)));
            if (r <= 0)
              return done > 0 ? tls::Step{tls::Step::kDone, {}, done} : tls::counted(ssl, r);
            done += std::size_t(r);
          }
          return tls::Step{tls::Step::kDone, {}, done};
        },
        std::forward<Token>(token));
  }

  // What OpenSSL can give now without waiting, as many records as fit into `b`. With nothing,
  // `wouldBlock` tells whether OpenSSL waits for the socket's next bytes; otherwise (an alert, the
  // end, a write it needs first) the next asynchronous read tells what happened.
  std::size_t read_now(boost::asio::mutable_buffer b, bool& wouldBlock) {
    wouldBlock = false;
    if (!core_->ssl) return 0;
    std::size_t n = 0;
    while (n < b.size()) {
      ERR_clear_error();
      const int r = SSL_read(core_->ssl, static_cast<char*>(b.data()) + n,
                             int(std::min<std::size_t>(b.size() - n, 1 << 30)));
      if (r <= 0) {
        wouldBlock = n == 0 && SSL_get_error(core_->ssl, r) == SSL_ERROR_WANT_READ;
        ERR_clear_error();
        break;
      }
      n += std::size_t(r);
      // Only what OpenSSL already holds: another read now would ask the socket, which has
      // nothing more than what it last gave, as a rule.
      if (!SSL_has_pending(core_->ssl)) break;
    }
    return n;
  }

  // Sends close_notify and waits for the peer's. Completes with (error).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        [core = core_, started = false](auto& self, boost::system::error_code ec = {},
                                        std::size_t = 0) mutable {
          if (started) return self.complete(ec);
          started = true;
          tls::run(
              core,
              [](SSL* ssl) {
                int r = SSL_shutdown(ssl);
                if (r == 0) r = SSL_shutdown(ssl);  // ours is out; now the peer's
                if (r == 1) return tls::Step{};
                return tls::counted(ssl, r == 0 ? -1 : r);
              },
              std::move(self));
        },
        token, core_->sock.socket());
  }

 private:
  std::shared_ptr<tls::Core> core_;
};

// The gate's read of what is there, and its wait for more (see WriteGate).
inline std::size_t readNow(TlsSocketStream& s, boost::asio::mutable_buffer b, bool& wouldBlock) {
  return s.read_now(b, wouldBlock);
}

template <class Handler>
void waitReadable(TlsSocketStream& s, Handler&& h) {
  s.next_layer().socket().async_wait(boost::asio::socket_base::wait_read, std::forward<Handler>(h));
}

// The end of a WebSocket connection: the TLS shutdown, then the socket's teardown.
template <class Handler>
void async_teardown(boost::beast::role_type role, TlsSocketStream& s, Handler&& handler) {
  boost::asio::async_compose<Handler, void(boost::system::error_code)>(
      [&s, role, step = 0, first = boost::system::error_code()](
          auto& self, boost::system::error_code ec = {}) mutable {
        switch (step++) {
          case 0:
            return s.async_shutdown(std::move(self));
          case 1: {
            first = ec;
            using boost::beast::websocket::async_teardown;
            return async_teardown(role, s.next_layer().socket(), std::move(self));
          }
          default:
            self.complete(first ? first : ec);
        }
      },
      handler, s.next_layer().socket());
}

inline void teardown(boost::beast::role_type, TlsSocketStream& s, boost::system::error_code& ec) {
  // Only the asynchronous teardown is used; this one closes at once.
  s.next_layer().close();
  ec = {};
}

}  // namespace dovrel::bridge::detail

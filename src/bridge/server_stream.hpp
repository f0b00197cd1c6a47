// The layer under a connection's WebSocket stream, and the framing of the messages the listener
// writes itself. Included only by the listener's own translation units.
//
// A connection writes what its queue holds in one write of several frames, below the WebSocket
// stream. The library still reads, and its reading writes now and then on its own: the answer
// to a ping, the close frame. Once the connection has taken over its writes, WriteGate hands
// those to it, so that they go out between two of its writes and never in the middle of one.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace dovrel::bridge::detail {

// Appends the header of one unmasked, final text frame with a payload of `len` bytes (the
// frame a server sends: FIN and the text opcode, then the 7, 16 or 64-bit length).
inline void appendTextFrameHeader(std::string& out, std::size_t len) {
  char h[10];
  std::size_t n = 2;
  h[0] = char(0x81);
  if (len < 126) {
    h[1] = char(len);
  } else if (len <= 0xFFFF) {
    h[1] = char(126);
    h[2] = char(len >> 8);
    h[3] = char(len);
    n = 4;
  } else {
    h[1] = char(127);
    for (int i = 0; i < 8; ++i)
      h[2 + i] = char(std::uint64_t(len) >> (56 - 8 * i));
    n = 10;
  }
  out.append(h, n);
}

// Whether `bytes` (a whole frame the library wrote) is a close frame.
inline bool isCloseFrame(const std::string& bytes) {
  return !bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x0F) == 0x8;
}

// What a plain connection has read and nobody has asked for yet, now, without waiting. With
// nothing, `wouldBlock` tells whether the socket just has no bytes yet; otherwise (the end, an
// error) the next asynchronous read tells what happened.
inline std::size_t readNow(boost::beast::tcp_stream& s, boost::asio::mutable_buffer b,
                           bool& wouldBlock) {
  wouldBlock = false;
  auto& sock = s.socket();
  boost::system::error_code ec;
  if (!sock.non_blocking()) {
    sock.non_blocking(true, ec);
    if (ec) return 0;  // never a read that waits
  }
  const auto n = sock.read_some(b, ec);
  wouldBlock = ec == boost::asio::error::would_block;
  return ec ? 0 : n;
}

// Waits until the socket has bytes to read (or is closed).
template <class Handler>
void waitReadable(boost::beast::tcp_stream& s, Handler&& h) {
  s.socket().async_wait(boost::asio::socket_base::wait_read, std::forward<Handler>(h));
}

// Reads: the library above reads in small pieces (a frame header's worth, about 1.5 KiB). So
// that a flood costs one system call for many messages rather than a few, the gate takes
// whatever the transport holds at once, up to kReadAhead, and serves the library's reads from
// it; it keeps those bytes only until they are taken. When there are none it waits for the
// transport to become readable and reads what is there then (a read that would find nothing is
// not tried twice). beforeRead tells of each time it has to go to the transport.
//
// Writes pass through until divert() is called; from then on every write of the library above is
// handed whole to the sink, which calls `done` once the bytes are out (or with the error that
// stopped them). The library writes control frames only after the handshake, each in one buffer
// of at most 127 bytes.
template <class Next>
class WriteGate {
 public:
  using executor_type = typename Next::executor_type;
  using Done = std::move_only_function<void(boost::system::error_code)>;
  using Sink = std::move_only_function<void(std::string bytes, Done done)>;

  explicit WriteGate(Next&& next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Called on the connection's strand, before the connection writes anything itself.
  void divert(Sink sink) { sink_ = std::move(sink); }

  // Called on the connection's strand: `f` runs each time the library above has to read from
  // the transport, that is, when what it had read is all taken.
  void beforeRead(std::move_only_function<void()> f) { beforeRead_ = std::move(f); }

  // Called on the connection's strand, before its first read: what keeps the gate alive while
  // it runs one read's completion after the other. Without it every completion goes through the
  // event loop.
  void keepAlive(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          const auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
          if (ahead_.empty()) {
            if (beforeRead_) beforeRead_();
            if (completing_) {
              // What was read ahead is all taken: the transport is read on the event loop's
              // next turn, which first runs what waits there (the writes just started, other
              // connections), so that a sender that never pauses does not keep it.
              return boost::asio::post(ex, [this, b, h = std::move(handler)]() mutable {
                readTransport(b, std::move(h));
              });
            }
            const bool wouldBlock = fill();
            if (ahead_.empty()) {
              if (wouldBlock) return awaitBytes(b, std::move(handler));
              return next_.async_read_some(b, std::move(handler));
            }
          }
          const auto n = take(b);
          if (completing_) {
            // A completion of this gate is running further down the stack: it runs this one
            // once it has returned, rather than through the event loop.
            pending_ = [h = std::move(handler), n]() mutable {
              std::move(h)(boost::system::error_code{}, n);
            };
            return;
          }
          boost::asio::post(ex, [this, h = std::move(handler), n]() mutable {
            complete(std::move(h), boost::system::error_code{}, n);
          });
        },
        token, b);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!sink_) return next_.async_write_some(b, std::move(handler));
          std::string bytes = boost::beast::buffers_to_string(b);
          const auto n = bytes.size();
          const auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
          sink_(std::move(bytes),
                [h = std::move(handler), ex, n](boost::system::error_code ec) mutable {
                  boost::asio::post(ex, [h = std::move(h), ec, n]() mutable {
                    std::move(h)(ec, ec ? std::size_t{0} : n);
                  });
                });
        },
        token, b);
  }

 private:
  static constexpr std::size_t kReadAhead = 64 << 10;

  // What the transport holds now, up to kReadAhead, into ahead_ (through one buffer of the
  // network thread's own). With nothing: true when there is just nothing yet.
  bool fill() {
    thread_local std::unique_ptr<char[]> room(new char[kReadAhead]);
    bool wouldBlock = false;
    const auto n = readNow(next_, boost::asio::buffer(room.get(), kReadAhead), wouldBlock);
    if (n > 0) ahead_.assign(room.get(), n);
    at_ = 0;
    return wouldBlock;
  }

  // Runs a read's completion. The reads it starts that what was read ahead answers at once
  // complete here too, one after the other, once each has returned: a flood's messages then go
  // to the library above without a trip through the event loop each (and without the event
  // loop's look at the sockets between two of them), and the stack does not grow. What was read
  // ahead is at most kReadAhead: the next read from the transport goes through the event loop.
  template <class Handler>
  void complete(Handler h, boost::system::error_code ec, std::size_t n) {
    const auto keep = owner_.lock();  // the handler may hold the last reference to the gate
    if (!keep || completing_) return std::move(h)(ec, n);
    completing_ = true;
    std::move(h)(ec, n);
    while (pending_) {
      auto next = std::exchange(pending_, nullptr);
      next();
    }
    completing_ = false;
  }

  // Copies the front of ahead_ into `b`: at most to the end of the WebSocket frame under way, so
  // that the library above never holds a whole frame it has not read from here. (With one in its
  // own buffer it would hand it on through the event loop.)
  template <class Buffers>
  std::size_t take(const Buffers& b) {
    const std::size_t avail = ahead_.size() - at_;
    std::size_t limit = avail;
    if (frameLeft_ == 0) {
      // A frame's header, perhaps begun in an earlier read: its size is known once it is whole.
      unsigned char h[kMaxHeader];
      const auto have = std::min(avail, kMaxHeader - headerSeen_);
      std::memcpy(h, header_, headerSeen_);
      std::memcpy(h + headerSeen_, ahead_.data() + at_, have);
      const auto total = frameSize(h, headerSeen_ + have);
      if (total > 0) {
        frameLeft_ = total - headerSeen_;
        headerSeen_ = 0;
      }
    }
    if (frameLeft_ > 0) limit = std::size_t(std::min<std::uint64_t>(avail, frameLeft_));
    const auto n = boost::asio::buffer_copy(b, boost::asio::buffer(ahead_.data() + at_, limit));
    if (frameLeft_ > 0) {
      frameLeft_ -= n;
    } else {
      std::memcpy(header_ + headerSeen_, ahead_.data() + at_, n);  // a header still not whole
      headerSeen_ += n;
    }
    at_ += n;
    if (at_ == ahead_.size()) {
      std::string().swap(ahead_);  // an idle connection keeps none
      at_ = 0;
    }
    return n;
  }

  // Waits for the transport's next bytes and completes the read with them. Runs the handler
  // where it belongs (it is itself a completion then, never called from its initiation).
  template <class Buffers, class Handler>
  void awaitBytes(const Buffers& b, Handler handler) {
    const auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
    waitReadable(next_, boost::asio::bind_executor(ex, [this, b, h = std::move(handler)](
                                                           boost::system::error_code ec) mutable {
                   if (ec) return std::move(h)(ec, std::size_t{0});
                   readTransport(b, std::move(h));
                 }));
  }

  // Reads what the transport holds and completes the read with it, or waits for more. Runs as a
  // completion (never inside an initiation), so it may call the handler at once.
  template <class Buffers, class Handler>
  void readTransport(const Buffers& b, Handler h) {
    const bool wouldBlock = fill();
    if (!ahead_.empty()) return complete(std::move(h), boost::system::error_code{}, take(b));
    if (wouldBlock) return awaitBytes(b, std::move(h));
    next_.async_read_some(b, std::move(h));
  }

  // The size of a frame (header and payload) whose first `len` bytes are `h`; 0 while its
  // header is not whole.
  static std::uint64_t frameSize(const unsigned char* h, std::size_t len) {
    if (len < 2) return 0;
    const std::size_t lenBytes = (h[1] & 0x7F) == 126 ? 2 : (h[1] & 0x7F) == 127 ? 8 : 0;
    const std::size_t headerLen = 2 + lenBytes + ((h[1] & 0x80) ? 4 : 0);
    if (len < headerLen) return 0;
    std::uint64_t payload = h[1] & 0x7F;
    if (lenBytes > 0) {
      payload = 0;
      for (std::size_t i = 0; i < lenBytes; ++i)
        payload = (payload << 8) | h[2 + i];
    }
    return payload > UINT64_MAX - headerLen ? UINT64_MAX : payload + headerLen;
  }

  Next next_;
  Sink sink_;
  std::move_only_function<void()> beforeRead_;
  std::string ahead_;  // read from the transport, not yet taken from `at_` on
  std::size_t at_ = 0;
  // Where the frames are in what is taken: what is left of the frame under way, or the part of
  // its header taken so far.
  static constexpr std::size_t kMaxHeader = 14;
  std::uint64_t frameLeft_ = 0;
  unsigned char header_[kMaxHeader] = {};
  std::size_t headerSeen_ = 0;
  // A read's completion is running (complete), and the next one it leaves.
  std::weak_ptr<void> owner_;
  bool completing_ = false;
  std::move_only_function<void()> pending_;
};

// The closing of the connection under the WebSocket stream is the next layer's.
template <class Next>
void teardown(boost::beast::role_type role, WriteGate<Next>& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, WriteGate<Next>& s, Handler&& h) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}

}  // namespace dovrel::bridge::detail

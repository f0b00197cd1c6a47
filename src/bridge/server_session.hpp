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
#include <deque>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "bridge/server.hpp"
#include "bridge/server_root.hpp"
#include "bridge/server_stream.hpp"
#include "bridge/server_workers.hpp"
#include "util/log.hpp"

namespace dovrel::bridge::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Everything one Serve call shares. Connection objects refer to it by reference: Serve does
// not return before every connection is closed and every handler has returned.
class Server {
 public:
  Server(const ServeOptions& o, WsHandler h, std::shared_ptr<const dist::TLSConfig> cfg)
      : opts(o),
        ws(std::move(h)),
        tlsCfg(std::move(cfg)),
        workers(Workers::Options{.threads = std::max(1, o.handlers)}) {}

  const ServeOptions opts;
  const WsHandler ws;
  std::atomic<std::uint16_t> port{0};  // the port bound, once it is
  // Whether a request's Host header names this listener (ServeOptions::hostNames).
  bool hostAllowed(std::string_view host) const {
    std::vector<std::string> names = opts.hostNames ? opts.hostNames() : std::vector<std::string>{};
    names.push_back(listenHost);
    return localHostHeader(host, port.load(), names);
  }
  std::string listenHost;  // the host of the listen address, set before the first connection
  const std::shared_ptr<const dist::TLSConfig> tlsCfg;
  std::unique_ptr<net::ssl::context> tls;  // set when tlsCfg is
  CancelSource cancel;                     // ends when the server stops

  // Registers a way to close a live connection; nothing once the server stops.
  std::optional<std::uint64_t> enroll(std::function<void()> closer);
  void withdraw(std::uint64_t id);
  // Stops taking connections, closes every live one and waits until they are gone and every
  // handler has returned. The network threads must still run.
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
  std::condition_variable gone_;  // a connection withdrew
  bool stopping_ = false;
  std::uint64_t nextId_ = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> closers_;

 public:
  // The handler threads: the endpoint's work for every connection, off the network threads.
  Workers workers;
  // Last, so that it goes first: the handlers still queued in it are destroyed while the
  // members above are alive. Run by the network threads, with the hint of one: what a network
  // thread posts (the library's next step of a read, a write's completion) runs on that thread
  // later rather than waking the other one, which is woken by the socket and by what the
  // handler threads post. (Thread-safe still; two threads thrown at each step of one flood cost
  // more in wake-ups than they gave.)
  net::io_context ioc{1};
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

// While a network thread routes a message it has read, the writes that the message starts on
// other connections (or its own) are held here, and start together once the reader has to wait
// for its socket: a flood then leaves in batches, one write for all it routed meanwhile, rather
// than one write per message.
inline thread_local std::vector<std::function<void()>>* tlHeldStarts = nullptr;

// Holds the write starts in `into` while it lives (on the routing network thread).
class HoldStarts {
 public:
  explicit HoldStarts(std::vector<std::function<void()>>& into) { tlHeldStarts = &into; }
  ~HoldStarts() { tlHeldStarts = nullptr; }
  HoldStarts(const HoldStarts&) = delete;
  HoldStarts& operator=(const HoldStarts&) = delete;
};

// Starts serving a connection whose first bytes (already read) are in `buf`.
void startPlain(Server& srv, beast::tcp_stream&& s, beast::flat_buffer&& buf);
void startTls(Server& srv, beast::tcp_stream&& s, beast::flat_buffer&& buf);

template <class Stream>
constexpr bool isTls = !std::is_same_v<Stream, PlainStream>;

// Closes the transport under a stream at once; errors are of no interest here.
template <class Stream>
void closeNow(Stream& s) {
  beast::get_lowest_layer(s).close();
}

// One upgraded (or about to be upgraded) request for "/ws". The stream is used only on the
// connection's strand; the endpoint's handler and peer run on the handler threads, one call at a
// time (serial_), except that a message read while none of the connection's calls that hold the
// next messages waits or runs there goes to the peer's OnMessageNow on the strand, and only what
// it leaves to serial_.
// Writes from any thread go through a queue of encoded frames. The connection
// writes its frames itself, several in one write, under the WebSocket stream; the stream's own
// control frames (the answer to a ping, the close frame) go out between two such writes.
template <class Stream>
class WsConnection final : public WsRequest,
                           public WsSocket,
                           public std::enable_shared_from_this<WsConnection<Stream>> {
 public:
  WsConnection(Server& srv, Stream&& s, http::request<http::string_body>&& req)
      : srv_(srv),
        ws_(std::move(s)),
        ex_(ws_.get_executor()),
        req_(std::move(req)),
        cancel_(srv.cancel.context()),
        serial_(std::make_shared<Serial>(srv.workers)),
        wtimer_(ex_) {}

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
    serial_->post([self] {
      try {
        self->srv_.ws(*self);
      } catch (const std::exception& e) {
        log::f("yerel bağlantı hatası: {}", e.what());
      }
      if (!self->decided_) self->Close();  // neither refused nor upgraded
    });
  }

  // WsRequest (handler threads)
  std::string header(std::string_view name) const override {
    auto it = req_.find(beast::string_view(name.data(), name.size()));
    if (it == req_.end()) return {};
    return std::string(it->value());
  }

  void refuse(int status, std::string_view body) override {
    if (decided_) return;
    decided_ = true;
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(status), req_.version());
    res->set(http::field::content_type, kPlainText);
    res->set("X-Content-Type-Options", "nosniff");
    res->keep_alive(false);
    res->body() = std::string(body);
    res->prepare_payload();
    net::post(ex_, [self = this->shared_from_this(), res] {
      if (self->closed_) return;
      beast::get_lowest_layer(self->ws_).expires_after(self->srv_.opts.headerWait);
      http::async_write(self->ws_.next_layer(), *res,
                        [self, res](error_code, std::size_t) { self->closeOnStrand(); });
    });
  }

  void Upgrade(const EndpointOptions& limits, Opened opened) override {
    if (decided_) return;
    decided_ = true;
    limits_ = limits;
    opened_ = std::move(opened);
    net::post(ex_, [self = this->shared_from_this()] {
      if (self->closed_) return;
      websocket::stream_base::timeout t{};
      t.handshake_timeout = self->srv_.opts.headerWait;  // also bounds the closing handshake
      t.idle_timeout = websocket::stream_base::none();
      t.keep_alive_pings = false;
      self->ws_.set_option(t);
      self->ws_.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.set(http::field::server, "Dovrel"); }));
      self->ws_.read_message_max(self->limits_.readLimit);
      self->ws_.async_accept(self->req_, [self](error_code ec) {
        if (ec) return self->closeOnStrand();
        self->upgraded_ = true;
        self->req_ = {};  // not needed any more: an idle connection keeps little
        // Weak: the stream belongs to the connection.
        self->ws_.next_layer().divert(
            [weak = std::weak_ptr<WsConnection>(self)](std::string bytes,
                                                       typename WriteGate<Stream>::Done done) {
              if (auto s = weak.lock()) return s->control(std::move(bytes), std::move(done));
              done(net::error::operation_aborted);
            });
        // Whenever the reader goes to its socket, what it held back goes out.
        self->ws_.next_layer().beforeRead([conn = self.get()] { conn->releaseStarts(); });
        self->ws_.next_layer().keepAlive(std::weak_ptr<WsConnection>(self));
        // Counted as a message: none is handled on the strand before the peer is there.
        {
          std::lock_guard lock(self->rmu_);
          ++self->holding_;
        }
        self->serial_->post([self] {
          if (self->opened_) self->peer_ = self->opened_(self);
          self->opened_ = nullptr;
          if (!self->peer_) self->Close();
          self->handled(true);
        });
        self->readNext();
      });
    });
  }

  Context Ctx() const override { return cancel_.context(); }

  // WsSocket (any thread)
  void Write(const Frame& f) override {
    if (!f) return;
    bool start = false, over = false;
    {
      std::lock_guard lock(wmu_);
      if (wclosed_) return;
      if (!queue_.empty() && queued_ + f->size() > limits_.queueLimit) {
        over = true;  // the peer takes less than it is sent: it goes, the others stay
        wclosed_ = true;
        queue_.clear();
        queued_ = 0;
      } else {
        queue_.push_back(f);
        queued_ += f->size();
        if (!writing_) writing_ = start = true;
      }
    }
    if (over) return Close();
    if (!start) return;
    if (tlHeldStarts) {
      // Started by a message being routed on a network thread: once the reader waits.
      tlHeldStarts->push_back([self = this->shared_from_this()] {
        net::dispatch(self->ex_, [self] { self->startWriting(); });
      });
    } else {
      net::post(ex_, [self = this->shared_from_this()] { self->startWriting(); });
    }
  }

  void Close() override {
    net::post(ex_, [self = this->shared_from_this()] { self->closeOnStrand(); });
  }

 private:
  // ---- reading (strand) ----
  void readNext() {
    if (closed_) return endReading();
    bool pause = false;
    {
      std::lock_guard lock(rmu_);
      // The handler catches up first; it resumes the reading.
      if (holding_ >= srv_.opts.readAhead || steps_ >= srv_.opts.stepsAhead) paused_ = pause = true;
    }
    if (pause) return releaseStarts();
    readPending_ = true;
    ws_.async_read(rbuf_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->readPending_ = false;
      if (ec) return self->closeOnStrand();
      std::string msg = beast::buffers_to_string(self->rbuf_.data());
      self->rbuf_.consume(self->rbuf_.size());
      if (self->rbuf_.capacity() > 16384) self->rbuf_.shrink_to_fit();
      // With nothing of this connection on the handler threads that holds its next messages,
      // the peer takes the message here, and what it leaves queues behind what is there;
      // otherwise the message queues, in order.
      bool now = false;
      {
        std::lock_guard lock(self->rmu_);
        now = self->holding_ == 0;
        if (!now) ++self->holding_;
      }
      if (!now) {
        self->toHandler([self, msg = std::move(msg)]() mutable {
          if (self->peer_) self->peer_->OnMessage(std::move(msg));
          self->handled(true);
        });
      } else if (self->peer_) {
        WsPeer::Rest rest;
        {
          HoldStarts hold(self->held_);
          rest = self->peer_->OnMessageNow(std::move(msg));
        }
        if (rest.run) {
          {
            std::lock_guard lock(self->rmu_);
            ++(rest.holds ? self->holding_ : self->steps_);
          }
          self->toHandler([self, run = std::move(rest.run), holds = rest.holds] {
            run();
            self->handled(holds);
          });
        }
      }
      self->readNext();
    });
  }

  // A message (or what the peer left of it) has been handled on a handler thread.
  void handled(bool held) {
    bool resume = false;
    {
      std::lock_guard lock(rmu_);
      --(held ? holding_ : steps_);
      resume = std::exchange(paused_, false);
    }
    if (resume) net::post(ex_, [self = this->shared_from_this()] { self->readNext(); });
  }

  // What a message read leaves to the handler threads goes there with the held write starts,
  // all of it in one hand-over (strand).
  void toHandler(std::function<void()> task) { heldTasks_.push_back(std::move(task)); }

  // The write starts held while this connection's messages were routed, and the tasks they left
  // for the handler threads (strand).
  void releaseStarts() {
    if (!held_.empty()) {
      std::vector<std::function<void()>> starts;
      starts.swap(held_);
      for (auto& start : starts)
        start();
      starts.clear();
      if (held_.empty()) held_.swap(starts);  // keeps its room for the next ones
    }
    if (!heldTasks_.empty()) serial_->post(heldTasks_);
  }

  // No more messages: the peer hears of the end after the last one.
  void endReading() {
    if (readEnded_ || !upgraded_) return;
    readEnded_ = true;
    serial_->post([self = this->shared_from_this()] {
      if (auto p = std::move(self->peer_)) p->OnClose();
    });
  }

  // ---- writing (strand) ----

  void startWriting() {
    progress_ = std::chrono::steady_clock::now();
    writeNext();
  }

  // Most frames and bytes in one write; a larger frame goes alone. A write can take all that a
  // read of the sender's messages (kReadAhead, 64 KiB) queues, so that a window keeps up with a
  // sender that floods, one write for each read.
  static constexpr std::size_t kBatchFrames = 1024;
  static constexpr std::size_t kBatchBytes = 256 << 10;
  // A payload at least this large is written from where it is, not copied.
  static constexpr std::size_t kCopyBelow = 8 << 10;

  // A control frame of the WebSocket stream: it goes out before the frames still queued. After a
  // close frame nothing else is written.
  void control(std::string bytes, typename WriteGate<Stream>::Done done) {
    if (closed_) return done(net::error::operation_aborted);
    const bool close = isCloseFrame(bytes);
    ctrl_.push_back({std::move(bytes), std::move(done)});
    bool start = false;
    {
      std::lock_guard lock(wmu_);
      if (close) {
        wclosed_ = true;
        queue_.clear();
        queued_ = 0;
      }
      if (!writing_) writing_ = start = true;
    }
    if (start) {
      progress_ = std::chrono::steady_clock::now();
      writeNext();
    }
  }

  // Gathers the waiting control frames and the queued frames (at most kBatchFrames and
  // kBatchBytes, but at least one) into one write.
  void writeNext() {
    std::size_t taken = 0;
    {
      std::lock_guard lock(wmu_);
      if (closed_ || (ctrl_.empty() && (wclosed_ || queue_.empty()))) {
        writing_ = false;
        return;
      }
      if (!wclosed_) {
        std::size_t bytes = 0;
        for (const auto& f : queue_) {
          if (taken == kBatchFrames || (taken > 0 && bytes + f->size() > kBatchBytes)) break;
          batchFrames_.push_back(f);
          bytes += f->size();
          ++taken;
        }
      }
    }
    // The bytes go into batch_ (control frames, headers, small payloads) or stay where they
    // are (large payloads, kept alive by batchFrames_); buffers_ lists them in order.
    struct Piece {
      const char* external;  // null: at `offset` in batch_
      std::size_t offset, size;
    };
    std::vector<Piece> pieces;
    std::size_t total = 0;
    auto copy = [&](std::string_view bytes) {
      if (!pieces.empty() && !pieces.back().external) {
        pieces.back().size += bytes.size();  // batch_ only grows at its end
      } else {
        pieces.push_back({nullptr, batch_.size(), bytes.size()});
      }
      batch_ += bytes;
      total += bytes.size();
    };
    for (auto& c : ctrl_) {
      copy(c.bytes);
      ctrlEnds_.push_back(total);
      ctrlDone_.push_back(std::move(c.done));
    }
    ctrl_.clear();
    std::string header;
    for (const auto& f : batchFrames_) {
      header.clear();
      appendTextFrameHeader(header, f->size());
      copy(header);
      if (f->size() < kCopyBelow) {
        copy(*f);
      } else {
        pieces.push_back({f->data(), 0, f->size()});
        total += f->size();
      }
      frameEnds_.push_back(total);
    }
    buffers_.clear();
    for (const auto& p : pieces) {
      buffers_.push_back(p.external ? net::const_buffer(p.external, p.size)
                                    : net::const_buffer(batch_.data() + p.offset, p.size));
    }
    sent_ = 0;
    if (!timerArmed_) armTimer(limits_.writeTimeout);
    writeSome();
  }

  void writeSome() {
    // What is left of the batch: the buffers from the one that holds byte sent_ on.
    std::vector<net::const_buffer> rest;
    std::size_t at = 0;
    for (const auto& b : buffers_) {
      if (at + b.size() > sent_) {
        const auto skip = sent_ > at ? sent_ - at : 0;
        rest.push_back(
            net::const_buffer(static_cast<const char*>(b.data()) + skip, b.size() - skip));
      }
      at += b.size();
    }
    ws_.next_layer().next_layer().async_write_some(
        rest,
        [self = this->shared_from_this()](error_code ec, std::size_t n) { self->wrote(ec, n); });
  }

  void wrote(error_code ec, std::size_t n) {
    sent_ += n;
    // Control frames that are out.
    std::size_t doneCtrl = 0;
    while (doneCtrl < ctrlEnds_.size() && ctrlEnds_[doneCtrl] <= sent_)
      ++doneCtrl;
    for (std::size_t i = 0; i < doneCtrl; ++i)
      ctrlDone_[i](error_code{});
    ctrlEnds_.erase(ctrlEnds_.begin(), ctrlEnds_.begin() + std::ptrdiff_t(doneCtrl));
    ctrlDone_.erase(ctrlDone_.begin(), ctrlDone_.begin() + std::ptrdiff_t(doneCtrl));
    // Queued frames that are out: progress, as when they went one by one.
    std::size_t doneFrames = 0;
    while (doneFrames < frameEnds_.size() && frameEnds_[doneFrames] <= sent_)
      ++doneFrames;
    if (doneFrames > 0) {
      progress_ = std::chrono::steady_clock::now();
      {
        std::lock_guard lock(wmu_);
        if (!wclosed_) {
          for (std::size_t i = 0; i < doneFrames; ++i) {
            queued_ -= queue_.front()->size();
            queue_.pop_front();
          }
        }
      }
      frameEnds_.erase(frameEnds_.begin(), frameEnds_.begin() + std::ptrdiff_t(doneFrames));
    }
    if (ec) {
      for (auto& d : ctrlDone_)
        d(ec);
      ctrlDone_.clear();
      ctrlEnds_.clear();
      frameEnds_.clear();
      endBatch();
      return closeOnStrand();
    }
    if (!frameEnds_.empty() || !ctrlEnds_.empty()) return writeSome();
    endBatch();
    writeNext();
  }

  void endBatch() {
    batchFrames_.clear();
    buffers_.clear();
    batch_.clear();
    if (batch_.capacity() > 16384) batch_.shrink_to_fit();  // an idle connection keeps little
  }

  // The write bound: one timer per connection, moved on lazily, not at every message.
  void armTimer(std::chrono::steady_clock::duration d) {
    timerArmed_ = true;
    wtimer_.expires_after(d);
    wtimer_.async_wait([self = this->shared_from_this()](error_code ec) {
      self->timerArmed_ = false;
      if (ec || self->closed_) return;
      // Only a write under way on the strand is judged. Frames queued by Write whose start is
      // still posted have no clock yet: progress_ is from an earlier write, and the start sets
      // it and arms the timer again.
      if (self->buffers_.empty()) return;
      const auto still = std::chrono::steady_clock::now() - self->progress_;
      if (still >= self->limits_.writeTimeout) return self->closeOnStrand();  // stuck
      self->armTimer(self->limits_.writeTimeout - still);
    });
  }

  void closeOnStrand() {
    if (!closed_) {
      closed_ = true;
      closeNow(ws_.next_layer());
      wtimer_.cancel();
      std::lock_guard lock(wmu_);
      wclosed_ = true;
      queue_.clear();
      queued_ = 0;
    }
    // Control frames not yet written fail; those of a write under way fail when it does.
    for (auto& c : std::exchange(ctrl_, {}))
      c.done(net::error::operation_aborted);
    cancel_.cancel();
    releaseStarts();
    if (!readPending_) endReading();
  }

  Server& srv_;
  websocket::stream<WriteGate<Stream>> ws_;
  const net::any_io_executor ex_;  // the connection's strand
  http::request<http::string_body> req_;
  CancelSource cancel_;
  Enrolment enrolment_;
  const std::shared_ptr<Serial> serial_;

  // Handler threads, one call at a time.
  bool decided_ = false;
  WsRequest::Opened opened_;
  std::shared_ptr<WsPeer> peer_;
  EndpointOptions limits_;  // set before the upgrade is posted; read-only afterwards

  // Strand only.
  beast::flat_buffer rbuf_;
  bool upgraded_ = false;
  bool closed_ = false;
  bool readPending_ = false;
  bool readEnded_ = false;
  std::vector<std::function<void()>> held_;       // write starts held while routing (tlHeldStarts)
  std::vector<std::function<void()>> heldTasks_;  // for serial_, in order
  net::steady_timer wtimer_;
  bool timerArmed_ = false;
  std::chrono::steady_clock::time_point progress_;  // last frame out, or start of writing
  struct Control {
    std::string bytes;
    typename WriteGate<Stream>::Done done;
  };
  std::vector<Control> ctrl_;  // control frames waiting for the next write
  // The write under way: its bytes, what they are made of, how many are out.
  std::string batch_;
  std::vector<Frame> batchFrames_;  // the queued frames in it (the front of queue_)
  std::vector<net::const_buffer> buffers_;
  std::vector<std::size_t> frameEnds_;  // where each of those frames ends, not yet out
  std::vector<std::size_t> ctrlEnds_;   // where each control frame ends, not yet out
  std::vector<typename WriteGate<Stream>::Done> ctrlDone_;
  std::size_t sent_ = 0;

  // Between the strand and the handler threads.
  std::mutex rmu_;
  std::size_t holding_ = 0;  // messages read and not yet handled that the next ones wait for
  std::size_t steps_ = 0;    // steps left by messages taken at once, not yet run
  bool paused_ = false;      // reading waits for the handler

  // Between the writers and the strand.
  std::mutex wmu_;
  std::deque<Frame> queue_;  // the front ones are being written while writing_
  std::size_t queued_ = 0;   // bytes in queue_
  bool writing_ = false;
  bool wclosed_ = false;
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
  auto& tcp() { return beast::get_lowest_layer(stream_); }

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
    if (!srv_.hostAllowed(
            std::string_view(req_[http::field::host].data(), req_[http::field::host].size()))) {
      return answer({403, "403 Forbidden"}, false);
    }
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

// One upgraded (or about to be upgraded) request for "/ws", over a plain or a TLS stream.
// Included only by the listener's own translation units (the plain stream is instantiated in
// server.cpp, TLS in server_tls.cpp).
#pragma once

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/server.hpp"
#include "bridge/server_enrolment.hpp"
#include "bridge/server_root.hpp"
#include "bridge/server_state.hpp"
#include "bridge/server_streams.hpp"
#include "util/log.hpp"

namespace dovrel::bridge::detail {

namespace http = beast::http;
namespace websocket = beast::websocket;

// The stream is used only on the connection's strand; the endpoint's handler and peer run on
// the handler threads, one call at a time (serial_), except that a message read while none of
// the connection's calls that hold the next messages waits or runs there goes to the peer's
// OnMessageNow on the strand, and only what it leaves to serial_.
// Writes from any thread go through a bounded queue of encoded messages, written one at a time
// by the strand; the WebSocket stream answers pings and close frames by itself between them.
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
      closeNow(ws_);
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
                        [self, res](error_code, std::size_t) { self->doClose(); });
    });
  }

  void Upgrade(const EndpointOptions& limits, Opened opened) override {
    if (decided_) return;
    decided_ = true;
    limits_ = limits;
    opened_ = std::move(opened);
    net::post(ex_, [self = this->shared_from_this()] { self->doAccept(); });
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
    // On a network thread (a message routed at once) the write starts there and then, without
    // a turn of the event loop; from a handler thread it is posted.
    if (start) net::dispatch(ex_, [self = this->shared_from_this()] { self->startWriting(); });
  }

  void Close() override {
    net::post(ex_, [self = this->shared_from_this()] { self->doClose(); });
  }

 private:
  // ---- the upgrade (strand) ----
  void doAccept() {
    if (closed_) return;
    websocket::stream_base::timeout t{};
    t.handshake_timeout = srv_.opts.headerWait;  // also bounds the closing handshake
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "Dovrel"); }));
    ws_.read_message_max(limits_.readLimit);
    ws_.auto_fragment(false);  // every message one frame
    ws_.text(true);
    ws_.async_accept(req_,
                     [self = this->shared_from_this()](error_code ec) { self->onAccept(ec); });
  }

  void onAccept(error_code ec) {
    if (ec) return doClose();
    upgraded_ = true;
    req_ = {};  // not needed any more: an idle connection keeps little
    // Counted as a message: none is handled on the strand before the peer is there.
    {
      std::lock_guard lock(rmu_);
      ++holding_;
    }
    serial_->post([self = this->shared_from_this()] {
      if (self->opened_) self->peer_ = self->opened_(self);
      self->opened_ = nullptr;
      if (!self->peer_) self->Close();
      self->handled(true);
    });
    doRead();
  }

  // ---- reading (strand) ----
  void doRead() {
    if (closed_) return endReading();
    {
      std::lock_guard lock(rmu_);
      // The handler catches up first; it resumes the reading.
      if (holding_ >= srv_.opts.readAhead || steps_ >= srv_.opts.stepsAhead) {
        paused_ = true;
        return;
      }
    }
    readPending_ = true;
    ws_.async_read(
        rbuf_, [self = this->shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(error_code ec) {
    readPending_ = false;
    if (ec) return doClose();
    std::string msg = beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    if (rbuf_.capacity() > 16384) rbuf_.shrink_to_fit();
    // With nothing of this connection on the handler threads that holds its next messages, the
    // peer takes the message here, and what it leaves queues behind what is there; otherwise
    // the message queues, in order.
    bool now = false;
    {
      std::lock_guard lock(rmu_);
      now = holding_ == 0;
      if (!now) ++holding_;
    }
    if (!now) {
      serial_->post([self = this->shared_from_this(), msg = std::move(msg)]() mutable {
        if (self->peer_) self->peer_->OnMessage(std::move(msg));
        self->handled(true);
      });
    } else if (peer_) {
      WsPeer::Rest rest = peer_->OnMessageNow(std::move(msg));
      if (rest.run) {
        {
          std::lock_guard lock(rmu_);
          ++(rest.holds ? holding_ : steps_);
        }
        serial_->post(
            [self = this->shared_from_this(), run = std::move(rest.run), holds = rest.holds] {
              run();
              self->handled(holds);
            });
      }
    }
    doRead();
  }

  // A message (or what the peer left of it) has been handled on a handler thread.
  void handled(bool held) {
    bool resume = false;
    {
      std::lock_guard lock(rmu_);
      --(held ? holding_ : steps_);
      resume = std::exchange(paused_, false);
    }
    if (resume) net::post(ex_, [self = this->shared_from_this()] { self->doRead(); });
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
    doWrite();
  }

  // The front of the queue, while there is one; it leaves the queue once it is out.
  void doWrite() {
    Frame f;
    {
      std::lock_guard lock(wmu_);
      if (closed_ || wclosed_ || queue_.empty()) {
        writing_ = false;
        return;
      }
      f = queue_.front();
    }
    writePending_ = true;
    if (!timerArmed_) armTimer(limits_.writeTimeout);
    ws_.async_write(net::buffer(*f), [self = this->shared_from_this(), f](
                                         error_code ec, std::size_t) { self->onWrite(ec); });
  }

  void onWrite(error_code ec) {
    writePending_ = false;
    if (ec) {
      {
        std::lock_guard lock(wmu_);
        writing_ = false;
      }
      return doClose();
    }
    progress_ = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(wmu_);
      if (!wclosed_) {
        queued_ -= queue_.front()->size();
        queue_.pop_front();
      }
    }
    doWrite();
  }

  // The write bound: one timer per connection, moved on lazily, not at every message.
  void armTimer(std::chrono::steady_clock::duration d) {
    timerArmed_ = true;
    wtimer_.expires_after(d);
    wtimer_.async_wait([self = this->shared_from_this()](error_code ec) { self->onTimer(ec); });
  }

  void onTimer(error_code ec) {
    timerArmed_ = false;
    if (ec || closed_) return;
    // Only a write under way on the strand is judged. A message queued by Write whose start is
    // still posted has no clock yet: progress_ is from an earlier write, and the start sets it
    // and arms the timer again.
    if (!writePending_) return;
    const auto still = std::chrono::steady_clock::now() - progress_;
    if (still >= limits_.writeTimeout) return doClose();  // stuck
    armTimer(limits_.writeTimeout - still);
  }

  void doClose() {
    if (!closed_) {
      closed_ = true;
      closeNow(ws_);
      wtimer_.cancel();
      std::lock_guard lock(wmu_);
      wclosed_ = true;
      queue_.clear();
      queued_ = 0;
    }
    cancel_.cancel();
    if (!readPending_) endReading();
  }

  Server& srv_;
  websocket::stream<Stream> ws_;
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
  bool writePending_ = false;
  net::steady_timer wtimer_;
  bool timerArmed_ = false;
  std::chrono::steady_clock::time_point progress_;  // last message out, or start of writing

  // Between the strand and the handler threads.
  std::mutex rmu_;
  std::size_t holding_ = 0;  // messages read and not yet handled that the next ones wait for
  std::size_t steps_ = 0;    // steps left by messages taken at once, not yet run
  bool paused_ = false;      // reading waits for the handler

  // Between the writers and the strand.
  std::mutex wmu_;
  std::deque<Frame> queue_;  // the front one is being written while writing_
  std::size_t queued_ = 0;   // bytes in queue_
  bool writing_ = false;
  bool wclosed_ = false;
};

}  // namespace dovrel::bridge::detail

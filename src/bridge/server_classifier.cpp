/*
 * Gives a new connection a bounded time to send its first bytes, then picks startTls or startPlain
 * by the first one and passes the bytes on with the stream, so that the session loses none.
 */
#include "bridge/server_classifier.hpp"

#include <boost/asio/post.hpp>

#include "bridge/server_state.hpp"

namespace dovrel::bridge::detail {

Classifier::Classifier(Server& srv, tcp::socket&& s) : srv_(srv), stream_(std::move(s)) {}

void Classifier::start() {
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

void Classifier::onFirstBytes(error_code ec, std::size_t n) {
  stream_.expires_never();
  if (ec || n == 0) return stream_.close();  // silent or gone: nothing is written
  buffer_.commit(n);
  const auto first = *static_cast<const unsigned char*>(buffer_.data().data());
  // Set before the stream is moved out, because a closer posted earlier may still run on the
  // strand and must leave the moved-from stream alone.
  handedOver_ = true;
  if (first == 0x16) {
    startTls(srv_, std::move(stream_), std::move(buffer_));
  } else {
    startPlain(srv_, std::move(stream_), std::move(buffer_));
  }
}

}  // namespace dovrel::bridge::detail

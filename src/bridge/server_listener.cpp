#include "bridge/server_listener.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <cerrno>

#include "bridge/server_classifier.hpp"
#include "bridge/server_state.hpp"
#include "util/syserr.hpp"

namespace dovrel::bridge::detail {

std::string systemText(const error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return syserr::text(ec.value());
  }
  return ec.message();
}

namespace {

// Accept errors after which accepting goes on (after a short pause): the process or the
// system is short of something for a moment, or a client gave up before it was taken.
bool transient(const error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED:
    case ECONNRESET:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case ETIMEDOUT:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

}  // namespace

Listener::Listener(Server& srv, tcp::acceptor&& a)
    : srv_(srv), acceptor_(std::move(a)), pause_(acceptor_.get_executor()) {}

void Listener::start() {
  auto self = shared_from_this();
  auto id = srv_.enroll([weak = std::weak_ptr<Listener>(self)] {
    if (auto l = weak.lock()) {
      net::post(l->acceptor_.get_executor(), [l] {
        l->closed_ = true;
        error_code ignored;
        l->acceptor_.close(ignored);
        l->pause_.cancel();
      });
    }
  });
  if (!id) return;
  enrolment_ = Enrolment(srv_, *id);
  net::post(acceptor_.get_executor(), [self] { self->doAccept(); });
}

void Listener::doAccept() {
  if (closed_) return;
  acceptor_.async_accept(net::make_strand(srv_.ioc),
                         [self = shared_from_this()](error_code ec, tcp::socket s) {
                           self->onAccept(ec, std::move(s));
                         });
}

void Listener::onAccept(error_code ec, tcp::socket s) {
  if (closed_) return;
  if (ec) {
    if (!transient(ec)) {
      return srv_.fail(Error(fmt::format("bağlantı kabul edilemedi: {}", systemText(ec))));
    }
    // A short pause that grows while the trouble lasts, as long as one second at most.
    delay_ = delay_.count() ? std::min(delay_ * 2, std::chrono::milliseconds(1000))
                            : std::chrono::milliseconds(5);
    pause_.expires_after(delay_);
    pause_.async_wait([self = shared_from_this()](error_code e) {
      if (!e) self->doAccept();
    });
    return;
  }
  delay_ = {};
  // Messages are small and go out one by one: send each at once, not batched.
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  if (srv_.tls) {
    std::make_shared<Classifier>(srv_, std::move(s))->start();
  } else {
    startPlain(srv_, beast::tcp_stream(std::move(s)), beast::flat_buffer());
  }
  doAccept();
}

}  // namespace dovrel::bridge::detail

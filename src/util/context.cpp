/*
 * Implements cancellation as a tree of shared states: each child copies its parent's deadline and
 * links its own stop source to the parent's. Cancelling therefore travels down to children, never
 * up. Deadlines trigger no stop request; they are compared with the clock when asked.
 */
#include "util/context.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>

namespace dovrel {

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's source alive for the link
  // Declared after parent so that it is destroyed first, unregistering the callback while the
  // parent's state still exists.
  std::optional<std::stop_callback<std::function<void()>>> link;
};

namespace {
std::shared_ptr<Context::State> child(const std::shared_ptr<Context::State>& parent) {
  auto s = std::make_shared<Context::State>();
  if (parent) {
    s->parent = parent;
    s->deadline = parent->deadline;
    // The callback holds the stop source, not the State, which would otherwise own itself through
    // link. If the parent is already cancelled, emplace runs the callback immediately and the
    // child starts out cancelled.
    std::stop_source src = s->source;
    s->link.emplace(parent->source.get_token(), std::function<void()>([src]() mutable {
                      src.request_stop();
                    }));
  }
  return s;
}
}  // namespace

bool Context::cancelled() const { return state_ && state_->source.stop_requested(); }

bool Context::expired() const {
  return state_ && state_->deadline && Clock::now() >= *state_->deadline;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

std::stop_token Context::stopToken() const {
  return state_ ? state_->source.get_token() : std::stop_token();
}

Context Context::withDeadline(Clock::time_point at) const {
  Context c;
  c.state_ = child(state_);
  // A child can only shorten the deadline: with 10 s left on the parent, asking for 30 s keeps the
  // 10 s.
  if (!c.state_->deadline || at < *c.state_->deadline) c.state_->deadline = at;
  return c;
}

bool Context::waitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (auto dl = deadline(); dl && *dl < until) until = *dl;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stopToken(), until, [] { return false; });
  return done();
}

const Error& Context::ErrCanceled() {
  static const Error e = Error::sentinel("iptal edildi");
  return e;
}

const Error& Context::ErrDeadline() {
  static const Error e = Error::sentinel("süre doldu");
  return e;
}

// Cancellation wins when the deadline has passed as well.
Error Context::err() const { return cancelled() ? ErrCanceled() : ErrDeadline(); }

CancelSource::CancelSource(const Context& parent) { ctx_.state_ = child(parent.state_); }

void CancelSource::cancel() { ctx_.state_->source.request_stop(); }

}  // namespace dovrel

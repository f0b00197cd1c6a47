// Cancellation and deadlines carried through calls that may wait (network, gateway claims).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "util/error.hpp"

namespace dovrel {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never cancelled, no deadline.
  Context() = default;

  bool cancelled() const;
  bool expired() const;  // the deadline has passed
  bool done() const { return cancelled() || expired(); }
  std::optional<Clock::time_point> deadline() const;
  // Requested when the context is cancelled (not when the deadline passes).
  std::stop_token stopToken() const;

  // A child that ends when this one ends or at the deadline, whichever comes first.
  Context withDeadline(Clock::time_point at) const;
  Context withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

  // Blocks until the context is done or `d` has passed; true when the context is done.
  bool waitFor(Clock::duration d) const;

  // "iptal edildi" or "süre doldu"; only meaningful when done().
  Error err() const;

  static const Error& ErrCanceled();
  static const Error& ErrDeadline();

 struct State;  // shared by a context and its children

 private:
  friend class CancelSource;
  std::shared_ptr<State> state_;
};

// Owns the right to cancel a context (and its children).
class CancelSource {
 public:
  explicit CancelSource(const Context& parent = Context());
  Context context() const { return ctx_; }
  void cancel();

 private:
  Context ctx_;
};

}  // namespace dovrel

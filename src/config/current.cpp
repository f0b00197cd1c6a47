#include "config/current.hpp"

#include <mutex>
#include <utility>

namespace dovrel::config {
namespace {

// The pointer is swapped under a small lock rather than through std::atomic<std::shared_ptr>:
// the standard library of g++ 12 releases that type's internal lock with relaxed ordering
// after a load, which leaves a formal data race between a reader and the next writer.
struct Current {
  std::mutex mu;
  ConfigPtr cfgPtr = std::make_shared<const Config>();
};

Current& current() {
  static Current c;
  return c;
}

}  // namespace

ConfigPtr cfg() {
  auto& c = current();
  std::lock_guard lock(c.mu);
  return c.cfgPtr;
}

void publish(ConfigPtr next) {
  if (!next) return;
  auto& c = current();
  ConfigPtr old;
  {
    std::lock_guard lock(c.mu);
    old = std::exchange(c.cfgPtr, std::move(next));
  }
  // `old` may be the last reference: it is released outside the lock.
}

}  // namespace dovrel::config

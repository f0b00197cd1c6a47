#include "app/upkeep.hpp"

#include "app/desktop.hpp"

namespace dovrel::app {
namespace {

// True, and noted, when no release was asked for in the last kHeapUpkeep. A clock set back
// counts as due: the releases must not stop until it has caught up.
bool due(Desktop& d) {
  std::lock_guard lock(d.upkeep.mu);
  const auto now = d.ops.now();
  if (d.upkeep.last && now >= *d.upkeep.last && now - *d.upkeep.last < kHeapUpkeep) return false;
  d.upkeep.last = now;
  return true;
}

void release(Desktop& d) {
  if (d.ops.releaseHeap) d.ops.releaseHeap();
}

}  // namespace

void upkeepAfterCalls(Desktop& d, std::int64_t ringing, std::int64_t active) {
  if (ringing > 0 || active > 0 || !due(d)) return;
  d.spawn([&d] { release(d); });
}

void upkeepPeriodically(Desktop& d) {
  while (!d.stop.context().waitFor(d.upkeep.period)) {
    if (d.hub && d.hub->InCall()) continue;
    if (due(d)) release(d);
  }
}

}  // namespace dovrel::app

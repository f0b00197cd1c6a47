// The heap's upkeep. The web engine's part of this process frees most of what a call's pages,
// pictures and messages made, but the C heap keeps the freed pages: over a day of calls the
// program would hold tens of MiB that it does not use. Once the calls have ended, and at most
// once a minute, the free memory goes back to the system; a desk without calls has it done once
// a minute as well, between calls only.
#pragma once

#include <chrono>
#include <cstdint>

namespace dovrel::app {

struct Desktop;

// At most one release in this time, and the idle desk's period.
inline constexpr std::chrono::minutes kHeapUpkeep{1};

// Told every call state: with no call ringing or active, has the free memory given back (on a
// task of its own) unless that was done less than kHeapUpkeep ago.
void upkeepAfterCalls(Desktop& d, std::int64_t ringing, std::int64_t active);

// The task that gives it back every period while no call is in progress.
void upkeepPeriodically(Desktop& d);

}  // namespace dovrel::app

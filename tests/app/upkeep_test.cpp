// The heap's upkeep on the recording shell: the free memory goes back once the calls have
// ended, at most once a minute, and never while a call rings or is active; a desk without calls
// has it done by its own task, which skips the minutes in a call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/desk.hpp"
#include "app/upkeep.hpp"

using namespace dovrel;
using namespace std::chrono_literals;
using apptest::Desk;

namespace {

struct Upkeep : ::testing::Test {
  // Before the desk: its tasks use them until it has ended.
  std::atomic<int> released{0};
  std::atomic<std::int64_t> clockMs{0};
  Desk t;

  Upkeep() {
    t.d.ops.releaseHeap = [this] {
      ++released;
      return true;
    };
    t.d.ops.now = [this] {
      return std::chrono::system_clock::time_point(std::chrono::milliseconds(clockMs.load()));
    };
  }
  void callState(int ringing, int active) {
    t.d.hub->Handle(Context(), t.page,
                    {{"t", "call_state"},
                     {"calls", jsonutil::Array()},
                     {"ringing", ringing},
                     {"active", active}});
  }
  // The release runs on a task of its own: waits for `n` of them.
  void expectReleased(int n) {
    testkit::waitFor([&] { return released.load() >= n; }, 5s);
    EXPECT_EQ(released.load(), n);
  }
};

TEST_F(Upkeep, FreeMemoryGoesBackAfterTheCallsAtMostOnceAMinute) {
  struct Step {
    std::int64_t atMs;
    int ringing, active;
    int released;  // releases so far, after this call state
  };
  const Step steps[] = {
      {0, 1, 0, 0},      // ringing
      {1000, 0, 1, 0},   // answered
      {5000, 0, 0, 1},   // hung up: the first release
      {6000, 1, 0, 1},   // the next call
      {9000, 0, 0, 1},   // ended 4 s after the release: too soon
      {64999, 0, 0, 1},  // a minute less a millisecond
      {65000, 0, 1, 1},  // a minute on, but a call is active
      {65500, 0, 0, 2},  // ended: a minute and more since the release
      {70000, 0, 0, 2},
      {10000, 0, 0, 3},  // the clock set back: due at once, not a minute after 65.5 s
      {20000, 0, 0, 3},
  };
  // The release's task runs at once, so that a release too many is counted before the next step.
  t.d.ops.spawn = [](std::function<void()> fn) { fn(); };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.atMs);
    clockMs = s.atMs;
    callState(s.ringing, s.active);
    EXPECT_EQ(released.load(), s.released);
  }
  EXPECT_EQ(app::kHeapUpkeep, std::chrono::minutes(1));
}

TEST_F(Upkeep, IdleDeskReleasesOnItsOwnTaskButNotDuringACall) {
  t.d.upkeep.period = 5ms;
  t.inCall(true);
  t.d.spawn([&d = t.d] { app::upkeepPeriodically(d); });
  // Many periods in a call: nothing.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(released.load(), 0);
  t.inCall(false);
  expectReleased(1);
  // The next one only once a minute has passed on the clock.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(released.load(), 1);
  clockMs = 60000;
  expectReleased(2);
}

}  // namespace

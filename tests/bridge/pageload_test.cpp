/*
 * Drives the page loader through loads, failures, retries, kicks and resets without real loading
 * and, except for the last test, without real time. The loader is given two functions: a scripted
 * load that hands out queued results and can be held in the middle of a call, and a clock that
 * records timers until a test fires them. Firing runs the retry on the caller's thread, so the
 * tests can look at the outcome as soon as it returns. Both fakes lock their state because some
 * tests load from a second thread. Their closures hold plain pointers, so the fakes are declared
 * before the loader and outlive it.
 */
#include "bridge/pageload.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/hub.hpp"
#include "support/support.hpp"
#include "util/text.hpp"

using namespace dovrel;
using namespace std::chrono_literals;
using bridge::PageLoader;
using std::chrono::milliseconds;

namespace {

// A clock that fires only when the test says so.
class FakeClock {
 public:
  // Entries are never removed, so an index is the order of creation. Both flags can be true at
  // once: a timer that was stopped and then fired late.
  struct Timer {
    milliseconds delay;
    std::function<void()> action;
    bool stopped = false;
    bool fired = false;
  };

  // The returned stop function shares ownership of its entry, so it stays valid when the vector
  // grows.
  PageLoader::AfterFn after() {
    return [this](milliseconds delay, std::function<void()> action) {
      std::lock_guard lock(mu_);
      timers_.push_back(std::make_shared<Timer>(Timer{delay, std::move(action)}));
      auto t = timers_.back();
      return [this, t] {
        std::lock_guard lock(mu_);
        // Taken before the flag changes, so only the first stop of an unfired timer gives true;
        // the last test expects the same of the real timer.
        const bool pending = !t->stopped && !t->fired;
        t->stopped = true;
        return pending;
      };
    };
  }

  // Gives the delay of each timer ever started, also of stopped and fired ones, so back() is the
  // latest wait.
  std::vector<milliseconds> delays() const {
    std::lock_guard lock(mu_);
    std::vector<milliseconds> out;
    for (const auto& t : timers_)
      out.push_back(t->delay);
    return out;
  }
  // Timers neither fired nor stopped.
  int pending() const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& t : timers_)
      n += !t->stopped && !t->fired;
    return n;
  }
  // Fires timer i (even a stopped one, as a timer that went off just as it was stopped would).
  void fire(std::size_t i) {
    std::shared_ptr<Timer> t;
    {
      std::lock_guard lock(mu_);
      t = timers_.at(i);
      t->fired = true;
    }
    // Runs without the lock: a retry that fails starts a new timer through after(), which takes
    // the same mutex. The shared pointer keeps the entry alive meanwhile.
    t->action();
  }
  // The index is settled before the action runs, so a timer started by that action is not fired
  // too. With no timers it wraps around and at() throws.
  void fireLast() { fire(delays().size() - 1); }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Timer>> timers_;
};

// A load function whose results the test scripts; `gate` holds a load until released.
class ScriptedLoad {
 public:
  Status operator()(bool interactive) {
    std::unique_lock lock(mu_);
    // Recorded before the gate, so a held load already counts in calls().
    calls_.push_back(interactive);
    running_ = true;
    cv_.notify_all();
    // The wait gives up the mutex, which lets release() and calls() run while the load is held.
    cv_.wait(lock, [&] { return !held_; });
    running_ = false;
    // With nothing queued the load succeeds, so tests script only what should fail.
    Status r = results_.empty() ? Status() : results_.front();
    if (!results_.empty()) results_.erase(results_.begin());
    cv_.notify_all();
    return r;
  }
  PageLoader::LoadFn fn() {
    return [this](bool interactive) { return (*this)(interactive); };
  }
  void push(Status r) {
    std::lock_guard lock(mu_);
    results_.push_back(std::move(r));
  }
  // Inside this class the plain name means this member, so the free function below is called with
  // its namespace.
  void fail(int n) {
    for (int i = 0; i < n; ++i)
      push(dovrel::fail("panel kodu alınamadı"));
  }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Use after hold(). Without it the flag is set and cleared under one lock, so no other thread
  // sees it and this gives false after ten seconds.
  bool waitRunning() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return running_; });
  }
  std::vector<bool> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> calls_;
  std::vector<Status> results_;
  bool held_ = false;
  bool running_ = false;
};

}  // namespace

// The argument is the number of earlier failures in a row. Values outside the table are clamped:
// -3 gives the first delay, 40 the last.
TEST(PageRetryDelay, TableAndEnds) {
  struct Case {
    int n;
    milliseconds want;
    const char* text;
  } cases[] = {{-3, 5s, "5s"},   {0, 5s, "5s"},     {1, 15s, "15s"},
               {2, 60s, "1m0s"}, {3, 300s, "5m0s"}, {40, 300s, "5m0s"}};
  for (const auto& c : cases) {
    EXPECT_EQ(bridge::PageRetryDelay(c.n), c.want) << c.n;
    EXPECT_EQ(text::durationText(bridge::PageRetryDelay(c.n)), c.text) << c.n;
  }
}

TEST(PageLoader, RetriesGrowAndASuccessStartsOver) {
  testkit::LogCapture log;
  FakeClock clock;
  ScriptedLoad load;
  auto loader = bridge::NewPageLoader(load.fn(), clock.after());

  load.fail(3);
  loader->Try();
  for (int i = 0; i < 3; ++i)
    clock.fireLast();  // two failing retries, then a success
  EXPECT_TRUE(loader->Loaded());
  EXPECT_EQ(clock.pending(), 0);
  EXPECT_EQ(clock.delays(), (std::vector<milliseconds>{5s, 15s, 60s}));
  EXPECT_EQ(load.calls(), (std::vector<bool>{true, false, false, false}));  // retries are quiet
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "panel 5s sonra yeniden denenecek (1. deneme)",
                             "panel 15s sonra yeniden denenecek (2. deneme)",
                             "panel 1m0s sonra yeniden denenecek (3. deneme)",
                         }));

  // Failures after a success start again at the first delay.
  load.fail(1);
  // Loads again although the page is loaded, and the failure takes the loaded state away.
  loader->TryBackground();
  EXPECT_FALSE(loader->Loaded());
  EXPECT_EQ(clock.delays().back(), 5s);
  EXPECT_TRUE(log.contains("panel 5s sonra yeniden denenecek (1. deneme)"));
}

// One Try and five retries make six failures. The fourth reaches 300s and later ones stay there,
// with a single timer left waiting.
TEST(PageLoader, KeepsRetryingEveryFiveMinutes) {
  testkit::LogCapture log;
  FakeClock clock;
  ScriptedLoad load;
  auto loader = bridge::NewPageLoader(load.fn(), clock.after());
  load.fail(6);
  loader->Try();
  for (int i = 0; i < 5; ++i)
    clock.fireLast();
  EXPECT_EQ(clock.delays(), (std::vector<milliseconds>{5s, 15s, 60s, 300s, 300s, 300s}));
  EXPECT_TRUE(log.contains("panel 5m0s sonra yeniden denenecek (4. deneme)"));
  EXPECT_TRUE(log.contains("panel 5m0s sonra yeniden denenecek (6. deneme)"));
  EXPECT_EQ(clock.pending(), 1);
  EXPECT_FALSE(loader->Loaded());
  EXPECT_FALSE(loader->Loading());  // waiting to retry counts as neither
}

// The error is known by its identity, also through a wrap, and ends the retries without a log
// line. The two lines counted below come from the two ordinary failures before it.
TEST(PageLoader, NoSessionStopsRetryingAlsoWhenWrapped) {
  for (const Error& e :
       {bridge::ErrNoSession(), Error::wrap("panel yüklenemedi: %w", bridge::ErrNoSession())}) {
    testkit::LogCapture log;
    FakeClock clock;
    ScriptedLoad load;
    auto loader = bridge::NewPageLoader(load.fn(), clock.after());
    loader->Try();  // loaded
    load.fail(2);
    loader->Try();
    clock.fireLast();  // second failure: fails is 2 now
    load.push(fail(e));
    clock.fireLast();
    EXPECT_FALSE(loader->Loaded()) << e.text();
    EXPECT_EQ(clock.pending(), 0) << e.text();
    EXPECT_EQ(log.lines().size(), 2u) << e.text();
    // fails went back to 0: the next failure waits the first delay again.
    load.fail(1);
    loader->Try();
    EXPECT_EQ(clock.delays().back(), 5s) << e.text();
  }
  // The same text without the identity is an ordinary failure.
  FakeClock clock;
  ScriptedLoad load;
  auto loader = bridge::NewPageLoader(load.fn(), clock.after());
  load.push(fail("oturum yok"));
  loader->Try();
  EXPECT_EQ(clock.pending(), 1);
}

// Kick loads only when the page is neither loaded nor loading, and its load is interactive like
// that of Try.
TEST(PageLoader, Kick) {
  FakeClock clock;
  ScriptedLoad load;
  auto loader = bridge::NewPageLoader(load.fn(), clock.after());

  // While a retry is pending: loads now and cancels the retry.
  load.fail(1);
  loader->TryBackground();
  ASSERT_EQ(clock.pending(), 1);
  loader->Kick();
  EXPECT_TRUE(loader->Loaded());
  EXPECT_EQ(clock.pending(), 0);
  EXPECT_EQ(load.calls(), (std::vector<bool>{false, true}));

  // While loaded: nothing.
  loader->Kick();
  EXPECT_EQ(load.calls().size(), 2u);

  // While an attempt runs: returns at once without loading.
  loader->Reset();
  load.hold();
  std::thread t([&] { loader->Try(); });
  ASSERT_TRUE(load.waitRunning());
  EXPECT_TRUE(loader->Loading());
  // Reset cleared the loaded state, so here it is the running attempt that makes Kick return. The
  // third call counted below is the one from Try.
  loader->Kick();
  EXPECT_EQ(load.calls().size(), 3u);
  load.release();
  t.join();
  EXPECT_FALSE(loader->Loading());
  EXPECT_TRUE(loader->Loaded());
}

TEST(PageLoader, TryWaitsForTheRunningAttemptThenLoadsAgain) {
  FakeClock clock;
  ScriptedLoad load;
  auto loader = bridge::NewPageLoader(load.fn(), clock.after());
  load.hold();
  std::thread first([&] { loader->TryBackground(); });
  ASSERT_TRUE(load.waitRunning());
  auto second = std::async(std::launch::async, [&] { loader->Try(); });
  // Still blocked after 100ms: Try queues behind the running attempt where Kick would return.
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(load.calls().size(), 1u);
  load.release();
  first.join();
  second.get();
  // The second load happens even though the first one succeeded.
  EXPECT_EQ(load.calls(), (std::vector<bool>{false, true}));
  EXPECT_TRUE(loader->Loaded());
}

// A result that arrives after Reset is ignored either way: a success does not mark the page loaded
// and a failure starts no timer. Loading() stays true until the load function has returned.
TEST(PageLoader, ResetDuringALoadDropsItsResult) {
  for (bool succeeds : {true, false}) {
    FakeClock clock;
    ScriptedLoad load;
    auto loader = bridge::NewPageLoader(load.fn(), clock.after());
    if (!succeeds) load.fail(1);
    load.hold();
    std::thread t([&] { loader->Try(); });
    ASSERT_TRUE(load.waitRunning());
    loader->Reset();  // does not wait for the load
    EXPECT_TRUE(loader->Loading());
    load.release();
    t.join();
    EXPECT_FALSE(loader->Loaded()) << succeeds;
    EXPECT_EQ(clock.delays().size(), 0u) << succeeds;
  }
}

// Of the three scripted failures, Try and the first retry use two. The stopped timer fired late
// uses none, so the third is left for the last Try, which waits 5s again because the count was
// cleared.
TEST(PageLoader, ResetCancelsThePendingRetryAndFailures) {
  FakeClock clock;
  ScriptedLoad load;
  auto loader = bridge::NewPageLoader(load.fn(), clock.after());
  load.fail(3);
  loader->Try();
  clock.fireLast();  // 5s, then 15s pending
  loader->Reset();
  EXPECT_EQ(clock.pending(), 0);
  clock.fireLast();  // a timer that goes off anyway finds a newer generation
  EXPECT_EQ(load.calls().size(), 2u);
  loader->Try();
  EXPECT_EQ(clock.delays().back(), 5s);
}

TEST(PageLoader, RetryOvertakenByTryDoesNothing) {
  FakeClock clock;
  ScriptedLoad load;
  auto loader = bridge::NewPageLoader(load.fn(), clock.after());
  load.fail(1);
  loader->TryBackground();
  loader->Try();  // succeeds and cancels the retry
  EXPECT_EQ(clock.pending(), 0);
  clock.fire(0);  // the old timer fires late
  EXPECT_EQ(load.calls().size(), 2u);
  EXPECT_TRUE(loader->Loaded());
}

// The timer's action can run after the loader is gone, so it must notice that and not load; the
// count stays at one.
TEST(PageLoader, RetryOutlivingItsLoaderDoesNothing) {
  FakeClock clock;
  ScriptedLoad load;
  auto loader = bridge::NewPageLoader(load.fn(), clock.after());
  load.fail(1);
  loader->Try();
  loader.reset();
  clock.fire(0);
  EXPECT_EQ(load.calls().size(), 1u);
}

TEST(PageLoader, ProductionTimerFiresOnceAndStops) {
  std::promise<void> fired;
  auto stop = bridge::startTimer(10ms, [&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  // The wait above can end while the action is still returning, so the timer must stop counting as
  // pending before it runs its action.
  EXPECT_FALSE(stop());  // no longer pending

  std::atomic<bool> ran{false};
  auto stop2 = bridge::startTimer(200ms, [&] { ran = true; });
  EXPECT_TRUE(stop2());
  EXPECT_FALSE(stop2());
  // Sleeps well past the 200ms at which the stopped timer was due, to show that it stays silent.
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(ran);
}

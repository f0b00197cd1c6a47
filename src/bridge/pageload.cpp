/*
 * Runs page loads one at a time and schedules a retry after each failure that a retry could mend.
 * Each attempt cancels the pending retry and takes a new generation number, then loads without
 * holding the state lock, and its result counts only if that number is still current. A retry
 * comes back through the same path as a background attempt.
 */
#include "bridge/pageload.hpp"

#include <condition_variable>
#include <thread>

#include "bridge/hub.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace dovrel::bridge {

using std::chrono::milliseconds;

namespace {
constexpr milliseconds kRetryDelays[] = {
    std::chrono::seconds(5),
    std::chrono::seconds(15),
    std::chrono::seconds(60),
    std::chrono::seconds(300),
};
constexpr int kRetryRows = static_cast<int>(std::size(kRetryDelays));
}  // namespace

milliseconds PageRetryDelay(int n) {
  if (n < 0) n = 0;
  // Counts past the table stay on its last row: n = 7 gives row 3, five minutes.
  if (n >= kRetryRows) n = kRetryRows - 1;
  return kRetryDelays[n];
}

PageLoader::StopFn startTimer(milliseconds delay, std::function<void()> action) {
  struct Timer {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    bool fired = false;
  };
  auto t = std::make_shared<Timer>();
  std::thread([t, delay, action = std::move(action)] {
    std::unique_lock lock(t->mu);
    // The predicate is tested before waiting, so a stop that comes before this thread runs is
    // still seen.
    if (t->cv.wait_for(lock, delay, [&] { return t->stopped; })) return;
    t->fired = true;
    // Must be released first: a retry's attempt calls this timer's own stop function, which takes
    // the same mutex.
    lock.unlock();
    action();
  }).detach();
  return [t] {
    std::lock_guard lock(t->mu);
    const bool pending = !t->fired && !t->stopped;
    t->stopped = true;
    t->cv.notify_all();
    return pending;
  };
}

PageLoader::PageLoader(LoadFn load, AfterFn after)
    : load_(std::move(load)), after_(after ? std::move(after) : AfterFn(startTimer)) {}

std::shared_ptr<PageLoader> NewPageLoader(PageLoader::LoadFn load, PageLoader::AfterFn after) {
  return std::make_shared<PageLoader>(std::move(load), std::move(after));
}

void PageLoader::Try() {
  try_(true);
}

void PageLoader::TryBackground() {
  try_(false);
}

void PageLoader::try_(bool interactive) {
  std::lock_guard run(run_);
  attempt(interactive);
}

void PageLoader::Kick() {
  if (loaded_) return;
  std::unique_lock run(run_, std::try_to_lock);
  if (!run.owns_lock()) return;  // the running attempt gives the answer
  // Asked again under run_, since an attempt may have succeeded between the first test and the
  // lock.
  if (!loaded_) attempt(true);
}

void PageLoader::Reset() {
  std::lock_guard lock(mu_);
  cancelLocked();
  ++gen_;
  fails_ = 0;
  loaded_ = false;
}

void PageLoader::cancelLocked() {
  if (stop_) {
    stop_();
    stop_ = nullptr;
  }
}

void PageLoader::attempt(bool interactive) {
  std::uint64_t g;
  {
    std::lock_guard lock(mu_);
    cancelLocked();
    g = ++gen_;
  }

  loading_ = true;
  const Status result = load_ ? load_(interactive) : Status();
  loading_ = false;

  std::lock_guard lock(mu_);
  if (gen_ != g) return;  // a newer attempt or a reset came in meanwhile
  if (result) {
    fails_ = 0;
    loaded_ = true;
    return;
  }
  loaded_ = false;
  if (result.error().is(ErrNoSession())) {
    fails_ = 0;  // nothing to load: no retry
    return;
  }
  const milliseconds d = PageRetryDelay(fails_);
  ++fails_;
  log::f("panel {} sonra yeniden denenecek ({}. deneme)", text::durationText(d), fails_);
  std::weak_ptr<PageLoader> self = weak_from_this();
  // after_ is called with mu_ held, so it must not run the action before returning: the action
  // locks mu_. The weak pointer keeps a waiting timer from prolonging the loader's life.
  stop_ = after_(d, [self, g] {
    auto loader = self.lock();
    if (!loader) return;
    {
      std::lock_guard lock(loader->mu_);
      if (loader->gen_ != g) return;
    }
    loader->try_(false);
  });
}

}  // namespace dovrel::bridge

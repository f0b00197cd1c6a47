/*
 * Brings calls onto the thread that called bind. Before bind, here() is true on any thread, run
 * calls in place, post refuses and after stores its timers. Afterwards post queues to the
 * application object and run waits for its queued call, until close stops posting and wakes the
 * waiters. The gate is shared with the queued calls and guards this hand-over.
 */
#include "shell/ui_thread.hpp"

#include <QObject>
#include <QTimer>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace dovrel::shell {

namespace {

class QtTimer final : public app::Timer {
 public:
  // 0 pending, 1 fired, 2 stopped
  std::atomic<int> state{0};
  // Stop and fire both try to move the state away from 0 and only one can succeed. True means the
  // callback will not run; false means it has fired or was already stopped.
  bool Stop() override {
    int expected = 0;
    return state.compare_exchange_strong(expected, 2);
  }
  bool fire() {
    int expected = 0;
    return state.compare_exchange_strong(expected, 1);
  }
};

}  // namespace

// The state of the posted calls: closed once the event loop is gone, which releases every
// waiter.
struct UiThread::Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
};

UiThread::UiThread() : gate_(std::make_shared<Gate>()) {}
UiThread::~UiThread() {
  close();
}

void UiThread::bind(QObject* app) {
  app_ = app;
  thread_ = std::this_thread::get_id();
  // The stored starters read app_, so it has to be set before they run.
  for (auto& fn : beforeApp_)
    fn();
  beforeApp_.clear();
}

bool UiThread::here() const {
  return !app_ || std::this_thread::get_id() == thread_;
}

bool UiThread::post(std::function<void()> fn) {
  // The lock spans both the check and the queuing, so no call can be queued after close has
  // returned.
  std::lock_guard lock(gate_->mu);
  if (gate_->closed || !app_) return false;
  QMetaObject::invokeMethod(app_, std::move(fn), Qt::QueuedConnection);
  return true;
}

void UiThread::run(const std::function<void()>& fn) {
  if (here()) {
    fn();
    return;
  }
  // The queued call shares the gate and the flag, so both stay valid even if it runs after the
  // waiter has left or this object is gone.
  auto g = gate_;
  auto done = std::make_shared<bool>(false);
  const bool queued = post([g, done, fn] {
    // Runs outside the lock, because fn may itself call post, which takes the same mutex.
    fn();
    std::lock_guard lock(g->mu);
    *done = true;
    g->cv.notify_all();
  });
  if (!queued) return;
  std::unique_lock lock(g->mu);
  // Closing also ends the wait, so a return from run doesn't prove that fn has run.
  g->cv.wait(lock, [&] { return *done || g->closed; });
}

app::TimerPtr UiThread::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<QtTimer>();
  auto start = [this, timer, delay, fn = std::move(fn)] {
    // With app_ as context the callback runs on its thread, and is dropped if app_ is destroyed
    // first.
    QTimer::singleShot(delay, app_, [timer, fn] {
      if (timer->fire()) fn();
    });
  };
  // The delay counts from when the starter runs: 100 ms asked for 300 ms before bind ends about
  // 100 ms after bind, not at once. If post refuses, the timer stays pending and never fires.
  if (!app_)
    beforeApp_.push_back(std::move(start));
  else if (here())
    start();
  else
    post(std::move(start));
  return timer;
}

void UiThread::close() {
  std::lock_guard lock(gate_->mu);
  gate_->closed = true;
  gate_->cv.notify_all();
}

}  // namespace dovrel::shell

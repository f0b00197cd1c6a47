#include "bridge/server_workers.hpp"

#include <system_error>
#include <vector>

#include "util/log.hpp"

namespace dovrel::bridge::detail {

Workers::Workers(Options o) : opts_(o) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < std::max(1, opts_.threads); ++i)
    startThread();
  supervisor_ = std::thread([this] { supervise(); });
}

Workers::~Workers() {
  stop();
}

void Workers::startThread() {
  auto it = threads_.emplace(threads_.end());
  try {
    it->t = std::thread([this, it] { run(it); });
    ++alive_;
  } catch (const std::system_error& e) {
    threads_.erase(it);
    log::f("yerel bağlantı hatası: {}", e.what());
  }
}

std::size_t Workers::threads() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(alive_);
}

void Workers::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
    if (idle_ == 0) return;
  }
  work_.notify_one();
}

void Workers::run(std::list<Thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_;
      const auto wanted = [&] { return stopping_ || !queue_.empty(); };
      // Only a thread beyond those kept while idle waits with a deadline, which ends it; the
      // kept ones sleep until work comes, without waking for a deadline they would not act on.
      if (alive_ > std::max(1, opts_.threads)) {
        const bool woken = work_.wait_for(lock, opts_.idleExit, wanted);
        --idle_;
        if (!woken && alive_ > std::max(1, opts_.threads)) break;  // an extra one, not needed
        continue;
      }
      work_.wait(lock, wanted);
      --idle_;
      continue;
    }
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    self->busy = true;
    self->busySince = Clock::now();
    if (++busy_ == 1 && !watching_) watch_.notify_one();
    lock.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      log::f("yerel bağlantı hatası: {}", e.what());
    }
    fn = nullptr;  // what the task held goes before the thread counts as free
    lock.lock();
    self->busy = false;
    --busy_;
  }
  --alive_;
  self->done = true;
  watch_.notify_one();
}

void Workers::supervise() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // Threads that ended are joined here.
    std::vector<std::thread> ended;
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done) {
        ended.push_back(std::move(it->t));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    if (!ended.empty()) {
      lock.unlock();
      for (auto& t : ended)
        t.join();
      lock.lock();
      continue;
    }
    // While tasks come, the pool is looked at every heldAfter; once it has been idle for a
    // while, the supervisor sleeps until a task starts. (Woken at every start, it would cost
    // two thread switches for each short task.)
    if (busy_ == 0 && idleLooks_ >= kIdleLooks) {
      watching_ = false;
      watch_.wait(lock);
      watching_ = true;
      idleLooks_ = 0;
      continue;
    }
    watch_.wait_for(lock, opts_.heldAfter);
    if (stopping_) break;
    idleLooks_ = busy_ == 0 ? idleLooks_ + 1 : 0;
    // Keep as many threads free of long tasks as the pool has when idle.
    const auto now = Clock::now();
    int held = 0;
    for (const auto& t : threads_) {
      if (!t.done && t.busy && now - t.busySince >= opts_.heldAfter) ++held;
    }
    while (alive_ - held < std::max(1, opts_.threads) && alive_ < opts_.maxThreads) {
      const int before = alive_;
      startThread();
      if (alive_ == before) break;  // no thread to be had
    }
  }
}

void Workers::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  work_.notify_all();
  watch_.notify_all();
  if (supervisor_.joinable()) supervisor_.join();
  // The threads run what is queued, then end; none starts any more.
  std::list<Thread> all;
  {
    std::lock_guard lock(mu_);
    all.swap(threads_);
  }
  for (auto& t : all)
    if (t.t.joinable()) t.t.join();
}

// ---- Serial -------------------------------------------------------------------------------

void Serial::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(fn));
    if (running_) return;
    running_ = true;
  }
  workers_.post([self = shared_from_this()] { self->drain(); });
}

void Serial::post(std::vector<std::function<void()>>& fns) {
  {
    std::lock_guard lock(mu_);
    for (auto& fn : fns)
      tasks_.push_back(std::move(fn));
    fns.clear();
    if (running_) return;
    running_ = true;
  }
  workers_.post([self = shared_from_this()] { self->drain(); });
}

void Serial::drain() {
  // A few tasks per turn, then the others' turn: a busy connection does not hold a thread.
  for (int n = 0; n < 32; ++n) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) {
        running_ = false;
        return;
      }
      fn = std::move(tasks_.front());
      tasks_.pop_front();
    }
    try {
      fn();
    } catch (const std::exception& e) {
      log::f("yerel bağlantı hatası: {}", e.what());
    }
  }
  workers_.post([self = shared_from_this()] { self->drain(); });
}

}  // namespace dovrel::bridge::detail

// The threads that handle the bridge's messages, apart from the network threads: a small pool
// that grows while its threads are held up (a pairing waits for the gateway, a desktop hook
// waits for the UI thread), and a serial queue per connection on top of it, so that the
// messages of one connection are handled one at a time, in order, while those of other
// connections go on. Internal to the listener.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace dovrel::bridge::detail {

class Workers {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    int threads = 2;                           // kept while idle
    int maxThreads = 64;                       // at most, while threads are held up
    std::chrono::milliseconds heldAfter{50};   // a task running this long holds its thread
    std::chrono::milliseconds idleExit{5000};  // an extra thread idle this long ends
  };

  explicit Workers(Options o);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs fn on one of the threads; nothing once stop() has begun.
  void post(std::function<void()> fn);
  // Runs what is queued, then ends every thread. Not called from a worker thread.
  void stop();
  // Threads alive now.
  std::size_t threads() const;

 private:
  struct Thread {
    std::thread t;
    Clock::time_point busySince{};  // set while a task runs
    bool busy = false;
    bool done = false;  // the thread has ended and may be joined
  };

  void run(std::list<Thread>::iterator self);
  void supervise();
  void startThread();  // with mu_ held

  const Options opts_;
  mutable std::mutex mu_;
  std::condition_variable work_;   // a task is queued, or stopping
  std::condition_variable watch_;  // for the supervisor
  std::deque<std::function<void()>> queue_;
  std::list<Thread> threads_;
  int alive_ = 0;  // threads that have not ended
  int idle_ = 0;
  int busy_ = 0;
  bool stopping_ = false;
  // The supervisor looks at the pool every heldAfter (watching_) until it has found it idle
  // kIdleLooks times in a row.
  static constexpr int kIdleLooks = 20;
  bool watching_ = true;
  int idleLooks_ = 0;
  std::thread supervisor_;
};

// Runs tasks one at a time, in the order given, on a pool's threads.
class Serial : public std::enable_shared_from_this<Serial> {
 public:
  explicit Serial(Workers& w) : workers_(w) {}
  void post(std::function<void()> fn);
  // Posts every task of `fns` in order, in one hand-over; `fns` is left empty.
  void post(std::vector<std::function<void()>>& fns);

 private:
  void drain();

  Workers& workers_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool running_ = false;
};

}  // namespace dovrel::bridge::detail

// The UI thread as every other thread sees it: a call queued on it, a call run there and waited
// for, and one-shot timers. Once the event loop has gone, queued calls are dropped and every
// waiter is released.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "app/shell.hpp"

class QObject;

namespace dovrel::shell {

class UiThread {
 public:
  UiThread();
  ~UiThread();
  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  // The application object now exists and this thread is the UI thread: timers asked for
  // before start now.
  void bind(QObject* app);
  // True on the UI thread, and before there is one.
  bool here() const;
  // Queues fn on the UI thread without waiting; false once the event loop is gone.
  bool post(std::function<void()> fn);
  // Runs fn on the UI thread and waits for it (directly when already there).
  void run(const std::function<void()>& fn);
  template <class T>
  T get(const std::function<T()>& fn, T fallback = T{}) {
    T out = fallback;
    run([&] { out = fn(); });
    return out;
  }
  // Runs fn once after `delay` on the UI thread.
  app::TimerPtr after(std::chrono::milliseconds delay, std::function<void()> fn);
  // The event loop has ended: releases every waiter and drops what comes later.
  void close();

 private:
  struct Gate;
  QObject* app_ = nullptr;
  std::thread::id thread_;
  std::shared_ptr<Gate> gate_;
  std::vector<std::function<void()>> beforeApp_;
};

}  // namespace dovrel::shell

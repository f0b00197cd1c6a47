// The panel page loader: when the panel page is loaded, and the retries of a failed load with
// growing delays. It knows nothing of windows, gateways or sessions; it is given one load
// function and keeps the bookkeeping around it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "util/error.hpp"

namespace dovrel::bridge {

class PageLoader : public std::enable_shared_from_this<PageLoader> {
 public:
  // Hands the page to the window; `interactive` may show a hidden window first.
  using LoadFn = std::function<Status(bool interactive)>;
  // Cancels a scheduled action; true when it was still pending.
  using StopFn = std::function<bool()>;
  // Runs `action` once after `delay` on a timer of its own and gives its stop function.
  using AfterFn =
      std::function<StopFn(std::chrono::milliseconds delay, std::function<void()> action)>;

  // Use NewPageLoader: retries reach the loader through its shared owner.
  PageLoader(LoadFn load, AfterFn after);
  PageLoader(const PageLoader&) = delete;
  PageLoader& operator=(const PageLoader&) = delete;

  // An interactive attempt, after a running one has finished.
  void Try();
  // The same without interaction.
  void TryBackground();
  // An interactive attempt now, unless the page is loaded or an attempt runs; never waits.
  void Kick();
  // Forgets everything: the pending retry, the failures and the loaded state. A load that runs
  // meanwhile finishes without effect.
  void Reset();

  bool Loaded() const { return loaded_.load(); }
  bool Loading() const { return loading_.load(); }

 private:
  void try_(bool interactive);
  void attempt(bool interactive);  // with run_ held
  void cancelLocked();             // with mu_ held

  LoadFn load_;
  AfterFn after_;
  std::mutex run_;  // held for one whole attempt; taken before mu_
  std::mutex mu_;   // guards gen_, fails_, stop_; never held while load_ runs
  std::uint64_t gen_ = 0;
  int fails_ = 0;
  StopFn stop_;
  std::atomic<bool> loaded_{false};
  std::atomic<bool> loading_{false};
};

// A loader whose retries run on one-shot timers of their own; `after` replaces those timers
// (tests pass a fake clock).
std::shared_ptr<PageLoader> NewPageLoader(PageLoader::LoadFn load,
                                          PageLoader::AfterFn after = nullptr);

// The production timer of `after`: a one-shot timer on a thread of its own.
PageLoader::StopFn startTimer(std::chrono::milliseconds delay, std::function<void()> action);

// The delay before retry number n (from 0): 5 s, 15 s, 1 min, then 5 min.
std::chrono::milliseconds PageRetryDelay(int n);

}  // namespace dovrel::bridge

/*
 * Binds the controller's operations to the gateway, updater, random and heap functions, and counts
 * the background tasks that shutdown waits for. Threads are detached, so running_, guarded by
 * tasksMu_, stands in for joining them. The destructor cancels, then waits for zero while the
 * members that tasks use still exist.
 */
#include "app/desktop.hpp"

#include "gateway/client.hpp"
#include "updater/process.hpp"
#include "updater/selfinstall.hpp"
#include "util/heap.hpp"
#include "util/random.hpp"

namespace dovrel::app {

Desktop::~Desktop() {
  // Must precede the wait: a task asleep on `stop` would otherwise hold it up.
  stop.cancel();
  if (loader) loader->Reset();
  std::unique_lock lock(tasksMu_);
  tasksDone_.wait(lock, [this] { return running_ == 0; });
}

void Desktop::spawn(std::function<void()> fn) {
  // A replacement runs tasks its own way; they are not counted in running_.
  if (ops.spawn) {
    ops.spawn(std::move(fn));
    return;
  }
  {
    // Counted before the thread exists, so the destructor cannot miss a task that has yet to run.
    std::lock_guard lock(tasksMu_);
    ++running_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    // Notifying under the lock keeps the destructor from waking and destroying tasksDone_ during
    // the call.
    std::lock_guard lock(tasksMu_);
    --running_;
    tasksDone_.notify_all();
  }).detach();
}

Ops defaultOps() {
  Ops o;
  o.pageCode = [](const Context& ctx, const session::Session& s) {
    return gateway::PageCode(ctx, s);
  };
  o.claim = [](const Context& ctx, const std::string& base, const std::string& code) {
    return gateway::Claim(ctx, base, code);
  };
  o.store = &session::platformBackend();
  o.installed = [] { return updater::Installed(); };
  o.setAutostart = [](bool on) {
    return on ? updater::enableAutostart() : updater::disableAutostart();
  };
  o.autostartEnabled = [] { return updater::autostartEnabled(); };
  o.relaunch = [](const std::filesystem::path& exe, const std::vector<std::string>& extra) {
    return updater::Relaunch(exe, extra);
  };
  o.randomKey = [] { return random::randomKey(); };
  o.now = [] { return std::chrono::system_clock::now(); };
  o.releaseHeap = [] { return heap::releaseFree(); };
  o.keepLargeBlocksApart = [] { return heap::keepLargeBlocksApart(); };
  return o;
}

std::optional<session::Session> heldSession(Desktop& d) {
  return d.hub ? d.hub->Session() : std::nullopt;
}

}  // namespace dovrel::app

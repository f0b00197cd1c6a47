/*
 * Keeps the state of a simulated desktop under one mutex and runs callbacks with that mutex
 * released. Hooks are copied out under the lock and go through deliver to RunOnUI, which runs them
 * in place, queues them for Run and waits, or drops them, as route decides. Run works through the
 * queue until quit_ is set, then marks the loop as ended so that waiting callers go on. Timers sit
 * in one list served by advance and, while real timers are on, by the timer thread; an atomic
 * state lets each callback start at most once.
 */
#include "headless/headless_shell.hpp"

#include <algorithm>
#include <atomic>

namespace dovrel::headless {

using app::Win;

namespace {

const char* winName(Win w) {
  return w == Win::Panel ? "main" : "call";
}

}  // namespace

// A one-shot timer. It fires when its callback starts: until then Stop keeps it from running,
// even once its time has come and its call waits in the loop's queue.
struct HeadlessShell::Pending : app::Timer {
  // Waiting is left once; Fired and Stopped are final, since Stop and fire both swap only from
  // Waiting. Whichever comes first wins, without mu_.
  enum State { Waiting, Fired, Stopped };
  std::atomic<int> state{Waiting};
  std::chrono::milliseconds due{0};
  // Every timer carries a deadline for both clocks, so real timers can be switched on or off while
  // it is pending.
  std::chrono::steady_clock::time_point realDue;
  bool queued = false;  // handed to the loop (mu_)
  std::function<void()> fn;

  // True only when this call kept the callback from running; a second Stop, or one after the timer
  // fired, gives false.
  bool Stop() override {
    int expected = Waiting;
    return state.compare_exchange_strong(expected, Stopped);
  }
  bool fire() {
    int expected = Waiting;
    return state.compare_exchange_strong(expected, Fired);
  }
  // A queued timer no longer counts as waiting, although Stop still works on it. That takes it off
  // the list, so it is neither queued twice nor fired by advance. Reading queued needs mu_.
  bool waiting() const { return state == Waiting && !queued; }
};

HeadlessShell::HeadlessShell() {
  // Started in the body, when all members are initialised, because the thread uses the mutex, the
  // conditions and the timer list at once.
  timerThread_ = std::thread([this] { runTimerThread(); });
}

HeadlessShell::~HeadlessShell() {
  // The flag is set under the lock, so the timer thread either sees it before it waits or is woken
  // by the notification. The join must come before the members it uses are destroyed.
  write(stopTimers_, true);
  timerCv_.notify_all();
  timerThread_.join();
}

void HeadlessShell::event(const std::string& op, jsonutil::Json args) {
  // read hands out a copy and releases the lock before the call. The mutex is not recursive, so a
  // handler that calls back into the shell would otherwise deadlock.
  if (auto fn = read(events_)) fn(op, args);
}

// Puts the window's name before the other arguments: SetBounds on the panel with 0, 0, 800, 600
// reports ["main", 0, 0, 800, 600].
template <class... A>
void HeadlessShell::event(const std::string& op, Win w, const A&... args) {
  event(op, jsonutil::Array{jsonutil::Json(winName(w)), jsonutil::Json(args)...});
}

// Without a hook, or when the call is dropped, the result is R{}, which is false for a closing
// hook. Capturing by reference works because RunOnUI returns only when the hook has run or can no
// longer run.
template <class R, class... P, class... A>
R HeadlessShell::deliver(const std::function<R(P...)>& hook, A&&... args) {
  if constexpr (std::is_void_v<R>) {
    if (hook) RunOnUI([&] { hook(args...); });
  } else {
    R out{};
    if (hook) RunOnUI([&] { out = hook(args...); });
    return out;
  }
}

// --- Settings and test access ---------------------------------------------------------------

void HeadlessShell::setEvents(EventFn fn) {
  write(events_, std::move(fn));
}
void HeadlessShell::setAnswer(std::optional<int> button) {
  write(answer_, button);
}
void HeadlessShell::setRealTimers(bool on) {
  write(realTimers_, on);
  // While real timers are off the timer thread waits without a deadline, so it has to be woken to
  // see the change.
  timerCv_.notify_all();
}
void HeadlessShell::setInstanceTaken(bool taken) {
  write(instanceTaken_, taken);
}
void HeadlessShell::setWorkArea(std::optional<app::Rect> area) {
  write(workArea_, area);
}
void HeadlessShell::setTray(bool available) {
  write(tray_, available);
}
void HeadlessShell::setDark(bool dark) {
  write(dark_, dark);
}
void HeadlessShell::setAsset(const std::string& path, std::string bytes) {
  locked([&] { assets_[path] = std::move(bytes); });
}
void HeadlessShell::setOpenFailure(std::optional<std::string> text) {
  write(openFailure_, std::move(text));
}

HeadlessShell::Window HeadlessShell::window(Win w) {
  // The result is a snapshot, hooks included. A window not used before gets a default record, with
  // created false.
  return onWindow(w, [](Window& win) { return win; });
}
std::vector<app::MenuItem> HeadlessShell::menu() {
  return read(menu_);
}
std::string HeadlessShell::tooltip() {
  return read(tooltip_);
}
Image HeadlessShell::trayIcon() {
  return read(trayIcon_);
}
std::optional<app::LauncherBadge> HeadlessShell::launcher() {
  return read(launcher_);
}
std::vector<std::string> HeadlessShell::opened() {
  return read(opened_);
}
std::vector<app::Question> HeadlessShell::questions() {
  return read(questions_);
}
bool HeadlessShell::quitRequested() {
  return read(quitRequested_);
}

// With the clock at 100, advance(50) fires a timer due at 150 and leaves one due at 151. Callbacks
// run in order of due time, with no fixed order between equal times. A timer that a callback
// starts waits for a later advance, even with a delay of zero.
void HeadlessShell::advance(std::chrono::milliseconds d) {
  std::vector<std::shared_ptr<Pending>> due;
  locked([&] {
    clock_ += d;
    for (auto& t : timers_) {
      if (t->waiting() && t->due <= clock_ && t->fire()) due.push_back(t);
    }
    std::erase_if(timers_, [](const auto& t) { return !t->waiting(); });
  });
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->due < b->due; });
  // Run after the lock is released, so that a callback may call After or other shell operations.
  for (auto& t : due)
    t->fn();
}

std::size_t HeadlessShell::pendingTimers() {
  return locked([&] {
    return std::count_if(timers_.begin(), timers_.end(), [](auto& t) { return t->waiting(); });
  });
}

bool HeadlessShell::closeBySystem(Win w) {
  const auto closing = onWindow(w, [](Window& win) { return win.closing; });
  event("closeBySystem", w);
  // A hook that returns true cancels the close. Without a hook, or when the call is dropped, the
  // answer is false and the window is hidden.
  if (deliver(closing)) return true;
  onWindow(w, [](Window& win) { win.visible = false; });
  return false;
}

void HeadlessShell::clickTray() {
  deliver(read(trayClick_));
}

// The action receives the new check state: pressing an unchecked item stores true and passes true,
// while other kinds pass false. It is copied and called outside the lock, so it may replace the
// menu while it runs. A disabled item or an unknown text does nothing.
void HeadlessShell::pressMenu(const std::string& text) {
  RunOnUI([&] {
    std::function<void(bool)> fn;
    bool state = false;
    locked([&] {
      for (auto& item : menu_) {
        if (item.text != text || !item.enabled) continue;
        if (item.kind == app::MenuItem::Kind::Check) item.checked = !item.checked;
        state = item.kind == app::MenuItem::Kind::Check && item.checked;
        fn = item.action;
      }
    });
    if (fn) fn(state);
  });
}

void HeadlessShell::secondInstance() {
  deliver(locked([&] { return app_.onSecondInstance; }));
}

void HeadlessShell::QuitNow() {
  event("QuitNow");
  // Run tests this flag only between drains of the queue, so a running loop still finishes the
  // work already queued, and whatever that work queues in turn.
  write(quit_, true);
  loopCv_.notify_all();
}

// --- Application --------------------------------------------------------------------------------

bool HeadlessShell::ClaimInstance(const std::string& instanceId,
                                  const std::filesystem::path& fallbackDir) {
  event("ClaimInstance", {instanceId, fallbackDir.string()});
  return !read(instanceTaken_);
}

Status HeadlessShell::CreateApp(const app::AppOptions& opts) {
  event("CreateApp", {{"name", opts.name},
                      {"description", opts.description},
                      {"instance", opts.instanceId},
                      {"disabled_features", jsonutil::list(opts.disabledFeatures)}});
  // Kept for its hooks as well: Quit reads shouldQuit from it and secondInstance reads
  // onSecondInstance.
  write(app_, opts);
  return {};
}

void HeadlessShell::SetBrowserArgs(std::vector<std::string> args) {
  event("SetBrowserArgs", jsonutil::Array{jsonutil::list(args)});
}

// Before the loop the callback is saved for Run, during the loop it is queued, and after the loop
// it is dropped.
void HeadlessShell::OnStarted(std::function<void()> fn) {
  locked([&] {
    if (running_)
      post(std::move(fn));
    else if (!ended_)
      started_.push_back(std::move(fn));
  });
}

HeadlessShell::Route HeadlessShell::route() {
  // Tested first so that a RunOnUI made inside a callback runs in place; queued, it would wait for
  // the very thread it blocks. Before Run, uiThread_ holds the empty id, which matches no running
  // thread.
  if (uiThread_ == std::this_thread::get_id()) return Route::Here;
  if (running_) return Route::Loop;
  return ended_ ? Route::Dropped : Route::Here;
}

// False means that the loop has ended and fn is dropped. Before Run the queue simply holds the
// work until the loop starts.
bool HeadlessShell::post(std::function<void()> fn) {
  if (ended_) return false;
  queue_.push_back(std::move(fn));
  // Run and the callers blocked in RunOnUI share this condition, so waking just one could reach
  // the wrong waiter.
  loopCv_.notify_all();
  return true;
}

Status HeadlessShell::Run() {
  event("Run");
  // Setting running_ and taking the list in one locked step means that a callback given to
  // OnStarted meanwhile lands either in this list or in the queue, and none is lost.
  const auto started = locked([&] {
    uiThread_ = std::this_thread::get_id();
    running_ = true;
    return std::exchange(started_, {});
  });
  // These run on the UI thread before any queued work.
  for (const auto& fn : started)
    fn();
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock lock(mu_);
    while (!quit_) {
      loopCv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      while (!queue_.empty()) {
        auto fn = std::move(queue_.front());
        queue_.pop_front();
        // Released around the call because the callback may use the shell, and other threads must
        // be able to queue work meanwhile.
        lock.unlock();
        fn();
        lock.lock();
      }
    }
    running_ = false;
    ended_ = true;
    // When quit_ was set before Run, the loop body is never entered and the queue may still hold
    // calls. They are moved out here and destroyed after the lock is released.
    dropped.swap(queue_);
  }
  loopCv_.notify_all();  // every caller still waiting goes on
  return {};
}

void HeadlessShell::Quit() {
  event("Quit");
  auto decide = [this] {
    // The hook is copied out so that it runs without the lock. Having no hook counts as consent.
    if (auto ask = locked([&] { return app_.shouldQuit; }); ask && !ask()) {
      event("QuitRefused");
      return;
    }
    event("QuitAllowed");
    write(quit_, true);
    loopCv_.notify_all();
  };
  // The question waits for the loop, even on the UI thread; without a loop yet, it is asked here.
  const bool here = locked([&] {
    // Records the request alone, so it stays true even when the hook refuses. After the loop has
    // ended, the request is recorded but no question is asked.
    quitRequested_ = true;
    if (running_) post(decide);
    return !running_ && !ended_;
  });
  if (here) decide();
}

void HeadlessShell::RunOnUI(const std::function<void()>& fn) {
  // One lock spans the routing decision and the queueing, so the loop cannot end between them.
  std::unique_lock lock(mu_);
  const Route r = route();
  if (r == Route::Here) {
    lock.unlock();
    fn();
    return;
  }
  if (r == Route::Dropped) return;
  // Shared with the queued closure, which sets it under the lock once fn has returned.
  auto done = std::make_shared<bool>(false);
  post([this, fn, done] {
    fn();
    write(*done, true);
    loopCv_.notify_all();
  });
  // Waiting releases the mutex, which the loop needs to take the call. ended_ is tested too
  // because a call dropped at the end of the loop never sets done.
  loopCv_.wait(lock, [&] { return *done || ended_; });
}

app::TimerPtr HeadlessShell::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto t = std::make_shared<Pending>();
  t->fn = std::move(fn);
  locked([&] {
    // clock_ moves only in advance: at 200 ms, a delay of 50 ms gives a due time of 250 ms,
    // however much real time passes.
    t->due = clock_ + delay;
    t->realDue = std::chrono::steady_clock::now() + delay;
    timers_.push_back(t);
  });
  // The new timer may be the earliest, so the timer thread has to choose its deadline again.
  timerCv_.notify_all();
  return t;
}

// Real time hands each timer to the loop when it is due; the loop fires it unless it was
// stopped meanwhile.
void HeadlessShell::runTimerThread() {
  // Held except during the waits, as post requires. Each pass scans the list afresh, so an early
  // or spurious wake-up does no harm.
  std::unique_lock lock(mu_);
  while (!stopTimers_) {
    std::erase_if(timers_, [](const auto& t) { return !t->waiting(); });
    std::shared_ptr<Pending> next;
    for (auto& t : timers_) {
      if (!next || t->realDue < next->realDue) next = t;
    }
    if (!realTimers_ || !next) {
      // Nothing to time: a new timer, a change of the setting or the destructor ends this wait.
      timerCv_.wait(lock);
    } else if (std::chrono::steady_clock::now() < next->realDue) {
      timerCv_.wait_until(lock, next->realDue);
    } else {
      // Set before the next pass, which then removes the timer from the list; the queued closure
      // keeps it alive. If the loop has ended, post refuses it and the callback never runs.
      next->queued = true;
      post([next] {
        if (next->fire()) next->fn();
      });
    }
  }
}

bool HeadlessShell::SystemDark() {
  return read(dark_);
}

std::optional<app::Rect> HeadlessShell::PrimaryWorkArea() {
  return read(workArea_);
}

Status HeadlessShell::OpenURL(const std::string& url) {
  event("OpenURL", {url});
  return locked([&]() -> Status {
    // A failed opening is still reported as an event but is not added to the opened addresses.
    if (openFailure_) return fail(*openFailure_);
    opened_.push_back(url);
    return {};
  });
}

std::string HeadlessShell::Asset(const std::string& path) {
  return locked([&] {
    const auto it = assets_.find(path);
    return it == assets_.end() ? std::string() : it->second;
  });
}

int HeadlessShell::Ask(const app::Question& q) {
  event("Ask", {q.title, q.message, jsonutil::list(q.buttons), q.defaultButton, q.cancel});
  return locked([&] {
    questions_.push_back(q);
    return answer_.value_or(q.cancel);
  });
}

void HeadlessShell::ShowFatal(const std::string& title, const std::string& text) {
  event("ShowFatal", {title, text});
}

// --- Windows ------------------------------------------------------------------------------------

Status HeadlessShell::CreateWindow(Win w, const app::WindowOptions& o) {
  event("CreateWindow", w,
        jsonutil::Json{{"name", o.name},
                       {"title", o.title},
                       {"width", o.width},
                       {"height", o.height},
                       {"hidden", o.hidden},
                       {"always_on_top", o.alwaysOnTop},
                       {"url", o.url}});
  // Only these fields are replaced, so hooks registered before the window is created stay in
  // place.
  onWindow(w, [&](Window& win) {
    win.options = o;
    win.created = true;
    win.visible = !o.hidden;
    win.onTop = o.alwaysOnTop;
    win.url = o.url;
    win.background = o.background;
    win.bounds = app::Rect{0, 0, o.width, o.height};
  });
  return {};
}

void HeadlessShell::OnClosing(Win w, std::function<bool()> fn) {
  onWindow(w, [&](Window& win) { win.closing = std::move(fn); });
}

void HeadlessShell::OnShown(Win w, std::function<void()> fn) {
  onWindow(w, [&](Window& win) { win.shown = std::move(fn); });
}

void HeadlessShell::OnPageGone(Win w, std::function<void(const std::string&)> fn) {
  onWindow(w, [&](Window& win) { win.gone = std::move(fn); });
}

bool HeadlessShell::navigate(Win w, const std::string& url, app::Navigation how) {
  const auto policy = onWindow(w, [](Window& win) { return win.options.navigation; });
  // The policy is asked even for new and script windows, which are then refused whatever it
  // answers. It runs on the calling thread, outside the lock.
  const bool answer = !policy || policy(url, how);
  const bool allowed =
      how != app::Navigation::NewWindow && how != app::Navigation::ScriptWindow && answer;
  if (allowed) onWindow(w, [&](Window& win) { win.url = url; });
  return allowed;
}

app::PermissionAnswer HeadlessShell::permission(Win w, const std::string& origin,
                                                app::Permission p) {
  const auto policy = onWindow(w, [](Window& win) { return win.options.permissions; });
  return policy ? policy(origin, p) : app::PermissionAnswer::Default;
}

void HeadlessShell::endPage(Win w, const std::string& reason) {
  event("PageGone", w, reason);
  deliver(onWindow(w, [](Window& win) { return win.gone; }), reason);
}

void HeadlessShell::Show(Win w) {
  event("Show", w);
  deliver(onWindow(w, [](Window& win) {
    // The hook is due only on the change from hidden to visible. Test and change share one lock,
    // so of two simultaneous calls only one delivers it.
    auto shown = win.visible ? nullptr : win.shown;
    win.visible = true;
    return shown;
  }));
}

void HeadlessShell::Hide(Win w) {
  event("Hide", w);
  onWindow(w, [](Window& win) { win.visible = win.focused = false; });
}

bool HeadlessShell::Visible(Win w) {
  return onWindow(w, [](Window& win) { return win.visible; });
}

bool HeadlessShell::Minimised(Win w) {
  return onWindow(w, [](Window& win) { return win.minimised; });
}

void HeadlessShell::Minimise(Win w) {
  event("Minimise", w);
  onWindow(w, [](Window& win) { win.minimised = true; });
}

void HeadlessShell::Restore(Win w) {
  event("Restore", w);
  onWindow(w, [](Window& win) { win.minimised = false; });
}

void HeadlessShell::ToggleMaximise(Win w) {
  event("ToggleMaximise", w);
  onWindow(w, [](Window& win) { win.maximised = !win.maximised; });
}

void HeadlessShell::Focus(Win w) {
  event("Focus", w);
  locked([&] {
    // Clears the flag on every other record, so at most one window has the focus.
    for (auto& [k, win] : windows_)
      win.focused = k == w;
  });
}

app::Rect HeadlessShell::Bounds(Win w) {
  return onWindow(w, [](Window& win) { return win.bounds; });
}

void HeadlessShell::SetBounds(Win w, app::Rect r) {
  event("SetBounds", w, r.x, r.y, r.width, r.height);
  onWindow(w, [&](Window& win) { win.bounds = r; });
}

std::string HeadlessShell::URL(Win w) {
  return onWindow(w, [](Window& win) { return win.url; });
}

void HeadlessShell::SetURL(Win w, const std::string& url) {
  event("SetURL", w, url);
  const auto policy = onWindow(w, [](Window& win) { return win.options.navigation; });
  // The engine asks the window's policy about the program's own loads too; relative addresses
  // are the program's own origin's.
  if (policy &&
      !policy(url.starts_with("/") ? "dovrel://localhost" + url : url, app::Navigation::Other))
    return;
  onWindow(w, [&](Window& win) { win.url = url; });
}

void HeadlessShell::Reload(Win w) {
  event("Reload", w);
}

void HeadlessShell::SetBackground(Win w, app::Rgba c) {
  event("SetBackground", w, c.r, c.g, c.b, c.a);
  onWindow(w, [&](Window& win) { win.background = c; });
}

void HeadlessShell::SetAlwaysOnTop(Win w, bool on) {
  event("SetAlwaysOnTop", w, on);
  onWindow(w, [&](Window& win) { win.onTop = on; });
}

void HeadlessShell::SetFocusOnShow(Win w, bool take) {
  event("SetFocusOnShow", w, take);
}

void HeadlessShell::Bring(Win w, bool keepOnTop) {
  event("Bring", w, keepOnTop);
  // All changes are made in one locked step, so no reader sees the window shown but not yet
  // focused. It uses windows_ directly because onWindow would lock the mutex a second time.
  deliver(locked([&] {
    auto& win = windows_[w];
    auto shown = win.visible ? nullptr : win.shown;
    win.visible = true;
    win.minimised = false;
    win.onTop = keepOnTop;
    for (auto& [k, other] : windows_)
      other.focused = k == w;
    return shown;
  }));
}

void HeadlessShell::StartMove(Win w) {
  event("StartMove", w);
}

void HeadlessShell::StartResize(Win w, const std::string& edge) {
  event("StartResize", w, edge);
}

void HeadlessShell::Repaint(Win w) {
  event("Repaint", w);
}

Status HeadlessShell::SetOverlay(Win w, const Image& icon) {
  event("SetOverlay", w, icon.width, icon.height);
  // An invalid image leaves the previous overlay in place, whereas SetTrayIcon replaces the icon
  // with an empty one.
  if (!icon.valid()) return fail("rozet görüntüsü bozuk");
  onWindow(w, [&](Window& win) { win.overlay = icon; });
  return {};
}

Status HeadlessShell::SetLauncherBadge(const app::LauncherBadge& b) {
  event("SetLauncherBadge", {b.count, b.countVisible, b.urgent});
  write(launcher_, b);
  return {};
}

// --- Tray ---------------------------------------------------------------------------------------

bool HeadlessShell::TrayAvailable() {
  return read(tray_);
}

void HeadlessShell::SetTrayIcon(const Image& img) {
  event("SetTrayIcon", {img.width, img.height});
  write(trayIcon_, img.valid() ? img : Image());
}

void HeadlessShell::SetTrayTooltip(const std::string& text) {
  event("SetTrayTooltip", {text});
  write(tooltip_, text);
}

void HeadlessShell::SetTrayMenu(std::vector<app::MenuItem> items) {
  jsonutil::Array shown;
  for (const auto& i : items) {
    shown.emplace_back(i.kind == app::MenuItem::Kind::Separator ? std::string("-") : i.text);
  }
  // The texts form a single argument, an array inside the argument array: [["Open", "-", "Quit"]].
  // Items can be moved into menu_ only after the texts have been copied.
  event("SetTrayMenu", jsonutil::Array{jsonutil::Json(std::move(shown))});
  write(menu_, std::move(items));
}

// Changes the mark without running the item's action, unlike pressMenu. An unknown id changes
// nothing.
void HeadlessShell::SetChecked(const std::string& id, bool on) {
  event("SetChecked", {id, on});
  locked([&] {
    for (auto& i : menu_) {
      if (i.id == id) i.checked = on;
    }
  });
}

void HeadlessShell::OnTrayClick(std::function<void()> fn) {
  write(trayClick_, std::move(fn));
}

void HeadlessShell::ShowTray() {
  event("ShowTray");
}

}  // namespace dovrel::headless

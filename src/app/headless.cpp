/*
 * Keeps the program's windows, tray, menu and dialogs as plain records behind one mutex and
 * reports operations to an event handler. Hooks and policies are copied out under the lock and
 * called after it is released, so they may call the shell again; the mutex is not recursive. Work
 * for the UI thread goes through a queue that Run drains, and a second thread waits for real-time
 * timers and hands them to that queue. Both threads sleep on the same condition variable.
 */
#include "app/headless.hpp"

#include <algorithm>
#include <future>

namespace dovrel::app {
namespace {

// The window names used in events: the panel is "main", any other window "call".
const char* winName(Win w) {
  return w == Win::Panel ? "main" : "call";
}

}  // namespace

// One timer, shared by the shell's list and the handle that After returns. The done flag is
// guarded by the shell's mutex and is set once, by whichever comes first: Stop, advance or the
// timer thread. The raw shell pointer means that Stop may only be called while the shell lives.
struct HeadlessShell::Pending : Timer {
  HeadlessShell* shell = nullptr;
  std::chrono::milliseconds due{0};
  std::chrono::steady_clock::time_point realDue;
  std::function<void()> fn;
  bool done = false;

  // True when this call prevented the timer. False means it was stopped before or already taken
  // for firing, in which case its function may still be waiting in the queue and will run.
  bool Stop() override {
    std::lock_guard lock(shell->mu_);
    const bool was = !done;
    done = true;
    return was;
  }
};

HeadlessShell::HeadlessShell() {
  timerThread_ = std::thread([this] { runTimerThread(); });
}

// The timer thread uses the members, so it is joined before they go. A timer function run on that
// thread must not destroy the shell, since the thread would then join itself.
HeadlessShell::~HeadlessShell() {
  {
    std::lock_guard lock(mu_);
    stopTimers_ = true;
  }
  cv_.notify_all();
  timerThread_.join();
}

// Must be called without mu_ held: it takes the lock to copy the handler, then calls the handler
// unlocked so that it can read the shell's state.
void HeadlessShell::event(const std::string& op, nlohmann::json args) {
  EventFn fn;
  {
    std::lock_guard lock(mu_);
    fn = events_;
  }
  if (fn) fn(op, args);
}

// --- Settings and test access ---------------------------------------------------------------

void HeadlessShell::setEvents(EventFn fn) {
  std::lock_guard lock(mu_);
  events_ = std::move(fn);
}
void HeadlessShell::setAnswer(std::optional<int> button) {
  std::lock_guard lock(mu_);
  answer_ = button;
}
// The timer thread is not woken. It reads the flag on its next pass, within about 100 ms while
// idle, and again before it fires anything. Timers already past their real time fire soon after
// switching on.
void HeadlessShell::setRealTimers(bool on) {
  std::lock_guard lock(mu_);
  realTimers_ = on;
}
void HeadlessShell::setInstanceTaken(bool taken) {
  std::lock_guard lock(mu_);
  instanceTaken_ = taken;
}
void HeadlessShell::setWorkArea(std::optional<Rect> area) {
  std::lock_guard lock(mu_);
  workArea_ = area;
}
void HeadlessShell::setTray(bool available) {
  std::lock_guard lock(mu_);
  tray_ = available;
}
void HeadlessShell::setDark(bool dark) {
  std::lock_guard lock(mu_);
  dark_ = dark;
}
void HeadlessShell::setAsset(const std::string& path, std::string bytes) {
  std::lock_guard lock(mu_);
  assets_[path] = std::move(bytes);
}
void HeadlessShell::setOpenFailure(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  openFailure_ = std::move(text);
}

// Gives a copy of the record. A window that was never created gets an empty record with created
// false.
HeadlessShell::Window HeadlessShell::window(Win w) {
  std::lock_guard lock(mu_);
  return windows_[w];
}
std::vector<MenuItem> HeadlessShell::menu() {
  std::lock_guard lock(mu_);
  return menu_;
}
std::string HeadlessShell::tooltip() {
  std::lock_guard lock(mu_);
  return tooltip_;
}
Image HeadlessShell::trayIcon() {
  std::lock_guard lock(mu_);
  return trayIcon_;
}
std::optional<LauncherBadge> HeadlessShell::launcher() {
  std::lock_guard lock(mu_);
  return launcher_;
}
std::vector<std::string> HeadlessShell::opened() {
  std::lock_guard lock(mu_);
  return opened_;
}
std::vector<Question> HeadlessShell::questions() {
  std::lock_guard lock(mu_);
  return questions_;
}

// Marks the due timers done under the lock, then runs them on the calling thread in order of due
// time. The clock jumps the whole step first: with timers at 100 and 300, advance(250) runs the
// first at clock 250, and a 50 ms timer started in it is due at 300, not 150, so it waits for a
// later call.
void HeadlessShell::advance(std::chrono::milliseconds d) {
  std::vector<std::shared_ptr<Pending>> due;
  {
    std::lock_guard lock(mu_);
    clock_ += d;
    for (auto& t : timers_) {
      if (!t->done && t->due <= clock_) {
        t->done = true;
        due.push_back(t);
      }
    }
    std::erase_if(timers_, [](const auto& t) { return t->done; });
  }
  std::sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->due < b->due; });
  for (auto& t : due)
    t->fn();
}

std::size_t HeadlessShell::pendingTimers() {
  std::lock_guard lock(mu_);
  // Stopped timers stay in the list until the next firing clears them, so they are left out of the
  // count here.
  return std::count_if(timers_.begin(), timers_.end(), [](const auto& t) { return !t->done; });
}

// The closing hook returning true keeps the window as it is. Without a hook, or on false, the
// window is only hidden: its record and hooks remain and Show can bring it back.
bool HeadlessShell::closeBySystem(Win w) {
  std::function<bool()> fn;
  {
    std::lock_guard lock(mu_);
    fn = windows_[w].closing;
  }
  event("closeBySystem", {winName(w)});
  if (fn && fn()) return true;
  std::lock_guard lock(mu_);
  windows_[w].visible = false;
  return false;
}

// Runs the handler on the calling thread, unlike pressMenu, which goes through RunOnUI.
void HeadlessShell::clickTray() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = trayClick_;
  }
  if (fn) fn();
}

void HeadlessShell::pressMenu(const std::string& text) {
  std::function<void(bool)> fn;
  bool state = false;
  {
    std::lock_guard lock(mu_);
    for (auto& item : menu_) {
      // Disabled items are passed over, so pressing one does nothing. The action of an item that
      // is not a check item gets false.
      if (item.text != text || !item.enabled) continue;
      if (item.kind == MenuItem::Kind::Check) item.checked = !item.checked;
      state = item.kind == MenuItem::Kind::Check && item.checked;
      fn = item.action;
    }
  }
  if (fn) RunOnUI([&fn, state] { fn(state); });
}

bool HeadlessShell::quitRequested() {
  std::lock_guard lock(mu_);
  return quitRequested_;
}

void HeadlessShell::secondInstance() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = app_.onSecondInstance;
  }
  if (fn) fn();
}

// Does not touch the quit-requested flag. Tasks already queued when a running loop sees the quit
// are still run.
void HeadlessShell::QuitNow() {
  event("QuitNow");
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

// --- Application --------------------------------------------------------------------------------

bool HeadlessShell::ClaimInstance(const std::string& instanceId,
                                  const std::filesystem::path& fallbackDir) {
  event("ClaimInstance", {instanceId, fallbackDir.string()});
  std::lock_guard lock(mu_);
  return !instanceTaken_;
}

// Keeps the options for later: Quit asks their shouldQuit and secondInstance calls their
// onSecondInstance, each read at the time of the call.
Status HeadlessShell::CreateApp(const AppOptions& opts) {
  event("CreateApp", {{"name", opts.name},
                      {"description", opts.description},
                      {"instance", opts.instanceId},
                      {"browser_args", opts.browserArgs},
                      {"disabled_features", opts.disabledFeatures}});
  std::lock_guard lock(mu_);
  app_ = opts;
  return {};
}

void HeadlessShell::OnStarted(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  started_ = std::move(fn);
}

void HeadlessShell::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
  }
  // The loop and the timer thread wait on the same variable, so waking just one could wake the
  // wrong one and leave the task lying.
  cv_.notify_all();
}

Status HeadlessShell::Run() {
  event("Run");
  std::function<void()> started;
  {
    std::lock_guard lock(mu_);
    // Set before the started hook runs, so that RunOnUI inside it calls directly and Quit inside
    // it queues its decision.
    uiThread_ = std::this_thread::get_id();
    running_ = true;
    started = started_;
  }
  if (started) started();
  std::unique_lock lock(mu_);
  // quit_ is never cleared. A quit decided before this point, even in the started hook by QuitNow,
  // means the loop is not entered and queued tasks stay unrun.
  while (!quit_) {
    cv_.wait(lock, [this] { return quit_ || !queue_.empty(); });
    // Empties the queue without looking at quit_: if the first of two queued tasks quits, the
    // second still runs. The lock is dropped around each task so that it can use the shell and
    // queue more.
    while (!queue_.empty()) {
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  running_ = false;
  uiThread_ = {};
  return {};
}

// Reports "Quit", then "QuitRefused" or "QuitAllowed" once decided. The request flag stays set
// after a refusal. Without a shouldQuit hook the quit is allowed.
void HeadlessShell::Quit() {
  event("Quit");
  {
    std::lock_guard lock(mu_);
    quitRequested_ = true;
  }
  auto decide = [this] {
    std::function<bool()> ask;
    {
      std::lock_guard lock(mu_);
      ask = app_.shouldQuit;
    }
    if (ask && !ask()) {
      event("QuitRefused");
      return;
    }
    event("QuitAllowed");
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
  };
  bool loop = false;
  {
    std::lock_guard lock(mu_);
    loop = running_;
  }
  // With the loop running the question is queued even from the UI thread, so it is asked after the
  // current task returns. Without a loop nothing would drain the queue, so it is decided here.
  if (loop) {
    post(decide);
  } else {
    decide();
  }
}

// Returns once fn has run, or once the loop has ended without running it.
void HeadlessShell::RunOnUI(const std::function<void()>& fn) {
  bool direct = false;
  {
    std::lock_guard lock(mu_);
    // Queuing from the UI thread and then waiting would block the very thread that has to run the
    // task.
    direct = !running_ || uiThread_ == std::this_thread::get_id();
  }
  if (direct) {
    fn();
    return;
  }
  // Shared with the queued task, which may outlive this call when the wait is given up. fn can be
  // held by reference: the caller waits while the loop runs, and after the loop has ended the
  // queue is not drained again.
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  post([&fn, done] {
    fn();
    done->set_value();
  });
  // A loop that ends before running it never will: the caller goes on.
  while (fut.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    std::lock_guard lock(mu_);
    if (!running_) return;
  }
}

// Gives the timer two due times, one on the test's clock for advance and one on real time for the
// timer thread. The list holds the timer too, so dropping the returned handle does not cancel it.
TimerPtr HeadlessShell::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto t = std::make_shared<Pending>();
  t->shell = this;
  t->fn = std::move(fn);
  {
    std::lock_guard lock(mu_);
    t->due = clock_ + delay;
    t->realDue = std::chrono::steady_clock::now() + delay;
    timers_.push_back(t);
  }
  // Wakes the timer thread to choose again, as the new timer may be due before the one it waits
  // for.
  cv_.notify_all();
  return t;
}

void HeadlessShell::runTimerThread() {
  std::unique_lock lock(mu_);
  while (!stopTimers_) {
    std::shared_ptr<Pending> next;
    for (auto& t : timers_) {
      // The nearest timer is looked up afresh on every pass, because a wait can end through a new
      // timer, a stop or a queued task as well as by time.
      if (!t->done && (!next || t->realDue < next->realDue)) next = t;
    }
    if (!realTimers_ || !next) {
      cv_.wait_for(lock, std::chrono::milliseconds(100));
      continue;
    }
    if (std::chrono::steady_clock::now() < next->realDue) {
      cv_.wait_until(lock, next->realDue);
      continue;
    }
    // Claimed before the lock is released, so neither Stop nor advance can take it too. next keeps
    // the timer alive after it leaves the list.
    next->done = true;
    std::erase_if(timers_, [](const auto& t) { return t->done; });
    const bool loop = running_;
    lock.unlock();
    // While the loop runs the function belongs on the UI thread; otherwise it runs here, on the
    // timer thread.
    if (loop) {
      post(next->fn);
    } else {
      next->fn();
    }
    lock.lock();
  }
}

bool HeadlessShell::SystemDark() {
  std::lock_guard lock(mu_);
  return dark_;
}

std::optional<Rect> HeadlessShell::PrimaryWorkArea() {
  std::lock_guard lock(mu_);
  return workArea_;
}

// The event is reported for a failed open too, but only successful ones are added to opened().
Status HeadlessShell::OpenURL(const std::string& url) {
  event("OpenURL", {url});
  std::lock_guard lock(mu_);
  if (openFailure_) return fail(*openFailure_);
  opened_.push_back(url);
  return {};
}

// A missing asset gives an empty string, the same as an asset set to empty bytes.
std::string HeadlessShell::Asset(const std::string& path) {
  std::lock_guard lock(mu_);
  const auto it = assets_.find(path);
  return it == assets_.end() ? std::string() : it->second;
}

// Answers at once without blocking. The set answer is returned as it is, not checked against the
// number of buttons.
int HeadlessShell::Ask(const Question& q) {
  event("Ask", {q.title, q.message, q.buttons, q.defaultButton, q.cancel});
  std::lock_guard lock(mu_);
  questions_.push_back(q);
  return answer_.value_or(q.cancel);
}

void HeadlessShell::ShowFatal(const std::string& title, const std::string& text) {
  event("ShowFatal", {title, text});
}

// --- Windows ------------------------------------------------------------------------------------

Status HeadlessShell::CreateWindow(Win w, const WindowOptions& o) {
  event("CreateWindow", {winName(w),
                         {{"name", o.name},
                          {"title", o.title},
                          {"width", o.width},
                          {"height", o.height},
                          {"hidden", o.hidden},
                          {"always_on_top", o.alwaysOnTop},
                          {"url", o.url}}});
  std::lock_guard lock(mu_);
  // Hooks set before the window was created stay in the record. A window created visible does not
  // call its shown hook.
  auto& win = windows_[w];
  win.options = o;
  win.created = true;
  win.visible = !o.hidden;
  win.onTop = o.alwaysOnTop;
  win.url = o.url;
  win.background = o.background;
  win.bounds = Rect{0, 0, o.width, o.height};
  return {};
}

void HeadlessShell::OnClosing(Win w, std::function<bool()> fn) {
  std::lock_guard lock(mu_);
  windows_[w].closing = std::move(fn);
}

void HeadlessShell::OnShown(Win w, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  windows_[w].shown = std::move(fn);
}

void HeadlessShell::OnPageGone(Win w, std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  windows_[w].gone = std::move(fn);
}

bool HeadlessShell::navigate(Win w, const std::string& url, Navigation how) {
  NavigationPolicy policy;
  {
    std::lock_guard lock(mu_);
    policy = windows_[w].options.navigation;
  }
  const bool answer = !policy || policy(url, how);
  // The policy is asked about a new window as well, but the answer for one is always false and the
  // address stays: this window does not go there itself.
  const bool allowed = how != Navigation::NewWindow && answer;
  if (allowed) {
    std::lock_guard lock(mu_);
    windows_[w].url = url;
  }
  return allowed;
}

PermissionAnswer HeadlessShell::permission(Win w, const std::string& origin, Permission p) {
  PermissionPolicy policy;
  {
    std::lock_guard lock(mu_);
    policy = windows_[w].options.permissions;
  }
  return policy ? policy(origin, p) : PermissionAnswer::Default;
}

void HeadlessShell::endPage(Win w, const std::string& reason) {
  event("PageGone", {winName(w), reason});
  std::function<void(const std::string&)> gone;
  {
    std::lock_guard lock(mu_);
    gone = windows_[w].gone;
  }
  if (gone) gone(reason);
}

void HeadlessShell::Show(Win w) {
  event("Show", {winName(w)});
  std::function<void()> shown;
  {
    std::lock_guard lock(mu_);
    auto& win = windows_[w];
    // The shown hook is for the change from hidden to visible, so showing a visible window again
    // does not call it.
    if (!win.visible) shown = win.shown;
    win.visible = true;
  }
  if (shown) shown();
}

void HeadlessShell::Hide(Win w) {
  event("Hide", {winName(w)});
  std::lock_guard lock(mu_);
  windows_[w].visible = false;
  windows_[w].focused = false;
}

bool HeadlessShell::Visible(Win w) {
  std::lock_guard lock(mu_);
  return windows_[w].visible;
}

bool HeadlessShell::Minimised(Win w) {
  std::lock_guard lock(mu_);
  return windows_[w].minimised;
}

void HeadlessShell::Minimise(Win w) {
  event("Minimise", {winName(w)});
  std::lock_guard lock(mu_);
  windows_[w].minimised = true;
}

void HeadlessShell::Restore(Win w) {
  event("Restore", {winName(w)});
  std::lock_guard lock(mu_);
  windows_[w].minimised = false;
}

void HeadlessShell::ToggleMaximise(Win w) {
  event("ToggleMaximise", {winName(w)});
  std::lock_guard lock(mu_);
  windows_[w].maximised = !windows_[w].maximised;
}

void HeadlessShell::Focus(Win w) {
  event("Focus", {winName(w)});
  std::lock_guard lock(mu_);
  // Clears the flag on the other windows in the same step, so at most one window is focused.
  for (auto& [k, win] : windows_)
    win.focused = k == w;
}

Rect HeadlessShell::Bounds(Win w) {
  std::lock_guard lock(mu_);
  return windows_[w].bounds;
}

void HeadlessShell::SetBounds(Win w, Rect r) {
  event("SetBounds", {winName(w), r.x, r.y, r.width, r.height});
  std::lock_guard lock(mu_);
  windows_[w].bounds = r;
}

std::string HeadlessShell::URL(Win w) {
  std::lock_guard lock(mu_);
  return windows_[w].url;
}

void HeadlessShell::SetURL(Win w, const std::string& url) {
  event("SetURL", {winName(w), url});
  NavigationPolicy policy;
  {
    std::lock_guard lock(mu_);
    policy = windows_[w].options.navigation;
  }
  // The engine asks the window's policy about the program's own loads too; relative addresses
  // are the program's own origin's.
  if (policy && !policy(url.starts_with("/") ? "dovrel://localhost" + url : url, Navigation::Other))
    return;
  std::lock_guard lock(mu_);
  windows_[w].url = url;
}

void HeadlessShell::Reload(Win w) {
  event("Reload", {winName(w)});
}

void HeadlessShell::SetBackground(Win w, Rgba c) {
  event("SetBackground", {winName(w), c.r, c.g, c.b, c.a});
  std::lock_guard lock(mu_);
  windows_[w].background = c;
}

void HeadlessShell::SetAlwaysOnTop(Win w, bool on) {
  event("SetAlwaysOnTop", {winName(w), on});
  std::lock_guard lock(mu_);
  windows_[w].onTop = on;
}

// Shows, restores, raises and focuses under one lock, so no reader sees a half-done state, and
// reports one event instead of one for each step.
void HeadlessShell::Bring(Win w, bool keepOnTop) {
  event("Bring", {winName(w), keepOnTop});
  std::function<void()> shown;
  {
    std::lock_guard lock(mu_);
    auto& win = windows_[w];
    if (!win.visible) shown = win.shown;
    win.visible = true;
    win.minimised = false;
    win.onTop = keepOnTop;
    for (auto& [k, other] : windows_)
      other.focused = k == w;
  }
  if (shown) shown();
}

void HeadlessShell::StartMove(Win w) {
  event("StartMove", {winName(w)});
}

void HeadlessShell::StartResize(Win w, const std::string& edge) {
  event("StartResize", {winName(w), edge});
}

void HeadlessShell::Repaint(Win w) {
  event("Repaint", {winName(w)});
}

Status HeadlessShell::SetOverlay(Win w, const Image& icon) {
  event("SetOverlay", {winName(w), icon.width, icon.height});
  // A refused image leaves the earlier overlay in place.
  if (!icon.valid()) return fail("rozet görüntüsü bozuk");
  std::lock_guard lock(mu_);
  windows_[w].overlay = icon;
  return {};
}

Status HeadlessShell::SetLauncherBadge(const LauncherBadge& b) {
  event("SetLauncherBadge", {b.count, b.countVisible, b.urgent});
  std::lock_guard lock(mu_);
  launcher_ = b;
  return {};
}

// --- Tray ---------------------------------------------------------------------------------------

bool HeadlessShell::TrayAvailable() {
  std::lock_guard lock(mu_);
  return tray_;
}

void HeadlessShell::SetTrayIcon(const Image& img) {
  event("SetTrayIcon", {img.width, img.height});
  std::lock_guard lock(mu_);
  // An invalid image clears the icon instead of failing.
  trayIcon_ = img.valid() ? img : Image();
}

void HeadlessShell::SetTrayTooltip(const std::string& text) {
  event("SetTrayTooltip", {text});
  std::lock_guard lock(mu_);
  tooltip_ = text;
}

// The event lists just the texts, with "-" for a separator; the items with their actions are kept
// for pressMenu.
void HeadlessShell::SetTrayMenu(std::vector<MenuItem> items) {
  nlohmann::json shown = nlohmann::json::array();
  for (const auto& i : items) {
    shown.push_back(i.kind == MenuItem::Kind::Separator ? nlohmann::json("-")
                                                        : nlohmann::json(i.text));
  }
  event("SetTrayMenu", {shown});
  std::lock_guard lock(mu_);
  menu_ = std::move(items);
}

// Sets the mark without running the item's action. An unknown id changes nothing.
void HeadlessShell::SetChecked(const std::string& id, bool on) {
  event("SetChecked", {id, on});
  std::lock_guard lock(mu_);
  for (auto& i : menu_) {
    if (i.id == id) i.checked = on;
  }
}

void HeadlessShell::OnTrayClick(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  trayClick_ = std::move(fn);
}

void HeadlessShell::ShowTray() {
  event("ShowTray");
}

}  // namespace dovrel::app

// A shell without a screen: windows are records, the tray and dialogs are reported as events,
// dialogs answer from a setting. Its event loop runs on the thread that calls Run, which is its
// UI thread. bridge-host runs the controller on it; the controller's tests record on it.
//
// While the loop runs it behaves as the Qt shell does: the callbacks it is given (the closing
// and shown hooks, the tray's click and menu actions, timers, the page-gone and second-instance
// actions, the should-quit hook) run on the UI thread, run-and-wait waits for the loop, and Quit
// only queues the question. Once the loop has ended, calls from other threads are dropped.
// Before any loop has run (a test that never calls Run) the calling thread stands for the UI
// thread: everything runs at once where it is called, and real timers wait for a loop.
#pragma once

#include "util/json.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "app/shell.hpp"

namespace dovrel::headless {

class HeadlessShell : public app::Shell {
 public:
  struct Window {
    app::WindowOptions options;
    bool created = false, visible = false, minimised = false, maximised = false;
    bool focused = false, onTop = false;
    app::Rect bounds;
    std::string url;
    app::Rgba background;
    Image overlay;  // the window icon last set; empty: the plain one
    std::function<bool()> closing;
    std::function<void()> shown;
    std::function<void(const std::string&)> gone;
  };

  // Each operation, as its name and arguments, before it takes effect.
  using EventFn = std::function<void(const std::string& op, const jsonutil::Json& args)>;

  HeadlessShell();
  ~HeadlessShell() override;

  // --- Settings -----------------------------------------------------------------------------
  void setEvents(EventFn fn);
  // The button that Ask answers with; none: the question's cancel button.
  void setAnswer(std::optional<int> button);
  // False: timers fire only through advance() (a test's clock).
  void setRealTimers(bool on);
  void setInstanceTaken(bool taken);
  void setWorkArea(std::optional<app::Rect> area);
  void setTray(bool available);
  void setDark(bool dark);
  void setAsset(const std::string& path, std::string bytes);
  // Fails OpenURL with this text.
  void setOpenFailure(std::optional<std::string> text);

  // --- What a test reads or does ----------------------------------------------------------------
  // The system's acts (closing a window, a tray click, a menu item, a page's end, a second
  // launch) reach the hooks on the UI thread, and each waits for them.
  Window window(app::Win w);
  std::vector<app::MenuItem> menu();
  std::string tooltip();
  Image trayIcon();
  std::optional<app::LauncherBadge> launcher();
  std::vector<std::string> opened();
  std::vector<app::Question> questions();
  // Fires the pending timers whose time has come on the test's clock, advanced by `d`, on the
  // calling thread.
  void advance(std::chrono::milliseconds d);
  std::size_t pendingTimers();
  // Closes a window as the system would; true when the close was cancelled.
  bool closeBySystem(app::Win w);
  void clickTray();
  // The window's page asks to go to `url` as the engine would ask: the window's navigation
  // policy answers and, when it allows, the window shows the address. Gives the answer.
  bool navigate(app::Win w, const std::string& url, app::Navigation how);
  // What the window's permission policy answers the origin; Default without a policy.
  app::PermissionAnswer permission(app::Win w, const std::string& origin, app::Permission p);
  // The window's page process ends with `reason`.
  void endPage(app::Win w, const std::string& reason);
  // Presses the menu item with this text: toggles a check item, then runs its action.
  void pressMenu(const std::string& text);
  bool quitRequested();
  void secondInstance();
  // Ends the event loop without asking the should-quit hook.
  void QuitNow();

  // --- Shell ---------------------------------------------------------------------------------
  bool ClaimInstance(const std::string& instanceId,
                     const std::filesystem::path& fallbackDir) override;
  Status CreateApp(const app::AppOptions& opts) override;
  void SetBrowserArgs(std::vector<std::string> args) override;
  void OnStarted(std::function<void()> fn) override;
  Status Run() override;
  void Quit() override;
  void RunOnUI(const std::function<void()>& fn) override;
  app::TimerPtr After(std::chrono::milliseconds delay, std::function<void()> fn) override;
  bool SystemDark() override;
  std::optional<app::Rect> PrimaryWorkArea() override;
  Status OpenURL(const std::string& url) override;
  std::string Asset(const std::string& path) override;
  int Ask(const app::Question& q) override;
  void ShowFatal(const std::string& title, const std::string& text) override;

  Status CreateWindow(app::Win w, const app::WindowOptions& opts) override;
  void OnClosing(app::Win w, std::function<bool()> fn) override;
  void OnShown(app::Win w, std::function<void()> fn) override;
  void OnPageGone(app::Win w, std::function<void(const std::string&)> fn) override;
  void Show(app::Win w) override;
  void Hide(app::Win w) override;
  bool Visible(app::Win w) override;
  bool Minimised(app::Win w) override;
  void Minimise(app::Win w) override;
  void Restore(app::Win w) override;
  void ToggleMaximise(app::Win w) override;
  void Focus(app::Win w) override;
  app::Rect Bounds(app::Win w) override;
  void SetBounds(app::Win w, app::Rect r) override;
  std::string URL(app::Win w) override;
  void SetURL(app::Win w, const std::string& url) override;
  void Reload(app::Win w) override;
  void SetBackground(app::Win w, app::Rgba c) override;
  void SetAlwaysOnTop(app::Win w, bool on) override;
  void Bring(app::Win w, bool keepOnTop) override;
  void SetFocusOnShow(app::Win w, bool take) override;
  void StartMove(app::Win w) override;
  void StartResize(app::Win w, const std::string& edge) override;
  void Repaint(app::Win w) override;
  Status SetOverlay(app::Win w, const Image& icon) override;
  Status SetLauncherBadge(const app::LauncherBadge& b) override;

  bool TrayAvailable() override;
  void SetTrayIcon(const Image& img) override;
  void SetTrayTooltip(const std::string& text) override;
  void SetTrayMenu(std::vector<app::MenuItem> items) override;
  void SetChecked(const std::string& id, bool on) override;
  void OnTrayClick(std::function<void()> fn) override;
  void ShowTray() override;

 private:
  struct Pending;
  // Where a call from this thread runs: where it is, on the loop, or nowhere (the loop ended).
  enum class Route { Here, Loop, Dropped };

  void event(const std::string& op, jsonutil::Json args = jsonutil::Array());
  template <class... A>
  void event(const std::string& op, app::Win w, const A&... args);
  // Runs fn with the state locked.
  template <class F>
  decltype(auto) locked(F&& fn) {
    std::lock_guard lock(mu_);
    return fn();
  }
  template <class F>
  decltype(auto) onWindow(app::Win w, F&& fn) {
    std::lock_guard lock(mu_);
    return fn(windows_[w]);
  }
  // Copies of settings and records, and their replacement, under the lock.
  template <class T>
  T read(const T& field) {
    std::lock_guard lock(mu_);
    return field;
  }
  template <class T, class V>
  void write(T& field, V&& value) {
    std::lock_guard lock(mu_);
    field = std::forward<V>(value);
  }
  // Runs a hook given to the shell on the UI thread and waits for it; nothing without one.
  template <class R, class... P, class... A>
  R deliver(const std::function<R(P...)>& hook, A&&... args);
  Route route();                        // mu_ held
  bool post(std::function<void()> fn);  // mu_ held
  void runTimerThread();

  std::mutex mu_;
  std::condition_variable loopCv_;   // the queue, the end of the loop, finished calls
  std::condition_variable timerCv_;  // the timers and their setting
  EventFn events_;
  std::optional<int> answer_;
  bool realTimers_ = true;
  bool instanceTaken_ = false;
  std::optional<app::Rect> workArea_ = app::Rect{0, 0, 1920, 1040};
  bool tray_ = true;
  bool dark_ = false;
  std::optional<std::string> openFailure_;
  std::map<std::string, std::string> assets_;

  app::AppOptions app_;
  std::vector<std::function<void()>> started_;
  std::map<app::Win, Window> windows_;
  std::vector<app::MenuItem> menu_;
  std::string tooltip_;
  Image trayIcon_;
  std::function<void()> trayClick_;
  std::optional<app::LauncherBadge> launcher_;
  std::vector<std::string> opened_;
  std::vector<app::Question> questions_;

  // The event loop.
  std::thread::id uiThread_;
  bool running_ = false;
  bool ended_ = false;
  bool quit_ = false;
  bool quitRequested_ = false;
  std::deque<std::function<void()>> queue_;

  // Timers, on the test's clock or on real time.
  std::chrono::milliseconds clock_{0};
  std::vector<std::shared_ptr<Pending>> timers_;
  std::thread timerThread_;
  bool stopTimers_ = false;
};

}  // namespace dovrel::headless

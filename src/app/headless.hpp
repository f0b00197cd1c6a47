// A shell without a screen: windows are records, the tray and dialogs are reported as events,
// dialogs answer from a setting. Its event loop runs on the thread that calls Run, which is its
// UI thread. bridge-host runs the controller on it; the controller's tests record on it.
#pragma once

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "app/shell.hpp"

namespace dovrel::app {

class HeadlessShell : public Shell {
 public:
  struct Window {
    WindowOptions options;
    bool created = false, visible = false, minimised = false, maximised = false;
    bool focused = false, onTop = false;
    Rect bounds;
    std::string url;
    Rgba background;
    Image overlay;  // the window icon last set; empty: the plain one
    std::function<bool()> closing;
    std::function<void()> shown;
    std::function<void(const std::string&)> gone;
  };

  // Each operation, as its name and arguments, before it takes effect.
  using EventFn = std::function<void(const std::string& op, const nlohmann::json& args)>;

  HeadlessShell();
  ~HeadlessShell() override;

  // --- Settings -----------------------------------------------------------------------------
  void setEvents(EventFn fn);
  // The button that Ask answers with; none: the question's cancel button.
  void setAnswer(std::optional<int> button);
  // False: timers fire only through fireTimers() (a test's clock).
  void setRealTimers(bool on);
  void setInstanceTaken(bool taken);
  void setWorkArea(std::optional<Rect> area);
  void setTray(bool available);
  void setDark(bool dark);
  void setAsset(const std::string& path, std::string bytes);
  // Fails OpenURL with this text.
  void setOpenFailure(std::optional<std::string> text);

  // --- What a test reads or does ----------------------------------------------------------------
  Window window(Win w);
  std::vector<MenuItem> menu();
  std::string tooltip();
  Image trayIcon();
  std::optional<LauncherBadge> launcher();
  std::vector<std::string> opened();
  std::vector<Question> questions();
  // Fires the pending timers whose time has come on the test's clock, advanced by `d`.
  void advance(std::chrono::milliseconds d);
  std::size_t pendingTimers();
  // Closes a window as the system would; true when the close was cancelled.
  bool closeBySystem(Win w);
  void clickTray();
  // The window's page asks to go to `url` as the engine would ask: the window's navigation
  // policy answers and, when it allows, the window shows the address. Gives the answer.
  bool navigate(Win w, const std::string& url, Navigation how);
  // What the window's permission policy answers the origin; Default without a policy.
  PermissionAnswer permission(Win w, const std::string& origin, Permission p);
  // The window's page process ends with `reason`.
  void endPage(Win w, const std::string& reason);
  // Presses the menu item with this text: toggles a check item first, then runs its action on
  // the UI thread (the calling thread while the event loop does not run).
  void pressMenu(const std::string& text);
  bool quitRequested();
  void secondInstance();
  // Ends the event loop without asking the should-quit hook.
  void QuitNow();

  // --- Shell ---------------------------------------------------------------------------------
  bool ClaimInstance(const std::string& instanceId,
                     const std::filesystem::path& fallbackDir) override;
  Status CreateApp(const AppOptions& opts) override;
  void OnStarted(std::function<void()> fn) override;
  Status Run() override;
  void Quit() override;
  void RunOnUI(const std::function<void()>& fn) override;
  TimerPtr After(std::chrono::milliseconds delay, std::function<void()> fn) override;
  bool SystemDark() override;
  std::optional<Rect> PrimaryWorkArea() override;
  Status OpenURL(const std::string& url) override;
  std::string Asset(const std::string& path) override;
  int Ask(const Question& q) override;
  void ShowFatal(const std::string& title, const std::string& text) override;

  Status CreateWindow(Win w, const WindowOptions& opts) override;
  void OnClosing(Win w, std::function<bool()> fn) override;
  void OnShown(Win w, std::function<void()> fn) override;
  void OnPageGone(Win w, std::function<void(const std::string&)> fn) override;
  void Show(Win w) override;
  void Hide(Win w) override;
  bool Visible(Win w) override;
  bool Minimised(Win w) override;
  void Minimise(Win w) override;
  void Restore(Win w) override;
  void ToggleMaximise(Win w) override;
  void Focus(Win w) override;
  Rect Bounds(Win w) override;
  void SetBounds(Win w, Rect r) override;
  std::string URL(Win w) override;
  void SetURL(Win w, const std::string& url) override;
  void Reload(Win w) override;
  void SetBackground(Win w, Rgba c) override;
  void SetAlwaysOnTop(Win w, bool on) override;
  void Bring(Win w, bool keepOnTop) override;
  void StartMove(Win w) override;
  void StartResize(Win w, const std::string& edge) override;
  void Repaint(Win w) override;
  Status SetOverlay(Win w, const Image& icon) override;
  Status SetLauncherBadge(const LauncherBadge& b) override;

  bool TrayAvailable() override;
  void SetTrayIcon(const Image& img) override;
  void SetTrayTooltip(const std::string& text) override;
  void SetTrayMenu(std::vector<MenuItem> items) override;
  void SetChecked(const std::string& id, bool on) override;
  void OnTrayClick(std::function<void()> fn) override;
  void ShowTray() override;

 private:
  struct Pending;
  void event(const std::string& op, nlohmann::json args = nlohmann::json::array());
  void post(std::function<void()> fn);
  void runTimerThread();

  std::mutex mu_;
  std::condition_variable cv_;
  EventFn events_;
  std::optional<int> answer_;
  bool realTimers_ = true;
  bool instanceTaken_ = false;
  std::optional<Rect> workArea_ = Rect{0, 0, 1920, 1040};
  bool tray_ = true;
  bool dark_ = false;
  std::optional<std::string> openFailure_;
  std::map<std::string, std::string> assets_;

  AppOptions app_;
  std::function<void()> started_;
  std::map<Win, Window> windows_;
  std::vector<MenuItem> menu_;
  std::string tooltip_;
  Image trayIcon_;
  std::function<void()> trayClick_;
  std::optional<LauncherBadge> launcher_;
  std::vector<std::string> opened_;
  std::vector<Question> questions_;

  // The event loop.
  std::thread::id uiThread_;
  bool running_ = false;
  bool quit_ = false;
  bool quitRequested_ = false;
  std::deque<std::function<void()>> queue_;

  // Timers, on the test's clock or on real time.
  std::chrono::milliseconds clock_{0};
  std::vector<std::shared_ptr<Pending>> timers_;
  std::thread timerThread_;
  bool stopTimers_ = false;
};

}  // namespace dovrel::app

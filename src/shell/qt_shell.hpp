// The desktop shell of the program on Qt: Widgets windows with a web view each, the tray, dialogs,
// timers and the event loop. Only forward declarations of Qt types appear here.
#pragma once

#include <memory>
#include <string>

#include "app/shell.hpp"

class QWidget;
class QWebEnginePage;

namespace dovrel::shell {

class QtShell final : public app::Shell {
 public:
  // Must run before the program starts any thread: it sets environment variables that the toolkit
  // and the engine read later.
  QtShell();
  // Tears down in a fixed order: the launch channel and UI calls stop first, then windows, tray,
  // engine and application go, since a page must not outlive its profile.
  ~QtShell() override;
  QtShell(const QtShell&) = delete;
  QtShell& operator=(const QtShell&) = delete;

  // Hands over whatever SetLaunchLink stored last, so the link has to be set before this call.
  bool ClaimInstance(const std::string& instanceId,
                     const std::filesystem::path& fallbackDir) override;
  // An empty link is stored as "show", which the running instance treats as a plain second launch
  // instead of a line to open.
  void SetLaunchLink(const std::string& link) override;
  Status CreateApp(const app::AppOptions& opts) override;
  // The engine takes its arguments once: a call after they were given changes the stored list but
  // no longer reaches the engine.
  void SetBrowserArgs(std::vector<std::string> args) override;
  // Once the held hooks have been released, a late one is queued for the loop instead of being
  // kept.
  void OnStarted(std::function<void()> fn) override;
  // Blocks until the loop ends; a non-zero exit code comes back as an error.
  Status Run() override;
  // Only posts the request; shouldQuit can still refuse it when it runs.
  void Quit() override;
  void RunOnUI(const std::function<void()>& fn) override;
  app::TimerPtr After(std::chrono::milliseconds delay, std::function<void()> fn) override;
  // Without a desktop preference the palette's window colour decides: lightness 127 counts as
  // dark, 128 as light.
  bool SystemDark() override;
  std::optional<app::Rect> PrimaryWorkArea() override;
  Status OpenURL(const std::string& url) override;
  // Gives an empty string for an empty path, one containing "..", or a file that cannot be opened.
  std::string Asset(const std::string& path) override;
  // Returns the index of the clicked button, or q.cancel when none was clicked.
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
  void SetTrayIcon(const Image& icon) override;
  void SetTrayTooltip(const std::string& text) override;
  void SetTrayMenu(std::vector<app::MenuItem> items) override;
  void SetChecked(const std::string& id, bool on) override;
  void OnTrayClick(std::function<void()> fn) override;
  void ShowTray() override;

  bool NotificationsAvailable() override;
  std::string NotificationServerName() override;
  Result<std::uint32_t> ShowNotification(const app::Notice& n) override;
  void CloseNotification(std::uint32_t id) override;
  void OnNotificationEvents(app::NoticeEvents ev) override;

  Status OwnMediaPlayer(const app::MediaKeys& keys) override;
  void SetPlaybackStatus(const std::string& status) override;
  void SetPlayerTrack(const std::string& title, const std::string& artist) override;
  void ReleaseMediaPlayer() override;

  // For tests and diagnostics, on the UI thread only: the window's widget and page (null before
  // the window exists).
  QWidget* widget(app::Win w);
  QWebEnginePage* page(app::Win w);

  struct Impl;

 private:
  // Impl is incomplete here, so the destructor has to be defined where Impl is complete.
  std::unique_ptr<Impl> impl_;
};

}  // namespace dovrel::shell

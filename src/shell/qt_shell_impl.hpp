// What the Qt shell holds, shared by the files its operations are cut into: qt_shell.cpp (the
// application, the engine and the event loop), qt_shell_windows.cpp (the windows) and
// qt_shell_desktop.cpp (tray, notifications, media player, badges).
#pragma once

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/dark_pages.hpp"
#include "shell/engine.hpp"
#include "shell/icons.hpp"
#include "shell/platform.hpp"
#include "shell/qt_shell.hpp"
#include "shell/tray.hpp"
#include "shell/ui_thread.hpp"
#include "shell/window.hpp"

namespace dovrel::shell {

inline QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

struct QtShell::Impl {
  std::unique_ptr<platform::Instance> instance = platform::newInstance();
  std::string launch = "show";  // the line a later launch hands over
  app::AppOptions opts;
  AppArgs args;  // the application's command line, the engine's arguments in it
  std::unique_ptr<QApplication> app;
  UiThread ui;
  Engine engine;
  bool engineQueued = false;
  std::vector<std::string> browserArgs;
  platform::ProcessStart processStart;
  bool userFlags = false;   // the user set the engine's variable before the start
  bool flagsGiven = false;  // the engine's arguments are in the command line
  bool softwareDrawing = false;  // pages drawn without OpenGL (drawing.hpp)
  std::array<std::unique_ptr<ShellWindow>, 2> windows;
  std::array<std::function<bool()>, 2> closing;
  std::array<std::function<void()>, 2> shown;
  std::array<std::function<void(const std::string&)>, 2> gone;
  QIcon appIcon;
  QImage appImage;
  IconCache icons;                       // the badges' and the tray's pictures
  platform::Notices* notices = nullptr;  // owned by the application object
  app::NoticeEvents noticeEvents;        // until the client exists
  platform::Player* player = nullptr;    // owned by the application object
  std::unique_ptr<Tray> tray;
  std::unique_ptr<DarkPages> darkPages;  // while the event loop runs
  std::vector<std::function<void()>> started;
  bool startedRun = false;  // the start hooks have run; later ones run at once

  void holdStarted();
  void runStarted();
  void giveEngineArgs();
  void startEngine();
  void watchInstance();

  ShellWindow* win(app::Win w) { return windows[static_cast<size_t>(w)].get(); }

  // Runs fn with the window on the UI thread; nothing when the window does not exist.
  void withWindow(app::Win w, const std::function<void(ShellWindow&)>& fn) {
    ui.run([&] {
      if (auto* window = win(w)) fn(*window);
    });
  }
  template <class T>
  T fromWindow(app::Win w, const std::function<T(ShellWindow&)>& fn, T fallback = T{}) {
    T out = fallback;
    withWindow(w, [&](ShellWindow& window) { out = fn(window); });
    return out;
  }

  Tray& ensureTray() {
    if (!tray) tray = std::make_unique<Tray>(app.get(), appIcon);
    return *tray;
  }
};

}  // namespace dovrel::shell

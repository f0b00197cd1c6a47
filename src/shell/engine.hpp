// The web engine of the windows: the persistent profile, the handler of the program's own
// scheme, and the web pages' notifications. It starts on the first event loop turn after the
// windows are made (or at once for whoever needs a page before that).
#pragma once

#include <QString>
#include <array>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class QWebEngineProfile;

namespace dovrel::shell {

class SchemeHandler;
class ShellWindow;

// The variable whose line the engine takes its arguments from when it starts. A user who sets it
// has it stand instead of the program's arguments, as the engine's own rule has it.
inline constexpr const char* kFlagsVariable = "QTWEBENGINE_CHROMIUM_FLAGS";

// The variable that opens the engine's remote debugging port.
inline constexpr const char* kRemoteDebugging = "QTWEBENGINE_REMOTE_DEBUGGING";

// Whether a build of `buildType` honours kRemoteDebugging: every build but a Release one, and
// a Release one configured with DOVREL_DEVTOOLS (`devtools`). Through the port any local user
// could read the windows' addresses, the page key among them, and drive the pages.
bool remoteDebuggingAllowed(std::string_view buildType, bool devtools);

// The application's command line, which the engine reads its arguments from as it starts: the
// program's name, then "--webEngineArgs" and the engine's arguments once they are given. The
// toolkit reads the array it was made with whenever it is asked for its arguments, so the array
// never moves and has room for the arguments from the start; nothing of this is in the
// environment, which the processes the program starts inherit.
class AppArgs {
 public:
  // The most arguments the engine can be given.
  static constexpr std::size_t kRoom = 512;

  AppArgs();
  AppArgs(const AppArgs&) = delete;
  AppArgs& operator=(const AppArgs&) = delete;

  int& argc() { return argc_; }
  char** argv() { return argv_.data(); }
  // Gives the engine `args` (empty ones skipped), once, before it starts; gives those that
  // found no room.
  std::vector<std::string> giveEngine(const std::vector<std::string>& args);

 private:
  std::deque<std::string> store_;  // the texts, which never move either
  std::array<char*, kRoom + 3> argv_{};
  int argc_ = 0;
};

// The engine's arguments: the program's, its disabled features, and the renderer prefix that
// takes the insecure origins to the renderers, with the sandbox off (renderer_prefix.hpp).
std::vector<std::string> engineArgs(const std::vector<std::string>& browserArgs,
                                    const std::vector<std::string>& disabledFeatures);

class Engine {
 public:
  // Shows a web page's notification (title, text).
  using Notify = std::function<void(const QString& title, const QString& text)>;

  Engine() = default;
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool running() const { return profile_ != nullptr; }
  void start(Notify notify);
  // Gives the window its view on the profile; the engine must be running.
  void attach(ShellWindow& window);
  // Ends the profile; every page must be gone before.
  void stop();

 private:
  QWebEngineProfile* profile_ = nullptr;
  SchemeHandler* scheme_ = nullptr;
};

}  // namespace dovrel::shell

// The web engine of the windows: the persistent profile, the handler of the program's own
// scheme, and the web pages' notifications. It starts on the first event loop turn after the
// windows are made (or at once for whoever needs a page before that).
#pragma once

#include <QString>
#include <functional>
#include <string>
#include <vector>

class QWebEngineProfile;

namespace dovrel::shell {

class SchemeHandler;
class ShellWindow;

// The variable whose line the engine takes its arguments from when it starts.
inline constexpr const char* kFlagsVariable = "QTWEBENGINE_CHROMIUM_FLAGS";

// The engine's arguments as that line: blank-separated, an argument with blanks in double
// quotes. An argument with a double quote cannot be carried and is left out, into `left`.
struct FlagsLine {
  std::string line;
  std::vector<std::string> left;
};
FlagsLine flagsLine(const std::vector<std::string>& args);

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

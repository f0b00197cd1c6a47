// The web engine of the windows: the persistent profile, the handler of the program's own
// scheme, and the web pages' notifications. It starts on the first event loop turn after the
// windows are made (or at once for whoever needs a page before that).
#pragma once

#include <QString>
#include <functional>

class QWebEngineProfile;

namespace dovrel::shell {

class SchemeHandler;
class ShellWindow;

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

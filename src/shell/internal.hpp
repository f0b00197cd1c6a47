// Qt classes of the shell, seen only by the shell's own files.
#pragma once

#include <QCloseEvent>
#include <QPointer>
#include <QShowEvent>
#include <QWebEnginePage>
#include <QWebEngineUrlSchemeHandler>
#include <QWebEngineView>
#include <QWidget>
#include <functional>

#include "app/shell.hpp"

namespace dovrel::shell {

class QtShell;

// The origin of the program's own pages.
inline constexpr const char* kScheme = "dovrel";
inline constexpr const char* kOrigin = "dovrel://localhost/";

// Serves the embedded folder at the root of the program's own origin, and the window-control
// module at "/_shell/window.js".
class SchemeHandler final : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// A frameless top-level window holding one web view. The window exists from the start; its
// view comes with the web engine (attach), which starts once the event loop runs, so that
// nothing before the loop waits for the engine. Until then the window keeps the address and the
// background colour it is given.
class ShellWindow final : public QWidget {
  Q_OBJECT
 public:
  explicit ShellWindow(const app::WindowOptions& opts);
  ~ShellWindow() override;

  // Creates the view on `profile` and loads the address kept so far.
  void attach(QWebEngineProfile* profile);
  QWebEngineView* view() const { return view_; }
  QWebEnginePage* page() const { return view_ ? view_->page() : nullptr; }
  bool resizable() const { return resizable_; }

  // The address the view shows, or the one it will load once it exists.
  QUrl url() const;
  void setUrl(const QUrl& url);
  void setBackground(const QColor& c);

  std::function<bool()> closing;
  std::function<void()> shown;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  QWebEngineView* view_ = nullptr;
  bool resizable_ = true;
  QUrl pendingUrl_;
  QColor background_;
};

// What the window-control module calls over the web channel. Only pages of the program's own
// origin are obeyed.
class WindowControl final : public QObject {
  Q_OBJECT
 public:
  WindowControl(QtShell& shell, app::Win win, ShellWindow& window)
      : QObject(&window), shell_(shell), win_(win), window_(window) {}

  Q_INVOKABLE void minimise();
  Q_INVOKABLE void toggleMaximise();
  Q_INVOKABLE void hide();
  Q_INVOKABLE void close();
  Q_INVOKABLE void startMove();
  Q_INVOKABLE void startResize(const QString& edge);

 private:
  bool ownPage() const;
  QtShell& shell_;
  app::Win win_;
  ShellWindow& window_;
};

// A page that copies its console messages to standard error when DOVREL_PAGE_CONSOLE is set.
class ShellPage final : public QWebEnginePage {
  Q_OBJECT
 public:
  using QWebEnginePage::QWebEnginePage;

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;
};

}  // namespace dovrel::shell

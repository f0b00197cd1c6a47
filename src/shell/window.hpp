// A frameless top-level window holding one web view, with the operations the shell performs on
// it, and the window-control object that the program's own pages reach over the web channel.
#pragma once

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QShowEvent>
#include <QWebEngineView>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <string>

#include "app/shell.hpp"

class QWebEngineProfile;

namespace dovrel::shell {

// The window exists from the start; its view comes with the web engine (attach), which starts
// once the event loop runs, so that nothing before the loop waits for the engine. Until then the
// window keeps the address and the background colour it is given, and a window shown meanwhile
// counts as shown but reaches the screen only with its view (see attach).
class ShellWindow final : public QWidget {
  Q_OBJECT
 public:
  explicit ShellWindow(const app::WindowOptions& opts);
  ~ShellWindow() override;

  // Creates the view and its page on `profile` and loads the address kept so far.
  void attach(QWebEngineProfile* profile);
  QWebEngineView* view() const { return view_; }
  QWebEnginePage* page() const { return view_ ? view_->page() : nullptr; }

  // The address the view shows, or the one it will load once it exists.
  QUrl url() const;
  void setUrl(const QUrl& url);
  void setBackground(const QColor& c);

  void minimise();
  void restore();
  void toggleMaximise();
  void setOnTop(bool on);
  // Restores, shows, raises and activates; stays above others only with keepOnTop.
  void bring(bool keepOnTop);
  // Whether showing and bringing the window gives it the keyboard focus (the default).
  void setFocusOnShow(bool take);
  void focusPage();
  app::Rect bounds() const;
  void setBounds(const app::Rect& r);
  void startMove();
  // "n-resize" … "nw-resize"; any other name does nothing.
  void startResize(const std::string& edge);
  void repaintNow();
  // Runs `fn` once the page has painted (for a page with nothing to paint, once it has drawn
  // its frames for a while), asked in a script world of the program's own; never when the page
  // has drawn nothing within ten seconds.
  void afterFirstPaint(std::function<void()> fn);
  // The operator pressed a mouse button or a key in the window (the shell's input watch).
  void markInput() { lastInput_.start(); }
  bool recentInput() const;
  // Shown to the operator (a window being drawn off the screen, see below, is not).
  bool onScreen() const { return (isVisible() && !drawingOffScreen_) || showWithView_; }
  void setVisible(bool visible) override;

  // The controller's hooks: asked when the system closes the window (true cancels), told when
  // it is shown and when its page's process ended abnormally.
  std::function<bool()> closing;
  std::function<void()> shown;
  std::function<void(const std::string& reason)> pageGone;
  // The shell's: told once, when the view's first load has finished, loaded or not; and asked
  // before the drawing off the screen, which waits while it answers true.
  std::function<void()> firstLoadEnded;
  std::function<bool()> holdDrawing;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;
  // A window that starts hidden has its first page drawn once off the screen, so that its first
  // showing does not wait for the view's drawing surfaces and the page's first frame.
  void drawOffScreenWhenFree();
  void drawOffScreen();
  void endOffScreen();
  // Asks the page `script` (in a script world of the program's own, which the page's scripts
  // cannot reach) every `every` ms, and at once when `now`, until it answers true, then runs
  // `done`; `giveUp`, asked before each asking, ends the asking when true.
  void askUntil(const QString& script, int every, bool now, std::function<bool()> giveUp,
                std::function<void()> done);

 private:
  app::PermissionPolicy permissions_;
  app::NavigationPolicy navigation_;
  QWebEngineView* view_ = nullptr;
  bool resizable_ = true;
  bool focusOnShow_ = true;
  QPointer<QObject> bringWhenExposed_;  // a bring asked again at the window's exposure
  QUrl pendingUrl_;
  QColor background_;
  QElapsedTimer lastInput_;
  bool drawingOffScreen_ = false;
  bool firstLoaded_ = false;
  bool firstLoadEnded_ = false;
  bool showWithView_ = false;  // shown before the view existed: reaches the screen with it
};

// Marks the shell window that a mouse press or a key press went to (an application-wide event
// filter: the web view's input goes to widgets inside the window).
class InputWatch final : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;
};

// What the window-control module calls over the web channel. Only pages of the program's own
// origin are obeyed; hiding and closing go through the window's closing hook, like the system's
// close.
class WindowControl final : public QObject {
  Q_OBJECT
 public:
  explicit WindowControl(ShellWindow& window) : QObject(&window), window_(window) {}

  Q_INVOKABLE void minimise();
  Q_INVOKABLE void toggleMaximise();
  Q_INVOKABLE void hide();
  Q_INVOKABLE void close();
  Q_INVOKABLE void startMove();
  Q_INVOKABLE void startResize(const QString& edge);

 private:
  bool ownPage() const;
  ShellWindow& window_;
};

}  // namespace dovrel::shell

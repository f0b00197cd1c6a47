#include "shell/window.hpp"

#include <QApplication>
#include <QColor>
#include <QMenu>
#include <QPalette>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineScript>
#include <QWindow>
#include <map>
#include <utility>

#include "shell/linux/raise_x11.hpp"
#include "shell/page.hpp"
#include "shell/scheme.hpp"

namespace dovrel::shell {

namespace {

// A window mapped without the focus is stacked below the focused one by some window managers
// (GNOME's) as they show it, after the requests that brought it: asked once more as it is
// first drawn on the screen.
class BringWhenExposed final : public QObject {
 public:
  BringWhenExposed(QWindow* window, bool keepOnTop) : QObject(window), keepOnTop_(keepOnTop) {
    window->installEventFilter(this);
  }
  bool eventFilter(QObject* watched, QEvent* e) override {
    auto* window = qobject_cast<QWindow*>(watched);
    if (e->type() == QEvent::Expose && window && window->isExposed()) {
      x11::bringToFront(window, keepOnTop_, false, false);
      window->removeEventFilter(this);
      deleteLater();
    }
    return false;
  }

 private:
  bool keepOnTop_;
};

// How long after a press a link that the page follows counts as clicked by the operator.
constexpr qint64 kUserActionTime = 1500;  // ms
// The drawing off the screen: how often the page is asked whether it has painted, how long the
// window stays drawn after that (the frames after the first), and the longest it takes.
constexpr int kPaintCheck = 100;          // ms
constexpr int kAfterPaint = 300;          // ms
constexpr int kOffScreenLongest = 15000;  // ms
constexpr int kPopupRecheck = 250;        // ms
// How often a page is asked whether it has painted, and for how long: a page that draws no frame
// (its window hidden meanwhile) is no longer asked after that.
constexpr int kFrameCheck = 16;        // ms
constexpr int kFramesLongest = 10000;  // ms

// True once the page has painted (its first paint is timed when it reaches the screen).
const QString kHasPainted = QStringLiteral("performance.getEntriesByType('paint').length > 0");
// The same, or, for a page that paints nothing to time, true once it has drawn
// kFramesWithoutPaint frames from its first asking on.
constexpr int kFramesWithoutPaint = 30;
const QString kPainted = QStringLiteral(R"((() => {
  if (%1) return true;
  if (window.__dovrelFrames === undefined) {
    window.__dovrelFrames = 0;
    const count = () => { if (++window.__dovrelFrames < %2) requestAnimationFrame(count); };
    requestAnimationFrame(count);
  }
  return window.__dovrelFrames >= %2;
})())")
                             .arg(kHasPainted)
                             .arg(kFramesWithoutPaint);

Qt::Edges edgesOf(const std::string& edge) {
  static const std::map<std::string, Qt::Edges> kEdges = {
      {"w-resize", Qt::LeftEdge},
      {"e-resize", Qt::RightEdge},
      {"n-resize", Qt::TopEdge},
      {"nw-resize", Qt::TopEdge | Qt::LeftEdge},
      {"ne-resize", Qt::TopEdge | Qt::RightEdge},
      {"s-resize", Qt::BottomEdge},
      {"sw-resize", Qt::BottomEdge | Qt::LeftEdge},
      {"se-resize", Qt::BottomEdge | Qt::RightEdge},
  };
  auto it = kEdges.find(edge);
  return it == kEdges.end() ? Qt::Edges() : it->second;
}

// The context menu of a page: none on the program's own pages; elsewhere only the edit actions,
// in Turkish, where text is selected or editable (the engine's own menu is English and offers
// going back, reloading, saving the page and its source, none of which a panel should).
void showEditMenu(QWebEngineView& view, const QPoint& at) {
  QWebEngineContextMenuRequest* request = view.lastContextMenuRequest();
  if (!request || view.url().scheme() == QLatin1String(kScheme)) return;
  const bool editable = request->isContentEditable();
  if (!editable && request->selectedText().isEmpty()) return;
  const auto flags = request->editFlags();
  struct Item {
    QWebEnginePage::WebAction action;
    const char* text;
    QWebEngineContextMenuRequest::EditFlag flag;
    bool onlyEditable;
  };
  const Item items[] = {
      {QWebEnginePage::Cut, "Kes", QWebEngineContextMenuRequest::CanCut, true},
      {QWebEnginePage::Copy, "Kopyala", QWebEngineContextMenuRequest::CanCopy, false},
      {QWebEnginePage::Paste, "Yapıştır", QWebEngineContextMenuRequest::CanPaste, true},
      {QWebEnginePage::SelectAll, "Tümünü seç", QWebEngineContextMenuRequest::CanSelectAll, true},
  };
  auto* menu = new QMenu(&view);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (const auto& item : items) {
    if (item.onlyEditable && !editable) continue;
    QAction* a = menu->addAction(QString::fromUtf8(item.text));
    a->setEnabled(flags.testFlag(item.flag));
    QObject::connect(a, &QAction::triggered, &view,
                     [&view, action = item.action] { view.page()->triggerAction(action); });
  }
  menu->popup(view.mapToGlobal(at));
}

}  // namespace

ShellWindow::ShellWindow(const app::WindowOptions& opts)
    : permissions_(opts.permissions), navigation_(opts.navigation), resizable_(opts.resizable) {
  Qt::WindowFlags flags = Qt::Window;
  if (opts.frameless) flags |= Qt::FramelessWindowHint;
  if (opts.alwaysOnTop) flags |= Qt::WindowStaysOnTopHint;
  setWindowFlags(flags);
  setObjectName(QString::fromStdString(opts.name));
  setWindowTitle(QString::fromStdString(opts.title));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  const int w = opts.width > 0 ? opts.width : 800, h = opts.height > 0 ? opts.height : 600;
  if (opts.resizable) {
    resize(w, h);
    if (opts.minWidth > 0 || opts.minHeight > 0) setMinimumSize(opts.minWidth, opts.minHeight);
  } else {
    setFixedSize(w, h);
  }
}

ShellWindow::~ShellWindow() = default;

void ShellWindow::attach(QWebEngineProfile* profile) {
  if (view_) return;
  view_ = new QWebEngineView(this);
  PagePolicies policies{permissions_, navigation_,
                        [this](const std::string& reason) {
                          if (pageGone) pageGone(reason);
                        },
                        [this] { return recentInput(); }};
  auto* page = new ShellPage(profile, std::move(policies), view_);
  view_->setPage(page);
  view_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(view_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { showEditMenu(*view_, at); });
  auto* channel = new QWebChannel(page);
  channel->registerObject(QStringLiteral("dovrelWindow"), new WindowControl(*this));
  page->setWebChannel(channel);
  if (background_.isValid()) page->setBackgroundColor(background_);
  layout()->addWidget(view_);
  // Only the first page: a window shown before it has loaded needs none of this.
  connect(view_, &QWebEngineView::loadFinished, this, [this](bool ok) {
    if (!std::exchange(firstLoadEnded_, true) && firstLoadEnded) firstLoadEnded();
    if (!ok || std::exchange(firstLoaded_, true)) return;
    drawOffScreenWhenFree();
  });
  if (!pendingUrl_.isEmpty()) view_->setUrl(std::exchange(pendingUrl_, QUrl()));
  // A window shown before its view existed reaches the screen only now, with its view and after
  // its page's address, as a view made before its window is shown: on the screen already, the
  // window takes the UI thread longer (the address given to a shown window's view alone takes
  // several times as long), ahead of the page's navigation, which waits for the UI thread.
  if (std::exchange(showWithView_, false)) QWidget::setVisible(true);
}

void ShellWindow::drawOffScreenWhenFree() {
  if (isVisible()) return;  // shown meanwhile: drawn on the screen
  // Showing a top-level window, even one kept off the screen, closes the open popup (the tray's
  // menu, a list opened in a page) and with it the keyboard the operator is using there: the
  // drawing waits until none is open.
  // It also waits while the shell holds it (the panel's first page is still on its way).
  if (QApplication::activePopupWidget() || (holdDrawing && holdDrawing())) {
    QTimer::singleShot(kPopupRecheck, this, [this] { drawOffScreenWhenFree(); });
    return;
  }
  drawOffScreen();
}

void ShellWindow::drawOffScreen() {
  drawingOffScreen_ = true;
  setAttribute(Qt::WA_DontShowOnScreen, true);
  QWidget::setVisible(true);
  // Until the page has painted, however long the engine takes on a busy machine.
  QElapsedTimer since;
  since.start();
  askUntil(
      kHasPainted, kPaintCheck, false,
      [this, since] {
        if (drawingOffScreen_ && since.elapsed() <= kOffScreenLongest) return false;
        if (drawingOffScreen_) endOffScreen();
        return true;
      },
      [this] {
        QTimer::singleShot(kAfterPaint, this, [this] {
          if (drawingOffScreen_) endOffScreen();
        });
      });
}

void ShellWindow::afterFirstPaint(std::function<void()> fn) {
  QElapsedTimer since;
  since.start();
  askUntil(
      kPainted, kFrameCheck, true, [since] { return since.elapsed() > kFramesLongest; },
      std::move(fn));
}

void ShellWindow::askUntil(const QString& script, int every, bool now, std::function<bool()> giveUp,
                           std::function<void()> done) {
  QPointer<QTimer> check = new QTimer(this);
  const auto ask = [this, check, script, giveUp = std::move(giveUp), done = std::move(done)] {
    if (!check) return;
    if (giveUp()) {
      check->stop();
      check->deleteLater();
      return;
    }
    if (!page()) return;
    page()->runJavaScript(script, QWebEngineScript::ApplicationWorld,
                          [check, done](const QVariant& v) {
                            if (!v.toBool() || !check || !check->isActive()) return;
                            check->stop();
                            check->deleteLater();
                            done();
                          });
  };
  connect(check, &QTimer::timeout, this, ask);
  check->start(every);
  if (now) ask();
}

void ShellWindow::endOffScreen() {
  drawingOffScreen_ = false;
  QWidget::setVisible(false);
  setAttribute(Qt::WA_DontShowOnScreen, false);
}

void ShellWindow::setVisible(bool visible) {
  // Shown or hidden for real meanwhile: the drawing off the screen ends first.
  if (drawingOffScreen_) endOffScreen();
  if (!view_) {
    showWithView_ = visible;
    return;
  }
  QWidget::setVisible(visible);
}

QUrl ShellWindow::url() const {
  return view_ ? view_->url() : pendingUrl_;
}

void ShellWindow::setUrl(const QUrl& url) {
  if (view_)
    view_->setUrl(url);
  else
    pendingUrl_ = url;
}

void ShellWindow::setBackground(const QColor& c) {
  background_ = c;
  if (view_) view_->page()->setBackgroundColor(c);
  QPalette p = palette();
  p.setColor(QPalette::Window, c);
  setPalette(p);
  setAutoFillBackground(true);
}

void ShellWindow::minimise() {
  showMinimized();
}

void ShellWindow::restore() {
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
}

void ShellWindow::toggleMaximise() {
  if (isMaximized())
    showNormal();
  else
    showMaximized();
}

void ShellWindow::setOnTop(bool on) {
  if (windowFlags().testFlag(Qt::WindowStaysOnTopHint) == on) return;
  Qt::WindowFlags flags = windowFlags();
  flags.setFlag(Qt::WindowStaysOnTopHint, on);
  if (QWindow* h = windowHandle()) {
    // Changing the widget's flags would hide and re-create the window: tell the window system
    // directly and keep the widget's record in step.
    overrideWindowFlags(flags);
    h->setFlags(flags);
  } else {
    setWindowFlags(flags);
  }
}

void ShellWindow::bring(bool keepOnTop) {
  restore();
  setOnTop(keepOnTop);
  // Without the focus only the window manager is asked (see x11::bringToFront): a raise of
  // the window's own would cost the ring its banner on GNOME.
  if (focusOnShow_) {
    raise();
    activateWindow();
  }
  if (QWindow* h = windowHandle()) {
    if (focusOnShow_) h->requestActivate();
    // Window managers that prevent focus stealing let the requests above through only for the
    // window the user works in: ask again as a pager would.
    x11::bringToFront(h, keepOnTop, focusOnShow_, focusOnShow_);
    if (!focusOnShow_ && !h->isExposed() && !bringWhenExposed_)
      bringWhenExposed_ = new BringWhenExposed(h, keepOnTop);
  }
}

void ShellWindow::setFocusOnShow(bool take) {
  focusOnShow_ = take;
  // Mapped with a user time of zero: the window manager leaves the focus where it is.
  setAttribute(Qt::WA_ShowWithoutActivating, !take);
}

void ShellWindow::focusPage() {
  activateWindow();
  if (view_) view_->setFocus();
}

app::Rect ShellWindow::bounds() const {
  const QRect r = geometry();
  return app::Rect{r.x(), r.y(), r.width(), r.height()};
}

void ShellWindow::setBounds(const app::Rect& r) {
  if (r.width <= 0 || r.height <= 0) return;
  if (!resizable_) setFixedSize(r.width, r.height);
  setGeometry(r.x, r.y, r.width, r.height);
}

void ShellWindow::startMove() {
  if (QWindow* h = windowHandle()) h->startSystemMove();
}

void ShellWindow::startResize(const std::string& edge) {
  const Qt::Edges edges = edgesOf(edge);
  if (!edges) return;
  if (QWindow* h = windowHandle()) h->startSystemResize(edges);
}

void ShellWindow::repaintNow() {
  repaint();
  if (view_) view_->update();
}

bool ShellWindow::recentInput() const {
  return lastInput_.isValid() && lastInput_.elapsed() < kUserActionTime;
}

bool InputWatch::eventFilter(QObject* watched, QEvent* e) {
  const auto type = e->type();
  if (type == QEvent::MouseButtonPress || type == QEvent::KeyPress || type == QEvent::TouchBegin) {
    if (auto* widget = qobject_cast<QWidget*>(watched))
      if (auto* window = qobject_cast<ShellWindow*>(widget->window())) window->markInput();
  }
  return false;
}

void ShellWindow::closeEvent(QCloseEvent* e) {
  if (closing && closing()) {
    e->ignore();
    return;
  }
  e->accept();  // a top-level widget that is closed is only hidden
}

void ShellWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (shown && !e->spontaneous() && !drawingOffScreen_) shown();
}

bool WindowControl::ownPage() const {
  return window_.url().scheme() == kScheme;
}

void WindowControl::minimise() {
  if (ownPage()) window_.minimise();
}
void WindowControl::toggleMaximise() {
  if (ownPage()) window_.toggleMaximise();
}
void WindowControl::hide() {
  if (ownPage()) window_.close();
}
void WindowControl::close() {
  if (ownPage()) window_.close();
}
void WindowControl::startMove() {
  if (ownPage()) window_.startMove();
}
void WindowControl::startResize(const QString& edge) {
  if (ownPage()) window_.startResize(edge.toStdString());
}

}  // namespace dovrel::shell

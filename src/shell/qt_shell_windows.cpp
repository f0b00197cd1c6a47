// The Qt shell's windows: each operation on the UI thread, handed to the window it is for.
#include <QTimer>

#include "shell/qt_shell_impl.hpp"
#include "shell/scheme.hpp"

namespace dovrel::shell {

using app::Win;

// Builds the window, wires its callbacks and stores it in the slot of w, all in one turn of the UI
// thread. A second call for the same w replaces the stored window and so destroys the earlier one.
Status QtShell::CreateWindow(Win w, const app::WindowOptions& opts) {
  auto& d = *impl_;
  if (!d.app) return fail("uygulama oluşturulmadan pencere açılamaz");
  d.ui.run([&] {
    const auto i = static_cast<size_t>(w);
    auto win = std::make_unique<ShellWindow>(opts);
    // The callbacks look their handler up in the slot when they fire, so OnClosing, OnShown and
    // OnPageGone may be called before or after the window is made. With no handler set, closing
    // answers false and the close goes ahead.
    win->closing = [&d, i] { return d.closing[i] && d.closing[i](); };
    win->shown = [&d, i] {
      if (d.shown[i]) d.shown[i]();
    };
    // A hidden window's first page is drawn off the screen only once the panel's first page
    // has loaded, as the start hooks run.
    win->holdDrawing = [&d] { return !d.startedRun; };
    win->pageGone = [&d, i](const std::string& reason) {
      if (d.gone[i]) d.gone[i](reason);
    };
    if (!d.appIcon.isNull()) win->setWindowIcon(d.appIcon);
    // Stored before the next two calls, because SetBackground and SetURL find the window through
    // its slot and would do nothing while it is empty.
    d.windows[i] = std::move(win);
    SetBackground(w, opts.background);
    // An empty address is left out here, since SetURL would resolve it to the root of the
    // program's own origin.
    if (!opts.url.empty()) SetURL(w, opts.url);
    // Without a web view yet, show only notes the wish; attach makes the window appear.
    if (!opts.hidden) d.windows[i]->show();
    if (d.engine.running()) {
      d.engine.attach(*d.windows[i]);
    } else if (!d.engineQueued) {
      // The flag keeps a second window from queueing a second start. The zero timer lets this call
      // return first and starts the engine from the event loop.
      d.engineQueued = true;
      QTimer::singleShot(0, d.app.get(), [&d] { d.startEngine(); });
    }
  });
  return {};
}

// The handler returns true to refuse the close, which leaves the window as it is.
void QtShell::OnClosing(Win w, std::function<bool()> fn) {
  impl_->ui.run([&] { impl_->closing[static_cast<size_t>(w)] = std::move(fn); });
}

void QtShell::OnShown(Win w, std::function<void()> fn) {
  impl_->ui.run([&] { impl_->shown[static_cast<size_t>(w)] = std::move(fn); });
}

void QtShell::OnPageGone(Win w, std::function<void(const std::string&)> fn) {
  impl_->ui.run([&] { impl_->gone[static_cast<size_t>(w)] = std::move(fn); });
}

void QtShell::Show(Win w) {
  impl_->withWindow(w, [](ShellWindow& win) { win.show(); });
}

// Hiding sends no close event, so the OnClosing handler is not asked.
void QtShell::Hide(Win w) {
  impl_->withWindow(w, [](ShellWindow& win) { win.hide(); });
}

bool QtShell::Visible(Win w) {
  return impl_->fromWindow<bool>(w, [](ShellWindow& win) { return win.onScreen(); });
}

bool QtShell::Minimised(Win w) {
  return impl_->fromWindow<bool>(w, [](ShellWindow& win) { return win.isMinimized(); });
}

void QtShell::Minimise(Win w) {
  impl_->withWindow(w, [](ShellWindow& win) { win.minimise(); });
}

// Clears only the minimised state, so a window that was maximised before comes back maximised.
void QtShell::Restore(Win w) {
  impl_->withWindow(w, [](ShellWindow& win) { win.restore(); });
}

void QtShell::ToggleMaximise(Win w) {
  impl_->withWindow(w, [](ShellWindow& win) { win.toggleMaximise(); });
}

void QtShell::Focus(Win w) {
  impl_->withWindow(w, [](ShellWindow& win) { win.focusPage(); });
}

// A window that does not exist gives a default Rect.
app::Rect QtShell::Bounds(Win w) {
  return impl_->fromWindow<app::Rect>(w, [](ShellWindow& win) { return win.bounds(); });
}

void QtShell::SetBounds(Win w, app::Rect r) {
  impl_->withWindow(w, [&](ShellWindow& win) { win.setBounds(r); });
}

std::string QtShell::URL(Win w) {
  return impl_->fromWindow<std::string>(
      w, [](ShellWindow& win) { return win.url().toString(QUrl::FullyEncoded).toStdString(); });
}

void QtShell::SetURL(Win w, const std::string& url) {
  impl_->withWindow(w,
                    [&](ShellWindow& win) { win.setUrl(QUrl(kOrigin).resolved(QUrl(qs(url)))); });
}

void QtShell::Reload(Win w) {
  impl_->withWindow(w, [](ShellWindow& win) {
    // The view is missing until the engine attaches the window.
    if (win.view()) win.view()->reload();
  });
}

void QtShell::SetBackground(Win w, app::Rgba c) {
  // A default Rgba counts as no colour given; CreateWindow relies on this when it passes its
  // option on unchecked.
  if (c == app::Rgba{}) return;
  impl_->withWindow(w, [&](ShellWindow& win) { win.setBackground(QColor(c.r, c.g, c.b, c.a)); });
}

void QtShell::SetAlwaysOnTop(Win w, bool on) {
  impl_->withWindow(w, [&](ShellWindow& win) { win.setOnTop(on); });
}

// Follows the last SetFocusOnShow: only when focus may be taken is the window also activated.
void QtShell::Bring(Win w, bool keepOnTop) {
  impl_->withWindow(w, [&](ShellWindow& win) { win.bring(keepOnTop); });
}

void QtShell::SetFocusOnShow(Win w, bool take) {
  impl_->withWindow(w, [&](ShellWindow& win) { win.setFocusOnShow(take); });
}

void QtShell::StartMove(Win w) {
  impl_->withWindow(w, [](ShellWindow& win) { win.startMove(); });
}

// Takes names such as "nw-resize" for the top left corner; an unknown name starts nothing.
void QtShell::StartResize(Win w, const std::string& edge) {
  impl_->withWindow(w, [&](ShellWindow& win) { win.startResize(edge); });
}

void QtShell::Repaint(Win w) {
  impl_->withWindow(w, [](ShellWindow& win) { win.repaintNow(); });
}

Status QtShell::SetOverlay(Win w, const Image& icon) {
  if (!icon.valid()) return fail("rozet görüntüsü bozuk");
  auto& d = *impl_;
  d.withWindow(w, [&](ShellWindow& win) {
    const QIcon made = d.icons.get(icon);
    // The badge picture replaces the whole window icon, and an image that yields a null icon puts
    // the application icon back.
    win.setWindowIcon(made.isNull() ? d.appIcon : made);
  });
  return {};
}

// Reads the slot without a hop through ui, so it belongs to callers already on the UI thread. The
// pointer stays owned by windows.
QWidget* QtShell::widget(Win w) {
  return impl_->win(w);
}

QWebEnginePage* QtShell::page(Win w) {
  // Asks for the engine now instead of waiting for the start CreateWindow queued.
  if (impl_->app) impl_->startEngine();
  auto* win = impl_->win(w);
  return win ? win->page() : nullptr;
}
}  // namespace dovrel::shell

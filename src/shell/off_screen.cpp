#include "shell/off_screen.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include "shell/window.hpp"

namespace dovrel::shell {
namespace {

// How often the page is asked whether it has painted, how long the window stays drawn after
// that (the frames after the first), and the longest it takes; how often a held drawing looks
// again.
constexpr int kPaintCheck = 100;          // ms
constexpr int kAfterPaint = 300;          // ms
constexpr int kOffScreenLongest = 15000;  // ms
constexpr int kPopupRecheck = 250;        // ms

}  // namespace

void OffScreenDraw::whenFree() {
  if (window_.isVisible()) return;  // shown meanwhile: drawn on the screen
  if (QApplication::activePopupWidget() || (window_.holdDrawing && window_.holdDrawing())) {
    QTimer::singleShot(kPopupRecheck, &window_, [this] { whenFree(); });
    return;
  }
  draw();
}

void OffScreenDraw::draw() {
  drawing_ = true;
  window_.setAttribute(Qt::WA_DontShowOnScreen, true);
  window_.QWidget::setVisible(true);
  // Until the page has painted, however long the engine takes on a busy machine.
  QElapsedTimer since;
  since.start();
  window_.askUntil(
      kHasPainted, kPaintCheck, false,
      [this, since] {
        if (drawing_ && since.elapsed() <= kOffScreenLongest) return false;
        if (drawing_) end();
        return true;
      },
      [this] {
        QTimer::singleShot(kAfterPaint, &window_, [this] {
          if (drawing_) end();
        });
      });
}

void OffScreenDraw::end() {
  drawing_ = false;
  window_.QWidget::setVisible(false);
  window_.setAttribute(Qt::WA_DontShowOnScreen, false);
}

}  // namespace dovrel::shell

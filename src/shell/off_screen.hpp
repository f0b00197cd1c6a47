// The first drawing of a hidden window's first page, once, off the screen: its first showing
// then does not wait for the view's drawing surfaces and the page's first frame.
#pragma once

namespace dovrel::shell {

class ShellWindow;

class OffScreenDraw {
 public:
  explicit OffScreenDraw(ShellWindow& window) : window_(window) {}
  OffScreenDraw(const OffScreenDraw&) = delete;
  OffScreenDraw& operator=(const OffScreenDraw&) = delete;

  // After the first page has loaded: draws it once the window is free for it. A window shown
  // meanwhile is drawn on the screen instead. Showing a top-level window, even one kept off the
  // screen, closes the open popup (the tray's menu, a list opened in a page) and with it the
  // keyboard the operator is using there: the drawing waits until none is open, and while the
  // window's holdDrawing says so.
  void whenFree();
  // Drawing now (the window is shown to the toolkit, not to the operator).
  bool drawing() const { return drawing_; }
  // Ends the drawing: the window is hidden again.
  void end();

 private:
  void draw();

  ShellWindow& window_;
  bool drawing_ = false;
};

}  // namespace dovrel::shell

// Bringing a window to the front on an X11 desktop, past a window manager's focus-stealing
// prevention, and finding out whether an X server can be reached at all.
#pragma once

class QWindow;

namespace dovrel::shell::x11 {

// True when $DISPLAY names an X server this process can connect to.
bool displayReachable();

// Asks the window manager, as a pager would (which focus-stealing prevention lets through), to
// activate the window at the server's current time and to put it above every other window:
// with `keepOnTop` false it is made to stay on top for a moment and then released, which leaves
// it at the top of the normal windows. Then raises it directly as well. False when the window's
// platform is not X11 or it has no native window yet.
// With `activate` false the window is only put above the others: the focus stays where it is.
bool bringToFront(QWindow* window, bool keepOnTop, bool activate = true);

}  // namespace dovrel::shell::x11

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
// With `direct` false only the moment on top is asked for: GNOME's window manager takes a
// restack or a raise of a window it has just shown while another has the focus for a wish for
// attention (a banner "... is ready" in place of the ring's).
bool bringToFront(QWindow* window, bool keepOnTop, bool activate = true, bool direct = true);

}  // namespace dovrel::shell::x11

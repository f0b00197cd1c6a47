/*
 * Brings a window to the front on X11 by asking the window manager through EWMH messages.
 * bringToFront() finds the window's root, fetches a fresh server time over a short-lived second
 * connection, then queues its requests on Qt's connection and flushes them together. Failures to
 * find X11, the window or its root end it early with false. displayReachable() is separate and
 * needs no application object, as it opens a connection of its own.
 */
#include "shell/linux/raise_x11.hpp"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QWindow>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace dovrel::shell::x11 {
namespace {

struct Disconnect {
  // xcb_connect gives an object even when connecting fails, and that one must be released this way
  // too.
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  // The 0 asks the server to create an atom it does not know yet; the length is passed, so the
  // name needs no terminating null.
  auto cookie = xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.data());
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
  const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return a;
}

xcb_window_t rootOf(xcb_connection_t* c, xcb_window_t w) {
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
  // A window that no longer exists gives no reply, and so no root; free() accepts the null.
  const xcb_window_t root = tree ? tree->root : xcb_window_t{XCB_WINDOW_NONE};
  std::free(tree);
  return root;
}

// The server's current time: a property written on a window of a connection of our own comes
// back as an event with the time stamp. The current-time constant when that fails.
xcb_timestamp_t serverTime() {
  // Waiting for events on Qt's connection would take events away from Qt, hence a separate one.
  Connection c(xcb_connect(nullptr, nullptr));
  if (xcb_connection_has_error(c.get())) return XCB_CURRENT_TIME;
  const xcb_setup_t* setup = xcb_get_setup(c.get());
  const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  if (!screens.rem) return XCB_CURRENT_TIME;
  const xcb_window_t w = xcb_generate_id(c.get());
  const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  // An input-only window of one pixel that is never mapped, so nothing shows. Property events are
  // selected at creation, before the change that must trigger one.
  xcb_create_window(c.get(), XCB_COPY_FROM_PARENT, w, screens.data->root, -1, -1, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
  const xcb_atom_t stamp = atom(c.get(), "_DOVREL_TIMESTAMP");
  // Appending zero elements leaves the property's contents alone but still produces the event with
  // the time.
  xcb_change_property(c.get(), XCB_PROP_MODE_APPEND, w, stamp, XCB_ATOM_INTEGER, 32, 0, nullptr);
  xcb_flush(c.get());
  xcb_timestamp_t time = XCB_CURRENT_TIME;
  // Gives null when the connection breaks, which ends the loop with the current-time constant
  // still in place.
  while (xcb_generic_event_t* e = xcb_wait_for_event(c.get())) {
    // The mask strips the top bit, which marks events sent by clients: 0x9c becomes 0x1c, the
    // property event.
    const bool found = (e->response_type & 0x7f) == XCB_PROPERTY_NOTIFY;
    if (found) time = reinterpret_cast<xcb_property_notify_event_t*>(e)->time;
    std::free(e);
    if (found) break;
  }
  xcb_destroy_window(c.get(), w);
  return time;
}

// A request to the window manager about `w`, sent to the root window as the extended window
// manager hints (EWMH) have it.
void tellManager(xcb_connection_t* c, xcb_window_t root, xcb_window_t w, xcb_atom_t type,
                 uint32_t d0, uint32_t d1, uint32_t d2, uint32_t d3 = 0) {
  xcb_client_message_event_t m;
  std::memset(&m, 0, sizeof m);
  m.response_type = XCB_CLIENT_MESSAGE;
  m.format = 32;
  m.window = w;
  m.type = type;
  m.data.data32[0] = d0;
  m.data.data32[1] = d1;
  m.data.data32[2] = d2;
  m.data.data32[3] = d3;
  // With these two masks on the root the message reaches the window manager, which is the client
  // that selects substructure redirection there.
  xcb_send_event(c, 0, root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&m));
}

constexpr uint32_t kFromPager = 2;  // the source indication of a pager or taskbar
constexpr uint32_t kRemove = 0, kAdd = 1;

}  // namespace

bool displayReachable() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  // Actually connects, since the variable may name a display that does not answer.
  Connection c(xcb_connect(display, nullptr));
  return !xcb_connection_has_error(c.get());
}

bool bringToFront(QWindow* window, bool keepOnTop, bool activate, bool direct) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  // The handle check comes before winId(), which would otherwise create the native window.
  if (!x11 || !window || !window->handle()) return false;
  xcb_connection_t* c = x11->connection();
  if (!c) return false;
  const auto w = static_cast<xcb_window_t>(window->winId());
  const xcb_window_t root = rootOf(c, w);
  if (root == XCB_WINDOW_NONE) return false;
  const xcb_timestamp_t now = serverTime();

  // Sent on the toolkit's own connection, so the window manager sees them after the window's
  // own map request.
  const xcb_atom_t state = atom(c, "_NET_WM_STATE");
  const xcb_atom_t above = atom(c, "_NET_WM_STATE_ABOVE");
  // Being above the others is added only for the moment and removed again below; with keepOnTop
  // the state is left untouched.
  if (!keepOnTop) tellManager(c, root, w, state, kAdd, above, 0, kFromPager);
  // The fresh time shows the window manager that the request is recent, which matters where it
  // guards against focus stealing.
  if (activate)
    tellManager(c, root, w, atom(c, "_NET_ACTIVE_WINDOW"), kFromPager, now, XCB_WINDOW_NONE);
  // No sibling is named, so the request is to go above the whole stack.
  if (direct)
    tellManager(c, root, w, atom(c, "_NET_RESTACK_WINDOW"), kFromPager, XCB_WINDOW_NONE,
                XCB_STACK_MODE_ABOVE);
  if (!keepOnTop) tellManager(c, root, w, state, kRemove, above, 0, kFromPager);
  if (direct) {
    const uint32_t stack = XCB_STACK_MODE_ABOVE;
    // A plain restack besides the EWMH request, for managers that do not support that message.
    xcb_configure_window(c, w, XCB_CONFIG_WINDOW_STACK_MODE, &stack);
  }
  // xcb buffers requests, so without this they could stay unsent. The true below means they were
  // sent, not that the window manager obeyed.
  xcb_flush(c);
  return true;
}

}  // namespace dovrel::shell::x11

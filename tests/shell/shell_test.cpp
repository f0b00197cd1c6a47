// The Qt shell on a real desktop: a virtual X server with a window manager and a tray host, which
// the wrapper (with-desktop) starts. The event loop runs on the main thread as in the program;
// the tests run on a thread of their own and reach the shell the way the bridge's threads do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QDBusConnection>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWebEnginePage>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "app/desktop.hpp"
#include "app/page_rules.hpp"
#include "app/panel.hpp"
#include "badge/badge.hpp"
#include "shell/engine.hpp"
#include "shell/linux/desktop_linux.hpp"
#include "shell/qt_shell.hpp"
#include "shell/renderer_prefix.hpp"
#include "shell/window.hpp"
#include "support/loop_tests.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using dovrel::Image;
using dovrel::app::Win;
namespace app = dovrel::app;
namespace badge = dovrel::badge;
namespace linux_desktop = dovrel::shell::linux_desktop;

namespace {

using dovrel::testkit::run;
using dovrel::testkit::waitFor;

dovrel::shell::QtShell* gShell = nullptr;
std::string gSelf;                           // this test program
std::string gInstanceId;                     // the single-instance identifier of this run
std::atomic<int> gSecondLaunches{0};         // second-instance actions run
std::string gListedOrigin, gUnlistedOrigin;  // plain-http origins in the test's namespace
// The panel's session origin and another origin, both listed as secure (so that their pages
// may ask for the microphone at all).
std::string gSessionOrigin, gOtherOrigin;
// While set, the windows' main frames may go only to the program's origin and the session's;
// every navigation the pages ask for is written down either way.
std::atomic<bool> gGuard{false};
std::mutex gNavMu;
std::vector<std::pair<std::string, app::Navigation>> gNavigations;

dovrel::shell::QtShell& shell() {
  return *gShell;
}

template <class T>
T onUI(const std::function<T()>& fn) {
  T out{};
  shell().RunOnUI([&] { out = fn(); });
  return out;
}

// The window's X window. Asked of its QWindow: the engine's view makes Qt create the native
// window again, and the widget's own winId() may still name the one that is gone.
unsigned long xid(Win w) {
  return onUI<unsigned long>([&] {
    QWidget* widget = shell().widget(w);
    QWindow* handle = widget->windowHandle();
    return static_cast<unsigned long>(handle ? handle->winId() : widget->winId());
  });
}

std::string xprop(Win w, const std::string& atom) {
  return run("xprop -id " + std::to_string(xid(w)) + " " + atom + " 2>&1");
}

struct XGeometry {
  int x = -1, y = -1, width = -1, height = -1;
  bool viewable = false;
};

XGeometry xgeometry(Win w) {
  const std::string out = run("xwininfo -id " + std::to_string(xid(w)) + " 2>&1");
  XGeometry g;
  auto num = [&](const std::string& label) {
    std::smatch m;
    if (std::regex_search(out, m, std::regex(label + R"(:\s+(-?\d+))"))) return std::stoi(m[1]);
    return -1;
  };
  g.x = num("Absolute upper-left X");
  g.y = num("Absolute upper-left Y");
  g.width = num("Width");
  g.height = num("Height");
  g.viewable = out.find("IsViewable") != std::string::npos;
  return g;
}

unsigned long activeWindow() {
  std::smatch m;
  const std::string out = run("xprop -root _NET_ACTIVE_WINDOW");
  if (std::regex_search(out, m, std::regex(R"(window id # (0x[0-9a-f]+))")))
    return std::stoul(m[1], nullptr, 16);
  return 0;
}

// Evaluates a JavaScript expression in a page (asked for on the UI thread); a promise is awaited.
std::string evalIn(const std::function<QWebEnginePage*()>& page, const std::string& expr,
                   std::chrono::milliseconds timeout = 20s) {
  static std::atomic<int> next{0};
  const std::string slot = "__t" + std::to_string(next++);
  const std::string start = "window." + slot + " = undefined; Promise.resolve().then(() => (" +
                            expr + ")).then(v => { window." + slot +
                            " = 'ok:' + String(v); }, e => { window." + slot +
                            " = 'err:' + (e && e.name ? e.name : String(e)); }); 0";
  shell().RunOnUI([&] { page()->runJavaScript(QString::fromStdString(start)); });
  std::string result;
  waitFor(
      [&] {
        auto p = std::make_shared<std::promise<std::string>>();
        auto f = p->get_future();
        shell().RunOnUI([&] {
          page()->runJavaScript(
              QString::fromStdString("window." + slot + " === undefined ? '' : window." + slot),
              [p](const QVariant& v) { p->set_value(v.toString().toStdString()); });
        });
        if (f.wait_for(5s) != std::future_status::ready) return false;
        result = f.get();
        return !result.empty();
      },
      timeout);
  return result;
}

// The same in the window's page.
std::string eval(Win w, const std::string& expr, std::chrono::milliseconds timeout = 20s) {
  return evalIn([w] { return shell().page(w); }, expr, timeout);
}

// Loads `url` into the window and waits until the new document is complete. The document in
// place is marked first: loading the address it already has would otherwise match it at once,
// and the test would go on while the new one is still on its way (its scripts not yet run, and
// every answer of the old one lost when it is replaced).
void load(Win w, const std::string& url) {
  eval(w, "window.__replaced = 1", 3s);
  shell().SetURL(w, url);
  const std::string href = url.starts_with("/") ? "dovrel://localhost" + url : url;
  ASSERT_TRUE(waitFor([&] {
    return eval(w, "location.href + ' ' + document.readyState + ' ' + (window.__replaced === 1)",
                3s) == "ok:" + href + " complete false";
  })) << url;
}

void welcomePage() {
  // Module scripts have run once the document is complete: the buttons are bound.
  load(Win::Panel, "/?platform=linux");
}

app::PermissionAnswer panelPolicy(const std::string& origin, app::Permission p) {
  return app::panelPermission(app::originOf(gSessionOrigin), origin, p);
}

bool guardedNavigation(const std::string& url, app::Navigation how) {
  {
    std::lock_guard lock(gNavMu);
    gNavigations.emplace_back(url, how);
  }
  if (!gGuard) return true;
  const auto o = app::originOf(url);
  return how != app::Navigation::NewWindow && o &&
         (*o == app::kOwnOrigin || *o == app::originOf(gSessionOrigin));
}

// The navigations asked for since the last call.
std::vector<std::pair<std::string, app::Navigation>> takeNavigations() {
  std::lock_guard lock(gNavMu);
  return std::exchange(gNavigations, {});
}

std::string pngOf(QColor colour, int size) {
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(colour);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return bytes.toStdString();
}

// ---------------------------------------------------------------------------------------------

// First in the program: it watches the call window's first page from the start. The window
// starts hidden; the engine draws that page once off the screen, so that the first ring shows a
// page already drawn. Meanwhile the window is never on the screen, and the shell says it is
// hidden.
TEST(FirstDraw, AHiddenWindowDrawsItsFirstPageOnceOffTheScreen) {
  bool everOnScreen = false;
  const bool painted = waitFor([&] {
    everOnScreen |= xgeometry(Win::Call).viewable || shell().Visible(Win::Call);
    return eval(Win::Call, "performance.getEntriesByType('paint').length > 0", 3s) == "ok:true";
  });
  EXPECT_TRUE(painted) << "the hidden call window's page was never drawn";
  EXPECT_FALSE(everOnScreen);
  // Afterwards the page is hidden again, as the window is.
  EXPECT_TRUE(waitFor([] { return eval(Win::Call, "document.visibilityState") == "ok:hidden"; }));
  EXPECT_FALSE(xgeometry(Win::Call).viewable);
  EXPECT_FALSE(shell().Visible(Win::Call));
}

// Drawing off the screen shows the window to the toolkit, and showing a window closes the open
// popup: a hidden window whose first page loads while a menu is open (the tray's) waits, so that
// the menu and its keyboard stay with the operator, and draws its page once the menu has closed.
TEST(FirstDraw, WaitsWhileAMenuIsOpen) {
  app::WindowOptions opts;
  opts.name = "call";
  opts.title = "Dovrel — Arama";
  opts.width = 340;
  opts.height = 210;
  opts.hidden = true;
  std::unique_ptr<dovrel::shell::ShellWindow> window;
  std::unique_ptr<QMenu> menu;
  shell().RunOnUI([&] {
    menu = std::make_unique<QMenu>();
    menu->addAction(QStringLiteral("Çıkış"));
    menu->popup(QPoint(200, 200));
    window = std::make_unique<dovrel::shell::ShellWindow>(opts);
    window->attach(shell().page(Win::Panel)->profile());
    window->setUrl(QUrl(QStringLiteral("dovrel://localhost/?platform=linux")));
  });
  const auto page = [&] { return window->page(); };
  const auto popup = [] {
    return onUI<QWidget*>([] { return QApplication::activePopupWidget(); });
  };
  ASSERT_EQ(popup(), menu.get());
  ASSERT_TRUE(waitFor([&] { return evalIn(page, "document.readyState", 3s) == "ok:complete"; }));
  std::this_thread::sleep_for(1500ms);  // longer than the drawing takes
  EXPECT_EQ(popup(), menu.get()) << "the menu was closed";
  EXPECT_EQ(evalIn(page, "performance.getEntriesByType('paint').length"), "ok:0");

  shell().RunOnUI([&] { menu->close(); });
  EXPECT_TRUE(waitFor([&] {
    return evalIn(page, "performance.getEntriesByType('paint').length > 0", 3s) == "ok:true";
  })) << "the page was never drawn";
  EXPECT_FALSE(onUI<bool>([&] { return window->onScreen(); }));
  EXPECT_TRUE(waitFor([&] { return evalIn(page, "document.visibilityState") == "ok:hidden"; }));
  shell().RunOnUI([&] {
    window.reset();
    menu.reset();
  });
}

TEST(Permissions, OnlyTheSessionsOriginGetsMicrophoneAndNotifications) {
  if (gSessionOrigin.empty())
    GTEST_SKIP() << "no private address (run through with-desktop --netns)";
  // First on the page the window was created with (the answers hold as well after the window
  // has been hidden, shown and navigated many times: run with --gtest_repeat=2).
  ASSERT_TRUE(waitFor([] {
    return eval(Win::Panel, "location.href + ' ' + document.readyState", 3s) ==
           "ok:dovrel://localhost/?platform=linux complete";
  }));
  struct Kind {
    const char* what;
    const char* js;
  } kinds[] = {
      {"microphone",
       "navigator.mediaDevices.getUserMedia({audio: true}).then(s => { s.getTracks().forEach(t => "
       "t.stop()); return s.getAudioTracks().length; })"},
      {"camera", "navigator.mediaDevices.getUserMedia({video: true})"},
      {"microphone and camera", "navigator.mediaDevices.getUserMedia({audio: true, video: true})"},
      {"geolocation",
       "new Promise(r => navigator.geolocation.getCurrentPosition(() => r('position'), e => "
       "r(e.code)))"},
      {"notifications", "Notification.requestPermission()"},
  };
  const std::vector<std::string> granted = {"ok:1", "err:NotAllowedError", "err:NotAllowedError",
                                            "ok:1", "ok:granted"};
  const std::vector<std::string> refused = {"err:NotAllowedError", "err:NotAllowedError",
                                            "err:NotAllowedError", "ok:1", "ok:denied"};
  struct Page {
    const char* what;
    Win win;
    std::string url;  // empty: the page in place
    const std::vector<std::string>& want;
  } pages[] = {
      {"the program's own page in the panel window", Win::Panel, "", refused},
      {"the session's origin", Win::Panel, gSessionOrigin + "/", granted},
      {"another origin", Win::Panel, gOtherOrigin + "/", refused},
      {"the call window's own page", Win::Call, "/call.html", refused},
  };
  for (const auto& page : pages) {
    // A hidden page's position requests wait until it is shown.
    shell().Show(page.win);
    if (!page.url.empty()) {
      ASSERT_NO_FATAL_FAILURE(load(page.win, page.url));
    }
    for (std::size_t i = 0; i < std::size(kinds); ++i)
      EXPECT_EQ(eval(page.win, kinds[i].js), page.want[i]) << page.what << ": " << kinds[i].what;
  }
  shell().Hide(Win::Call);
  ASSERT_NO_FATAL_FAILURE(welcomePage());
  load(Win::Call, "/?platform=linux");
}

TEST(Navigation, TheMainFrameStaysAndNewWindowsNeverOpen) {
  if (gSessionOrigin.empty())
    GTEST_SKIP() << "no private address (run through with-desktop --netns)";
  shell().Show(Win::Panel);
  ASSERT_NO_FATAL_FAILURE(load(Win::Panel, gSessionOrigin + "/"));
  gGuard = true;
  takeNavigations();
  const std::string away = gOtherOrigin + "/away";
  using N = app::Navigation;
  auto asked = [](const std::string& url, N how) {
    return waitFor([&] {
      for (const auto& [u, h] : takeNavigations())
        if (u == url && h == how) return true;
      return false;
    });
  };
  // A script's navigation and a redirect: asked as neither link nor new window, and refused.
  eval(Win::Panel, "location.href = '" + away + "', 1");
  EXPECT_TRUE(asked(away, N::Other)) << "script";
  eval(Win::Panel, "location.href = '" + gSessionOrigin + "/redirect', 1");
  EXPECT_TRUE(asked(away + "?from=redirect", N::Other)) << "redirect";
  // A script's window.open and target=_blank, without a gesture of the operator's: asked as a
  // script's new window; none opens.
  eval(Win::Panel, "window.open('" + away + "?open=1'), 1");
  EXPECT_TRUE(asked(away + "?open=1", N::ScriptWindow)) << "window.open";
  eval(Win::Panel,
       "(() => { const a = document.createElement('a'); a.href = '" + away +
           "?blank=1'; a.target = '_blank'; document.body.append(a); a.click(); return 1; })()");
  EXPECT_TRUE(asked(away + "?blank=1", N::ScriptWindow)) << "target=_blank";
  // A link that the operator clicks: asked as a link.
  eval(Win::Panel, "(() => { const a = document.createElement('a'); a.id = 'away'; a.href = '" +
                       away +
                       "?link=1'; a.textContent = 'bağlantı'; a.style = 'position:fixed;left:0;"
                       "top:0;width:300px;height:200px;display:block;background:#ff0'; "
                       "document.body.append(a); return 1; })()");
  const XGeometry g = xgeometry(Win::Panel);
  run("xdotool mousemove " + std::to_string(g.x + 100) + " " + std::to_string(g.y + 100) +
      " click 1");
  EXPECT_TRUE(asked(away + "?link=1", N::Link)) << "clicked link";
  // The same link with target=_blank, and a window.open of the click's own handler: new windows
  // of the operator's gesture.
  eval(Win::Panel, "(() => { const a = document.getElementById('away'); a.href = '" + away +
                       "?clickedblank=1'; a.target = '_blank'; return 1; })()");
  run("xdotool mousemove " + std::to_string(g.x + 100) + " " + std::to_string(g.y + 100) +
      " click 1");
  EXPECT_TRUE(asked(away + "?clickedblank=1", N::NewWindow)) << "clicked target=_blank";
  eval(Win::Panel,
       "(() => { const a = document.getElementById('away'); a.removeAttribute('href');"
       " a.onclick = () => window.open('" +
           away + "?clickedopen=1'); return 1; })()");
  run("xdotool mousemove " + std::to_string(g.x + 100) + " " + std::to_string(g.y + 100) +
      " click 1");
  EXPECT_TRUE(asked(away + "?clickedopen=1", N::NewWindow)) << "window.open of a click";
  // Nothing moved the panel off its page, and no other window came up.
  EXPECT_EQ(eval(Win::Panel, "location.href"), "ok:" + gSessionOrigin + "/");
  EXPECT_EQ(run("xdotool search --onlyvisible --name '^Dovrel' 2>/dev/null | wc -l"), "1\n");
  gGuard = false;
  ASSERT_NO_FATAL_FAILURE(welcomePage());
}

TEST(Windows, RealWindowsAreFramelessWithTheirSizes) {
  ASSERT_TRUE(waitFor([] { return xgeometry(Win::Panel).viewable; }));
  const auto panel = xgeometry(Win::Panel);
  EXPECT_EQ(panel.width, 1280);
  EXPECT_EQ(panel.height, 820);
  // The window manager draws no frame around either window.
  EXPECT_NE(xprop(Win::Panel, "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0"), std::string::npos);
  EXPECT_NE(xprop(Win::Panel, "WM_NORMAL_HINTS").find("minimum size: 900 by 600"),
            std::string::npos);

  // The call window starts hidden and is fixed at its size once shown.
  EXPECT_FALSE(shell().Visible(Win::Call));
  EXPECT_FALSE(xgeometry(Win::Call).viewable);
  shell().Show(Win::Call);
  ASSERT_TRUE(waitFor([] { return xgeometry(Win::Call).viewable; }));
  const auto call = xgeometry(Win::Call);
  EXPECT_EQ(call.width, 340);
  EXPECT_EQ(call.height, 210);
  EXPECT_NE(xprop(Win::Call, "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0"), std::string::npos);
  const std::string hints = xprop(Win::Call, "WM_NORMAL_HINTS");
  EXPECT_NE(hints.find("minimum size: 340 by 210"), std::string::npos) << hints;
  EXPECT_NE(hints.find("maximum size: 340 by 210"), std::string::npos) << hints;
  shell().Hide(Win::Call);
  EXPECT_TRUE(waitFor([] { return !xgeometry(Win::Call).viewable; }));
}

// Shows the call window and asks for its place in the work area's lower right corner.
void showCallInTheCorner(app::Rect& target) {
  shell().Show(Win::Call);
  ASSERT_TRUE(waitFor([] { return xgeometry(Win::Call).viewable; }));
  const auto area = shell().PrimaryWorkArea();
  ASSERT_TRUE(area);
  target = {area->x + area->width - 340 - 16, area->y + area->height - 210 - 16, 340, 210};
  shell().SetBounds(Win::Call, target);
}

TEST(Windows, PlacementAndStayOnTopHold) {
  app::Rect target;
  ASSERT_NO_FATAL_FAILURE(showCallInTheCorner(target));
  EXPECT_TRUE(waitFor([&] {
    const auto g = xgeometry(Win::Call);
    return g.x == target.x && g.y == target.y;
  })) << xgeometry(Win::Call).x
      << "," << xgeometry(Win::Call).y;
  EXPECT_EQ(shell().Bounds(Win::Call), target);

  // A resize of the fixed-size window goes through.
  shell().SetBounds(Win::Call, {target.x, target.y - 100, 340, 310});
  EXPECT_TRUE(waitFor([] { return xgeometry(Win::Call).height == 310; }));
  shell().SetBounds(Win::Call, target);

  auto above = [] {
    return xprop(Win::Call, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos;
  };
  // Created always-on-top.
  EXPECT_TRUE(waitFor(above));
  shell().SetAlwaysOnTop(Win::Call, false);
  EXPECT_TRUE(waitFor([&] { return !above(); }));
  EXPECT_TRUE(shell().Visible(Win::Call));

  shell().Bring(Win::Call, true);
  EXPECT_TRUE(waitFor(above));
  EXPECT_TRUE(waitFor([] { return activeWindow() == xid(Win::Call); }));

  // Brought without keeping it on top: raised and active, no longer above the others.
  shell().Minimise(Win::Call);
  EXPECT_TRUE(waitFor([] { return shell().Minimised(Win::Call); }));
  shell().Bring(Win::Call, false);
  EXPECT_TRUE(
      waitFor([] { return !shell().Minimised(Win::Call) && xgeometry(Win::Call).viewable; }));
  EXPECT_TRUE(waitFor([&] { return !above(); }));
  EXPECT_TRUE(waitFor([] { return activeWindow() == xid(Win::Call); }));
  // The place survived all of it.
  EXPECT_EQ(xgeometry(Win::Call).x, target.x);
  EXPECT_EQ(xgeometry(Win::Call).y, target.y);

  shell().SetAlwaysOnTop(Win::Call, true);
  EXPECT_TRUE(waitFor(above));
  shell().Hide(Win::Call);
}

// A window manager that replaces the running one mid-run (openbox --replace) reads the windows'
// rules from their properties again: no frame, the call window's place, fixed size and its
// place above the others, the panel's minimum size. The replacement stays for the rest of the
// run and ends with this program.
TEST(Windows, RulesHoldWhenTheWindowManagerIsReplaced) {
  if (std::string(std::getenv("DOVREL_TEST_WM") ? std::getenv("DOVREL_TEST_WM") : "") != "openbox")
    GTEST_SKIP() << "replaces openbox";
  app::Rect target;
  ASSERT_NO_FATAL_FAILURE(showCallInTheCorner(target));
  auto above = [] {
    return xprop(Win::Call, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos;
  };
  ASSERT_TRUE(waitFor([&] { return xgeometry(Win::Call).x == target.x && above(); }));

  const std::string before = run("xprop -root _NET_SUPPORTING_WM_CHECK");
  static pid_t replacement = -1;
  replacement = ::fork();
  if (replacement == 0) {
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, STDOUT_FILENO);
    ::dup2(quiet, STDERR_FILENO);
    ::execlp("openbox", "openbox", "--replace", "--sm-disable", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::atexit([] { ::kill(replacement, SIGTERM); });
  // The new manager announces itself with a check window of its own.
  ASSERT_TRUE(waitFor(
      [&] {
        const std::string now = run("xprop -root _NET_SUPPORTING_WM_CHECK");
        return now.find("window id") != std::string::npos && now != before;
      },
      30s));

  for (Win w : {Win::Panel, Win::Call}) {
    SCOPED_TRACE(w == Win::Panel ? "panel" : "call");
    EXPECT_TRUE(waitFor([&] {
      return xprop(w, "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0") != std::string::npos;
    })) << xprop(w, "_NET_FRAME_EXTENTS");
  }
  EXPECT_TRUE(waitFor(above)) << xprop(Win::Call, "_NET_WM_STATE");
  const auto call = xgeometry(Win::Call);
  EXPECT_EQ(call.x, target.x);
  EXPECT_EQ(call.y, target.y);
  EXPECT_EQ(call.width, 340);
  EXPECT_EQ(call.height, 210);
  EXPECT_NE(xprop(Win::Call, "WM_NORMAL_HINTS").find("maximum size: 340 by 210"),
            std::string::npos);
  EXPECT_NE(xprop(Win::Panel, "WM_NORMAL_HINTS").find("minimum size: 900 by 600"),
            std::string::npos);
  // And the rules still move: off the top and back on.
  shell().SetAlwaysOnTop(Win::Call, false);
  EXPECT_TRUE(waitFor([&] { return !above(); }));
  shell().SetAlwaysOnTop(Win::Call, true);
  EXPECT_TRUE(waitFor(above));
  shell().Hide(Win::Call);
  EXPECT_TRUE(waitFor([] { return !xgeometry(Win::Call).viewable; }));
}

// The X windows of the window manager's stacking order, bottom first.
std::vector<unsigned long> stacking() {
  std::vector<unsigned long> out;
  const std::string list = run("xprop -root _NET_CLIENT_LIST_STACKING");
  static const std::regex id("0x[0-9a-f]+");
  for (std::sregex_iterator it(list.begin(), list.end(), id), end; it != end; ++it)
    out.push_back(std::stoul(it->str(), nullptr, 16));
  return out;
}

// True when `upper` comes after `lower` in the stacking order; false when either is missing.
bool stackedAbove(unsigned long upper, unsigned long lower) {
  const auto order = stacking();
  const auto u = std::find(order.begin(), order.end(), upper);
  const auto l = std::find(order.begin(), order.end(), lower);
  return u != order.end() && l != order.end() && u > l;
}

// A browser window of another program, maximised over the whole work area.
struct Browser {
  dovrel::testkit::TempDir profile;
  pid_t pid = -1;
  unsigned long window = 0;

  Browser() {
    pid = ::fork();
    if (pid == 0) {
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, STDOUT_FILENO);
      ::dup2(quiet, STDERR_FILENO);
      const std::string dir = "--user-data-dir=" + profile.path().string();
      ::execlp("chromium", "chromium", "--no-sandbox", dir.c_str(), "--no-first-run",
               "--disable-background-networking", "--disable-component-update", "--disable-sync",
               "--password-store=basic", "--start-maximized",
               "data:text/html,<title>CRM</title><textarea autofocus rows=20></textarea>",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    waitFor(
        [&] {
          const std::string ids = run("xdotool search --onlyvisible --class chromium 2>/dev/null");
          window = ids.empty() ? 0 : std::stoul(ids);
          return window != 0;
        },
        60s);
  }
  ~Browser() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Focuses the window and types into its page, as an operator at work does: the window
  // manager now has recent input in this window.
  void work() {
    const std::string id = std::to_string(window);
    run("xdotool windowactivate --sync " + id + " sleep 0.3 mousemove --window " + id +
        " 200 200 click 1 sleep 0.2 type --delay 30 merhaba");
  }
};

// A ringing call brings the call window above the browser the operator works in, even where
// the window manager keeps windows of other programs from taking the focus, and without
// leaving it on top for good. Run under openbox and under xfwm4.
TEST(Raise, RingingCallComesAboveTheFocusedBrowser) {
  const char* wm = std::getenv("DOVREL_TEST_WM");
  SCOPED_TRACE(wm ? wm : "?");
  Browser browser;
  ASSERT_NE(browser.window, 0u) << "no browser window";
  const auto area = shell().PrimaryWorkArea();
  ASSERT_TRUE(area);
  shell().SetBounds(
      Win::Call, {area->x + area->width - 340 - 16, area->y + area->height - 210 - 16, 340, 210});
  auto above = [] {
    return xprop(Win::Call, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos;
  };

  struct Case {
    const char* name;
    bool shownBefore;  // left open under the browser, or hidden until the call rings
  } cases[] = {{"hidden until the ring", false}, {"open under the browser", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell().SetAlwaysOnTop(Win::Call, false);
    if (c.shownBefore) {
      shell().Show(Win::Call);
      ASSERT_TRUE(waitFor([] { return xgeometry(Win::Call).viewable; }));
    }
    browser.work();
    ASSERT_TRUE(waitFor([&] { return activeWindow() == browser.window; }));
    if (c.shownBefore) {
      ASSERT_TRUE(waitFor([&] { return stackedAbove(browser.window, xid(Win::Call)); }));
    }

    // The call rings while the operator types in the browser: keys reach the browser only, so
    // the window manager's last user time is newer than anything this program has seen.
    run("xdotool sleep 0.5 type --delay 40 yaziyor");
    // What a ringing call does with the window.
    shell().Show(Win::Call);
    shell().Bring(Win::Call, false);
    EXPECT_TRUE(waitFor([&] { return stackedAbove(xid(Win::Call), browser.window); }))
        << run("xprop -root _NET_CLIENT_LIST_STACKING") << " call " << xid(Win::Call) << " browser "
        << browser.window;
    EXPECT_TRUE(waitFor([&] { return !above(); }));
    // And it stays there once the window manager is done with it.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(stackedAbove(xid(Win::Call), browser.window));
    EXPECT_EQ(activeWindow(), xid(Win::Call));
    shell().Hide(Win::Call);
    ASSERT_TRUE(waitFor([] { return !xgeometry(Win::Call).viewable; }));
  }
  shell().SetAlwaysOnTop(Win::Call, true);
}

TEST(Windows, SystemCloseRunsTheClosingHookWhichCancels) {
  shell().Bring(Win::Panel, false);
  ASSERT_TRUE(waitFor([] { return activeWindow() == xid(Win::Panel); }));
  std::atomic<int> asked{0};
  shell().OnClosing(Win::Panel, [&] {
    ++asked;
    shell().Hide(Win::Panel);  // what the program's hook does: hide, and cancel the close
    return true;
  });
  // The window manager's own close command.
  run("xdotool key --clearmodifiers alt+F4");
  EXPECT_TRUE(waitFor([&] { return asked == 1; }));
  EXPECT_TRUE(waitFor([] { return !shell().Visible(Win::Panel); }));
  EXPECT_TRUE(waitFor([] { return !xgeometry(Win::Panel).viewable; }));
  // Shown again at its old size.
  shell().Bring(Win::Panel, false);
  EXPECT_TRUE(waitFor([] { return xgeometry(Win::Panel).viewable; }));
  EXPECT_EQ(xgeometry(Win::Panel).width, 1280);
  shell().OnClosing(Win::Panel, nullptr);
}

// The colour the X server shows at the middle of the window.
QColor screenColour(Win w) {
  const auto g = xgeometry(w);
  return onUI<QColor>([&] {
    const QImage shot = QGuiApplication::primaryScreen()
                            ->grabWindow(0, g.x + g.width / 2 - 4, g.y + g.height / 2 - 4, 8, 8)
                            .toImage();
    return shot.pixelColor(4, 4);
  });
}

bool near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
             std::abs(a.blue() - b.blue()) <
         24;
}

// Covers the window's page with one colour; false when the page does not answer.
bool cover(Win w, const QColor& c) {
  const std::string rgb = "rgb(" + std::to_string(c.red()) + "," + std::to_string(c.green()) + "," +
                          std::to_string(c.blue()) + ")";
  return eval(w,
              "(() => { let d = document.getElementById('__cover'); if (!d) { d = "
              "document.createElement('div'); d.id = '__cover'; document.body.appendChild(d); } "
              "d.style.cssText = 'position:fixed;inset:0;z-index:2147483647;background:" +
                  rgb + "'; return 1; })()",
              10s) == "ok:1";
}

// An operator hides and shows the panel and the call window all day, and pages change while
// the windows sit hidden: after every cycle the page answers, knows that it is visible again and
// its latest content is what the screen shows.
TEST(Windows, HideShowAndNavigateCyclesKeepPagesAnsweringAndPainted) {
  for (const Win w : {Win::Panel, Win::Call}) {
    SCOPED_TRACE(w == Win::Panel ? "panel" : "call");
    shell().Show(w);
    ASSERT_TRUE(waitFor([&] { return xgeometry(w).viewable; }));
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      const QColor colour = QColor::fromHsv((40 + i * 67) % 360, 200, 220);
      shell().Hide(w);
      ASSERT_TRUE(waitFor([&] { return !xgeometry(w).viewable; }));
      if (i % 2 == 0) {
        ASSERT_NO_FATAL_FAILURE(load(w, "/?platform=linux&n=" + std::to_string(i)));
      }
      EXPECT_EQ(eval(w, "document.visibilityState"), "ok:hidden");
      // Hidden, not frozen or discarded: the engine only recommends a state, the page keeps its.
      EXPECT_TRUE(onUI<bool>([&] {
        return shell().page(w)->lifecycleState() == QWebEnginePage::LifecycleState::Active;
      }));
      ASSERT_TRUE(cover(w, colour));
      if (w == Win::Panel)
        shell().Bring(w, false);
      else
        shell().Show(w);
      ASSERT_TRUE(waitFor([&] { return xgeometry(w).viewable; }));
      EXPECT_TRUE(waitFor([&] { return eval(w, "document.visibilityState", 3s) == "ok:visible"; }));
      EXPECT_TRUE(waitFor([&] { return near(screenColour(w), colour); }))
          << screenColour(w).name().toStdString() << " instead of " << colour.name().toStdString();
    }
  }
  shell().Hide(Win::Call);
  ASSERT_NO_FATAL_FAILURE(load(Win::Call, "/?platform=linux"));
}

TEST(Welcome, ShowsLinuxAndItsButtonsWorkThroughTheWindowModule) {
  shell().Bring(Win::Panel, false);
  ASSERT_NO_FATAL_FAILURE(welcomePage());
  EXPECT_EQ(eval(Win::Panel, "document.documentElement.dataset.platform"), "ok:linux");
  EXPECT_EQ(eval(Win::Panel, "document.getElementById('tray-place').textContent"),
            "ok:sistem tepsisinde");
  EXPECT_EQ(eval(Win::Panel, "window.isSecureContext"), "ok:true");
  // The logo comes from the embedded folder.
  if (QFile::exists(":/assets/icon-256.png")) {
    EXPECT_EQ(eval(Win::Panel, "document.querySelector('img.logo').naturalWidth"), "ok:256");
  }

  eval(Win::Panel, "document.getElementById('w-max').click()");
  EXPECT_TRUE(
      waitFor([] { return onUI<bool>([] { return shell().widget(Win::Panel)->isMaximized(); }); }));
  // The window manager has carried it out before the next toggle.
  EXPECT_TRUE(waitFor([] { return xgeometry(Win::Panel).width == 1600; }));
  eval(Win::Panel, "document.getElementById('w-max').click()");
  EXPECT_TRUE(waitFor(
      [] { return !onUI<bool>([] { return shell().widget(Win::Panel)->isMaximized(); }); }));
  EXPECT_TRUE(waitFor([] { return xgeometry(Win::Panel).width == 1280; }));

  eval(Win::Panel, "document.getElementById('w-min').click()");
  EXPECT_TRUE(waitFor([] { return shell().Minimised(Win::Panel); }));
  shell().Restore(Win::Panel);
  EXPECT_TRUE(
      waitFor([] { return !shell().Minimised(Win::Panel) && xgeometry(Win::Panel).viewable; }));

  std::atomic<int> asked{0};
  shell().OnClosing(Win::Panel, [&] {
    ++asked;
    shell().Hide(Win::Panel);
    return true;
  });
  eval(Win::Panel, "document.getElementById('w-close').click()");
  EXPECT_TRUE(waitFor([] { return !shell().Visible(Win::Panel); }));
  EXPECT_EQ(asked, 1);
  shell().OnClosing(Win::Panel, nullptr);
  shell().Show(Win::Panel);
  EXPECT_TRUE(waitFor([] { return xgeometry(Win::Panel).viewable; }));
}

TEST(Welcome, OtherOriginsCannotControlTheWindow) {
  if (gListedOrigin.empty())
    GTEST_SKIP() << "no private address (run through with-desktop --netns)";
  load(Win::Panel, gUnlistedOrigin + "/");
  eval(Win::Panel,
       "new Promise(r => new QWebChannel(qt.webChannelTransport, c => { c.objects.dovrelWindow"
       ".minimise(); r(1); }))");
  std::this_thread::sleep_for(500ms);  // room for a minimise that should not come
  EXPECT_FALSE(shell().Minimised(Win::Panel));
  ASSERT_NO_FATAL_FAILURE(welcomePage());
}

TEST(SecureContext, ListedPrivateHttpOriginIsSecureInRenderers) {
  // The engine has read its arguments: the processes the program starts do not inherit them.
  EXPECT_TRUE(onUI<bool>([] {
    return shell().page(Win::Call) && !qEnvironmentVariableIsSet(dovrel::shell::kFlagsVariable);
  }));
  if (gListedOrigin.empty())
    GTEST_SKIP() << "no private address (run through with-desktop --netns)";
  struct Case {
    std::string origin;
    const char* want;
  } cases[] = {{gListedOrigin, "ok:true"}, {gUnlistedOrigin, "ok:false"}};
  for (const auto& c : cases) {
    load(Win::Call, c.origin + "/");
    EXPECT_EQ(eval(Win::Call, "window.isSecureContext"), c.want) << c.origin;
  }
  load(Win::Call, "/?platform=linux");
}

TEST(Tray, IconMenuAndClick) {
  ASSERT_TRUE(waitFor([] { return shell().TrayAvailable(); }));
  // Nothing of ours over the tray host: the call window's corner is next to it.
  shell().Hide(Win::Call);
  shell().Hide(Win::Panel);
  std::atomic<int> clicks{0};
  std::promise<std::pair<bool, bool>> checkRan;  // (new state, ran on the UI thread)
  const auto uiThread = onUI<std::thread::id>([] { return std::this_thread::get_id(); });
  std::vector<app::MenuItem> items = {
      {app::MenuItem::Kind::Plain, "version", "Dovrel 0.2.14", false, false, nullptr},
      {app::MenuItem::Kind::Separator, "", "", true, false, nullptr},
      {app::MenuItem::Kind::Plain, "open", "Paneli aç", true, false, nullptr},
      {app::MenuItem::Kind::Check, "top", "Arama penceresi her zaman üstte", true, true,
       [&](bool on) {
         checkRan.set_value({on, std::this_thread::get_id() == uiThread});
       }},
      {app::MenuItem::Kind::Check, "login", "Oturum açılışında başlat", true, false, nullptr},
      {app::MenuItem::Kind::Separator, "", "", true, false, nullptr},
      {app::MenuItem::Kind::Plain, "quit", "Çıkış", true, false, nullptr},
  };
  shell().SetTrayMenu(items);
  shell().SetTrayTooltip("Dovrel 0.2.14");
  shell().OnTrayClick([&] { ++clicks; });
  shell().SetChecked("login", true);
  shell().ShowTray();

  // The icon sits in the tray host.
  QRect icon;
  ASSERT_TRUE(waitFor(
      [&] {
        icon = onUI<QRect>([] {
          for (QObject* o : qApp->children())
            if (auto* t = qobject_cast<QSystemTrayIcon*>(o)) return t->geometry();
          return QRect();
        });
        // Before the tray host has taken the icon in, its window is at the screen's origin.
        return icon.width() > 0 && icon.topLeft() != QPoint(0, 0);
      },
      30s));
  const auto cx = std::to_string(icon.center().x()), cy = std::to_string(icon.center().y());

  run("xdotool mousemove " + cx + " " + cy + " click 1");
  EXPECT_TRUE(waitFor([&] { return clicks == 1; }));

  // A right click opens the menu with the items in order.
  run("xdotool mousemove " + cx + " " + cy + " click 3");
  QMenu* menu = nullptr;
  ASSERT_TRUE(waitFor([&] {
    menu = onUI<QMenu*>([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); });
    return menu != nullptr;
  }));
  struct Seen {
    std::string text;
    bool separator, enabled, checkable, checked;
    QRect place;
  };
  auto seen = onUI<std::vector<Seen>>([&] {
    std::vector<Seen> out;
    for (QAction* a : menu->actions())
      out.push_back({a->text().toStdString(), a->isSeparator(), a->isEnabled(), a->isCheckable(),
                     a->isChecked(),
                     QRect(menu->mapToGlobal(menu->actionGeometry(a).topLeft()),
                           menu->actionGeometry(a).size())});
    return out;
  });
  ASSERT_EQ(seen.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].separator, items[i].kind == app::MenuItem::Kind::Separator);
    if (seen[i].separator) continue;
    EXPECT_EQ(seen[i].text, items[i].text);
    EXPECT_EQ(seen[i].enabled, items[i].enabled);
    EXPECT_EQ(seen[i].checkable, items[i].kind == app::MenuItem::Kind::Check);
  }
  EXPECT_TRUE(seen[3].checked);
  EXPECT_TRUE(seen[4].checked);  // ticked later through SetChecked

  // Choosing the check item toggles it, then runs its action on the UI thread, like every other
  // callback of the shell.
  const QPoint at = seen[3].place.center();
  run("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
      " sleep 0.2 click 1");
  auto f = checkRan.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  const auto [state, onUIThread] = f.get();
  EXPECT_FALSE(state);
  EXPECT_TRUE(onUIThread);
}

// The tray icon on the screen follows the badges: the orange phone badge and the blue message
// badge appear where the tray host paints the icon, and go again with the plain icon.
TEST(Tray, IconOnScreenFollowsTheBadges) {
  ASSERT_TRUE(waitFor([] { return shell().TrayAvailable(); }));
  shell().ShowTray();
  const auto base = badge::decodePNG(shell().Asset("tray/tray-64.png"));
  ASSERT_TRUE(base.has_value());
  const Image badged = badge::Tray(*base, badge::Counts{2, true, 3});

  // How many pixels of the tray icon's place on the screen are near a colour.
  auto count = [](badge::Rgba c) {
    return onUI<int>([c] {
      QRect at;
      for (QObject* o : qApp->children())
        if (auto* t = qobject_cast<QSystemTrayIcon*>(o)) at = t->geometry();
      if (at.isEmpty()) return -1;
      const QImage shot = QGuiApplication::primaryScreen()
                              ->grabWindow(0, at.x(), at.y(), at.width(), at.height())
                              .toImage();
      int n = 0;
      for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
          const QColor p = shot.pixelColor(x, y);
          if (std::abs(p.red() - c.r) + std::abs(p.green() - c.g) + std::abs(p.blue() - c.b) < 40)
            ++n;
        }
      return n;
    });
  };
  shell().SetTrayIcon(badged);
  EXPECT_TRUE(waitFor([&] { return count(badge::orange) > 0 && count(badge::blue) > 0; }))
      << count(badge::orange) << " " << count(badge::blue);
  shell().SetTrayIcon(*base);
  EXPECT_TRUE(waitFor([&] { return count(badge::orange) == 0; })) << count(badge::orange);
}

TEST(Dialogs, AskMarksDefaultAndEscapeButtons) {
  const app::Question q{"Dovrel",
                        "Görüşme sürüyor. Çıkarsanız görüşme kesilir. Yine de çıkılsın mı?",
                        {"Çık", "Vazgeç"},
                        1,
                        1};
  for (const bool escape : {true, false}) {
    SCOPED_TRACE(escape);
    auto answer = std::async(std::launch::async, [&] { return shell().Ask(q); });
    // Whatever fails below, the question is answered, so that the future's wait ends.
    struct Dismiss {
      ~Dismiss() {
        shell().RunOnUI([] {
          if (auto* b = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) b->reject();
        });
      }
    } dismiss;
    QMessageBox* box = nullptr;
    ASSERT_TRUE(waitFor([&] {
      box = onUI<QMessageBox*>(
          [] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); });
      return box != nullptr;
    }));
    auto texts = onUI<std::vector<std::string>>([&] {
      std::vector<std::string> out;
      for (auto* b : box->buttons())
        out.push_back(b->text().toStdString());
      return out;
    });
    EXPECT_EQ(texts, (std::vector<std::string>{"Çık", "Vazgeç"}));
    EXPECT_EQ(onUI<std::string>([&] { return box->defaultButton()->text().toStdString(); }),
              "Vazgeç");
    EXPECT_EQ(onUI<std::string>([&] { return box->text().toStdString(); }), q.message);
    EXPECT_EQ(onUI<bool>([&] { return box->parentWidget() == nullptr; }), true);
    if (escape) {
      ASSERT_TRUE(waitFor(
          [&] { return activeWindow() == onUI<unsigned long>([&] { return box->winId(); }); }));
      run("xdotool key Escape");
      ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(answer.get(), 1);
    } else {
      shell().RunOnUI([&] { box->buttons().at(0)->click(); });
      ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(answer.get(), 0);
    }
  }
}

// The toolkit's own buttons are Turkish, as the fatal-error dialog's "OK" shows.
TEST(Dialogs, TheToolkitsOwnButtonsAreTurkish) {
  EXPECT_EQ(onUI<std::string>([] {
              QMessageBox box(QMessageBox::Critical, QStringLiteral("Dovrel"), QStringLiteral("x"),
                              QMessageBox::Ok | QMessageBox::Cancel);
              return box.button(QMessageBox::Ok)->text().toStdString() + " " +
                     box.button(QMessageBox::Cancel)->text().toStdString();
            }),
            "Tamam İptal");
}

// The engine's own English context menu never shows: none on the program's own pages, and on
// another page only the edit actions, in Turkish, where text is editable or selected.
TEST(ContextMenu, NoneOnOwnPagesAndOnlyTurkishEditActionsElsewhere) {
  shell().Show(Win::Panel);
  const auto popupTexts = [] {
    return onUI<std::vector<std::string>>([] {
      std::vector<std::string> out;
      if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        for (auto* a : menu->actions())
          out.push_back(a->text().toStdString() + (a->isEnabled() ? "" : " (kapalı)"));
      }
      return out;
    });
  };
  const auto closePopup = [] {
    shell().RunOnUI([] {
      if (auto* w = QApplication::activePopupWidget()) w->close();
    });
  };
  const auto rightClick = [](int x, int y) {
    run("xdotool mousemove --window " + std::to_string(xid(Win::Panel)) + " " +
        std::to_string(x) + " " + std::to_string(y) + " sleep 0.2 click 3");
  };
  const std::string field =
      "document.body.insertAdjacentHTML('beforeend', '<input id=t value=metin style=\"position:"
      "fixed;left:0;top:60px;width:300px;height:60px\">'), 1";
  // On the program's own page: not even in a text field.
  ASSERT_NO_FATAL_FAILURE(welcomePage());
  eval(Win::Panel, field);
  rightClick(100, 90);
  std::this_thread::sleep_for(1500ms);  // room for a menu that should not come
  EXPECT_EQ(popupTexts(), std::vector<std::string>{});
  closePopup();

  if (gSessionOrigin.empty())
    GTEST_SKIP() << "no private address (run through with-desktop --netns)";
  ASSERT_NO_FATAL_FAILURE(load(Win::Panel, gSessionOrigin + "/"));
  eval(Win::Panel,
       "document.body.innerHTML = '<p id=p style=\"position:fixed;left:0;top:200px;margin:0;"
       "font-size:20px\">düz metin</p>', 1");
  eval(Win::Panel, field);
  rightClick(100, 90);  // in the text field: the four edit actions
  std::vector<std::string> got;
  EXPECT_TRUE(waitFor([&] { return !(got = popupTexts()).empty(); }, 10s));
  EXPECT_EQ(got, (std::vector<std::string>{"Kes (kapalı)", "Kopyala (kapalı)", "Yapıştır",
                                           "Tümünü seç"}));
  closePopup();
  // Plain text, not selected: nothing; selected: only copying.
  rightClick(20, 210);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(popupTexts(), std::vector<std::string>{});
  closePopup();
  eval(Win::Panel, "getSelection().selectAllChildren(document.getElementById('p')), 1");
  rightClick(20, 210);
  EXPECT_TRUE(waitFor([&] { return !(got = popupTexts()).empty(); }, 10s));
  EXPECT_EQ(got, std::vector<std::string>{"Kopyala"})
      << eval(Win::Panel, "getSelection().toString()");
  closePopup();
  ASSERT_NO_FATAL_FAILURE(welcomePage());
}

// Set on the UI thread: the panel's first page has finished loading; the start hooks have run,
// and whether that page had loaded by then; the hidden call window was first shown to the
// toolkit (drawn off the screen), and whether that page had loaded by then.
std::atomic<bool> gPanelLoaded{false}, gStartedRan{false}, gStartedAfterPanel{false},
    gCallDrawn{false}, gCallDrawnAfterPanel{false};
// When the start hooks ran, and when the panel's page had first painted (-1: not by then), on the
// wall clock.
std::atomic<double> gStartedAtMs{0}, gPaintedAtMs{0};

class FirstShow : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Show && !gCallDrawn.exchange(true))
      gCallDrawnAfterPanel = gPanelLoaded.load();
    return false;
  }
};

// The environment's variables once the shell was made (as in the program, before any thread of
// its own), and the array with its entries as the engine was about to start.
std::vector<std::string> gEnvMade;
char** gEnvArray = nullptr;
std::vector<std::string> gEnvBefore;

std::vector<std::string> entries(char** env) {
  std::vector<std::string> out;
  for (char** e = env; *e; ++e)
    out.emplace_back(*e);
  return out;
}

std::string nameOf(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

// Other threads read the environment once the shell is made (a library's getenv as it loads):
// neither the shell nor the engine adds a variable after that, which would free the array under
// them, and the engine's arguments' variable goes without moving the entries of the array they
// may be reading.
TEST(Environment, NothingMovesTheEnvironmentOnceTheShellIsMade) {
  ASSERT_TRUE(waitFor([] { return gStartedRan.load(); }, 15s));
  ASSERT_TRUE(std::ranges::any_of(gEnvBefore, [](const std::string& e) {
    return e.starts_with("QTWEBENGINE_CHROMIUM_FLAGS=--");
  }));
  EXPECT_EQ(std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"), nullptr);
  EXPECT_STREQ(std::getenv("force_s3tc_enable"), "true");
  std::vector<std::string> before;
  for (const auto& e : gEnvMade)
    before.push_back(nameOf(e));
  for (const auto& now : {gEnvBefore, entries(environ)})
    for (const auto& e : now)
      EXPECT_TRUE(std::ranges::find(before, nameOf(e)) != before.end()) << "yeni değişken: " << e;
  EXPECT_EQ(entries(gEnvArray), gEnvBefore);
}

TEST(Threads, StartHooksAndFirstDrawWaitForThePanelsFirstPage) {
  for (int i = 0; i < 300 && !gStartedRan; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(gStartedRan);
  EXPECT_TRUE(gStartedAfterPanel);
  // Not only loaded: the panel's first page had painted.
  ASSERT_TRUE(waitFor([] { return gPaintedAtMs.load() != 0; }, 15s));
  EXPECT_GT(gPaintedAtMs.load(), 0) << "ilk boyamadan önce";
  EXPECT_LE(gPaintedAtMs.load(), gStartedAtMs.load());
  // The hidden call window's first page is drawn off the screen only after it too.
  for (int i = 0; i < 300 && !gCallDrawn; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(gCallDrawn);
  EXPECT_TRUE(gCallDrawnAfterPanel);
}

TEST(Threads, RunOnUIAndTimers) {
  const auto uiThread = onUI<std::thread::id>([] { return std::this_thread::get_id(); });
  EXPECT_NE(uiThread, std::this_thread::get_id());
  // From the UI thread itself the call runs at once (no wait on itself).
  bool nested = false;
  shell().RunOnUI([&] { shell().RunOnUI([&] { nested = true; }); });
  EXPECT_TRUE(nested);

  std::promise<std::thread::id> fired;
  auto t1 = shell().After(50ms, [&] { fired.set_value(std::this_thread::get_id()); });
  std::atomic<bool> stoppedRan{false};
  auto t2 = shell().After(300ms, [&] { stoppedRan = true; });
  EXPECT_TRUE(t2->Stop());
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), uiThread);
  EXPECT_FALSE(t1->Stop());            // already fired
  std::this_thread::sleep_for(500ms);  // past the stopped timer's time: it must not run
  EXPECT_FALSE(stoppedRan);
}

TEST(Instance, SecondLaunchIsHandedToTheFirst) {
  const int before = gSecondLaunches;
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system((gSelf + " --claim " + gInstanceId).c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);  // ClaimInstance gave false
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(waitFor([&] { return gSecondLaunches == before + 1; }));
  // Another identifier is another program.
  EXPECT_EQ(WEXITSTATUS(std::system((gSelf + " --claim " + gInstanceId + ".other").c_str())), 0);
}

// Eight launches that connect and say nothing hold up neither the UI thread nor a launch that
// comes after them: each has its own time, and the lines are read off the UI thread.
TEST(Instance, SilentLaunchesHoldUpNeitherTheWindowsNorALaterLaunch) {
  const std::filesystem::path socketPath =
      std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) /
      (gInstanceId + "-" + std::to_string(::getuid()) + ".sock");
  const auto connectTo = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i)
    silent.push_back(connectTo());
  // How many of them the program has refused (and closed) so far.
  const auto refused = [&] {
    int n = 0;
    for (int fd : silent) {
      char c;
      if (::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0) ++n;
    }
    return n;
  };
  // The UI thread answers while they wait.
  EXPECT_EQ(onUI<int>([] { return 7; }), 7);
  EXPECT_LT(refused(), 8) << "the UI thread waited for the silent launches";
  // A launch after them is answered and handed over before they are all refused.
  const int before = gSecondLaunches;
  const int fd = connectTo();
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ASSERT_EQ(::send(fd, "show\n", 5, MSG_NOSIGNAL), 5);
  char answer[8] = {};
  EXPECT_EQ(::read(fd, answer, sizeof answer), 3);
  EXPECT_STREQ(answer, "ok\n");
  EXPECT_LT(refused(), 8) << "the launch waited for the silent ones";
  ::close(fd);
  EXPECT_TRUE(waitFor([&] { return gSecondLaunches == before + 1; }));
  // The silent ones are refused in their own time, every one.
  EXPECT_TRUE(waitFor([&] { return refused() == 8; }));
  for (int s : silent)
    ::close(s);
}

class BadgeListener : public QObject {
  Q_OBJECT
 public:
  std::atomic<int> seen{0};
  QString uri;
  QVariantMap props;
 public slots:
  void update(const QString& u, const QVariantMap& p) {
    uri = u;
    props = p;
    ++seen;
  }
};

TEST(Desktop, LauncherBadgeReachesTheSessionBus) {
  auto* listener = onUI<BadgeListener*>([] {
    auto* l = new BadgeListener;
    QDBusConnection::sessionBus().connect(QString(), QString(), "com.canonical.Unity.LauncherEntry",
                                          "Update", l, SLOT(update(QString, QVariantMap)));
    return l;
  });
  ASSERT_TRUE(shell().SetLauncherBadge({3, true, true}));
  ASSERT_TRUE(waitFor([&] { return listener->seen >= 1; }));
  onUI<int>([&] {
    EXPECT_EQ(listener->uri, "application://dovrel.desktop");
    EXPECT_EQ(listener->props.value("count").toLongLong(), 3);
    EXPECT_TRUE(listener->props.value("count-visible").toBool());
    EXPECT_TRUE(listener->props.value("urgent").toBool());
    delete listener;
    return 0;
  });
  // Without a session bus: an error, not a crash.
  const int status = std::system(
      ("env -u DBUS_SESSION_BUS_ADDRESS DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent " + gSelf +
       " --badge-without-bus")
          .c_str());
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Desktop, OverlayIsDrawnIntoThePanelIcon) {
  auto pixel = [](int x, int y) {
    return onUI<QRgb>([&] {
      return shell().widget(Win::Panel)->windowIcon().pixmap(256, 256).toImage().pixel(x, y);
    });
  };
  // The application icon (red) with the message badge drawn in, as the badge module draws it.
  const Image icon =
      badge::WindowIcon(badge::decodePNG(pngOf(Qt::red, 256)).value(), badge::Counts{0, false, 3});
  const QRgb blue = qRgb(badge::blue.r, badge::blue.g, badge::blue.b);
  ASSERT_TRUE(shell().SetOverlay(Win::Panel, icon));
  EXPECT_EQ(pixel(192, 140), blue);           // badge, bottom right
  EXPECT_EQ(pixel(10, 10), qRgb(255, 0, 0));  // the icon itself
  ASSERT_TRUE(shell().SetOverlay(Win::Panel, Image()));
  EXPECT_EQ(pixel(192, 140), qRgb(255, 0, 0));
  Image broken = icon;
  broken.pix.resize(3);
  EXPECT_FALSE(shell().SetOverlay(Win::Panel, broken));
  EXPECT_EQ(pixel(192, 140), qRgb(255, 0, 0));
  // The embedded folder, as the program reads its own icons.
  EXPECT_NE(shell().Asset("index.html").find("<html lang=\"tr\">"), std::string::npos);
  EXPECT_EQ(shell().Asset("../CMakeLists.txt"), "");
  EXPECT_EQ(shell().Asset("yok.png"), "");
}

TEST(Desktop, ThemeAndWorkArea) {
  // No portal on this bus: the palette decides (Fusion's default palette is light).
  EXPECT_FALSE(shell().SystemDark());
  const auto area = shell().PrimaryWorkArea();
  ASSERT_TRUE(area);
  EXPECT_EQ(area->width, 1600);
  EXPECT_LE(area->height, 1000);
}

TEST(RendererPrefix, OnlyItsOwnMarkerAndPathsWithoutBlanks) {
  char prog[] = "dovrel", other[] = "--installed";
  char* argv[] = {prog, other, nullptr};
  EXPECT_FALSE(dovrel::shell::runRendererPrefix(2, argv));
  const std::string flag = "--unsafely-treat-insecure-origin-as-secure=http://10.0.0.5:8080";
  // Never a prefix with the sandbox on: the engine's renderers started so die at once.
  EXPECT_EQ(
      dovrel::shell::rendererPrefixArgs("/opt/dovrel/dovrel", flag),
      (std::vector<std::string>{
          "--no-sandbox", "--renderer-cmd-prefix=/opt/dovrel/dovrel --dovrel-renderer " + flag}));
  EXPECT_FALSE(dovrel::shell::rendererPrefixArgs("/home/a b/dovrel", flag));
  // The engine's variable carries blanks inside quotes and cannot carry a quote.
  const auto line = dovrel::shell::flagsLine(
      {"--a", "", "--renderer-cmd-prefix=/opt/dovrel/dovrel --dovrel-renderer " + flag, "--b=\"x\"",
       "--c=1,2"});
  EXPECT_EQ(line.line, "--a \"--renderer-cmd-prefix=/opt/dovrel/dovrel --dovrel-renderer " + flag +
                           "\" --c=1,2");
  EXPECT_EQ(line.left, std::vector<std::string>{"--b=\"x\""});
  // The mode runs the command with the argument appended.
  const int status =
      std::system((gSelf + " --dovrel-renderer --son /bin/sh -c 'test \"$0\" = --son'").c_str());
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Run alone, without a tray host (ctest: shell_notray_test). The program's own closing hook on
// the real shell: without a tray a hidden panel could not be brought back, so closing it
// minimises it instead. The tray host comes and goes while the program runs, and the hook
// follows it; the log says it once.
TEST(NoTray, ClosingThePanelFollowsTheTrayHost) {
  const std::string line =
      "sistem tepsisi yok: kapatılan panel penceresi simge durumuna küçültülüyor";
  dovrel::testkit::LogCapture log;
  app::Desktop d(shell());
  shell().OnClosing(Win::Panel, [&d] { return app::onPanelClosing(d); });
  // The window manager's own close command on the panel.
  auto closePanel = [] {
    shell().Bring(Win::Panel, false);
    ASSERT_TRUE(waitFor([] {
      return !shell().Minimised(Win::Panel) && xgeometry(Win::Panel).viewable &&
             activeWindow() == xid(Win::Panel);
    }));
    run("xdotool key --clearmodifiers alt+F4");
  };
  auto minimisedNotHidden = [] {
    return waitFor([] {
      return shell().Minimised(Win::Panel) && shell().Visible(Win::Panel) &&
             !xgeometry(Win::Panel).viewable;
    });
  };

  EXPECT_FALSE(shell().TrayAvailable());
  shell().ShowTray();  // harmless without a host
  ASSERT_NO_FATAL_FAILURE(closePanel());
  EXPECT_TRUE(minimisedNotHidden());

  // A tray host comes: closing hides the panel.
  const pid_t host = ::fork();
  if (host == 0) {
    ::execlp("trayer", "trayer", "--edge", "top", nullptr);
    ::_exit(127);
  }
  EXPECT_TRUE(waitFor([] { return shell().TrayAvailable(); }));
  ASSERT_NO_FATAL_FAILURE(closePanel());
  EXPECT_TRUE(waitFor([] { return !shell().Visible(Win::Panel); }));
  EXPECT_FALSE(shell().Minimised(Win::Panel));

  // It goes while the program runs: minimised again.
  ::kill(host, SIGTERM);
  ::waitpid(host, nullptr, 0);
  EXPECT_TRUE(waitFor([] { return !shell().TrayAvailable(); }));
  ASSERT_NO_FATAL_FAILURE(closePanel());
  EXPECT_TRUE(minimisedNotHidden());

  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
  shell().OnClosing(Win::Panel, nullptr);
  shell().Restore(Win::Panel);
}

TEST(Welcome, DraggingTheTitleStripMovesTheWindowAndADoubleClickMaximises) {
  if (onUI<bool>([] { return shell().widget(Win::Panel)->isMaximized(); }))
    shell().ToggleMaximise(Win::Panel);
  ASSERT_TRUE(waitFor([] { return xgeometry(Win::Panel).width == 1280; }));
  shell().SetBounds(Win::Panel, {100, 60, 1280, 820});
  shell().Bring(Win::Panel, false);
  ASSERT_NO_FATAL_FAILURE(welcomePage());
  ASSERT_TRUE(waitFor([] {
    const auto g = xgeometry(Win::Panel);
    return g.viewable && g.x == 100 && g.y == 60;
  }));
  // Press on the strip's label, travel, release: the window manager moves the window.
  // (The move starts after a few pixels and a round trip to the program: the window follows the
  // pointer from then on.)
  run("xdotool mousemove 400 78 mousedown 1 sleep 0.2 mousemove 405 80 sleep 0.5"
      " mousemove 450 120 sleep 0.3 mousemove 500 160 sleep 0.3 mousemove 550 200 sleep 0.3"
      " mouseup 1");
  EXPECT_TRUE(waitFor([] {
    const auto g = xgeometry(Win::Panel);
    return g.x >= 100 + 50 && g.y >= 60 + 40;
  })) << xgeometry(Win::Panel).x
      << "," << xgeometry(Win::Panel).y;

  // A press on a button of the strip moves nothing.
  const auto before = xgeometry(Win::Panel);
  const int bx = before.x + 1280 - 46 * 2 - 23;  // the maximise button
  run("xdotool mousemove " + std::to_string(bx) + " " + std::to_string(before.y + 18) +
      " mousedown 1 sleep 0.2 mousemove_relative 40 40 sleep 0.3 mouseup 1");
  std::this_thread::sleep_for(500ms);  // room for a move that should not come
  EXPECT_EQ(xgeometry(Win::Panel).x, before.x);

  run("xdotool mousemove " + std::to_string(before.x + 300) + " " + std::to_string(before.y + 18) +
      " click --repeat 2 --delay 80 1");
  EXPECT_TRUE(
      waitFor([] { return onUI<bool>([] { return shell().widget(Win::Panel)->isMaximized(); }); }));
  shell().ToggleMaximise(Win::Panel);
  EXPECT_TRUE(waitFor(
      [] { return !onUI<bool>([] { return shell().widget(Win::Panel)->isMaximized(); }); }));
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = dovrel::shell::runRendererPrefix(argc, argv)) return *status;
  if (argc == 3 && std::string(argv[1]) == "--claim") {
    dovrel::shell::QtShell other;
    return other.ClaimInstance(argv[2], {}) ? 0 : 3;
  }
  if (argc == 2 && std::string(argv[1]) == "--badge-without-bus") {
    dovrel::shell::QtShell other;
    return other.SetLauncherBadge({1, true, false}) ? 1 : 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  gSelf = std::filesystem::canonical("/proc/self/exe").string();
  gInstanceId = "com.kestrane.dovrel.test." + std::to_string(::getpid());

  // Plain-http pages on the namespace's private address: one origin listed as secure, one not.
  std::unique_ptr<dovrel::testkit::HttpServer> listed, unlisted, other;
  std::vector<std::string> browserArgs = {
      "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows",
      "--autoplay-policy=no-user-gesture-required", "--use-fake-device-for-media-stream"};
  if (const char* addr = std::getenv("DOVREL_TEST_PRIVATE_ADDR")) {
    auto page = [](const dovrel::testkit::HttpRequest&) {
      dovrel::testkit::HttpReply r;
      r.contentType = "text/html";
      r.body = "<!doctype html><title>iç ağ</title><p>iç ağ sayfası</p>";
      return r;
    };
    listed = std::make_unique<dovrel::testkit::HttpServer>(page, addr);
    unlisted = std::make_unique<dovrel::testkit::HttpServer>(page, addr);
    other = std::make_unique<dovrel::testkit::HttpServer>(page, addr);
    gListedOrigin = listed->url();
    gUnlistedOrigin = unlisted->url();
    gSessionOrigin = gListedOrigin;
    gOtherOrigin = other->url();
    listed->setHandler([page, away = gOtherOrigin + "/away?from=redirect"](
                           const dovrel::testkit::HttpRequest& req) {
      if (req.target != "/redirect") return page(req);
      dovrel::testkit::HttpReply r;
      r.raw = "HTTP/1.1 302 Found\r\nLocation: " + away +
              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      return r;
    });
    browserArgs.push_back("--unsafely-treat-insecure-origin-as-secure=" + gListedOrigin + "," +
                          gOtherOrigin);
  }

  dovrel::shell::QtShell s;
  gEnvMade = entries(environ);
  gShell = &s;
  if (!s.ClaimInstance(gInstanceId, {})) {
    std::fprintf(stderr, "single-instance claim failed\n");
    return 1;
  }
  app::AppOptions opts;
  opts.name = "Dovrel";
  opts.description = "Dovrel operatör paneli";
  opts.iconPng = pngOf(Qt::red, 256);
  opts.instanceId = gInstanceId;
  opts.disabledFeatures = {"CalculateNativeWinOcclusion"};
  opts.onSecondInstance = [] { ++gSecondLaunches; };
  if (auto st = s.CreateApp(opts); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  s.SetBrowserArgs(browserArgs);
  gEnvArray = environ;
  gEnvBefore = entries(environ);
  app::WindowOptions panel{"main",
                           "Dovrel",
                           1280,
                           820,
                           900,
                           600,
                           true,
                           true,
                           false,
                           false,
                           "/?platform=linux",
                           app::Rgba{15, 23, 42, 255},
                           panelPolicy,
                           guardedNavigation};
  app::WindowOptions call{"call",
                          "Dovrel — Arama",
                          340,
                          210,
                          0,
                          0,
                          false,
                          true,
                          true,
                          true,
                          "/?platform=linux",
                          {},
                          app::callPermission,
                          guardedNavigation};
  if (!s.CreateWindow(Win::Panel, panel) || !s.CreateWindow(Win::Call, call)) return 1;
  // The engine starts on the loop's first turn, before this.
  QTimer::singleShot(0, [&s] {
    QObject::connect(s.page(Win::Panel), &QWebEnginePage::loadFinished,
                     [] { gPanelLoaded = true; });
  });
  s.widget(Win::Call)->installEventFilter(new FirstShow(s.widget(Win::Call)));
  s.OnStarted([] {
    gStartedAfterPanel = gPanelLoaded.load();
    gStartedAtMs = std::chrono::duration<double, std::milli>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    shell()
        .page(Win::Panel)
        ->runJavaScript(
            "(paint => paint.length ? performance.timeOrigin + paint[0].startTime : -1)"
            "(performance.getEntriesByType('paint'))",
            [](const QVariant& v) { gPaintedAtMs = v.toDouble(); });
    gStartedRan = true;
  });

  return dovrel::testkit::runTestsBesideLoop(s);
}

#include "shell_test.moc"

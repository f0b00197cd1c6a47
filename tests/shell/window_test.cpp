// The shell's windows on a real desktop: the hidden window's first drawing off the screen, frames,
// sizes and placement under a window manager (also one that replaces the running one), raising a
// ringing call, the closing hook, hiding and showing, and the window-control module of the
// program's own pages.
#include "shell_fixture.hpp"

using namespace dovrel::shelltest;

namespace {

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
  // Such a page has the channel's transport, not its library: it is given the library as a page
  // could bring it itself.
  shell().RunOnUI([] {
    QFile lib(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    ASSERT_TRUE(lib.open(QIODevice::ReadOnly));
    shell().page(Win::Panel)->runJavaScript(QString::fromUtf8(lib.readAll()));
  });
  // The promise ends with the shell's answer to the call: the call has been handled by then.
  EXPECT_EQ(eval(Win::Panel,
                 "new Promise(r => new QWebChannel(qt.webChannelTransport, c => { "
                 "c.objects.dovrelWindow.minimise(() => r(1)); }))"),
            "ok:1");
  EXPECT_FALSE(shell().Minimised(Win::Panel));
  ASSERT_NO_FATAL_FAILURE(welcomePage());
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

  // A press on a button of the strip moves nothing: the page itself gets the release, which a
  // move would have taken to the window manager.
  const auto before = xgeometry(Win::Panel);
  const int bx = before.x + 1280 - 46 * 2 - 23;  // the maximise button
  eval(Win::Panel,
       "window.__releases = 0, document.addEventListener('pointerup', () => "
       "window.__releases++, true), 1");
  run("xdotool mousemove " + std::to_string(bx) + " " + std::to_string(before.y + 18) +
      " mousedown 1 sleep 0.2 mousemove_relative 40 40 sleep 0.3 mouseup 1");
  EXPECT_TRUE(waitFor([] { return eval(Win::Panel, "window.__releases", 3s) == "ok:1"; }));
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

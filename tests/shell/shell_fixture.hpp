// The Qt shell on a real desktop as the shell's tests share it: a virtual X server with a window
// manager and a tray host, which the wrapper (with-desktop) starts. The event loop runs on the main
// thread as in the program (shell_fixture.cpp's main: the shell, its two windows and the pages
// the tests load); the tests run on a thread of their own and reach the shell the way the bridge's
// threads do.
#pragma once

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
#include "shell/qt_shell.hpp"
#include "shell/renderer_prefix.hpp"
#include "shell/window.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using dovrel::Image;
using dovrel::app::Win;
namespace app = dovrel::app;
namespace badge = dovrel::badge;

namespace dovrel::shelltest {

using dovrel::testkit::run;
using dovrel::testkit::waitFor;

inline dovrel::shell::QtShell* gShell = nullptr;
inline std::string gSelf;                           // this test program
inline std::string gInstanceId;                     // the single-instance identifier of this run
inline std::atomic<int> gSecondLaunches{0};         // second-instance actions run
inline std::string gListedOrigin, gUnlistedOrigin;  // plain-http origins in the test's namespace
// The panel's session origin and another origin, both listed as secure (so that their pages
// may ask for the microphone at all).
inline std::string gSessionOrigin, gOtherOrigin;
// While set, the windows' main frames may go only to the program's origin and the session's;
// every navigation the pages ask for is written down either way.
inline std::atomic<bool> gGuard{false};
inline std::mutex gNavMu;
inline std::vector<std::pair<std::string, app::Navigation>> gNavigations;

inline dovrel::shell::QtShell& shell() {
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
inline unsigned long xid(Win w) {
  return onUI<unsigned long>([&] {
    QWidget* widget = shell().widget(w);
    QWindow* handle = widget->windowHandle();
    return static_cast<unsigned long>(handle ? handle->winId() : widget->winId());
  });
}

inline std::string xprop(Win w, const std::string& atom) {
  return run("xprop -id " + std::to_string(xid(w)) + " " + atom + " 2>&1");
}

struct XGeometry {
  int x = -1, y = -1, width = -1, height = -1;
  bool viewable = false;
};

inline XGeometry xgeometry(Win w) {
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

inline unsigned long activeWindow() {
  std::smatch m;
  const std::string out = run("xprop -root _NET_ACTIVE_WINDOW");
  if (std::regex_search(out, m, std::regex(R"(window id # (0x[0-9a-f]+))")))
    return std::stoul(m[1], nullptr, 16);
  return 0;
}

// Evaluates a JavaScript expression in a page (asked for on the UI thread); a promise is awaited.
inline std::string evalIn(const std::function<QWebEnginePage*()>& page, const std::string& expr,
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
inline std::string eval(Win w, const std::string& expr, std::chrono::milliseconds timeout = 20s) {
  return evalIn([w] { return shell().page(w); }, expr, timeout);
}

// Loads `url` into the window and waits until the new document is complete. The document in
// place is marked first: loading the address it already has would otherwise match it at once,
// and the test would go on while the new one is still on its way (its scripts not yet run, and
// every answer of the old one lost when it is replaced).
inline void load(Win w, const std::string& url) {
  eval(w, "window.__replaced = 1", 3s);
  shell().SetURL(w, url);
  const std::string href = url.starts_with("/") ? "dovrel://localhost" + url : url;
  ASSERT_TRUE(waitFor([&] {
    return eval(w, "location.href + ' ' + document.readyState + ' ' + (window.__replaced === 1)",
                3s) == "ok:" + href + " complete false";
  })) << url;
}

inline void welcomePage() {
  // Module scripts have run once the document is complete: the buttons are bound.
  load(Win::Panel, "/?platform=linux");
}

inline app::PermissionAnswer panelPolicy(const std::string& origin, app::Permission p) {
  return app::panelPermission(app::originOf(gSessionOrigin), origin, p);
}

inline bool guardedNavigation(const std::string& url, app::Navigation how) {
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
inline std::vector<std::pair<std::string, app::Navigation>> takeNavigations() {
  std::lock_guard lock(gNavMu);
  return std::exchange(gNavigations, {});
}

inline std::string pngOf(QColor colour, int size) {
  QImage img(size, size, QImage::Format_ARGB32);
  img.fill(colour);
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return bytes.toStdString();
}

// The colour the X server shows at the middle of the window.
inline QColor screenColour(Win w) {
  const auto g = xgeometry(w);
  return onUI<QColor>([&] {
    const QImage shot = QGuiApplication::primaryScreen()
                            ->grabWindow(0, g.x + g.width / 2 - 4, g.y + g.height / 2 - 4, 8, 8)
                            .toImage();
    return shot.pixelColor(4, 4);
  });
}

inline bool near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
             std::abs(a.blue() - b.blue()) <
         24;
}

// Covers the window's page with one colour; false when the page does not answer.
inline bool cover(Win w, const QColor& c) {
  const std::string rgb = "rgb(" + std::to_string(c.red()) + "," + std::to_string(c.green()) + "," +
                          std::to_string(c.blue()) + ")";
  return eval(w,
              "(() => { let d = document.getElementById('__cover'); if (!d) { d = "
              "document.createElement('div'); d.id = '__cover'; document.body.appendChild(d); } "
              "d.style.cssText = 'position:fixed;inset:0;z-index:2147483647;background:" +
                  rgb + "'; return 1; })()",
              10s) == "ok:1";
}

// Set on the UI thread: the panel's first page has finished loading; the start hooks have run,
// and whether that page had loaded by then; the hidden call window was first shown to the
// toolkit (drawn off the screen), and whether that page had loaded by then.
inline std::atomic<bool> gPanelLoaded{false}, gStartedRan{false}, gStartedAfterPanel{false},
    gCallDrawn{false}, gCallDrawnAfterPanel{false};
// When the start hooks ran, and when the panel's page had first painted (-1: not by then), on the
// wall clock.
inline std::atomic<double> gStartedAtMs{0}, gPaintedAtMs{0};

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
inline std::vector<std::string> gEnvMade;
inline char** gEnvArray = nullptr;
inline std::vector<std::string> gEnvBefore;

inline std::vector<std::string> entries(char** env) {
  std::vector<std::string> out;
  for (char** e = env; *e; ++e)
    out.emplace_back(*e);
  return out;
}

inline std::string nameOf(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace dovrel::shelltest

// What every shell promises the controller, run over the shell without a screen and over the Qt
// shell (with --qt, on the desktop that with-desktop starts). The event loop runs on a thread of
// its own, the UI thread; the cases run on another and reach the shell as the bridge's threads
// do. Where the two could differ, the Qt shell's behaviour is the one written here.
//
// A Qt application lives once a process: the Qt cases share one shell whose loop runs on the
// main thread, and the quit case, which ends a loop, runs in a child process of this program.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "headless/headless_shell.hpp"
#include "shell/qt_shell.hpp"
#include "support/loop_tests.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
namespace app = dovrel::app;
using app::Win;

namespace {

std::string gSelf;                      // this test program
dovrel::shell::QtShell* gQt = nullptr;  // the Qt cases' shell, with --qt
const app::WindowOptions kHidden = [] {
  app::WindowOptions o;
  o.name = "contract";
  o.width = 320;
  o.height = 200;
  o.hidden = true;
  return o;
}();

template <class T>
T onUI(app::Shell& shell, const std::function<T()>& fn) {
  T out{};
  shell.RunOnUI([&] { out = fn(); });
  return out;
}

std::thread::id uiThreadOf(app::Shell& shell) {
  return onUI<std::thread::id>(shell, [] { return std::this_thread::get_id(); });
}

// The shell without a screen, new for each case, its loop on a thread of the kit's.
struct HeadlessKit {
  static constexpr const char* kName = "Headless";
  dovrel::headless::HeadlessShell impl;
  std::thread loop;

  HeadlessKit() {
    (void)impl.CreateApp({});
    (void)impl.CreateWindow(Win::Panel, kHidden);
    (void)impl.CreateWindow(Win::Call, kHidden);
    std::promise<void> started;
    impl.OnStarted([&] { started.set_value(); });
    loop = std::thread([this] { (void)impl.Run(); });
    started.get_future().wait();
  }
  ~HeadlessKit() {
    impl.QuitNow();
    loop.join();
  }
  bool ready() const { return true; }
  app::Shell& shell() { return impl; }

  // What the system does, from the calling thread.
  void clickTray() { impl.clickTray(); }
  void pressMenu(const std::string& text) { impl.pressMenu(text); }
  void closeBySystem(Win w) { impl.closeBySystem(w); }
};

// The Qt shell of the process. The system's acts reach it as the window system's events do:
// queued on the UI thread, which the kit then waits for.
struct QtKit {
  static constexpr const char* kName = "Qt";

  bool ready() const { return gQt != nullptr; }
  app::Shell& shell() { return *gQt; }

  static QSystemTrayIcon* trayIcon() {
    for (QObject* o : qApp->children())
      if (auto* icon = qobject_cast<QSystemTrayIcon*>(o)) return icon;
    return nullptr;
  }
  // Every event queued so far has been handled.
  void settle() {
    gQt->RunOnUI([] {});
  }

  void clickTray() {
    auto* icon = onUI<QSystemTrayIcon*>(*gQt, [] { return trayIcon(); });
    ASSERT_NE(icon, nullptr);
    QMetaObject::invokeMethod(
        icon, [icon] { emit icon->activated(QSystemTrayIcon::Trigger); }, Qt::QueuedConnection);
    settle();
  }
  void pressMenu(const std::string& text) {
    auto* action = onUI<QAction*>(*gQt, [&]() -> QAction* {
      QSystemTrayIcon* icon = trayIcon();
      if (!icon || !icon->contextMenu()) return nullptr;
      for (QAction* a : icon->contextMenu()->actions())
        if (a->text() == QString::fromStdString(text)) return a;
      return nullptr;
    });
    ASSERT_NE(action, nullptr) << text;
    QMetaObject::invokeMethod(action, &QAction::trigger, Qt::QueuedConnection);
    settle();
  }
  // The window manager's close: a close event to the window, as a click on its close button,
  // handled by the loop. The window is looked up only then: the web view may have made Qt
  // create it anew since it was shown.
  void closeBySystem(Win w) {
    QMetaObject::invokeMethod(
        qApp,
        [w] {
          if (QWindow* handle = gQt->widget(w)->windowHandle()) {
            QCloseEvent close;
            QCoreApplication::sendEvent(handle, &close);
          }
        },
        Qt::QueuedConnection);
  }
};

struct KitNames {
  template <class Kit>
  static std::string GetName(int) {
    return Kit::kName;
  }
};

template <class Kit>
class ShellContract : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kit.ready()) << "the Qt cases run only with --qt, under with-desktop";
    ui = uiThreadOf(shell());
    ASSERT_NE(ui, std::this_thread::get_id());
  }
  // The hooks of a case hold its locals: none outlives it.
  void TearDown() override {
    if (!kit.ready()) return;
    for (Win w : {Win::Panel, Win::Call}) {
      shell().OnShown(w, nullptr);
      shell().OnClosing(w, nullptr);
      shell().Hide(w);
    }
    shell().OnTrayClick(nullptr);
    shell().SetTrayMenu({});
  }
  app::Shell& shell() { return kit.shell(); }
  // Writes down what ran, and whether it ran off the UI thread.
  void note(const std::string& what) {
    std::lock_guard lock(notesMu);
    notes.push_back(what + (std::this_thread::get_id() == ui ? "" : " off the UI thread"));
  }
  std::vector<std::string> noted() {
    std::lock_guard lock(notesMu);
    return notes;
  }

  Kit kit;
  std::thread::id ui;
  std::mutex notesMu;
  std::vector<std::string> notes;
};

using Kits = ::testing::Types<HeadlessKit, QtKit>;
TYPED_TEST_SUITE(ShellContract, Kits, KitNames);

TYPED_TEST(ShellContract, RunOnUIRunsThereAndWaitsButNeverOnItself) {
  std::vector<std::string> steps;
  std::thread::id outer, inner;
  this->shell().RunOnUI([&] {
    outer = std::this_thread::get_id();
    std::this_thread::sleep_for(50ms);
    steps.push_back("outer");
    // From the UI thread the call runs at once: no wait on itself.
    this->shell().RunOnUI([&] {
      inner = std::this_thread::get_id();
      steps.push_back("inner");
    });
    steps.push_back("after inner");
  });
  // Back here only once it has all run.
  EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inner", "after inner"}));
  EXPECT_EQ(outer, this->ui);
  EXPECT_EQ(inner, this->ui);

  // Two threads at once each get their own call done before they go on.
  std::atomic<int> ran{0};
  auto other = std::async(std::launch::async, [&] {
    this->shell().RunOnUI([&] { ++ran; });
    return ran.load();
  });
  this->shell().RunOnUI([&] { ++ran; });
  EXPECT_GE(other.get(), 1);
  EXPECT_EQ(ran, 2);
}

TYPED_TEST(ShellContract, TimersFireOnceOnTheUIThreadUnlessStopped) {
  auto& shell = this->shell();
  auto note = [this](const std::string& what) { this->note(what); };
  auto once = shell.After(30ms, [&] { note("once"); });
  auto stopped = shell.After(60ms, [&] { note("stopped"); });
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());  // only the first stop stops it
  std::mutex selfMu;
  app::TimerPtr self;
  std::promise<bool> selfStop;
  {
    std::lock_guard lock(selfMu);
    self = shell.After(30ms, [&] {
      note("self");
      std::lock_guard inner(selfMu);
      selfStop.set_value(self->Stop());
    });
  }
  // Its time comes while the UI thread is busy: stopped there before it could run, it never does.
  bool late = false;
  shell.RunOnUI([&] {
    auto t = shell.After(10ms, [&] { note("late"); });
    std::this_thread::sleep_for(100ms);
    late = t->Stop();
  });
  EXPECT_TRUE(late);
  auto stop = selfStop.get_future();
  ASSERT_EQ(stop.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(stop.get());  // in its own callback it has fired already
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(once->Stop());
  auto fired = this->noted();
  std::sort(fired.begin(), fired.end());
  EXPECT_EQ(fired, (std::vector<std::string>{"once", "self"}));
}

// A repeating timer is one that arms the next from its callback (the controller's syncs):
// stopped on the UI thread, it never fires again.
TYPED_TEST(ShellContract, ARepeatingTimerStopsWhenStopped) {
  auto& shell = this->shell();
  std::atomic<int> fires{0};
  std::atomic<bool> offUI{false};
  app::TimerPtr current;  // the UI thread's
  std::function<void()> arm = [&] {
    current = shell.After(15ms, [&] {
      offUI = offUI || std::this_thread::get_id() != this->ui;
      ++fires;
      arm();
    });
  };
  shell.RunOnUI(arm);
  ASSERT_TRUE(dovrel::testkit::waitFor([&] { return fires >= 3; }, 5s));
  bool stopped = false;
  int at = 0;
  shell.RunOnUI([&] {
    stopped = current->Stop();
    at = fires;
  });
  EXPECT_TRUE(stopped);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(fires, at);
  EXPECT_FALSE(offUI);
}

// The system's acts reach the hooks on the UI thread: a tray click, a menu item (a check item
// already toggled), a window shown (before Show gives back), a close that the hook refuses or
// lets through.
TYPED_TEST(ShellContract, SystemActsReachTheHooksOnTheUIThread) {
  auto& shell = this->shell();
  auto note = [this](const std::string& what) { this->note(what); };
  shell.OnTrayClick([&] { note("click"); });
  shell.SetTrayMenu({{app::MenuItem::Kind::Plain, "open", "Paneli aç", true, false,
                      [&](bool on) { note(on ? "open on" : "open"); }},
                     {app::MenuItem::Kind::Check, "top", "Arama penceresi her zaman üstte", true,
                      true, [&](bool on) { note(on ? "top on" : "top off"); }}});
  this->kit.clickTray();
  this->kit.pressMenu("Paneli aç");
  this->kit.pressMenu("Arama penceresi her zaman üstte");

  std::atomic<bool> refuse{true};
  std::atomic<int> asked{0};
  shell.OnShown(Win::Call, [&] { note("shown"); });
  shell.OnClosing(Win::Call, [&] {
    note("closing");
    ++asked;
    return refuse.load();
  });
  shell.Show(Win::Call);
  note("Show gave back");
  this->kit.closeBySystem(Win::Call);
  ASSERT_TRUE(dovrel::testkit::waitFor([&] { return asked == 1; }, 5s));
  EXPECT_TRUE(shell.Visible(Win::Call));
  refuse = false;
  this->kit.closeBySystem(Win::Call);
  ASSERT_TRUE(dovrel::testkit::waitFor([&] { return asked == 2; }, 5s));
  EXPECT_TRUE(dovrel::testkit::waitFor([&] { return !shell.Visible(Win::Call); }, 5s));

  EXPECT_EQ(this->noted(),
            (std::vector<std::string>{"click", "open", "top off", "shown",
                                      "Show gave back off the UI thread", "closing", "closing"}));
}

// The child's side of the quit case: Quit asks the should-quit hook on the UI thread and never
// waits for it; a refusal keeps the loop running, a consent ends Run. A start hook given while
// the loop runs still runs, there too. Prints each fault and gives how many there were.
template <class S>
int quitChild() {
  S shell;
  const auto main = std::this_thread::get_id();
  std::promise<void> quitReturned[2], asked[2];
  std::atomic<int> questions{0};
  std::vector<std::string> faults;
  std::mutex mu;
  auto fault = [&](const std::string& f) {
    std::lock_guard lock(mu);
    faults.push_back(f);
  };
  app::AppOptions opts;
  opts.name = "Dovrel";
  opts.shouldQuit = [&] {
    const int i = questions++;
    if (i > 1) {
      fault("asked more than twice");
      return true;
    }
    if (std::this_thread::get_id() != main) fault("should-quit asked off the UI thread");
    if (quitReturned[i].get_future().wait_for(5s) != std::future_status::ready)
      fault("Quit waited for the should-quit hook");
    asked[i].set_value();
    return i == 1;
  };
  if (!shell.CreateApp(opts)) return 1;
  std::promise<void> started;
  shell.OnStarted([&] { started.set_value(); });
  std::atomic<bool> ended{false};
  std::thread driver([&] {
    if (started.get_future().wait_for(10s) != std::future_status::ready)
      return fault("the start hook never ran");
    std::promise<std::thread::id> late;
    shell.OnStarted([&] { late.set_value(std::this_thread::get_id()); });
    auto lateRan = late.get_future();
    if (lateRan.wait_for(5s) != std::future_status::ready || lateRan.get() != main)
      fault("a start hook given while the loop runs did not run on the UI thread");
    shell.Quit();
    quitReturned[0].set_value();
    if (asked[0].get_future().wait_for(10s) != std::future_status::ready)
      return fault("Quit did not ask the should-quit hook");
    bool alive = false;
    shell.RunOnUI([&] { alive = true; });
    if (!alive || ended) fault("a refused quit ended the loop");
    shell.Quit();
    quitReturned[1].set_value();
  });
  const auto status = shell.Run();
  ended = true;
  driver.join();
  if (!status) fault("Run: " + status.error().text());
  if (questions != 2) fault("should-quit asked " + std::to_string(questions) + " times");
  for (const auto& f : faults)
    std::fprintf(stderr, "%s\n", f.c_str());
  return static_cast<int>(faults.size());
}

TYPED_TEST(ShellContract, QuitAsksTheShouldQuitHookOnTheUIThread) {
  const std::string kit = std::string(TypeParam::kName) == "Qt" ? " --qt" : "";
  const std::string out =
      dovrel::testkit::run("timeout 60 " + gSelf + " --quit-child" + kit + " 2>&1; echo status=$?");
  EXPECT_TRUE(out.ends_with("status=0\n")) << out;
}

}  // namespace

int main(int argc, char** argv) {
  bool qt = false, quit = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--qt")
      qt = true;
    else if (a == "--quit-child")
      quit = true;
    else
      args.push_back(argv[i]);
  }
  if (quit)
    return qt ? quitChild<dovrel::shell::QtShell>() : quitChild<dovrel::headless::HeadlessShell>();

  int n = static_cast<int>(args.size());
  ::testing::InitGoogleTest(&n, args.data());
  gSelf = std::filesystem::canonical("/proc/self/exe").string();
  // One shell a run: the Qt one with --qt, else the one without a screen.
  if (GTEST_FLAG_GET(filter) == "*") GTEST_FLAG_SET(filter, qt ? "*/Qt.*" : "*/Headless.*");
  if (!qt) return RUN_ALL_TESTS();

  dovrel::shell::QtShell s;
  app::AppOptions opts;
  opts.name = "Dovrel";
  if (!s.CreateApp(opts) || !s.CreateWindow(Win::Panel, kHidden) ||
      !s.CreateWindow(Win::Call, kHidden))
    return 1;
  gQt = &s;
  return dovrel::testkit::runTestsBesideLoop(s);
}

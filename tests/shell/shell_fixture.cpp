// The shell's tests' program: the modes that the tests start it in, then the shell with its two
// windows, the pages on the private address and the start hooks the tests watch, and the tests
// beside the event loop.
#include "shell_fixture.hpp"
#include "shell/renderer_prefix.hpp"
#include "support/loop_tests.hpp"

using namespace dovrel::shelltest;

// Helper modes return before anything else is set up. A full run fills the shared globals the
// tests need before the last line starts the tests, since the tests read plain strings and
// pointers from another thread without a lock. The servers, the shell and the argument list are
// locals here, so they last until the tests are done.
int main(int argc, char** argv) {
  // Goes first because in this mode the remaining arguments are another command's and must not be
  // taken for the switches below or for test options.
  if (auto status = dovrel::shell::runRendererPrefix(argc, argv)) return *status;
  if (argc == 3 && std::string(argv[1]) == "--claim") {
    dovrel::shell::QtShell other;
    // Status 3 tells a refused claim from the plain 1 of a failed start; the second-launch test
    // expects exactly 3.
    return other.ClaimInstance(argv[2], {}) ? 0 : 3;
  }
  if (argc == 2 && std::string(argv[1]) == "--badge-without-bus") {
    dovrel::shell::QtShell other;
    // Turned round: the test starts this mode with no reachable bus, so a failed badge is the
    // expected result and gives 0.
    return other.SetLauncherBadge({1, true, false}) ? 1 : 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  gSelf = std::filesystem::canonical("/proc/self/exe").string();
  // The process number keeps runs side by side from claiming each other's instance.
  gInstanceId = "com.kestrane.dovrel.test." + std::to_string(::getpid());

  // Plain-http pages on the namespace's private address: one origin listed as secure, one not.
  std::unique_ptr<dovrel::testkit::HttpServer> listed, unlisted, other;
  std::vector<std::string> browserArgs = {
      "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows",
      "--autoplay-policy=no-user-gesture-required", "--use-fake-device-for-media-stream"};
  // Without the variable the origins stay empty, and the tests that need them skip themselves.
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
    // Set only now because the redirect needs the third server's address. A request for /redirect
    // is sent to /away?from=redirect on the other origin; any other target gets the plain page.
    listed->setHandler([page, away = gOtherOrigin + "/away?from=redirect"](
                           const dovrel::testkit::HttpRequest& req) {
      if (req.target != "/redirect") return page(req);
      dovrel::testkit::HttpReply r;
      r.raw = "HTTP/1.1 302 Found\r\nLocation: " + away +
              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      return r;
    });
    // The unlisted origin is left out on purpose: the secure-context test expects false for it.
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
  // The pointer is kept beside the copied entries: a later walk through the old array must still
  // give the same strings, which shows that nothing moved them.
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
  // The call window's widget is the filter's parent and deletes it.
  s.widget(Win::Call)->installEventFilter(new FirstShow(s.widget(Win::Call)));
  s.OnStarted([] {
    gStartedAfterPanel = gPanelLoaded.load();
    gStartedAtMs = std::chrono::duration<double, std::milli>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // The answer comes later, so 0 means none yet. Time origin plus paint start gives wall-clock
    // milliseconds, comparable with the start time: 1000000 + 250 is 1000250.
    shell()
        .page(Win::Panel)
        ->runJavaScript(
            "(paint => paint.length ? performance.timeOrigin + paint[0].startTime : -1)"
            "(performance.getEntriesByType('paint'))",
            [](const QVariant& v) { gPaintedAtMs = v.toDouble(); });
    // Set after the values above, so a test that sees it true can read them.
    gStartedRan = true;
  });

  return dovrel::testkit::runTestsBesideLoop(s);
}

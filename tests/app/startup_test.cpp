// Start-up on the recording shell: the order of its steps, the saved session's one read, the
// browser arguments and the fatal exits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "app/apptest.hpp"
#include "app/startup.hpp"
#include "support/fake_shell.hpp"
#include "support/support.hpp"

using namespace dovrel;
using namespace std::chrono_literals;
using testkit::FakeShell;

namespace {

// Runs the program on a thread until its event loop runs, then lets the test look.
struct Running {
  FakeShell& shell;
  std::future<int> status;

  Running(FakeShell& s, std::vector<std::string> argv, app::Deps deps) : shell(s) {
    status =
        std::async(std::launch::async, [&s, argv, deps] { return app::runDesktop(argv, s, deps); });
  }
  bool waitRunning() {
    for (int i = 0; i < 500; ++i) {
      if (shell.count("Run") > 0) return true;
      if (status.wait_for(10ms) == std::future_status::ready) return false;
    }
    return false;
  }
  int quit() {
    shell.Quit();
    return status.get();
  }
};

std::vector<std::string> only(const std::vector<std::string>& calls,
                              std::initializer_list<const char*> ops) {
  std::vector<std::string> out;
  for (const auto& c : calls) {
    for (const char* op : ops) {
      if (c.rfind(op, 0) == 0 && (c.size() == std::strlen(op) || c[std::strlen(op)] == ' ')) {
        out.push_back(c);
      }
    }
  }
  return out;
}

// A credential store that answers only once the application object is being made (at most
// 5 s later): start-up must not wait for the store before it.
struct LateStore : apptest::MemoryStore {
  FakeShell& shell;
  std::atomic<bool> answeredAfterApp{false};
  explicit LateStore(FakeShell& s) : shell(s) {}
  Result<std::optional<std::string>> read() override {
    for (int i = 0; i < 500 && shell.count("CreateApp") == 0; ++i)
      std::this_thread::sleep_for(10ms);
    answeredAfterApp = shell.count("CreateApp") > 0;
    return MemoryStore::read();
  }
};

}  // namespace

TEST(Startup, StepsInOrder) {
  testkit::TempDir dir;
  testkit::LogCapture log;
  FakeShell shell;
  apptest::MemoryStore store;
  auto deps = apptest::deps(dir.path(), store);
  // The large blocks get pages of their own only once the loop runs the start hooks: before,
  // each one costs the start-up a mapping faulted in page by page. Then what the start-up's
  // blocks left free in the heap goes back.
  std::atomic<int> apart{0}, runsThen{-1}, released{0};
  deps.ops->keepLargeBlocksApart = [&] {
    runsThen = static_cast<int>(shell.count("Run"));
    ++apart;
    return true;
  };
  deps.ops->releaseHeap = [&] {
    if (apart > 0) ++released;
    return true;
  };
  Running run(shell, {"dovrel"}, deps);
  ASSERT_TRUE(run.waitRunning());
  for (int i = 0; i < 500 && released == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(apart, 1);
  EXPECT_EQ(runsThen, 1);
  EXPECT_EQ(released, 1);

  const auto calls =
      only(shell.calls(), {"ClaimInstance", "CreateApp", "SetBrowserArgs", "CreateWindow",
                           "SetTrayIcon", "SetTrayTooltip", "SetTrayMenu", "ShowTray", "Run"});
  ASSERT_EQ(calls.size(), 10u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0], "ClaimInstance com.kestrane.dovrel " + dir.path().string());
  EXPECT_EQ(calls[1].rfind("CreateApp", 0), 0u);
  EXPECT_NE(calls[1].find(R"( ["CalculateNativeWinOcclusion"] )"),
            std::string::npos)
      << calls[1];
  // The engine's arguments before the first window, which starts the engine.
  EXPECT_EQ(calls[2].rfind("SetBrowserArgs", 0), 0u);
  EXPECT_NE(calls[3].find("CreateWindow main {"), std::string::npos);
  EXPECT_NE(calls[3].find("\"url\":\"/?platform=linux\""), std::string::npos);
  EXPECT_NE(calls[4].find("CreateWindow call {"), std::string::npos);
  EXPECT_NE(calls[4].find("\"hidden\":true"), std::string::npos);
  EXPECT_EQ(calls[5].rfind("SetTrayIcon", 0), 0u);
  EXPECT_EQ(calls[6], "SetTrayTooltip Dovrel 0.2.14");
  EXPECT_EQ(calls[7].rfind("SetTrayMenu", 0), 0u);
  EXPECT_EQ(calls[8], "ShowTray");
  EXPECT_EQ(calls[9], "Run");

  // The log lines of steps 5, 10 and 26, in this order.
  const auto lines = log.lines();
  const std::vector<std::string> want = {
      "Dovrel 0.2.14 başlıyor, ayar dizini: " + dir.path().string(),
      "yerel sertifika yok ya da okunamadı",
      "kayıtlı oturum yok: CRM'den eşleşme bekleniyor",
  };
  std::size_t at = 0;
  for (const auto& l : lines) {
    if (at < want.size() && l.rfind(want[at], 0) == 0) ++at;
  }
  EXPECT_EQ(at, want.size()) << ::testing::PrintToString(lines);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "dovrel.log"));
  EXPECT_EQ(run.quit(), 0);
}

TEST(Startup, BrowserArgumentsAndSavedSession) {
  // The timers of hidden pages are left to the engine's throttling: neither
  // "--disable-background-timer-throttling" nor a disabled "IntensiveWakeUpThrottling".
  const std::vector<std::string> fixed = {"--disable-renderer-backgrounding",
                                          "--disable-backgrounding-occluded-windows",
                                          "--autoplay-policy=no-user-gesture-required",
                                          "--log-level=3"};
  EXPECT_EQ(app::browserArgs({}), fixed);

  // A saved session on a plain-http private gateway that the configuration does not allow: its
  // origin still counts for the browser, but the session is neither used nor deleted. The store
  // is read while the application object is made, and its answer still reaches the engine.
  testkit::TempDir dir;
  testkit::LogCapture log;
  FakeShell shell;
  LateStore store(shell);
  store.secret =
      R"({"token":"t0k","uniq_code":"acme","agent_id":7,"base_url":"http://10.1.2.3:8080/gw"})";
  Running run(shell, {"dovrel", "--webEngineArgs", "--use-fake-device-for-media-stream"},
              apptest::deps(dir.path(), store));
  ASSERT_TRUE(run.waitRunning());
  EXPECT_TRUE(
      log.contains("iç ağ http adresleri güvenli sayılıyor (mikrofon için): http://10.1.2.3:8080"));
  EXPECT_TRUE(log.contains("kayıtlı oturumun gateway'i listede yok: http://10.1.2.3:8080/gw"));
  const auto args = only(shell.calls(), {"SetBrowserArgs"});
  ASSERT_EQ(args.size(), 1u);
  EXPECT_NE(args[0].find("--unsafely-treat-insecure-origin-as-secure=http://10.1.2.3:8080\""),
            std::string::npos)
      << args[0];
  // The engine's own arguments of the command line come after the program's.
  EXPECT_NE(args[0].find("\"--use-fake-device-for-media-stream\""), std::string::npos) << args[0];
  EXPECT_TRUE(store.answeredAfterApp);
  EXPECT_EQ(shell.window(app::Win::Panel).url, "/?platform=linux");
  EXPECT_TRUE(store.secret.has_value());
  EXPECT_EQ(run.quit(), 0);
}

// What the start finds that the operator must act on is on the welcome page, each told once as a
// notification: a credential store that does not answer, a desktop without a tray.
TEST(Startup, AFailingCredentialStoreAndNoTrayAreOnTheWelcomePage) {
  struct NoSecretService : session::Backend {
    Result<std::optional<std::string>> read() override {
      return fail("Secret Service yanıt vermiyor");
    }
    Status write(const std::string&) override { return fail("Secret Service yanıt vermiyor"); }
    Status remove() override { return fail("Secret Service yanıt vermiyor"); }
  } store;
  testkit::TempDir dir;
  FakeShell shell;
  shell.setTray(false);
  shell.setNoticeServer(true);
  Running run(shell, {"dovrel"}, apptest::deps(dir.path(), store));
  ASSERT_TRUE(run.waitRunning());
  EXPECT_TRUE(testkit::waitFor([&] {
    return shell.window(app::Win::Panel).url.starts_with(
        "/?platform=linux&sorun=anahtarlik%2Ctepsi&port=");
  })) << shell.window(app::Win::Panel).url;
  EXPECT_EQ(shell.count("ShowNotification Dovrel eşleşemez"), 1u);
  EXPECT_EQ(shell.count("ShowNotification Dovrel çalışıyor"), 1u);
  EXPECT_EQ(run.quit(), 0);
}

TEST(Startup, SecondLaunchHandsOver) {
  testkit::TempDir dir;
  testkit::writeText(dir / "dovrel.log", "the running instance's line\n");
  FakeShell shell;
  shell.setInstanceTaken(true);
  apptest::MemoryStore store;
  EXPECT_EQ(app::runDesktop({"dovrel"}, shell, apptest::deps(dir.path(), store)), 0);
  EXPECT_EQ(testkit::readText(dir / "dovrel.log"), "the running instance's line\n");
  EXPECT_EQ(shell.count("CreateWindow"), 0u);
}

TEST(Startup, FatalExits) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&, app::Deps&)> prepare;
    std::string text;
    bool logKnown = true;  // the log is open when it happens
  } cases[] = {
      {"bad config.json",
       [](const std::filesystem::path& d, app::Deps&) {
         testkit::writeText(d / "config.json", "{\"listen\": 5}");
       },
       "config.json"},
      {"no settings folder",
       [](const std::filesystem::path&, app::Deps& deps) { deps.configDir.reset(); }, "ayar dizini",
       false},
      {"random source fails",
       [](const std::filesystem::path&, app::Deps& deps) {
         deps.pageKey.reset();
         deps.ops->randomKey = []() -> Result<std::string> {
           return fail("rastgele kaynak okunamadı");
         };
       },
       "rastgele kaynak okunamadı"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    testkit::LogCapture log;
    FakeShell shell;
    apptest::MemoryStore store;
    auto deps = apptest::deps(dir.path(), store);
    c.prepare(dir.path(), deps);
    const char* home = std::getenv("HOME");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const std::string savedHome = home ? home : "", savedXdg = xdg ? xdg : "";
    if (!deps.configDir) {
      unsetenv("HOME");
      unsetenv("XDG_CONFIG_HOME");
    }
    EXPECT_EQ(app::runDesktop({"dovrel"}, shell, deps), 1);
    if (home) setenv("HOME", savedHome.c_str(), 1);
    if (xdg) setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
    bool found = false;
    for (const auto& l : log.lines())
      found |= l.find(c.text) != std::string::npos;
    EXPECT_TRUE(found) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(shell.count("Run"), 0u);
    // The operator sees why: a dialog with the reason and, once the log is a file, its path.
    std::vector<std::string> shown;
    for (const auto& call : shell.calls())
      if (call.starts_with("ShowFatal ")) shown.push_back(call);
    ASSERT_EQ(shown.size(), 1u) << ::testing::PrintToString(shell.calls());
    EXPECT_TRUE(shown[0].starts_with("ShowFatal Dovrel başlatılamadı ")) << shown[0];
    EXPECT_NE(shown[0].find(c.text), std::string::npos) << shown[0];
    const std::string logFile = (dir.path() / "dovrel.log").string();
    EXPECT_EQ(shown[0].find(logFile) != std::string::npos, c.logKnown) << shown[0];
  }
}

// The real program on a desktop of its own (with-desktop, in a network namespace of its own, so
// the bridge's port is free, with a Secret Service of its own): it starts with its windows and
// bridge, hands a second launch over without touching its log, stops at a bad configuration,
// quits from its tray menu while a page is connected and a pairing waits for the gateway, or
// while a sync from the menu waits for it, and keeps its pages' local storage across a restart.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/store.hpp"
#include "support/notice_server.hpp"
#include "support/program.hpp"
#include "support/support.hpp"
#include "support/tray_menu.hpp"
#include "support/wsclient.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using dovrel::testkit::bridgeRoot;
using dovrel::testkit::configHome;
using dovrel::testkit::debugPages;
using dovrel::testkit::evalIn;
using dovrel::testkit::InstallDeclined;
using dovrel::testkit::run;
using dovrel::testkit::Running;
using dovrel::testkit::spawn;
using dovrel::testkit::waitExit;
using dovrel::testkit::waitFor;
using dovrel::testkit::windowCount;

struct XWindow {
  unsigned long id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// The program's mapped windows (the panel, a shown call window, the tray icon, an open menu).
std::vector<XWindow> programWindows() {
  std::vector<XWindow> out;
  const std::string ids = run("xdotool search --onlyvisible --class dovrel 2>/dev/null");
  size_t at = 0;
  while (at < ids.size()) {
    const auto end = ids.find('\n', at);
    const std::string id = ids.substr(at, end - at);
    at = end == std::string::npos ? ids.size() : end + 1;
    if (id.empty()) continue;
    XWindow w;
    w.id = std::stoul(id);
    const std::string g = run("xdotool getwindowgeometry " + id + " 2>/dev/null");
    if (std::sscanf(g.c_str() + std::min(g.size(), g.find("Position: ")), "Position: %d,%d", &w.x,
                    &w.y) != 2)
      continue;
    const auto geo = g.find("Geometry: ");
    if (geo == std::string::npos ||
        std::sscanf(g.c_str() + geo, "Geometry: %dx%d", &w.width, &w.height) != 2)
      continue;
    out.push_back(w);
  }
  return out;
}

// Chooses the tray menu item `text`: a right click on the icon that the tray host shows, then
// the keyboard in the menu that opens, along the way that the program's own menu gives.
void chooseFromTray(const std::string& text) {
  const auto way = dovrel::testkit::trayMenuKeys(text);
  ASSERT_FALSE(way.empty()) << "no tray menu item " << text;
  XWindow icon;
  ASSERT_TRUE(waitFor(
      [&] {
        for (const auto& w : programWindows())
          if (w.width > 0 && w.width <= 64 && w.height > 0 && w.height <= 64) icon = w;
        return icon.id != 0;
      },
      60s))
      << "no tray icon";
  const size_t before = programWindows().size();
  run("xdotool mousemove " + std::to_string(icon.x + icon.width / 2) + " " +
      std::to_string(icon.y + icon.height / 2) + " click 3");
  ASSERT_TRUE(waitFor([&] { return programWindows().size() > before; })) << "no tray menu";
  std::string keys = "xdotool sleep 0.3";
  for (const auto& key : way)
    keys += " key " + key + " sleep 0.2";
  run(keys + " key Return");
}

// How often `part` occurs in the program's log.
int inLog(const std::string& part) {
  const std::string log = dovrel::testkit::readText(configHome() / "Dovrel" / "dovrel.log");
  int n = 0;
  for (auto at = log.find(part); at != std::string::npos; at = log.find(part, at + 1))
    ++n;
  return n;
}

void quitFromTray() {
  chooseFromTray("Çıkış");
}

TEST(Program, StartsWithBridgeAndWindowsAndHandsASecondLaunchOver) {
  InstallDeclined quiet;  // no install question among the windows counted
  dovrel::testkit::TempDir errDir;
  const fs::path errFile = errDir / "stderr";
  Running program(spawn({}, errFile));
  const pid_t first = program.pid;
  ASSERT_TRUE(waitFor([] { return bridgeRoot().starts_with("HTTP/1.1 200"); }, 60s));
  ASSERT_TRUE(waitFor([] { return windowCount() == 1; }, 60s));  // the panel; the call window hides
  const fs::path logFile = configHome() / "Dovrel" / "dovrel.log";
  const std::string before = dovrel::testkit::readText(logFile);
  ASSERT_NE(before.find("Dovrel "), std::string::npos);
  // This desktop's OpenGL is drawn by the processor (llvmpipe): the pages draw without it, which
  // the log says once.
  EXPECT_EQ(inLog("donanım hızlandırması yok (llvmpipe"), 1) << before;
  EXPECT_EQ(inLog("sayfalar yazılımla çiziliyor"), 1) << before;

  // As an operator runs it: a normal user, every page process inside the web engine's sandbox
  // (a run that fell back to no sandbox fails here).
  EXPECT_NE(::getuid(), 0u) << "the test wrappers run the program as the test user";
  EXPECT_EQ(before.find("korumalı alanı"), std::string::npos) << before;
  // (A page process just started sets up its filter a moment later.)
  std::string outside = "no page process";
  EXPECT_TRUE(waitFor(
      [&] {
        const auto pages = dovrel::testkit::descendantsWith(first, "--type=renderer");
        outside = pages.empty() ? "no page process" : "";
        for (const pid_t p : pages)
          if (const auto why = dovrel::testkit::outsideSandbox(p); !why.empty())
            outside = "page process " + std::to_string(p) + ": " + why;
        return outside.empty();
      },
      30s))
      << outside;

  // Launches spoken by hand on the running instance's socket: the answer comes only after the
  // launch's line, so a launch slow to write is never cut off; a silent launch or an overlong
  // line gets no answer.
  struct Raw {
    const char* name;
    std::string line;
    std::chrono::milliseconds delay;
    std::string answer;
  } raws[] = {
      {"slow to write", "show\n", 300ms, "ok\n"},
      {"silent", "", 0ms, ""},
      {"overlong", std::string(300, 'x') + "\n", 0ms, ""},
  };
  const fs::path socketPath = fs::path(std::getenv("XDG_RUNTIME_DIR")) /
                              ("com.kestrane.dovrel-" + std::to_string(::getuid()) + ".sock");
  for (const auto& r : raws) {
    SCOPED_TRACE(r.name);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const timeval limit{10, 0};  // a program that never answers nor closes fails, not hangs
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::this_thread::sleep_for(r.delay);
    if (!r.line.empty()) {
      EXPECT_EQ(::send(fd, r.line.data(), r.line.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(r.line.size()));
    }
    std::string got;
    char buf[64];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_EQ(got, r.answer);
  }

  // Launch after launch, each handed over and ended with status 0 (never by a signal).
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("launch " + std::to_string(i + 1));
    const auto start = std::chrono::steady_clock::now();
    const pid_t second = spawn({});
    ASSERT_EQ(waitExit(second, 10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
  // The help and the version answer while it runs too, and an unknown option is refused.
  for (const auto& [option, status] :
       {std::pair<std::string, int>{"--help", 0}, {"--version", 0}, {"--gatways", 2}}) {
    EXPECT_EQ(waitExit(spawn({}, "/dev/null", {option}), 10s), status) << option;
  }
  EXPECT_EQ(windowCount(), 1);
  EXPECT_TRUE(dovrel::testkit::readText(logFile).starts_with(before));
  EXPECT_TRUE(bridgeRoot().starts_with("HTTP/1.1 200"));
  EXPECT_EQ(waitExit(first, 0ms), -1);  // still running

  // The session's end (a logout sends SIGTERM) ends it in the orderly way, with status 0.
  ::kill(first, SIGTERM);
  EXPECT_EQ(program.waitExit(60s), 0);
  // The terminal got nothing: none of the web engine's own lines ("ERROR:…" from its page
  // processes, its start-up report), and the program's lines went to its log.
  EXPECT_EQ(dovrel::testkit::readText(errFile), "");
}

// Page processes that always die (each one killed as soon as it shows): each window's page comes
// back three times and then stops. From then on the program starts no page process, writes no
// line and uses next to no processor time, until the tray's "Paneli yenile" loads again.
TEST(Program, PagesWhoseProcessesAlwaysDieStopAfterTheLimit) {
  InstallDeclined quiet;  // the install question would take the keys meant for the menu
  Running program(spawn({}));
  ASSERT_TRUE(waitFor([] { return windowCount() == 1; }, 60s));
  auto tenSeconds = [&](const std::function<void()>& every100ms) {
    const auto before = dovrel::testkit::treeTicks(program.pid);
    for (int i = 0; i < 100; ++i) {
      every100ms();
      std::this_thread::sleep_for(100ms);
    }
    return dovrel::testkit::treeTicks(program.pid) - before;
  };
  const fs::path logFile = configHome() / "Dovrel" / "dovrel.log";
  auto pages = [&] { return dovrel::testkit::descendantsWith(program.pid, "--type=renderer"); };
  ASSERT_TRUE(waitFor([&] { return !pages().empty(); }, 30s));
  ASSERT_TRUE(waitFor(
      [&] {
        for (const pid_t p : pages())
          ::kill(p, SIGKILL);
        return inLog("yeniden yüklenmiyor") == 2;  // both windows
      },
      60s))
      << dovrel::testkit::readText(logFile);
  EXPECT_EQ(inLog("penceresinin sayfa süreci bitti"), 8);

  // Ten seconds of nothing: no page process, no line, under a tenth of a core (the endless
  // reload took a third; the idle welcome page, drawn in software here, takes more).
  std::this_thread::sleep_for(1s);  // the last kill's end reaches the program
  const std::string atStop = dovrel::testkit::readText(logFile);
  int started = 0;
  const auto stopped = tenSeconds([&] { started += static_cast<int>(pages().size()); });
  EXPECT_EQ(started, 0);
  EXPECT_EQ(dovrel::testkit::readText(logFile), atStop);
  std::printf("clock ticks in ten seconds once stopped: %llu\n", stopped);
  EXPECT_LT(stopped, static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));

  // "Paneli yenile": both pages load again.
  ASSERT_NO_FATAL_FAILURE(chooseFromTray("Paneli yenile"));
  EXPECT_TRUE(waitFor([&] { return !pages().empty(); }, 30s));
  EXPECT_TRUE(waitFor([&] { return inLog("sayfası yeniden deneniyor") == 2; }, 10s))
      << dovrel::testkit::readText(logFile);
  ::kill(program.pid, SIGTERM);
  EXPECT_EQ(program.waitExit(60s), 0);
}

// Without a private runtime folder the lock and its socket live in the settings folder, and
// a second launch still finds the first there; nothing is left in the shared runtime folder.
TEST(Program, LockFallsBackToTheSettingsFolder) {
  dovrel::testkit::TempDir shared;
  fs::permissions(shared.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
  const std::vector<std::pair<std::string, std::string>> env = {
      {"XDG_RUNTIME_DIR", shared.path().string()}};
  InstallDeclined quiet;
  Running program(spawn(env));
  const fs::path socket =
      configHome() / "Dovrel" / ("com.kestrane.dovrel-" + std::to_string(::getuid()) + ".sock");
  ASSERT_TRUE(waitFor([&] { return fs::is_socket(socket); }, 60s));
  ASSERT_TRUE(waitFor([] { return bridgeRoot().starts_with("HTTP/1.1 200"); }, 60s));
  ASSERT_TRUE(waitFor([] { return windowCount() == 1; }, 60s));
  const pid_t second = spawn(env);
  EXPECT_EQ(waitExit(second, 10s), 0);
  EXPECT_EQ(windowCount(), 1);
  EXPECT_EQ(waitExit(program.pid, 0ms), -1);  // still running
  EXPECT_TRUE(fs::is_empty(shared.path()));
  ::kill(program.pid, SIGTERM);
  EXPECT_EQ(program.waitExit(60s), 0);
}

TEST(Program, BadConfigurationEndsWithStatusOne) {
  dovrel::testkit::TempDir home;
  fs::create_directories(home / "config" / "Dovrel");
  fs::create_directories(home / "runtime");
  dovrel::testkit::writeText(home / "config" / "Dovrel" / "config.json", "{\"listen\": ");
  const fs::path errFile = home / "stderr";
  const pid_t p = spawn({{"XDG_CONFIG_HOME", (home / "config").string()},
                         {"XDG_RUNTIME_DIR", (home / "runtime").string()}},
                        errFile);
  Running program(p);
  // The operator sees why, in a dialog that names the log; it waits to be closed.
  std::string dialog;
  ASSERT_TRUE(waitFor(
      [&] {
        dialog = run("xdotool search --onlyvisible --name 'Dovrel başlatılamadı' 2>/dev/null");
        return !dialog.empty();
      },
      30s));
  EXPECT_EQ(waitExit(p, 0ms), -1);
  dialog = dialog.substr(0, dialog.find('\n'));
  run("xdotool windowactivate --sync " + dialog + " key --clearmodifiers Return");
  EXPECT_EQ(program.waitExit(30s), 1);
  const std::string log = dovrel::testkit::readText(home / "config" / "Dovrel" / "dovrel.log");
  EXPECT_NE(log.find("config.json okunamadı"), std::string::npos) << log;
  // The same line on the standard error stream.
  const std::string err = dovrel::testkit::readText(errFile);
  const auto at = log.find("config.json okunamadı");
  ASSERT_NE(at, std::string::npos);
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(windowCount(), 0);

  // With a display that cannot be reached there is no dialog, and still status 1 (not an abort).
  const pid_t blind = spawn({{"XDG_CONFIG_HOME", (home / "config").string()},
                             {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                             {"DISPLAY", ":987"}},
                            errFile);
  EXPECT_EQ(waitExit(blind, 30s), 1);
  EXPECT_NE(dovrel::testkit::readText(errFile).find("config.json okunamadı"), std::string::npos);
}

// Quitting from the tray while a page is connected and a pairing waits for a gateway that does
// not answer: the process ends with status 0, the page's connection is closed, and the pairing
// in flight is cancelled rather than waited out.
TEST(Program, QuitsFromTheTrayWithAConnectedPageAndAHookInFlight) {
  std::atomic<int> claims{0};
  dovrel::testkit::HttpServer gateway([&](const dovrel::testkit::HttpRequest& r) {
    dovrel::testkit::HttpReply reply;
    if (r.target == "/embed/desktop/claim") {
      ++claims;
      reply.hang = true;
    }
    return reply;
  });
  fs::create_directories(configHome() / "Dovrel");
  dovrel::testkit::writeText(configHome() / "Dovrel" / "config.json",
                             "{\"gateways\": [\"" + gateway.url() + "\"]}");
  InstallDeclined quiet;  // the install question would take the keys meant for the menu
  Running program(spawn({}));
  ASSERT_TRUE(waitFor([] { return bridgeRoot().starts_with("HTTP/1.1 200"); }, 60s));

  // A CRM tab of the gateway's origin connects and asks for a pairing: the hub's claim hook
  // now waits for the gateway (up to its 10 s time-out).
  dovrel::testkit::WsClient tab;
  ASSERT_TRUE(tab.open(8761, gateway.url()));
  ASSERT_TRUE(tab.recvType("hello"));
  ASSERT_TRUE(
      tab.send({{"t", "pair"}, {"code", std::string(48, 'a')}, {"base_url", gateway.url()}}));
  ASSERT_TRUE(waitFor([&] { return claims == 1; }));
  const auto claimed = std::chrono::steady_clock::now();

  ASSERT_NO_FATAL_FAILURE(quitFromTray());
  EXPECT_EQ(program.waitExit(60s), 0);
  // Ended before the claim's own time-out could have freed it: the claim was cancelled.
  EXPECT_LT(std::chrono::steady_clock::now() - claimed, 10s);
  EXPECT_TRUE(dovrel::testkit::waitClosed(tab.fd(), 5s).has_value());
  EXPECT_EQ(windowCount(), 0);
  fs::remove(configHome() / "Dovrel" / "config.json");
}

// Quitting from the tray while the menu's "Güncellemeleri denetle" waits for a gateway that
// never answers: the sync runs as the program's own task, which the quit cancels and waits
// for, so the process ends with status 0 long before the sync's own 30 s deadline, and the
// sync has ended (its line is in the log) before the process did.
TEST(Program, QuitsWhileASyncFromTheTrayWaitsForTheGateway) {
  InstallDeclined quiet;  // the install question would take the keys meant for the menu
  std::atomic<int> manifests{0};
  dovrel::testkit::HttpServer gateway([&](const dovrel::testkit::HttpRequest& r) {
    dovrel::testkit::HttpReply reply;
    if (r.target != "/embed/desktop/manifest") {
      reply.status = 404;
      reply.body = R"({"status":"error","data":null})";
    } else if (++manifests == 1) {
      reply.body = R"({"status":"success","data":{"config":null,"cert":null}})";
    } else {
      reply.hang = true;  // the menu's sync: no answer ever
    }
    return reply;
  });
  fs::create_directories(configHome() / "Dovrel");
  dovrel::testkit::writeText(configHome() / "Dovrel" / "config.json",
                             "{\"gateways\": [\"" + gateway.url() + "\"]}");
  ASSERT_TRUE(dovrel::session::Save({"tok", "ANKA", 42, gateway.url(), ""}))
      << "oturum Secret Service'e yazılamadı";
  const fs::path logFile = configHome() / "Dovrel" / "dovrel.log";
  auto logged = [&](const std::string& text) {
    return dovrel::testkit::readText(logFile).find(text) != std::string::npos;
  };
  Running program(spawn({}));
  ASSERT_TRUE(waitFor([] { return bridgeRoot().starts_with("HTTP/1.1 200"); }, 60s));
  // The start's sync with the restored session is done.
  ASSERT_TRUE(waitFor([&] { return logged("sunucuda yerel sertifika tanımlı değil"); }, 60s))
      << dovrel::testkit::readText(logFile);

  ASSERT_NO_FATAL_FAILURE(chooseFromTray("Güncellemeleri denetle"));
  ASSERT_TRUE(waitFor([&] { return manifests == 2; }, 30s)) << dovrel::testkit::readText(logFile);
  const auto asked = std::chrono::steady_clock::now();

  ASSERT_NO_FATAL_FAILURE(quitFromTray());
  EXPECT_EQ(program.waitExit(60s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
  EXPECT_TRUE(logged("dağıtım bildirimi alınamadı (elle): ")) << dovrel::testkit::readText(logFile);
  EXPECT_TRUE(dovrel::session::Clear());
  fs::remove(configHome() / "Dovrel" / "config.json");
}

// The panel of a plain-http gateway is a secure context with its microphone, as the operator
// runs the program (a normal user, the engine's sandbox on): on loopback the engine needs
// nothing and its page processes keep the sandbox; on a private address of the test's own
// namespace they run without it (the only way in this engine, README), which the log says, and
// none of them dies.
TEST(Program, PlainHttpPanelIsASecureContextWithItsMicrophone) {
  const char* privateAddr = std::getenv("DOVREL_TEST_PRIVATE_ADDR");
  if (!privateAddr) GTEST_SKIP() << "no private address (run through with-desktop --netns)";
  constexpr int kDebug = 9343;
  InstallDeclined quiet;
  const std::string sandboxOff = "sayfa süreçleri web motorunun korumalı alanı (sandbox) olmadan";
  struct Case {
    std::string addr;
    bool sandboxed;
  } cases[] = {{"127.0.0.1", true}, {privateAddr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    dovrel::testkit::HttpServer gateway(dovrel::testkit::sessionGateway, c.addr);
    fs::create_directories(configHome() / "Dovrel");
    dovrel::testkit::writeText(configHome() / "Dovrel" / "config.json",
                               "{\"gateways\": [\"" + gateway.url() + "\"]}");
    ASSERT_TRUE(dovrel::session::Save({"tok", "ANKA", 42, gateway.url(), ""}));
    const fs::path logFile = configHome() / "Dovrel" / "dovrel.log";
    fs::remove(logFile);
    Running program(spawn({{"QTWEBENGINE_REMOTE_DEBUGGING", std::to_string(kDebug)}}, {},
                          {"--webEngineArgs", "--use-fake-device-for-media-stream"}));
    const std::string panel = gateway.url() + "/embed/desktop.html";
    EXPECT_TRUE(
        waitFor([&] { return evalIn(kDebug, panel, "window.isSecureContext") == "true"; }, 60s))
        << dovrel::testkit::readText(logFile);
    evalIn(kDebug, panel,
           "navigator.mediaDevices.getUserMedia({audio: true}).then(s => { window.mic = 'ok:' + "
           "s.getAudioTracks().length; s.getTracks().forEach(t => t.stop()); }, e => window.mic = "
           "'err:' + e.name), 1");
    EXPECT_TRUE(waitFor([&] { return evalIn(kDebug, panel, "window.mic") == "\"ok:1\""; }, 30s))
        << evalIn(kDebug, panel, "window.mic");
    std::vector<pid_t> pages;
    ASSERT_TRUE(waitFor([&] {
      pages = dovrel::testkit::descendantsWith(program.pid, "--type=renderer");
      return !pages.empty();
    }));
    for (const pid_t p : pages)
      EXPECT_EQ(dovrel::testkit::outsideSandbox(p).empty(), c.sandboxed) << "page process " << p;
    const std::string log = dovrel::testkit::readText(logFile);
    EXPECT_EQ(log.find(sandboxOff) == std::string::npos, c.sandboxed) << log;
    EXPECT_EQ(log.find("sayfa süreci bitti"), std::string::npos) << log;
    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.waitExit(60s), 0);
    EXPECT_TRUE(dovrel::session::Clear());
    fs::remove(configHome() / "Dovrel" / "config.json");
  }
}

// The windows' web profile is persistent and lives in the program's data folder: what a page
// keeps in its local storage is there again after the program has quit and started again.
// A plain TCP server that holds a loopback port and counts who connects to it.
struct PortHolder {
  int fd = -1;
  std::atomic<int> accepted{0};
  std::atomic<bool> stop{false};
  std::thread loop;
  explicit PortHolder(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Connections of the test before may still wait out their time on the port.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    loop = std::thread([this] {
      while (!stop) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          ++accepted;
          ::close(c);
        } else {
          std::this_thread::sleep_for(20ms);
        }
      }
    });
  }
  ~PortHolder() { release(); }
  void release() {
    stop = true;
    if (loop.joinable()) loop.join();
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

TEST(Program, APortHeldFirstGetsNothingIsSaidOnTheScreenAndFreedGoesOn) {
  constexpr int kDebug = 9341;
  PortHolder holder(8761);
  ASSERT_GE(holder.fd, 0);
  int elsewhereAsked = 0;
  std::mutex mu;
  dovrel::testkit::HttpServer elsewhere([&](const dovrel::testkit::HttpRequest&) {
    std::lock_guard lock(mu);
    ++elsewhereAsked;
    dovrel::testkit::HttpReply r;
    r.contentType = "text/html";
    r.body = "<!doctype html><title>başka</title>";
    return r;
  });
  InstallDeclined quiet;
  dovrel::testkit::NoticeServer notices;
  ASSERT_TRUE(waitFor([] { return dovrel::testkit::NoticeServer::owned(); }, 10s));
  const std::string welcome = "dovrel://localhost/?platform=";
  Running program(spawn({{"QTWEBENGINE_REMOTE_DEBUGGING", std::to_string(kDebug)}}));
  const fs::path logFile = configHome() / "Dovrel" / "dovrel.log";
  ASSERT_TRUE(waitFor(
      [&] {
        return dovrel::testkit::readText(logFile).find(
                   "yerel bağlantı noktası başka bir program tarafından tutuluyor") !=
               std::string::npos;
      },
      60s))
      << dovrel::testkit::readText(logFile);
  ASSERT_TRUE(waitFor(
      [&] { return evalIn(kDebug, welcome, "document.readyState") == "\"complete\""; }, 60s));
  // The program's pages had their time to connect: none did, and no page holds the key. (A
  // fixed time on purpose: it looks for connections that should not come.)
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(holder.accepted.load(), 0);
  for (const auto& [url, ws] : debugPages(kDebug))
    EXPECT_EQ(url.find("key="), std::string::npos) << url;

  // The welcome page sent elsewhere by a script stays where it is, and elsewhere is never asked.
  evalIn(kDebug, welcome, "location.href = '" + elsewhere.url() + "/x?q=1', 1");
  const std::string line =
      "panel penceresi başka bir adrese yönlendirilmek istendi; engellendi: " + elsewhere.url();
  EXPECT_TRUE(waitFor(
      [&] { return dovrel::testkit::readText(logFile).find(line) != std::string::npos; }, 30s))
      << dovrel::testkit::readText(logFile);
  std::this_thread::sleep_for(1s);  // room for a navigation that should not come
  EXPECT_TRUE(waitFor(
      [&] { return evalIn(kDebug, welcome, "document.readyState") == "\"complete\""; }, 10s))
      << dovrel::testkit::readText(logFile);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(elsewhereAsked, 0);
  }
  EXPECT_EQ(dovrel::testkit::readText(logFile).find("/x?q=1"), std::string::npos);

  // The screen says it: the welcome page's status line names the held port and what to do, in
  // place of "Bağlantı bekleniyor", and the notification server got it once.
  const std::string status =
      "[document.getElementById('status').dataset.state, getComputedStyle(document.querySelector("
      "'.pill')).display, document.getElementById('status').textContent]";
  const std::string problem = evalIn(kDebug, welcome, status);
  EXPECT_NE(problem.find("\"problem\",\"none\",\"Yerel bağlantı noktası kullanımda."),
            std::string::npos)
      << problem;
  EXPECT_NE(problem.find("127.0.0.1:8761"), std::string::npos) << problem;
  auto told = [&] {
    int n = 0;
    for (const auto& c : notices.calls())
      n += dovrel::testkit::text(c, "op") == "Notify" &&
           dovrel::testkit::text(c, "summary") == "Dovrel bağlanamıyor";
    return n;
  };
  EXPECT_TRUE(waitFor([&] { return told() == 1; }, 10s));

  // The port comes free: within a retry the bridge answers, without a restart, and the welcome
  // page waits for the pairing again.
  holder.release();
  ASSERT_TRUE(waitFor([] { return bridgeRoot().starts_with("HTTP/1.1 200"); }, 25s))
      << dovrel::testkit::readText(logFile);
  EXPECT_TRUE(waitFor(
      [&] { return evalIn(kDebug, welcome, status).starts_with("[\"waiting\",\"inline-flex\""); },
      20s))
      << evalIn(kDebug, welcome, status);
  EXPECT_EQ(told(), 1);
  EXPECT_EQ(waitExit(program.pid, 0ms), -1);  // the same process
  ::kill(program.pid, SIGTERM);
  EXPECT_EQ(program.waitExit(60s), 0);
}

// The tests' status-notifier watcher on the session bus while it lives: a program started
// meanwhile shows its tray icon as a status-notifier item, whose tooltip the test reads.
struct TrayWatcher {
  FILE* pipe = ::popen(DOVREL_TRAY_WATCHER, "w");
  TrayWatcher() = default;
  TrayWatcher(const TrayWatcher&) = delete;
  TrayWatcher& operator=(const TrayWatcher&) = delete;
  ~TrayWatcher() {
    if (pipe) ::pclose(pipe);
  }
  static bool owned() {
    return run("gdbus call --session --dest org.freedesktop.DBus --object-path "
               "/org/freedesktop/DBus --method org.freedesktop.DBus.NameHasOwner "
               "org.kde.StatusNotifierWatcher 2>/dev/null")
        .starts_with("(true,)");
  }
  // The tooltip of the item registered first, as gdbus prints it; empty without one.
  static std::string toolTip() {
    const std::string items =
        run("gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path "
            "/StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get "
            "org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems 2>/dev/null");
    const auto from = items.find("['");
    if (from == std::string::npos) return {};
    const std::string service = items.substr(from + 2, items.find('\'', from + 2) - from - 2);
    return run("gdbus call --session --dest '" + service +
               "' --object-path /StatusNotifierItem --method org.freedesktop.DBus.Properties.Get "
               "org.kde.StatusNotifierItem ToolTip 2>&1");
  }
};

// What the operator must act on, as the operator sees it: the welcome page's status line, its
// text and its look (waiting: a green dot; a problem: an amber line), and the desktop's
// notification server, told once a run, and the tray note (the tray item's tooltip). A
// click-to-dial link without a panel, twice; then the pages whose processes keep dying, whose
// stopped window shows nothing, so that the notification and the tray note tell it.
TEST(Program, EachFailureIsOnTheScreenAndNotifiedOnce) {
  constexpr int kDebug = 9347;
  InstallDeclined quiet;
  dovrel::testkit::NoticeServer notices;
  TrayWatcher tray;
  ASSERT_TRUE(waitFor([] { return dovrel::testkit::NoticeServer::owned(); }, 10s));
  ASSERT_TRUE(waitFor([] { return TrayWatcher::owned(); }, 10s));
  const std::string welcome = "dovrel://localhost/?platform=";
  Running program(spawn({{"QTWEBENGINE_REMOTE_DEBUGGING", std::to_string(kDebug)}}));
  const fs::path logFile = configHome() / "Dovrel" / "dovrel.log";
  const std::string look =
      "(s => [s.dataset.state, document.querySelector('.pill').textContent, "
      "getComputedStyle(document.querySelector('.dot')).backgroundColor, s.querySelector('p') ? "
      "getComputedStyle(s.querySelector('p')).borderColor : '', s.textContent])("
      "document.getElementById('status'))";
  const std::string pill = "Bağlantı bekleniyor — eşleşince panel burada açılır";
  EXPECT_TRUE(waitFor(
      [&] {
        return evalIn(kDebug, welcome, look) ==
               "[\"waiting\",\"" + pill + "\",\"rgb(52, 211, 153)\",\"\",\"\"]";
      },
      60s))
      << evalIn(kDebug, welcome, look);
  auto told = [&](const std::string& summary) {
    std::vector<std::string> bodies;
    for (const auto& c : notices.calls())
      if (dovrel::testkit::text(c, "op") == "Notify" &&
          dovrel::testkit::text(c, "summary") == summary)
        bodies.push_back(dovrel::testkit::text(c, "body"));
    return bodies;
  };

  // A tel: link while no panel is connected, twice: the status line says it with what to do,
  // the pill still waits for the pairing, and one notification says it.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(waitExit(spawn({}, {}, {"tel:+905321112233"}), 15s), 0);
  EXPECT_TRUE(waitFor([&] { return inLog("tıkla-ara reddedildi: panel bağlı değil") == 2; }))
      << dovrel::testkit::readText(logFile);
  // The tray note says it for a while (six seconds from the second).
  EXPECT_TRUE(waitFor(
      [] {
        return TrayWatcher::toolTip().find("Numara aranamadı: panel bağlı değil") !=
               std::string::npos;
      },
      4s))
      << TrayWatcher::toolTip();
  EXPECT_TRUE(waitFor(
      [&] {
        return evalIn(kDebug, welcome + "linux&sorun=arama-panel", look)
            .starts_with("[\"problem\",\"" + pill +
                         "\",\"rgb(52, 211, 153)\",\"rgb(245, 158, 11)\",\"Numara aranamadı: "
                         "panel bağlı değil. Önce CRM ekranından eşleşin;");
      },
      30s))
      << evalIn(kDebug, welcome, look);
  EXPECT_TRUE(waitFor([&] { return told("Numara aranamadı").size() == 1; }, 10s));
  ASSERT_EQ(told("Numara aranamadı").size(), 1u);
  EXPECT_NE(told("Numara aranamadı")[0].find("panel bağlı değil"), std::string::npos);

  // Both windows' pages die again and again until they stop: one notification says so.
  auto pages = [&] { return dovrel::testkit::descendantsWith(program.pid, "--type=renderer"); };
  ASSERT_TRUE(waitFor(
      [&] {
        for (const pid_t p : pages())
          ::kill(p, SIGKILL);
        return inLog("yeniden yüklenmiyor") == 2;
      },
      60s))
      << dovrel::testkit::readText(logFile);
  EXPECT_TRUE(waitFor([&] { return told("Panel açık tutulamadı").size() == 1; }, 10s));
  EXPECT_TRUE(waitFor(
      [] {
        return TrayWatcher::toolTip().find(
                   "Panel açık tutulamadı: sayfa süreci tekrar tekrar çöktü.") != std::string::npos;
      },
      10s))
      << TrayWatcher::toolTip();
  std::this_thread::sleep_for(1s);  // room for a second notification that should not come
  EXPECT_EQ(told("Panel açık tutulamadı").size(), 1u);
  EXPECT_EQ(told("Numara aranamadı").size(), 1u);
  ::kill(program.pid, SIGTERM);
  EXPECT_EQ(program.waitExit(60s), 0);
}

// On a desktop without a tray the welcome page says where a closed window goes, instead of
// promising the system tray, and the notification server says it once.
TEST(NoTray, TheWelcomePageSaysWhereTheProgramGoes) {
  constexpr int kDebug = 9345;
  InstallDeclined quiet;
  dovrel::testkit::NoticeServer notices;
  ASSERT_TRUE(waitFor([] { return dovrel::testkit::NoticeServer::owned(); }, 10s));
  const std::string welcome = "dovrel://localhost/?platform=";
  Running program(spawn({{"QTWEBENGINE_REMOTE_DEBUGGING", std::to_string(kDebug)}}));
  const std::string status =
      "[document.getElementById('status').dataset.state, getComputedStyle(document.querySelector("
      "'.pill')).display, document.getElementById('tray-place').textContent, "
      "document.getElementById('status').textContent]";
  EXPECT_TRUE(waitFor(
      [&] {
        return evalIn(kDebug, welcome, status)
            .starts_with(
                "[\"problem\",\"inline-flex\",\"görev çubuğunda (simge durumunda)\","
                "\"Bu masaüstünde sistem tepsisi yok.");
      },
      60s))
      << evalIn(kDebug, welcome, status);
  EXPECT_TRUE(waitFor(
      [&] {
        for (const auto& c : notices.calls())
          if (dovrel::testkit::text(c, "op") == "Notify" &&
              dovrel::testkit::text(c, "summary") == "Dovrel çalışıyor")
            return true;
        return false;
      },
      10s));
  ::kill(program.pid, SIGTERM);
  EXPECT_EQ(program.waitExit(60s), 0);
}

TEST(Program, LocalStorageSurvivesARestart) {
  constexpr int kDebug = 9339;
  const std::vector<std::pair<std::string, std::string>> env = {
      {"QTWEBENGINE_REMOTE_DEBUGGING", std::to_string(kDebug)}};
  const std::string welcome = "dovrel://localhost/?platform=";
  const std::string value = "kalıcı-" + std::to_string(::getpid());
  InstallDeclined quiet;  // the install question would take the keys meant for the menu
  {
    Running program(spawn(env));
    ASSERT_TRUE(waitFor(
        [&] {
          return evalIn(kDebug, welcome,
                        "localStorage.setItem('dovrel-test', '" + value +
                            "'), localStorage.getItem('dovrel-test')") == "\"" + value + "\"";
        },
        60s));
    ASSERT_NO_FATAL_FAILURE(quitFromTray());
    ASSERT_EQ(program.waitExit(60s), 0);
  }
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(fs::is_directory(fs::path(data) / "Dovrel" / "web" / "Local Storage"));

  Running again(spawn(env));
  std::string seen;
  EXPECT_TRUE(waitFor(
      [&] {
        seen = evalIn(kDebug, welcome, "localStorage.getItem('dovrel-test')");
        return !seen.empty();
      },
      60s))
      << dovrel::testkit::readText(configHome() / "Dovrel" / "dovrel.log");
  EXPECT_EQ(seen, "\"" + value + "\"");
  ASSERT_NO_FATAL_FAILURE(quitFromTray());
  EXPECT_EQ(again.waitExit(60s), 0);
}

}  // namespace

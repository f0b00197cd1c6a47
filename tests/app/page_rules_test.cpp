// What the windows' pages may do, on the recording shell: the permission answers by origin,
// where the main frames may go and where links and new windows go instead, the link check before
// the system browser, the reload of a page whose process ended, and the listener's gate on the
// page key.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "app/apptest.hpp"
#include "app/desk.hpp"
#include "app/listening.hpp"
#include "app/names.hpp"
#include "app/page_rules.hpp"
#include "app/startup.hpp"
#include "app/sync.hpp"
#include "app/tray.hpp"
#include "config/current.hpp"
#include "support/fake_shell.hpp"
#include "support/support.hpp"

using namespace dovrel;
using namespace std::chrono_literals;
using app::Navigation;
using app::Permission;
using app::PermissionAnswer;
using app::Win;
using testkit::FakeShell;

namespace {

// The shared desk with the pages' process-end hook and a clock the test moves.
struct Desk : apptest::Desk {
  // Seconds since the epoch, starting at 0. The lambda in `ops.now` keeps its own copy of the
  // pointer, so the count lives as long as that closure, and being atomic it can be read on
  // another thread while the test moves it.
  std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(0);

  // The clock goes in before `watchPages` sees the desk, so the reload limit is measured in the
  // test's seconds and not in real time.
  Desk() {
    d.ops.now = [c = clock] {
      return std::chrono::system_clock::time_point(std::chrono::seconds(c->load()));
    };
    app::watchPages(d);
  }

  // The session's base address is the test gateway, so from here on the gateway's origin is the
  // one the panel may show. Nothing in this file unpairs a desk again.
  void pair() { d.hub->SetSession(session()); }
  // Moves only the time read through `ops.now`. The shell's timers have their own `advance`, and
  // the reload test needs both.
  void advance(std::chrono::seconds s) { *clock += s.count(); }
};

}  // namespace

TEST(PageRules, OriginsAsCompared) {
  struct Case {
    const char* url;
    std::optional<std::string> want;
  } cases[] = {
      {"HTTPS://CRM.Example.com/embed/desktop.html?r=1#code=x", "https://crm.example.com"},
      {"https://crm.example.com:443/a", "https://crm.example.com"},
      {"https://crm.example.com:8443/a", "https://crm.example.com:8443"},
      {"http://10.77.0.1:80/", "http://10.77.0.1"},
      {"http://10.77.0.1:8780", "http://10.77.0.1:8780"},
      {"dovrel://localhost/?platform=linux", "dovrel://localhost"},
      {"about:blank", std::nullopt},
      {"data:text/html,x", std::nullopt},
      {"not a url", std::nullopt},
      // A host that starts with an address is no address (the parser would cut it there).
      {"http://10.77.0.1.evil.example/x", std::nullopt},
      {"https://crm.example.com.evil.example/", "https://crm.example.com.evil.example"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::originOf(c.url), c.want) << c.url;
}

TEST(PageRules, PermissionsBelongToTheSessionsOrigin) {
  const std::optional<std::string> session = "https://crm.example.com:8443";
  const Permission kinds[] = {Permission::Microphone,          Permission::Camera,
                              Permission::MicrophoneAndCamera, Permission::Notifications,
                              Permission::Geolocation,         Permission::Other};
  const auto G = PermissionAnswer::Grant, D = PermissionAnswer::Deny;
  struct Row {
    const char* what;
    std::optional<std::string> session;
    std::string origin;
    PermissionAnswer want[6];  // in the order of `kinds`
  } rows[] = {
      {"the session's origin", session, "https://crm.example.com:8443", {G, D, D, G, D, D}},
      {"the same, letter case", session, "HTTPS://CRM.EXAMPLE.COM:8443", {G, D, D, G, D, D}},
      {"another port", session, "https://crm.example.com", {D, D, D, D, D, D}},
      {"another host", session, "https://evil.example.com:8443", {D, D, D, D, D, D}},
      {"a look-alike host", session, "https://crm.example.com.evil.example:8443",
       {D, D, D, D, D, D}},
      {"plain http", session, "http://crm.example.com:8443", {D, D, D, D, D, D}},
      {"the program's own pages", session, "dovrel://localhost", {D, D, D, D, D, D}},
      {"no session", std::nullopt, "https://crm.example.com:8443", {D, D, D, D, D, D}},
      {"no origin", session, "", {D, D, D, D, D, D}},
  };
  for (const auto& r : rows) {
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
      EXPECT_EQ(app::panelPermission(r.session, r.origin, kinds[i]), r.want[i])
          << r.what << ", kind " << i;
      EXPECT_EQ(app::callPermission(r.origin, kinds[i]), D) << r.what << ", kind " << i;
    }
  }
  // The windows carry these policies.
  Desk t;
  t.pair();
  const std::string crm = *app::originOf(t.gateway.url());
  EXPECT_EQ(t.shell.permission(Win::Panel, crm, Permission::Microphone), G);
  EXPECT_EQ(t.shell.permission(Win::Panel, "dovrel://localhost", Permission::Microphone), D);
  EXPECT_EQ(t.shell.permission(Win::Call, "dovrel://localhost", Permission::Notifications), D);
}

TEST(PageRules, TheWindowsStayOnTheirPages) {
  Desk t;
  std::optional<testkit::LogCapture> log;
  const std::string crm = t.gateway.url();  // http://127.0.0.1:PORT
  const std::string other = "https://evil.example.com:444";
  const auto port = crm.substr(crm.rfind(':'));
  const std::string lookAlike = "http://127.0.0.1.evil.example" + port;
  struct Case {
    const char* what;
    Win win;
    bool paired;
    std::string url;
    Navigation how;
    bool allowed;
    int opened;        // links handed to the system browser
    std::string line;  // logged (empty: nothing about the page)
  } cases[] = {
      {"own page", Win::Panel, false, "dovrel://localhost/?platform=linux", Navigation::Other, true,
       0, ""},
      {"session origin before pairing", Win::Panel, false, crm + "/embed/desktop.html",
       Navigation::Other, false, 0,
       "panel penceresi başka bir adrese yönlendirilmek istendi; engellendi: " + crm},
      {"session origin", Win::Panel, true, crm + "/embed/desktop.html?r=1#code=x",
       Navigation::Other, true, 0, ""},
      {"script or redirect elsewhere", Win::Panel, true, other + "/phish?q=secret",
       Navigation::Other, false, 0,
       "panel penceresi başka bir adrese yönlendirilmek istendi; engellendi: " + other},
      {"clicked link elsewhere", Win::Panel, true, other + "/doc", Navigation::Link, false, 1, ""},
      {"clicked javascript link", Win::Panel, true, "javascript:alert(1)", Navigation::Link, false,
       0, "bağlantı açılmadı (): adres reddedildi"},
      {"new window of the session", Win::Panel, true, crm + "/report", Navigation::NewWindow, false,
       1, ""},
      {"new window elsewhere", Win::Panel, true, other + "/x", Navigation::NewWindow, false, 1, ""},
      // The session's origin exactly: not one that merely starts like it.
      {"look-alike port", Win::Panel, true, crm + "0/", Navigation::Other, false, 0,
       "panel penceresi başka bir adrese yönlendirilmek istendi; engellendi: " + crm + "0"},
      // A script's window.open, without the operator's gesture: nothing reaches the browser.
      {"script's new window", Win::Panel, true, other + "/tab", Navigation::ScriptWindow, false, 0,
       "panel penceresinin sayfası kendiliğinden yeni pencere istedi; engellendi: " + other},
      {"script's new window of the session", Win::Panel, true, crm + "/tab",
       Navigation::ScriptWindow, false, 0,
       "panel penceresinin sayfası kendiliğinden yeni pencere istedi; engellendi: " + crm},
      // Only web links leave the panel.
      {"clicked smb link", Win::Panel, true, "smb://sunucu/pay", Navigation::Link, false, 0,
       "bağlantı açılmadı (sunucu): adres reddedildi"},
      {"new window with user information", Win::Panel, true, "https://kisi:parola@a.example/",
       Navigation::NewWindow, false, 0, ""},
      {"new window of data", Win::Panel, true, "data:text/html,x", Navigation::NewWindow, false, 0,
       "panel penceresi başka bir adrese yönlendirilmek istendi; engellendi: (adres yok)"},
      // (logged as the one before: a host that starts with an address has no origin)
      {"look-alike host", Win::Panel, true, lookAlike + "/", Navigation::Other, false, 0, ""},
      {"call window, own page", Win::Call, true, "dovrel://localhost/call.html#key=k",
       Navigation::Other, true, 0, ""},
      {"call window, session origin", Win::Call, true, crm + "/", Navigation::Other, false, 0,
       "arama penceresi başka bir adrese yönlendirilmek istendi; engellendi: " + crm},
      {"call window, clicked link", Win::Call, true, other + "/", Navigation::Link, false, 1, ""},
  };
  for (const auto& c : cases) {
    if (c.paired) t.pair();
    log.emplace();
    t.shell.clear();
    EXPECT_EQ(t.shell.navigate(c.win, c.url, c.how), c.allowed) << c.what;
    if (c.opened) {
      EXPECT_TRUE(testkit::waitFor([&] { return t.shell.count("OpenURL") == 1u; })) << c.what;
    } else {
      std::this_thread::sleep_for(50ms);  // room for a browser opening that should not come
    }
    EXPECT_EQ(t.shell.count("OpenURL"), static_cast<std::size_t>(c.opened)) << c.what;
    if (!c.line.empty()) {
      EXPECT_TRUE(log->contains(c.line)) << c.what;
    }
    // Never the path or the query of a refused address.
    for (const auto& l : log->lines())
      EXPECT_EQ(l.find("secret"), std::string::npos) << l;
  }
  // A refused origin is logged once.
  log.emplace();
  EXPECT_FALSE(t.shell.navigate(Win::Panel, other + "/again", Navigation::Other));
  for (const auto& l : log->lines())
    EXPECT_EQ(l.find("engellendi"), std::string::npos) << l;
  // The program's own loads pass the same rule: the panel page of the held session loads.
  t.d.loader->Try();
  EXPECT_TRUE(t.shell.window(Win::Panel).url.starts_with(crm + "/embed/desktop.html?r="));

  // A session of a named server: its origin exactly, not a name that starts like it.
  t.d.hub->SetSession(session::Session{"t", "ACME", 1, "https://crm.example.com:8443/gw", ""});
  struct Named {
    std::string url;
    bool allowed;
  } named[] = {
      {"https://crm.example.com:8443/embed/desktop.html", true},
      {"https://CRM.example.com:8443/x", true},
      {"https://crm.example.com.evil.example:8443/x", false},
      {"https://crm.example.com:84430/x", false},
      {"https://crm.example.com/x", false},
      {"http://crm.example.com:8443/x", false},
      {"https://evil.crm.example.com:8443/x", false},
  };
  for (const auto& n : named)
    EXPECT_EQ(t.shell.navigate(Win::Panel, n.url, Navigation::Other), n.allowed) << n.url;
}

TEST(PageRules, Links) {
  Desk t;
  testkit::LogCapture log;
  struct Case {
    std::string url, host;
    bool opened;
    std::string line;
  } cases[] = {
      {"https://docs.example.com/a?b=1", "docs.example.com", true,
       "bağlantı tarayıcıda açıldı: docs.example.com"},
      {"javascript:alert(1)", "", false, "bağlantı açılmadı (): adres reddedildi"},
      {"https://a.example.com/x y", "a.example.com", false,
       "bağlantı açılmadı (a.example.com): adres reddedildi"},
      // Refusals are logged once per scheme.
      {"https://a.example.com/$(id)", "a.example.com", false, ""},
      {"https://a.example.com/\xe2\x80\xaegpj.exe", "a.example.com", false, ""},
      {"data:text/html,x", "", false, "bağlantı açılmadı (): adres reddedildi"},
      {"smb://sunucu/pay", "sunucu", false, "bağlantı açılmadı (sunucu): adres reddedildi"},
      {"SMB://sunucu/baska", "sunucu", false, ""},
      {"ssh://sunucu", "sunucu", false, "bağlantı açılmadı (sunucu): adres reddedildi"},
      {"x-scheme-handler-deneme:ac", "", false, "bağlantı açılmadı (): adres reddedildi"},
      {"http://kisi:parola@b.example.com/", "b.example.com", false,
       "bağlantı açılmadı (b.example.com): adres reddedildi"},
      {"http://b.example.com/" + std::string(2048, 'a'), "b.example.com", false, ""},
      {"https://b.example.com/" + std::string(2048, 'a'), "b.example.com", false, ""},
      {"https://b.example.com/" + std::string(2048 - 22, 'a'), "b.example.com", true, ""},
  };
  for (const auto& c : cases) {
    const auto before = log.lines().size();
    t.shell.clear();
    app::onOpenURL(t.d, c.url, c.host);
    EXPECT_EQ(t.shell.count("OpenURL"), c.opened ? 1u : 0u) << c.url;
    if (!c.line.empty()) {
      EXPECT_TRUE(log.contains(c.line)) << c.line;
    } else if (!c.opened) {
      EXPECT_EQ(log.lines().size(), before) << c.url;
    }
  }
  t.shell.setOpenFailure("tarayıcı yok");
  app::onOpenURL(t.d, "https://b.example.com/", "b.example.com");
  EXPECT_TRUE(log.contains("bağlantı tarayıcıda açılamadı (b.example.com): tarayıcı yok"));
}

// A page whose process ended comes back three times a minute; the fourth end in a minute stops
// it for good (no page, not even the welcome page, so a process that always dies costs
// nothing), with one line and the tray's note, until a pairing, a sync that was asked for or
// brought something, or the tray's "Paneli yenile".
TEST(PageRules, APageWhoseProcessEndedComesBackThreeTimesAMinuteThenStops) {
  Desk t;
  testkit::LogCapture log;
  t.pair();
  const std::string stopLine =
      "panel penceresinin sayfa süreci bitti (çöktü); bir dakikada 4 kez bitti, yeniden "
      "yüklenmiyor (tepsiden \"Paneli yenile\", bir eşleşme ya da eşitleme yeniden dener)";
  auto stops = [&] {
    const auto lines = log.lines();
    return std::count(lines.begin(), lines.end(), stopLine);
  };
  auto panelLoads = [&] { return t.shell.count("SetURL main"); };
  auto waitLoads = [&](std::size_t n) {
    return testkit::waitFor([&] { return panelLoads() == n; });
  };
  // The panel: through the page loader (a fresh page code), at most three times a minute (the
  // literal on purpose: a changed limit must fail here).
  for (int i = 0; i < 3; ++i) {
    t.shell.clear();
    t.shell.endPage(Win::Panel, "öldürüldü");
    ASSERT_TRUE(waitLoads(1)) << i;
    EXPECT_NE(t.shell.window(Win::Panel).url.find("/embed/desktop.html"), std::string::npos);
    t.advance(10s);
  }
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "panel penceresinin sayfa süreci bitti (öldürüldü); yeniden yükleniyor"),
            3);
  // The fourth: nothing is loaded, one line, the note, and once a notification.
  t.shell.setNoticeServer(true);
  t.shell.clear();
  t.shell.endPage(Win::Panel, "çöktü");
  EXPECT_EQ(stops(), 1);
  EXPECT_EQ(t.shell.count("ShowNotification Panel açık tutulamadı | Sayfa süreci tekrar tekrar "
                          "çöktü. Tepsiden \"Paneli yenile\" ile yeniden açın."),
            1u);
  EXPECT_NE(t.shell.tooltip().find("Panel açık tutulamadı: sayfa süreci tekrar tekrar çöktü"),
            std::string::npos)
      << t.shell.tooltip();
  EXPECT_TRUE(app::pageStopped(t.d, Win::Panel));
  EXPECT_FALSE(t.d.loader->Loaded());
  // After that nothing more: no load, no line, a minute later neither.
  const std::size_t logged = log.lines().size();
  t.shell.endPage(Win::Panel, "çöktü");
  t.advance(2min);
  t.shell.advance(2min);
  t.shell.endPage(Win::Panel, "çöktü");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(panelLoads(), 0u);
  EXPECT_EQ(log.lines().size(), logged);
  // A periodic sync that brings nothing new leaves it stopped.
  app::syncDist(t.d, "periyodik", {});
  EXPECT_TRUE(app::pageStopped(t.d, Win::Panel));
  EXPECT_EQ(panelLoads(), 0u);

  // What starts it again, each with a fresh limit: three ends reload, the fourth stops. (The
  // gateway's plain-http origin was a secure one at start: the pairing needs no restart.)
  t.d.secureAtStart.insert(*app::originOf(t.gateway.url()));
  struct Rearm {
    const char* name;
    std::function<void()> act;
  } rearms[] = {
      {"Paneli yenile", [&] { app::trayReload(t.d); }},
      {"pairing", [&] { app::onPaired(t.d, t.session()); }},
      {"sync asked for",
       [&] {
         app::syncDist(t.d, "elle", {"config", "update", "cert"});
       }},
  };
  for (const auto& r : rearms) {
    SCOPED_TRACE(r.name);
    ASSERT_TRUE(app::pageStopped(t.d, Win::Panel));
    t.shell.clear();
    r.act();
    ASSERT_TRUE(testkit::waitFor([&] { return panelLoads() >= 1; }));
    EXPECT_FALSE(app::pageStopped(t.d, Win::Panel));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(panelLoads(), 1u);  // loaded once, not once by each part
    for (int i = 0; i < 3; ++i) {
      t.shell.clear();
      t.shell.endPage(Win::Panel, "öldürüldü");
      ASSERT_TRUE(waitLoads(1)) << i;
    }
    t.shell.clear();
    t.shell.endPage(Win::Panel, "çöktü");
    EXPECT_TRUE(app::pageStopped(t.d, Win::Panel));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(panelLoads(), 0u);
  }
  EXPECT_EQ(stops(), 4);

  // Ends spread over more than a minute never stop it.
  app::trayReload(t.d);
  for (int i = 0; i < 8; ++i) {
    t.advance(21s);
    t.shell.clear();
    t.shell.endPage(Win::Panel, "öldürüldü");
    ASSERT_TRUE(waitLoads(1)) << i;
  }
  EXPECT_FALSE(app::pageStopped(t.d, Win::Panel));

  // The call window reloads its own page the same way, and stops the same way; "Paneli yenile"
  // brings it back too.
  t.shell.clear();
  for (int i = 0; i < 3; ++i)
    t.shell.endPage(Win::Call, "çöktü");
  EXPECT_EQ(t.shell.count("Reload call"), 3u);
  t.shell.endPage(Win::Call, "çöktü");
  t.shell.endPage(Win::Call, "çöktü");
  t.shell.advance(5min);
  EXPECT_EQ(t.shell.count("Reload call"), 3u);
  EXPECT_TRUE(app::pageStopped(t.d, Win::Call));
  EXPECT_FALSE(app::pageStopped(t.d, Win::Panel));
  app::trayReload(t.d);
  EXPECT_EQ(t.shell.count("Reload call"), 4u);
  EXPECT_FALSE(app::pageStopped(t.d, Win::Call));
}

TEST(PageRules, APortHeldByAnotherProcessGetsNoPageKeyUntilItIsFree) {
  // A plain TCP server holds the port first.
  testkit::TempDir dir;
  testkit::LogCapture log;
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));

  FakeShell shell;
  shell.setRealTimers(true);
  apptest::MemoryStore store;
  testkit::HttpServer gateway([](const testkit::HttpRequest&) {
    testkit::HttpReply r;
    r.body = R"({"status":"success","data":{"code":"pc-1"}})";
    return r;
  });
  testkit::writeText(dir / "config.json", R"({"gateways":[")" + gateway.url() +
                                              R"("],"listen":"127.0.0.1:)" + port + R"("})");
  store.secret =
      R"({"token":"t0k","uniq_code":"acme","agent_id":7,"base_url":")" + gateway.url() + R"("})";
  app::Deps deps = apptest::deps(dir.path(), store);
  deps.listen = "127.0.0.1:" + port;
  shell.setNoticeServer(true);
  auto status =
      std::async(std::launch::async, [&] { return app::runDesktop({"dovrel"}, shell, deps); });
  ASSERT_TRUE(testkit::waitFor([&] {
    return shell.tooltip().find(app::kPortBusyText) != std::string::npos;
  })) << shell.tooltip();
  auto logged = [&](const std::string& start) {
    const auto lines = log.lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(start); });
  };
  EXPECT_TRUE(logged("yerel bağlantı açılamadı (127.0.0.1:" + port + "): "));
  EXPECT_TRUE(logged("yerel bağlantı noktası başka bir program tarafından tutuluyor"));
  std::this_thread::sleep_for(300ms);  // room for a page load that should not come
  // Neither window has the page key, and the saved session's panel was not loaded.
  EXPECT_EQ(shell.window(Win::Call).url, "");
  // The welcome page says what holds the start up (in its paired look: the session is saved),
  // and a notification says it once.
  EXPECT_EQ(shell.window(Win::Panel).url, "/?platform=linux&eslesti=1&sorun=port&port=" + port);
  for (const auto& c : shell.calls())
    EXPECT_EQ(c.find(apptest::kPageKey), std::string::npos) << c;
  ASSERT_EQ(shell.count("ShowNotification Dovrel bağlanamıyor"), 1u);

  // Once the port is free the program goes on by itself, within one retry: the pages get their
  // key, the saved session its panel, the tooltip and the welcome page drop the problem.
  ::close(holder);
  ASSERT_TRUE(testkit::waitFor(
      [&] { return shell.window(Win::Call).url.find(apptest::kPageKey) != std::string::npos; },
      app::kListenRetry + 10s));
  EXPECT_TRUE(testkit::waitFor([&] {
    return shell.window(Win::Panel).url.starts_with(gateway.url() + "/embed/desktop.html");
  })) << shell.window(Win::Panel).url;
  EXPECT_EQ(shell.tooltip().find(app::kPortBusyText), std::string::npos) << shell.tooltip();
  EXPECT_TRUE(logged("yerel bağlantı noktası boşaldı: Dovrel devam ediyor"));
  EXPECT_EQ(shell.count("ShowNotification Dovrel bağlanamıyor"), 1u);  // told once, not per try
  const auto lines = log.lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.starts_with("yerel bağlantı açılamadı"); }),
      1);
  shell.QuitNow();
  EXPECT_EQ(status.get(), 0);
}

TEST(PageRules, AHeldPortIsTriedEveryTenSeconds) {
  EXPECT_EQ(app::kListenRetry, std::chrono::seconds(10));
}

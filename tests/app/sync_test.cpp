// The server sync and the session's life against the CRM stand-in (real HTTP, its
// administration API), the Secret Service of the test's own D-Bus session and the recording
// shell; and the real restart of bridge-host onto a new port.
#include <dirent.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "app/apptest.hpp"
#include "app/hooks.hpp"
#include "app/local_server.hpp"
#include "app/sync.hpp"
#include "app/tray.hpp"
#include "config/current.hpp"
#include "dist/signing.hpp"
#include "gateway/client.hpp"
#include "session/store.hpp"
#include "support/bridge_host.hpp"
#include "support/crmsim.hpp"
#include "support/fake_shell.hpp"
#include "support/program.hpp"
#include "support/support.hpp"
#include "support/wsclient.hpp"

using namespace dovrel;
using namespace std::chrono_literals;
using app::Win;
using apptest::PageConn;
using testkit::FakeShell;
using testkit::Json;

namespace {

std::size_t countLines(const testkit::LogCapture& log, const std::string& line) {
  const auto lines = log.lines();
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

std::size_t countPrefix(const testkit::LogCapture& log, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& l : log.lines())
    n += l.starts_with(prefix);
  return n;
}

// The stand-in, shared by the tests of this file (each test pairs a session of its own).
testkit::CrmSim& sim() {
  static testkit::TempDir dir;
  static testkit::CrmSim s(dir / "crm");
  return s;
}

session::Session pair(const std::string& user) {
  const auto code = sim().admin("pair-code", {{"user", user}, {"origin", sim().site()}});
  auto s = gateway::Claim(Context().withTimeout(10s), sim().base(), testkit::text(code, "code"));
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? *s : session::Session{};
}

void setManaged(const Json& config) {
  sim().admin("managed", {{"config", config}});
}

// The recording shell with a moment of the test's own just before a quit is asked.
struct QuitShell : FakeShell {
  std::function<void()> beforeQuit;  // runs once
  void Quit() override {
    if (auto fn = std::exchange(beforeQuit, nullptr)) fn();
    FakeShell::Quit();
  }
};

// A controller without start-up over the recording shell: a real hub with a connected panel
// page, the page loader, the keyring of the test's D-Bus session, the stand-in as gateway,
// waits shortened and restarts that start /bin/true.
struct Desk {
  testkit::TempDir dir;
  QuitShell shell;
  std::mutex tasksMu;
  std::condition_variable tasksCv;
  int tasks = 0;
  app::Desktop d{shell};
  app::SyncState& sync = d.sync;
  std::shared_ptr<PageConn> page = std::make_shared<PageConn>();

  explicit Desk(const Json& configFile = {}) {
    EXPECT_TRUE(session::Clear());
    jsonutil::Object cfg = configFile.is_object() ? configFile.get_object() : jsonutil::Object();
    cfg["gateways"] = jsonutil::Array{jsonutil::Json(sim().base())};
    testkit::writeText(dir / "config.json", testkit::dump(cfg));
    auto base = config::Load(dir.path());
    EXPECT_TRUE(base) << (base ? "" : base.error().text());
    d.base = *base;
    config::publish(
        std::make_shared<const config::Config>(d.base.WithManaged(d.base.LoadManaged())));
    d.listenAddr = config::cfg()->Listen;
    d.secureAtStart.insert(sim().site());
    d.ops = apptest::deps(dir.path(), session::platformBackend()).ops.value();
    d.ops.spawn = [this](std::function<void()> fn) {
      {
        std::lock_guard lock(tasksMu);
        ++tasks;
      }
      std::thread([this, fn = std::move(fn)] {
        fn();
        std::lock_guard lock(tasksMu);
        --tasks;
        tasksCv.notify_all();
      }).detach();
    };
    d.version = "0.2.14";
    d.dir = dir.path();
    d.pageKey = apptest::kPageKey;
    d.wsURL = "ws://127.0.0.1:8761/ws";
    sync.poll = 10ms;
    sync.exe = "/bin/true";
    d.certs = dist::NewCertStore(dir / "local.crt", dir / "local.key");
    d.upd = std::make_unique<updater::Updater>();
    d.upd->Current = d.version;
    d.upd->Dir = dir / "updates";
    d.upd->Exe = dir / "dovrel";
    d.upd->InCall = [] { return true; };  // an accepted release waits; nothing is installed
    apptest::wire(d, shell, page);
    shell.clear();
  }
  ~Desk() {
    d.stop.cancel();
    std::unique_lock lock(tasksMu);
    tasksCv.wait(lock, [this] { return tasks == 0; });
  }

  // Waits until the background tasks have ended (the waiting ones never end by themselves).
  bool settle() {
    std::unique_lock lock(tasksMu);
    return tasksCv.wait_for(lock, 20s, [this] { return tasks == 0; });
  }
  // A paired session, held by the hub and saved in the keyring.
  session::Session login(const std::string& user) {
    auto s = pair(user);
    EXPECT_TRUE(session::Save(s));
    d.hub->SetSession(s);
    return s;
  }
  void inCall(bool on) { d.hub->Handle(Context(), page, {{"t", "shell"}, {"in_call", on}}); }
  void sync_(const std::string& reason = "elle") { app::syncDist(d, reason, {}); }
  std::optional<session::Session> saved() {
    auto s = session::Load();
    EXPECT_TRUE(s);
    return s ? *s : std::nullopt;
  }
};

class Sync : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(sim().port(), 0);
    setManaged(jsonutil::Object());
    sim().admin("unpublish", jsonutil::Object());
  }
  testkit::LogCapture log;
};

TEST_F(Sync, WithoutASessionNothingIsFetchedAndNothingLogged) {
  Desk t;
  const auto before = countPrefix(log, "");
  const std::string simLog = sim().log();
  t.sync_("periyodik");
  t.shell.pressMenu("Güncellemeleri denetle");
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(log.lines().size(), before);
  EXPECT_EQ(sim().log(), simLog);  // no request reached the server
}

TEST_F(Sync, ManagedSettingsAreStoredOnceAndAPortChangeRestartsOnceAfterTheCall) {
  Desk t;
  t.login("ayse");
  setManaged({{"allowed_origins", {"https://a.acme.test"}}});
  t.sync_();
  const auto cur = config::cfg();
  EXPECT_EQ(
      std::count(cur->AllowedOrigins.begin(), cur->AllowedOrigins.end(), "https://a.acme.test"), 1);
  EXPECT_EQ(countLines(log,
                       "sunucu ayarı uygulandı: port=8761 yerel ad=local.kestrane.com "
                       "izinli=" +
                           std::to_string(cur->AllowedOrigins.size()) +
                           " gateway=" + std::to_string(cur->Gateways.size())),
            1u)
      << testing::PrintToString(log.lines());
  EXPECT_EQ(t.d.base.LoadManaged().AllowedOrigins, std::vector<std::string>{"https://a.acme.test"});

  // The same manifest again: nothing is written, logged or restarted.
  const auto managedFile = t.dir / "managed.json";
  ASSERT_TRUE(std::filesystem::exists(managedFile));
  struct stat before{}, after{};
  ASSERT_EQ(::stat(managedFile.c_str(), &before), 0);
  const auto lines = log.lines().size();
  t.sync_();
  EXPECT_EQ(log.lines().size(), lines) << testing::PrintToString(log.lines());
  ASSERT_EQ(::stat(managedFile.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_FALSE(t.sync.restarting);

  // Two port changes during a call: both applied at once, one restart after the call.
  t.inCall(true);
  setManaged({{"allowed_origins", {"https://a.acme.test"}}, {"port", 9123}});
  t.sync_();
  setManaged({{"allowed_origins", {"https://a.acme.test"}}, {"port", 9124}});
  t.sync_("tetik");
  EXPECT_EQ(config::cfg()->Listen, "127.0.0.1:9124");
  EXPECT_EQ(t.d.base.LoadManaged().Port, 9124);
  EXPECT_EQ(countPrefix(log, "sunucu ayarı uygulandı: port=912"), 2u);
  std::this_thread::sleep_for(100ms);  // room for a restart that should not come in the call
  EXPECT_EQ(countPrefix(log, "yeniden başlatılıyor"), 0u);
  EXPECT_EQ(t.shell.count("Quit"), 0u);
  t.inCall(false);
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(countLines(log,
                       "yeniden başlatılıyor: yerel port değişti 127.0.0.1:8761 → "
                       "127.0.0.1:9123"),
            1u);
  EXPECT_EQ(countPrefix(log, "yeniden başlatılıyor"), 1u);
  EXPECT_EQ(t.shell.count("Quit"), 1u);
  EXPECT_TRUE(t.sync.restarting);  // the process is on its way out: no second restart
}

TEST_F(Sync, ARestartThatCannotStartIsLoggedAndALaterOneTriesAgain) {
  Desk t;
  t.sync.exe = t.dir / "missing";
  app::restartWhenIdle(t.d, "deneme");
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(countLines(log, "yeniden başlatılıyor: deneme"), 1u);
  EXPECT_EQ(countPrefix(log, "yeniden başlatılamadı: "), 1u);
  EXPECT_EQ(countPrefix(log, "yeniden başlatılamadı: yeniden"), 0u);  // the reason said once
  EXPECT_FALSE(t.sync.restarting);
  EXPECT_EQ(t.shell.count("QuitRefused"), 1u);  // the program goes on
  EXPECT_EQ(t.shell.count("QuitAllowed"), 0u);

  t.sync.exe = "/bin/true";
  app::restartWhenIdle(t.d, "ikinci");
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(t.shell.count("QuitAllowed"), 1u);
}

// A call that begins between the restart's look at the call state and the quit check: the
// quit question comes up, and the new process starts only when the operator quits. "Vazgeç"
// leaves no process behind; the restart then waits for the call to end and goes through.
TEST_F(Sync, ARestartMeetingANewCallStartsItsSuccessorOnlyOnceTheQuitIsCertain) {
  struct Case {
    const char* what;
    int answer;
    bool quitsInTheCall;
  } cases[] = {{"Vazgeç", 1, false}, {"Çık", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::LogCapture log;
    Desk t;
    // The successor writes its arguments down.
    const auto started = t.dir / "started";
    t.sync.exe = t.dir / "successor";
    testkit::writeText(t.sync.exe, "#!/bin/sh\necho \"$@\" >> '" + started.string() + "'\n");
    std::filesystem::permissions(t.sync.exe, std::filesystem::perms::owner_all);
    t.shell.setAnswer(c.answer);
    t.shell.beforeQuit = [&t] { t.inCall(true); };
    app::restartWhenIdle(t.d, "deneme");

    ASSERT_TRUE(testkit::waitFor([&] { return t.shell.questions().size() == 1; }, 20s));
    ASSERT_TRUE(testkit::waitFor([&] { return t.shell.count("QuitRefused") == 1; }, 20s));
    if (c.quitsInTheCall) {
      ASSERT_TRUE(t.settle());
    } else {
      ASSERT_TRUE(testkit::waitFor(
          [&] {
            return countLines(log, "yeniden başlatma görüşme bitimine ertelendi: deneme") == 1;
          },
          20s))
          << testing::PrintToString(log.lines());
      EXPECT_EQ(countLines(log, "yeniden başlatılıyor: deneme"), 0u);
      EXPECT_EQ(t.shell.count("QuitAllowed"), 0u);
      EXPECT_TRUE(t.sync.restarting);      // waiting for the call to end
      app::restartWhenIdle(t.d, "başka");  // one restart at a time
      t.inCall(false);
      ASSERT_TRUE(t.settle());
      EXPECT_EQ(t.shell.questions().size(), 1u);  // no call: no question
    }
    EXPECT_EQ(t.shell.count("QuitAllowed"), 1u);
    EXPECT_EQ(countLines(log, "yeniden başlatılıyor: deneme"), 1u);
    EXPECT_EQ(countPrefix(log, "yeniden başlatılıyor"), 1u);
    // Exactly one successor ever started, by this process.
    ASSERT_TRUE(testkit::waitFor([&] { return !testkit::readText(started).empty(); }, 20s));
    std::this_thread::sleep_for(200ms);  // room for a second successor that should not start
    EXPECT_EQ(testkit::readText(started), "--wait-pid " + std::to_string(::getpid()) + "\n");
  }
}

TEST_F(Sync, UpdateOffKeepsTheReleaseFromTheInstaller) {
  Desk t;
  t.login("ayse");
  const auto file = t.dir / "dovrel-9.9.9";
  testkit::writeText(file, "#!/bin/sh\nexit 0\n");
  sim().admin("release", {{"file", file.string()}, {"version", "9.9.9"}, {"platform", "linux"}});
  auto key = dist::parseKey(sim().releaseKey());
  ASSERT_TRUE(key);
  t.d.upd->Key = *key;

  setManaged({{"update", "off"}});
  t.sync_();
  EXPECT_FALSE(t.d.upd->busy());
  EXPECT_EQ(countPrefix(log, "yeni sürüm bulundu"), 0u);

  setManaged(jsonutil::Object());
  t.sync_();
  EXPECT_TRUE(log.waitFor("yeni sürüm bulundu: 9.9.9 (çalışan 0.2.14), indiriliyor", 20s));
}

TEST_F(Sync, AnInvalidSessionDuringACallIsClosedOnceTheCallEnds) {
  Desk t;
  const auto s = t.login("mehmet");
  t.inCall(true);
  sim().admin("revoke", {{"user", "mehmet"}});
  for (int i = 0; i < 3; ++i)
    t.sync_(i ? "tetik" : "periyodik");
  EXPECT_EQ(countLines(log, "oturum geçersiz — görüşme bitince kapatılacak"), 1u);
  EXPECT_EQ(t.d.hub->Session(), s);
  EXPECT_EQ(t.saved(), s);
  {
    std::lock_guard lock(t.tasksMu);
    EXPECT_EQ(t.tasks, 1);  // one waiting task
  }

  t.shell.clear();
  t.inCall(false);
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(countLines(log,
                       "oturum geçersiz (CRM ya da Dovrel'ten çıkış yapılmış olabilir) — "
                       "uygulama oturumu kapatıldı"),
            1u);
  EXPECT_EQ(countPrefix(log, "oturum geçersiz"), 2u);
  EXPECT_FALSE(t.d.hub->Session());
  EXPECT_FALSE(t.saved());
  EXPECT_FALSE(t.d.sync.closeAfterCall);
  EXPECT_EQ(t.shell.count("SetURL"), 1u);
  EXPECT_EQ(t.shell.count("SetURL main /?platform=linux"), 1u);
}

TEST_F(Sync, ARefusalForASessionReplacedMeanwhileIsIgnored) {
  Desk t;
  const session::Session replaced{"tok-new", "ANKA", 42, sim().base(), sim().site()};
  testkit::HttpServer gw([&](const testkit::HttpRequest&) {
    t.d.hub->SetSession(replaced);  // a new pairing lands while the request is under way
    testkit::HttpReply r;
    r.status = 401;
    r.body = R"({"status":"error","data":{"code":"INVALID_TOKEN","message":"oturum geçersiz"}})";
    return r;
  });
  t.d.hub->SetSession(session::Session{"tok-old", "ANKA", 42, gw.url(), sim().site()});
  const auto lines = log.lines().size();
  t.sync_();
  ASSERT_EQ(gw.requests().size(), 1u);
  EXPECT_EQ(log.lines().size(), lines) << testing::PrintToString(log.lines());
  EXPECT_EQ(t.d.hub->Session(), replaced);
  EXPECT_EQ(t.shell.count("SetURL"), 0u);
}

TEST_F(Sync, APairingFromAnOriginNotSecureAtStartRestartsInsteadOfLoading) {
  const char* addr = std::getenv("DOVREL_TEST_PRIVATE_ADDR");
  if (!addr) GTEST_SKIP() << "no private address (run in the test's network namespace)";
  // A gateway on plain http at a private address of the test's namespace.
  testkit::HttpServer gw(testkit::sessionGateway, addr);
  const session::Session s{"tok", "ANKA", 44, gw.url(), gw.url()};
  {
    Desk t;
    t.d.secureAtStart.clear();
    t.d.hub->SetSession(s);
    app::onPaired(t.d, s);
    ASSERT_TRUE(t.settle());
    EXPECT_EQ(t.saved(), s);
    EXPECT_EQ(
        countLines(log, "yeniden başlatılıyor: mikrofon izni için yeni iç ağ adresi: " + gw.url()),
        1u);
    EXPECT_EQ(t.shell.count("Quit"), 1u);
    EXPECT_EQ(t.shell.count("SetURL"), 0u);
    EXPECT_TRUE(gw.requests().empty());
  }
  // Made secure at start (as after that restart): the page loads and the sync runs.
  Desk u;
  u.d.secureAtStart = {gw.url()};
  u.d.hub->SetSession(s);
  app::onPaired(u.d, s);
  ASSERT_TRUE(u.settle());
  const auto calls = u.shell.calls();
  EXPECT_EQ(
      std::count_if(calls.begin(), calls.end(),
                    [&](const std::string& c) {
                      return c.starts_with("SetURL main " + s.BaseURL + "/embed/desktop.html?");
                    }),
      1)
      << testing::PrintToString(calls);
  std::set<std::string> asked;
  for (const auto& r : gw.requests())
    asked.insert(r.target);
  EXPECT_TRUE(asked.contains("/embed/desktop/manifest")) << testing::PrintToString(asked);
}

// Loopback http is a secure context already: a pairing there loads at once, never restarts.
TEST_F(Sync, APairingOnLoopbackHttpLoadsWithoutARestart) {
  Desk u;
  u.d.secureAtStart.clear();
  const auto simLog = sim().log().size();
  const auto s = pair("elif");
  u.d.hub->SetSession(s);
  setManaged({{"allowed_origins", {"https://b.acme.test"}}});
  app::onPaired(u.d, s);
  ASSERT_TRUE(u.settle());
  EXPECT_EQ(countPrefix(log, "yeniden başlatılıyor: "), 0u);
  EXPECT_EQ(u.shell.count("Quit"), 0u);
  const auto calls = u.shell.calls();
  EXPECT_EQ(
      std::count_if(calls.begin(), calls.end(),
                    [](const std::string& c) {
                      return c.starts_with("SetURL main " + sim().base() + "/embed/desktop.html?");
                    }),
      1)
      << testing::PrintToString(calls);
  // Until the panel page comes, the welcome page says that the operator is paired.
  const auto paired = std::find(calls.begin(), calls.end(), "SetURL main /?platform=linux&eslesti=1");
  EXPECT_LT(paired - calls.begin(),
            std::find_if(calls.begin(), calls.end(),
                         [](const std::string& c) { return c.starts_with("SetURL main http"); }) -
                calls.begin())
      << testing::PrintToString(calls);
  EXPECT_EQ(u.d.base.LoadManaged().AllowedOrigins, std::vector<std::string>{"https://b.acme.test"});
  EXPECT_NE(sim().log().substr(simLog).find("bildirim verildi: firma=ANKA operatör=44"),
            std::string::npos);
}

TEST_F(Sync, APairingWhoseRestartFailsLoadsItsPanelHere) {
  const char* addr = std::getenv("DOVREL_TEST_PRIVATE_ADDR");
  if (!addr) GTEST_SKIP() << "no private address (run in the test's network namespace)";
  testkit::HttpServer gw(testkit::sessionGateway, addr);
  const session::Session s{"tok", "ANKA", 45, gw.url(), gw.url()};
  Desk t;
  t.d.secureAtStart.clear();
  t.sync.exe = t.dir / "missing";
  t.d.hub->SetSession(s);
  app::onPaired(t.d, s);
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(countPrefix(log, "yeniden başlatılamadı: "), 1u);
  EXPECT_FALSE(t.sync.restarting);
  EXPECT_EQ(t.shell.count("QuitAllowed"), 0u);
  const auto calls = t.shell.calls();
  EXPECT_EQ(
      std::count_if(calls.begin(), calls.end(),
                    [&](const std::string& c) {
                      return c.starts_with("SetURL main " + s.BaseURL + "/embed/desktop.html?");
                    }),
      1)
      << testing::PrintToString(calls);
  // The tray says for 15 seconds that the microphone needs a restart.
  EXPECT_EQ(t.shell.tooltip(),
            "Mikrofonun çalışması için Dovrel'in yeniden başlatılması gerekiyor");
  t.shell.advance(14999ms);
  EXPECT_EQ(t.shell.tooltip(),
            "Mikrofonun çalışması için Dovrel'in yeniden başlatılması gerekiyor");
  t.shell.advance(1ms);
  EXPECT_EQ(t.shell.tooltip(), "Dovrel 0.2.14");
}

TEST_F(Sync, APanelResetDuringACallIsNeitherActedOnNorRemembered) {
  Desk t;
  const auto s = t.login("ayse");
  t.inCall(true);
  app::onRelogin(t.d);
  EXPECT_EQ(countLines(log, "panel bağlantı sıfırlama istedi: görüşme sürüyor, oturum kapatılmadı"),
            1u);
  t.inCall(false);
  ASSERT_TRUE(t.settle());
  EXPECT_EQ(t.d.hub->Session(), s);
  EXPECT_EQ(t.saved(), s);

  app::onRelogin(t.d);
  EXPECT_EQ(countLines(log,
                       "panel bağlantı sıfırlama istedi: oturum kapatılıyor, yeni eşleşme "
                       "bekleniyor"),
            1u);
  EXPECT_FALSE(t.d.hub->Session());
  EXPECT_FALSE(t.saved());
  app::onRelogin(t.d);  // no session: nothing
  EXPECT_EQ(countPrefix(log, "panel bağlantı"), 2u);
}

// A scripted gateway for answers the stand-in never gives.
struct Scripted {
  std::string body;
  testkit::HttpServer gw{[this](const testkit::HttpRequest&) {
    testkit::HttpReply r;
    r.body = body;
    return r;
  }};
};

TEST_F(Sync, UnusableOrUnwantedAnswersChangeNothing) {
  Desk t;
  config::Managed stored;
  stored.Port = 9001;
  ASSERT_TRUE(t.d.base.SaveManaged(stored));
  Scripted s;
  t.d.hub->SetSession(session::Session{"tok", "ANKA", 42, s.gw.url(), sim().site()});

  // A success without its record is an error, not empty settings.
  for (const char* body : {R"({"status":"success"})", R"({"status":"success","data":null})"}) {
    s.body = body;
    t.sync_("elle");
    EXPECT_EQ(t.d.base.LoadManaged(), stored);
  }
  EXPECT_EQ(countLines(log,
                       "dağıtım bildirimi alınamadı (elle): bildirim verisi çözülemedi: "
                       "\"data\" nesne değil"),
            2u);

  // A release for another platform is refused before anything is downloaded.
  t.d.upd->Key = testkit::ReleaseSigner().pub();
  s.body = R"({"status":"success","data":{"config":{"port":9001},"update":{"version":"9.9.9",)"
           R"("url":")" +
           s.gw.url() +
           R"(/dl/x","sha256":"00","size":5,"signature":"c2ln",)"
           R"("platform":"windows"}}})";
  t.sync_();
  EXPECT_EQ(countLines(log,
                       "güncelleme 9.9.9 başka platform için (windows, bu kurulum linux); "
                       "indirilmedi"),
            1u);
  EXPECT_FALSE(t.d.upd->busy());
  for (const auto& r : s.gw.requests())
    EXPECT_EQ(r.target, "/embed/desktop/manifest");
}

// The settings folder's files and their contents.
std::map<std::string, std::string> filesIn(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().string()] = testkit::readText(e.path());
  return out;
}

TEST(SyncTiming, PeriodAndDeadline) {
  app::SyncState s;
  EXPECT_EQ(s.period, 30min);
  EXPECT_EQ(s.deadline, 30s);
}

// The gateway fails during periodic syncs in every way it can: each sync ends with its line,
// nothing stored is replaced by what came (or half came), the periodic task goes on, and its
// next sync after the gateway is well again applies the server's settings.
TEST_F(Sync, GatewayFaultsChangeNothingAndTheNextPeriodicSyncSucceeds) {
  const std::string good = R"({"status":"success","data":{"config":{"port":9002},"cert":null}})";
  struct Fault {
    const char* name;
    testkit::HttpReply reply;
    bool refused = false;  // nothing listens on the gateway's address
  };
  std::vector<Fault> faults;
  faults.push_back({"refused", {}, true});
  testkit::HttpReply hang;
  hang.hang = true;
  faults.push_back({"time-out", hang});
  testkit::HttpReply garbage;
  garbage.contentType = "text/html";
  garbage.body = "<html><body>502 Bad Gateway</body></html>";
  faults.push_back({"garbage", garbage});
  testkit::HttpReply cut;  // a well-formed start whose rest never comes
  cut.body = good.substr(0, good.size() / 2);
  cut.contentLength = good.size();
  faults.push_back({"partial", cut});
  testkit::HttpReply truncated;  // complete as sent, but only half a document
  truncated.body = good.substr(0, good.size() - 3);
  faults.push_back({"truncated", truncated});
  testkit::HttpReply reset;
  reset.reset = true;
  faults.push_back({"reset", reset});

  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    Desk t;
    t.sync.deadline = 300ms;
    t.sync.period = 20ms;
    config::Managed stored;
    stored.Port = 9001;
    ASSERT_TRUE(t.d.base.SaveManaged(stored));
    config::publish(std::make_shared<const config::Config>(t.d.base.WithManaged(stored)));
    std::atomic<bool> well{false};
    testkit::HttpServer gw([&](const testkit::HttpRequest&) {
      if (well) {
        testkit::HttpReply r;
        r.body = good;
        return r;
      }
      return f.reply;
    });
    // A port that was free a moment ago: connections to it are refused.
    const int closed = [] {
      testkit::HttpServer gone([](const testkit::HttpRequest&) { return testkit::HttpReply{}; });
      return gone.port();
    }();
    const std::string down = f.refused ? "http://127.0.0.1:" + std::to_string(closed) : gw.url();
    t.d.hub->SetSession(session::Session{"tok", "ANKA", 42, down, sim().site()});
    const auto before = filesIn(t.dir.path());
    const std::string failed = "dağıtım bildirimi alınamadı (periyodik): ";
    const auto earlier = countPrefix(log, failed);
    t.d.spawn([&t] { app::syncPeriodically(t.d); });

    ASSERT_TRUE(testkit::waitFor([&] { return countPrefix(log, failed) >= earlier + 2; }, 20s));
    EXPECT_EQ(filesIn(t.dir.path()), before);
    EXPECT_EQ(t.d.base.LoadManaged(), stored);
    EXPECT_EQ(config::cfg()->Port(), "9001");

    // The gateway is well again (a refused one comes back at its own address).
    well = true;
    if (f.refused) t.d.hub->SetSession(session::Session{"tok", "ANKA", 42, gw.url(), sim().site()});
    EXPECT_TRUE(testkit::waitFor([&] { return t.d.base.LoadManaged().Port == 9002; }, 20s));
    EXPECT_TRUE(testkit::waitFor([&] { return config::cfg()->Port() == "9002"; }, 20s));
    t.d.stop.cancel();
  }
}

TEST_F(Sync, ACertificateDueForRenewalIsAskedForInEverySync) {
  Desk t;
  ASSERT_TRUE(t.d.certs->NeedsRenewal());  // none yet
  Scripted s;
  s.body = R"({"status":"success","data":{"config":null,"cert":null}})";
  t.d.hub->SetSession(session::Session{"tok", "ANKA", 42, s.gw.url(), sim().site()});
  t.sync_();
  t.sync_("periyodik");
  ASSERT_EQ(s.gw.requests().size(), 2u);
  for (const auto& r : s.gw.requests())
    EXPECT_EQ(testkit::parse(r.body).at("want_cert"), true);
  EXPECT_EQ(countLines(log, "sunucuda yerel sertifika tanımlı değil"), 2u);
}

// The leaf that a TLS handshake with the listener on `port` presents, as PEM.
std::string presentedLeaf(int port) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string pem;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "local.kestrane.com");
    if (SSL_connect(ssl) == 1) {
      if (X509* leaf = SSL_get1_peer_certificate(ssl)) {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, leaf);
        char* data = nullptr;
        const long n = BIO_get_mem_data(b, &data);
        pem.assign(data, static_cast<std::size_t>(n));
        BIO_free(b);
        X509_free(leaf);
      }
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return pem;
}

TEST_F(Sync, ACertificateBundleIsPresentedByTheVeryNextHandshake) {
  Desk t;
  t.login("ayse");
  auto tls = std::make_shared<const dist::TLSConfig>(t.d.certs->TLSConfig());
  std::promise<std::uint16_t> bound;
  t.d.spawn([&t, tls, &bound] {
    app::BridgeOptions opts;
    opts.serve.onListening = [&bound](std::uint16_t p) { bound.set_value(p); };
    (void)app::serveBridge(t.d.stop.context(), *t.d.hub, "127.0.0.1:0", tls, opts);
  });
  auto port = bound.get_future();
  ASSERT_EQ(port.wait_for(20s), std::future_status::ready);
  const int p = port.get();
  EXPECT_EQ(presentedLeaf(p), "");  // no certificate yet: the handshake fails

  t.sync_();
  ASSERT_EQ(countPrefix(log, "yerel sertifika güncellendi (bitiş 20"), 1u)
      << testing::PrintToString(log.lines());
  const std::string crt = testkit::readText(t.dir / "local.crt");
  const std::string leaf = presentedLeaf(p);
  ASSERT_FALSE(leaf.empty());
  EXPECT_EQ(crt.substr(0, leaf.size()), leaf);
  EXPECT_FALSE(t.d.certs->NeedsRenewal());
}

// ---- The real restart -------------------------------------------------------------------------

std::vector<std::string> cmdline(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string a;
  while (std::getline(in, a, '\0'))
    out.push_back(a);
  return out;
}

// The processes whose arguments contain "--wait-pid" and `pid`.
std::vector<pid_t> successorsOf(pid_t pid) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  while (dirent* e = dir ? ::readdir(dir) : nullptr) {
    const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
    if (p <= 0) continue;
    const auto args = cmdline(p);
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--wait-pid" && args[i + 1] == std::to_string(pid)) out.push_back(p);
    }
  }
  if (dir) ::closedir(dir);
  return out;
}

// The socket inodes among the descriptors of `pid`.
std::set<std::string> sockets(pid_t pid) {
  std::set<std::string> out;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:")) out.insert(target);
  }
  return out;
}

bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

TEST(Restart, ANewPortFromTheServerBringsTheHostBackOnIt) {
  const char* host = std::getenv("BRIDGE_HOST_BIN");
  ASSERT_TRUE(host) << "BRIDGE_HOST_BIN verilmemiş";
  ASSERT_GT(sim().port(), 0);
  sim().admin("unpublish", jsonutil::Object());
  testkit::TempDir dir;
  const int oldPort = freePort();
  int newPort = freePort();
  while (newPort == oldPort)
    newPort = freePort();
  testkit::writeText(dir / "config.json",
                     testkit::dump(Json{{"listen", "127.0.0.1:" + std::to_string(oldPort)},
                                        {"gateways", {sim().base()}}}));
  // The session the host restores from the keyring.
  ASSERT_TRUE(session::Save(pair("zeynep")));
  setManaged(jsonutil::Object());

  testkit::BridgeHost bridgeHost(
      host, {"--config-dir", dir.path().string(), "--keyring", "--page-key", apptest::kPageKey},
      dir / "host.err");
  const pid_t pid = bridgeHost.pid();
  pid_t next = 0;
  // The successor first: the host's output ends with it.
  struct Reap {
    pid_t& next;
    ~Reap() {
      if (next > 0) ::kill(next, SIGTERM);
    }
  } reap{next};

  // Started, the saved session restored and its first sync done: nothing to change yet.
  ASSERT_TRUE(testkit::waitFor([&] { return listening(oldPort); }, 20s))
      << bridgeHost.diagnostics();
  ASSERT_TRUE(testkit::waitFor(
      [&] {
        return sim().log().find("bildirim verildi: firma=MAVI operatör=7") != std::string::npos;
      },
      20s))
      << testkit::readText(dir / "dovrel.log");
  const auto oldSockets = sockets(pid);
  EXPECT_FALSE(oldSockets.empty());

  // The server moves the bridge to another port and asks the panel page to have it sync.
  setManaged({{"port", newPort}});
  testkit::WsClient panel;
  ASSERT_TRUE(panel.open(static_cast<std::uint16_t>(oldPort), sim().site()));
  ASSERT_TRUE(panel.send({{"t", "page"}, {"key", apptest::kPageKey}}));
  ASSERT_TRUE(panel.send({{"t", "refresh"}, {"what", {"config"}}}));

  ASSERT_TRUE(testkit::waitFor(
      [&] {
        const auto s = successorsOf(pid);
        if (!s.empty()) next = s.front();
        return next > 0;
      },
      20s))
      << testkit::readText(dir / "dovrel.log");
  const pid_t first = pid;
  const int st = bridgeHost.wait();  // the old process ends by itself
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_TRUE(testkit::waitFor([&] { return listening(newPort); }, 20s))
      << testkit::readText(dir / "dovrel.log");
  // An inherited listener would still take connections on the old port.
  EXPECT_FALSE(listening(oldPort));
  EXPECT_EQ(cmdline(next), (std::vector<std::string>{
                               host, "--wait-pid", std::to_string(first), "--config-dir",
                               dir.path().string(), "--keyring", "--page-key", apptest::kPageKey}));
  for (const auto& s : sockets(next))
    EXPECT_FALSE(oldSockets.contains(s)) << s;
  // The new process keeps the tool's flags, restores the session and listens on the new port.
  EXPECT_TRUE(testkit::waitFor(
      [&] {
        const auto log = testkit::readText(dir / "dovrel.log");
        return log.find("kayıtlı oturum: firma=MAVI") != std::string::npos &&
               log.find("yerel bağlantı dinleniyor: 127.0.0.1:" + std::to_string(newPort)) !=
                   std::string::npos;
      },
      20s))
      << testkit::readText(dir / "dovrel.log");
}

}  // namespace

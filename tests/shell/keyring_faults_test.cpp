// The real program on a desktop of its own whose credential store is absent or locked when it
// starts: a session bus of the test's own that activates nothing on demand, so no Secret
// Service and no unlock question appears unless the test starts one. The program starts on its
// welcome page with one line naming the reason, a pairing is refused to the tab without
// spending the one-time code, and once the store is unlocked a new pairing works in the same
// run.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/program.hpp"
#include "support/support.hpp"
#include "support/wsclient.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using dovrel::testkit::bridgeRoot;
using dovrel::testkit::configHome;
using dovrel::testkit::evalIn;
using dovrel::testkit::InstallDeclined;
using dovrel::testkit::run;
using dovrel::testkit::Running;
using dovrel::testkit::spawn;
using dovrel::testkit::waitFor;

constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";

// A session bus whose configuration names no service folder: a name is owned only by a
// process that the test starts.
struct PrivateBus {
  dovrel::testkit::TempDir dir;
  std::string address;
  pid_t pid = -1;
  PrivateBus() {
    dovrel::testkit::writeText(
        dir / "bus.conf",
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
        "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig><type>session</type><listen>unix:dir=" +
            dir.path().string() +
            "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
            "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
            "own=\"*\"/></policy></busconfig>\n");
    const std::string out = run("dbus-daemon --config-file=" + (dir / "bus.conf").string() +
                                " --fork --print-address=1 --print-pid=1 2>/dev/null");
    const auto nl = out.find('\n');
    address = out.substr(0, nl);
    pid = std::atoi(out.c_str() + nl + 1);
  }
  ~PrivateBus() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
  bool owned(const std::string& name) const {
    return run("gdbus call --address '" + address +
               "' --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
               "org.freedesktop.DBus.NameHasOwner " +
               name + " 2>/dev/null")
        .starts_with("(true,)");
  }
};

// gnome-keyring's Secret Service on `bus`, whose login collection (the default one) is created
// with the password "pw" and then locked.
struct LockedKeyring {
  const PrivateBus& bus;
  pid_t pid = -1;
  explicit LockedKeyring(const PrivateBus& b) : bus(b) {
    fs::create_directories(bus.dir / "data");
    fs::create_directories(bus.dir / "run");
    fs::permissions(bus.dir / "run", fs::perms::owner_all);
    int in[2];
    if (::pipe(in) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::close(in[0]);
      ::close(in[1]);
      ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (bus.dir / "data").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (bus.dir / "run").c_str(), 1);
      ::unsetenv("GNOME_KEYRING_CONTROL");
      ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--unlock",
               "--components=secrets", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    (void)!::write(in[1], "pw", 2);
    ::close(in[1]);
  }
  ~LockedKeyring() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool lock() const {
    return run("gdbus call --address '" + bus.address +
               "' --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets --method "
               "org.freedesktop.Secret.Service.Lock \"['" +
               kLogin + "']\" 2>&1")
        .starts_with("([objectpath");
  }
  // Unlocks the login collection with its password, as the desktop's log-in does: through the
  // daemon's own interface, over one connection that holds the plain transfer session.
  bool unlock() const {
    GError* err = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        bus.address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!c) {
      ADD_FAILURE() << err->message;
      g_error_free(err);
      return false;
    }
    GVariant* opened = g_dbus_connection_call_sync(
        c, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
        "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    bool ok = false;
    if (opened) {
      const gchar* session = nullptr;
      g_variant_get(opened, "(v&o)", nullptr, &session);
      GVariant* secret = g_variant_new(
          "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "pw", 2, 1), "text/plain");
      GVariant* done = g_dbus_connection_call_sync(
          c, "org.freedesktop.secrets", "/org/freedesktop/secrets",
          "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
          g_variant_new("(o@(oayays))", kLogin, secret), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
          nullptr, &err);
      ok = done != nullptr;
      if (done) g_variant_unref(done);
      g_variant_unref(opened);
    }
    if (err) {
      ADD_FAILURE() << err->message;
      g_error_free(err);
    }
    g_object_unref(c);
    return ok;
  }
};

std::string claimBody(const std::string& origin) {
  return R"({"status":"success","data":{"token":"tok","uniq_code":"ANKA","agent_id":42,"origin":")" +
         origin + R"("}})";
}

struct Case {
  const char* name;
  bool keyring;  // a Secret Service that is there, but locked
  std::string startLine;
  std::string refusal;
};

TEST(KeyringFaults, StartsOnTheWelcomePageAndPairsOnceTheStoreIsThere) {
  constexpr int kDebug = 9343;
  const std::string welcome = "dovrel://localhost/?platform=";
  const Case cases[] = {
      {"absent", false,
       "kayıtlı oturum okunamadı: kimlik deposu okunamadı (Secret Service): oturum veri yolunda "
       "Secret Service yok",
       "Eşleşme yapılamadı: kimlik deposuna yazılamaz (Secret Service): oturum veri yolunda "
       "Secret Service yok"},
      {"locked", true,
       "kayıtlı oturum okunamadı: kimlik deposu okunamadı (Secret Service): anahtarlık kilitli",
       "Eşleşme yapılamadı: kimlik deposuna yazılamaz (Secret Service): anahtarlık kilitli"},
  };
  std::atomic<int> claims{0};
  dovrel::testkit::HttpServer gateway([&](const dovrel::testkit::HttpRequest& r) {
    dovrel::testkit::HttpReply reply;
    if (r.target == "/embed/desktop/claim") {
      ++claims;
      reply.body = claimBody("");
    } else {
      reply.status = 404;
      reply.body = R"({"status":"error","data":null})";
    }
    return reply;
  });
  fs::create_directories(configHome() / "Dovrel");
  dovrel::testkit::writeText(configHome() / "Dovrel" / "config.json",
                             "{\"gateways\": [\"" + gateway.url() + "\"]}");
  const fs::path logFile = configHome() / "Dovrel" / "dovrel.log";
  InstallDeclined quiet;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    claims = 0;
    fs::remove(logFile);
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    std::unique_ptr<LockedKeyring> keyring;
    if (c.keyring) {
      keyring = std::make_unique<LockedKeyring>(bus);
      ASSERT_TRUE(waitFor([&] { return bus.owned("org.freedesktop.secrets"); }, 30s));
      ASSERT_TRUE(keyring->lock());
    }
    Running program(spawn({{"DBUS_SESSION_BUS_ADDRESS", bus.address},
                           {"QTWEBENGINE_REMOTE_DEBUGGING", std::to_string(kDebug)}}));
    ASSERT_TRUE(waitFor([] { return bridgeRoot().starts_with("HTTP/1.1 200"); }, 60s));
    ASSERT_TRUE(waitFor(
        [&] { return evalIn(kDebug, welcome, "document.readyState") == "\"complete\""; }, 60s));
    // The welcome page's status line says it, with what to do, in place of the waiting pill.
    const std::string status =
        "[document.getElementById('status').dataset.state, getComputedStyle(document."
        "querySelector('.pill')).display, document.getElementById('status').textContent]";
    EXPECT_TRUE(waitFor(
        [&] {
          return evalIn(kDebug, welcome, status)
              .starts_with("[\"problem\",\"none\",\"Parola kasası yok ya da kilitli.");
        },
        30s))
        << evalIn(kDebug, welcome, status);
    // One line names the reason; nothing claims that no session is saved.
    const std::string log = dovrel::testkit::readText(logFile);
    EXPECT_NE(log.find(c.startLine + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("kayıtlı oturum yok"), std::string::npos) << log;

    // A CRM tab pairs: refused with the reason, and the gateway never saw the code.
    dovrel::testkit::WsClient tab;
    ASSERT_TRUE(tab.open(8761, gateway.url()));
    ASSERT_TRUE(tab.recvType("hello"));
    ASSERT_TRUE(
        tab.send({{"t", "pair"}, {"code", std::string(48, 'a')}, {"base_url", gateway.url()}}));
    auto refused = tab.recvType("error", 30s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(dovrel::testkit::text(*refused, "message"), c.refusal);
    EXPECT_EQ(claims.load(), 0);

    if (keyring) {
      // The operator unlocks the keyring: the next pairing works without a restart, and the
      // session is saved.
      ASSERT_TRUE(keyring->unlock());
      ASSERT_TRUE(
          tab.send({{"t", "pair"}, {"code", std::string(48, 'c')}, {"base_url", gateway.url()}}));
      auto paired = tab.recvType("paired", 30s);
      ASSERT_TRUE(paired) << dovrel::testkit::readText(logFile);
      EXPECT_EQ((*paired).at("agent_id"), 42);
      EXPECT_EQ(claims.load(), 1);
      EXPECT_EQ(dovrel::testkit::readText(logFile).find("oturum saklanamadı"), std::string::npos)
          << dovrel::testkit::readText(logFile);
      // The gateway gives no page code: the welcome page stays, in its paired look (blue, the
      // panel on its way, no pairing steps), and the store's problem is gone from it.
      const std::string look =
          "[document.getElementById('status').dataset.state, document.querySelector('.pill')."
          "textContent, getComputedStyle(document.querySelector('.dot')).backgroundColor, "
          "getComputedStyle(document.querySelector('ol.steps')).display, "
          "document.getElementById('status').textContent]";
      EXPECT_TRUE(waitFor(
          [&] {
            return evalIn(kDebug, welcome + "linux&eslesti=1", look)
                .starts_with("[\"paired\",\"Eşleşildi — operatör paneli açılıyor\","
                             "\"rgb(59, 130, 246)\",\"none\",\"Eşleşildi.");
          },
          30s))
          << evalIn(kDebug, welcome, look);
    }
    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.waitExit(60s), 0);
  }
  fs::remove(configHome() / "Dovrel" / "config.json");
}

}  // namespace

// The Qt shell's desktop services on a session bus of the test's own: the notification server
// (a small one of this test, in a process of its own, that owns org.freedesktop.Notifications and
// writes down every call) and the media player name that the desktop routes the headset's
// button to, called with gdbus as a desktop would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QVariantMap>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/notifications.hpp"
#include "shell/qt_shell.hpp"
#include "support/loop_tests.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
namespace app = dovrel::app;

// ---- the test's notification server (its own process) --------------------------------------

namespace bustest {

class Server : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  explicit Server(std::string file) : file_(std::move(file)) {}

 public slots:
  uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints,
              int expire) {
    const uint id = replaces != 0 ? replaces : ++last_;
    json a = json::array();
    for (const auto& s : actions)
      a.push_back(s.toStdString());
    json line{{"op", "Notify"},
              {"id", id},
              {"app", app.toStdString()},
              {"replaces", replaces},
              {"icon", icon.toStdString()},
              {"summary", summary.toStdString()},
              {"body", body.toStdString()},
              {"actions", a},
              {"expire", expire},
              {"urgency", hints.value("urgency").toInt()},
              {"resident", hints.value("resident").toBool()},
              {"entry", hints.value("desktop-entry").toString().toStdString()}};
    if (hints.contains("image-data")) {
      const auto arg = hints.value("image-data").value<QDBusArgument>();
      int w = 0, h = 0, stride = 0, bits = 0, channels = 0;
      bool alpha = false;
      QByteArray data;
      arg.beginStructure();
      arg >> w >> h >> stride >> alpha >> bits >> channels >> data;
      arg.endStructure();
      line["image"] = std::to_string(w) + "x" + std::to_string(h) + " " + std::to_string(channels) +
                      "ch " + std::to_string(data.size());
    }
    write(line);
    return id;
  }
  void CloseNotification(uint id) { write({{"op", "CloseNotification"}, {"id", id}}); }
  QStringList GetCapabilities() { return {"actions", "body", "persistence"}; }
  QString GetServerInformation(QString& vendor, QString& version, QString& protocol) {
    vendor = "dovrel-test";
    version = "1";
    protocol = "1.2";
    return "test-notifications";
  }

 private:
  void write(const json& line) {
    std::ofstream out(file_, std::ios::app);
    out << line.dump() << "\n";
  }
  std::string file_;
  uint last_ = 0;
};

int serve(const std::string& file) {
  int argc = 1;
  char name[] = "notify-server";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  Server server(file);
  auto bus = QDBusConnection::sessionBus();
  if (!bus.registerObject("/org/freedesktop/Notifications", &server,
                          QDBusConnection::ExportAllSlots) ||
      !bus.registerService("org.freedesktop.Notifications"))
    return 2;
  // Commands on the standard input: "action ID KEY", "closed ID", "quit".
  QSocketNotifier in(0, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&in, &QSocketNotifier::activated, [&] {
    char buf[256];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return QCoreApplication::exit(0);
    pending.append(buf, static_cast<size_t>(n));
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const QStringList cmd = QString::fromStdString(pending.substr(0, nl)).split(' ');
      pending.erase(0, nl + 1);
      const char* path = "/org/freedesktop/Notifications";
      const char* iface = "org.freedesktop.Notifications";
      if (cmd.value(0) == "action") {
        auto sig = QDBusMessage::createSignal(path, iface, "ActionInvoked");
        sig << cmd.value(1).toUInt() << cmd.value(2);
        bus.send(sig);
      } else if (cmd.value(0) == "closed") {
        auto sig = QDBusMessage::createSignal(path, iface, "NotificationClosed");
        sig << cmd.value(1).toUInt() << 2u;
        bus.send(sig);
      } else if (cmd.value(0) == "quit") {
        QCoreApplication::exit(0);
      }
    }
  });
  return QCoreApplication::exec();
}

}  // namespace bustest

namespace {

// ---- the tests ---------------------------------------------------------------------------

dovrel::shell::QtShell* gShell = nullptr;
std::string gSelf;

struct Events {
  std::mutex mu;
  std::vector<std::string> seen;
  void add(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
  bool has(const std::string& s) {
    std::lock_guard lock(mu);
    return std::find(seen.begin(), seen.end(), s) != seen.end();
  }
  std::size_t count(const std::string& s) {
    std::lock_guard lock(mu);
    return std::count(seen.begin(), seen.end(), s);
  }
};
Events gEvents;

// The test's notification server, running while this lives.
class NoticeServer {
 public:
  NoticeServer() {
    pipe_ = ::popen((gSelf + " --notify-server " + file_.string()).c_str(), "w");
    EXPECT_TRUE(dovrel::testkit::waitFor([] { return gShell->NotificationsAvailable(); }));
  }
  ~NoticeServer() {
    command("quit");
    ::pclose(pipe_);
  }
  void command(const std::string& line) {
    std::fputs((line + "\n").c_str(), pipe_);
    std::fflush(pipe_);
  }
  std::vector<json> calls() {
    std::vector<json> out;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);)
      out.push_back(json::parse(line));
    return out;
  }

 private:
  dovrel::testkit::TempDir dir_;
  std::filesystem::path file_ = dir_ / "calls.jsonl";
  FILE* pipe_ = nullptr;
};

TEST(Notifications, PresenceFollowsTheNameOnTheBus) {
  ASSERT_FALSE(gShell->NotificationsAvailable());
  EXPECT_FALSE(gShell->ShowNotification({"Dovrel", "x", "y", {}, false, 0}).has_value());
  {
    NoticeServer server;
    EXPECT_TRUE(dovrel::testkit::waitFor([] { return gEvents.has("server 1"); }));
  }
  EXPECT_TRUE(dovrel::testkit::waitFor([] { return !gShell->NotificationsAvailable(); }));
  EXPECT_TRUE(dovrel::testkit::waitFor([] { return gEvents.has("server 0"); }));
  NoticeServer again;
  EXPECT_TRUE(dovrel::testkit::waitFor([] { return gEvents.count("server 1") == 2; }));
}

TEST(Notifications, ShowReplaceCloseAndTheServersSignals) {
  NoticeServer server;
  app::Notice n{
      "Dovrel", "Gelen arama", "Ayşe &lt;b&gt;", {{"default", "Aç"}, {"answer", "Cevapla"}}, true,
      0};
  auto id = gShell->ShowNotification(n);
  ASSERT_TRUE(id.has_value()) << id.error().text();
  n.title = "Yeni sohbet";
  n.sticky = false;
  n.replaces = *id;
  auto again = gShell->ShowNotification(n);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *id);
  gShell->CloseNotification(*id);
  ASSERT_TRUE(dovrel::testkit::waitFor([&] { return server.calls().size() == 3; }));
  const auto calls = server.calls();
  const json& first = calls[0];
  EXPECT_EQ(first["app"], "Dovrel");
  EXPECT_EQ(first["replaces"], 0);
  EXPECT_EQ(first["summary"], "Gelen arama");
  EXPECT_EQ(first["body"], "Ayşe &lt;b&gt;");  // sent as given: the controller escapes
  EXPECT_EQ(first["actions"], json({"default", "Aç", "answer", "Cevapla"}));
  // Sticky: never expires, stays after a click, critical.
  EXPECT_EQ(first["expire"], 0);
  EXPECT_EQ(first["urgency"], 2);
  EXPECT_EQ(first["resident"], true);
  EXPECT_EQ(first["entry"], "dovrel");
  EXPECT_EQ(first["image"], "64x64 4ch " + std::to_string(64 * 64 * 4));
  const json& second = calls[1];
  EXPECT_EQ(second["replaces"], *id);
  EXPECT_EQ(second["summary"], "Yeni sohbet");
  EXPECT_EQ(second["expire"], -1);
  EXPECT_EQ(second["urgency"], 1);
  EXPECT_EQ(second["resident"], false);
  EXPECT_EQ(calls[2], (json{{"op", "CloseNotification"}, {"id", *id}}));

  server.command("action " + std::to_string(*id) + " answer");
  server.command("closed " + std::to_string(*id));
  EXPECT_TRUE(dovrel::testkit::waitFor(
      [&] { return gEvents.has("action " + std::to_string(*id) + " answer"); }));
  EXPECT_TRUE(
      dovrel::testkit::waitFor([&] { return gEvents.has("closed " + std::to_string(*id)); }));
}

std::string gdbus(const std::string& args) {
  return dovrel::testkit::run("gdbus " + args + " 2>&1");
}

TEST(MediaPlayer, OwnedNameTakesTheKeysAndIsReleased) {
  const std::string dest =
      "--session --dest org.mpris.MediaPlayer2.dovrel --object-path /org/mpris/MediaPlayer2 ";
  std::atomic<int> playPause{0}, stop{0};
  ASSERT_TRUE(gShell->OwnMediaPlayer({[&] { ++playPause; }, [&] { ++stop; }}));
  gShell->SetPlaybackStatus("Playing");
  gdbus("call " + dest + "--method org.mpris.MediaPlayer2.Player.PlayPause");
  gdbus("call " + dest + "--method org.mpris.MediaPlayer2.Player.Stop");
  EXPECT_EQ(playPause.load(), 1);
  EXPECT_EQ(stop.load(), 1);
  EXPECT_NE(gdbus("call " + dest +
                  "--method org.freedesktop.DBus.Properties.Get org.mpris.MediaPlayer2.Player "
                  "PlaybackStatus")
                .find("'Playing'"),
            std::string::npos);
  EXPECT_NE(gdbus("call " + dest +
                  "--method org.freedesktop.DBus.Properties.Get org.mpris.MediaPlayer2 Identity")
                .find("'Dovrel'"),
            std::string::npos);

  gShell->ReleaseMediaPlayer();
  const std::string names = gdbus(
      "call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.ListNames");
  EXPECT_EQ(names.find("org.mpris.MediaPlayer2.dovrel"), std::string::npos) << names;
  // Taken again for the next call.
  ASSERT_TRUE(gShell->OwnMediaPlayer({[&] { ++playPause; }, {}}));
  gdbus("call " + dest + "--method org.mpris.MediaPlayer2.Player.PlayPause");
  EXPECT_EQ(playPause.load(), 2);
  gShell->ReleaseMediaPlayer();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--notify-server") return bustest::serve(argv[2]);
  // For the README's picture: a ringing call's notification as the controller builds it, shown
  // by whatever notification server runs, for a few seconds.
  const bool sample = argc == 2 && std::string(argv[1]) == "--show-sample";
  ::testing::InitGoogleTest(&argc, argv);
  gSelf = std::filesystem::canonical("/proc/self/exe").string();

  dovrel::shell::QtShell s;
  gShell = &s;
  app::AppOptions opts;
  opts.name = "Dovrel";
  opts.iconPng = s.Asset("icon-256.png");
  if (auto st = s.CreateApp(opts); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return 1;
  }
  app::NoticeEvents ev;
  ev.server = [](bool present) { gEvents.add(std::string("server ") + (present ? "1" : "0")); };
  ev.action = [](std::uint32_t id, const std::string& key) {
    gEvents.add("action " + std::to_string(id) + " " + key);
  };
  ev.closed = [](std::uint32_t id) { gEvents.add("closed " + std::to_string(id)); };
  s.OnNotificationEvents(std::move(ev));

  if (sample) {
    std::thread show([&] {
      const std::vector<std::pair<std::string, std::string>> actions = {
          {"default", "Arama penceresi"}, {"answer", "Cevapla"}, {"reject", "Reddet"}};
      auto id = s.ShowNotification({app::kNoticeApp, app::kRingingTitle,
                                    app::escapeMarkup("Ayşe Yılmaz +90 532 111 22 33"), actions,
                                    true, 0});
      if (!id) std::fprintf(stderr, "%s\n", id.error().text().c_str());
      std::this_thread::sleep_for(6s);
      s.Quit();
    });
    auto run = s.Run();
    show.join();
    return run ? 0 : 1;
  }

  return dovrel::testkit::runTestsBesideLoop(s);
}

#include "desktop_bus_test.moc"

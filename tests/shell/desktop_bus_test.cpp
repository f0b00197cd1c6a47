// The Qt shell's desktop services on a session bus of the test's own: the notification server
// (the tests' own small one, support/notice_server.cpp, in a process of its own, that owns
// org.freedesktop.Notifications and writes down every call) and the media player name that the
// desktop routes the headset's button to, called with gdbus as a desktop would.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include "support/json.hpp"

#include "app/notifications.hpp"
#include "shell/qt_shell.hpp"
#include "support/loop_tests.hpp"
#include "support/notice_server.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
using json = dovrel::testkit::Json;
namespace app = dovrel::app;

namespace {

// Set by main to its own local shell before the tests run, and valid until main returns.
dovrel::shell::QtShell* gShell = nullptr;

// A record of what the shell reported, one string an event. The shell's callbacks add to it while
// the tests poll it, so each access takes the lock.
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
  // For an event that must come again: `has` stays true after the first one, as entries are never
  // removed.
  std::size_t count(const std::string& s) {
    std::lock_guard lock(mu);
    return std::count(seen.begin(), seen.end(), s);
  }
};
// Shared by the whole process and not cleared between tests, so a test must wait for a string that
// earlier tests cannot have left, or count.
Events gEvents;

// The test's notification server, running while this lives, once the shell has seen it come.
struct NoticeServer : dovrel::testkit::NoticeServer {
  // The base has started the server by now, but the shell learns of it later, over the bus. EXPECT
  // is used because the ASSERT macros return from the function, which a constructor does not
  // allow.
  NoticeServer() {
    EXPECT_TRUE(dovrel::testkit::waitFor([] { return gShell->NotificationsAvailable(); }));
  }
};

// Has to run before any other test that starts a server: it begins with none present and later
// expects exactly two arrivals in the shared record.
TEST(Notifications, PresenceFollowsTheNameOnTheBus) {
  ASSERT_FALSE(gShell->NotificationsAvailable());
  // Without a server, showing a notification must give an error and no id.
  EXPECT_FALSE(gShell->ShowNotification({"Dovrel", "x", "y", {}, false, 0}).has_value());
  {
    // The inner block ends this server's life, and with it its name on the bus; the two waits
    // after the block see the shell notice that.
    NoticeServer server;
    EXPECT_TRUE(dovrel::testkit::waitFor([] { return gEvents.has("server 1"); }));
  }
  EXPECT_TRUE(dovrel::testkit::waitFor([] { return !gShell->NotificationsAvailable(); }));
  EXPECT_TRUE(dovrel::testkit::waitFor([] { return gEvents.has("server 0"); }));
  NoticeServer again;
  // "server 1" is already recorded from the first server, so only a count of two proves that the
  // second arrival was reported.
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
  // Naming the first notification's id asks the server to change that one in place, which is why
  // the same id must come back.
  n.replaces = *id;
  auto again = gShell->ShowNotification(n);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *id);
  gShell->CloseNotification(*id);
  // Three calls in all: two that show and one that closes. The checks below take them by position,
  // in the order sent.
  ASSERT_TRUE(dovrel::testkit::waitFor([&] { return server.calls().size() == 3; }));
  const auto calls = server.calls();
  const json& first = calls[0];
  EXPECT_EQ(first.at("app"), "Dovrel");
  EXPECT_EQ(first.at("replaces"), 0);
  EXPECT_EQ(first.at("summary"), "Gelen arama");
  EXPECT_EQ(first.at("body"), "Ayşe &lt;b&gt;");  // sent as given: the controller escapes
  // The bus takes actions as one flat list, key then label, so the two pairs become four strings.
  EXPECT_EQ(first.at("actions"), json({"default", "Aç", "answer", "Cevapla"}));
  // Sticky: never expires, stays after a click, critical.
  EXPECT_EQ(first.at("expire"), 0);
  EXPECT_EQ(first.at("urgency"), 2);
  EXPECT_EQ(first.at("resident"), true);
  EXPECT_EQ(first.at("entry"), "dovrel");
  // The icon travels as plain pixels, four bytes each with no padding between rows: 64 * 64 * 4 =
  // 16384 bytes.
  EXPECT_EQ(dovrel::testkit::text(first.at("image")), "64x64 4ch " + std::to_string(64 * 64 * 4));
  const json& second = calls[1];
  EXPECT_EQ(second.at("replaces"), *id);
  EXPECT_EQ(second.at("summary"), "Yeni sohbet");
  // Not sticky any more: -1 leaves the time to the server, and urgency 1 is normal.
  EXPECT_EQ(second.at("expire"), -1);
  EXPECT_EQ(second.at("urgency"), 1);
  EXPECT_EQ(second.at("resident"), false);
  // The whole object is compared, so the close call must carry the id and nothing else.
  EXPECT_EQ(calls[2], (json{{"op", "CloseNotification"}, {"id", *id}}));

  // Makes the server send its signals as if the user had clicked "Cevapla" and the notification
  // had gone. They come back through the callbacks set in main, which turn them into the strings
  // awaited here.
  server.command("action " + std::to_string(*id) + " answer");
  server.command("closed " + std::to_string(*id));
  EXPECT_TRUE(dovrel::testkit::waitFor(
      [&] { return gEvents.has("action " + std::to_string(*id) + " answer"); }));
  EXPECT_TRUE(
      dovrel::testkit::waitFor([&] { return gEvents.has("closed " + std::to_string(*id)); }));
}

// Error output is joined to the result, so a failed call shows its reason in the test's message.
std::string gdbus(const std::string& args) {
  return dovrel::testkit::run("gdbus " + args + " 2>&1");
}

TEST(MediaPlayer, OwnedNameTakesTheKeysAndIsReleased) {
  const std::string dest =
      "--session --dest org.mpris.MediaPlayer2.dovrel --object-path /org/mpris/MediaPlayer2 ";
  // Atomic, as the handlers need not run on the thread that reads the counts.
  std::atomic<int> playPause{0}, stop{0}, play{0};
  ASSERT_TRUE(gShell->OwnMediaPlayer({[&] { ++playPause; }, [&] { ++stop; }, [&] { ++play; }, {}}));
  gShell->SetPlaybackStatus("Playing");
  gShell->SetPlayerTrack("Gelen arama", "Ayşe Yılmaz +905321112233");
  gdbus("call " + dest + "--method org.mpris.MediaPlayer2.Player.PlayPause");
  gdbus("call " + dest + "--method org.mpris.MediaPlayer2.Player.Stop");
  gdbus("call " + dest + "--method org.mpris.MediaPlayer2.Player.Play");
  // Read without waiting: gdbus returns once the method has been answered, so the shell has to run
  // the handler before it replies.
  EXPECT_EQ(playPause.load(), 1);
  EXPECT_EQ(stop.load(), 1);
  EXPECT_EQ(play.load(), 1);
  // The call as the desktop shows the track: no song, no unknown artist.
  const std::string meta = gdbus("call " + dest +
                                 "--method org.freedesktop.DBus.Properties.Get "
                                 "org.mpris.MediaPlayer2.Player Metadata");
  // gdbus prints values in GVariant text: the angle brackets mark a variant, and the artist is a
  // list even with a single name.
  EXPECT_NE(meta.find("'xesam:title': <'Gelen arama'>"), std::string::npos) << meta;
  EXPECT_NE(meta.find("'xesam:artist': <['Ayşe Yılmaz +905321112233']>"), std::string::npos)
      << meta;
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
  // The bus itself is asked, as only its list of names shows that the player's name was given up.
  const std::string names = gdbus(
      "call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.ListNames");
  EXPECT_EQ(names.find("org.mpris.MediaPlayer2.dovrel"), std::string::npos) << names;
  // Taken again for the next call.
  ASSERT_TRUE(gShell->OwnMediaPlayer({[&] { ++playPause; }, {}, {}, {}}));
  gdbus("call " + dest + "--method org.mpris.MediaPlayer2.Player.PlayPause");
  // One press from the first ownership and one from this, so the new handler was called exactly
  // once.
  EXPECT_EQ(playPause.load(), 2);
  // The handlers refer to this test's local counters, so the player must be released before they
  // go out of scope.
  gShell->ReleaseMediaPlayer();
}

}  // namespace

int main(int argc, char** argv) {
  // For the README's picture: a ringing call's notification as the controller builds it, shown
  // by whatever notification server runs, for a few seconds.
  const bool sample = argc == 2 && std::string(argv[1]) == "--show-sample";
  ::testing::InitGoogleTest(&argc, argv);

  // The application must exist and the callbacks be set before the loop and the tests start, or
  // the first server's arrival could go unrecorded. If the application cannot be created, no test
  // runs and the status is 1.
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
    // Run holds this thread until Quit, so the sample is shown from another. That thread calls
    // Quit even when showing failed; otherwise the program would not end.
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
    // The thread uses `s` and must be joined before main returns: destroying a joinable
    // std::thread ends the program.
    show.join();
    return run ? 0 : 1;
  }

  return dovrel::testkit::runTestsBesideLoop(s);
}

// The real program and the desktop's own standards, on a desktop of its own (in a network
// namespace of its own) whose session bus is the test's (with-keyring's), with a saved session
// whose panel page connection is the test's own, from the session's origin:
// - a tel:, callto: or sip: link, opened with xdg-open through the menu entry installed in the
//   test's data folder, or given to a later launch or to the first one, makes the panel page
//   receive one "dial" with the cleaned number and shows the call window; a bad link, or a link
//   without a panel page that may dial, dials nothing and the log says why;
// - the notification server on that bus (the tests' own) gets the page's notifications and a
//   ringing call's while the panel window is hidden; that one's "Cevapla" answers as the call
//   window's button does, and it goes when the call stops ringing;
// - while a call rings or runs the program is the bus's media player, whose PlayPause and Stop
//   (the headset's button and the stop key, as a desktop routes them) answer and hang up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "session/store.hpp"
#include "support/notice_server.hpp"
#include "support/panel_gateway.hpp"
#include "support/program.hpp"
#include "support/support.hpp"
#include "support/wsclient.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace testkit = dovrel::testkit;
namespace jsonutil = dovrel::jsonutil;

namespace {

using dovrel::testkit::bridgeRoot;
using dovrel::testkit::configHome;
using dovrel::testkit::evalIn;
using dovrel::testkit::InstallDeclined;
using dovrel::testkit::Json;
using dovrel::testkit::NoticeServer;
using dovrel::testkit::programLog;
using dovrel::testkit::readText;
using dovrel::testkit::run;
using dovrel::testkit::Running;
using dovrel::testkit::shellStatus;
using dovrel::testkit::spawn;
using dovrel::testkit::waitExit;
using dovrel::testkit::waitFor;
using dovrel::testkit::WsClient;

constexpr int kDebug = 9345;  // the engine's remote debugging port

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

bool shown(const std::string& title) {
  return !run("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null").empty();
}
bool callWindowShown() {
  return shown("Dovrel — Arama");
}
bool panelShown() {
  return shown("Dovrel");
}

Json callState(Json calls, bool dial) {
  int ringing = 0, active = 0;
  for (const auto& c : calls.get_array()) {
    const std::string kind = testkit::text(c, "kind");
    ringing += kind == "ringing";
    active += kind == "active";
  }
  return {{"t", "call_state"},
          {"calls", std::move(calls)},
          {"ringing", ringing},
          {"active", active},
          {"dial", dial}};
}

// The call commands that reach `page` within `wait`.
std::vector<Json> callCommands(WsClient& page, std::chrono::milliseconds wait) {
  std::vector<Json> out;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto m = page.recv(left);
    if (!m) break;
    if (testkit::text(*m, "t") == "call_cmd") out.push_back(*m);
  }
  return out;
}

class DesktopLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(configHome() / "Dovrel");
    dovrel::testkit::writeText(configHome() / "Dovrel" / "config.json",
                               "{\"gateways\": [\"" + gw.server.url() + "\"]}");
    ASSERT_TRUE(dovrel::session::Save({"tok", "ANKA", 42, gw.server.url(), ""}))
        << "oturum Secret Service'e yazılamadı";
  }
  void TearDown() override {
    stop();
    EXPECT_TRUE(dovrel::session::Clear());
    fs::remove(configHome() / "Dovrel" / "config.json");
  }

  // Starts the program with `args`, and waits for its bridge and the page key it gives its pages.
  void start(std::vector<std::string> args = {}) {
    program = std::make_unique<Running>(
        spawn({{"QTWEBENGINE_REMOTE_DEBUGGING", std::to_string(kDebug)}}, {}, std::move(args)));
    ASSERT_TRUE(waitFor([] { return bridgeRoot().starts_with("HTTP/1.1 200"); }, 60s));
    key = dovrel::testkit::pageKeyOf(kDebug);
    ASSERT_FALSE(key.empty());
  }
  void stop() {
    if (!program) return;
    ::kill(program->pid, SIGTERM);
    EXPECT_EQ(program->waitExit(60s), 0);
    program.reset();
  }

  // Connects `page` as the panel page from the session's origin; gives the "caps" it got.
  std::optional<Json> announcePanel(WsClient& page) {
    if (!page.open(8761, gw.server.url()) || !page.recvType("hello")) return std::nullopt;
    page.send({{"t", "page"}, {"key", key}});
    return page.recvType("caps");
  }
  // Connects `popup` as a call window (it sees each call state once the hub has stored it).
  bool announcePopup(WsClient& popup) {
    return popup.open(8761, "dovrel://localhost") && popup.recvType("hello") &&
           popup.send({{"t", "popup"}, {"key", key}});
  }

  dovrel::testkit::PanelGateway gw;
  InstallDeclined quiet;  // no install question among the windows
  std::unique_ptr<Running> program;
  std::string key;
};

// A later launch with `arg`: handed over to the running program, and ended with status 0.
int launch(const std::string& arg) {
  return waitExit(spawn({}, {}, {arg}), 15s);
}

// A launch line spoken by hand on the running program's socket, as a launch of the same user
// that is not this program might.
void launchLine(const std::string& line) {
  const fs::path socketPath = fs::path(std::getenv("XDG_RUNTIME_DIR")) /
                              ("com.kestrane.dovrel-" + std::to_string(::getuid()) + ".sock");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buf[16];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

TEST_F(DesktopLinks, ALinkDialsOnceThroughThePanelPage) {
  // The menu entry as the package has it, starting this build's program, installed in the
  // test's data folder and made the handler of the three schemes.
  const fs::path data = std::getenv("XDG_DATA_HOME");
  dovrel::testkit::TempDir work;
  std::string entry = readText(DOVREL_DESKTOP_ENTRY);
  const auto exec = entry.find("\nExec=");
  ASSERT_NE(exec, std::string::npos);
  entry.replace(exec + 1, entry.find('\n', exec + 1) - exec - 1,
                std::string("Exec=") + DOVREL_BIN + " %u");
  dovrel::testkit::writeText(work / "dovrel.desktop", entry);
  // Only the test's folders are searched, and no browser stands in when no handler is found.
  const std::string xdg = "env XDG_DATA_DIRS='" + (work / "system").string() + "' BROWSER=false ";
  ASSERT_EQ(shellStatus(xdg + "desktop-file-install --rebuild-mime-info-cache --dir='" +
                        (data / "applications").string() + "' '" +
                        (work / "dovrel.desktop").string() + "'"),
            0);
  ASSERT_EQ(shellStatus(xdg + "xdg-mime default dovrel.desktop x-scheme-handler/tel "
                              "x-scheme-handler/callto x-scheme-handler/sip"),
            0);
  for (const char* scheme : {"tel", "callto", "sip"})
    EXPECT_EQ(run(xdg + "xdg-mime query default x-scheme-handler/" + scheme), "dovrel.desktop\n");

  ASSERT_NO_FATAL_FAILURE(start());
  WsClient popup;
  ASSERT_TRUE(announcePopup(popup));

  // No panel page yet: nothing dialled, the call window stays hidden, and the log (as the tray
  // note) says why.
  const std::string noPanel = "tıkla-ara reddedildi: panel bağlı değil";
  ASSERT_EQ(launch("tel:+905321112233"), 0);
  EXPECT_TRUE(waitFor([&] { return occurrences(programLog(), noPanel) == 1; })) << programLog();
  EXPECT_FALSE(callWindowShown());

  // A panel page whose calls may not be dialled from the call window: nothing either.
  WsClient page;
  ASSERT_TRUE(announcePanel(page));
  page.send(callState(jsonutil::Array(), false));
  ASSERT_TRUE(popup.recvType("call_state"));
  const std::string noDial = "tıkla-ara reddedildi: panelin arama izni yok";
  ASSERT_EQ(launch("tel:+905321112233"), 0);
  EXPECT_TRUE(waitFor([&] { return occurrences(programLog(), noDial) == 1; })) << programLog();
  EXPECT_TRUE(callCommands(page, 1s).empty());
  EXPECT_FALSE(callWindowShown());

  page.send(callState(jsonutil::Array(), true));
  ASSERT_TRUE(popup.recvType("call_state"));

  struct Case {
    const char* name;
    bool xdgOpen;  // opened with xdg-open; otherwise given to a launch
    std::string link;
    std::string number;
  } dialled[] = {
      {"xdg-open tel", true, "tel:+90%20532%20111%2022%2033", "+905321112233"},
      {"xdg-open callto", true, "callto://+90-532-111-22-33", "+905321112233"},
      {"xdg-open sip", true, "sip:0212%20444%2055%2066;ext=12@pbx.example", "02124445566"},
      {"launch callto", false, "callto:+90 (532) 111 22 33", "+905321112233"},
      {"launch sip", false, "sip:1001;ext=45", "1001"},
  };
  for (const auto& c : dialled) {
    SCOPED_TRACE(c.name);
    popup.send({{"t", "popup_hide"}});
    ASSERT_TRUE(waitFor([] { return !callWindowShown(); }, 30s));
    if (c.xdgOpen)
      EXPECT_EQ(shellStatus(xdg + "xdg-open '" + c.link + "'"), 0);
    else
      EXPECT_EQ(launch(c.link), 0);
    auto dial = page.recvType("call_cmd");
    ASSERT_TRUE(dial) << programLog();
    EXPECT_EQ(*dial, (Json{{"t", "call_cmd"},
                           {"action", "dial"},
                           {"id", ""},
                           {"number", c.number},
                           {"name", ""}}));
    EXPECT_TRUE(waitFor(callWindowShown, 30s));
    // A fixed time on purpose: a second dial of the same link would have come by now, and this
    // wait checks that nothing more comes.
    EXPECT_TRUE(callCommands(page, 2s).empty());
  }

  struct Refused {
    const char* name;
    bool byHand;  // spoken on the socket by hand; otherwise given to a launch
    std::string link;
    std::string line;  // what the log says
  } refused[] = {
      {"too long", false, "tel:" + std::string(300, '5'),
       "ikinci açılış reddedildi: açılış satırı 256 bayttan uzun"},
      {"several lines", false, "tel:+905321112233\ntel:+905551112233",
       "ikinci açılış reddedildi: açılışta birden çok satır var"},
      {"no number", false, "tel:ayse", "tıkla-ara reddedildi: bağlantıda aranacak numara yok"},
      {"broken percent code", false, "sip:%4", "tıkla-ara reddedildi: bağlantıda bozuk % kodu"},
      {"letters", false, "TEL:+1-800-FLOWERS",
       "tıkla-ara reddedildi: bağlantıdaki numarada harf ya da başka bir işaret var"},
      {"encoded line breaks", false, "tel:555%0Ashow%0D%0A123",
       "tıkla-ara reddedildi: bağlantıda satır sonu ya da denetim karakteri var"},
      {"another scheme", true, "mailto:ayse@example.com\n",
       "ikinci açılış reddedildi: tanınmayan satır (23 bayt)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    popup.send({{"t", "popup_hide"}});
    ASSERT_TRUE(waitFor([] { return !callWindowShown(); }, 30s));
    const std::size_t before = occurrences(programLog(), c.line);
    if (c.byHand)
      ASSERT_NO_FATAL_FAILURE(launchLine(c.link));
    else
      EXPECT_EQ(launch(c.link), 0);
    EXPECT_TRUE(waitFor([&] { return occurrences(programLog(), c.line) == before + 1; }))
        << programLog();
    // A fixed time on purpose: it looks for a dial that should not come.
    EXPECT_TRUE(callCommands(page, 1s).empty());
    EXPECT_FALSE(callWindowShown());
  }
  EXPECT_EQ(occurrences(programLog(), "tıkla-ara: "), std::size(dialled)) << programLog();

  // The first launch with a link: dialled once the panel page is there.
  page.close();
  popup.close();
  stop();
  ASSERT_NO_FATAL_FAILURE(start({"tel:+90 212 444 55 66"}));
  WsClient again;
  ASSERT_TRUE(announcePanel(again));
  again.send(callState(jsonutil::Array(), true));
  auto dial = again.recvType("call_cmd", 30s);
  ASSERT_TRUE(dial) << programLog();
  EXPECT_EQ((*dial).at("number"), "+902124445566");
  EXPECT_TRUE(waitFor(callWindowShown, 30s));
  // As above: the wait checks that no second dial comes.
  EXPECT_TRUE(callCommands(again, 2s).empty());
}

TEST_F(DesktopLinks, NotificationsGoThroughTheDesktopsServer) {
  ASSERT_FALSE(NoticeServer::owned());
  ASSERT_NO_FATAL_FAILURE(start());
  WsClient page;
  auto caps = announcePanel(page);
  ASSERT_TRUE(caps);
  EXPECT_EQ((*caps).at("notify"), false);

  // The server comes: the page hears that notifications work.
  auto server = std::make_unique<NoticeServer>();
  caps = page.recvType("caps", 30s);
  ASSERT_TRUE(caps);
  EXPECT_EQ((*caps).at("notify"), true);
  const auto notices = [&] {
    std::vector<Json> out;
    for (const auto& c : server->calls())
      if (c.at("op") == "Notify") out.push_back(c);
    return out;
  };
  const auto closed = [&](std::uint32_t id) {
    for (const auto& c : server->calls())
      if (c.at("op") == "CloseNotification" && c.at("id") == id) return true;
    return false;
  };

  // A page's notification, its body's markup shown as text.
  page.send({{"t", "notify"},
             {"id", "sohbet-1"},
             {"title", "Yeni ileti"},
             {"body", "<b>Ayşe</b> & \"Can\""},
             {"sticky", false}});
  ASSERT_TRUE(waitFor([&] { return notices().size() == 1; }));
  const Json chat = notices()[0];
  EXPECT_EQ(chat.at("app"), "Dovrel");
  EXPECT_EQ(chat.at("summary"), "Yeni ileti");
  EXPECT_EQ(chat.at("body"), "&lt;b&gt;Ayşe&lt;/b&gt; &amp; &quot;Can&quot;");
  EXPECT_EQ(chat.at("entry"), "dovrel");
  const auto chatId = chat.at("id").to_number<std::uint32_t>();

  // A call rings while the panel window is hidden.
  page.send({{"t", "hide"}});
  ASSERT_TRUE(waitFor([] { return !panelShown(); }, 30s));
  const Json ringing = {
      {"id", "c1"}, {"kind", "ringing"}, {"name", "Ayşe Yılmaz"}, {"number", "+905321112233"}};
  page.send(callState({ringing}, true));
  ASSERT_TRUE(waitFor([&] { return notices().size() == 2; }));
  const Json call = notices()[1];
  EXPECT_EQ(call.at("app"), "Dovrel");
  EXPECT_EQ(call.at("summary"), "Gelen arama");
  EXPECT_EQ(call.at("body"), "Ayşe Yılmaz +905321112233");
  EXPECT_EQ(call.at("actions"),
            Json({"default", "Arama penceresi", "answer", "Cevapla", "reject", "Reddet"}));
  EXPECT_EQ(call.at("expire"), 0);
  const auto callId = call.at("id").to_number<std::uint32_t>();

  // The call window's own "Cevapla", then the notification's: the page gets the same command.
  const std::string callPage = "dovrel://localhost/call.html";
  ASSERT_TRUE(waitFor(
      [&] { return evalIn(kDebug, callPage, "!!document.getElementById('c0-answer')") == "true"; },
      30s));
  evalIn(kDebug, callPage, "document.getElementById('c0-answer').click(), 1");
  auto fromWindow = page.recvType("call_cmd");
  ASSERT_TRUE(fromWindow);
  server->command("action " + std::to_string(callId) + " answer");
  auto fromNotice = page.recvType("call_cmd");
  ASSERT_TRUE(fromNotice);
  EXPECT_EQ(*fromNotice, *fromWindow);
  EXPECT_EQ(*fromNotice, (Json{{"t", "call_cmd"}, {"action", "answer"}, {"id", "c1"}}));

  // The call is answered: its notification goes.
  Json active = ringing;
  active.as_object()["kind"] = "active";
  page.send(callState({active}, true));
  EXPECT_TRUE(waitFor([&] { return closed(callId); }));

  // A click on the page's notification brings the panel window; the page withdraws it.
  server->command("action " + std::to_string(chatId) + " default");
  EXPECT_TRUE(waitFor(panelShown, 30s));
  page.send({{"t", "notify_close"}, {"id", "sohbet-1"}});
  EXPECT_TRUE(waitFor([&] { return closed(chatId); }));
  EXPECT_EQ(notices().size(), 2u);

  // The server goes: the page hears that notifications no longer work.
  server.reset();
  caps = page.recvType("caps", 30s);
  ASSERT_TRUE(caps);
  EXPECT_EQ((*caps).at("notify"), false);
}

// A method of the program's media player, called as the desktop calls it; gives gdbus's answer.
std::string player(const std::string& method, const std::string& args = "") {
  return run(
      "gdbus call --session --dest org.mpris.MediaPlayer2.dovrel --object-path "
      "/org/mpris/MediaPlayer2 --method " +
      method + " " + args + " 2>&1");
}
bool playerOnBus() {
  return run("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
             "--method org.freedesktop.DBus.NameHasOwner org.mpris.MediaPlayer2.dovrel 2>&1") ==
         "(true,)\n";
}
std::string playbackStatus() {
  return player("org.freedesktop.DBus.Properties.Get",
                "org.mpris.MediaPlayer2.Player PlaybackStatus");
}

TEST_F(DesktopLinks, TheHeadsetsButtonAnswersRingingCallsAndHangsUp) {
  ASSERT_NO_FATAL_FAILURE(start());
  WsClient page;
  ASSERT_TRUE(announcePanel(page));
  // No call: the media keys stay with whoever else plays.
  EXPECT_FALSE(playerOnBus());

  const Json ringing = {
      {"id", "c1"}, {"kind", "ringing"}, {"name", "Ayşe Yılmaz"}, {"number", "+905321112233"}};
  page.send(callState({ringing}, true));
  ASSERT_TRUE(waitFor(playerOnBus, 30s));
  // The ring plays, so that the desktop hands its keys to it before a paused player.
  EXPECT_TRUE(waitFor([] { return playbackStatus() == "(<'Playing'>,)\n"; })) << playbackStatus();
  // The headset's button answers the ringing call, and so does Pause (KDE's play key).
  player("org.mpris.MediaPlayer2.Player.PlayPause");
  auto cmd = page.recvType("call_cmd");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, (Json{{"t", "call_cmd"}, {"action", "answer"}, {"id", "c1"}}));
  player("org.mpris.MediaPlayer2.Player.Pause");
  cmd = page.recvType("call_cmd");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, (Json{{"t", "call_cmd"}, {"action", "answer"}, {"id", "c1"}}));

  // The call runs: "Playing"; the button hangs it up, and so does the stop key; Pause does not.
  Json active = ringing;
  active.as_object()["kind"] = "active";
  page.send(callState({active}, true));
  EXPECT_TRUE(waitFor([] { return playbackStatus() == "(<'Playing'>,)\n"; })) << playbackStatus();
  player("org.mpris.MediaPlayer2.Player.Pause");
  EXPECT_FALSE(page.recvType("call_cmd", 2s));
  player("org.mpris.MediaPlayer2.Player.PlayPause");
  cmd = page.recvType("call_cmd");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, (Json{{"t", "call_cmd"}, {"action", "hangup"}, {"id", "c1"}}));
  player("org.mpris.MediaPlayer2.Player.Stop");
  cmd = page.recvType("call_cmd");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, (Json{{"t", "call_cmd"}, {"action", "hangup"}, {"id", "c1"}}));

  // No call is left: the name goes, and the music player gets its keys back.
  page.send(callState(jsonutil::Array(), true));
  EXPECT_TRUE(waitFor([] { return !playerOnBus(); }, 30s));
}

// The panel page's connection goes while a call rings (a reload, a crash, the page's own
// navigation): the call ends with it, as a call state without calls would end it. The
// notification is withdrawn, the player's name released, the call window hides and hears of
// no calls; the page that comes back reports its calls again.
TEST_F(DesktopLinks, ARingEndsWithThePageThatRangIt) {
  auto server = std::make_unique<NoticeServer>();
  ASSERT_NO_FATAL_FAILURE(start());
  WsClient popup;
  ASSERT_TRUE(announcePopup(popup));
  const Json ringing = {
      {"id", "c1"}, {"kind", "ringing"}, {"name", "Ayşe Yılmaz"}, {"number", "+905321112233"}};
  const auto ringingNotices = [&] {
    std::vector<std::uint32_t> out;
    for (const auto& c : server->calls())
      if (c.at("op") == "Notify" && c.at("summary") == "Gelen arama")
        out.push_back(c.at("id").to_number<std::uint32_t>());
    return out;
  };
  const auto closed = [&](std::uint32_t id) {
    for (const auto& c : server->calls())
      if (c.at("op") == "CloseNotification" && c.at("id") == id) return true;
    return false;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first page" : "the page back");
    WsClient page;
    ASSERT_TRUE(announcePanel(page));
    page.send({{"t", "hide"}});
    ASSERT_TRUE(waitFor([] { return !panelShown(); }, 30s));
    page.send(callState({ringing}, true));
    ASSERT_TRUE(waitFor([&] { return ringingNotices().size() == std::size_t(round + 1); }));
    ASSERT_TRUE(waitFor(playerOnBus, 30s));
    ASSERT_TRUE(waitFor(callWindowShown, 30s));
    auto rung = popup.recvType("call_state");
    ASSERT_TRUE(rung);
    EXPECT_EQ((*rung).at("calls").as_array().size(), 1u);

    page.close();
    auto ended = popup.recvType("call_state", 30s);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended).at("calls"), jsonutil::Array());
    EXPECT_TRUE(waitFor([&] { return closed(ringingNotices().back()); }));
    EXPECT_TRUE(waitFor([] { return !playerOnBus(); }, 30s));
    EXPECT_TRUE(waitFor([] { return !callWindowShown(); }, 30s));
  }
}

}  // namespace

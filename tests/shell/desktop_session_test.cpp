// The real program on a desktop that operators run (with-session: XFCE, GNOME Shell on Wayland
// as installed, with the AppIndicator extension or with its dock, GNOME Shell on X11, KDE
// Plasma on X11), as the test user with the web engine's sandbox on, with a saved session whose
// panel page connection is the test's own. One short working scenario per desktop:
// - it starts, and the tray (the desktop's own host, where it has one) or, without a tray, the
//   menu entry's action "Paneli aç" (--show-panel) brings the panel window;
// - a ringing call brings the call window inside the work area, drawn and above the focused
//   window that covers the screen, takes the media player's name and lets it go when it ends;
//   its "Cevapla" answers it; on GNOME Shell the call's banner shows with its buttons while the
//   call window is at the front; the dock shows the launcher's count;
// - a second call is answered from the desktop's own notification server, with a click on the
//   notification's "Cevapla"; on KDE a third one with the desktop's play key;
// - a tel: link opened as the desktop opens links (xdg-open, gio open, kde-open5) dials once;
// - the menu entry's "Çıkış" (--quit) ends the program.
// With DOVREL_ARTIFACTS set, a screenshot of the ring goes there (ring-DESKTOP.png).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "session/store.hpp"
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

std::string desktop() {
  const char* d = std::getenv("DOVREL_TEST_DESKTOP");
  return d ? d : "";
}
bool gnome() {
  return desktop().starts_with("gnome");
}
bool kde() {
  return desktop() == "kde-x11";
}

// The first window of that title on the screen (an X window id); empty without one.
std::string windowOf(const std::string& title) {
  const std::string ids =
      run("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -n 1");
  return ids.substr(0, ids.find('\n'));
}

// Every number in a text, as the X tools print them (decimal or 0x...).
std::vector<long> numbersIn(const std::string& text) {
  std::vector<long> out;
  for (std::size_t i = 0; i < text.size();) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    char* end = nullptr;
    out.push_back(std::strtol(text.c_str() + i, &end, 0));
    i = static_cast<std::size_t>(end - text.c_str());
  }
  return out;
}

// A window's position and size (X, Y, width, height); empty when it is gone.
std::vector<int> geometryOf(const std::string& id) {
  const std::string geo = run("xdotool getwindowgeometry --shell " + id + " 2>/dev/null");
  auto value = [&](const std::string& key) {
    const auto at = geo.find(key + "=");
    return at == std::string::npos ? -1 : std::atoi(geo.c_str() + at + key.size() + 1);
  };
  const std::vector<int> g{value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
  for (int v : g)
    if (v < 0) return {};
  return g;
}

bool overlap(const std::vector<int>& a, const std::vector<int>& b) {
  return a[0] < b[0] + b[2] && b[0] < a[0] + a[2] && a[1] < b[1] + b[3] && b[1] < a[1] + a[3];
}

bool onBus(const std::string& name) {
  return run("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
             "--method org.freedesktop.DBus.NameHasOwner " +
             name + " 2>&1")
             .find("true") != std::string::npos;
}

// A window of that title on the screen, neither unmapped nor minimised (a minimised window may
// stay mapped on GNOME Shell's Xwayland).
bool shown(const std::string& title) {
  return run("for w in $(xdotool search --onlyvisible --name '^" + title +
             "$' 2>/dev/null); do xprop -id $w _NET_WM_STATE | grep -q HIDDEN || echo $w; "
             "done") != "";
}
bool callWindowShown() {
  return shown("Dovrel — Arama");
}
bool panelShown() {
  return shown("Dovrel");
}

// The program's windows with their map states, for a failure's message.
std::string windows() {
  return run(
      "for w in $(xdotool search --name '^Dovrel' 2>/dev/null); do xwininfo -id $w | "
      "grep -E 'xwininfo|Map State|Absolute'; done");
}

Json callState(Json calls) {
  int ringing = 0, active = 0;
  for (const auto& c : calls.get_array()) {
    ringing += testkit::text(c, "kind") == "ringing";
    active += testkit::text(c, "kind") == "active";
  }
  return {{"t", "call_state"},
          {"calls", std::move(calls)},
          {"ringing", ringing},
          {"active", active},
          {"dial", true}};
}

Json ringing(const std::string& id) {
  return {{"id", id}, {"kind", "ringing"}, {"name", "Ayşe Yılmaz"}, {"number", "+905321112233"}};
}

// The test extension in GNOME Shell (see with-session).
std::string shellTest(const std::string& method, const std::string& args = "") {
  return run(
      "gdbus call --session --dest com.kestrane.DovrelTest --object-path /com/kestrane/DovrelTest "
      "--method com.kestrane.DovrelTest." +
      method + " " + args + " 2>&1");
}
// The banner GNOME Shell shows now, as the extension reads it; null without one.
Json banner() {
  const std::string out = shellTest("Banner");
  // ('{"title": ...}',)
  const auto from = out.find('{'), to = out.rfind('}');
  if (from == std::string::npos || to == std::string::npos) return nullptr;
  return testkit::parse(out.substr(from, to - from + 1));
}

// The desktop's notification window (xfce4-notifyd's, Plasma's popup): its position and size;
// empty without one.
std::vector<int> notifydWindow() {
  const std::string ids =
      kde() ? run("for w in $(xdotool search --onlyvisible --class plasmashell 2>/dev/null); do "
                  "xprop -id $w _NET_WM_WINDOW_TYPE | grep -q _NET_WM_WINDOW_TYPE_NOTIFICATION "
                  "&& echo $w; done")
            : run("xdotool search --onlyvisible --class xfce4-notifyd 2>/dev/null");
  if (ids.empty()) return {};
  return geometryOf(ids.substr(0, ids.find('\n')));
}

// The ringing call window as the operator must find it: inside the work area, drawn (more than
// a few colours), above the focused window `cover` that covers the screen (where there is one),
// and on Plasma beside its popup, not under or over it. Empty when it holds, else what does not.
std::string callWindowPlaced(const std::string& cover) {
  const std::string id = windowOf("Dovrel — Arama");
  const std::vector<int> g = geometryOf(id);
  if (g.empty()) return "arama penceresi yok";
  const std::vector<long> area = numbersIn(run("xprop -root _NET_WORKAREA"));
  if (area.size() < 4) return "çalışma alanı okunamadı";
  if (g[0] < area[0] || g[1] < area[1] || g[0] + g[2] > area[0] + area[2] ||
      g[1] + g[3] > area[1] + area[3])
    return "arama penceresi çalışma alanının dışında: " + windows();
  const std::string colours =
      run("xwd -id " + id + " -silent | xwdtopnm 2>/dev/null | ppmhist -noheader | wc -l");
  if (std::atoi(colours.c_str()) < 8) return "arama penceresi çizilmemiş: " + colours;
  const std::vector<long> stack = numbersIn(run("xprop -root _NET_CLIENT_LIST_STACKING"));
  const auto above = std::find(stack.begin(), stack.end(), std::atol(id.c_str()));
  const auto below = std::find(stack.begin(), stack.end(), std::atol(cover.c_str()));
  if (!cover.empty() && (above == stack.end() || below == stack.end() || above < below))
    return "arama penceresi odaktaki pencerenin altında";
  if (kde()) {
    if (const auto popup = notifydWindow(); !popup.empty() && overlap(g, popup))
      return "Plasma'nın bildirimi arama penceresinin üstünde";
  }
  return "";
}

// The whole screen as the desktop shows it (on GNOME Shell, the shell's own screenshot).
void screenshot() {
  const char* dir = std::getenv("DOVREL_ARTIFACTS");
  if (!dir) return;
  const fs::path file = fs::path(dir) / ("ring-" + desktop() + ".png");
  if (gnome()) {
    shellTest("Screenshot", "'" + file.string() + "'");
  } else {
    run("xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > '" + file.string() + "'");
  }
}

class DesktopSession : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(configHome() / "Dovrel");
    dovrel::testkit::writeText(configHome() / "Dovrel" / "config.json",
                               "{\"gateways\": [\"" + gw.server.url() + "\"]}");
    ASSERT_TRUE(dovrel::session::Save({"tok", "ANKA", 42, gw.server.url(), ""}))
        << "oturum Secret Service'e yazılamadı";
  }
  void TearDown() override {
    if (program) {
      ::kill(program->pid, SIGTERM);
      program->waitExit(60s);
    }
    EXPECT_TRUE(dovrel::session::Clear());
  }

  dovrel::testkit::PanelGateway gw;
  InstallDeclined quiet;  // no install question among the windows
  std::unique_ptr<Running> program;
};

TEST_F(DesktopSession, StartTrayRingsLinkAndQuit) {
  ASSERT_FALSE(desktop().empty()) << "with-session dışında çalıştırıldı";
  // The menu entry as the package has it, starting this build's program, installed in the
  // session's data folder and made the handler of tel: links.
  const fs::path apps = fs::path(std::getenv("XDG_DATA_HOME")) / "applications";
  fs::create_directories(apps);
  std::string entry = readText(DOVREL_DESKTOP_ENTRY);
  for (auto at = entry.find("Exec=dovrel"); at != std::string::npos;
       at = entry.find("Exec=dovrel", at + 1))
    entry.replace(at + 5, 6, DOVREL_BIN);
  dovrel::testkit::writeText(apps / "dovrel.desktop", entry);
  ASSERT_EQ(shellStatus("update-desktop-database '" + apps.string() + "'"), 0);
  ASSERT_EQ(shellStatus("xdg-mime default dovrel.desktop x-scheme-handler/tel"), 0);

  // The desktop's dark preference: XFCE's by its theme's name (its portal has none), GNOME's as
  // its settings say it; GNOME with the tray keeps the light default.
  const bool dark = desktop() != "gnome-wayland-appindicator";
  if (desktop() == "xfce") {
    ASSERT_EQ(
        shellStatus("xfconf-query -c xsettings -p /Net/ThemeName -n -t string -s Greybird-dark"),
        0);
  } else if (dark) {
    ASSERT_EQ(shellStatus("gsettings set org.gnome.desktop.interface color-scheme prefer-dark"), 0);
  }

  // Start: the bridge listens, the pages get their key, the panel page connects.
  program =
      std::make_unique<Running>(spawn({{"QTWEBENGINE_REMOTE_DEBUGGING", std::to_string(kDebug)}}));
  ASSERT_TRUE(waitFor([] { return bridgeRoot().starts_with("HTTP/1.1 200"); }, 60s))
      << programLog();
  const std::string key = dovrel::testkit::pageKeyOf(kDebug);
  ASSERT_FALSE(key.empty());
  WsClient page;
  ASSERT_TRUE(page.open(8761, gw.server.url()) && page.recvType("hello"));
  page.send({{"t", "page"}, {"key", key}});
  ASSERT_TRUE(page.recvType("caps"));
  page.send(callState(jsonutil::Array()));
  // The panel page and the program's own pages see the desktop's preference.
  const std::string darkQuery = "matchMedia('(prefers-color-scheme: dark)').matches";
  EXPECT_EQ(evalIn(kDebug, gw.server.url(), darkQuery), dark ? "true" : "false");
  EXPECT_EQ(evalIn(kDebug, "dovrel://localhost/call.html", darkQuery), dark ? "true" : "false");

  // The tray, or without one the menu entry's action, brings the hidden panel window.
  page.send({{"t", "hide"}});
  ASSERT_TRUE(waitFor([] { return !panelShown(); }, 30s)) << windows() << programLog();
  const bool tray = desktop() == "xfce" || desktop() == "gnome-wayland-appindicator" || kde();
  if (tray) {
    // The desktop's tray host lists the program's item; a click on it is its Activate.
    std::string item;
    ASSERT_TRUE(waitFor(
        [&] {
          const std::string items =
              run("gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path "
                  "/StatusNotifierWatcher --method org.freedesktop.DBus.Properties.Get "
                  "org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems 2>&1");
          const auto at = items.find("'");
          if (at == std::string::npos) return false;
          item = items.substr(at + 1, items.find("'", at + 1) - at - 1);
          return !item.empty();
        },
        30s))
        << "tepsi öğesi masaüstünün tepsisinde yok";
    // "SERVICE/PATH", or "SERVICE@PATH" as the AppIndicator extension lists it.
    auto cut = item.find('@');
    if (cut == std::string::npos) cut = item.find('/');
    const std::string service = item.substr(0, cut);
    std::string path = cut == std::string::npos ? "/StatusNotifierItem" : item.substr(cut);
    if (path.starts_with("@")) path.erase(0, 1);
    const std::string activate = "gdbus call --session --dest '" + service + "' --object-path '" +
                                 path + "' --method org.kde.StatusNotifierItem.Activate 0 0";
    EXPECT_EQ(shellStatus(activate), 0) << item << ": " << run(activate + " 2>&1");
  } else {
    EXPECT_EQ(waitExit(spawn({}, {}, {"--show-panel"}), 30s), 0);
  }
  ASSERT_TRUE(waitFor(panelShown, 30s)) << windows() << programLog();
  page.send({{"t", "hide"}});
  ASSERT_TRUE(waitFor([] { return !panelShown(); }, 30s)) << windows() << programLog();
  if (gnome()) shellTest("Clear");

  // Unread messages: the launcher's count, which the dock shows on the program's icon.
  page.send({{"t", "shell"}, {"status", "online"}, {"ringing", 0}, {"badges", {{"chats", 3}}}});

  // A focused window over the whole screen, which the ringing call window must rise above.
  // Not on GNOME Shell in the short run: with another program's window focused, GNOME takes
  // the call window's first showing, in about half the runs, for a wish for attention, whose
  // banner ("... is ready") hides the ring's (DOVREL_TEST_COVER=1 puts it there too).
  const char* coverWanted = std::getenv("DOVREL_TEST_COVER");
  const bool covered = !gnome() || (coverWanted && std::string(coverWanted) == "1");
  pid_t cover = 0;
  std::string coverId;
  if (covered) {
    cover = std::atoi(run("xlogo -geometry 1600x1000+0+0 >/dev/null 2>&1 & echo $!").c_str());
    ASSERT_TRUE(waitFor([&] { return !(coverId = windowOf("xlogo")).empty(); }, 30s));
    run("xdotool windowactivate --sync " + coverId + " 2>&1");
  }

  // A ring, answered from the call window.
  page.send(callState({ringing("c1")}));
  ASSERT_TRUE(waitFor(callWindowShown, 30s)) << programLog();
  std::string placed;
  EXPECT_TRUE(waitFor([&] { return (placed = callWindowPlaced(coverId)).empty(); }, 15s))
      << placed;
  EXPECT_TRUE(waitFor([] { return onBus("org.mpris.MediaPlayer2.dovrel"); }, 15s))
      << programLog();
  if (desktop() == "gnome-wayland-dock") {
    EXPECT_TRUE(waitFor([] { return shellTest("Badges").find("[\"3\"]") != std::string::npos; },
                        15s))
        << shellTest("Badges");
  }
  if (gnome()) {
    // The ring's banner shows, with its buttons, while the call window is at the front.
    EXPECT_TRUE(waitFor(
        [] {
          const Json b = banner();
          return b.is_object() && testkit::text(b, "title") == "Gelen arama" &&
                 b.at("buttons") == Json({"Cevapla", "Reddet"});
        },
        15s))
        << testkit::dump(banner()) << programLog();
  } else {
    EXPECT_TRUE(waitFor([] { return !notifydWindow().empty(); }, 15s));
  }
  screenshot();
  const std::string callPage = "dovrel://localhost/call.html";
  ASSERT_TRUE(waitFor(
      [&] { return evalIn(kDebug, callPage, "!!document.getElementById('c0-answer')") == "true"; },
      30s));
  evalIn(kDebug, callPage, "document.getElementById('c0-answer').click(), 1");
  auto cmd = page.recvType("call_cmd");
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, (Json{{"t", "call_cmd"}, {"action", "answer"}, {"id", "c1"}}));
  page.send(callState(jsonutil::Array()));
  if (gnome()) {
    ASSERT_TRUE(waitFor([] { return !banner().is_object(); }, 30s)) << testkit::dump(banner());
  } else {
    ASSERT_TRUE(waitFor([] { return notifydWindow().empty(); }, 30s));
  }
  EXPECT_TRUE(waitFor([] { return !onBus("org.mpris.MediaPlayer2.dovrel"); }, 15s));

  // A second ring, answered from the desktop's notification.
  page.send(callState({ringing("c2")}));
  if (gnome()) {
    ASSERT_TRUE(waitFor([] { return banner().is_object(); }, 15s)) << programLog();
    EXPECT_NE(shellTest("Click", "Cevapla").find("true"), std::string::npos)
        << testkit::dump(banner());
  } else {
    // Its popup slides into place: the click waits until two looks 300 ms apart agree.
    std::vector<int> g;
    ASSERT_TRUE(waitFor(
        [&] {
          const std::vector<int> before = notifydWindow();
          std::this_thread::sleep_for(300ms);
          return !(g = notifydWindow()).empty() && g == before;
        },
        15s));
    // Its buttons share the bottom row: "Arama penceresi", "Cevapla", "Reddet"; Plasma's are
    // at its right end, "Cevapla" about 106 points from the edge.
    const int x = kde() ? g[0] + g[2] - 106 : g[0] + g[2] / 2;
    const int y = kde() ? g[1] + g[3] - 19 : g[1] + g[3] - 30;
    run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
  }
  cmd = page.recvType("call_cmd", 15s);
  ASSERT_TRUE(cmd) << programLog();
  EXPECT_EQ(*cmd, (Json{{"t", "call_cmd"}, {"action", "answer"}, {"id", "c2"}}));
  page.send(callState(jsonutil::Array()));

  // On KDE a third one, answered with the desktop's play key as the keyboard sends it, while
  // the operator's own player sits paused (KDE keeps a paused player for a paused newcomer).
  if (kde()) {
    ASSERT_TRUE(waitFor([] { return !onBus("org.mpris.MediaPlayer2.dovrel"); }, 15s));
    const fs::path heard = fs::path(std::getenv("TMPDIR")) / "paused-player.out";
    const pid_t music = std::atoi(run("gjs '" DOVREL_PAUSED_PLAYER "' >'" + heard.string() +
                                      "' 2>&1 & echo $!")
                                      .c_str());
    ASSERT_TRUE(waitFor([] { return onBus("org.mpris.MediaPlayer2.paused"); }, 15s));
    page.send(callState({ringing("c3")}));
    ASSERT_TRUE(waitFor([] { return onBus("org.mpris.MediaPlayer2.dovrel"); }, 15s));
    // Plasma's media controller, which takes the key, loads when a player appears.
    EXPECT_TRUE(waitFor(
        [] {
          return run("gdbus call --session --dest org.kde.kglobalaccel --object-path "
                     "/component/mediacontrol --method org.kde.kglobalaccel.Component."
                     "shortcutNames 2>&1")
                     .find("'playpausemedia'") != std::string::npos;
        },
        15s));
    // Plasma picks the player once it has read the newcomer's properties, which a busy machine
    // delays: the key is pressed again (a second at most five times) until the call answers;
    // a press before that goes to the paused player. A desktop that keeps the paused player
    // sends it every press.
    std::optional<Json> answered;
    int presses = 0;
    while (!answered && presses < 5) {
      run("xdotool key XF86AudioPlay");
      ++presses;
      answered = page.recvType("call_cmd", 1s);
    }
    ::kill(music, SIGTERM);
    ASSERT_TRUE(answered) << readText(heard) << programLog();
    const std::string plays = readText(heard);  // "ready", then a line for each key it got
    EXPECT_LT(std::count(plays.begin(), plays.end(), '\n'), presses + 1) << plays;
    EXPECT_EQ(*answered, (Json{{"t", "call_cmd"}, {"action", "answer"}, {"id", "c3"}}));
    page.send(callState(jsonutil::Array()));
  }

  // A tel: link, opened as the desktop opens links.
  {
    const std::string open = gnome() ? "gio open" : kde() ? "kde-open5" : "xdg-open";
    const std::string opened = run(open + " 'tel:+90 212 444 55 66' 2>&1; echo $?");
    EXPECT_EQ(opened, "0\n");
    cmd = page.recvType("call_cmd", 30s);
    ASSERT_TRUE(cmd) << opened << programLog();
    EXPECT_EQ(*cmd, (Json{{"t", "call_cmd"},
                          {"action", "dial"},
                          {"id", ""},
                          {"number", "+902124445566"},
                          {"name", ""}}));
  }

  if (cover > 0) ::kill(cover, SIGTERM);

  // The menu entry's "Çıkış" ends it: no call runs, so no question.
  {
    EXPECT_EQ(waitExit(spawn({}, {}, {"--quit"}), 30s), 0);
    EXPECT_EQ(program->waitExit(60s), 0) << programLog();
    program.reset();
  }
}

}  // namespace

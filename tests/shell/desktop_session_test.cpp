// The real program on a desktop that operators run (with-session: XFCE, GNOME Shell on Wayland
// as installed or with the AppIndicator extension), as the test user with the web engine's
// sandbox on, with a saved session whose panel page connection is the test's own. One short
// working scenario per desktop:
// - it starts, and the tray (the desktop's own host, where it has one) or, without a tray, the
//   menu entry's action "Paneli aç" (--show-panel) brings the panel window;
// - a ringing call brings the call window, whose "Cevapla" answers it; on GNOME Shell the call's
//   banner shows with its buttons while the call window is at the front;
// - a second call is answered from the desktop's own notification server, with a click on the
//   notification's "Cevapla";
// - a tel: link opened as the desktop opens links (xdg-open, gio open) dials once;
// - the menu entry's "Çıkış" (--quit) ends the program.
// With DOVREL_ARTIFACTS set, a screenshot of the ring goes there (ring-DESKTOP.png).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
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

// The desktop's notification window (xfce4-notifyd): its position and size; empty without one.
std::vector<int> notifydWindow() {
  const std::string ids = run("xdotool search --onlyvisible --class xfce4-notifyd 2>/dev/null");
  if (ids.empty()) return {};
  const std::string id = ids.substr(0, ids.find('\n'));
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
  const bool tray = desktop() != "gnome-wayland";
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

  // A ring, answered from the call window.
  page.send(callState({ringing("c1")}));
  ASSERT_TRUE(waitFor(callWindowShown, 30s)) << programLog();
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

  // A second ring, answered from the desktop's notification.
  page.send(callState({ringing("c2")}));
  if (gnome()) {
    ASSERT_TRUE(waitFor([] { return banner().is_object(); }, 15s)) << programLog();
    EXPECT_NE(shellTest("Click", "Cevapla").find("true"), std::string::npos)
        << testkit::dump(banner());
  } else {
    std::vector<int> g;
    ASSERT_TRUE(waitFor([&] { return !(g = notifydWindow()).empty(); }, 15s));
    // Its buttons share the bottom row: "Arama penceresi", "Cevapla", "Reddet".
    run("xdotool mousemove " + std::to_string(g[0] + g[2] / 2) + " " +
        std::to_string(g[1] + g[3] - 30) + " click 1");
  }
  cmd = page.recvType("call_cmd", 15s);
  ASSERT_TRUE(cmd) << programLog();
  EXPECT_EQ(*cmd, (Json{{"t", "call_cmd"}, {"action", "answer"}, {"id", "c2"}}));
  page.send(callState(jsonutil::Array()));

  // A tel: link, opened as the desktop opens links.
  {
    const std::string open = gnome() ? "gio open" : "xdg-open";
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

  // The menu entry's "Çıkış" ends it: no call runs, so no question.
  {
    EXPECT_EQ(waitExit(spawn({}, {}, {"--quit"}), 30s), 0);
    EXPECT_EQ(program->waitExit(60s), 0) << programLog();
    program.reset();
  }
}

}  // namespace

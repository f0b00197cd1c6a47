// The pages follow the desktop's dark preference while the program runs: the real program, as
// the test user with the web engine's sandbox on, with a saved session whose panel page is the
// test's own; the preference flipped as the desktops flip it (GNOME's settings, which the desktop
// portal reports, and XFCE's theme name), and prefers-color-scheme read in the panel page and
// the call window's page before and after, with the operator's unsent input on the panel page
// kept.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "session/store.hpp"
#include "support/panel_gateway.hpp"
#include "support/program.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using dovrel::testkit::bridgeRoot;
using dovrel::testkit::configHome;
using dovrel::testkit::evalIn;
using dovrel::testkit::programLog;
using dovrel::testkit::Running;
using dovrel::testkit::shellStatus;
using dovrel::testkit::spawn;
using dovrel::testkit::waitFor;

constexpr int kDebug = 9346;  // the engine's remote debugging port
constexpr const char* kCallPage = "dovrel://localhost/call.html";
constexpr const char* kDarkQuery = "matchMedia('(prefers-color-scheme: dark)').matches";

// How a desktop says its preference: the portal's colour scheme (GNOME's settings, which the
// desktop portal reports), or on XFCE, whose portal reports none, its theme's name.
struct Route {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;  // the program's, more
  std::string dark, light;                               // the commands that flip it
};

const Route kRoutes[] = {
    {"portal",
     {},
     "gsettings set org.gnome.desktop.interface color-scheme prefer-dark",
     "gsettings set org.gnome.desktop.interface color-scheme prefer-light"},
    {"xfce",
     {{"XDG_CURRENT_DESKTOP", "XFCE"}},
     "xfconf-query -c xsettings -p /Net/ThemeName -n -t string -s Greybird-dark",
     "xfconf-query -c xsettings -p /Net/ThemeName -n -t string -s Greybird"},
};

TEST(DarkPreference, PagesFollowItWhileTheProgramRunsAndKeepTheirInput) {
  dovrel::testkit::PanelGateway gw;
  dovrel::testkit::InstallDeclined quiet;
  fs::create_directories(configHome() / "Dovrel");
  dovrel::testkit::writeText(configHome() / "Dovrel" / "config.json",
                             "{\"gateways\": [\"" + gw.server.url() + "\"]}");
  const std::string panel = gw.server.url();
  auto both = [&](const std::string& want) {
    return waitFor(
        [&] {
          return evalIn(kDebug, panel, kDarkQuery) == want &&
                 evalIn(kDebug, kCallPage, kDarkQuery) == want;
        },
        20s);
  };
  for (const Route& route : kRoutes) {
    SCOPED_TRACE(route.name);
    ASSERT_TRUE(dovrel::session::Save({"tok", "ANKA", 42, gw.server.url(), ""}));
    // Light to begin with; on XFCE the portal has no preference of its own.
    const bool xfce = std::string(route.name) == "xfce";
    ASSERT_EQ(shellStatus(std::string("gsettings set org.gnome.desktop.interface color-scheme ") +
                          (xfce ? "default" : "prefer-light")),
              0);
    ASSERT_EQ(shellStatus(route.light), 0);

    auto env = route.env;
    env.emplace_back("QTWEBENGINE_REMOTE_DEBUGGING", std::to_string(kDebug));
    Running program(spawn(env));
    ASSERT_TRUE(waitFor([] { return bridgeRoot().starts_with("HTTP/1.1 200"); }, 60s))
        << programLog();
    ASSERT_TRUE(both("false")) << programLog();
    // The operator has typed into the panel page and not sent it.
    ASSERT_EQ(evalIn(kDebug, panel,
                     "document.body.insertAdjacentHTML('beforeend', '<input id=draft>');"
                     "draft.value = 'gönderilmedi'; window.kept = 1"),
              "1");

    ASSERT_EQ(shellStatus(route.dark), 0);
    EXPECT_TRUE(both("true")) << programLog();
    EXPECT_EQ(evalIn(kDebug, panel, "window.kept === 1 && draft.value"), "\"gönderilmedi\"");
    EXPECT_NE(programLog().find("masaüstünün tema tercihi değişti: sayfalar artık koyu"),
              std::string::npos)
        << programLog();

    // Back to light: the engine's own preference again.
    ASSERT_EQ(shellStatus(route.light), 0);
    EXPECT_TRUE(both("false")) << programLog();
    EXPECT_EQ(evalIn(kDebug, panel, "window.kept"), "1");

    ::kill(program.pid, SIGTERM);
    EXPECT_EQ(program.waitExit(60s), 0);
    EXPECT_TRUE(dovrel::session::Clear());
  }
}

}  // namespace

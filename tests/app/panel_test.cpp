// The panel window's rules on the recording shell: loading the panel page, the panel's window
// operations and hiding, and the theme and the call window's pin, which share the preferences.
#include <gtest/gtest.h>

#include "app/call_window.hpp"
#include "app/desk.hpp"
#include "app/panel.hpp"
#include "config/current.hpp"
#include "support/fake_shell.hpp"
#include "support/support.hpp"

using namespace dovrel;
using namespace std::chrono_literals;
using app::Win;
using apptest::answer;
using apptest::Desk;

TEST(PanelPage, LoadPage) {
  Desk t;
  testkit::LogCapture log;
  const auto s = t.session();
  t.d.hub->SetSession(s);  // the panel window shows the held session's pages only

  // Visible window: loads at once; the URL carries "r" in base 36 and the fragment.
  ASSERT_TRUE(app::loadPage(t.d, s, true).has_value());
  EXPECT_EQ(t.shell.URL(Win::Panel), s.BaseURL + "/embed/desktop.html?r=" + "10z" +
                                         "#code=pc-1&key=" + apptest::kPageKey +
                                         "&ws=ws://127.0.0.1:8761/ws");
  EXPECT_TRUE(log.contains("panel yükleniyor: " + s.BaseURL + "/embed/desktop.html"));
  EXPECT_FALSE(t.d.panel.loadedHidden.load());

  // Hidden, not interactive: stays in the tray and is marked; the next showWindow cycles it.
  t.shell.Hide(Win::Panel);
  ASSERT_TRUE(app::loadPage(t.d, s, false).has_value());
  EXPECT_FALSE(t.shell.Visible(Win::Panel));
  EXPECT_TRUE(log.contains("pencere tepside: panel arka planda yükleniyor"));
  EXPECT_TRUE(t.d.panel.loadedHidden.load());
  t.shell.clear();
  app::showWindow(t.d);
  EXPECT_TRUE(log.contains("panel gizliyken yüklenmişti: içerik yeniden gösteriliyor"));
  EXPECT_EQ(t.shell.count("Hide main"), 1u);
  t.shell.clear();
  app::showWindow(t.d);
  EXPECT_EQ(t.shell.count("Hide main"), 0u);

  // Hidden, interactive: the window is shown first.
  t.shell.Hide(Win::Panel);
  ASSERT_TRUE(app::loadPage(t.d, s, true).has_value());
  EXPECT_TRUE(log.contains("pencere gizliydi: panel yüklenmeden önce açılıyor"));
  EXPECT_TRUE(t.shell.Visible(Win::Panel));
  EXPECT_FALSE(t.d.panel.loadedHidden.load());

  // A refused page code puts the welcome page back, in its paired look (the session is held, the
  // loader tries again), and gives the error.
  t.gateway.setHandler([](const testkit::HttpRequest&) {
    return answer(R"({"status":"error","data":{"message":"oturum bulunamadı"}})");
  });
  const auto st = app::loadPage(t.d, s, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "oturum bulunamadı");
  EXPECT_TRUE(log.contains("panel açılamadı: oturum bulunamadı"));
  EXPECT_EQ(t.shell.URL(Win::Panel), "/?platform=linux&eslesti=1");
}

TEST(PanelPage, WindowOperations) {
  Desk t;
  app::onWin(t.d, "max", "");
  app::onWin(t.d, "min", "");
  app::onWin(t.d, "drag", "");
  app::onWin(t.d, "resize", "se-resize");
  app::onWin(t.d, "close", "");
  EXPECT_EQ(t.shell.calls(),
            (std::vector<std::string>{"ToggleMaximise main", "Minimise main", "StartMove main",
                                      "StartResize main se-resize", "Hide main"}));

  // "reload" loads in the background only with a session and no call.
  std::atomic<int> loads{0};
  t.gateway.setHandler([&](const testkit::HttpRequest&) {
    ++loads;
    return answer(R"({"status":"success","data":{"code":"pc-2"}})");
  });
  std::vector<std::function<void()>> tasks;
  t.d.ops.spawn = [&](std::function<void()> fn) { tasks.push_back(std::move(fn)); };
  app::onWin(t.d, "reload", "");
  EXPECT_TRUE(tasks.empty());  // no session
  t.d.hub->SetSession(t.session());
  t.inCall(true);
  app::onWin(t.d, "reload", "");
  EXPECT_TRUE(tasks.empty());  // a call
  t.inCall(false);
  app::onWin(t.d, "reload", "");
  ASSERT_EQ(tasks.size(), 1u);
  tasks[0]();
  EXPECT_EQ(loads.load(), 1);
}

TEST(PanelPage, HidingWithoutATrayMinimises) {
  // Every way the panel goes away: hidden into the tray, or minimised when there is no tray
  // that could show it again.
  struct Way {
    const char* what;
    std::function<void(Desk&)> act;
  };
  const Way ways[] = {
      {"the system's close", [](Desk& t) { EXPECT_TRUE(t.shell.closeBySystem(Win::Panel)); }},
      {"the page's hide request", [](Desk& t) { app::onHide(t.d); }},
      {"the page's close control", [](Desk& t) { app::onWin(t.d, "close", ""); }},
  };
  for (const bool tray : {true, false}) {
    for (const auto& w : ways) {
      SCOPED_TRACE(std::string(w.what) + (tray ? ", tray" : ", no tray"));
      Desk t;
      testkit::LogCapture log;
      t.shell.setTray(tray);
      w.act(t);
      EXPECT_EQ(t.shell.Visible(Win::Panel), !tray);
      EXPECT_EQ(t.shell.Minimised(Win::Panel), !tray);
      EXPECT_EQ(log.contains("sistem tepsisi yok: kapatılan panel penceresi simge durumuna "
                             "küçültülüyor"),
                !tray);
      // The welcome page says where the window went; a tray host that comes takes that back.
      EXPECT_EQ(t.shell.URL(Win::Panel).find("sorun=tepsi") != std::string::npos, !tray)
          << t.shell.URL(Win::Panel);
      t.shell.setTray(true);
      w.act(t);
      EXPECT_EQ(t.shell.URL(Win::Panel), "/?platform=linux");
    }
  }
}

TEST(PanelPage, ThemeAndPin) {
  Desk t;
  testkit::writeText(t.dir / "prefs.json", R"({"call_on_top":false,"theme":"dark"})");
  t.d.prefs.open(t.dir.path());
  app::onTheme(t.d, "light", true);
  EXPECT_EQ(config::cfg()->LoadPrefs().Theme, "light");
  EXPECT_EQ(t.shell.window(Win::Panel).background, app::bgLight);
  app::onTheme(t.d, "system", true);
  EXPECT_EQ(t.shell.window(Win::Panel).background, app::bgDark);

  // The call window page's pin ticks the tray item; the tray item does not echo to the page.
  app::onPopupPin(t.d, true);
  EXPECT_TRUE(config::cfg()->LoadPrefs().CallOnTop);
  EXPECT_EQ(config::cfg()->LoadPrefs().Theme, "system");
  EXPECT_TRUE(t.shell.window(Win::Call).onTop);
  EXPECT_EQ(t.shell.count("SetChecked call-top true"), 1u);
  t.shell.pressMenu("Arama penceresi her zaman üstte");
  ASSERT_TRUE(testkit::waitFor([&] { return !t.shell.window(Win::Call).onTop; }));
  EXPECT_FALSE(config::cfg()->LoadPrefs().CallOnTop);
}

TEST(PanelPage, APinThatCannotBeSavedHoldsForTheRun) {
  Desk t;
  testkit::LogCapture log;
  app::onTheme(t.d, "dark", false);
  const std::string stored = testkit::readText(t.dir / "prefs.json");
  // A folder in the way of the file's temporary copy: every save fails.
  std::filesystem::create_directory(t.dir / "prefs.json.tmp");

  app::onPopupPin(t.d, true);
  t.shell.clear();
  app::onCallState(t.d, 1, 0);  // a call rings: the window comes up and stays on top
  EXPECT_EQ(t.shell.count("Bring call true"), 1u) << testing::PrintToString(t.shell.calls());
  app::onTheme(t.d, "light", false);
  EXPECT_EQ(log.lines().back().rfind("tema tercihi saklanamadı: ", 0), 0u);
  EXPECT_EQ(t.shell.window(Win::Panel).background, app::bgLight);
  EXPECT_EQ(t.d.prefs.get(), (config::Prefs{true, "light"}));
  EXPECT_EQ(testkit::readText(t.dir / "prefs.json"), stored);

  // Once the file can be written, the next change stores everything held.
  std::filesystem::remove(t.dir / "prefs.json.tmp");
  app::onTheme(t.d, "light", true);
  EXPECT_EQ(config::cfg()->LoadPrefs(), (config::Prefs{true, "light"}));
}

TEST(PanelPage, ThemeAndPinFromTwoConnectionsLoseNothing) {
  // The panel page reports its theme over and over while the call window page pins and
  // unpins: the stored pin is always the last one set.
  Desk t;
  std::atomic<bool> done{false};
  std::thread theme([&] {
    for (int i = 0; !done; ++i)
      app::onTheme(t.d, i % 2 ? "dark" : "light", false);
  });
  int lost = 0;
  for (int i = 0; i < 100; ++i) {
    const bool on = i % 2 == 0;
    app::onPopupPin(t.d, on);
    for (int k = 0; k < 5; ++k)
      lost += config::cfg()->LoadPrefs().CallOnTop != on;
  }
  done = true;
  theme.join();
  EXPECT_EQ(lost, 0);
  EXPECT_FALSE(t.d.prefs.get().CallOnTop);
  EXPECT_EQ(config::cfg()->LoadPrefs(), t.d.prefs.get());
}

// The windows' rules on the recording shell: the call window rule, placement and resizing,
// loading the panel page, the panel's window operations, links, theme and the pin.
#include <gtest/gtest.h>

#include "app/desk.hpp"
#include "app/windows.hpp"
#include "config/current.hpp"
#include "support/fake_shell.hpp"
#include "support/support.hpp"

using namespace dovrel;
using namespace std::chrono_literals;
using app::Win;
using apptest::answer;
using apptest::Desk;

TEST(CallWindow, Rule) {
  // Each row: the call state, then whether the window is visible, how many times it has been
  // raised so far, and whether a delayed hide is pending.
  struct Step {
    const char* what;
    std::function<void(Desk&)> act;
    bool visible;
    int brings;
    bool hidePending;
  };
  const std::vector<Step> steps = {
      {"a call rings", [](Desk& t) { app::onCallState(t.d, 1, 0); }, true, 1, false},
      {"answered", [](Desk& t) { app::onCallState(t.d, 0, 1); }, true, 1, false},
      {"a second rings", [](Desk& t) { app::onCallState(t.d, 1, 1); }, true, 2, false},
      {"two ring", [](Desk& t) { app::onCallState(t.d, 2, 1); }, true, 3, false},
      {"one rings again: no raise", [](Desk& t) { app::onCallState(t.d, 1, 1); }, true, 3, false},
      {"hidden by the operator", [](Desk& t) { app::onPopupHide(t.d); }, false, 3, false},
      {"same call: stays hidden", [](Desk& t) { app::onCallState(t.d, 1, 1); }, false, 3, false},
      {"a new ring shows it", [](Desk& t) { app::onCallState(t.d, 2, 1); }, true, 4, false},
      {"no call: hide later", [](Desk& t) { app::onCallState(t.d, 0, 0); }, true, 4, true},
      {"a call before the hide", [](Desk& t) { app::onCallState(t.d, 0, 1); }, true, 4, false},
      {"no call again", [](Desk& t) { app::onCallState(t.d, 0, 0); }, true, 4, true},
      {"three seconds later", [](Desk& t) { t.shell.advance(3s); }, false, 4, false},
      {"opened from the tray", [](Desk& t) { t.shell.pressMenu("Telefonu göster"); }, true, 5,
       false},
      {"no call: manual stays", [](Desk& t) { app::onCallState(t.d, 0, 0); }, true, 5, false},
      {"closed by the system", [](Desk& t) { EXPECT_TRUE(t.shell.closeBySystem(Win::Call)); },
       false, 5, false},
      {"a running call shows it again", [](Desk& t) { app::onCallState(t.d, 0, 1); }, true, 5,
       false},
  };
  Desk t;
  t.d.ops.spawn = [](std::function<void()> fn) { fn(); };  // the tray's action at once
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(t);
    EXPECT_EQ(t.shell.Visible(Win::Call), s.visible);
    EXPECT_EQ(static_cast<int>(t.shell.count("Bring call")), s.brings);
    EXPECT_EQ(t.shell.pendingTimers() > 0, s.hidePending);
  }
}

TEST(CallWindow, PlacementAndResize) {
  Desk t;
  t.shell.setWorkArea(app::Rect{100, 50, 1800, 1000});
  app::showPopup(t.d, false);
  // 16 units inside the work area's bottom-right corner, with the window's own size.
  EXPECT_EQ(t.shell.Bounds(Win::Call),
            (app::Rect{100 + 1800 - 340 - 16, 50 + 1000 - 210 - 16, 340, 210}));

  // Moved by the operator: later shows leave it there.
  t.shell.SetBounds(Win::Call, app::Rect{10, 20, 340, 210});
  app::showPopup(t.d, true);
  EXPECT_EQ(t.shell.Bounds(Win::Call), (app::Rect{10, 20, 340, 210}));

  struct Case {
    int w, h;
    app::Rect want;
  } cases[] = {
      {0, 300, {10, 20 + 210 - 300, 340, 300}},     // width 0 keeps the width
      {0, 300, {10, -70, 340, 300}},                // the same size does nothing
      {238, 300, {10 + 340 - 238, -70, 238, 300}},  // bottom-right kept
  };
  for (const auto& c : cases) {
    t.shell.clear();
    app::onPopupSize(t.d, c.w, c.h);
    EXPECT_EQ(t.shell.Bounds(Win::Call), c.want);
  }
  EXPECT_EQ(t.shell.count("SetBounds"), 1u);

  // Before the first show, resizing keeps the top-left corner; no screen still counts as
  // placed.
  Desk u;
  u.shell.SetBounds(Win::Call, app::Rect{5, 5, 340, 210});
  app::onPopupSize(u.d, 400, 100);
  EXPECT_EQ(u.shell.Bounds(Win::Call), (app::Rect{5, 5, 400, 100}));
  u.shell.setWorkArea(std::nullopt);
  app::showPopup(u.d, false);
  EXPECT_TRUE(u.d.popupPlaced.load());
  EXPECT_EQ(u.shell.Bounds(Win::Call), (app::Rect{5, 5, 400, 100}));
}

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
  EXPECT_FALSE(t.d.loadedHidden.load());

  // Hidden, not interactive: stays in the tray and is marked; the next showWindow cycles it.
  t.shell.Hide(Win::Panel);
  ASSERT_TRUE(app::loadPage(t.d, s, false).has_value());
  EXPECT_FALSE(t.shell.Visible(Win::Panel));
  EXPECT_TRUE(log.contains("pencere tepside: panel arka planda yükleniyor"));
  EXPECT_TRUE(t.d.loadedHidden.load());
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
  EXPECT_FALSE(t.d.loadedHidden.load());

  // A refused page code puts the welcome page back and gives the error.
  t.gateway.setHandler([](const testkit::HttpRequest&) {
    return answer(R"({"status":"error","data":{"message":"oturum bulunamadı"}})");
  });
  const auto st = app::loadPage(t.d, s, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "oturum bulunamadı");
  EXPECT_TRUE(log.contains("panel açılamadı: oturum bulunamadı"));
  EXPECT_EQ(t.shell.URL(Win::Panel), "/?platform=linux");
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
    }
  }
}

TEST(PanelPage, Links) {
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
      {"https://a.example.com/$(id)", "a.example.com", false,
       "bağlantı açılmadı (a.example.com): adres reddedildi"},
      {"https://a.example.com/\xe2\x80\xaegpj.exe", "a.example.com", false,
       "bağlantı açılmadı (a.example.com): adres reddedildi"},
      {"data:text/html,x", "", false, "bağlantı açılmadı (): adres reddedildi"},
  };
  for (const auto& c : cases) {
    t.shell.clear();
    app::onOpenURL(t.d, c.url, c.host);
    EXPECT_EQ(t.shell.count("OpenURL"), c.opened ? 1u : 0u) << c.url;
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }
  t.shell.setOpenFailure("tarayıcı yok");
  app::onOpenURL(t.d, "https://b.example.com/", "b.example.com");
  EXPECT_TRUE(log.contains("bağlantı tarayıcıda açılamadı (b.example.com): tarayıcı yok"));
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

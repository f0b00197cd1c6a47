// The tray's rules on the recording shell: the menu and its actions, notes, logging out and the
// quit check.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/desk.hpp"
#include "app/dial.hpp"
#include "app/names.hpp"
#include "app/quit.hpp"
#include "app/tray.hpp"
#include "app/tray_note.hpp"
#include "support/fake_shell.hpp"
#include "support/support.hpp"

using namespace dovrel;
using namespace std::chrono_literals;
using app::Win;
using apptest::Desk;

TEST(Tray, MenuAndActions) {
  Desk t;
  std::vector<std::string> texts;
  for (const auto& i : t.shell.menu()) {
    texts.push_back(i.kind == app::MenuItem::Kind::Separator ? "-" : i.text);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Dovrel 0.2.14", "-", "Paneli aç", "Telefonu göster",
                       "Arama penceresi her zaman üstte", "Paneli yenile", "Güncellemeleri denetle",
                       "Oturum açılışında başlat", "Ses aygıtları (mikrofon, kulaklık, zil)",
                       "Günlük klasörünü aç", "-", "Oturumu kapat", "Çıkış"}));
  EXPECT_FALSE(t.shell.menu()[0].enabled);
  EXPECT_EQ(t.shell.tooltip(), "Dovrel 0.2.14");

  t.shell.Hide(Win::Panel);
  t.shell.clickTray();
  EXPECT_TRUE(t.shell.Visible(Win::Panel));

  // The actions run as the controller's tasks; here they run one by one on the test's thread.
  std::vector<std::function<void()>> tasks;
  t.d.ops.spawn = [&](std::function<void()> fn) { tasks.push_back(std::move(fn)); };
  auto pressAndRun = [&](const std::string& text) {
    tasks.clear();
    t.shell.pressMenu(text);
    ASSERT_EQ(tasks.size(), 1u) << text;
    tasks[0]();
  };
  pressAndRun("Günlük klasörünü aç");
  ASSERT_EQ(t.shell.opened().size(), 1u);
  EXPECT_EQ(t.shell.opened()[0], "file://" + t.dir.path().string());

  pressAndRun("Oturum açılışında başlat");
  EXPECT_EQ(t.d.ops.autostartEnabled().value(), true);
  pressAndRun("Oturum açılışında başlat");
  EXPECT_EQ(t.d.ops.autostartEnabled().value(), false);
}

// A menu action that waits on the network runs as a task of the controller, so the shell's UI
// thread goes on at once, and the controller's end cancels it and waits for it.
TEST(Tray, AnActionInFlightEndsWithTheController) {
  testkit::LogCapture log;
  testkit::HttpServer silent([](const testkit::HttpRequest&) {
    testkit::HttpReply r;
    r.hang = true;
    return r;
  });
  const std::string failed = "dağıtım bildirimi alınamadı (elle): ";
  {
    Desk t;
    t.d.hub->SetSession(session::Session{"tok", "ACME", 42, silent.url(), ""});
    t.shell.pressMenu("Güncellemeleri denetle");
    ASSERT_TRUE(testkit::waitFor([&] { return silent.requests().size() == 1; }));
    // The press has come back while the request still waits for its answer.
    for (const auto& l : log.lines())
      EXPECT_FALSE(l.starts_with(failed)) << l;
  }
  // The controller has ended: the sync was cancelled and had finished before it was gone.
  const auto lines = log.lines();
  const auto n = std::count_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.starts_with(failed); });
  EXPECT_EQ(n, 1) << testing::PrintToString(lines);
}

TEST(Tray, FolderURL) {
  EXPECT_EQ(app::folderURL("/home/ayşe/.config/Dovrel"), "file:///home/ay%C5%9Fe/.config/Dovrel");
  EXPECT_EQ(app::folderURL("/tmp/a b#c"), "file:///tmp/a%20b%23c");
}

TEST(Tray, NotesAndLogout) {
  Desk t;
  t.d.ops.spawn = [](std::function<void()> fn) { fn(); };
  testkit::LogCapture log;
  t.d.hub->SetSession(t.session());
  t.inCall(true);
  t.shell.pressMenu("Oturumu kapat");
  EXPECT_TRUE(log.contains("oturum kapatılmadı: görüşme sürüyor"));
  EXPECT_EQ(t.shell.tooltip(), "Görüşme sürerken oturum kapatılmaz — önce görüşmeyi bitirin");
  EXPECT_TRUE(t.d.hub->Session().has_value());

  // A second note within the first one's time: the first restore does nothing.
  t.shell.advance(5s);
  app::showNote(t.d, "ikinci", 8s);
  t.shell.advance(3s);  // the first note's 8 s have passed
  EXPECT_EQ(t.shell.tooltip(), "ikinci");
  t.shell.advance(5s);
  EXPECT_EQ(t.shell.tooltip(), "Dovrel 0.2.14");

  // Without a call the session ends: store cleared, hub unpaired, welcome page.
  t.store.secret = "{}";
  t.inCall(false);
  t.shell.SetURL(Win::Panel, "http://x/embed/desktop.html");
  t.shell.pressMenu("Oturumu kapat");
  EXPECT_FALSE(t.d.hub->Session().has_value());
  EXPECT_FALSE(t.store.secret.has_value());
  EXPECT_EQ(t.shell.URL(Win::Panel), "/?platform=linux");
}

TEST(Tray, QuitCheck) {
  struct Case {
    const char* what;
    bool call;
    std::optional<int> answer;
    bool asked, quits;
  } cases[] = {
      {"no call", false, std::nullopt, false, true},
      {"call, Vazgeç", true, 1, true, false},
      {"call, closed", true, std::nullopt, true, false},
      {"call, Çık", true, 0, true, true},
  };
  // The tray's "Çıkış", or the menu entry's: a launch with --quit hands its line over.
  for (const bool launch : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (launch ? ", launch --quit" : ", tray"));
      Desk t;
      t.d.ops.spawn = [](std::function<void()> fn) { fn(); };
      app::AppOptions opts;
      opts.shouldQuit = [&t] { return app::quitCheck(t.d); };
      ASSERT_TRUE(t.shell.CreateApp(opts));
      t.inCall(c.call);
      t.shell.setAnswer(c.answer);
      if (launch)
        app::onLaunchLine(t.d, app::kQuitLaunchLine);
      else
        t.shell.pressMenu("Çıkış");
      const auto qs = t.shell.questions();
      EXPECT_EQ(qs.size(), c.asked ? 1u : 0u);
      if (!qs.empty()) {
        EXPECT_EQ(qs[0].message,
                  "Görüşme sürüyor. Çıkarsanız görüşme kesilir. Yine de çıkılsın mı?");
        EXPECT_EQ(qs[0].buttons, (std::vector<std::string>{"Çık", "Vazgeç"}));
        EXPECT_EQ(qs[0].defaultButton, 1);
        EXPECT_EQ(qs[0].cancel, 1);
      }
      EXPECT_EQ(t.shell.count("QuitAllowed"), c.quits ? 1u : 0u);
      // A quit asked by someone else (an update, a restart) meets the same check.
      if (c.call && !c.quits) {
        t.shell.Quit();
        EXPECT_EQ(t.shell.count("QuitRefused"), 1u);
        EXPECT_EQ(t.shell.questions().size(), 2u);
      }
    }
}

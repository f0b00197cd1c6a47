// The install offer and the started handler on the recording shell.
#include <gtest/gtest.h>

#include "app/desk.hpp"
#include "app/install.hpp"
#include "support/fake_shell.hpp"
#include "support/support.hpp"

using namespace dovrel;
using app::Win;
using apptest::Desk;

// Runs the application's started handler on a Desk whose system operations are replaced by
// recorders, so nothing is really copied or launched. The first test takes one table row at a
// time: it sets the version, installed state, marker file, call state and scripted answers, calls
// the handler once, then compares the questions, copy, launch, quit and marker with the row. The
// second calls the handler repeatedly on one Desk and checks the login item and the theme.
TEST(Install, Offer) {
  // Each row: the offer's situation, the answers (to the install question, then to the quit
  // question during a call), and what follows. The installed copy starts only once the quit is
  // certain.
  struct Case {
    const char* what;
    // "dev" alone is enough to suppress the offer: that row is neither installed nor declined, yet
    // expects no question.
    std::string version;
    bool installed, marker, call, relaunchFails;
    // Button indexes in the order the questions come; nullopt is a question closed without a
    // choice. Rows that expect no question still carry an answer, so a question asked by mistake
    // would show in the count.
    std::vector<std::optional<int>> answers;
    std::size_t asked;
    // started means that a launch was attempted, even if it failed; quits means that the quit was
    // really allowed.
    bool copied, started, quits, markerAfter;
  } cases[] = {
      {"development build", "dev", false, false, false, false, {0}, 0, false, false, false, false},
      {"installed", "0.2.14", true, false, false, false, {0}, 0, false, false, false, false},
      {"declined before", "0.2.14", false, true, false, false, {0}, 0, false, false, false, true},
      {"Kur", "0.2.14", false, false, false, false, {0}, 1, true, true, true, false},
      {"Escape",
       "0.2.14",
       false,
       false,
       false,
       false,
       {std::nullopt},
       1,
       false,
       false,
       false,
       true},
      {"Bu konumdan çalıştır",
       "0.2.14",
       false,
       false,
       false,
       false,
       {1},
       1,
       false,
       false,
       false,
       true},
      {"Kur in a call, Vazgeç",
       "0.2.14",
       false,
       false,
       true,
       false,
       {0, 1},
       2,
       true,
       false,
       false,
       false},
      {"Kur in a call, Çık",
       "0.2.14",
       false,
       false,
       true,
       false,
       {0, 0},
       2,
       true,
       true,
       true,
       false},
      {"the copy does not start",
       "0.2.14",
       false,
       false,
       false,
       true,
       {0},
       1,
       true,
       true,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new Desk for each row, so that no marker file, question or count carries over from the row
    // before.
    Desk t;
    testkit::LogCapture log;
    // Runs the work inline, so everything has happened when onAppStarted returns and the checks
    // need no waiting.
    t.d.ops.spawn = [](std::function<void()> fn) { fn(); };
    t.d.version = c.version;
    t.d.ops.installed = [&c] { return c.installed; };
    const auto copy = t.dir / "kurulu" / "dovrel";
    bool copied = false;
    t.d.ops.selfInstall = [&]() -> Result<std::filesystem::path> {
      copied = true;
      return copy;
    };
    std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> started;
    t.d.ops.relaunch = [&](const std::filesystem::path& exe,
                           const std::vector<std::string>& extra) -> Status {
      // Recorded before the failure is returned, so the row whose copy does not start still has
      // one entry.
      started.emplace_back(exe, extra);
      if (c.relaunchFails) return fail("başlatılamadı");
      return {};
    };
    // Must be in place before the handler runs; this is the earlier refusal.
    if (c.marker) testkit::writeText(t.dir / "install.declined", "1");
    // The call state goes through the hub like a page's message. With a call on, accepting the
    // install leads to the second question, about quitting.
    t.inCall(c.call);
    t.shell.answerInTurn(c.answers);
    app::onAppStarted(t.d, false);
    const auto qs = t.shell.questions();
    // Fatal on a mismatch, because qs[0] is read next.
    ASSERT_EQ(qs.size(), c.asked);
    if (c.asked) {
      EXPECT_EQ(qs[0].message,
                "Dovrel bu bilgisayara kurulsun mu?\n\nKurulursa güncellemeler kendiliğinden "
                "yapılır ve Dovrel oturum açılışında başlar. Kurulum yönetici izni gerektirmez.");
      EXPECT_EQ(qs[0].buttons, (std::vector<std::string>{"Kur", "Bu konumdan çalıştır"}));
      EXPECT_EQ(qs[0].defaultButton, 0);
      // Escape counts as button 1, so it leaves the marker just as choosing that button does.
      EXPECT_EQ(qs[0].cancel, 1);
    }
    EXPECT_EQ(copied, c.copied);
    if (c.started) {
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0].first, copy);
      EXPECT_EQ(started[0].second, std::vector<std::string>{"--installed"});
    } else {
      EXPECT_TRUE(started.empty());
    }
    // A quit is requested in every row that copied, even where it does not go through. "Kur in a
    // call, Vazgeç" answers 0 then 1: copied and requested, but nothing started and no
    // QuitAllowed.
    EXPECT_EQ(t.shell.quitRequested(), c.copied);
    EXPECT_EQ(t.shell.count("QuitAllowed"), c.quits ? 1u : 0u);
    // Only declining the install itself leaves the marker; refusing the quit during a call does
    // not.
    EXPECT_EQ(std::filesystem::exists(t.dir / "install.declined"), c.markerAfter);
    // A failed launch keeps the running program alive and is reported in the log with the
    // launcher's own error text at the end.
    if (c.relaunchFails) {
      EXPECT_TRUE(
          log.contains("kurulan kopya başlatılamadı (bu konumdan çalışmaya devam): başlatılamadı"));
    }
  }
}

// Covers what the handler does for an installed copy; the installed stub keeps the install offer
// out of the way. The steps share one Desk, so the recorded counts add up until the shell is
// cleared.
TEST(Install, StartedHandler) {
  Desk t;
  t.d.ops.installed = [] { return true; };
  // "--installed" turns start at login on and ticks the item; without it only the state shows.
  app::onAppStarted(t.d, false);
  EXPECT_EQ(t.shell.count("SetChecked autostart false"), 1u);
  app::onAppStarted(t.d, true);
  EXPECT_EQ(t.shell.count("SetChecked autostart true"), 1u);

  // Theme: a stored "system" follows the desktop; "dark" and "light" are left as created.
  ASSERT_TRUE(t.d.prefs.update([](config::Prefs& p) { p.Theme = "system"; }));
  // Set before the handler runs, so that "system" has to resolve to the light background.
  t.shell.setDark(false);
  app::onAppStarted(t.d, false);
  EXPECT_EQ(t.shell.window(Win::Panel).background, app::bgLight);
  ASSERT_TRUE(t.d.prefs.update([](config::Prefs& p) { p.Theme = "dark"; }));
  // Drops the background change recorded for "system", so the zero below speaks only of the "dark"
  // start.
  t.shell.clear();
  app::onAppStarted(t.d, false);
  EXPECT_EQ(t.shell.count("SetBackground"), 0u);
}

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/badges.hpp"
#include "support/fake_shell.hpp"
#include "support/json.hpp"
#include "support/support.hpp"

using namespace dovrel;
using namespace std::chrono_literals;
using badge::Counts;

namespace {

const std::string kName = "Dovrel 0.2.14";

// The badge base: the program's own 64-pixel tray image.
std::string basePng() {
  return testkit::readText(std::filesystem::path(DOVREL_SOURCE_DIR) / "assets/tray/tray-64.png");
}

// The application icon, into which the window's badge is drawn.
std::string iconPng() {
  return testkit::readText(std::filesystem::path(DOVREL_SOURCE_DIR) / "assets/icon-256.png");
}

// The window icon for counts, as the badge module draws it into the application icon.
Image windowIcon(const Counts& c) {
  return badge::WindowIcon(badge::decodePNG(iconPng()).value(), c);
}

// A shell whose window icon and launcher fail on request.
class FailingShell : public testkit::FakeShell {
 public:
  std::atomic<bool> failOverlay{false}, failLauncher{false};
  Status SetOverlay(app::Win w, const Image& icon) override {
    FakeShell::SetOverlay(w, icon);
    if (failOverlay) return fail("simge değiştirilemedi");
    return {};
  }
  Status SetLauncherBadge(const app::LauncherBadge& b) override {
    FakeShell::SetLauncherBadge(b);
    if (failLauncher) return fail("oturum veri yolu yok");
    return {};
  }
};

}  // namespace

TEST(Badges, AppliesCountsAndBackToZero) {
  testkit::FakeShell sh;
  const Image base = badge::decodePNG(basePng()).value();
  const Image icon = badge::decodePNG(iconPng()).value();
  app::Badges b(sh, kName, basePng(), iconPng());
  EXPECT_EQ(b.NormalTooltip(), kName);
  EXPECT_EQ(b.PlainTray(), base);

  b.SetBadges({1, true, 3}, false);
  EXPECT_EQ(sh.calls(), (std::vector<std::string>{
                            "SetTrayTooltip Dovrel 0.2.14 — 1 arama (çalıyor) · 3 okunmamış mesaj",
                            "SetTrayIcon 64 64",
                            "SetOverlay main 256 256",
                            "SetLauncherBadge 1 true true",
                        }));
  EXPECT_EQ(b.NormalTooltip(), "Dovrel 0.2.14 — 1 arama (çalıyor) · 3 okunmamış mesaj");
  // The shell gets the drawn images.
  const Image tray = sh.trayIcon();
  EXPECT_EQ(tray, badge::Tray(base, {1, true, 3}));
  EXPECT_EQ(tray.at(32, 18), badge::orange);
  EXPECT_EQ(tray.at(46, 32), badge::blue);
  // The window icon: the application icon with the phone badge in its bottom-right quarter.
  const Image overlay = sh.window(app::Win::Panel).overlay;
  EXPECT_EQ(overlay, windowIcon({1, true, 3}));
  EXPECT_EQ(overlay.at(192, 140), badge::orange);
  EXPECT_EQ(overlay.at(10, 10), icon.at(10, 10));
  EXPECT_EQ(overlay.at(100, 200), icon.at(100, 200));

  // Back to zero: the plain icon, the plain tooltip, no overlay, no launcher count.
  sh.clear();
  b.SetBadges({0, false, 0}, false);
  EXPECT_EQ(sh.calls(), (std::vector<std::string>{
                            "SetTrayTooltip Dovrel 0.2.14",
                            "SetTrayIcon 64 64",
                            "SetOverlay main 0 0",
                            "SetLauncherBadge 0 false false",
                        }));
  EXPECT_EQ(sh.trayIcon(), base);
  EXPECT_TRUE(sh.window(app::Win::Panel).overlay.empty());
  EXPECT_EQ(b.NormalTooltip(), kName);
}

TEST(Badges, SameCountsChangeNothingUnlessForced) {
  testkit::FakeShell sh;
  app::Badges b(sh, kName, basePng(), iconPng());
  b.SetBadges({0, false, 12}, false);
  sh.clear();
  b.SetBadges({0, false, 12}, false);
  EXPECT_EQ(sh.calls(), std::vector<std::string>{});
  // Forced: the window icon and the launcher again, the tray as it is.
  b.SetBadges({0, false, 12}, true);
  EXPECT_EQ(sh.count("SetTrayIcon"), 0u);
  EXPECT_EQ(sh.count("SetTrayTooltip"), 0u);
  EXPECT_EQ(sh.count("SetOverlay main"), 1u);
  EXPECT_EQ(sh.count("SetLauncherBadge 12 true false"), 1u);

  // Through the hook: the repeated report is dropped, the next one applied.
  sh.clear();
  b.OnBadges({0, false, 12});
  b.OnBadges({2, false, 12});
  ASSERT_TRUE(testkit::waitFor([&] { return sh.count("SetLauncherBadge 2") == 1; }, 10s));
  EXPECT_EQ(sh.count("SetTrayTooltip"), 1u);
}

TEST(Badges, LauncherValues) {
  struct Case {
    Counts c;
    app::LauncherBadge want;
  } cases[] = {
      {{3, true, 5}, {3, true, true}},      {{2, false, 5}, {2, true, false}},
      {{0, false, 12}, {12, true, false}},  {{0, false, 0}, {0, false, false}},
      {{-1, false, -4}, {0, false, false}},
  };
  for (const auto& c : cases) {
    const auto got = app::Badges::Launcher(c.c);
    EXPECT_EQ(got.count, c.want.count);
    EXPECT_EQ(got.countVisible, c.want.countVisible);
    EXPECT_EQ(got.urgent, c.want.urgent);
  }
}

// 1,000 reports while one update is held up end in one more update, with the newest counts.
TEST(Badges, BurstCollapses) {
  testkit::FakeShell sh;
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  std::vector<std::string> tips;
  sh.setEvents([&](const std::string& op, const jsonutil::Json& args) {
    if (op != "SetTrayTooltip") return;
    std::unique_lock lock(mu);
    tips.push_back(testkit::text(args.at(0)));
    if (tips.size() == 1) {
      holding = true;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return release; });
    }
  });
  app::Badges b(sh, kName, basePng(), iconPng());
  b.OnBadges({1, true, 0});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return holding; }));
  }
  for (int i = 1; i <= 1000; ++i)
    b.OnBadges({i % 7, i % 2 == 0, i});
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  const std::string last = "Dovrel 0.2.14 — 6 arama (çalıyor) · 1000 okunmamış mesaj";
  ASSERT_TRUE(testkit::waitFor(
      [&] {
        std::lock_guard lock(mu);
        return tips.size() >= 2;
      },
      10s));
  std::this_thread::sleep_for(100ms);  // room for an update that should not come
  std::lock_guard lock(mu);
  EXPECT_EQ(tips, (std::vector<std::string>{"Dovrel 0.2.14 — 1 arama (çalıyor)", last}));
}

TEST(Badges, ShowReappliesLater) {
  testkit::FakeShell sh;
  app::Badges b(sh, kName, basePng(), iconPng());

  // Before any counts: the window is repainted, nothing is set.
  b.Shown();
  sh.advance(299ms);
  EXPECT_EQ(sh.calls(), std::vector<std::string>{});
  sh.advance(1ms);
  ASSERT_TRUE(testkit::waitFor([&] { return sh.count("Repaint main") == 1; }, 10s));
  std::this_thread::sleep_for(50ms);  // room for a call that should not come
  EXPECT_EQ(sh.calls(), std::vector<std::string>{"Repaint main"});

  b.SetBadges({2, false, 0}, false);
  sh.clear();
  b.Shown();
  sh.advance(300ms);
  ASSERT_TRUE(testkit::waitFor([&] { return sh.count("SetLauncherBadge") == 1; }, 10s));
  EXPECT_EQ(sh.calls(), (std::vector<std::string>{
                            "Repaint main",
                            "SetOverlay main 256 256",
                            "SetLauncherBadge 2 true false",
                        }));
  EXPECT_EQ(sh.window(app::Win::Panel).overlay, windowIcon({2, false, 0}));
}

TEST(Badges, OverlayFailureLoggedOnce) {
  testkit::LogCapture log;
  FailingShell sh;
  sh.failLauncher = true;
  app::Badges b(sh, kName, basePng(), iconPng());
  b.SetBadges({1, false, 0}, false);
  sh.failOverlay = true;
  b.SetBadges({2, false, 0}, false);
  b.SetBadges({0, false, 4}, false);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"görev çubuğu rozeti konamadı: oturum veri yolu yok"});
  // The tray keeps following the counts.
  EXPECT_EQ(sh.count("SetTrayTooltip"), 3u);
  EXPECT_EQ(sh.tooltip(), "Dovrel 0.2.14 — 4 okunmamış mesaj");
}

TEST(Badges, UnreadableBaseLeavesTheTrayPlain) {
  testkit::LogCapture log;
  testkit::FakeShell sh;
  app::Badges b(sh, kName, "no png", iconPng());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("rozet ikonu okunamadı: PNG okunamadı")) << log.lines()[0];
  // The tray shows the application icon (an empty image), never badged.
  EXPECT_TRUE(b.PlainTray().empty());
  b.SetBadges({1, true, 0}, false);
  EXPECT_EQ(sh.count("SetTrayIcon 0 0"), 1u);
  EXPECT_TRUE(sh.trayIcon().empty());
  EXPECT_EQ(sh.tooltip(), "Dovrel 0.2.14 — 1 arama (çalıyor)");
  EXPECT_EQ(sh.window(app::Win::Panel).overlay, windowIcon({1, true, 0}));
}

// The controller's wiring: the hook, the tray note's normal tooltip and the panel window's show
// hook.
TEST(Badges, Desktop) {
  testkit::FakeShell sh;
  const std::string base = basePng();
  sh.setAsset("tray/tray-64.png", base);
  sh.setAsset("icon-256.png", iconPng());
  app::Desktop d(sh);
  d.version = "0.2.14";
  EXPECT_EQ(app::normalTooltip(d), kName);
  app::onBadges(d, {1, false, 0});  // before the badges exist: dropped
  app::setupBadges(d);
  EXPECT_EQ(app::normalTooltip(d), kName);

  app::onBadges(d, {0, false, 3});
  // The launcher entry is the last thing an application sets.
  ASSERT_TRUE(
      testkit::waitFor([&] { return sh.count("SetLauncherBadge 3 true false") == 1; }, 10s));
  EXPECT_EQ(sh.tooltip(), "Dovrel 0.2.14 — 3 okunmamış mesaj");
  EXPECT_EQ(app::normalTooltip(d), "Dovrel 0.2.14 — 3 okunmamış mesaj");
  EXPECT_EQ(sh.trayIcon().at(32, 50), badge::blue);
  EXPECT_EQ(sh.window(app::Win::Panel).overlay.at(192, 140), badge::blue);

  sh.clear();
  sh.Show(app::Win::Panel);
  sh.advance(300ms);
  ASSERT_TRUE(
      testkit::waitFor([&] { return sh.count("SetLauncherBadge 3 true false") == 1; }, 10s));
  EXPECT_EQ(sh.count("Repaint main"), 1u);
  EXPECT_EQ(sh.count("SetTrayIcon"), 0u);
}

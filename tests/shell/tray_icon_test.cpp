// The shell's tray icon on a real desktop: its menu and click, the badges on the screen, and the
// closing of the panel without a tray host.
#include "shell_fixture.hpp"

using namespace dovrel::shelltest;

namespace {

TEST(Tray, IconMenuAndClick) {
  ASSERT_TRUE(waitFor([] { return shell().TrayAvailable(); }));
  // Nothing of ours over the tray host: the call window's corner is next to it.
  shell().Hide(Win::Call);
  shell().Hide(Win::Panel);
  std::atomic<int> clicks{0};
  std::promise<std::pair<bool, bool>> checkRan;  // (new state, ran on the UI thread)
  const auto uiThread = onUI<std::thread::id>([] { return std::this_thread::get_id(); });
  std::vector<app::MenuItem> items = {
      {app::MenuItem::Kind::Plain, "version", "Dovrel 0.2.14", false, false, nullptr},
      {app::MenuItem::Kind::Separator, "", "", true, false, nullptr},
      {app::MenuItem::Kind::Plain, "open", "Paneli aç", true, false, nullptr},
      {app::MenuItem::Kind::Check, "top", "Arama penceresi her zaman üstte", true, true,
       [&](bool on) {
         checkRan.set_value({on, std::this_thread::get_id() == uiThread});
       }},
      {app::MenuItem::Kind::Check, "login", "Oturum açılışında başlat", true, false, nullptr},
      {app::MenuItem::Kind::Separator, "", "", true, false, nullptr},
      {app::MenuItem::Kind::Plain, "quit", "Çıkış", true, false, nullptr},
  };
  shell().SetTrayMenu(items);
  shell().SetTrayTooltip("Dovrel 0.2.14");
  shell().OnTrayClick([&] { ++clicks; });
  shell().SetChecked("login", true);
  shell().ShowTray();

  // The icon sits in the tray host.
  QRect icon;
  ASSERT_TRUE(waitFor(
      [&] {
        icon = onUI<QRect>([] {
          for (QObject* o : qApp->children())
            if (auto* t = qobject_cast<QSystemTrayIcon*>(o)) return t->geometry();
          return QRect();
        });
        // Before the tray host has taken the icon in, its window is at the screen's origin.
        return icon.width() > 0 && icon.topLeft() != QPoint(0, 0);
      },
      30s));
  const auto cx = std::to_string(icon.center().x()), cy = std::to_string(icon.center().y());

  run("xdotool mousemove " + cx + " " + cy + " click 1");
  EXPECT_TRUE(waitFor([&] { return clicks == 1; }));

  // A right click opens the menu with the items in order.
  run("xdotool mousemove " + cx + " " + cy + " click 3");
  QMenu* menu = nullptr;
  ASSERT_TRUE(waitFor([&] {
    menu = onUI<QMenu*>([] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); });
    return menu != nullptr;
  }));
  struct Seen {
    std::string text;
    bool separator, enabled, checkable, checked;
    QRect place;
  };
  auto seen = onUI<std::vector<Seen>>([&] {
    std::vector<Seen> out;
    for (QAction* a : menu->actions())
      out.push_back({a->text().toStdString(), a->isSeparator(), a->isEnabled(), a->isCheckable(),
                     a->isChecked(),
                     QRect(menu->mapToGlobal(menu->actionGeometry(a).topLeft()),
                           menu->actionGeometry(a).size())});
    return out;
  });
  ASSERT_EQ(seen.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].separator, items[i].kind == app::MenuItem::Kind::Separator);
    if (seen[i].separator) continue;
    EXPECT_EQ(seen[i].text, items[i].text);
    EXPECT_EQ(seen[i].enabled, items[i].enabled);
    EXPECT_EQ(seen[i].checkable, items[i].kind == app::MenuItem::Kind::Check);
  }
  EXPECT_TRUE(seen[3].checked);
  EXPECT_TRUE(seen[4].checked);  // ticked later through SetChecked

  // Choosing the check item toggles it, then runs its action on the UI thread, like every other
  // callback of the shell.
  const QPoint at = seen[3].place.center();
  run("xdotool mousemove " + std::to_string(at.x()) + " " + std::to_string(at.y()) +
      " sleep 0.2 click 1");
  auto f = checkRan.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  const auto [state, onUIThread] = f.get();
  EXPECT_FALSE(state);
  EXPECT_TRUE(onUIThread);
}

// The tray icon on the screen follows the badges: the orange phone badge and the blue message
// badge appear where the tray host paints the icon, and go again with the plain icon.
TEST(Tray, IconOnScreenFollowsTheBadges) {
  ASSERT_TRUE(waitFor([] { return shell().TrayAvailable(); }));
  shell().ShowTray();
  const auto base = badge::decodePNG(shell().Asset("tray/tray-64.png"));
  ASSERT_TRUE(base.has_value());
  const Image badged = badge::Tray(*base, badge::Counts{2, true, 3});

  // How many pixels of the tray icon's place on the screen are near a colour.
  auto count = [](badge::Rgba c) {
    return onUI<int>([c] {
      QRect at;
      for (QObject* o : qApp->children())
        if (auto* t = qobject_cast<QSystemTrayIcon*>(o)) at = t->geometry();
      if (at.isEmpty()) return -1;
      const QImage shot = QGuiApplication::primaryScreen()
                              ->grabWindow(0, at.x(), at.y(), at.width(), at.height())
                              .toImage();
      int n = 0;
      for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
          const QColor p = shot.pixelColor(x, y);
          if (std::abs(p.red() - c.r) + std::abs(p.green() - c.g) + std::abs(p.blue() - c.b) < 40)
            ++n;
        }
      return n;
    });
  };
  shell().SetTrayIcon(badged);
  EXPECT_TRUE(waitFor([&] { return count(badge::orange) > 0 && count(badge::blue) > 0; }))
      << count(badge::orange) << " " << count(badge::blue);
  shell().SetTrayIcon(*base);
  EXPECT_TRUE(waitFor([&] { return count(badge::orange) == 0; })) << count(badge::orange);
}

// Run alone, without a tray host (ctest: shell_notray_test). The program's own closing hook on
// the real shell: without a tray a hidden panel could not be brought back, so closing it
// minimises it instead. The tray host comes and goes while the program runs, and the hook
// follows it; the log says it once.
TEST(NoTray, ClosingThePanelFollowsTheTrayHost) {
  const std::string line =
      "sistem tepsisi yok: kapatılan panel penceresi simge durumuna küçültülüyor";
  dovrel::testkit::LogCapture log;
  app::Desktop d(shell());
  shell().OnClosing(Win::Panel, [&d] { return app::onPanelClosing(d); });
  // The window manager's own close command on the panel.
  auto closePanel = [] {
    shell().Bring(Win::Panel, false);
    ASSERT_TRUE(waitFor([] {
      return !shell().Minimised(Win::Panel) && xgeometry(Win::Panel).viewable &&
             activeWindow() == xid(Win::Panel);
    }));
    run("xdotool key --clearmodifiers alt+F4");
  };
  auto minimisedNotHidden = [] {
    return waitFor([] {
      return shell().Minimised(Win::Panel) && shell().Visible(Win::Panel) &&
             !xgeometry(Win::Panel).viewable;
    });
  };

  EXPECT_FALSE(shell().TrayAvailable());
  shell().ShowTray();  // harmless without a host
  ASSERT_NO_FATAL_FAILURE(closePanel());
  EXPECT_TRUE(minimisedNotHidden());

  // A tray host comes: closing hides the panel.
  const pid_t host = ::fork();
  if (host == 0) {
    ::execlp("trayer", "trayer", "--edge", "top", nullptr);
    ::_exit(127);
  }
  EXPECT_TRUE(waitFor([] { return shell().TrayAvailable(); }));
  ASSERT_NO_FATAL_FAILURE(closePanel());
  EXPECT_TRUE(waitFor([] { return !shell().Visible(Win::Panel); }));
  EXPECT_FALSE(shell().Minimised(Win::Panel));

  // It goes while the program runs: minimised again.
  ::kill(host, SIGTERM);
  ::waitpid(host, nullptr, 0);
  EXPECT_TRUE(waitFor([] { return !shell().TrayAvailable(); }));
  ASSERT_NO_FATAL_FAILURE(closePanel());
  EXPECT_TRUE(minimisedNotHidden());

  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);
  shell().OnClosing(Win::Panel, nullptr);
  shell().Restore(Win::Panel);
}

}  // namespace

// The Qt shell's own operations on a real desktop: dialogs, the environment and the engine's
// arguments, the UI thread and its timers, the single instance, the launcher badge, the overlay,
// the theme and the work area.
#include "shell_fixture.hpp"

using namespace dovrel::shelltest;

namespace {

TEST(Dialogs, AskMarksDefaultAndEscapeButtons) {
  const app::Question q{"Dovrel",
                        "Görüşme sürüyor. Çıkarsanız görüşme kesilir. Yine de çıkılsın mı?",
                        {"Çık", "Vazgeç"},
                        1,
                        1};
  for (const bool escape : {true, false}) {
    SCOPED_TRACE(escape);
    auto answer = std::async(std::launch::async, [&] { return shell().Ask(q); });
    // Whatever fails below, the question is answered, so that the future's wait ends.
    struct Dismiss {
      ~Dismiss() {
        shell().RunOnUI([] {
          if (auto* b = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) b->reject();
        });
      }
    } dismiss;
    QMessageBox* box = nullptr;
    ASSERT_TRUE(waitFor([&] {
      box = onUI<QMessageBox*>(
          [] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); });
      return box != nullptr;
    }));
    auto texts = onUI<std::vector<std::string>>([&] {
      std::vector<std::string> out;
      for (auto* b : box->buttons())
        out.push_back(b->text().toStdString());
      return out;
    });
    EXPECT_EQ(texts, (std::vector<std::string>{"Çık", "Vazgeç"}));
    EXPECT_EQ(onUI<std::string>([&] { return box->defaultButton()->text().toStdString(); }),
              "Vazgeç");
    EXPECT_EQ(onUI<std::string>([&] { return box->text().toStdString(); }), q.message);
    EXPECT_EQ(onUI<bool>([&] { return box->parentWidget() == nullptr; }), true);
    if (escape) {
      ASSERT_TRUE(waitFor(
          [&] { return activeWindow() == onUI<unsigned long>([&] { return box->winId(); }); }));
      run("xdotool key Escape");
      ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(answer.get(), 1);
    } else {
      shell().RunOnUI([&] { box->buttons().at(0)->click(); });
      ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
      EXPECT_EQ(answer.get(), 0);
    }
  }
}

// The toolkit's own buttons are Turkish, as the fatal-error dialog's "OK" shows.
TEST(Dialogs, TheToolkitsOwnButtonsAreTurkish) {
  EXPECT_EQ(onUI<std::string>([] {
              QMessageBox box(QMessageBox::Critical, QStringLiteral("Dovrel"), QStringLiteral("x"),
                              QMessageBox::Ok | QMessageBox::Cancel);
              return box.button(QMessageBox::Ok)->text().toStdString() + " " +
                     box.button(QMessageBox::Cancel)->text().toStdString();
            }),
            "Tamam İptal");
}

// Other threads read the environment once the shell is made (a library's getenv as it loads):
// neither the shell nor the engine adds a variable after that, which would free the array under
// them, nor moves the entries of the array they may be reading. The engine's arguments never go
// there (the processes the program starts would inherit them): they follow "--webEngineArgs" in
// the application's command line.
TEST(Environment, NothingMovesTheEnvironmentOnceTheShellIsMade) {
  ASSERT_TRUE(waitFor([] { return gStartedRan.load(); }, 15s));
  const QStringList args = onUI<QStringList>([] { return QCoreApplication::arguments(); });
  const auto marker = args.indexOf(QStringLiteral("--webEngineArgs"));
  ASSERT_GE(marker, 1) << args.join(' ').toStdString();
  EXPECT_TRUE(args.mid(marker).contains(QStringLiteral("--disable-renderer-backgrounding")));
  EXPECT_TRUE(
      args.mid(marker).contains(QStringLiteral("--disable-features=CalculateNativeWinOcclusion")));
  EXPECT_EQ(std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"), nullptr);
  EXPECT_STREQ(std::getenv("force_s3tc_enable"), "true");
  std::vector<std::string> before;
  for (const auto& e : gEnvMade)
    before.push_back(nameOf(e));
  for (const auto& now : {gEnvBefore, entries(environ)})
    for (const auto& e : now)
      EXPECT_TRUE(std::ranges::find(before, nameOf(e)) != before.end()) << "yeni değişken: " << e;
  EXPECT_EQ(entries(gEnvArray), gEnvBefore);
}

TEST(Threads, StartHooksAndFirstDrawWaitForThePanelsFirstPage) {
  for (int i = 0; i < 300 && !gStartedRan; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(gStartedRan);
  EXPECT_TRUE(gStartedAfterPanel);
  // Not only loaded: the panel's first page had painted.
  ASSERT_TRUE(waitFor([] { return gPaintedAtMs.load() != 0; }, 15s));
  EXPECT_GT(gPaintedAtMs.load(), 0) << "ilk boyamadan önce";
  EXPECT_LE(gPaintedAtMs.load(), gStartedAtMs.load());
  // The hidden call window's first page is drawn off the screen only after it too.
  for (int i = 0; i < 300 && !gCallDrawn; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(gCallDrawn);
  EXPECT_TRUE(gCallDrawnAfterPanel);
}

TEST(Threads, RunOnUIAndTimers) {
  const auto uiThread = onUI<std::thread::id>([] { return std::this_thread::get_id(); });
  EXPECT_NE(uiThread, std::this_thread::get_id());
  // From the UI thread itself the call runs at once (no wait on itself).
  bool nested = false;
  shell().RunOnUI([&] { shell().RunOnUI([&] { nested = true; }); });
  EXPECT_TRUE(nested);

  std::promise<std::thread::id> fired;
  auto t1 = shell().After(50ms, [&] { fired.set_value(std::this_thread::get_id()); });
  std::atomic<bool> stoppedRan{false};
  auto t2 = shell().After(300ms, [&] { stoppedRan = true; });
  EXPECT_TRUE(t2->Stop());
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), uiThread);
  EXPECT_FALSE(t1->Stop());            // already fired
  std::this_thread::sleep_for(500ms);  // past the stopped timer's time: it must not run
  EXPECT_FALSE(stoppedRan);
}

TEST(Instance, SecondLaunchIsHandedToTheFirst) {
  const int before = gSecondLaunches;
  const auto start = std::chrono::steady_clock::now();
  const int status = std::system((gSelf + " --claim " + gInstanceId).c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);  // ClaimInstance gave false
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(waitFor([&] { return gSecondLaunches == before + 1; }));
  // Another identifier is another program.
  EXPECT_EQ(WEXITSTATUS(std::system((gSelf + " --claim " + gInstanceId + ".other").c_str())), 0);
}

// Eight launches that connect and say nothing hold up neither the UI thread nor a launch that
// comes after them: each has its own time, and the lines are read off the UI thread.
TEST(Instance, SilentLaunchesHoldUpNeitherTheWindowsNorALaterLaunch) {
  const std::filesystem::path socketPath =
      std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) /
      (gInstanceId + "-" + std::to_string(::getuid()) + ".sock");
  const auto connectTo = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i)
    silent.push_back(connectTo());
  // How many of them the program has refused (and closed) so far.
  const auto refused = [&] {
    int n = 0;
    for (int fd : silent) {
      char c;
      if (::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) == 0) ++n;
    }
    return n;
  };
  // The UI thread answers while they wait.
  EXPECT_EQ(onUI<int>([] { return 7; }), 7);
  EXPECT_LT(refused(), 8) << "the UI thread waited for the silent launches";
  // A launch after them is answered and handed over before they are all refused.
  const int before = gSecondLaunches;
  const int fd = connectTo();
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ASSERT_EQ(::send(fd, "show\n", 5, MSG_NOSIGNAL), 5);
  char answer[8] = {};
  EXPECT_EQ(::read(fd, answer, sizeof answer), 3);
  EXPECT_STREQ(answer, "ok\n");
  EXPECT_LT(refused(), 8) << "the launch waited for the silent ones";
  ::close(fd);
  EXPECT_TRUE(waitFor([&] { return gSecondLaunches == before + 1; }));
  // The silent ones are refused in their own time, every one.
  EXPECT_TRUE(waitFor([&] { return refused() == 8; }));
  for (int s : silent)
    ::close(s);
}

class BadgeListener : public QObject {
  Q_OBJECT
 public:
  std::atomic<int> seen{0};
  QString uri;
  QVariantMap props;
 public slots:
  void update(const QString& u, const QVariantMap& p) {
    uri = u;
    props = p;
    ++seen;
  }
};

TEST(Desktop, LauncherBadgeReachesTheSessionBus) {
  auto* listener = onUI<BadgeListener*>([] {
    auto* l = new BadgeListener;
    QDBusConnection::sessionBus().connect(QString(), QString(), "com.canonical.Unity.LauncherEntry",
                                          "Update", l, SLOT(update(QString, QVariantMap)));
    return l;
  });
  ASSERT_TRUE(shell().SetLauncherBadge({3, true, true}));
  ASSERT_TRUE(waitFor([&] { return listener->seen >= 1; }));
  onUI<int>([&] {
    EXPECT_EQ(listener->uri, "application://dovrel.desktop");
    EXPECT_EQ(listener->props.value("count").toLongLong(), 3);
    EXPECT_TRUE(listener->props.value("count-visible").toBool());
    EXPECT_TRUE(listener->props.value("urgent").toBool());
    delete listener;
    return 0;
  });
  // Without a session bus: an error, not a crash.
  const int status = std::system(
      ("env -u DBUS_SESSION_BUS_ADDRESS DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent " + gSelf +
       " --badge-without-bus")
          .c_str());
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Desktop, OverlayIsDrawnIntoThePanelIcon) {
  auto pixel = [](int x, int y) {
    return onUI<QRgb>([&] {
      return shell().widget(Win::Panel)->windowIcon().pixmap(256, 256).toImage().pixel(x, y);
    });
  };
  // The application icon (red) with the message badge drawn in, as the badge module draws it.
  const Image icon =
      badge::WindowIcon(badge::decodePNG(pngOf(Qt::red, 256)).value(), badge::Counts{0, false, 3});
  const QRgb blue = qRgb(badge::blue.r, badge::blue.g, badge::blue.b);
  ASSERT_TRUE(shell().SetOverlay(Win::Panel, icon));
  EXPECT_EQ(pixel(192, 140), blue);           // badge, bottom right
  EXPECT_EQ(pixel(10, 10), qRgb(255, 0, 0));  // the icon itself
  ASSERT_TRUE(shell().SetOverlay(Win::Panel, Image()));
  EXPECT_EQ(pixel(192, 140), qRgb(255, 0, 0));
  Image broken = icon;
  broken.pix.resize(3);
  EXPECT_FALSE(shell().SetOverlay(Win::Panel, broken));
  EXPECT_EQ(pixel(192, 140), qRgb(255, 0, 0));
  // The embedded folder, as the program reads its own icons.
  EXPECT_NE(shell().Asset("index.html").find("<html lang=\"tr\">"), std::string::npos);
  EXPECT_EQ(shell().Asset("../CMakeLists.txt"), "");
  EXPECT_EQ(shell().Asset("yok.png"), "");
}

TEST(Desktop, ThemeAndWorkArea) {
  // No portal on this bus: the palette decides (Fusion's default palette is light).
  EXPECT_FALSE(shell().SystemDark());
  const auto area = shell().PrimaryWorkArea();
  ASSERT_TRUE(area);
  EXPECT_EQ(area->width, 1600);
  EXPECT_LE(area->height, 1000);
}

}  // namespace

#include "qt_shell_test.moc"

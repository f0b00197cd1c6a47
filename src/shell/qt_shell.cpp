#include "shell/qt_shell.hpp"

#include <QDesktopServices>
#include <QFile>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "app/notifications.hpp"
#include "app/startup.hpp"
#include "dovrel/build_settings.hpp"
#include "shell/drawing.hpp"
#include "shell/qt_shell_impl.hpp"
#include "shell/scheme.hpp"
#include "shell/translations.hpp"
#include "util/log.hpp"

namespace dovrel::shell {

using app::Win;

namespace {

// The longest the start hooks wait for the panel window's first page.
constexpr int kStartedLongest = 10000;  // ms

QImage fromPng(const std::string& png) {
  if (png.empty()) return {};
  return QImage::fromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()),
                          "PNG");
}

}  // namespace

// The start hooks run once the panel window's first page has finished loading (or failed to)
// and then painted, at the latest kStartedLongest after the loop starts, and on the
// loop's first turn when no shown panel window has a page to load: what they bring (the install
// question, the tray's checks) then does not take the UI thread from that page's first paint,
// which comes after its load. The drawing of a hidden window's first page off the screen waits
// for the same moment: its first frame alone takes the UI thread for a long while.
void QtShell::Impl::holdStarted() {
  ShellWindow* panel = win(Win::Panel);
  if (!panel || !panel->onScreen() || panel->url().isEmpty()) {
    runStarted();
    return;
  }
  panel->firstLoadEnded = [this, panel] { panel->afterFirstPaint([this] { runStarted(); }); };
  QTimer::singleShot(kStartedLongest, app.get(), [this] { runStarted(); });
}

void QtShell::Impl::runStarted() {
  if (std::exchange(startedRun, true)) return;
  for (auto& fn : std::exchange(started, {}))
    QTimer::singleShot(0, app.get(), std::move(fn));
}

// The engine reads its arguments from the application's command line when it starts, which comes
// after the application object: they go into the command line when they are given (AppArgs). A
// variable the user set stands instead of them, as the engine's own rule has it.
void QtShell::Impl::giveEngineArgs() {
  if (flagsGiven || userFlags || engine.running()) return;
  auto wanted = engineArgs(browserArgs, opts.disabledFeatures);
  if (softwareDrawing) wanted.emplace_back("--disable-gpu");
  for (const auto& a : args.giveEngine(wanted))
    log::f("tarayıcı argümanı verilemedi, argüman sınırı aşıldı: {}", a);
  flagsGiven = true;
}

// The web engine, started once: every window made so far gets its view.
void QtShell::Impl::startEngine() {
  if (engine.running()) return;
  if (processStart.debuggingDropped)
    log::f("{} yok sayıldı: bu sürüm sayfalarına uzaktan hata ayıklama açmaz", kRemoteDebugging);
  giveEngineArgs();
  // The pages' web notifications go to the notification server too, as plain text; the
  // tray's balloon only stands in when there is none.
  engine.start([this](const QString& title, const QString& text) {
    if (notices && notices->present()) {
      app::Notice n;
      n.app = opts.name.empty() ? "Dovrel" : opts.name;
      n.title = title.toStdString();
      n.body = app::escapeMarkup(text.toStdString());
      if (auto id = notices->show(n); !id)
        log::f("sayfa bildirimi gösterilemedi: {}", id.error().text());
      return;
    }
    if (tray) tray->message(title, text);
  });
  for (auto& w : windows)
    if (w) engine.attach(*w);
}

// The launches are read on the instance's own thread; each finished line comes here on the
// UI thread, which never waits for one.
void QtShell::Impl::watchInstance() {
  instance->watch([this](std::string line) {
    QMetaObject::invokeMethod(
        app.get(),
        [this, line = std::move(line)] {
          if (line == "show" || !opts.onLaunchLine) {
            if (opts.onSecondInstance) opts.onSecondInstance();
          } else {
            opts.onLaunchLine(line);
          }
        },
        Qt::QueuedConnection);
  });
}

QtShell::QtShell() : impl_(std::make_unique<Impl>()) {
  // Whatever the toolkit and the engine read from the environment is set here, before the
  // program starts any thread (see platform.hpp); the engine's arguments never go there.
  auto& d = *impl_;
  d.processStart =
      platform::prepareProcess(remoteDebuggingAllowed(build::kBuildType, build::kDevtools));
  d.userFlags = qEnvironmentVariableIsSet(kFlagsVariable);
}

QtShell::~QtShell() {
  impl_->instance->unwatch();  // no launch is handed over to what goes now
  impl_->ui.close();
  // Pages go before their profile, the profile before the application.
  for (auto& w : impl_->windows)
    w.reset();
  impl_->tray.reset();
  impl_->engine.stop();
  impl_->app.reset();
}

bool QtShell::ClaimInstance(const std::string& instanceId,
                            const std::filesystem::path& fallbackDir) {
  return impl_->instance->claim(instanceId, fallbackDir, impl_->launch);
}

void QtShell::SetLaunchLink(const std::string& link) {
  impl_->launch = link.empty() ? "show" : link;
}

Status QtShell::CreateApp(const app::AppOptions& opts) {
  auto& d = *impl_;
  if (d.app) return fail("uygulama zaten oluşturuldu");
  d.opts = opts;
  for (const auto& note : d.processStart.notes)
    log::line(note);
  registerScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  if (d.userFlags)
    log::f("{} ortamda tanımlı: web motoru programın argümanları yerine onu kullanıyor",
           kFlagsVariable);

  d.app = std::make_unique<QApplication>(d.args.argc(), d.args.argv());
  QApplication::setQuitOnLastWindowClosed(false);
  const Drawing drawing = pickDrawing();
  d.softwareDrawing = drawing.software;
  log::line(drawing.line);
  useTurkishToolkitTexts(*d.app);
  QApplication::setApplicationName(qs(opts.name.empty() ? "Dovrel" : opts.name));
  QGuiApplication::setDesktopFileName("dovrel");
  if (const QImage icon = fromPng(opts.iconPng); !icon.isNull()) {
    d.appImage = icon;
    d.appIcon = QIcon(QPixmap::fromImage(icon));
    QApplication::setWindowIcon(d.appIcon);
  }
  d.notices = platform::newNotices(d.appImage, d.app.get());
  d.notices->setEvents(std::move(d.noticeEvents));
  d.player = platform::newPlayer(d.app.get());
  d.app->installEventFilter(new InputWatch(d.app.get()));
  d.watchInstance();
  // The system ends the process: no question can hold that up, so the loop ends at once.
  platform::watchEndSignals(d.app.get(), [](const char* name) {
    log::f("{} alındı: uygulama kapanıyor", name);
    QCoreApplication::exit(0);
  });
  d.ui.bind(d.app.get());
  return {};
}

void QtShell::SetBrowserArgs(std::vector<std::string> args) {
  impl_->ui.run([&] {
    impl_->browserArgs = std::move(args);
    impl_->giveEngineArgs();
  });
}

void QtShell::OnStarted(std::function<void()> fn) {
  impl_->ui.run([&] {
    if (impl_->startedRun)
      QTimer::singleShot(0, impl_->app.get(), std::move(fn));
    else
      impl_->started.push_back(std::move(fn));
  });
}

Status QtShell::Run() {
  auto& d = *impl_;
  if (!d.app) return fail("uygulama oluşturulmadan olay döngüsü çalıştırılamaz");
  d.holdStarted();
  // The windows' pages follow the desktop's dark preference, from the one the engine started with.
  d.darkPages = std::make_unique<DarkPages>(
      std::ranges::find(d.browserArgs, app::kDarkPagesArg) != d.browserArgs.end(),
      [this] { return SystemDark(); },
      [&d] {
        std::vector<QWebEnginePage*> pages;
        for (auto& w : d.windows)
          if (w && w->page()) pages.push_back(w->page());
        return pages;
      });
  const int rc = QApplication::exec();
  d.darkPages.reset();
  d.ui.close();
  if (rc != 0) return fail("olay döngüsü " + std::to_string(rc) + " durumuyla bitti");
  return {};
}

void QtShell::Quit() {
  auto& d = *impl_;
  d.ui.post([&d] {
    // exit, not quit: Qt 6's quit first asks every visible window to close, and the panel's
    // closing hook answers that by hiding the window and refusing, which leaves the loop
    // running. The should-quit hook has had its say; the windows have none.
    if (!d.opts.shouldQuit || d.opts.shouldQuit()) QCoreApplication::exit(0);
  });
}

void QtShell::RunOnUI(const std::function<void()>& fn) {
  impl_->ui.run(fn);
}

app::TimerPtr QtShell::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  return impl_->ui.after(delay, std::move(fn));
}

bool QtShell::SystemDark() {
  if (auto dark = platform::darkPreference()) return *dark;
  return impl_->ui.get<bool>(
      [] { return QGuiApplication::palette().color(QPalette::Window).lightness() < 128; });
}

std::optional<app::Rect> QtShell::PrimaryWorkArea() {
  return impl_->ui.get<std::optional<app::Rect>>([]() -> std::optional<app::Rect> {
    QScreen* s = QGuiApplication::primaryScreen();
    if (!s) return std::nullopt;
    const QRect r = s->availableGeometry();
    return app::Rect{r.x(), r.y(), r.width(), r.height()};
  });
}

Status QtShell::OpenURL(const std::string& url) {
  return impl_->ui.get<Status>([&]() -> Status {
    if (!QDesktopServices::openUrl(QUrl(qs(url), QUrl::StrictMode)))
      return fail("sistem adresi açamadı");
    return {};
  });
}

std::string QtShell::Asset(const std::string& path) {
  if (path.empty() || path.find("..") != std::string::npos) return {};
  QFile f(":/assets/" + qs(path));
  return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

int QtShell::Ask(const app::Question& q) {
  return impl_->ui.get<int>(
      [&] {
        QMessageBox box;
        box.setWindowTitle(qs(q.title));
        box.setText(qs(q.message));
        box.setIcon(QMessageBox::Question);
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
        std::vector<QPushButton*> buttons;
        // One role for all keeps the buttons in the order given.
        for (const auto& b : q.buttons)
          buttons.push_back(box.addButton(qs(b), QMessageBox::ActionRole));
        const int n = static_cast<int>(buttons.size());
        if (q.defaultButton >= 0 && q.defaultButton < n)
          box.setDefaultButton(buttons[q.defaultButton]);
        if (q.cancel >= 0 && q.cancel < n) box.setEscapeButton(buttons[q.cancel]);
        box.exec();
        for (int i = 0; i < n; ++i)
          if (box.clickedButton() == buttons[i]) return i;
        return q.cancel;
      },
      q.cancel);
}

}  // namespace dovrel::shell

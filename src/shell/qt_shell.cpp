#include "shell/qt_shell.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <array>
#include <cstdlib>

#include "app/notifications.hpp"
#include "app/startup.hpp"
#include "dovrel/build_settings.hpp"
#include "shell/dark_pages.hpp"
#include "shell/drawing.hpp"
#include "shell/engine.hpp"
#include "shell/icons.hpp"
#include "shell/linux/desktop_linux.hpp"
#include "shell/linux/end_signals.hpp"
#include "shell/linux/environment.hpp"
#include "shell/linux/mpris.hpp"
#include "shell/linux/notifications.hpp"
#include "shell/renderer_prefix.hpp"
#include "shell/scheme.hpp"
#include "shell/translations.hpp"
#include "shell/tray.hpp"
#include "shell/ui_thread.hpp"
#include "shell/window.hpp"
#include "util/log.hpp"

namespace dovrel::shell {

using app::Win;

namespace {

// The longest the start hooks wait for the panel window's first page.
constexpr int kStartedLongest = 10000;  // ms

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

QImage fromPng(const std::string& png) {
  if (png.empty()) return {};
  return QImage::fromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()),
                          "PNG");
}

// The engine's arguments: the program's, its disabled features, and the renderer prefix that
// takes the insecure origins to the renderers, with the sandbox off (renderer_prefix.hpp).
std::vector<std::string> engineArgs(const std::vector<std::string>& browserArgs,
                                    const std::vector<std::string>& disabledFeatures) {
  std::vector<std::string> args = browserArgs;
  if (!disabledFeatures.empty()) {
    std::string list;
    for (const auto& f : disabledFeatures)
      list += (list.empty() ? "" : ",") + f;
    args.push_back("--disable-features=" + list);
  }
  if (auto insecure = insecureOriginArg(browserArgs); !insecure.empty()) {
    if (auto prefix = rendererPrefixArgs(linux_desktop::executablePath(), insecure)) {
      args.insert(args.end(), prefix->begin(), prefix->end());
      log::f(
          "sayfa süreçleri web motorunun korumalı alanı (sandbox) olmadan çalışıyor: iç ağ http "
          "adresi ({}) mikrofon için güvenli sayılsın diye; https adresli bir gateway ile "
          "korumalı alan açık kalır",
          insecure.substr(insecure.find('=') + 1));
    } else {
      log::line(
          "program yolu boşluk içeriyor: iç ağ http adresleri sayfalarda güvenli sayılmayabilir");
    }
  }
  return args;
}

}  // namespace

struct QtShell::Impl {
  linux_desktop::Instance instance;
  std::string launch = "show";  // the line a later launch hands over
  app::AppOptions opts;
  std::vector<std::string> argStore;
  std::vector<char*> argv;
  int argc = 0;
  std::unique_ptr<QApplication> app;
  UiThread ui;
  Engine engine;
  bool engineQueued = false;
  std::vector<std::string> browserArgs;
  bool x11Preferred = false;      // a Wayland session whose windows go through X11
  bool userFlags = false;         // the user set the engine's variable before the start
  bool debuggingDropped = false;  // this build took the remote debugging variable away
  bool asRoot = false;            // started as root: the engine's sandbox is off
  bool softwareDrawing = false;   // pages drawn without OpenGL (drawing.hpp)
  bool flagsGiven = false;  // the variable holds the program's arguments until the engine starts
  std::array<std::unique_ptr<ShellWindow>, 2> windows;
  std::array<std::function<bool()>, 2> closing;
  std::array<std::function<void()>, 2> shown;
  std::array<std::function<void(const std::string&)>, 2> gone;
  QIcon appIcon;
  QImage appImage;
  IconCache icons;                                 // the badges' and the tray's pictures
  linux_desktop::NoticeClient* notices = nullptr;  // owned by the application object
  app::NoticeEvents noticeEvents;                  // until the client exists
  linux_desktop::MediaPlayer* player = nullptr;    // owned by the application object
  std::unique_ptr<Tray> tray;
  std::unique_ptr<DarkPages> darkPages;  // while the event loop runs
  std::vector<std::function<void()>> started;
  bool startedRun = false;  // the start hooks have run; later ones run at once

  // The start hooks run once the panel window's first page has finished loading (or failed to)
  // and then painted, at the latest kStartedLongest after the loop starts, and on the
  // loop's first turn when no shown panel window has a page to load: what they bring (the install
  // question, the tray's checks) then does not take the UI thread from that page's first paint,
  // which comes after its load. The drawing of a hidden window's first page off the screen waits
  // for the same moment: its first frame alone takes the UI thread for a long while.
  void holdStarted() {
    ShellWindow* panel = win(Win::Panel);
    if (!panel || !panel->onScreen() || panel->url().isEmpty()) {
      runStarted();
      return;
    }
    panel->firstLoadEnded = [this, panel] { panel->afterFirstPaint([this] { runStarted(); }); };
    QTimer::singleShot(kStartedLongest, app.get(), [this] { runStarted(); });
  }
  void runStarted() {
    if (std::exchange(startedRun, true)) return;
    for (auto& fn : std::exchange(started, {}))
      QTimer::singleShot(0, app.get(), std::move(fn));
  }

  ShellWindow* win(Win w) { return windows[static_cast<size_t>(w)].get(); }

  // Runs fn with the window on the UI thread; nothing when the window does not exist.
  void withWindow(Win w, const std::function<void(ShellWindow&)>& fn) {
    ui.run([&] {
      if (auto* window = win(w)) fn(*window);
    });
  }
  template <class T>
  T fromWindow(Win w, const std::function<T(ShellWindow&)>& fn, T fallback = T{}) {
    T out = fallback;
    withWindow(w, [&](ShellWindow& window) { out = fn(window); });
    return out;
  }

  // The engine takes its arguments from its variable when it starts, which comes after the
  // application object, unlike its command line. The variable exists, empty, from the shell's
  // construction on, gets the arguments when they are given, and is taken away once the engine
  // has read it (without moving the environment under the threads that run by then, see
  // environment.hpp), so that the processes the program starts do not inherit it. A variable the
  // user set stands instead of the program's arguments, as the engine's own rule has it.
  void giveEngineArgs() {
    if (flagsGiven || userFlags || engine.running()) return;
    auto args = engineArgs(browserArgs, opts.disabledFeatures);
    if (softwareDrawing) args.emplace_back("--disable-gpu");
    const FlagsLine flags = flagsLine(args);
    for (const auto& a : flags.left)
      log::f("tarayıcı argümanı tırnak içerdiği için verilemedi: {}", a);
    qputenv(kFlagsVariable, QByteArray::fromStdString(flags.line));
    flagsGiven = true;
  }

  // The web engine, started once: every window made so far gets its view.
  void startEngine() {
    if (engine.running()) return;
    if (debuggingDropped)
      log::f("{} yok sayıldı: bu sürüm sayfalarına uzaktan hata ayıklama açmaz",
             environment::kRemoteDebugging);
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
    if (!userFlags) environment::removeVariable(kFlagsVariable);
    for (auto& w : windows)
      if (w) engine.attach(*w);
  }

  Tray& ensureTray() {
    if (!tray) tray = std::make_unique<Tray>(app.get(), appIcon);
    return *tray;
  }

  // The launches are read on the instance's own thread; each finished line comes here on the
  // UI thread, which never waits for one.
  void watchInstance() {
    instance.watch([this](std::string line) {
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

  void watchEndSignals() {
    const int fd = linux_desktop::watchEndSignals();
    if (fd < 0) return;
    // The system ends the process: no question can hold that up, so the loop ends at once.
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, app.get());
    QObject::connect(notifier, &QSocketNotifier::activated, [fd] {
      if (const char* name = linux_desktop::takeEndSignal(fd)) {
        log::f("{} alındı: uygulama kapanıyor", name);
        QCoreApplication::exit(0);
      }
    });
  }
};

QtShell::QtShell() : impl_(std::make_unique<Impl>()) {
  // Every variable the shell and the engine set, here, before the program starts any thread
  // (see environment.hpp): later they only change in place, and the engine's arguments' goes by
  // a copy of the array.
  auto& d = *impl_;
  d.x11Preferred = linux_desktop::preferX11();
  // The engine's sandbox does not run as root; a program really started so runs without it.
  d.asRoot = linux_desktop::runningAsRoot();
  if (d.asRoot) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  d.userFlags = qEnvironmentVariableIsSet(kFlagsVariable);
  if (!d.userFlags) ::setenv(kFlagsVariable, "", 1);
  environment::presetEngineVariables();
  d.debuggingDropped = environment::dropRemoteDebugging(build::kBuildType, build::kDevtools);
}

QtShell::~QtShell() {
  impl_->instance.unwatch();  // no launch is handed over to what goes now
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
  return impl_->instance.claim(instanceId, fallbackDir, impl_->launch);
}

void QtShell::SetLaunchLink(const std::string& link) {
  impl_->launch = link.empty() ? "show" : link;
}

Status QtShell::CreateApp(const app::AppOptions& opts) {
  auto& d = *impl_;
  if (d.app) return fail("uygulama zaten oluşturuldu");
  d.opts = opts;
  if (d.x11Preferred)
    log::line(
        "Wayland oturumu: pencereler yerleştirilip öne getirilebilsin diye X11 (XWayland) "
        "kullanılıyor");
  if (d.asRoot)
    log::line(
        "root olarak çalışıyor: web motorunun korumalı alanı (sandbox) kapalı; programı normal "
        "bir kullanıcı olarak çalıştırın");
  registerScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  if (d.userFlags)
    log::f("{} ortamda tanımlı: web motoru programın argümanları yerine onu kullanıyor",
           kFlagsVariable);

  d.argStore = {"dovrel"};
  d.argv.clear();
  for (auto& a : d.argStore)
    d.argv.push_back(a.data());
  d.argv.push_back(nullptr);
  d.argc = static_cast<int>(d.argStore.size());

  d.app = std::make_unique<QApplication>(d.argc, d.argv.data());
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
  d.notices = new linux_desktop::NoticeClient(d.appImage, d.app.get());
  d.notices->setEvents(std::move(d.noticeEvents));
  d.player = new linux_desktop::MediaPlayer(d.app.get());
  d.app->installEventFilter(new InputWatch(d.app.get()));
  d.watchInstance();
  d.watchEndSignals();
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
  if (auto dark = linux_desktop::portalDark()) return *dark;
  if (auto dark = linux_desktop::xfceDark()) return *dark;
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

Status QtShell::CreateWindow(Win w, const app::WindowOptions& opts) {
  auto& d = *impl_;
  if (!d.app) return fail("uygulama oluşturulmadan pencere açılamaz");
  d.ui.run([&] {
    const auto i = static_cast<size_t>(w);
    auto win = std::make_unique<ShellWindow>(opts);
    win->closing = [&d, i] { return d.closing[i] && d.closing[i](); };
    win->shown = [&d, i] {
      if (d.shown[i]) d.shown[i]();
    };
    // A hidden window's first page is drawn off the screen only once the panel's first page
    // has loaded, as the start hooks run.
    win->holdDrawing = [&d] { return !d.startedRun; };
    win->pageGone = [&d, i](const std::string& reason) {
      if (d.gone[i]) d.gone[i](reason);
    };
    if (!d.appIcon.isNull()) win->setWindowIcon(d.appIcon);
    d.windows[i] = std::move(win);
    SetBackground(w, opts.background);
    if (!opts.url.empty()) SetURL(w, opts.url);
    if (!opts.hidden) d.windows[i]->show();
    if (d.engine.running()) {
      d.engine.attach(*d.windows[i]);
    } else if (!d.engineQueued) {
      d.engineQueued = true;
      QTimer::singleShot(0, d.app.get(), [&d] { d.startEngine(); });
    }
  });
  return {};
}

void QtShell::OnClosing(Win w, std::function<bool()> fn) {
  impl_->ui.run([&] { impl_->closing[static_cast<size_t>(w)] = std::move(fn); });
}

void QtShell::OnShown(Win w, std::function<void()> fn) {
  impl_->ui.run([&] { impl_->shown[static_cast<size_t>(w)] = std::move(fn); });
}

void QtShell::OnPageGone(Win w, std::function<void(const std::string&)> fn) {
  impl_->ui.run([&] { impl_->gone[static_cast<size_t>(w)] = std::move(fn); });
}

void QtShell::Show(Win w) {
  impl_->withWindow(w, [](ShellWindow& win) { win.show(); });
}

void QtShell::Hide(Win w) {
  impl_->withWindow(w, [](ShellWindow& win) { win.hide(); });
}

bool QtShell::Visible(Win w) {
  return impl_->fromWindow<bool>(w, [](ShellWindow& win) { return win.onScreen(); });
}

bool QtShell::Minimised(Win w) {
  return impl_->fromWindow<bool>(w, [](ShellWindow& win) { return win.isMinimized(); });
}

void QtShell::Minimise(Win w) {
  impl_->withWindow(w, [](ShellWindow& win) { win.minimise(); });
}

void QtShell::Restore(Win w) {
  impl_->withWindow(w, [](ShellWindow& win) { win.restore(); });
}

void QtShell::ToggleMaximise(Win w) {
  impl_->withWindow(w, [](ShellWindow& win) { win.toggleMaximise(); });
}

void QtShell::Focus(Win w) {
  impl_->withWindow(w, [](ShellWindow& win) { win.focusPage(); });
}

app::Rect QtShell::Bounds(Win w) {
  return impl_->fromWindow<app::Rect>(w, [](ShellWindow& win) { return win.bounds(); });
}

void QtShell::SetBounds(Win w, app::Rect r) {
  impl_->withWindow(w, [&](ShellWindow& win) { win.setBounds(r); });
}

std::string QtShell::URL(Win w) {
  return impl_->fromWindow<std::string>(
      w, [](ShellWindow& win) { return win.url().toString(QUrl::FullyEncoded).toStdString(); });
}

void QtShell::SetURL(Win w, const std::string& url) {
  impl_->withWindow(w,
                    [&](ShellWindow& win) { win.setUrl(QUrl(kOrigin).resolved(QUrl(qs(url)))); });
}

void QtShell::Reload(Win w) {
  impl_->withWindow(w, [](ShellWindow& win) {
    if (win.view()) win.view()->reload();
  });
}

void QtShell::SetBackground(Win w, app::Rgba c) {
  if (c == app::Rgba{}) return;
  impl_->withWindow(w, [&](ShellWindow& win) { win.setBackground(QColor(c.r, c.g, c.b, c.a)); });
}

void QtShell::SetAlwaysOnTop(Win w, bool on) {
  impl_->withWindow(w, [&](ShellWindow& win) { win.setOnTop(on); });
}

void QtShell::Bring(Win w, bool keepOnTop) {
  impl_->withWindow(w, [&](ShellWindow& win) { win.bring(keepOnTop); });
}

void QtShell::SetFocusOnShow(Win w, bool take) {
  impl_->withWindow(w, [&](ShellWindow& win) { win.setFocusOnShow(take); });
}

void QtShell::StartMove(Win w) {
  impl_->withWindow(w, [](ShellWindow& win) { win.startMove(); });
}

void QtShell::StartResize(Win w, const std::string& edge) {
  impl_->withWindow(w, [&](ShellWindow& win) { win.startResize(edge); });
}

void QtShell::Repaint(Win w) {
  impl_->withWindow(w, [](ShellWindow& win) { win.repaintNow(); });
}

Status QtShell::SetOverlay(Win w, const Image& icon) {
  if (!icon.valid()) return fail("rozet görüntüsü bozuk");
  auto& d = *impl_;
  d.withWindow(w, [&](ShellWindow& win) {
    const QIcon made = d.icons.get(icon);
    win.setWindowIcon(made.isNull() ? d.appIcon : made);
  });
  return {};
}

Status QtShell::SetLauncherBadge(const app::LauncherBadge& b) {
  return linux_desktop::sendLauncherBadge(b.count, b.countVisible, b.urgent);
}

bool QtShell::TrayAvailable() {
  return impl_->ui.get<bool>([] { return Tray::available(); });
}

void QtShell::SetTrayIcon(const Image& icon) {
  impl_->ui.run([&] { impl_->ensureTray().setIcon(impl_->icons.get(icon)); });
}

void QtShell::SetTrayTooltip(const std::string& text) {
  impl_->ui.run([&] { impl_->ensureTray().setTooltip(text); });
}

void QtShell::SetTrayMenu(std::vector<app::MenuItem> items) {
  impl_->ui.run([&] { impl_->ensureTray().setMenu(std::move(items)); });
}

void QtShell::SetChecked(const std::string& id, bool on) {
  impl_->ui.run([&] { impl_->ensureTray().setChecked(id, on); });
}

void QtShell::OnTrayClick(std::function<void()> fn) {
  impl_->ui.run([&] { impl_->ensureTray().onClick(std::move(fn)); });
}

void QtShell::ShowTray() {
  impl_->ui.run([&] { impl_->ensureTray().show(); });
}

bool QtShell::NotificationsAvailable() {
  return impl_->notices && impl_->notices->present();
}

std::string QtShell::NotificationServerName() {
  return impl_->notices ? impl_->notices->serverName() : std::string();
}

Result<std::uint32_t> QtShell::ShowNotification(const app::Notice& n) {
  // Straight to the bus from the calling thread: the server's answer never waits for the UI.
  if (!impl_->notices) return fail("uygulama oluşturulmadı: bildirim gösterilemez");
  return impl_->notices->show(n);
}

void QtShell::CloseNotification(std::uint32_t id) {
  if (impl_->notices) impl_->notices->close(id);
}

void QtShell::OnNotificationEvents(app::NoticeEvents ev) {
  if (impl_->notices)
    impl_->notices->setEvents(std::move(ev));
  else
    impl_->noticeEvents = std::move(ev);
}

Status QtShell::OwnMediaPlayer(const app::MediaKeys& keys) {
  return impl_->ui.get<Status>([&]() -> Status {
    if (!impl_->player) return fail("uygulama oluşturulmadı: medya tuşları alınamaz");
    return impl_->player->own(keys);
  });
}

void QtShell::SetPlaybackStatus(const std::string& status) {
  impl_->ui.run([&] {
    if (impl_->player) impl_->player->setStatus(qs(status));
  });
}

void QtShell::SetPlayerTrack(const std::string& title, const std::string& artist) {
  impl_->ui.run([&] {
    if (impl_->player) impl_->player->setTrack(qs(title), qs(artist));
  });
}

void QtShell::ReleaseMediaPlayer() {
  impl_->ui.run([&] {
    if (impl_->player) impl_->player->release();
  });
}

QWidget* QtShell::widget(Win w) {
  return impl_->win(w);
}

QWebEnginePage* QtShell::page(Win w) {
  if (impl_->app) impl_->startEngine();
  auto* win = impl_->win(w);
  return win ? win->page() : nullptr;
}

}  // namespace dovrel::shell

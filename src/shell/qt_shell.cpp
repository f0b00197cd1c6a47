#include "shell/qt_shell.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineNotification>
#include <QWebEngineProfile>
#include <QWebEngineUrlScheme>
#include <QWindow>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "app/urlcheck.hpp"
#include "shell/internal.hpp"
#include "shell/linux/desktop_linux.hpp"
#include "shell/linux/raise_x11.hpp"
#include "shell/renderer_prefix.hpp"
#include "util/log.hpp"

namespace dovrel::shell {

using app::Win;

namespace {

QString qs(const std::string& s) {
  return QString::fromStdString(s);
}

// The state of one posted call: done once it ran; closed once the event loop is gone, which
// releases every waiter.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
};

class QtTimer final : public app::Timer {
 public:
  // 0 pending, 1 fired, 2 stopped
  std::atomic<int> state{0};
  bool Stop() override {
    int expected = 0;
    return state.compare_exchange_strong(expected, 2);
  }
  bool fire() {
    int expected = 0;
    return state.compare_exchange_strong(expected, 1);
  }
};

QImage fromPng(const std::string& png) {
  if (png.empty()) return {};
  return QImage::fromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()),
                          "PNG");
}

Qt::Edges edgesOf(const std::string& edge) {
  static const std::map<std::string, Qt::Edges> kEdges = {
      {"w-resize", Qt::LeftEdge},
      {"e-resize", Qt::RightEdge},
      {"n-resize", Qt::TopEdge},
      {"nw-resize", Qt::TopEdge | Qt::LeftEdge},
      {"ne-resize", Qt::TopEdge | Qt::RightEdge},
      {"s-resize", Qt::BottomEdge},
      {"sw-resize", Qt::BottomEdge | Qt::LeftEdge},
      {"se-resize", Qt::BottomEdge | Qt::RightEdge},
  };
  auto it = kEdges.find(edge);
  return it == kEdges.end() ? Qt::Edges() : it->second;
}

app::Permission permissionOf(QWebEnginePage::Feature f) {
  switch (f) {
    case QWebEnginePage::MediaAudioCapture:
      return app::Permission::Microphone;
    case QWebEnginePage::MediaVideoCapture:
      return app::Permission::Camera;
    case QWebEnginePage::MediaAudioVideoCapture:
      return app::Permission::MicrophoneAndCamera;
    case QWebEnginePage::Notifications:
      return app::Permission::Notifications;
    case QWebEnginePage::Geolocation:
      return app::Permission::Geolocation;
    default:
      return app::Permission::Other;
  }
}

// The end of the process asked for from outside (a logout's SIGTERM, SIGINT, SIGHUP) reaches
// the event loop through a pipe, so the program ends the orderly way: the web profile writes
// what it keeps, the bridge closes its connections, the tasks end.
int gSignalPipe[2] = {-1, -1};

extern "C" void onEndSignal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<char>(sig);
  (void)!::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

// The read end of the signal pipe once the handlers are in place; -1 when they could not be.
int watchEndSignals() {
  if (gSignalPipe[0] >= 0) return gSignalPipe[0];
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction sa {};
  sa.sa_handler = onEndSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    ::sigaction(sig, &sa, nullptr);
  return gSignalPipe[0];
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "sinyal";
  }
}

void registerScheme() {
  static bool done = false;
  if (done) return;
  done = true;
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

}  // namespace

struct QtShell::Impl {
  QtShell& self;
  explicit Impl(QtShell& s) : self(s) {}

  linux_desktop::Instance instance;
  app::AppOptions opts;
  std::vector<std::string> argStore;
  std::vector<char*> argv;
  int argc = 0;
  std::unique_ptr<QApplication> app;
  QWebEngineProfile* profile = nullptr;
  SchemeHandler* scheme = nullptr;
  std::array<std::unique_ptr<ShellWindow>, 2> windows;
  std::array<app::PermissionPolicy, 2> permissions;
  bool engineQueued = false;
  std::array<std::function<bool()>, 2> closing;
  std::array<std::function<void()>, 2> shown;
  QIcon appIcon;
  QImage appIconImage;
  QSystemTrayIcon* tray = nullptr;
  std::unique_ptr<QMenu> menu;
  std::map<std::string, QAction*> actions;
  std::function<void()> trayClick;
  std::vector<std::function<void()>> started;
  bool running = false;                          // the event loop has been entered
  std::vector<std::function<void()>> beforeApp;  // timers asked for before the app existed
  QSocketNotifier* instanceNotifier = nullptr;
  std::thread::id uiThread;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  bool onUI() const { return !app || std::this_thread::get_id() == uiThread; }

  // Queues fn on the UI thread without waiting; false once the event loop is gone.
  bool post(std::function<void()> fn) {
    std::lock_guard lock(gate->mu);
    if (gate->closed || !app) return false;
    QMetaObject::invokeMethod(app.get(), std::move(fn), Qt::QueuedConnection);
    return true;
  }

  void runOnUI(const std::function<void()>& fn) {
    if (onUI()) {
      fn();
      return;
    }
    auto g = gate;
    auto done = std::make_shared<bool>(false);
    const bool queued = post([g, done, fn] {
      fn();
      std::lock_guard lock(g->mu);
      *done = true;
      g->cv.notify_all();
    });
    if (!queued) return;
    std::unique_lock lock(g->mu);
    g->cv.wait(lock, [&] { return *done || g->closed; });
  }

  template <class T>
  T onUIGet(const std::function<T()>& fn, T fallback = T{}) {
    T out = fallback;
    runOnUI([&] { out = fn(); });
    return out;
  }

  void close() {
    std::lock_guard lock(gate->mu);
    gate->closed = true;
    gate->cv.notify_all();
  }

  ShellWindow* win(Win w) { return windows[static_cast<size_t>(w)].get(); }

  // The web engine: the persistent profile and the windows' views. Started by the first event
  // loop turn after the windows are made, or at once by whoever needs a page before that.
  void startEngine() {
    if (profile) return;
    profile = new QWebEngineProfile(QStringLiteral("dovrel"));
    if (auto dir = linux_desktop::webProfileDir(); !dir.empty()) {
      profile->setPersistentStoragePath(QString::fromStdString(dir.string()));
      profile->setCachePath(QString::fromStdString((dir / "cache").string()));
    }
    scheme = new SchemeHandler(profile);
    profile->installUrlSchemeHandler(kScheme, scheme);
    profile->setNotificationPresenter([this](std::unique_ptr<QWebEngineNotification> n) {
      if (tray && tray->isVisible()) tray->showMessage(n->title(), n->message(), appIcon);
    });
    for (size_t i = 0; i < windows.size(); ++i)
      if (windows[i]) attachView(i);
  }

  void attachView(size_t i) {
    ShellWindow* win = windows[i].get();
    win->attach(profile);
    QWebEnginePage* page = win->page();
    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("dovrelWindow"),
                            new WindowControl(self, static_cast<Win>(i), *win));
    page->setWebChannel(channel);
    if (!permissions[i]) return;
    QObject::connect(
        page, &QWebEnginePage::featurePermissionRequested,
        [page, policy = permissions[i]](const QUrl& origin, QWebEnginePage::Feature f) {
          // The engine has no prompt of its own: a request left open would
          // wait forever, so what the policy leaves open is refused.
          const bool grant = policy(permissionOf(f)) == app::PermissionAnswer::Grant;
          // Answered from the event loop, not from inside the engine's request.
          QMetaObject::invokeMethod(
              page,
              [page, origin, f, grant] {
                page->setFeaturePermission(origin, f,
                                           grant ? QWebEnginePage::PermissionGrantedByUser
                                                 : QWebEnginePage::PermissionDeniedByUser);
              },
              Qt::QueuedConnection);
        });
  }

  void ensureTray() {
    if (tray) return;
    tray = new QSystemTrayIcon(appIcon, app.get());
    QObject::connect(tray, &QSystemTrayIcon::activated,
                     [this](QSystemTrayIcon::ActivationReason r) {
                       if (r == QSystemTrayIcon::Trigger && trayClick) trayClick();
                     });
  }

  void setOnTop(ShellWindow* w, bool on) {
    if (w->windowFlags().testFlag(Qt::WindowStaysOnTopHint) == on) return;
    Qt::WindowFlags flags = w->windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, on);
    if (QWindow* h = w->windowHandle()) {
      // Changing the widget's flags would hide and re-create the window: tell the window
      // system directly and keep the widget's record in step.
      w->overrideWindowFlags(flags);
      h->setFlags(flags);
    } else {
      w->setWindowFlags(flags);
    }
  }
};

QtShell::QtShell() : impl_(std::make_unique<Impl>(*this)) {}

QtShell::~QtShell() {
  impl_->close();
  // Pages go before their profile, the profile before the application.
  for (auto& w : impl_->windows)
    w.reset();
  delete impl_->tray;
  impl_->menu.reset();
  delete impl_->profile;
  impl_->app.reset();
}

bool QtShell::ClaimInstance(const std::string& instanceId,
                            const std::filesystem::path& fallbackDir) {
  return impl_->instance.claim(instanceId, fallbackDir);
}

Status QtShell::CreateApp(const app::AppOptions& opts) {
  auto& d = *impl_;
  if (d.app) return fail("uygulama zaten oluşturuldu");
  d.opts = opts;
  if (linux_desktop::preferX11())
    log::line(
        "Wayland oturumu: pencereler yerleştirilip öne getirilebilsin diye X11 (XWayland) "
        "kullanılıyor");
  if (linux_desktop::runningAsRoot()) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
  registerScheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

  // The engine reads its arguments only after --webEngineArgs.
  d.argStore = {"dovrel", "--webEngineArgs"};
  for (const auto& a : opts.browserArgs)
    d.argStore.push_back(a);
  if (!opts.disabledFeatures.empty()) {
    std::string list;
    for (const auto& f : opts.disabledFeatures)
      list += (list.empty() ? "" : ",") + f;
    d.argStore.push_back("--disable-features=" + list);
  }
  if (auto insecure = insecureOriginArg(opts.browserArgs); !insecure.empty()) {
    if (auto prefix = rendererPrefixArg(linux_desktop::executablePath(), insecure))
      d.argStore.push_back(*prefix);
    else
      log::line(
          "program yolu boşluk içeriyor: iç ağ http adresleri sayfalarda güvenli sayılmayabilir");
  }
  d.argv.clear();
  for (auto& a : d.argStore)
    d.argv.push_back(a.data());
  d.argv.push_back(nullptr);
  d.argc = static_cast<int>(d.argStore.size());

  d.app = std::make_unique<QApplication>(d.argc, d.argv.data());
  d.uiThread = std::this_thread::get_id();
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(qs(opts.name.empty() ? "Dovrel" : opts.name));
  QGuiApplication::setDesktopFileName("dovrel");
  if (!opts.iconPng.empty()) {
    d.appIconImage = QImage::fromData(reinterpret_cast<const uchar*>(opts.iconPng.data()),
                                      static_cast<int>(opts.iconPng.size()), "PNG");
    if (!d.appIconImage.isNull()) {
      d.appIcon = QIcon(QPixmap::fromImage(d.appIconImage));
      QApplication::setWindowIcon(d.appIcon);
    }
  }

  if (int fd = d.instance.listenFd(); fd >= 0) {
    d.instanceNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, d.app.get());
    QObject::connect(d.instanceNotifier, &QSocketNotifier::activated, [&d] {
      if (d.instance.acceptLaunches() > 0 && d.opts.onSecondInstance) d.opts.onSecondInstance();
    });
  }
  if (int fd = watchEndSignals(); fd >= 0) {
    // The system ends the process: no question can hold that up, so the loop ends at once.
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, d.app.get());
    QObject::connect(notifier, &QSocketNotifier::activated, [fd] {
      char sig = 0;
      bool seen = false;
      while (::read(fd, &sig, 1) == 1)
        seen = true;
      if (!seen) return;
      log::f("{} alındı: uygulama kapanıyor", signalName(sig));
      QCoreApplication::exit(0);
    });
  }
  for (auto& fn : d.beforeApp)
    fn();
  d.beforeApp.clear();
  return {};
}

void QtShell::OnStarted(std::function<void()> fn) {
  impl_->runOnUI([&] {
    if (impl_->running)
      QTimer::singleShot(0, impl_->app.get(), std::move(fn));
    else
      impl_->started.push_back(std::move(fn));
  });
}

Status QtShell::Run() {
  auto& d = *impl_;
  if (!d.app) return fail("uygulama oluşturulmadan olay döngüsü çalıştırılamaz");
  for (auto& fn : d.started)
    QTimer::singleShot(0, d.app.get(), fn);
  d.started.clear();
  const int rc = QApplication::exec();
  d.close();
  if (rc != 0) return fail("olay döngüsü " + std::to_string(rc) + " durumuyla bitti");
  return {};
}

void QtShell::Quit() {
  auto& d = *impl_;
  d.post([&d] {
    // exit, not quit: Qt 6's quit first asks every visible window to close, and the panel's
    // closing hook answers that by hiding the window and refusing, which leaves the loop
    // running. The should-quit hook has had its say; the windows have none.
    if (!d.opts.shouldQuit || d.opts.shouldQuit()) QCoreApplication::exit(0);
  });
}

void QtShell::RunOnUI(const std::function<void()>& fn) {
  impl_->runOnUI(fn);
}

app::TimerPtr QtShell::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  auto& d = *impl_;
  auto timer = std::make_shared<QtTimer>();
  auto start = [&d, timer, delay, fn = std::move(fn)] {
    QTimer::singleShot(delay, d.app.get(), [timer, fn] {
      if (timer->fire()) fn();
    });
  };
  if (!d.app)
    d.beforeApp.push_back(std::move(start));
  else if (d.onUI())
    start();
  else
    d.post(std::move(start));
  return timer;
}

bool QtShell::SystemDark() {
  if (auto dark = linux_desktop::portalDark()) return *dark;
  return impl_->onUIGet<bool>(
      [] { return QGuiApplication::palette().color(QPalette::Window).lightness() < 128; });
}

std::optional<app::Rect> QtShell::PrimaryWorkArea() {
  return impl_->onUIGet<std::optional<app::Rect>>([]() -> std::optional<app::Rect> {
    QScreen* s = QGuiApplication::primaryScreen();
    if (!s) return std::nullopt;
    const QRect r = s->availableGeometry();
    return app::Rect{r.x(), r.y(), r.width(), r.height()};
  });
}

std::optional<std::string> QtShell::CheckURL(const std::string& url) {
  return app::checkURL(url);
}

Status QtShell::OpenURL(const std::string& url) {
  return impl_->onUIGet<Status>([&]() -> Status {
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
  return impl_->onUIGet<int>(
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
  return d.onUIGet<Status>([&]() -> Status {
    const auto i = static_cast<size_t>(w);
    auto win = std::make_unique<ShellWindow>(opts);
    win->closing = [&d, i] { return d.closing[i] && d.closing[i](); };
    win->shown = [&d, i] {
      if (d.shown[i]) d.shown[i]();
    };
    if (!d.appIcon.isNull()) win->setWindowIcon(d.appIcon);
    d.permissions[i] = opts.permissions;
    d.windows[i] = std::move(win);
    SetBackground(w, opts.background);
    if (!opts.url.empty()) SetURL(w, opts.url);
    if (!opts.hidden) d.windows[i]->show();
    if (d.profile) {
      d.attachView(i);
    } else if (!d.engineQueued) {
      d.engineQueued = true;
      QTimer::singleShot(0, d.app.get(), [&d] { d.startEngine(); });
    }
    return {};
  });
}

void QtShell::OnClosing(Win w, std::function<bool()> fn) {
  impl_->runOnUI([&] { impl_->closing[static_cast<size_t>(w)] = std::move(fn); });
}

void QtShell::OnShown(Win w, std::function<void()> fn) {
  impl_->runOnUI([&] { impl_->shown[static_cast<size_t>(w)] = std::move(fn); });
}

void QtShell::Show(Win w) {
  impl_->runOnUI([&] {
    if (auto* win = impl_->win(w)) win->show();
  });
}

void QtShell::Hide(Win w) {
  impl_->runOnUI([&] {
    if (auto* win = impl_->win(w)) win->hide();
  });
}

bool QtShell::Visible(Win w) {
  return impl_->onUIGet<bool>([&] {
    auto* win = impl_->win(w);
    return win && win->isVisible();
  });
}

bool QtShell::Minimised(Win w) {
  return impl_->onUIGet<bool>([&] {
    auto* win = impl_->win(w);
    return win && win->isMinimized();
  });
}

void QtShell::Minimise(Win w) {
  impl_->runOnUI([&] {
    if (auto* win = impl_->win(w)) win->showMinimized();
  });
}

void QtShell::Restore(Win w) {
  impl_->runOnUI([&] {
    auto* win = impl_->win(w);
    if (!win) return;
    if (win->isMinimized()) win->setWindowState(win->windowState() & ~Qt::WindowMinimized);
    win->show();
  });
}

void QtShell::ToggleMaximise(Win w) {
  impl_->runOnUI([&] {
    auto* win = impl_->win(w);
    if (!win) return;
    if (win->isMaximized())
      win->showNormal();
    else
      win->showMaximized();
  });
}

void QtShell::Focus(Win w) {
  impl_->runOnUI([&] {
    auto* win = impl_->win(w);
    if (!win) return;
    win->activateWindow();
    if (win->view()) win->view()->setFocus();
  });
}

app::Rect QtShell::Bounds(Win w) {
  return impl_->onUIGet<app::Rect>([&] {
    auto* win = impl_->win(w);
    if (!win) return app::Rect{};
    const QRect r = win->geometry();
    return app::Rect{r.x(), r.y(), r.width(), r.height()};
  });
}

void QtShell::SetBounds(Win w, app::Rect r) {
  impl_->runOnUI([&] {
    auto* win = impl_->win(w);
    if (!win || r.width <= 0 || r.height <= 0) return;
    if (!win->resizable()) win->setFixedSize(r.width, r.height);
    win->setGeometry(r.x, r.y, r.width, r.height);
  });
}

std::string QtShell::URL(Win w) {
  return impl_->onUIGet<std::string>([&] {
    auto* win = impl_->win(w);
    return win ? win->url().toString(QUrl::FullyEncoded).toStdString() : std::string();
  });
}

void QtShell::SetURL(Win w, const std::string& url) {
  impl_->runOnUI([&] {
    auto* win = impl_->win(w);
    if (!win) return;
    win->setUrl(QUrl(kOrigin).resolved(QUrl(qs(url))));
  });
}

void QtShell::SetBackground(Win w, app::Rgba c) {
  impl_->runOnUI([&] {
    auto* win = impl_->win(w);
    if (!win || c == app::Rgba{}) return;
    win->setBackground(QColor(c.r, c.g, c.b, c.a));
  });
}

void QtShell::SetAlwaysOnTop(Win w, bool on) {
  impl_->runOnUI([&] {
    if (auto* win = impl_->win(w)) impl_->setOnTop(win, on);
  });
}

void QtShell::Bring(Win w, bool keepOnTop) {
  impl_->runOnUI([&] {
    auto* win = impl_->win(w);
    if (!win) return;
    if (win->isMinimized()) win->setWindowState(win->windowState() & ~Qt::WindowMinimized);
    win->show();
    impl_->setOnTop(win, keepOnTop);
    win->raise();
    win->activateWindow();
    if (QWindow* h = win->windowHandle()) {
      h->requestActivate();
      // Window managers that prevent focus stealing let the requests above through only for
      // the window the user works in: ask again as a pager would.
      x11::bringToFront(h, keepOnTop);
    }
  });
}

void QtShell::StartMove(Win w) {
  impl_->runOnUI([&] {
    auto* win = impl_->win(w);
    if (win && win->windowHandle()) win->windowHandle()->startSystemMove();
  });
}

void QtShell::StartResize(Win w, const std::string& edge) {
  const Qt::Edges edges = edgesOf(edge);
  if (!edges) return;
  impl_->runOnUI([&] {
    auto* win = impl_->win(w);
    if (win && win->windowHandle()) win->windowHandle()->startSystemResize(edges);
  });
}

void QtShell::Repaint(Win w) {
  impl_->runOnUI([&] {
    auto* win = impl_->win(w);
    if (!win) return;
    win->repaint();
    if (win->view()) win->view()->update();
  });
}

Status QtShell::SetOverlay(Win w, const std::string& png) {
  const QImage badge = fromPng(png);
  if (!png.empty() && badge.isNull()) return fail("rozet görüntüsü bozuk");
  impl_->runOnUI([&] {
    auto& d = *impl_;
    auto* win = d.win(w);
    if (!win) return;
    if (badge.isNull()) {
      win->setWindowIcon(d.appIcon);
      return;
    }
    QImage canvas = d.appIconImage.isNull()
                        ? QImage(256, 256, QImage::Format_ARGB32_Premultiplied)
                        : d.appIconImage.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (d.appIconImage.isNull()) canvas.fill(Qt::transparent);
    const QImage scaled = badge.scaled(canvas.width() / 2, canvas.height() / 2, Qt::KeepAspectRatio,
                                       Qt::SmoothTransformation);
    QPainter p(&canvas);
    p.drawImage(canvas.width() - scaled.width(), canvas.height() - scaled.height(), scaled);
    p.end();
    win->setWindowIcon(QIcon(QPixmap::fromImage(canvas)));
  });
  return {};
}

Status QtShell::SetLauncherBadge(const app::LauncherBadge& b) {
  return linux_desktop::sendLauncherBadge(b.count, b.countVisible, b.urgent);
}

bool QtShell::TrayAvailable() {
  return impl_->onUIGet<bool>([] { return QSystemTrayIcon::isSystemTrayAvailable(); });
}

void QtShell::SetTrayIcon(const std::string& png) {
  const QImage img = fromPng(png);
  impl_->runOnUI([&] {
    impl_->ensureTray();
    impl_->tray->setIcon(img.isNull() ? impl_->appIcon : QIcon(QPixmap::fromImage(img)));
  });
}

void QtShell::SetTrayTooltip(const std::string& text) {
  impl_->runOnUI([&] {
    impl_->ensureTray();
    impl_->tray->setToolTip(qs(text));
  });
}

void QtShell::SetTrayMenu(std::vector<app::MenuItem> items) {
  impl_->runOnUI([&] {
    auto& d = *impl_;
    d.ensureTray();
    auto menu = std::make_unique<QMenu>();
    d.actions.clear();
    for (auto& item : items) {
      if (item.kind == app::MenuItem::Kind::Separator) {
        menu->addSeparator();
        continue;
      }
      QAction* a = menu->addAction(qs(item.text));
      a->setEnabled(item.enabled);
      if (item.kind == app::MenuItem::Kind::Check) {
        a->setCheckable(true);
        a->setChecked(item.checked);
      }
      if (!item.id.empty()) d.actions[item.id] = a;
      if (item.action)
        QObject::connect(a, &QAction::triggered, [fn = item.action](bool checked) {
          // Actions may wait (for the UI thread among others): never on the UI thread.
          std::thread([fn, checked] { fn(checked); }).detach();
        });
    }
    d.tray->setContextMenu(menu.get());
    d.menu = std::move(menu);
  });
}

void QtShell::SetChecked(const std::string& id, bool on) {
  impl_->runOnUI([&] {
    auto it = impl_->actions.find(id);
    if (it != impl_->actions.end()) it->second->setChecked(on);
  });
}

void QtShell::OnTrayClick(std::function<void()> fn) {
  impl_->runOnUI([&] { impl_->trayClick = std::move(fn); });
}

void QtShell::ShowTray() {
  impl_->runOnUI([&] {
    impl_->ensureTray();
    impl_->tray->show();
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

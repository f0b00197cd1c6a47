#include "app/startup.hpp"

#include <cstdio>
#include <ctime>
#include <future>

#include "app/args.hpp"
#include "app/badges.hpp"
#include "app/call_window.hpp"
#include "app/dial.hpp"
#include "app/hooks.hpp"
#include "app/install.hpp"
#include "app/listening.hpp"
#include "app/names.hpp"
#include "app/notifications.hpp"
#include "app/page_rules.hpp"
#include "app/panel.hpp"
#include "app/problems.hpp"
#include "app/quit.hpp"
#include "app/sync.hpp"
#include "app/tray.hpp"
#include "app/upkeep.hpp"
#include "app/welcome.hpp"
#include "config/current.hpp"
#include "dist/release.hpp"
#include "dovrel/build_settings.hpp"
#include "updater/process.hpp"
#include "updater/selfinstall.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace dovrel::app {
namespace {

constexpr const char* kInstanceId = "com.kestrane.dovrel";

// A fatal exit, status 1: the error in the log and on the standard error stream, and, where a
// display is available, in a dialog that names the log.
int fatalExit(Shell& shell, const std::filesystem::path& logFile, const Error& e) {
  log::line(e.text());
  // Until the log file is open the log is the standard error stream itself.
  if (!logFile.empty()) {
    const std::string line = log::stamp(std::time(nullptr)) + " " + e.text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  std::string text = e.text();
  if (!logFile.empty()) text += "\n\nAyrıntılar günlük dosyasında: " + logFile.string();
  shell.ShowFatal("Dovrel başlatılamadı", text);
  return 1;
}

// The port part of a "host:port" address.
std::string portOf(const std::string& addr) {
  const auto colon = addr.rfind(':');
  return colon == std::string::npos ? std::string() : addr.substr(colon + 1);
}

}  // namespace

// The timers of a hidden page are slowed down as the engine does by default (once a second, and
// to once a minute after five minutes hidden): what a page in the tray must react to comes over
// its WebSocket, whose messages are not held back. The renderers keep their priority, so that a
// ring reaches the hidden call window's page at once.
std::vector<std::string> browserArgs(const std::vector<std::string>& insecureOrigins) {
  std::vector<std::string> args{
      "--disable-renderer-backgrounding",
      "--disable-backgrounding-occluded-windows",
      "--autoplay-policy=no-user-gesture-required",
      // The engine's own logging (its "ERROR:" lines on the terminal, from every process of it)
      // is for its developers: only a fatal line is kept. What an operator needs, a page process
      // that ended among it, is in the program's own log; "--webEngineArgs --log-level=0" after
      // the program's options brings the engine's lines back for a support engineer.
      "--log-level=3",
  };
  if (!insecureOrigins.empty()) {
    args.push_back("--unsafely-treat-insecure-origin-as-secure=" +
                   text::join(insecureOrigins, ","));
  }
  return args;
}

namespace {

// What the steps of the start-up share.
struct Start {
  Start(const std::vector<std::string>& a, Shell& sh, const Deps& de)
      : argv(a), shell(sh), deps(de) {}

  const std::vector<std::string>& argv;
  Shell& shell;
  const Deps& deps;
  std::filesystem::path logFile;  // once the log is written there
  std::filesystem::path dir;      // the settings folder
  std::string link;               // a link to dial that came with the launch
  std::unique_ptr<Desktop> desktop;
  std::future<Result<std::optional<session::Session>>> savedRead;
  Result<std::optional<session::Session>> saved = std::nullopt;
  AppOptions app;
  config::Prefs prefs;

  Desktop& d() { return *desktop; }
  int fatal(const Error& e) { return fatalExit(shell, logFile, e); }
};

// A step of the start-up: none to go on, or the process's exit status.
using Step = std::optional<int> (*)(Start&);

std::optional<int> waitForPredecessors(Start& s) {
  // The executable's path as it is now: a restart after an update finds the new file there.
  (void)updater::executablePath();
  for (int pid : waitPids(s.argv))
    updater::WaitForPid(pid);
  return std::nullopt;
}

std::optional<int> openSettingsFolder(Start& s) {
  if (s.deps.configDir) {
    s.dir = *s.deps.configDir;
  } else {
    auto d = config::Dir();
    if (!d) return s.fatal(d.error());
    s.dir = *d;
  }
  (void)files::makeDirs(s.dir, 0700);
  return std::nullopt;
}

// A second launch hands over to the running instance before it touches the log, with the link
// to dial when it was given one.
std::optional<int> handOverToRunningInstance(Start& s) {
  s.link = dialLinkArg(s.argv);
  const bool quitAsked = hasArg(s.argv, kQuitFlag);
  if (quitAsked)
    s.shell.SetLaunchLink(kQuitLaunchLine);
  else if (!s.link.empty())
    s.shell.SetLaunchLink(s.link);
  if (!s.shell.ClaimInstance(kInstanceId, s.dir)) return 0;
  if (quitAsked) return 0;  // no instance runs: nothing to quit
  return std::nullopt;
}

std::optional<int> openLog(Start& s) {
  if (log::openFile(s.dir / "dovrel.log")) s.logFile = s.dir / "dovrel.log";
  s.desktop = std::make_unique<Desktop>(s.shell);
  Desktop& d = s.d();
  d.sync.relaunchArgs = s.deps.relaunchArgs;
  if (s.deps.syncPeriod) d.sync.period = *s.deps.syncPeriod;
  d.ops = s.deps.ops ? *s.deps.ops : defaultOps();
  d.version = s.deps.version.value_or(build::kVersion);
  d.dir = s.dir;
  log::f("Dovrel {} başlıyor, ayar dizini: {}", d.version, s.dir.string());
  return std::nullopt;
}

// The saved session, read while the application object is made: the credential store may take
// a while to answer (a keyring started on demand), and the engine needs its gateway's origin
// only when it starts. Read once: nothing writes it before the hub exists.
std::optional<int> readSavedSession(Start& s) {
  s.savedRead =
      std::async(std::launch::async, [store = s.d().ops.store] { return session::Load(*store); });
  return std::nullopt;
}

// What an earlier update left behind.
std::optional<int> cleanUpdates(Start& s) {
  Desktop& d = s.d();
  d.upd = std::make_unique<updater::Updater>();
  d.upd->Dir = s.dir / "updates";
  d.upd->Current = d.version;
  d.upd->Cleanup();
  return std::nullopt;
}

std::optional<int> loadConfiguration(Start& s) {
  Desktop& d = s.d();
  auto base = config::Load(s.dir);
  if (!base) return s.fatal(base.error());
  d.base = *base;
  config::publish(std::make_shared<const config::Config>(d.base.WithManaged(d.base.LoadManaged())));
  d.listenAddr = s.deps.listen.value_or(config::cfg()->Listen);
  return std::nullopt;
}

std::optional<int> loadCertificate(Start& s) {
  Desktop& d = s.d();
  const auto [crt, key] = s.deps.certPaths ? *s.deps.certPaths : [&] {
    const auto [c, k] = d.base.CertPaths();
    return std::pair<std::filesystem::path, std::filesystem::path>(c, k);
  }();
  d.certs = dist::NewCertStore(crt, key);
  if (auto st = d.certs->Load(); !st) {
    log::f(
        "yerel sertifika yok ya da okunamadı ({}) — sunucudan istenecek; 127.0.0.1 bağlantısı "
        "çalışır",
        st.error().text());
  } else {
    log::f("yerel sertifika yüklendi (bitiş {})", text::dayText(d.certs->NotAfter()));
  }
  return std::nullopt;
}

// The bridge's address for the program's own pages, and the page key.
std::optional<int> makePageKey(Start& s) {
  Desktop& d = s.d();
  d.wsURL =
      "ws://127.0.0.1:" + (s.deps.listen ? portOf(*s.deps.listen) : config::cfg()->Port()) + "/ws";
  if (s.deps.pageKey) {
    d.pageKey = *s.deps.pageKey;
  } else {
    auto k = d.ops.randomKey();
    if (!k) return s.fatal(k.error());
    d.pageKey = *k;
  }
  return std::nullopt;
}

std::optional<int> createApplication(Start& s) {
  Desktop& d = s.d();
  AppOptions& app = s.app;
  app.name = "Dovrel";
  app.description = "Dovrel operatör paneli";
  app.iconPng = s.shell.Asset("icon-256.png");
  app.instanceId = kInstanceId;
  app.disabledFeatures = {"CalculateNativeWinOcclusion"};
  app.onSecondInstance = [&d] { showWindow(d); };
  app.onLaunchLine = [&d](const std::string& line) { onLaunchLine(d, line); };
  app.shouldQuit = [&d] { return quitHook(d); };
  if (auto st = s.shell.CreateApp(app); !st) return s.fatal(st.error());
  return std::nullopt;
}

// Browser arguments, with the plain-http local origins made secure (the saved session's gateway
// among them), before the first window starts the engine.
std::optional<int> giveBrowserArgs(Start& s) {
  Desktop& d = s.d();
  s.saved = s.savedRead.get();
  std::vector<std::string> extra;
  if (s.saved && *s.saved) extra.push_back((*s.saved)->BaseURL);
  const auto insecure = config::cfg()->InsecureLocalOrigins(extra);
  d.secureAtStart.insert(insecure.begin(), insecure.end());
  if (!insecure.empty()) {
    log::f("iç ağ http adresleri güvenli sayılıyor (mikrofon için): {}",
           text::join(insecure, ", "));
  }
  auto engineArgs = browserArgs(insecure);
  // The pages' prefers-color-scheme is the desktop's preference (the engine reads it once).
  if (s.shell.SystemDark()) engineArgs.emplace_back(kDarkPagesArg);
  for (auto& a : webEngineArgs(s.argv))
    engineArgs.push_back(std::move(a));
  s.shell.SetBrowserArgs(std::move(engineArgs));
  if (!d.ops.selfInstall) {
    d.ops.selfInstall = [icon = s.app.iconPng] { return updater::InstallCopy({{}, icon}); };
  }
  if (!d.ops.relaunch) d.ops.relaunch = defaultOps().relaunch;
  return std::nullopt;
}

// The preferences, read once for the whole run, and the two windows.
std::optional<int> createWindows(Start& s) {
  Desktop& d = s.d();
  d.prefs.open(s.dir);
  s.prefs = d.prefs.get();
  if (auto st = s.shell.CreateWindow(
          Win::Panel, panelOptions(d, welcomeURL(), initialBackground(s.prefs.Theme)));
      !st) {
    return s.fatal(st.error());
  }
  s.shell.OnClosing(Win::Panel, [&d] { return onPanelClosing(d); });
  if (auto st = s.shell.CreateWindow(Win::Call, callOptions(d, s.prefs.CallOnTop)); !st) {
    return s.fatal(st.error());
  }
  s.shell.OnClosing(Win::Call, [&d] { return onCallClosing(d); });
  watchPages(d);
  return std::nullopt;
}

// The page loader and the update installer.
std::optional<int> makeLoaderAndUpdater(Start& s) {
  Desktop& d = s.d();
  d.loader = bridge::NewPageLoader(panelLoad(d));
  auto releaseKey = dist::buildKey(s.deps.releaseKey ? *s.deps.releaseKey : build::kReleaseKey);
  if (!releaseKey) return s.fatal(releaseKey.error());
  d.upd->Key = *releaseKey;
  d.upd->InCall = [&d] { return d.hub && d.hub->InCall(); };
  d.upd->Quit = [&d](Successor next) { quitInto(d, std::move(next)); };
  d.upd->Notify = [&shell = s.shell](const std::string& text) { shell.SetTrayTooltip(text); };
  return std::nullopt;
}

// Badges and desktop notifications, and the hub.
std::optional<int> makeHub(Start& s) {
  Desktop& d = s.d();
  setupBadges(d);
  setupNotices(d);
  bridge::Hooks hooks = makeHooks(d);
  if (s.deps.decorateHooks) s.deps.decorateHooks(hooks);
  d.hub = newBridgeHub(d.pageKey, std::move(hooks), s.deps.bridge);
  return std::nullopt;
}

std::optional<int> useSavedSession(Start& s) {
  Desktop& d = s.d();
  if (!s.saved) {
    log::f("kayıtlı oturum okunamadı: {}", s.saved.error().text());
  } else if (!*s.saved) {
    log::line("kayıtlı oturum yok: CRM'den eşleşme bekleniyor");
  } else if (const auto& rec = **s.saved; config::cfg()->AllowedGateway(rec.BaseURL)) {
    log::f("kayıtlı oturum: firma={} operatör={}", rec.Uniq, rec.AgentID);
    d.hub->SetSession(rec);
    refreshWelcome(d);  // paired: the welcome page waits for the panel, not for a pairing
    // The panel page is loaded once the listener listens (below).
    d.spawn([&d] { syncDist(d, "açılış", {}); });
  } else {
    log::f("kayıtlı oturumun gateway'i listede yok: {}", rec.BaseURL);
  }
  return std::nullopt;
}

// The periodic sync and the heap's upkeep.
std::optional<int> startTasks(Start& s) {
  Desktop& d = s.d();
  d.spawn([&d] { syncPeriodically(d); });
  d.spawn([&d] { upkeepPeriodically(d); });
  return std::nullopt;
}

// The tray, before the listener: counts that a page reports at once must not be overwritten by
// the plain icon.
std::optional<int> showTray(Start& s) {
  Desktop& d = s.d();
  s.shell.SetTrayIcon(d.badges->PlainTray());
  setupTray(d, s.prefs.CallOnTop);
  return std::nullopt;
}

std::optional<int> startListener(Start& s) {
  Desktop& d = s.d();
  auto tls = std::make_shared<const dist::TLSConfig>(d.certs->TLSConfig());
  // The program's own pages get the page key only once the listener listens: a port held by
  // another process must get neither the key nor a page's connection.
  BridgeOptions opts = s.deps.bridge;
  opts.serve.onListening = [&d, onListening = s.deps.onListening](std::uint16_t port) {
    onBridgeListening(d);
    if (onListening) onListening(d.listenAddr, port, d.pageKey);
  };
  d.spawn([&d, tls, opts] {
    listenUntilStopped(
        d, [&] { return serveBridge(d.stop.context(), *d.hub, d.listenAddr, tls, opts); });
  });
  return std::nullopt;
}

// What runs once the application has started.
std::optional<int> whenStarted(Start& s) {
  Desktop& d = s.d();
  const bool installed = hasArg(s.argv, "--installed");
  const bool storeFailed = !s.saved;
  const bool showPanel = hasArg(s.argv, kShowPanelFlag);
  s.shell.OnStarted([&d, installed, link = s.link, storeFailed, showPanel] {
    d.spawn([&d, storeFailed] { sayStartProblems(d, storeFailed); });
    // A day-long process: the web engine's large passing blocks keep pages of their own, which
    // go back to the system when freed, rather than settle in the heap. Only from here on: each
    // such block then costs a mapping of its own, faulted in and cleared page by page, which
    // before the first page had loaded took a third of the UI thread's time.
    if (d.ops.keepLargeBlocksApart) d.ops.keepLargeBlocksApart();
    d.spawn([&d, installed] {
      // What the start-up's large blocks left free in the heap goes back to the system.
      if (d.ops.releaseHeap) d.ops.releaseHeap();
      onAppStarted(d, installed);
    });
    if (!link.empty()) dialWhenReady(d, link);
    if (showPanel) showWindow(d);
  });
  return std::nullopt;
}

std::optional<int> runEventLoop(Start& s) {
  if (auto st = s.shell.Run(); !st) return s.fatal(st.error());
  return 0;
}

// The start-up, in order.
constexpr Step kSteps[] = {
    waitForPredecessors,
    openSettingsFolder,
    handOverToRunningInstance,
    openLog,
    readSavedSession,
    cleanUpdates,
    loadConfiguration,
    loadCertificate,
    makePageKey,
    createApplication,
    giveBrowserArgs,
    createWindows,
    makeLoaderAndUpdater,
    makeHub,
    useSavedSession,
    startTasks,
    showTray,
    startListener,
    whenStarted,
    runEventLoop,
};

}  // namespace

int runDesktop(const std::vector<std::string>& argv, Shell& shell, const Deps& deps) {
  Start start(argv, shell, deps);
  for (Step step : kSteps)
    if (auto status = step(start)) return *status;
  return 0;
}

}  // namespace dovrel::app

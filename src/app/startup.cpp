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

int runDesktop(const std::vector<std::string>& argv, Shell& shell, const Deps& deps) {
  std::filesystem::path logFile;  // once the log is written there
  const auto fatal = [&](const Error& e) { return fatalExit(shell, logFile, e); };

  // The executable's path as it is now: a restart after an update finds the new file there.
  (void)updater::executablePath();

  // Predecessors to wait for.
  for (int pid : waitPids(argv))
    updater::WaitForPid(pid);

  // The settings folder.
  std::filesystem::path dir;
  if (deps.configDir) {
    dir = *deps.configDir;
  } else {
    auto d = config::Dir();
    if (!d) return fatal(d.error());
    dir = *d;
  }
  (void)files::makeDirs(dir, 0700);

  // A second launch hands over to the running instance before it touches the log, with the
  // link to dial when it was given one.
  const std::string link = dialLinkArg(argv);
  const bool quitAsked = hasArg(argv, kQuitFlag);
  if (quitAsked)
    shell.SetLaunchLink(kQuitLaunchLine);
  else if (!link.empty())
    shell.SetLaunchLink(link);
  if (!shell.ClaimInstance(kInstanceId, dir)) return 0;
  if (quitAsked) return 0;  // no instance runs: nothing to quit

  // The log.
  if (log::openFile(dir / "dovrel.log")) logFile = dir / "dovrel.log";
  Desktop d(shell);
  d.sync.relaunchArgs = deps.relaunchArgs;
  if (deps.syncPeriod) d.sync.period = *deps.syncPeriod;
  d.ops = deps.ops ? *deps.ops : defaultOps();
  d.version = deps.version.value_or(build::kVersion);
  d.dir = dir;
  log::f("Dovrel {} başlıyor, ayar dizini: {}", d.version, dir.string());

  // The saved session, read while the application object is made: the credential store may
  // take a while to answer (a keyring started on demand), and the engine needs its gateway's
  // origin only when it starts. Read once: nothing writes it before the hub exists.
  auto savedRead =
      std::async(std::launch::async, [store = d.ops.store] { return session::Load(*store); });

  // What an earlier update left behind.
  d.upd = std::make_unique<updater::Updater>();
  d.upd->Dir = dir / "updates";
  d.upd->Current = d.version;
  d.upd->Cleanup();

  // Configuration.
  auto base = config::Load(dir);
  if (!base) return fatal(base.error());
  d.base = *base;
  config::publish(std::make_shared<const config::Config>(d.base.WithManaged(d.base.LoadManaged())));
  d.listenAddr = deps.listen.value_or(config::cfg()->Listen);

  // The local certificate.
  const auto [crt, key] = deps.certPaths ? *deps.certPaths : [&] {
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

  // The bridge's address for the program's own pages.
  d.wsURL =
      "ws://127.0.0.1:" + (deps.listen ? portOf(*deps.listen) : config::cfg()->Port()) + "/ws";

  // The page key.
  if (deps.pageKey) {
    d.pageKey = *deps.pageKey;
  } else {
    auto k = d.ops.randomKey();
    if (!k) return fatal(k.error());
    d.pageKey = *k;
  }

  // The application.
  AppOptions app;
  app.name = "Dovrel";
  app.description = "Dovrel operatör paneli";
  app.iconPng = shell.Asset("icon-256.png");
  app.instanceId = kInstanceId;
  app.disabledFeatures = {"CalculateNativeWinOcclusion"};
  app.onSecondInstance = [&d] { showWindow(d); };
  app.onLaunchLine = [&d](const std::string& line) { onLaunchLine(d, line); };
  app.shouldQuit = [&d] { return quitHook(d); };
  if (auto st = shell.CreateApp(app); !st) return fatal(st.error());

  // Browser arguments, with the plain-http local origins made secure (the saved session's
  // gateway among them), before the first window starts the engine.
  const auto saved = savedRead.get();
  std::vector<std::string> extra;
  if (saved && *saved) extra.push_back((*saved)->BaseURL);
  const auto insecure = config::cfg()->InsecureLocalOrigins(extra);
  d.secureAtStart.insert(insecure.begin(), insecure.end());
  if (!insecure.empty()) {
    log::f("iç ağ http adresleri güvenli sayılıyor (mikrofon için): {}",
           text::join(insecure, ", "));
  }
  auto engineArgs = browserArgs(insecure);
  // The pages' prefers-color-scheme is the desktop's preference (the engine reads it once).
  if (shell.SystemDark()) engineArgs.emplace_back(kDarkPagesArg);
  for (auto& a : webEngineArgs(argv))
    engineArgs.push_back(std::move(a));
  shell.SetBrowserArgs(std::move(engineArgs));
  if (!d.ops.selfInstall) {
    d.ops.selfInstall = [icon = app.iconPng] { return updater::InstallCopy({{}, icon}); };
  }
  if (!d.ops.relaunch) d.ops.relaunch = defaultOps().relaunch;

  // The preferences, read once for the whole run.
  d.prefs.open(dir);
  const config::Prefs prefs = d.prefs.get();

  // The two windows.
  if (auto st = shell.CreateWindow(Win::Panel,
                                   panelOptions(d, welcomeURL(), initialBackground(prefs.Theme)));
      !st) {
    return fatal(st.error());
  }
  shell.OnClosing(Win::Panel, [&d] { return onPanelClosing(d); });
  if (auto st = shell.CreateWindow(Win::Call, callOptions(d, prefs.CallOnTop)); !st) {
    return fatal(st.error());
  }
  shell.OnClosing(Win::Call, [&d] { return onCallClosing(d); });
  watchPages(d);

  // The page loader.
  d.loader = bridge::NewPageLoader(panelLoad(d));

  // The update installer.
  auto releaseKey = dist::buildKey(deps.releaseKey ? *deps.releaseKey : build::kReleaseKey);
  if (!releaseKey) return fatal(releaseKey.error());
  d.upd->Key = *releaseKey;
  d.upd->InCall = [&d] { return d.hub && d.hub->InCall(); };
  d.upd->Quit = [&d](Successor next) { quitInto(d, std::move(next)); };
  d.upd->Notify = [&shell](const std::string& text) { shell.SetTrayTooltip(text); };

  // Badges and desktop notifications.
  setupBadges(d);
  setupNotices(d);

  // The hub.
  bridge::Hooks hooks = makeHooks(d);
  if (deps.decorateHooks) deps.decorateHooks(hooks);
  d.hub = newBridgeHub(d.pageKey, std::move(hooks), deps.bridge);

  // The saved session.
  if (!saved) {
    log::f("kayıtlı oturum okunamadı: {}", saved.error().text());
  } else if (!*saved) {
    log::line("kayıtlı oturum yok: CRM'den eşleşme bekleniyor");
  } else if (const auto& s = **saved; config::cfg()->AllowedGateway(s.BaseURL)) {
    log::f("kayıtlı oturum: firma={} operatör={}", s.Uniq, s.AgentID);
    d.hub->SetSession(s);
    refreshWelcome(d);  // paired: the welcome page waits for the panel, not for a pairing
    // The panel page is loaded once the listener listens (below).
    d.spawn([&d] { syncDist(d, "açılış", {}); });
  } else {
    log::f("kayıtlı oturumun gateway'i listede yok: {}", s.BaseURL);
  }

  // The periodic sync.
  d.spawn([&d] { syncPeriodically(d); });
  d.spawn([&d] { upkeepPeriodically(d); });

  // The tray, before the listener: counts that a page reports at once must not be
  // overwritten by the plain icon.
  shell.SetTrayIcon(d.badges->PlainTray());
  setupTray(d, prefs.CallOnTop);

  // The listener.
  auto tls = std::make_shared<const dist::TLSConfig>(d.certs->TLSConfig());
  // The program's own pages get the page key only once the listener listens: a port held by
  // another process must get neither the key nor a page's connection.
  BridgeOptions opts = deps.bridge;
  opts.serve.onListening = [&d, onListening = deps.onListening](std::uint16_t port) {
    onBridgeListening(d);
    if (onListening) onListening(d.listenAddr, port, d.pageKey);
  };
  d.spawn([&d, tls, opts] {
    listenUntilStopped(
        d, [&] { return serveBridge(d.stop.context(), *d.hub, d.listenAddr, tls, opts); });
  });

  // Once the application has started.
  const bool installed = hasArg(argv, "--installed");
  const bool storeFailed = !saved;
  const bool showPanel = hasArg(argv, kShowPanelFlag);
  shell.OnStarted([&d, installed, link, storeFailed, showPanel] {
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

  // The event loop.
  if (auto st = shell.Run(); !st) return fatal(st.error());
  return 0;
}

}  // namespace dovrel::app

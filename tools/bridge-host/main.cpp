// bridge-host: the program's controller on a shell without a screen. It starts as the program
// does (configuration, certificate, hub, listener, saved session, syncs) and prints every hook
// call and every shell operation to standard output as one JSON line, so that benchmarks, page
// tests and protocol checks can drive the bridge and watch what it asks of the desktop.
//
//   bridge-host [--config-dir DIR] [--listen ADDR] [--page-key KEY] [--cert FILE --key FILE]
//               [--keyring] [--answer N] [--quiet]
//
// Standard output, one JSON object per line:
//   {"event":"listening","listen":ADDR,"port":N,"page_key":KEY,"ws_url":"ws://127.0.0.1:N/ws"}
//   {"hook":NAME,"args":[...]}       for each hook call, arguments in their order
//   {"shell":OP,"args":[...]}        for each shell operation (windows, tray, dialogs)
// With --quiet only the "listening" line is printed: the benchmarks measure the bridge without a
// flushed line for every call it makes (the program itself prints none).
// The saved session stays in memory unless --keyring asks for the Secret Service. Dialogs are
// answered with button N (default: the dialog's cancel button). The process log goes to the
// settings folder's "dovrel.log". SIGINT or SIGTERM stops it with status 0. A restart (after a
// new listen port from the server) starts the host again with the same flags.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value_from.hpp>
#include "app/startup.hpp"
#include "bridge/hub.hpp"
#include "headless/headless_shell.hpp"

#include "util/json.hpp"

namespace {

using namespace dovrel;
using Json = jsonutil::Json;

struct Flags {
  std::optional<std::string> configDir, listen, pageKey, cert, key, answer;
  bool keyring = false;
  bool quiet = false;
};

const char* kUsage =
    "kullanım: bridge-host [--config-dir DIZIN] [--listen ADRES] [--page-key ANAHTAR] "
    "[--cert DOSYA --key DOSYA] [--keyring] [--answer N] [--quiet]\n";

std::optional<Flags> parseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keyring" || a == "--quiet") {
      (a == "--keyring" ? f.keyring : f.quiet) = true;
      continue;
    }
    std::optional<std::string>* slot = nullptr;
    if (a == "--config-dir") slot = &f.configDir;
    if (a == "--listen") slot = &f.listen;
    if (a == "--page-key") slot = &f.pageKey;
    if (a == "--cert") slot = &f.cert;
    if (a == "--key") slot = &f.key;
    if (a == "--answer") slot = &f.answer;
    // The program's own flags.
    if (a == "--installed") continue;
    if (a == "--wait-pid") {
      ++i;
      continue;
    }
    if (!slot || i + 1 >= argc) return std::nullopt;
    *slot = argv[++i];
  }
  if (f.cert.has_value() != f.key.has_value()) return std::nullopt;
  return f;
}

// One JSON line on standard output at a time, flushed at once.
void emit(const Json& j) {
  static std::mutex mu;
  const std::string line = jsonutil::compact(j);
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Hook arguments as JSON; a session as it may be shown, everything but the token.
Json arg(const session::Session& s) {
  Json j = session::toJson(s);
  j.as_object().erase("token");
  return j;
}
Json arg(const boost::urls::url& u) {
  return Json(std::string_view(u.buffer()));
}
template <class T>
Json arg(const T& v) {
  return boost::json::value_from(v);
}

// Wraps a hook so that each call is printed before it runs. Context arguments are left out.
template <class R, class... A>
void report(const char* name, std::function<R(A...)>& fn) {
  if (!fn) return;
  fn = [name, inner = std::move(fn)](A... a) -> R {
    jsonutil::Array args;
    (
        [&] {
          if constexpr (!std::is_same_v<std::decay_t<A>, Context>) args.push_back(arg(a));
        }(),
        ...);
    emit(Json{{"hook", name}, {"args", std::move(args)}});
    return inner(a...);
  };
}

void reportHooks(bridge::Hooks& h) {
  report("Claim", h.Claim);
  report("AllowedGateway", h.AllowedGateway);
  report("OnPaired", h.OnPaired);
  report("OnFocus", h.OnFocus);
  report("OnHide", h.OnHide);
  report("OnRefresh", h.OnRefresh);
  report("OnBadges", h.OnBadges);
  report("OnLearnOrigin", h.OnLearnOrigin);
  report("OnCallState", h.OnCallState);
  report("OnPopupPin", h.OnPopupPin);
  report("OnPopupHide", h.OnPopupHide);
  report("OnPopupSize", h.OnPopupSize);
  report("OnPopupMin", h.OnPopupMin);
  report("OnRelogin", h.OnRelogin);
  report("OnShowPhone", h.OnShowPhone);
  report("OnWin", h.OnWin);
  report("OnOpenURL", h.OnOpenURL);
  report("PageLoaded", h.PageLoaded);
  report("OnTheme", h.OnTheme);
}

// The saved session of a tool run: in memory, so that runs never touch the desktop's own.
struct MemoryStore : session::Backend {
  std::mutex mu;
  std::optional<std::string> secret;
  Result<std::optional<std::string>> read() override {
    std::lock_guard lock(mu);
    return secret;
  }
  Status write(const std::string& s) override {
    std::lock_guard lock(mu);
    secret = s;
    return {};
  }
  Status remove() override {
    std::lock_guard lock(mu);
    secret.reset();
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  const auto flags = parseFlags(argc, argv);
  if (!flags) {
    std::cerr << kUsage;
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  headless::HeadlessShell shell;
  if (!flags->quiet) {
    shell.setEvents([](const std::string& op, const Json& args) {
      // The arguments as the bridge writes messages: every object's keys in order.
      std::string text;
      jsonutil::messageTo(text, args);
      emit(Json{{"shell", op}, {"args", jsonutil::parse(text).value()}});
    });
  }
  if (flags->answer) shell.setAnswer(std::stoi(*flags->answer));

  // The signals that stop the host are taken by a thread of their own, which quits the shell.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::thread([&shell, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    shell.QuitNow();  // a stop by signal asks no one
  }).detach();

  static MemoryStore memory;
  app::Deps deps;
  if (flags->configDir) deps.configDir = std::filesystem::path(*flags->configDir);
  deps.listen = flags->listen;
  deps.pageKey = flags->pageKey;
  if (flags->cert) deps.certPaths = std::make_pair(*flags->cert, *flags->key);
  app::Ops ops = app::defaultOps();
  if (!flags->keyring) ops.store = &memory;
  ops.installed = [] { return true; };  // a tool is never offered for installation
  deps.ops = ops;
  if (!flags->quiet) deps.decorateHooks = reportHooks;
  deps.onListening = [](const std::string& listen, std::uint16_t port, const std::string& key) {
    emit(Json{{"event", "listening"},
              {"listen", listen},
              {"port", port},
              {"page_key", key},
              {"ws_url", "ws://127.0.0.1:" + std::to_string(port) + "/ws"}});
  };
  std::vector<std::string> args(argv, argv + argc);
  // A restart (a new listen port, say) starts the host again with its own flags, not the
  // relaunch ones of an earlier restart.
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--wait-pid") {
      ++i;
    } else if (args[i] != "--installed") {
      deps.relaunchArgs.push_back(args[i]);
    }
  }
  return app::runDesktop(args, shell, deps);
}

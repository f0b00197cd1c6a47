// bridge-host: the program's controller on a shell without a screen. It starts as the program
// does (configuration, certificate, hub, listener, saved session, syncs) and prints every hook
// call and every shell operation to standard output as one JSON line, so that benchmarks, page
// tests and protocol checks can drive the bridge and watch what it asks of the desktop. Its flags
// are in the usage line below. Standard output, one JSON object per line:
//   {"event":"listening","listen":ADDR,"port":N,"page_key":KEY,"ws_url":"ws://127.0.0.1:N/ws"}
//   {"hook":NAME,"args":[...]}       for each hook call, arguments in their order
//   {"shell":OP,"args":[...]}        for each shell operation (windows, tray, dialogs)
// --quiet prints only the "listening" line. The saved session stays in memory unless --keyring
// asks for the Secret Service. Dialogs are answered with button N (default: cancel). The log is
// the settings folder's "dovrel.log". SIGINT or SIGTERM stop it with status 0.
#include <signal.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value_from.hpp>

#include "app/startup.hpp"
#include "bridge/hooks_visit.hpp"
#include "headless/headless_shell.hpp"
#include "headless/memory_store.hpp"
#include "util/json.hpp"

namespace {

using namespace dovrel;
using Json = jsonutil::Json;

struct Flags {
  std::map<std::string, std::string> values;  // without the dashes; "keyring", "quiet": empty
  std::vector<std::string> relaunch;          // what a restart starts it with: its own flags
};

std::optional<Flags> parseFlags(int argc, char** argv) {
  static const std::set<std::string> valued = {"config-dir", "listen", "page-key",
                                               "cert",       "key",    "answer"};
  Flags f;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--installed" || a == "--wait-pid") {  // the program's own flags
      i += a == "--wait-pid";
      continue;
    }
    f.relaunch.push_back(a);
    const bool bare = a == "--keyring" || a == "--quiet";
    const bool takesValue = a.starts_with("--") && valued.contains(a.substr(2)) && i + 1 < argc;
    if (!bare && !takesValue) return std::nullopt;
    auto& value = f.values[a.substr(2)];
    if (!bare) f.relaunch.push_back(value = argv[++i]);
  }
  if (f.values.contains("cert") != f.values.contains("key")) return std::nullopt;
  return f;
}

// One JSON line on standard output at a time, flushed at once.
void emit(const Json& j) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fputs((jsonutil::compact(j) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// A hook argument into `args`: a session as it may be shown (everything but the token), an
// address as its text; a context is left out.
template <class T>
void addArg(jsonutil::Array& args, const T& v) {
  if constexpr (std::is_same_v<T, session::Session>) {
    Json j = session::toJson(v);
    j.as_object().erase("token");
    args.push_back(std::move(j));
  } else if constexpr (std::is_same_v<T, boost::urls::url>) {
    args.push_back(Json(std::string_view(v.buffer())));
  } else if constexpr (!std::is_same_v<T, Context>) {
    args.push_back(boost::json::value_from(v));
  }
}

// Wraps a hook so that each call is printed before it runs.
template <class R, class... A>
void report(const char* name, std::function<R(A...)>& fn) {
  if (!fn) return;
  fn = [name, inner = std::move(fn)](A... a) -> R {
    jsonutil::Array args;
    (addArg(args, a), ...);
    emit(Json{{"hook", name}, {"args", std::move(args)}});
    return inner(a...);
  };
}

// Every hook of the table; the two flags are no calls.
void reportHooks(bridge::Hooks& h) {
  bridge::visitHooks(h, [](const char* name, auto& member) {
    if constexpr (!std::is_same_v<std::decay_t<decltype(member)>, bool>) report(name, member);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const auto flags = parseFlags(argc, argv);
  if (!flags) {
    std::fputs("kullanım: bridge-host [--config-dir DIZIN] [--listen ADRES] [--page-key ANAHTAR] "
               "[--cert DOSYA --key DOSYA] [--keyring] [--answer N] [--quiet]\n", stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  headless::HeadlessShell shell;
  auto get = [&](const char* n) {
    return flags->values.contains(n) ? std::optional(flags->values.at(n)) : std::nullopt;
  };
  if (!get("quiet")) {
    shell.setEvents([](const std::string& op, const Json& args) {
      // The arguments as the bridge writes messages: every object's keys in order.
      const auto sorted = jsonutil::parse(jsonutil::compact(args), jsonutil::KeyOrder::sorted);
      emit(Json{{"shell", op}, {"args", sorted.value()}});
    });
  }
  if (auto n = get("answer")) shell.setAnswer(std::stoi(*n));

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

  static headless::MemoryStore memory;
  app::Deps deps;
  if (auto dir = get("config-dir")) deps.configDir = std::filesystem::path(*dir);
  deps.listen = get("listen");
  deps.pageKey = get("page-key");
  if (auto cert = get("cert")) deps.certPaths = std::make_pair(*cert, *get("key"));
  deps.ops = app::defaultOps();
  if (!get("keyring")) deps.ops->store = &memory;
  deps.ops->installed = [] { return true; };  // a tool is never offered for installation
  if (!get("quiet")) deps.decorateHooks = reportHooks;
  deps.onListening = [](const std::string& listen, std::uint16_t port, const std::string& key) {
    emit(Json{{"event", "listening"},
              {"listen", listen},
              {"port", port},
              {"page_key", key},
              {"ws_url", "ws://127.0.0.1:" + std::to_string(port) + "/ws"}});
  };
  deps.relaunchArgs = flags->relaunch;
  return app::runDesktop(std::vector<std::string>(argv, argv + argc), shell, deps);
}

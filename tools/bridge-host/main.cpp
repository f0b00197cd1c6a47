// bridge-host: the local bridge without the desktop. It loads the configuration as the program
// does at start, opens the listener with the WebSocket endpoint and a hub, and prints every
// hook call to standard output as one JSON line, so that benchmarks, page tests and protocol
// checks can drive the bridge and watch what it asks of the desktop.
//
//   bridge-host [--config-dir DIR] [--listen ADDR] [--page-key KEY] [--cert FILE --key FILE]
//
// Standard output, one JSON object per line:
//   {"event":"listening","listen":ADDR,"port":N,"page_key":KEY,"ws_url":"ws://127.0.0.1:N/ws"}
//   {"hook":NAME,"args":[...]}       for each hook call, arguments in their order
// The process log goes to standard error. SIGINT or SIGTERM stops it with status 0.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/hub.hpp"
#include "bridge/server.hpp"
#include "config/config.hpp"
#include "config/current.hpp"
#include "dist/certstore.hpp"
#include "gateway/client.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace {

using namespace dovrel;
using Json = jsonutil::OrderedJson;

struct Flags {
  std::optional<std::string> configDir, listen, pageKey, cert, key;
};

const char* kUsage =
    "kullanım: bridge-host [--config-dir DIZIN] [--listen ADRES] [--page-key ANAHTAR] "
    "[--cert DOSYA --key DOSYA]\n";

std::optional<Flags> parseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::optional<std::string>* slot = nullptr;
    if (a == "--config-dir") slot = &f.configDir;
    if (a == "--listen") slot = &f.listen;
    if (a == "--page-key") slot = &f.pageKey;
    if (a == "--cert") slot = &f.cert;
    if (a == "--key") slot = &f.key;
    if (!slot || i + 1 >= argc) return std::nullopt;
    *slot = argv[++i];
  }
  if (f.cert.has_value() != f.key.has_value()) return std::nullopt;
  return f;
}

[[noreturn]] void die(const std::string& text) {
  std::cerr << text << '\n';
  std::exit(1);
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

void hook(const char* name, Json args = Json::array()) {
  emit(Json{{"hook", name}, {"args", std::move(args)}});
}

// A session as it may be shown: everything but the token.
Json shown(const session::Session& s) {
  Json j = session::toJson(s);
  j.erase("token");
  return j;
}

// The hooks the desktop fills, each reporting its call. OnShell, OnNotify, OnNotifyClose and
// NotifyReady stay absent and NoPhone, NoFrame false, as in the desktop.
bridge::Hooks printingHooks() {
  bridge::Hooks h;
  h.OnPaired = [](const session::Session& s) { hook("OnPaired", Json::array({shown(s)})); };
  h.OnFocus = [](const std::string& view) { hook("OnFocus", Json::array({view})); };
  h.OnHide = [] { hook("OnHide"); };
  h.OnRefresh = [](const std::vector<std::string>& parts) {
    hook("OnRefresh", Json::array({Json(parts)}));
  };
  h.OnBadges = [](std::int64_t phone, bool ringing, std::int64_t messages) {
    hook("OnBadges", Json::array({phone, ringing, messages}));
  };
  h.OnLearnOrigin = [](const std::string& origin) { hook("OnLearnOrigin", Json::array({origin})); };
  h.OnCallState = [](std::int64_t ringing, std::int64_t active) {
    hook("OnCallState", Json::array({ringing, active}));
  };
  h.OnPopupPin = [](bool on) { hook("OnPopupPin", Json::array({on})); };
  h.OnPopupHide = [] { hook("OnPopupHide"); };
  h.OnPopupSize = [](std::int64_t w, std::int64_t hgt) {
    hook("OnPopupSize", Json::array({w, hgt}));
  };
  h.OnPopupMin = [] { hook("OnPopupMin"); };
  h.OnRelogin = [] { hook("OnRelogin"); };
  h.OnShowPhone = [] { hook("OnShowPhone"); };
  h.OnWin = [](const std::string& op, const std::string& edge) {
    hook("OnWin", Json::array({op, edge}));
  };
  h.OnOpenURL = [](const boost::urls::url& u) {
    hook("OnOpenURL", Json::array({std::string(u.buffer())}));
  };
  // There is no panel window here: nothing is ever loaded.
  h.PageLoaded = [] {
    hook("PageLoaded");
    return false;
  };
  h.OnTheme = [](const std::string& mode, bool dark) {
    hook("OnTheme", Json::array({mode, dark}));
  };
  return h;
}

// The gateway side of pairing: which gateways are allowed (the current configuration) and the
// claim of a code at the gateway.
void gatewayHooks(bridge::Hooks& h) {
  h.AllowedGateway = [](const std::string& base) {
    const bool ok = config::cfg()->AllowedGateway(base);
    hook("AllowedGateway", Json::array({base}));
    return ok;
  };
  h.Claim = [](const Context& ctx, const std::string& base,
               const std::string& code) -> Result<session::Session> {
    hook("Claim", Json::array({base, code}));
    return gateway::Claim(ctx, base, code);
  };
}

std::string dateText(dist::Time t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const auto flags = parseFlags(argc, argv);
  if (!flags) {
    std::cerr << kUsage;
    return 2;
  }

  // The signals that stop the host are taken by a thread of their own.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::filesystem::path dir;
  if (flags->configDir) {
    dir = *flags->configDir;
  } else {
    auto d = config::Dir();
    if (!d) die(d.error().text());
    dir = *d;
  }
  auto base = config::Load(dir);
  if (!base) die(base.error().text());
  config::publish(std::make_shared<const config::Config>(base->WithManaged(base->LoadManaged())));
  const std::string listenAddr = flags->listen.value_or(config::cfg()->Listen);

  const auto [crtPath, keyPath] = base->CertPaths();
  auto store = dist::NewCertStore(flags->cert.value_or(crtPath), flags->key.value_or(keyPath));
  if (auto st = store->Load(); !st) {
    log::f(
        "yerel sertifika yok ya da okunamadı ({}) — sunucudan istenecek; 127.0.0.1 bağlantısı "
        "çalışır",
        st.error().text());
  } else {
    log::f("yerel sertifika yüklendi (bitiş {})", dateText(store->NotAfter()));
  }

  std::string pageKey;
  if (flags->pageKey) {
    pageKey = *flags->pageKey;
  } else if (auto key = random::randomKey()) {
    pageKey = *key;
  } else {
    die(key.error().text());
  }
  bridge::Hooks hooks = printingHooks();
  gatewayHooks(hooks);
  auto hub = bridge::NewHub(pageKey, std::move(hooks));

  CancelSource stop;
  std::thread signals([&stop, stopSignals] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    stop.cancel();
  });
  signals.detach();

  bridge::ServeOptions opts;
  opts.onListening = [&](std::uint16_t port) {
    emit(Json{{"event", "listening"},
              {"listen", listenAddr},
              {"port", port},
              {"page_key", pageKey},
              {"ws_url", "ws://127.0.0.1:" + std::to_string(port) + "/ws"}});
  };
  auto tls = std::make_shared<const dist::TLSConfig>(store->TLSConfig());
  auto handler = bridge::Handler(*hub, [] { return config::cfg()->OriginPatterns(); });
  auto st = bridge::Serve(stop.context(), listenAddr, tls, handler, opts);
  if (!st) {
    log::f("yerel bağlantı açılamadı ({}): {}", listenAddr, st.error().text());
    return 1;
  }
  return 0;
}

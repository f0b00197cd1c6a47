/*
 * Does the work due once the application has started: window background, autostart and the offer
 * to install. An accepted offer copies the program and hands over to that copy through quitInto; a
 * declined one leaves a marker file so that it is not made again.
 */
#include "app/install.hpp"

#include "app/names.hpp"
#include "app/quit.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace dovrel::app {

#ifdef _WIN32
std::string autostartLabel() {
  return "Windows açılışında başlat";
}
static constexpr const char* kAutostartFailed = "Windows açılışına eklenemedi: {}";
static constexpr const char* kAtLogin = "Windows açılışında";
#else
std::string autostartLabel() {
  return "Oturum açılışında başlat";
}
static constexpr const char* kAutostartFailed = "Oturum açılışına eklenemedi: {}";
static constexpr const char* kAtLogin = "oturum açılışında";
#endif

// The marker's mere presence in the data directory counts; its content is not read.
static constexpr const char* kDeclined = "install.declined";

void onAppStarted(Desktop& d, bool installed) {
  const std::string theme = normalizeTheme(d.prefs.get().Theme);
  // A theme that is neither dark nor light takes its background from the system's setting, which
  // is asked here.
  if (theme != "dark" && theme != "light") {
    d.shell.SetBackground(Win::Panel, windowBackground(theme, d.shell.SystemDark()));
  }
  if (installed) {
    if (auto st = d.ops.setAutostart(true); !st) {
      log::f(fmt::runtime(kAutostartFailed), st.error().text());
    }
  }
  // Set from the state read back, not from the attempt above, so a failed registration is not
  // shown as on. If the state cannot be read, the mark is left alone.
  if (auto on = d.ops.autostartEnabled()) d.shell.SetChecked(kAutostartItem, *on);
  offerInstall(d);
}

void offerInstall(Desktop& d) {
  std::error_code ec;
  // With the error code a failed lookup counts as no marker instead of throwing, so the question
  // is asked.
  if (d.version == "dev" || d.ops.installed() || std::filesystem::exists(d.dir / kDeclined, ec)) {
    return;
  }
  const Question q{"Dovrel",
                   std::string("Dovrel bu bilgisayara kurulsun mu?\n\nKurulursa güncellemeler "
                               "kendiliğinden yapılır ve Dovrel ") +
                       kAtLogin + " başlar. Kurulum yönetici izni gerektirmez.",
                   {"Kur", "Bu konumdan çalıştır"},
                   0,
                   1};
  // Answer 0 is "Kur"; any other writes the marker. A failed installation returns without it, so
  // the offer can come again.
  if (d.shell.Ask(q) == 0) {
    auto copy = d.ops.selfInstall();
    if (!copy) {
      log::f("kurulamadı (bu konumdan çalışmaya devam): {}", copy.error().text());
      return;
    }
    log::f("kuruldu: {} — oradan yeniden başlatılıyor", copy->parent_path().string());
    // The copy starts only once this process is certain to quit.
    Successor next;
    // The path is captured by value because the local result is gone if this runs after the
    // function returns.
    next.start = [&d, exe = *copy] { return d.ops.relaunch(exe, {"--installed"}); };
    next.failed = [](const Error& e) {
      log::f("kurulan kopya başlatılamadı (bu konumdan çalışmaya devam): {}", e.text());
    };
    next.declined = [] {
      log::line("kurulan kopya başlatılmadı: görüşme sürüyor, sonraki açılışta kullanılacak");
    };
    quitInto(d, std::move(next));
    return;
  }
  (void)files::write(d.dir / kDeclined, "1");
}

}  // namespace dovrel::app

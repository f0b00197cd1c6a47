#include "app/install.hpp"

#include "app/tray.hpp"
#include "config/current.hpp"
#include "updater/selfinstall.hpp"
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

static constexpr const char* kDeclined = "install.declined";

void onAppStarted(Desktop& d, bool installed) {
  const std::string theme = normalizeTheme(config::cfg()->LoadPrefs().Theme);
  if (theme != "dark" && theme != "light") {
    d.shell.SetBackground(Win::Panel, windowBackground(theme, d.shell.SystemDark()));
  }
  if (installed) {
    if (auto st = d.ops.setAutostart(true); !st) {
      log::f(fmt::runtime(kAutostartFailed), st.error().text());
    }
  }
  if (auto on = d.ops.autostartEnabled()) d.shell.SetChecked(kAutostartItem, *on);
  offerInstall(d);
}

void offerInstall(Desktop& d) {
  if (d.version == "dev" || d.ops.installed() || std::filesystem::exists(d.dir / kDeclined)) {
    return;
  }
  const Question q{"Dovrel",
                   std::string("Dovrel bu bilgisayara kurulsun mu?\n\nKurulursa güncellemeler "
                               "kendiliğinden yapılır ve Dovrel ") +
                       kAtLogin + " başlar. Kurulum yönetici izni gerektirmez.",
                   {"Kur", "Bu konumdan çalıştır"},
                   0,
                   1};
  if (d.shell.Ask(q) == 0) {
    if (auto st = d.ops.selfInstall({"--installed"}); !st) {
      log::f("kurulamadı (bu konumdan çalışmaya devam): {}", st.error().text());
      return;
    }
    log::f("kuruldu: {} — oradan yeniden başlatılıyor", updater::InstallDir().string());
    d.shell.Quit();
    return;
  }
  (void)files::write(d.dir / kDeclined, "1");
}

}  // namespace dovrel::app

// The program as the day test runs it: the same start-up and Qt shell as dovrel, with the
// version and the release key that its build gives it (see day.cmake). With `--tray-keys TEXT`
// it only prints the keys that choose the tray menu item TEXT (support/tray_menu.hpp), one line
// of words for xdotool. DOVREL_DAY_SYNC_SECONDS, when set, is the periodic sync's interval in
// seconds (the fault runs shorten it; the program itself keeps its own).
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "shell/qt_shell.hpp"
#include "shell/renderer_prefix.hpp"
#include "support/tray_menu.hpp"

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--tray-keys") {
    const auto keys = dovrel::testkit::trayMenuKeys(argv[2]);
    if (keys.empty()) {
      std::fprintf(stderr, "tepsi menüsünde böyle bir öğe yok: %s\n", argv[2]);
      return 2;
    }
    std::string line;
    for (const auto& k : keys)
      line += (line.empty() ? "" : " ") + k;
    std::printf("%s\n", line.c_str());
    return 0;
  }
  if (auto status = dovrel::shell::runRendererPrefix(argc, argv)) return *status;
  std::vector<std::string> args(argv, argv + argc);
  dovrel::shell::QtShell shell;
  dovrel::app::Deps deps;
  deps.version = DOVREL_DAY_VERSION;
  deps.releaseKey = DOVREL_DAY_RELEASE_KEY;
  if (const char* v = std::getenv("DOVREL_DAY_SYNC_SECONDS"); v && *v) {
    int seconds = 0;
    const auto [end, ec] = std::from_chars(v, v + std::strlen(v), seconds);
    if (ec != std::errc() || *end != '\0' || seconds <= 0) {
      std::fprintf(stderr, "DOVREL_DAY_SYNC_SECONDS geçersiz: %s\n", v);
      return 2;
    }
    deps.syncPeriod = std::chrono::seconds(seconds);
  }
  return dovrel::app::runDesktop(args, shell, deps);
}

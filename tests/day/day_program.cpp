// The program as the day test runs it: the same start-up and Qt shell as dovrel, with the
// version and the release key that its build gives it (see day.cmake).
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "shell/qt_shell.hpp"
#include "shell/renderer_prefix.hpp"

int main(int argc, char** argv) {
  if (auto status = dovrel::shell::runRendererPrefix(argc, argv)) return *status;
  std::vector<std::string> args(argv, argv + argc);
  dovrel::shell::QtShell shell;
  dovrel::app::Deps deps;
  deps.version = DOVREL_DAY_VERSION;
  deps.releaseKey = DOVREL_DAY_RELEASE_KEY;
  return dovrel::app::runDesktop(args, shell, deps);
}

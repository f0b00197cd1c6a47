// The program: the renderer-prefix mode first (the web engine starts its renderers through the
// program), then the desktop on the Qt shell.
#include <string>
#include <vector>

#include "app/startup.hpp"
#include "shell/qt_shell.hpp"
#include "shell/renderer_prefix.hpp"

int main(int argc, char** argv) {
  if (auto status = dovrel::shell::runRendererPrefix(argc, argv)) return *status;
  std::vector<std::string> args(argv, argv + argc);
  dovrel::shell::QtShell shell;
  return dovrel::app::runDesktop(args, shell);
}

// The program: the renderer-prefix mode first (the web engine starts its renderers through the
// program), then the command line's own answers, then the desktop on the Qt shell.
#include <cstdio>
#include <string>
#include <vector>

#include "app/args.hpp"
#include "app/startup.hpp"
#include "dovrel/build_settings.hpp"
#include "shell/qt_shell.hpp"
#include "shell/renderer_prefix.hpp"

int main(int argc, char** argv) {
  if (auto status = dovrel::shell::runRendererPrefix(argc, argv)) return *status;
  std::vector<std::string> args(argv, argv + argc);
  // The help, the version and an unknown option answer before anything starts, also while
  // another instance runs.
  if (const auto line = dovrel::app::readCommandLine(args);
      line.action != dovrel::app::CommandLine::Action::run) {
    return dovrel::app::answerCommandLine(line, dovrel::build::kVersion, stdout, stderr);
  }
  dovrel::shell::QtShell shell;
  return dovrel::app::runDesktop(args, shell);
}

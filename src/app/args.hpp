// Command-line flags. `argv` is the whole command line, the program name first. An argument
// matches a flag only when it equals it exactly.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::app {

// The menu entry's actions: show the panel window of the running instance (or of this one, which
// then starts), and quit the running instance through its usual question during a call (this
// launch then ends; without a running instance there is nothing to quit).
inline constexpr std::string_view kShowPanelFlag = "--show-panel";
inline constexpr std::string_view kQuitFlag = "--quit";

// What the command line asks for. Arguments that are no option (a tel:, callto: or sip: link
// among them) are left to the program; an option it does not know stops it.
struct CommandLine {
  enum class Action { run, help, version, refuse };
  Action action = Action::run;
  std::string unknown;  // the first unknown option, for Action::refuse
};
CommandLine readCommandLine(const std::vector<std::string>& argv);

// The text of "--help": every option, the link argument and the files.
std::string helpText();

// Answers a command line that does not start the program: the help or the version on `out`
// and status 0, or the unknown option with the help on `err` and status 2.
int answerCommandLine(const CommandLine& line, std::string_view version, std::FILE* out,
                      std::FILE* err);

// True when one of the arguments after the program name equals `flag`.
bool hasArg(const std::vector<std::string>& argv, std::string_view flag);

// The process ids to wait for, in order: the argument after every "--wait-pid" that is a
// decimal integer (optional sign). Ids that name no process (zero, negative, beyond the
// system's range) are left out; an occurrence without a number after it is skipped.
std::vector<int> waitPids(const std::vector<std::string>& argv);

// The web engine's own arguments: those after the first "--webEngineArgs" (the toolkit's way of
// giving them on a command line), in order.
std::vector<std::string> webEngineArgs(const std::vector<std::string>& argv);

}  // namespace dovrel::app

// Command-line flags. `argv` is the whole command line, the program name first. An argument
// matches a flag only when it equals it exactly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dovrel::app {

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

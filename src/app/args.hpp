// Command-line flags. `argv` is the whole command line, the program name first. An argument
// matches a flag only when it equals it exactly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dovrel::app {

// The menu entry's actions: show the panel window of the running instance (or of this one, which
// then starts), and quit the running instance through its usual question during a call (this
// launch then ends; without a running instance there is nothing to quit).
inline constexpr std::string_view kShowPanelFlag = "--show-panel";
inline constexpr std::string_view kQuitFlag = "--quit";

// True when one of the arguments after the program name equals `flag`.
bool hasArg(const std::vector<std::string>& argv, std::string_view flag);

// The process ids to wait for, in order: the argument after every "--wait-pid" that is a
// decimal integer (optional sign). Ids that name no process (zero, negative, beyond the
// system's range) are left out; an occurrence without a number after it is skipped.
std::vector<int> waitPids(const std::vector<std::string>& argv);

}  // namespace dovrel::app

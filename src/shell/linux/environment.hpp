// The process's environment once other threads run. The C library's functions that change it
// are not safe beside a thread that reads it: one that adds a variable grows the array of
// variables and frees the old one, which a thread reading meanwhile (a library's getenv as it
// loads, say) still walks; one that removes a variable moves the rest down under that reader.
#pragma once

#include <string_view>

namespace dovrel::shell::environment {

// Gives the variables that the web engine sets on the UI thread as it starts their values
// before any other thread runs, so that the engine's setting them replaces a value in place
// rather than adding a variable.
void presetEngineVariables();

// Takes `name` out of the environment by putting a copy of the array without it in its place;
// a thread reading the old array meanwhile still reads a whole one, which stays for the life of
// the process (one array, once). Nothing when the variable is not set.
void removeVariable(const char* name);

// The variable that opens the engine's remote debugging port.
inline constexpr const char* kRemoteDebugging = "QTWEBENGINE_REMOTE_DEBUGGING";

// Whether a build of `buildType` honours kRemoteDebugging: every build but a Release one, and
// a Release one configured with DOVREL_DEVTOOLS (`devtools`). Through the port any local user
// could read the windows' addresses, the page key among them, and drive the pages.
bool remoteDebuggingAllowed(std::string_view buildType, bool devtools);

// Takes kRemoteDebugging away when it is set and a build of `buildType` may not honour it;
// true when it did. Before the engine starts.
bool dropRemoteDebugging(std::string_view buildType, bool devtools);

}  // namespace dovrel::shell::environment

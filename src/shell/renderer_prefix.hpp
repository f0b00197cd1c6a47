// The program as the web engine's renderer-command prefix. Qt WebEngine 6.4 does not hand the
// list of plain-http origins that count as secure on to its renderer processes, so the browser
// process is told to start every renderer through this program, which appends the list itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dovrel::shell {

// The first argument that puts the program into its renderer-prefix mode.
inline constexpr const char* kRendererMarker = "--dovrel-renderer";

// When argv[1] is the marker: argv[2] is the argument to append and argv[3..] the renderer's
// command; that command is executed with the argument appended and, when that fails, the exit
// status is given (127). Otherwise none: the program starts normally. Called first in main.
std::optional<int> runRendererPrefix(int argc, char** argv);

// The browser arguments that make the renderers of `exe` get `insecureArg` (the argument
// "--unsafely-treat-insecure-origin-as-secure=…"): "--renderer-cmd-prefix=EXE MARKER ARG".
// None when `exe` holds white space, which the engine's prefix splitting cannot carry.
std::optional<std::string> rendererPrefixArg(const std::string& exe,
                                             const std::string& insecureArg);

// The argument of `args` that starts with "--unsafely-treat-insecure-origin-as-secure=", or
// empty.
std::string insecureOriginArg(const std::vector<std::string>& args);

}  // namespace dovrel::shell

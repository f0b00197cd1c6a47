// The program as the web engine's renderer-command prefix. Qt WebEngine 6.4 does not hand the
// list of plain-http origins that count as secure on to its renderer processes, so the browser
// process is told to start every renderer through this program, which appends the list itself.
// A renderer prefix makes the engine start renderers without its zygote, and a sandboxed
// renderer started so dies at once: the prefix only ever comes with the sandbox off, for the
// runs that have such an origin (README, "Plain-http panel addresses").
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
// "--unsafely-treat-insecure-origin-as-secure=…"): "--no-sandbox" and
// "--renderer-cmd-prefix=EXE MARKER ARG", always the two together. None when `exe` holds white
// space, which the engine's prefix splitting cannot carry.
std::optional<std::vector<std::string>> rendererPrefixArgs(const std::string& exe,
                                                           const std::string& insecureArg);

// The argument of `args` that starts with "--unsafely-treat-insecure-origin-as-secure=", or
// empty.
std::string insecureOriginArg(const std::vector<std::string>& args);

}  // namespace dovrel::shell

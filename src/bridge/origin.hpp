// Who may open a bridge connection: the admission rule for the Origin of a WebSocket request
// and the host patterns that mark a connection as recognised.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dovrel::bridge {

// The origin the desktop shell gives the pages it serves from the program's own files.
inline constexpr std::string_view kShellScheme = "dovrel";
inline constexpr std::string_view kShellHost = "localhost";

struct Admission {
  enum class Kind {
    Refused,  // no usable origin: answered with 403
    Shell,    // the shell's own pages
    Web,      // an http or https page
  };
  Kind kind = Kind::Refused;
  std::string scheme;  // lower case
  std::string host;    // as written, with ":port" when present
};

// Applies the admission rule to the Origin header as received (empty when absent).
Admission admitOrigin(std::string_view origin);

// True when `host` (which keeps its port) matches one of the patterns as a whole, without
// regard to letter case. Patterns are trimmed; empty ones are skipped. Wildcards: `*` any run
// of characters other than '/', `?` one such character, `[...]` one character of a class
// (ranges with '-', negation with a leading '^'), `\` makes the next character literal.
// A malformed pattern matches nothing.
bool matchOrigin(const std::vector<std::string>& patterns, std::string_view host);

// One pattern against one name, both taken as they are. False for a malformed pattern.
bool globMatch(std::string_view pattern, std::string_view name);

}  // namespace dovrel::bridge

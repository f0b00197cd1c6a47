// Lenient URL and address parsing shared by the configuration rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace dovrel::config {

struct UrlParts {
  std::string scheme;    // lower case; empty for a relative reference
  std::string hostPort;  // the host part as written, brackets and ":port" included
  std::string hostname;  // the host without port and brackets
  bool hasPort = false;
};

// Parses a URL or relative reference. Characters that are not allowed by the URL grammar but
// that a forgiving reader accepts (spaces, braces, a second '#', non-ASCII bytes) are accepted
// in the path, query and fragment; the authority must be well formed. Control characters are
// refused. A bare word or a path gives an empty host.
std::optional<UrlParts> parseUrl(std::string_view s);

struct HostPort {
  std::string host;  // brackets removed
  std::string port;  // may be empty
};

// Splits "host:port" or "[v6]:port". Fails, naming the address and the reason, when the colon
// is missing, the host holds a colon outside brackets, or brackets are misplaced. The port may
// be empty.
Result<HostPort> splitHostPort(std::string_view s);

// IP address literals (no brackets, no zone). Loopback: 127.0.0.0/8, ::1; IPv4-mapped IPv6
// addresses count as their IPv4 address.
bool isLoopbackIp(std::string_view host);

}  // namespace dovrel::config

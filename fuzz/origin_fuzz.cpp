// The origin rules: admission of an Origin header, host patterns and the wildcard matcher.
//
// Input: the first line is a host, the other lines are patterns; the whole input is also an
// Origin header. Beyond not crashing, the matcher must agree with properties that hold for
// every host: letter case plays no part, a host matches itself written as escaped literals,
// and "*" matches exactly the hosts without a "/".
#include <string>
#include <vector>

#include "bridge/origin.hpp"
#include "common.hpp"
#include "util/text.hpp"

namespace {

using namespace dovrel;
using namespace dovrel::bridge;
using dovrel::fuzz::check;

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Every character of s as a literal: a backslash before each byte that starts a character.
std::string escaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto n = text::decodeRune(s, i).second;
    out += '\\';
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::bytes(data, size);
  const auto ls = fuzz::lines(in);
  const std::string_view host = ls[0];
  std::vector<std::string> patterns(ls.begin() + 1, ls.end());

  const bool m = matchOrigin(patterns, host);
  check(m == matchOrigin(patterns, asciiUpper(host)), "host letter case changes the match");
  std::vector<std::string> upper;
  for (const auto& p : patterns)
    upper.push_back(asciiUpper(p));
  check(m == matchOrigin(upper, host), "pattern letter case changes the match");

  check(globMatch(escaped(host), host), "a host does not match itself as escaped literals");
  check(globMatch("*", host) == (host.find('/') == std::string_view::npos),
        "\"*\" disagrees with the hosts without a slash");
  if (!patterns.empty()) {
    // One pattern alone against the host, and the same with a star around it.
    const bool one = globMatch(patterns[0], host);
    if (one && host.find('/') == std::string_view::npos) {
      check(globMatch("*" + patterns[0], host) || patterns[0].empty(),
            "a leading star loses a match");
    }
  }

  const Admission a = admitOrigin(in);
  switch (a.kind) {
    case Admission::Kind::Refused:
      break;
    case Admission::Kind::Shell:
      check(a.scheme == kShellScheme && a.host == kShellHost, "shell admission of another origin");
      break;
    case Admission::Kind::Web:
      check((a.scheme == "http" || a.scheme == "https") && !a.host.empty(),
            "web admission without a host or with another scheme");
      check(in.find(a.host) != std::string_view::npos, "admitted host not in the origin");
      break;
  }
  return 0;
}

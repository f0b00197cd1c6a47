#include "app/args.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

namespace dovrel::app {
namespace {

// A positive process id written as a decimal integer with an optional sign. A negative or
// zero number parses but names no process.
bool parsePid(std::string_view s, int& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  if (negative || v == 0 || v > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

}  // namespace

bool hasArg(const std::vector<std::string>& argv, std::string_view flag) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == flag) return true;
  }
  return false;
}

std::vector<int> waitPids(const std::vector<std::string>& argv) {
  std::vector<int> pids;
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] != "--wait-pid") continue;
    if (int pid = 0; parsePid(argv[i + 1], pid)) pids.push_back(pid);
  }
  return pids;
}

std::vector<std::string> webEngineArgs(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--webEngineArgs")
      return {argv.begin() + static_cast<std::ptrdiff_t>(i) + 1, argv.end()};
  }
  return {};
}

}  // namespace dovrel::app

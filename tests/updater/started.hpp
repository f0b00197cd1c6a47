// Reading what the helper program recorded about its start.
#pragma once

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/support.hpp"

namespace dovrel::testkit {

struct Started {
  std::vector<std::string> args;  // after the program name
  std::string stdoutTarget;
  long sid = 0;
  long pid = 0;
};

// Waits until the helper has written `file`.
inline std::optional<Started> waitForStart(
    const std::filesystem::path& file,
    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  if (!waitFor([&] { return std::filesystem::exists(file); }, timeout)) return std::nullopt;
  Started s;
  std::istringstream in(readText(file));
  std::string line;
  while (std::getline(in, line)) {
    const auto sp = line.find(' ');
    const std::string key = line.substr(0, sp);
    const std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "arg") s.args.push_back(value);
    if (key == "stdout") s.stdoutTarget = value;
    if (key == "sid") s.sid = std::stol(value);
    if (key == "pid") s.pid = std::stol(value);
  }
  return s;
}

// True when this process has no child left, running or a zombie.
inline bool noChildren() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

inline std::string helperBytes() {
  return readText(DOVREL_ARGV_HELPER);
}

}  // namespace dovrel::testkit

// The process log: one logger without levels. Each line is
// "YYYY/MM/DD HH:MM:SS message" in local time.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace dovrel::log {

// Opens (creating or emptying) the log file with bits 0600 and writes into it from now on; the
// file of the previous run is kept beside it as PATH.1 (one generation).
// On failure the log keeps writing to standard error.
Status openFile(const std::filesystem::path& path);

// Writes one line. Thread-safe.
void line(std::string_view message);

template <class... Args>
void f(fmt::format_string<Args...> format, Args&&... args) {
  line(fmt::format(format, std::forward<Args>(args)...));
}

// The line prefix for a moment given in seconds since the epoch, in local time.
std::string stamp(std::time_t when);

// Observers see each message (without its prefix); tests use them to read the log.
using Observer = std::function<void(const std::string& message)>;
int addObserver(Observer observer);
void removeObserver(int id);

}  // namespace dovrel::log

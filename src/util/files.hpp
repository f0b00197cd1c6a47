// File helpers: whole-file reads, writes with bits 0600, atomic replacement.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace dovrel::files {

// The read error keeps errno so callers can tell a missing file apart.
struct ReadError {
  Error error;
  int errnum = 0;
};

std::expected<std::string, ReadError> read(const std::filesystem::path& path);

// Opens (creating or truncating), writes and closes; a new file gets `mode`.
Status write(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600);

// Writes into a temporary file beside `path` (its name plus `tmpSuffix`), flushes it to disk and
// renames it over `path`, so readers see either the old or the new content, never a mix.
// The temporary file is removed on every failure.
Status writeAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0600,
                   std::string_view tmpSuffix = ".tmp");

// Creates the folder and its missing parents with `mode`.
Status makeDirs(const std::filesystem::path& path, mode_t mode = 0700);

// Copies src to dst (created or truncated, then given `mode`) and flushes it to disk; a failed
// copy removes dst.
Status copyFile(const std::filesystem::path& src, const std::filesystem::path& dst,
                mode_t mode = 0600);

// An XDG base folder: the variable when it holds an absolute path (a relative one is ignored,
// as the XDG rules ask), else HOME joined with `underHome`; empty when neither is usable.
std::filesystem::path xdgBase(const char* var, const std::filesystem::path& underHome);

// A failed file operation in Turkish: the path, what failed ("açılamadı") and the system's
// error ("/x/a açılamadı: böyle bir dosya ya da dizin yok").
std::string osErrorText(std::string_view what, const std::filesystem::path& path, int errnum);

}  // namespace dovrel::files

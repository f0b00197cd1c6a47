// The running executable, relaunching it, and waiting for a predecessor to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace dovrel::updater {

// The running executable's path, symbolic links resolved, as it was at the first call (start-up
// makes it early): once an update has replaced the file, the system names it "… (deleted)".
Result<std::filesystem::path> executablePath();

// A process that starts once this one is certain to quit (an update's new version, the copy
// a self-install made, a restart): start-up runs `start` in the should-quit hook.
struct Successor {
  // Starts it, on the UI thread in the should-quit hook; an error keeps this process running.
  std::function<Status()> start;
  // After a failed start (the quit has been refused).
  std::function<void(const Error&)> failed;
  // The operator chose to stay (the quit was refused); the successor was not started.
  std::function<void()> declined;
};

// The file that a package ships to mark its tree, relative to the folder above the program's
// bin/ folder: /usr/share/dovrel/package-managed for /usr/bin/dovrel.
inline constexpr const char* kPackageMarker = "share/dovrel/package-managed";

// True for a program that a package manager installed: under /usr or /opt, or in a bin/ folder
// whose tree holds kPackageMarker (a package unpacked elsewhere). Such a copy is updated by the
// package manager, never in place.
bool packageManaged(const std::filesystem::path& exe);

// Starts `exe` with "--wait-pid", this process's id and `extra`, detached from this process
// (a session of its own, standard streams on /dev/null, no zombie left behind). Does not wait
// for it. Gives the error of starting it.
Status Relaunch(const std::filesystem::path& exe, const std::vector<std::string>& extra);

// Marks every descriptor from `lowest` up close-on-exec: through close_range where the kernel
// has it (and `useCloseRange` is set), else one by one. Safe between fork and exec.
void markCloseOnExec(int lowest, bool useCloseRange = true);

inline constexpr std::chrono::milliseconds kWaitPidBound{30000};

// Waits until process `pid` has ended, at most `bound`. Returns at once when it has ended
// already or cannot be watched. Never fails.
void WaitForPid(std::int64_t pid, std::chrono::milliseconds bound = kWaitPidBound);

}  // namespace dovrel::updater

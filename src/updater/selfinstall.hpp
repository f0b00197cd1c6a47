// Self-install into the user's own programs folder, and start at login through an XDG
// autostart entry.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace dovrel::updater {

// The install folder: $XDG_DATA_HOME/Dovrel, else $HOME/.local/share/Dovrel; empty when
// neither is set.
std::filesystem::path InstallDir();

// The installed executable's file name.
inline constexpr const char* kInstalledName = "dovrel";

// True when the executable (empty: the running one) runs from the install folder, from a
// package manager's folder, or when that cannot be told.
bool Installed(const std::filesystem::path& exe = {});

struct SelfInstallOptions {
  std::filesystem::path exe;  // the executable to copy; empty: the running one
  std::string iconPng;        // the menu icon, written beside the copy; none when empty
};

// Copies the executable into the install folder (an earlier copy moves aside to ".old" and
// comes back if the copy fails) and adds the menu entry; gives the copy's path. Starts nothing.
Result<std::filesystem::path> InstallCopy(const SelfInstallOptions& opts = {});

// InstallCopy, then starts the copy with "--wait-pid", this process's id and `extra`.
Status SelfInstall(const std::vector<std::string>& extra, const SelfInstallOptions& opts = {});

// The menu entry: $XDG_DATA_HOME/applications/dovrel.desktop (else under
// $HOME/.local/share); empty when neither is set.
std::filesystem::path menuEntryPath();

// Start at login: the autostart entry $XDG_CONFIG_HOME/autostart/dovrel.desktop (else under
// $HOME/.config). `exe` empty means the running executable.
std::filesystem::path autostartDir();
// Writes the entry for the executable, first removing other entries that start it.
Status enableAutostart(const std::filesystem::path& exe = {});
// Removes every entry that starts the executable; none is no error.
Status disableAutostart(const std::filesystem::path& exe = {});
// True when an entry (not hidden) starts the executable.
Result<bool> autostartEnabled(const std::filesystem::path& exe = {});

}  // namespace dovrel::updater

// The tray: its icon, its menu and the menu's actions.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "app/desktop.hpp"

namespace dovrel::app {

inline constexpr std::chrono::seconds kLogoutNoteTime{8};

// Sets the icon and tooltip, builds the menu, installs the click action, the tray note and
// the quit check.
void setupTray(Desktop& d, bool callOnTop);

// The menu, in its order, with every action bound to `d`.
std::vector<MenuItem> trayMenu(Desktop& d, bool callOnTop);

// The menu's actions.
void trayQuit(Desktop& d);
void trayLogout(Desktop& d);
void trayReload(Desktop& d);
void trayCallTop(Desktop& d, bool on);
void trayAutostart(Desktop& d, bool on);
void trayAudio(Desktop& d);
void trayLogFolder(Desktop& d);

// The folder's file:// URL.
std::string folderURL(const std::filesystem::path& dir);

}  // namespace dovrel::app

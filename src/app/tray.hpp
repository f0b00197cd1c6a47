// The tray: its menu and actions, the tray note, and the quit check with its confirmation.
#pragma once

#include <chrono>
#include <string>

#include "app/desktop.hpp"

namespace dovrel::app {

// Menu item identifiers of the check items.
inline constexpr const char* kCallTopItem = "call-top";
inline constexpr const char* kAutostartItem = "autostart";

inline constexpr std::chrono::seconds kLogoutNoteTime{8};

// The tray's normal tooltip without badges: "Dovrel " and the version.
std::string plainTooltip(const Desktop& d);

// Sets the icon and tooltip, builds the menu, installs the click action, the tray note and
// the quit check.
void setupTray(Desktop& d, bool callOnTop);

// The menu, in its order, with every action bound to `d`.
std::vector<MenuItem> trayMenu(Desktop& d, bool callOnTop);

// Shows `text` as the tray tooltip for `duration`, then the normal tooltip again (unless a
// newer note came meanwhile).
void showNote(Desktop& d, const std::string& text, std::chrono::milliseconds duration);

// The quit check: allows when confirmed or no call is in progress; otherwise starts the
// confirmation and refuses.
bool quitCheck(Desktop& d);
// The confirmation dialog; "Çık" quits although a call is in progress, "Vazgeç" drops the
// successor that waited for the quit (its `declined` runs).
void askQuit(Desktop& d);
// The shell's should-quit hook: the quit check, then, once the quit is allowed, the start of
// the waiting successor; a failed start refuses the quit.
bool quitHook(Desktop& d);
// Asks to quit with `next` as the successor that starts once the quit is allowed (it replaces
// one that still waited).
void quitInto(Desktop& d, Successor next);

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

// What the operator must act on, on the screen: the welcome page's status line names each
// problem that holds (with what to do), and each is told once a run as a desktop notification
// where a notification server runs. The log keeps its own lines.
#pragma once

#include <string>

#include "app/desktop.hpp"

namespace dovrel::app {

// The problems the welcome page knows, by the name its address carries.
inline constexpr const char* kProblemPort = "port";                // the bridge's port is held
inline constexpr const char* kProblemKeyring = "anahtarlik";       // no Secret Service, or locked
inline constexpr const char* kProblemTray = "tepsi";               // no tray on this desktop
inline constexpr const char* kProblemDialNoPanel = "arama-panel";  // a dial without a panel
inline constexpr const char* kProblemDialNoRight = "arama-izin";   // a dial the panel refuses
inline constexpr const char* kProblemPageStopped = "sayfa";  // a page that kept dying (notified)

// The problem now holds: the welcome page (when the panel window shows it) says so, and the
// first time in this run a notification does too (`title`, `body`).
void raiseProblem(Desktop& d, const std::string& name, const std::string& title,
                  const std::string& body);
// Only the notification of raiseProblem, the first time in this run: for a problem the welcome
// page cannot show (a panel window whose page stopped loads nothing, not even that page).
void notifyProblem(Desktop& d, const std::string& name, const std::string& title,
                   const std::string& body);
// The problem holds no more: the welcome page stops saying it.
void clearProblem(Desktop& d, const std::string& name);
// What the start found, once the application runs (the tray and the notification server are
// known then): the credential store that did not answer (`storeFailed`), a desktop without a
// tray.
void sayStartProblems(Desktop& d, bool storeFailed);
// The tray as it is now: without one the welcome page says where a closed panel window goes; a
// tray host that came since takes that back.
void checkTray(Desktop& d);
// The welcome page, when the panel window shows it, shown again when what it says changed (the
// problems, an operator paired).
void refreshWelcome(Desktop& d);
// The welcome page's address with the problems that hold now, and whether an operator is paired.
std::string welcomePage(Desktop& d);

}  // namespace dovrel::app

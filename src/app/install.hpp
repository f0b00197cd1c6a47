// What runs once the application has started: the theme of the panel window, start at login
// and the offer to install the program for this user.
#pragma once

#include <string>

#include "app/desktop.hpp"

namespace dovrel::app {

// The tray item that switches start at login.
std::string autostartLabel();

// The application-started handler; `installed`: "--installed" was given.
void onAppStarted(Desktop& d, bool installed);

// The install offer alone (after the theme and start-at-login steps).
void offerInstall(Desktop& d);

}  // namespace dovrel::app

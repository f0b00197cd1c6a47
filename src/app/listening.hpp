// The local server's start as the windows and the tray see it: the program's own pages get the
// page key only once the listener listens, and a port held by another process is said in the
// log, the tray tooltip, the welcome page and once as a notification, and tried again every
// kListenRetry until it is free.
#pragma once

#include <chrono>
#include <functional>

#include "app/desktop.hpp"

namespace dovrel::app {

// How often a held port is tried again.
inline constexpr std::chrono::seconds kListenRetry{10};

// Runs `serve` (the listener, until it ends) and, while it fails before it listened, again
// every kListenRetry until the controller stops.
void listenUntilStopped(Desktop& d, const std::function<Status()>& serve);
// The listener listens: the call window gets its page with the page key, and a held session its
// panel page; a port held before is said no more. Returns at once (the work runs on a task).
void onBridgeListening(Desktop& d);
// The listener could not start (the port is held by another process): the welcome page stays
// and says why, as do the log and the tray tooltip.
void onBridgeRefused(Desktop& d);

}  // namespace dovrel::app

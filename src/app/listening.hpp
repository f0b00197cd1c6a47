// The local server's start as the windows and the tray see it: the program's own pages get the
// page key only once the listener listens, and a port held by another process is said in the
// log and the tray tooltip.
#pragma once

#include "app/desktop.hpp"

namespace dovrel::app {

// The listener listens: the call window gets its page with the page key, and a held session its
// panel page. Returns at once (the work runs on a task).
void onBridgeListening(Desktop& d);
// The listener could not start (the port is held by another process): the welcome page stays,
// and the log and the tray tooltip say why.
void onBridgeRefused(Desktop& d);

}  // namespace dovrel::app

// The hub's hooks, each bound to the controller's behaviour for it. OnShell stays absent. The
// notification hooks go to the controller's notifications (setupNotices, before the hub);
// without them "notify" is reported as missing.
#pragma once

#include "app/desktop.hpp"
#include "bridge/hub.hpp"

namespace dovrel::app {

bridge::Hooks makeHooks(Desktop& d);

}  // namespace dovrel::app

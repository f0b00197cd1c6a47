// The hub's hooks, each bound to the controller's behaviour for it. The hooks the program
// leaves empty (OnShell, OnNotify, OnNotifyClose, NotifyReady) stay absent, so the hub reports
// the capabilities that need them as missing.
#pragma once

#include "app/desktop.hpp"
#include "bridge/hub.hpp"

namespace dovrel::app {

bridge::Hooks makeHooks(Desktop& d);

}  // namespace dovrel::app

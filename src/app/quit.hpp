// The quit check: a quit during a call asks first, and a successor that waits for the quit starts
// only once it is allowed.
#pragma once

#include "app/desktop.hpp"

namespace dovrel::app {

// From now on every quit meets the quit check (the tray sets it up).
void startQuitCheck(Desktop& d);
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

}  // namespace dovrel::app

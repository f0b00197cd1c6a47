// The tray note: a text shown as the tray tooltip for a while, then the normal tooltip again.
#pragma once

#include <chrono>
#include <string>

#include "app/desktop.hpp"

namespace dovrel::app {

// Notes go to the tray tooltip; the normal tooltip is the badges' (badges.hpp).
void setupNote(Desktop& d);

// Shows `text` as the tray tooltip for `duration`, then the normal tooltip again (unless a
// newer note came meanwhile).
void showNote(Desktop& d, const std::string& text, std::chrono::milliseconds duration);

}  // namespace dovrel::app

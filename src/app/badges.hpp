// Badges: ringing calls and unread messages on the tray icon, its tooltip, the panel window's
// icon and the launcher entry.
#pragma once

#include <cstdint>
#include <string>

#include "app/desktop.hpp"

namespace dovrel::app {

struct Counts {
  std::int64_t Phone = 0;
  bool Ringing = false;
  std::int64_t Messages = 0;
  friend bool operator==(const Counts&, const Counts&) = default;
};

// The tray tooltip for the counts last applied (the plain one without badges).
std::string normalTooltip(Desktop& d);
// Creates the badge state and task and registers the panel window's show hook.
void setupBadges(Desktop& d);
// The hook: new counts from the panel page.
void onBadges(Desktop& d, const Counts& c);

}  // namespace dovrel::app

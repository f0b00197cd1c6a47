#include "app/badges.hpp"

#include "app/tray.hpp"

namespace dovrel::app {

std::string normalTooltip(Desktop& d) {
  return plainTooltip(d);
}

void setupBadges(Desktop&) {}

void onBadges(Desktop&, const Counts&) {}

}  // namespace dovrel::app

// Choosing a tray menu item by its text with the keyboard, as the tests on a desktop do: the
// menu that a right click on the tray icon opens is a plain menu window whose items the tests
// cannot read, so the way to an item is worked out from the items the program builds it from.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "app/desktop.hpp"
#include "app/tray.hpp"
#include "headless/headless_shell.hpp"

namespace dovrel::testkit {

// The texts of the tray menu's items that the keyboard stops at, top to bottom: every item but
// the separators and the disabled ones (the version line).
inline std::vector<std::string> trayMenuStops() {
  headless::HeadlessShell shell;
  app::Desktop d(shell);
  std::vector<std::string> out;
  for (const auto& item : app::trayMenu(d, false)) {
    if (item.kind != app::MenuItem::Kind::Separator && item.enabled) out.push_back(item.text);
  }
  return out;
}

// The keys that move the keyboard of a freshly opened tray menu onto the item `text`: "Down"
// from above the first item or "Up" from below the last, the shorter way. Empty when the menu
// has no such item.
inline std::vector<std::string> trayMenuKeys(const std::string& text) {
  const auto stops = trayMenuStops();
  const auto at = std::find(stops.begin(), stops.end(), text);
  if (at == stops.end()) return {};
  const auto down = static_cast<std::size_t>(at - stops.begin()) + 1;
  const auto up = stops.size() - down + 1;
  return down <= up ? std::vector<std::string>(down, "Down") : std::vector<std::string>(up, "Up");
}

}  // namespace dovrel::testkit

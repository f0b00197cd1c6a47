// The panel window: showing and hiding it, loading the panel page, and what the panel page asks
// of its window through the bridge.
#pragma once

#include <chrono>
#include <string>

#include "app/desktop.hpp"

namespace dovrel::app {

inline constexpr std::chrono::seconds kPageCodeTimeout{15};

// The panel window's options, with the pages' rules (page_rules.hpp).
WindowOptions panelOptions(Desktop& d, const std::string& url, Rgba background);

// Shows, restores and brings the panel window to the front.
void showWindow(Desktop& d);
// Loads the panel page for `s`.
Status loadPage(Desktop& d, const session::Session& s, bool interactive);
// The page loader's load function: loadPage with the hub's session, or ErrNoSession.
bridge::PageLoader::LoadFn panelLoad(Desktop& d);
// Hides the panel window; without a tray, which alone could show it again, minimises it.
void hidePanel(Desktop& d);
// The closing hook: hide and cancel (the window minimises when no tray can bring it back).
bool onPanelClosing(Desktop& d);

// Hook behaviours.
void onFocus(Desktop& d);
void onHide(Desktop& d);
bool pageLoaded(Desktop& d);
void onWin(Desktop& d, const std::string& op, const std::string& edge);
void onTheme(Desktop& d, const std::string& mode, bool dark);

}  // namespace dovrel::app

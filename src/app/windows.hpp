// The panel window and the call window: showing, placing, hiding, loading the panel page, and
// what the pages ask of their windows through the bridge.
#pragma once

#include <cstdint>
#include <string>

#include "app/desktop.hpp"

namespace dovrel::app {

inline constexpr int kPopupMargin = 16;
inline constexpr std::chrono::milliseconds kPopupHideDelay{3000};
inline constexpr std::chrono::seconds kPageCodeTimeout{15};

// The window options of the two windows, with the pages' rules (page_rules.hpp). The call
// window gets its address once the listener listens (showCallPage). `top`: the call window
// stays on top.
WindowOptions panelOptions(Desktop& d, const std::string& url, Rgba background);
WindowOptions callOptions(Desktop& d, bool top);
// The call window page's URL.
std::string callURL(const std::string& pageKey, const std::string& wsURL, bool top);
// Gives the call window its page with the page key, now that the listener listens.
void showCallPage(Desktop& d, bool top);

// Shows, restores and brings the panel window to the front.
void showWindow(Desktop& d);
// Shows the call window, placing it on its first show; `bring` raises it too.
void showPopup(Desktop& d, bool bring);
// Hides the call window 3 seconds later unless it is shown again meanwhile.
void hidePopupSoon(Desktop& d);
// Loads the panel page for `s`.
Status loadPage(Desktop& d, const session::Session& s, bool interactive);
// The page loader's load function: loadPage with the hub's session, or ErrNoSession.
bridge::PageLoader::LoadFn panelLoad(Desktop& d);
// Hides the panel window; without a tray, which alone could show it again, minimises it.
void hidePanel(Desktop& d);
// The closing hooks: hide and cancel (the panel window minimises when no tray can bring it
// back).
bool onPanelClosing(Desktop& d);
bool onCallClosing(Desktop& d);

// Hook behaviours.
void onFocus(Desktop& d);
void onHide(Desktop& d);
bool pageLoaded(Desktop& d);
void onCallState(Desktop& d, std::int64_t ringing, std::int64_t active);
void onPopupPin(Desktop& d, bool on);
void onPopupHide(Desktop& d);
void onPopupSize(Desktop& d, std::int64_t width, std::int64_t height);
void onPopupMin(Desktop& d);
void onShowPhone(Desktop& d);
void onWin(Desktop& d, const std::string& op, const std::string& edge);
void onOpenURL(Desktop& d, const std::string& url, const std::string& host);
void onTheme(Desktop& d, const std::string& mode, bool dark);

}  // namespace dovrel::app

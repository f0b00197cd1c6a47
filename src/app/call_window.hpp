// The call window: showing, placing and hiding it by the call state, and what the call page
// asks of its window through the bridge.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "app/desktop.hpp"

namespace dovrel::app {

inline constexpr int kPopupMargin = 16;
inline constexpr std::chrono::milliseconds kPopupHideDelay{3000};

// The call window's options, with the pages' rules (page_rules.hpp). The window gets its
// address once the listener listens (showCallPage). `top`: the window stays on top.
WindowOptions callOptions(Desktop& d, bool top);
// The call window page's URL.
std::string callURL(const std::string& pageKey, const std::string& wsURL, bool top);
// Gives the call window its page with the page key, now that the listener listens.
void showCallPage(Desktop& d, bool top);

// Shows the call window, placing it on its first show; `bring` raises it too.
void showPopup(Desktop& d, bool bring);
// Hides the call window 3 seconds later unless it is shown again meanwhile.
void hidePopupSoon(Desktop& d);
// The closing hook: hide and cancel.
bool onCallClosing(Desktop& d);

// Hook behaviours.
void onCallState(Desktop& d, std::int64_t ringing, std::int64_t active);

// Whether a call's kind is one that rings ("ringing", or "incoming" for a transferred one).
bool ringingKind(const std::string& kind);
void onPopupPin(Desktop& d, bool on);
void onPopupHide(Desktop& d);
void onPopupSize(Desktop& d, std::int64_t width, std::int64_t height);
void onPopupMin(Desktop& d);
void onShowPhone(Desktop& d);

}  // namespace dovrel::app

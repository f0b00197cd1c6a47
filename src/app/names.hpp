// Names that several parts of the controller share.
#pragma once

namespace dovrel::app {

// The tray menu's check items: always on top for the call window, start at login.
inline constexpr const char* kCallTopItem = "call-top";
inline constexpr const char* kAutostartItem = "autostart";

// The tray tooltip's line while the listen port is held by another process.
inline constexpr const char* kPortBusyText = "Yerel bağlantı noktası kullanımda";

// A ringing call's title: its notification's, and its track's as the media player.
inline constexpr const char* kRingingTitle = "Gelen arama";

// The line a launch with kQuitFlag hands to the running instance.
inline constexpr const char* kQuitLaunchLine = "quit";

}  // namespace dovrel::app

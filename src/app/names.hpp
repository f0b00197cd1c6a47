// Names that several parts of the controller share.
#pragma once

namespace dovrel::app {

// The tray menu's check items: always on top for the call window, start at login.
inline constexpr const char* kCallTopItem = "call-top";
inline constexpr const char* kAutostartItem = "autostart";

// The tray tooltip's line while the listen port is held by another process.
inline constexpr const char* kPortBusyText = "Yerel bağlantı noktası kullanımda";

}  // namespace dovrel::app

// What the shell does differently on the Linux desktop: the single-instance lock, the desktop
// portal's colour scheme, the launcher entry's badge, the display platform and the data folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/error.hpp"

namespace dovrel::shell::linux_desktop {

// The longest line a later launch may send, newline included.
inline constexpr std::size_t kMaxLaunchLine = 256;
// How long the running instance waits for a launch's line, each launch on its own: the
// launches are read off the UI thread, and a silent one holds up no other.
inline constexpr std::chrono::milliseconds kLaunchReadLimit{500};
// The launches read at once; more that connect meanwhile wait in the socket's queue.
inline constexpr std::size_t kLaunchesAtOnce = 32;

// The folder of the single-instance lock and socket: `runtimeDir` ($XDG_RUNTIME_DIR) when it is
// a directory (not a link) of this user's with mode 0700, else `fallback` (the settings folder,
// which the program makes with mode 0700). Empty when the runtime folder is unusable and no
// fallback is given: then there is no lock, never one in a folder that others share.
std::filesystem::path instanceDir(const std::string& runtimeDir,
                                  const std::filesystem::path& fallback);

// The line of a launch connected on `fd`, without its newline. Refused when the peer runs as
// another user, when the line is longer than kMaxLaunchLine, when more follows the line, or
// when no whole line has come within `limit`.
Result<std::string> readLaunch(int fd, std::chrono::milliseconds limit);

// One launch's line as it comes in, read without waiting.
class LaunchRead {
 public:
  // Takes what the socket holds now: the whole line (without its newline), the refusal, or
  // none while the line is still to come.
  std::optional<Result<std::string>> more(int fd);

 private:
  std::string line_;
};

// The single-instance lock: a lock file and a local socket, both named from the identifier and
// the user id, in instanceDir($XDG_RUNTIME_DIR, the settings folder).
class Instance {
 public:
  Instance() = default;
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // True when this process holds the lock (it then listens on the socket). When another
  // process holds it, the launch is handed to it over the socket and this gives false.
  // `fallbackDir` takes the lock when the runtime folder cannot.
  // `launch` is the line handed over: "show", or a link for the running instance to open.
  bool claim(const std::string& instanceId, const std::filesystem::path& fallbackDir,
             const std::string& launch = "show");
  // From now on, accepts the later launches on a thread of its own, reads each one's line and
  // answers it, and gives the line to `onLine` on that thread; a launch of another user, with a
  // line too long, or silent for kLaunchReadLimit is refused and logged. Each launch has its
  // own time: none waits for another. Nothing without a socket, but the log says why.
  void watch(std::function<void(std::string line)> onLine);
  // Ends the reading of launches (also at the end): `onLine` is not called afterwards.
  void unwatch();

 private:
  void readLaunches();

  int lock_ = -1;
  int listen_ = -1;
  int wake_[2] = {-1, -1};  // written to end the reader
  std::filesystem::path socket_;
  std::string problem_;  // why there is no socket, logged once it is watched
  std::function<void(std::string)> onLine_;
  std::thread reader_;
};

// The portal's answer about a dark colour scheme: none when there is no session bus, no portal,
// or no preference.
std::optional<bool> portalDark();

// Whether a GTK theme's name is a dark one ("Adwaita-dark", "Greybird-dark", "Yaru-Dark").
bool darkThemeName(std::string_view name);

// XFCE's own answer, for its portal has none: the theme XFCE's settings name
// (xsettings /Net/ThemeName) is a dark one. None outside XFCE or without its settings service.
std::optional<bool> xfceDark();

// The launcher entry's Update signal for "application://dovrel.desktop" on the session bus.
Status sendLauncherBadge(std::int64_t count, bool countVisible, bool urgent);

// On a Wayland session with X11 available and no platform chosen by the user, picks X11: the
// windows must be placed and raised, which Wayland does not let a program do. True when it did.
bool preferX11();

// True when the process runs as root (the web engine's sandbox cannot run then).
bool runningAsRoot();

// The folder of the persistent web profile: $DOVREL_WEB_DIR when set, else the program's data
// folder ($XDG_DATA_HOME/Dovrel, else ~/.local/share/Dovrel) joined with "web". Empty when
// neither is known.
std::filesystem::path webProfileDir();

// The running executable's path.
std::string executablePath();

}  // namespace dovrel::shell::linux_desktop

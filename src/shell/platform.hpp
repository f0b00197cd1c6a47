// What the Qt shell needs of the operating system and its desktop, one declaration each: the
// process's start, the single-instance lock and channel, the dark preference, the launcher's
// badge, raising a window, the end signals, the notification server, the media player, the web
// profile's folder and whether a tray exists. The system's own folder implements it (shell/linux/
// on Linux), chosen in src/shell/CMakeLists.txt; the rest of the shell sees only this file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.hpp"
#include "util/error.hpp"

class QImage;
class QObject;
class QString;
class QWindow;

namespace dovrel::shell::platform {

// What the process's start decided, for the log once it is open.
struct ProcessStart {
  std::vector<std::string> notes;  // log lines, in order
  bool debuggingDropped = false;   // the engine's remote debugging variable was taken away
};

// Sets what the toolkit and the web engine read from the environment, before any other thread
// of the process runs: once threads run, the environment only ever changes in place (a variable
// added then would free the array under a thread that reads it). `keepDebugging`: whether this
// build honours the engine's remote debugging variable.
ProcessStart prepareProcess(bool keepDebugging);

// True when a window can be shown at all; the toolkit's display platform is then chosen as for
// the program (a fatal dialog before the application object exists).
bool prepareDisplay();

// The single-instance lock and the channel that later launches hand their line over on.
class Instance {
 public:
  virtual ~Instance() = default;
  // True when this process holds the lock. When another holds it, `launch` ("show", or a link
  // to open) is handed over to it and this gives false. `fallbackDir` takes the lock when the
  // system's own place for it cannot.
  virtual bool claim(const std::string& instanceId, const std::filesystem::path& fallbackDir,
                     const std::string& launch) = 0;
  // From now on gives each later launch's line to `onLine`, on a thread of the instance's own.
  virtual void watch(std::function<void(std::string line)> onLine) = 0;
  // Ends the watch: `onLine` is not called afterwards.
  virtual void unwatch() = 0;
};
std::unique_ptr<Instance> newInstance();

// The desktop's dark preference; none when the system says nothing (the palette then decides).
std::optional<bool> darkPreference();

// From now on `changed` runs on the UI thread at each change of the desktop's dark preference
// (which darkPreference then reads), for as long as the object given lives.
std::unique_ptr<QObject> watchDarkPreference(std::function<void()> changed);

// The launcher's badge: the count and whether the program asks for attention.
Status setLauncherBadge(const app::LauncherBadge& badge);

// Brings the toolkit's window to the front past a window manager's focus-stealing prevention;
// with `activate` false only above the others, the focus left where it is. With `direct` false
// only the window manager is asked, the window not raised by the program itself.
void bringToFront(QWindow* window, bool keepOnTop, bool activate, bool direct);

// The end of the process asked for from outside (a logout, an interrupt): `onEnd` gets the
// signal's name on the UI thread. `owner`: the application object.
void watchEndSignals(QObject* owner, std::function<void(const char* name)> onEnd);

// The desktop's notification server. From any thread.
class Notices {
 public:
  virtual ~Notices() = default;
  virtual bool present() const = 0;
  virtual Result<std::uint32_t> show(const app::Notice& n) = 0;
  virtual void close(std::uint32_t id) = 0;
  virtual void setEvents(app::NoticeEvents ev) = 0;
  // The running server's name; empty when none answers.
  virtual std::string serverName() const = 0;
};
// On the UI thread, once the application exists; owned by `owner`. `icon` goes with every
// notification.
Notices* newNotices(const QImage& icon, QObject* owner);

// The program as the desktop's media player while the controller wants the media keys. On the
// UI thread.
class Player {
 public:
  virtual ~Player() = default;
  virtual Status own(const app::MediaKeys& keys) = 0;
  virtual void release() = 0;
  virtual void setStatus(const QString& status) = 0;
  virtual void setTrack(const QString& title, const QString& artist) = 0;
};
// Owned by `owner`.
Player* newPlayer(QObject* owner);

// The folder of the persistent web profile; empty when none is known.
std::filesystem::path profileDir();

// Whether the desktop has a tray the tray icon can go to. On the UI thread.
bool trayAvailable();

// The running executable's path.
std::string executablePath();

}  // namespace dovrel::shell::platform

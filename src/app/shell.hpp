// The desktop as the controller sees it: two windows, the tray, dialogs, timers and the event
// loop. The Qt shell implements it for the program, a headless shell for bridge-host, and a
// recording fake for the controller's tests. No toolkit type appears here.
//
// Threads: every operation may be called from any thread. An implementation with a UI thread
// runs the operation there and waits for it (directly when already on the UI thread); nothing
// it runs on the UI thread may wait for a bridge thread. Callbacks given to the shell (closing
// and show hooks, tray clicks and menu actions, timers, the second-instance action, the
// started event, the should-quit hook) run on the UI thread unless said otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/theme.hpp"
#include "util/error.hpp"
#include "util/image.hpp"

namespace dovrel::app {

// The two windows of the program.
enum class Win { Panel, Call };

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// What a page may ask of the browser engine, and what the window's policy answers.
enum class Permission {
  Microphone,
  Camera,
  MicrophoneAndCamera,
  Notifications,
  Geolocation,
  Other
};
enum class PermissionAnswer { Grant, Deny, Default };
// Gets the requesting page's origin ("https://crm.example:8443", "dovrel://localhost").
using PermissionPolicy = std::function<PermissionAnswer(const std::string& origin, Permission)>;

// How a window's page came to ask for another address in its main frame.
enum class Navigation {
  Link,          // the operator clicked a link
  NewWindow,     // target=_blank or window.open on the operator's click: the window never opens one
  ScriptWindow,  // window.open (or target=_blank) of a script, without the operator's gesture
  Other          // the program's own load, a redirect, a script, a form, the history
};
// True lets the page go there. The policy itself sends elsewhere what it sends elsewhere; a new
// window is never opened, whatever it answers.
using NavigationPolicy = std::function<bool(const std::string& url, Navigation how)>;

struct WindowOptions {
  std::string name;   // "main", "call"
  std::string title;  // "Dovrel", "Dovrel — Arama"
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;  // 0: none
  bool resizable = true;
  bool frameless = true;
  bool hidden = false;           // hidden when created
  bool alwaysOnTop = false;      // stays above other windows
  std::string url;               // relative URLs resolve against the shell's own origin
  Rgba background;               // all zero: not set
  PermissionPolicy permissions;  // empty: the engine decides everything
  NavigationPolicy navigation;   // empty: the page goes wherever it asks
};

struct MenuItem {
  enum class Kind { Plain, Check, Separator };
  Kind kind = Kind::Plain;
  std::string id;  // for SetChecked; empty for separators
  std::string text;
  bool enabled = true;
  bool checked = false;
  // Runs after the shell has toggled a check item, with the item's new state; plain items get
  // false. Runs on the UI thread like every other callback: an action that may wait hands its
  // work to a task of its own.
  std::function<void(bool checked)> action;
};

// A question with buttons of its own. The answer is the index of the button pressed, or
// `cancel` when the dialog was closed or escaped.
struct Question {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
  int defaultButton = 0;
  int cancel = -1;
};

// The launcher entry's badge: the count the dock or task manager shows, and urgency.
struct LauncherBadge {
  std::int64_t count = 0;
  bool countVisible = false;
  bool urgent = false;
};

// A desktop notification. The server shows the body as text with a little markup, so the body
// comes escaped.
struct Notice {
  std::string app;  // "Dovrel"
  std::string title;
  std::string body;
  // The buttons as (key, label); the key "default" is a click on the notification itself.
  std::vector<std::pair<std::string, std::string>> actions;
  bool sticky = false;         // stays until withdrawn: no expiry, resident, critical urgency
  std::uint32_t replaces = 0;  // the server's id of the notification it replaces; 0: none
};

// What the notification server reports. Each runs on the UI thread.
struct NoticeEvents {
  std::function<void(bool present)> server;  // a server came (true) or went (false)
  std::function<void(std::uint32_t id, const std::string& key)> action;
  std::function<void(std::uint32_t id)> closed;  // gone from the screen for whatever reason
};

// The media player that the desktop routes the headset's and keyboard's media keys to.
// Each runs on the UI thread.
struct MediaKeys {
  std::function<void()> playPause;
  std::function<void()> stop;
  // Play, which some desktops send for their play key while the player says "Paused".
  std::function<void()> play;
  // Pause, which KDE sends for its play key while the player says "Playing".
  std::function<void()> pause;
};

// A one-shot timer; Stop gives true when it had not fired yet.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual bool Stop() = 0;
};
using TimerPtr = std::shared_ptr<Timer>;

// What the application is started with.
struct AppOptions {
  std::string name;         // "Dovrel"
  std::string description;  // "Dovrel operatör paneli"
  std::string iconPng;      // the application icon
  std::string instanceId;   // "com.kestrane.dovrel"
  std::vector<std::string> disabledFeatures;
  std::function<void()> onSecondInstance;
  // A later launch handed over a line other than its plain start (a link to open), unchecked.
  std::function<void(const std::string& line)> onLaunchLine;
  std::function<bool()> shouldQuit;  // asked before every quit; empty allows
};

class Shell {
 public:
  virtual ~Shell() = default;

  // --- Application ---------------------------------------------------------------------------
  // True when this process is the only instance with the identifier. When another runs, the
  // launch is handed to it (it runs its second-instance action) and this gives false. The lock
  // lives in the user's runtime folder, or in `fallbackDir` (private to the user) when that
  // folder is missing or not private.
  virtual bool ClaimInstance(const std::string& instanceId,
                             const std::filesystem::path& fallbackDir) = 0;
  // What this launch hands to a running instance in ClaimInstance: a link for it to open
  // instead of showing its panel window. Called before ClaimInstance; the default hands over
  // nothing more.
  virtual void SetLaunchLink(const std::string& link) { (void)link; }
  // Creates the application object. Called once, after ClaimInstance.
  virtual Status CreateApp(const AppOptions& opts) = 0;
  // The web engine's arguments. Called after CreateApp and before the first window: the engine
  // takes them when it starts, so what they depend on can be read while the application object
  // is made.
  virtual void SetBrowserArgs(std::vector<std::string> args) = 0;
  // Runs `fn` once when the event loop has started. A shell may hold it until the panel
  // window's first page has loaded, so that what the hooks bring does not compete with that
  // page's first paint.
  virtual void OnStarted(std::function<void()> fn) = 0;
  // Runs the event loop until the application quits; an error is a fatal exit.
  virtual Status Run() = 0;
  // Asks to quit: the should-quit hook decides on the UI thread. Never waits for it.
  virtual void Quit() = 0;
  // Runs fn on the UI thread and waits for it.
  virtual void RunOnUI(const std::function<void()>& fn) = 0;
  // Runs fn once after `delay`, on the UI thread.
  virtual TimerPtr After(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
  // True when the desktop uses a dark theme.
  virtual bool SystemDark() = 0;
  // The primary screen's work area, none without a screen.
  virtual std::optional<Rect> PrimaryWorkArea() = 0;
  // Opens a URL (already checked) with the system's default handler.
  virtual Status OpenURL(const std::string& url) = 0;
  // The bytes of a file of the embedded folder ("icon-256.png", "tray/tray-64.png"); empty
  // when there is none.
  virtual std::string Asset(const std::string& path) = 0;
  // Asks a question on the UI thread, with no parent window, and waits for the answer.
  virtual int Ask(const Question& q) = 0;
  // Shows why the program cannot start, in an error dialog, and waits until it is closed. May
  // come before CreateApp, or instead of it; does nothing where no display can be reached.
  virtual void ShowFatal(const std::string& title, const std::string& text) = 0;

  // --- Windows -------------------------------------------------------------------------------
  virtual Status CreateWindow(Win w, const WindowOptions& opts) = 0;
  // Asked when the system closes the window: true cancels the close.
  virtual void OnClosing(Win w, std::function<bool()> fn) = 0;
  // Runs each time the window is shown.
  virtual void OnShown(Win w, std::function<void()> fn) = 0;
  // Runs when the process of the window's page ended abnormally (a crash, a kill, out of
  // memory), with the reason in words; the window stays blank until it is loaded again.
  virtual void OnPageGone(Win w, std::function<void(const std::string& reason)> fn) = 0;
  virtual void Show(Win w) = 0;
  virtual void Hide(Win w) = 0;
  virtual bool Visible(Win w) = 0;
  virtual bool Minimised(Win w) = 0;
  virtual void Minimise(Win w) = 0;
  virtual void Restore(Win w) = 0;
  virtual void ToggleMaximise(Win w) = 0;
  virtual void Focus(Win w) = 0;
  virtual Rect Bounds(Win w) = 0;
  virtual void SetBounds(Win w, Rect r) = 0;
  virtual std::string URL(Win w) = 0;
  virtual void SetURL(Win w, const std::string& url) = 0;
  // Loads the window's address again.
  virtual void Reload(Win w) = 0;
  virtual void SetBackground(Win w, Rgba c) = 0;
  virtual void SetAlwaysOnTop(Win w, bool on) = 0;
  // Restores, shows, raises and activates the window even when another application has the
  // focus; it stays above others only with keepOnTop.
  virtual void Bring(Win w, bool keepOnTop) = 0;
  // Whether Show and Bring give the window the keyboard focus (they do unless told): a window
  // brought without it still comes to the front.
  virtual void SetFocusOnShow(Win w, bool take) {
    (void)w;
    (void)take;
  }
  // The system's move loop, as if the title bar had been pressed.
  virtual void StartMove(Win w) = 0;
  // The system's resize loop from an edge: "n-resize", "ne-resize", … "nw-resize"; any other
  // name does nothing.
  virtual void StartResize(Win w, const std::string& edge) = 0;
  virtual void Repaint(Win w) = 0;
  // The window's icon as drawn with its badge (the badge module composites it); an empty image
  // puts the plain application icon back. An image whose pixels do not match its size is
  // refused.
  virtual Status SetOverlay(Win w, const Image& icon) = 0;
  // The launcher entry's count and urgency.
  virtual Status SetLauncherBadge(const LauncherBadge& b) = 0;

  // --- Tray ----------------------------------------------------------------------------------
  // True while the desktop shows tray icons.
  virtual bool TrayAvailable() = 0;
  // The tray image; an empty one (or one whose pixels do not match its size) shows the
  // application icon.
  virtual void SetTrayIcon(const Image& img) = 0;
  virtual void SetTrayTooltip(const std::string& text) = 0;
  virtual void SetTrayMenu(std::vector<MenuItem> items) = 0;
  virtual void SetChecked(const std::string& id, bool on) = 0;
  // A left click on the tray icon.
  virtual void OnTrayClick(std::function<void()> fn) = 0;
  virtual void ShowTray() = 0;

  // --- Desktop notifications -----------------------------------------------------------------
  // A shell without a notification server has none of these: it reports none and shows nothing.
  // True while a notification server is there.
  virtual bool NotificationsAvailable() { return false; }
  // The notification server's own name ("gnome-shell", "Xfce Notify Daemon", "Plasma", …);
  // empty without one.
  virtual std::string NotificationServerName() { return {}; }
  // Shows (or replaces) a notification; gives the server's id for it.
  virtual Result<std::uint32_t> ShowNotification(const Notice& n) {
    (void)n;
    return fail("bildirim sunucusu yok");
  }
  virtual void CloseNotification(std::uint32_t id) { (void)id; }
  // Where the server's reports go; set once, before the first notification.
  virtual void OnNotificationEvents(NoticeEvents ev) { (void)ev; }

  // --- Media keys ----------------------------------------------------------------------------
  // Becomes the desktop's media player (the keys reach `keys`) until released.
  virtual Status OwnMediaPlayer(const MediaKeys& keys) {
    (void)keys;
    return fail("medya tuşları bu masaüstünde yok");
  }
  // "Playing", "Paused" or "Stopped", as the player's status.
  virtual void SetPlaybackStatus(const std::string& status) { (void)status; }
  // What the desktop shows of the player: the call ("Gelen arama" or "Görüşme") as the title,
  // the caller as the artist.
  virtual void SetPlayerTrack(const std::string& title, const std::string& artist) {
    (void)title;
    (void)artist;
  }
  virtual void ReleaseMediaPlayer() {}
};

}  // namespace dovrel::app

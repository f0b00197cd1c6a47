// The desktop controller's state: what start-up creates, and one record for each part (the
// windows, the page rules, the tray, the quit check, the server sync), written only by that
// part's own file. One Desktop lives for the whole process.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/shell.hpp"
#include "app/upkeep.hpp"
#include "bridge/hub.hpp"
#include "bridge/pageload.hpp"
#include "config/config.hpp"
#include "dist/certstore.hpp"
#include "session/store.hpp"
#include "updater/updater.hpp"
#include "util/context.hpp"

namespace dovrel::app {

// Operations the controller takes from outside, replaceable in tests. Every field is set by
// defaultOps() to the real one.
struct Ops {
  std::function<Result<std::string>(const Context&, const session::Session&)> pageCode;
  std::function<Result<session::Session>(const Context&, const std::string& baseURL,
                                         const std::string& code)>
      claim;
  session::Backend* store = nullptr;
  // Starts a background task. The controller joins its tasks when it ends.
  std::function<void(std::function<void()>)> spawn;
  // Installation and start at login.
  std::function<bool()> installed;
  // Copies the program into the install folder; gives the copy's path and starts nothing.
  std::function<Result<std::filesystem::path>()> selfInstall;
  // Starts `exe` as this process's successor: "--wait-pid", this process's id, then `extra`.
  std::function<Status(const std::filesystem::path& exe, const std::vector<std::string>& extra)>
      relaunch;
  std::function<Status(bool on)> setAutostart;
  std::function<Result<bool>()> autostartEnabled;
  // The page key's random source.
  std::function<Result<std::string>()> randomKey;
  // The current time, for the page URL's "r" value and the heap's upkeep.
  std::function<std::chrono::system_clock::time_point()> now;
  // Gives the heap's free memory back to the system (upkeep).
  std::function<bool()> releaseHeap;
  // Gives the large blocks made from then on pages of their own (once the program has started).
  std::function<bool()> keepLargeBlocksApart;
};

inline constexpr std::chrono::seconds kCallPoll{15};
inline constexpr std::chrono::minutes kSyncPeriod{30};
// How long one sync may wait for the gateway.
inline constexpr std::chrono::seconds kSyncDeadline{30};

// The server sync's state (sync).
struct SyncState {
  std::mutex mu;  // held for one whole sync
  std::atomic<bool> closeAfterCall{false};
  std::atomic<bool> restarting{false};
  // How long the waiting tasks sleep between looks at the call state (tests shorten it).
  std::chrono::milliseconds poll{kCallPoll};
  // The periodic sync's interval.
  std::chrono::milliseconds period{kSyncPeriod};
  // One sync's deadline for the gateway (tests shorten it).
  std::chrono::milliseconds deadline{kSyncDeadline};
  // What a restart starts: the executable (empty: the running one) and the arguments it gets
  // after "--wait-pid" and this process's id (the program itself passes none).
  std::filesystem::path exe;
  std::vector<std::string> relaunchArgs;
};

// The heap's upkeep (upkeep).
struct UpkeepState {
  std::mutex mu;
  std::optional<std::chrono::system_clock::time_point> last;  // the last release asked for
  // The idle desk's period (tests shorten it).
  std::chrono::milliseconds period{kHeapUpkeep};
};

// The tray note: a text shown as the tray tooltip for a while, then the normal one again
// (tray_note).
struct TrayNote {
  std::mutex mu;
  std::uint64_t gen = 0;
  std::function<void(const std::string&)> set;
  std::function<std::string()> normal;
};

// A program that takes over from this process: started only once a quit is certain, so that a
// refused quit leaves no successor waiting for this process to end.
using Successor = updater::Successor;

// The quit check and the successor of the next allowed quit (quit).
struct QuitState {
  std::atomic<bool> checked{false};    // the tray is up: a quit during a call asks first
  std::atomic<bool> confirmed{false};  // the operator chose to quit during a call
  std::mutex mu;
  std::optional<Successor> successor;  // the successor that the next allowed quit starts
};

// The panel window's state (panel).
struct PanelState {
  std::mutex loadMu;  // held for one whole load of the panel page
  std::atomic<bool> loadedHidden{false};
  std::atomic<bool> noTrayLogged{false};
};

// The call window's state (call_window).
struct CallWindowState {
  std::mutex mu;  // guards hideTimer and rung
  TimerPtr hideTimer;
  std::vector<std::string> rung;  // the calls of the ring under way brought to the front
  std::atomic<bool> placed{false};
  // Placed at the work area's top-right corner rather than its bottom-right one, where the
  // notification server opens its popups (see popupsAtBottomRight).
  std::atomic<bool> atTop{false};
  std::atomic<bool> hiddenByUser{false};
  std::atomic<bool> manual{false};
  std::atomic<std::int32_t> lastRinging{0};
};

// The tray's state (tray).
struct TrayState {
  std::atomic<bool> callTop{false};  // the always-on-top item exists
};

// Whether the local server listens (listening): until then the program's own pages get no page
// key; the listen port held by another process.
struct ListeningState {
  std::atomic<bool> on{false};
  std::atomic<bool> portBusy{false};
};

// What the operator must act on (problems): the ones that hold now, in the order they came,
// and the ones already told as a desktop notification in this run.
struct ProblemsState {
  std::mutex mu;
  std::vector<std::string> now;
  std::set<std::string> notified;
};

// What the pages may do (page_rules): the refused origins already logged, the recent reloads
// of each window's page, and the pages that stopped past the limit.
struct PageRulesState {
  std::mutex mu;
  std::set<std::string> refused;  // refused origins, new windows and link schemes, logged once
  std::array<std::deque<std::chrono::system_clock::time_point>, 2> reloads;
  std::array<bool, 2> stopped{};
};

// The controller: what start-up creates, and the state of each part, written only by that
// part's own file.
struct Desktop {
  explicit Desktop(Shell& s) : shell(s) {}
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  Shell& shell;
  Ops ops;
  std::string version;
  std::filesystem::path dir;  // the settings folder
  std::string pageKey;
  std::string wsURL;
  std::string listenAddr;
  config::Config base;  // the configuration of "config.json", before managed settings
  std::set<std::string> secureAtStart;

  // The preferences of this run: the one copy that every reader and writer uses.
  config::Preferences prefs;

  // The parts' state.
  PanelState panel;
  CallWindowState call;
  PageRulesState pages;
  ListeningState listening;
  ProblemsState problems;
  TrayState tray;
  TrayNote note;
  QuitState quit;
  SyncState sync;
  UpkeepState upkeep;
  std::shared_ptr<class Badges> badges;    // made by setupBadges, before the hub
  std::shared_ptr<class Notices> notices;  // made by setupNotices, before the hub

  // What start-up creates.
  std::unique_ptr<bridge::Hub> hub;
  std::shared_ptr<bridge::PageLoader> loader;
  std::unique_ptr<dist::CertStore> certs;
  std::unique_ptr<updater::Updater> upd;

  // Ends with the controller: cancels the listener, the syncs and waiting tasks.
  CancelSource stop;

  // Starts fn as a background task of this controller; the controller waits for its tasks
  // when it ends (after cancelling `stop`).
  void spawn(std::function<void()> fn);

 private:
  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  int running_ = 0;
};

// The real operations.
Ops defaultOps();

// The session the hub holds, if any.
std::optional<session::Session> heldSession(Desktop& d);

}  // namespace dovrel::app

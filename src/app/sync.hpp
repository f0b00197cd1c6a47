// The server sync and the operator session's life: managed settings, certificate and updates
// follow the server; sessions end and the program restarts only between calls.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/desktop.hpp"

namespace dovrel::app {

// One server sync; blocks while another runs.
void syncDist(Desktop& d, const std::string& reason, const std::vector<std::string>& wanted);
// The periodic sync: one every `d.sync.period` until the controller stops.
void syncPeriodically(Desktop& d);
// The tray note after a pairing whose restart failed, and how long it shows.
inline constexpr const char* kMicRestartNote =
    "Mikrofonun çalışması için Dovrel'in yeniden başlatılması gerekiyor";
inline constexpr std::chrono::seconds kMicRestartNoteTime{15};

// A restart of the program once no call is in progress; returns at once. The new process
// starts only when the quit is allowed; when the operator keeps a call instead, the restart
// waits for the next moment without a call. `failed` runs when the new process cannot start.
void restartWhenIdle(Desktop& d, const std::string& reason, std::function<void()> failed = {});
// Ends the operator session; `repair` asks the browser tabs to pair again.
void endSession(Desktop& d, bool repair);

// Hook behaviours.
void onPaired(Desktop& d, const session::Session& s);
void onLearnOrigin(Desktop& d, const std::string& origin);
void onRefresh(Desktop& d, const std::vector<std::string>& wanted);
void onRelogin(Desktop& d);

}  // namespace dovrel::app

// The badge glue: the counts that the panel page reports reach the tray icon, the tray tooltip,
// the panel window's icon and the launcher entry.
//
// Threads: OnBadges is the hub's hook and runs on a connection's task; it never blocks (an
// atomic store and a wake-up that is dropped when one is already pending). The badge task
// applies the newest counts, so a burst of reports during one update costs one more update.
// Every shell call is made under the badge lock, which nothing on the UI thread takes:
// NormalTooltip reads a copy of its own under a separate small lock, so the tray note may ask
// for it from a timer on the UI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell.hpp"
#include "badge/badge.hpp"

namespace dovrel::app {

class Badges {
 public:
  // `name` heads the tooltip ("Dovrel " and the version). `basePng` is the 64-pixel tray image
  // that the badges are drawn onto; when it cannot be decoded, "rozet ikonu okunamadı: %v" is
  // logged and the tray icon is never badged (the window icon and the launcher still are).
  // Starts the badge task. The shell must outlive this record.
  Badges(Shell& shell, std::string name, std::string_view basePng);
  // Stops the badge task. Re-applications still pending do nothing.
  ~Badges();
  Badges(const Badges&) = delete;
  Badges& operator=(const Badges&) = delete;

  // The hub's hook: keeps the newest counts and wakes the badge task.
  void OnBadges(std::int64_t phone, bool ringing, std::int64_t messages);

  // Applies counts. Unchanged counts do nothing unless forced; changed ones set the tray
  // tooltip and icon; the window icon and the launcher entry are set either way, and their
  // first failure is logged ("görev çubuğu rozeti konamadı: %v"), later ones are not.
  void SetBadges(const badge::Counts& c, bool force);

  // The panel window's show hook: 300 ms later the window is repainted and the counts last
  // applied, if any, are applied again, forced. Runs its work on the badge task.
  void Shown();

  // The tray tooltip without a note: the name with the counts last applied.
  std::string NormalTooltip() const;

  // The overlay launcher values for counts: the phone count when above zero, else the message
  // count; shown when above zero; urgent while a call rings.
  static LauncherBadge Launcher(const badge::Counts& c);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// A toolkit-free image for the shell.
Image toShellImage(badge::Image img);

}  // namespace dovrel::app

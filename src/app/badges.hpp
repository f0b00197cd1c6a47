// Badges: ringing calls and unread messages on the tray icon, its tooltip, the panel window's
// icon and the launcher entry.
//
// Threads: onBadges is the hub's hook and runs on a connection's task; it never blocks (an
// atomic store and a wake-up that is dropped when one is already pending). The badge task
// applies the newest counts, so a burst of reports during one update costs one more update.
// Every shell call is made under the badge lock, which nothing on the UI thread takes: the
// normal tooltip is a copy under a separate small lock, so the tray note may ask for it from a
// timer on the UI thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/desktop.hpp"
#include "badge/badge.hpp"

namespace dovrel::app {

using Counts = badge::Counts;

class Badges {
 public:
  // `name` heads the tooltip ("Dovrel " and the version). `trayPng` is the plain tray icon,
  // whose image is also the base that the badges are drawn onto; when it cannot be decoded,
  // "rozet ikonu okunamadı: %v" is logged and the tray shows the application icon, never badged
  // (the window icon and the launcher still are). `iconPng` is the application icon, into which
  // the window's badge is drawn (onto a transparent canvas when it cannot be decoded). Both are
  // decoded here, once. Starts the badge task. The shell must outlive this record.
  Badges(Shell& shell, std::string name, std::string_view trayPng, std::string_view iconPng);
  // Stops the badge task. Re-applications still pending do nothing.
  ~Badges();
  Badges(const Badges&) = delete;
  Badges& operator=(const Badges&) = delete;

  // The hub's hook: keeps the newest counts and wakes the badge task.
  void OnBadges(const Counts& c);

  // Applies counts. Unchanged counts do nothing unless forced; changed ones set the tray
  // tooltip and icon; the window icon and the launcher entry are set either way, and their
  // first failure is logged ("görev çubuğu rozeti konamadı: %v"), later ones are not.
  void SetBadges(const Counts& c, bool force);

  // The panel window's show hook: 300 ms later the window is repainted and the counts last
  // applied, if any, are applied again, forced. The work runs on the badge task.
  void Shown();

  // The tray tooltip without a note: the name with the counts last applied.
  std::string NormalTooltip() const;

  // The plain tray image; empty when it could not be decoded.
  const Image& PlainTray() const;

  // The launcher entry for counts: the phone count when above zero, else the message count;
  // shown when above zero; urgent while a call rings.
  static LauncherBadge Launcher(const Counts& c);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The tray's normal tooltip without badges: "Dovrel " and the version.
std::string plainTooltip(const Desktop& d);
// The tray tooltip for the counts last applied (the plain one before any), with the line of a
// listen port held by another process.
std::string normalTooltip(Desktop& d);
// Creates the badge state and task and registers the panel window's show hook.
void setupBadges(Desktop& d);
// The hook: new counts from the panel page.
void onBadges(Desktop& d, const Counts& c);

}  // namespace dovrel::app

/*
 * Handles both outcomes of the listener's start: load the pages on a task, or report the held
 * port.
 */
#include "app/listening.hpp"

#include "app/badges.hpp"
#include "app/call_window.hpp"
#include "util/log.hpp"

namespace dovrel::app {

void onBridgeListening(Desktop& d) {
  // Set before the task starts, because panelLoad refuses to load while this is false.
  d.listening.on = true;
  d.spawn([&d] {
    showCallPage(d, d.prefs.get().CallOnTop);
    if (heldSession(d)) d.loader->Try();
  });
}

void onBridgeRefused(Desktop& d) {
  d.listening.portBusy = true;
  log::line(
      "yerel bağlantı noktası başka bir program tarafından tutuluyor: pencerelere bağlantı "
      "anahtarı verilmiyor, panel yüklenmiyor; o program kapanınca Dovrel'i yeniden başlatın");
  d.shell.SetTrayTooltip(normalTooltip(d));
}

}  // namespace dovrel::app

/*
 * Keeps trying to start the local listener and carries its state to the windows, tray and problem
 * list. listening.on records that it has listened, which ends the retries; listening.portBusy
 * makes a refusal, and its end, be told once rather than at each attempt.
 */
#include "app/listening.hpp"

#include "app/badges.hpp"
#include "app/call_window.hpp"
#include "app/problems.hpp"
#include "util/log.hpp"

namespace dovrel::app {

void listenUntilStopped(Desktop& d, const std::function<Status()>& serve) {
  for (bool first = true;; first = false) {
    const auto st = serve();
    // Logs the first failure, or one after listening began; failed retries in between stay quiet.
    if (!st && (first || d.listening.on.load()))
      log::f("yerel bağlantı açılamadı ({}): {}", d.listenAddr, st.error().text());
    // Once it has listened, a later error ends the loop too.
    if (st || d.listening.on.load()) return;
    onBridgeRefused(d);
    if (d.stop.context().waitFor(kListenRetry)) return;
  }
}

void onBridgeListening(Desktop& d) {
  d.listening.on = true;
  // exchange() gives the old value, so this runs just when a refusal was told before.
  if (d.listening.portBusy.exchange(false)) {
    log::line("yerel bağlantı noktası boşaldı: Dovrel devam ediyor");
    d.shell.SetTrayTooltip(normalTooltip(d));
    clearProblem(d, kProblemPort);
  }
  d.spawn([&d] {
    showCallPage(d, d.prefs.get().CallOnTop);
    // A held session needs `loader` to exist by now.
    if (heldSession(d)) d.loader->Try();
  });
}

void onBridgeRefused(Desktop& d) {
  if (d.listening.portBusy.exchange(true)) return;  // said once; the retries go on quietly
  log::f(
      "yerel bağlantı noktası başka bir program tarafından tutuluyor: pencerelere bağlantı "
      "anahtarı verilmiyor, panel yüklenmiyor; o program kapanınca Dovrel her {} saniyede bir "
      "yeniden dener ve kendiliğinden devam eder",
      kListenRetry.count());
  d.shell.SetTrayTooltip(normalTooltip(d));
  raiseProblem(d, kProblemPort, "Dovrel bağlanamıyor",
               "Yerel bağlantı noktası " + d.listenAddr +
                   " başka bir program tarafından kullanılıyor. O programı kapatın; Dovrel "
                   "kendiliğinden yeniden dener.");
}

}  // namespace dovrel::app

/*
 * Decides whether the program may quit and starts a waiting successor just before it does. During
 * a call quitHook refuses and askQuit asks on a task; a yes sets confirmed and quits again, which
 * then passes.
 */
#include "app/quit.hpp"

namespace dovrel::app {

void startQuitCheck(Desktop& d) {
  d.quit.checked = true;
}

bool quitCheck(Desktop& d) {
  if (d.quit.confirmed.load() || !d.hub || !d.hub->InCall()) return true;
  d.spawn([&d] { askQuit(d); });
  return false;
}

bool quitHook(Desktop& d) {
  if (d.quit.checked.load() && !quitCheck(d)) return false;
  std::optional<Successor> next;
  {
    std::lock_guard lock(d.quit.mu);
    // Taken out under the lock but started outside it, so each successor starts at most once.
    next.swap(d.quit.successor);
  }
  if (!next || !next->start) return true;
  if (auto st = next->start(); !st) {
    if (next->failed) next->failed(st.error());
    return false;
  }
  return true;
}

void quitInto(Desktop& d, Successor next) {
  {
    std::lock_guard lock(d.quit.mu);
    d.quit.successor = std::move(next);
  }
  d.shell.Quit();
}

void askQuit(Desktop& d) {
  const Question q{"Dovrel",
                   "Görüşme sürüyor. Çıkarsanız görüşme kesilir. Yine de çıkılsın mı?",
                   {"Çık", "Vazgeç"},
                   1,
                   1};
  if (d.shell.Ask(q) == 0) {
    d.quit.confirmed = true;
    d.shell.Quit();
    return;
  }
  // The program stays: a successor waiting for this quit is not started.
  std::optional<Successor> dropped;
  {
    std::lock_guard lock(d.quit.mu);
    // Removed so that a later quit does not start it.
    dropped.swap(d.quit.successor);
  }
  if (dropped && dropped->declined) dropped->declined();
}

}  // namespace dovrel::app

/*
 * Numbers each note, so that a timer restores the normal tooltip only while its own note is the
 * latest.
 */
#include "app/tray_note.hpp"

#include "app/badges.hpp"

namespace dovrel::app {

void setupNote(Desktop& d) {
  d.note.set = [&sh = d.shell](const std::string& t) { sh.SetTrayTooltip(t); };
  d.note.normal = [&d] { return normalTooltip(d); };
}

void showNote(Desktop& d, const std::string& text, std::chrono::milliseconds duration) {
  std::uint64_t g = 0;
  {
    std::lock_guard lock(d.note.mu);
    g = ++d.note.gen;
  }
  d.note.set(text);
  d.shell.After(duration, [&d, g] {
    std::unique_lock lock(d.note.mu);
    // With a second note shown, the first one's timer holds 1, finds 2 and leaves the text alone.
    if (d.note.gen != g) return;
    lock.unlock();
    d.note.set(d.note.normal());
  });
}

}  // namespace dovrel::app

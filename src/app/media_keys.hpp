// The headset's button: while a call rings or runs the program is the desktop's media player,
// so the button (PlayPause as desktops route it) answers the ringing call, or hangs up the
// running one when nothing rings; Stop hangs up. With no call left the player goes, and the
// music players get their keys back.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "app/desktop.hpp"
#include "bridge/hub.hpp"

namespace dovrel::app {

enum class MediaKey { playPause, play, pause, stop };

// The call command a key sends for the call state; none when it does nothing. Play only
// answers: a running call plays already. Pause answers too (KDE's play key sends it, the ring
// playing), and never hangs up: other programs pause every player for a sound of their own.
std::optional<bridge::Msg> mediaCommand(const bridge::MsgPtr& callState, MediaKey key);

// The player's track for the call state: the first ringing call ("Gelen arama") or else the
// running one ("Görüşme"), with its caller (name and number) as the artist.
struct PlayerTrack {
  std::string title;
  std::string artist;
  bool operator==(const PlayerTrack&) const = default;
};
PlayerTrack playerTrack(const bridge::MsgPtr& callState);

class MediaKeysState {
 public:
  // After every call state of the panel page.
  void follow(Desktop& d, std::int64_t ringing, std::int64_t active);

 private:
  std::mutex mu_;
  bool owned_ = false;
  bool refused_ = false;  // the player was refused during the calls under way
  std::string status_;
  PlayerTrack track_;
};

}  // namespace dovrel::app

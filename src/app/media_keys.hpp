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

// The call command a key sends for the call state; none when it does nothing.
std::optional<bridge::Msg> mediaCommand(const bridge::MsgPtr& callState, bool stop);

class MediaKeysState {
 public:
  // After every call state of the panel page.
  void follow(Desktop& d, std::int64_t ringing, std::int64_t active);

 private:
  std::mutex mu_;
  bool owned_ = false;
  bool refused_ = false;  // the player was refused during the calls under way
  std::string status_;
};

}  // namespace dovrel::app

#include "app/media_keys.hpp"

#include "app/call_window.hpp"
#include "app/names.hpp"
#include "bridge/readers.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace dovrel::app {

namespace {

bridge::Msg command(const std::string& action, const bridge::Msg& call) {
  return {{"t", "call_cmd"}, {"action", action}, {"id", bridge::trim(bridge::str(call, "id"), 64)}};
}

const char* keyName(MediaKey key) {
  switch (key) {
    case MediaKey::play:
      return "Play";
    case MediaKey::pause:
      return "Pause";
    case MediaKey::stop:
      return "Stop";
    default:
      return "PlayPause";
  }
}

void press(Desktop& d, MediaKey key) {
  if (!d.hub) return;
  if (auto cmd = mediaCommand(d.hub->CallState(), key)) {
    log::f("medya tuşu ({}): {}", keyName(key), bridge::str(*cmd, "action"));
    d.hub->SendPage(*cmd);
  }
}

// The first ringing and the first running call of a call state.
struct Calls {
  const bridge::Msg* ringing = nullptr;
  const bridge::Msg* running = nullptr;
};

Calls callsOf(const bridge::MsgPtr& state) {
  Calls out;
  if (!state) return out;
  const bridge::Msg& calls = bridge::at(*state, "calls");
  if (!calls.is_array()) return out;
  for (const auto& c : calls.get_array()) {
    if (!c.is_object()) continue;
    if (ringingKind(bridge::str(c, "kind"))) {
      if (!out.ringing) out.ringing = &c;
    } else if (!out.running) {
      out.running = &c;
    }
  }
  return out;
}

}  // namespace

std::optional<bridge::Msg> mediaCommand(const bridge::MsgPtr& state, MediaKey key) {
  const Calls c = callsOf(state);
  if (key != MediaKey::stop && c.ringing) return command("answer", *c.ringing);
  if (key != MediaKey::play && key != MediaKey::pause && c.running)
    return command("hangup", *c.running);
  return std::nullopt;
}

PlayerTrack playerTrack(const bridge::MsgPtr& state) {
  const Calls c = callsOf(state);
  const bridge::Msg* call = c.ringing ? c.ringing : c.running;
  if (!call) return {};
  return {c.ringing ? kRingingTitle : "Görüşme",
          text::trimSpace(bridge::trim(bridge::str(*call, "name"), 120) + " " +
                          bridge::trim(bridge::str(*call, "number"), 64))};
}

void MediaKeysState::follow(Desktop& d, std::int64_t ringing, std::int64_t active) {
  std::lock_guard lock(mu_);
  if (ringing <= 0 && active <= 0) {
    refused_ = false;  // the next call tries again
    if (!owned_) return;
    d.shell.ReleaseMediaPlayer();
    owned_ = false;
    status_.clear();
    track_ = {};
    return;
  }
  if (!owned_) {
    if (refused_) return;  // once a call is enough: not again at each of its states
    MediaKeys keys;
    keys.playPause = [&d] { press(d, MediaKey::playPause); };
    keys.stop = [&d] { press(d, MediaKey::stop); };
    keys.play = [&d] { press(d, MediaKey::play); };
    keys.pause = [&d] { press(d, MediaKey::pause); };
    if (auto st = d.shell.OwnMediaPlayer(keys); !st) {
      log::f("kulaklık düğmesi alınamadı: {}", st.error().text());
      d.shell.ReleaseMediaPlayer();
      refused_ = true;
      return;
    }
    owned_ = true;
  }
  if (auto track = playerTrack(d.hub ? d.hub->CallState() : nullptr); track != track_) {
    d.shell.SetPlayerTrack(track.title, track.artist);
    track_ = std::move(track);
  }
  // A ring plays as a call does: the desktops hand their media keys to a playing player before
  // a paused one (KDE keeps a paused player it had for a paused newcomer).
  const std::string status = "Playing";
  if (status != status_) {
    d.shell.SetPlaybackStatus(status);
    status_ = status;
  }
}

}  // namespace dovrel::app

/*
 * Turns the desktop's media keys into call commands for the panel page. follow owns the media
 * player while at least one call rings or runs and releases it afterwards; a key press goes
 * through press, which reads the hub's latest call state and sends what mediaCommand picks from
 * it.
 */
#include "app/media_keys.hpp"

#include "bridge/readers.hpp"
#include "util/log.hpp"

namespace dovrel::app {

namespace {

bool ringingKind(const std::string& kind) {
  return kind == "ringing" || kind == "incoming";
}

bridge::Msg command(const std::string& action, const bridge::Msg& call) {
  return {{"t", "call_cmd"}, {"action", action}, {"id", bridge::trim(bridge::str(call, "id"), 64)}};
}

void press(Desktop& d, bool stop) {
  if (!d.hub) return;
  if (auto cmd = mediaCommand(d.hub->CallState(), stop)) {
    log::f("medya tuşu ({}): {}", stop ? "Stop" : "PlayPause", bridge::str(*cmd, "action"));
    d.hub->SendPage(*cmd);
  }
}

}  // namespace

std::optional<bridge::Msg> mediaCommand(const bridge::MsgPtr& state, bool stop) {
  if (!state) return std::nullopt;
  const bridge::Msg& calls = bridge::at(*state, "calls");
  if (!calls.is_array()) return std::nullopt;
  // These point into the caller's state, which outlives them; the first call of each sort wins,
  // and a kind other than ringing or incoming counts as running.
  const bridge::Msg* ringing = nullptr;
  const bridge::Msg* running = nullptr;
  for (const auto& c : calls) {
    if (!c.is_object()) continue;
    if (ringingKind(bridge::str(c, "kind"))) {
      if (!ringing) ringing = &c;
    } else if (!running) {
      running = &c;
    }
  }
  // With A running and B ringing, PlayPause answers B and Stop hangs up A; with B alone, Stop does
  // nothing.
  if (!stop && ringing) return command("answer", *ringing);
  if (running) return command("hangup", *running);
  return std::nullopt;
}

void MediaKeysState::follow(Desktop& d, std::int64_t ringing, std::int64_t active) {
  std::lock_guard lock(mu_);
  if (ringing <= 0 && active <= 0) {
    refused_ = false;  // the next call tries again
    if (!owned_) return;
    d.shell.ReleaseMediaPlayer();
    owned_ = false;
    status_.clear();
    return;
  }
  if (!owned_) {
    if (refused_) return;  // once a call is enough: not again at each of its states
    MediaKeys keys;
    keys.playPause = [&d] { press(d, false); };
    keys.stop = [&d] { press(d, true); };
    if (auto st = d.shell.OwnMediaPlayer(keys); !st) {
      log::f("kulaklık düğmesi alınamadı: {}", st.error().text());
      d.shell.ReleaseMediaPlayer();
      refused_ = true;
      return;
    }
    owned_ = true;
  }
  // A call that only rings shows as Paused; the shell is told only when the text changes.
  const std::string status = active > 0 ? "Playing" : "Paused";
  if (status != status_) {
    d.shell.SetPlaybackStatus(status);
    status_ = status;
  }
}

}  // namespace dovrel::app

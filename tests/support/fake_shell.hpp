// The recording shell of the controller's tests: the headless shell on the test's clock,
// with every operation written down as one line ("Show main", "SetURL main /?platform=linux").
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "headless/headless_shell.hpp"
#include "support/json.hpp"

namespace dovrel::testkit {

class FakeShell : public headless::HeadlessShell {
 public:
  FakeShell() {
    setRealTimers(false);
    setEvents([this](const std::string& op, const jsonutil::Json& args) {
      std::string line = op;
      // A list's items in order, an object's values in the order of their keys.
      std::vector<const Json*> items;
      if (const auto* list = args.if_array()) {
        for (const auto& a : *list)
          items.push_back(&a);
      } else if (const auto* object = args.if_object()) {
        std::vector<const boost::json::key_value_pair*> members;
        for (const auto& kv : *object)
          members.push_back(&kv);
        std::sort(members.begin(), members.end(),
                  [](const auto* a, const auto* b) { return a->key() < b->key(); });
        for (const auto* kv : members)
          items.push_back(&kv->value());
      }
      for (const Json* a : items)
        line += " " + (a->is_string() ? text(*a) : dump(*a));
      std::lock_guard lock(mu_);
      calls_.push_back(line);
    });
  }

  // The answers of the next questions, in turn (none: the question's cancel button); after
  // them, the answer set with setAnswer.
  void answerInTurn(std::vector<std::optional<int>> answers) {
    std::lock_guard lock(mu_);
    answers_.assign(answers.begin(), answers.end());
  }
  int Ask(const app::Question& q) override {
    {
      std::lock_guard lock(mu_);
      if (!answers_.empty()) {
        setAnswer(answers_.front());
        answers_.pop_front();
      }
    }
    return HeadlessShell::Ask(q);
  }

  // The notification server: present or not (its coming and going reported as the server
  // would), the notifications on the screen by their ids, a button or click on one.
  void setNoticeServer(bool present) {
    app::NoticeEvents ev;
    {
      std::lock_guard lock(mu_);
      noticeServer_ = present;
      if (!present) notices_.clear();
      ev = noticeEvents_;
    }
    if (ev.server) ev.server(present);
  }
  std::map<std::uint32_t, app::Notice> notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  void clickNotice(std::uint32_t id, const std::string& key) {
    app::NoticeEvents ev;
    {
      std::lock_guard lock(mu_);
      ev = noticeEvents_;
    }
    if (ev.action) ev.action(id, key);
  }
  // The operator dismisses a notification.
  void dismissNotice(std::uint32_t id) {
    app::NoticeEvents ev;
    {
      std::lock_guard lock(mu_);
      notices_.erase(id);
      ev = noticeEvents_;
    }
    if (ev.closed) ev.closed(id);
  }
  bool NotificationsAvailable() override {
    std::lock_guard lock(mu_);
    return noticeServer_;
  }
  // The server's name as GetServerInformation gives it; set before the server comes.
  void setNoticeServerName(std::string name) {
    std::lock_guard lock(mu_);
    noticeServerName_ = std::move(name);
  }
  std::string NotificationServerName() override {
    std::lock_guard lock(mu_);
    return noticeServer_ ? noticeServerName_ : std::string();
  }
  Result<std::uint32_t> ShowNotification(const app::Notice& n) override {
    record("ShowNotification " + n.title + " | " + n.body + (n.sticky ? " sticky" : "") +
           " replaces=" + std::to_string(n.replaces));
    std::lock_guard lock(mu_);
    if (!noticeServer_) return fail("bildirim sunucusu yok");
    const std::uint32_t id =
        n.replaces != 0 && notices_.count(n.replaces) ? n.replaces : ++lastNotice_;
    notices_[id] = n;
    return id;
  }
  void CloseNotification(std::uint32_t id) override {
    record("CloseNotification " + std::to_string(id));
    std::lock_guard lock(mu_);
    notices_.erase(id);
  }
  void OnNotificationEvents(app::NoticeEvents ev) override {
    std::lock_guard lock(mu_);
    noticeEvents_ = std::move(ev);
  }

  // The media player: owned or not, its status, and a press of a key the desktop routes to it.
  Status OwnMediaPlayer(const app::MediaKeys& keys) override {
    record("OwnMediaPlayer");
    std::lock_guard lock(mu_);
    if (refuseMedia_) return fail("ad alınamadı");
    mediaKeys_ = keys;
    mediaOwned_ = true;
    return {};
  }
  void SetPlaybackStatus(const std::string& status) override {
    record("SetPlaybackStatus " + status);
    std::lock_guard lock(mu_);
    playback_ = status;
  }
  void SetPlayerTrack(const std::string& title, const std::string& artist) override {
    record("SetPlayerTrack " + title + " / " + artist);
  }
  void ReleaseMediaPlayer() override {
    record("ReleaseMediaPlayer");
    std::lock_guard lock(mu_);
    mediaOwned_ = false;
    mediaKeys_ = {};
  }
  // The bus refuses the player's name (another program holds it, or no session bus).
  void refuseMedia(bool on) {
    std::lock_guard lock(mu_);
    refuseMedia_ = on;
  }
  bool mediaOwned() {
    std::lock_guard lock(mu_);
    return mediaOwned_;
  }
  std::string playback() {
    std::lock_guard lock(mu_);
    return playback_;
  }
  // "PlayPause" or "Stop"; false when no player is owned.
  bool pressMedia(const std::string& key) {
    app::MediaKeys keys;
    {
      std::lock_guard lock(mu_);
      if (!mediaOwned_) return false;
      keys = mediaKeys_;
    }
    auto& fn = key == "Stop"    ? keys.stop
               : key == "Play"  ? keys.play
               : key == "Pause" ? keys.pause
                                : keys.playPause;
    if (fn) fn();
    return true;
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  // How many calls are `call` or begin with it and more arguments.
  std::size_t count(const std::string& call) {
    std::lock_guard lock(mu_);
    return std::count_if(calls_.begin(), calls_.end(), [&](const std::string& c) {
      return c == call || c.rfind(call + " ", 0) == 0;
    });
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  bool noticeServer_ = false;
  std::string noticeServerName_;
  std::map<std::uint32_t, app::Notice> notices_;
  std::uint32_t lastNotice_ = 0;
  app::NoticeEvents noticeEvents_;
  bool mediaOwned_ = false;
  bool refuseMedia_ = false;
  app::MediaKeys mediaKeys_;
  std::string playback_;
  std::deque<std::optional<int>> answers_;
};

}  // namespace dovrel::testkit

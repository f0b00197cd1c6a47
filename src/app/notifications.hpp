// Desktop notifications: those the panel page raises ("notify", "notify_close") and the one of a
// call that rings while the panel window is out of sight, shown through the desktop's
// notification server. The page's notifications are known by the page's ids, the server's by
// its own; a click on one shows the panel window, the ringing call's buttons answer or reject it
// as the call window's would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/desktop.hpp"
#include "app/names.hpp"

namespace dovrel::app {

// The most notifications of the page on the screen at once; a new one beyond it withdraws the
// oldest.
inline constexpr std::size_t kMaxNotices = 50;
inline constexpr const char* kNoticeApp = "Dovrel";

// The text as the server shows it: the characters its markup reads (& < > " ') as entities.
std::string escapeMarkup(std::string_view s);

// Whether the notification server shows no banner for a notification of the application that
// has the focus (GNOME Shell keeps it in its list).
bool hidesFocusedBanners(std::string_view server);

// Whether the notification server opens its popups at the bottom-right corner, where the call
// window would cover them and they its buttons (Plasma, beside its tray on the bottom panel).
bool popupsAtBottomRight(std::string_view server);

class Notices {
 public:
  explicit Notices(Desktop& d);

  // The hub's hooks.
  bool ready();
  void notify(const std::string& id, const std::string& title, const std::string& body,
              bool sticky);
  void close(const std::string& id);
  // After every call state of the panel page: the ringing call's notification follows it.
  void callState();

  // The server's reports.
  void server(bool present);
  void action(std::uint32_t id, const std::string& key);
  void closed(std::uint32_t id);

  // The call window's focus rule for the server that runs (see hidesFocusedBanners).
  void followServer(bool present);

 private:
  Desktop& d_;
  std::mutex mu_;  // held across a show, so that replacing by id stays in order
  std::vector<std::pair<std::string, std::uint32_t>> live_;  // page id, server id; oldest first
  bool present_ = false;
  // The ringing call's notification: its server id (0: none shown) and the call's id.
  std::uint32_t ringingNotice_ = 0;
  std::optional<std::string> ringingCall_;
};

// Makes the controller's notifications and gives the shell their report handlers.
void setupNotices(Desktop& d);

}  // namespace dovrel::app

// The Qt shell's desktop: the launcher's badge, the tray, the notification server and the media
// player.
#include "shell/qt_shell_impl.hpp"

namespace dovrel::shell {

// Uses nothing of impl_, so it runs on the calling thread and needs neither the tray nor the
// application object.
Status QtShell::SetLauncherBadge(const app::LauncherBadge& b) {
  return platform::setLauncherBadge(b);
}

// Waits for the UI thread; when the event loop has gone the question is not run and get's
// fallback, false, is the answer.
bool QtShell::TrayAvailable() {
  return impl_->ui.get<bool>([] { return platform::trayAvailable(); });
}

// The first of these tray calls makes the tray through ensureTray, so they may come in any order
// before ShowTray. Capturing by reference holds because run returns only after the lambda is done
// or dropped.
void QtShell::SetTrayIcon(const Image& icon) {
  impl_->ui.run([&] { impl_->ensureTray().setIcon(impl_->icons.get(icon)); });
}

void QtShell::SetTrayTooltip(const std::string& text) {
  impl_->ui.run([&] { impl_->ensureTray().setTooltip(text); });
}

void QtShell::SetTrayMenu(std::vector<app::MenuItem> items) {
  impl_->ui.run([&] { impl_->ensureTray().setMenu(std::move(items)); });
}

void QtShell::SetChecked(const std::string& id, bool on) {
  impl_->ui.run([&] { impl_->ensureTray().setChecked(id, on); });
}

void QtShell::OnTrayClick(std::function<void()> fn) {
  impl_->ui.run([&] { impl_->ensureTray().onClick(std::move(fn)); });
}

void QtShell::ShowTray() {
  impl_->ui.run([&] { impl_->ensureTray().show(); });
}

// False, not an error, while there is no notification client.
bool QtShell::NotificationsAvailable() {
  return impl_->notices && impl_->notices->present();
}

std::string QtShell::NotificationServerName() {
  return impl_->notices ? impl_->notices->serverName() : std::string();
}

Result<std::uint32_t> QtShell::ShowNotification(const app::Notice& n) {
  // Straight to the bus from the calling thread: the server's answer never waits for the UI.
  if (!impl_->notices) return fail("uygulama oluşturulmadı: bildirim gösterilemez");
  return impl_->notices->show(n);
}

void QtShell::CloseNotification(std::uint32_t id) {
  if (impl_->notices) impl_->notices->close(id);
}

// Handlers given before the client exists are kept in noticeEvents; a second early call replaces
// the first set.
void QtShell::OnNotificationEvents(app::NoticeEvents ev) {
  if (impl_->notices)
    impl_->notices->setEvents(std::move(ev));
  else
    impl_->noticeEvents = std::move(ev);
}

Status QtShell::OwnMediaPlayer(const app::MediaKeys& keys) {
  // The return type is spelled out because fail's value also serves Result in ShowNotification, so
  // the two returns need not agree by themselves.
  return impl_->ui.get<Status>([&]() -> Status {
    if (!impl_->player) return fail("uygulama oluşturulmadı: medya tuşları alınamaz");
    return impl_->player->own(keys);
  });
}

// Without a player the status is dropped, not kept for later as early notification handlers are.
void QtShell::SetPlaybackStatus(const std::string& status) {
  impl_->ui.run([&] {
    if (impl_->player) impl_->player->setStatus(qs(status));
  });
}

void QtShell::SetPlayerTrack(const std::string& title, const std::string& artist) {
  impl_->ui.run([&] {
    if (impl_->player) impl_->player->setTrack(qs(title), qs(artist));
  });
}

void QtShell::ReleaseMediaPlayer() {
  impl_->ui.run([&] {
    if (impl_->player) impl_->player->release();
  });
}
}  // namespace dovrel::shell

// The shell's platform on the Linux desktop: each declaration of platform.hpp handed to the part
// of this folder that does it.
#include <QObject>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <cstdlib>
#include <filesystem>

#include "shell/linux/dark_watch.hpp"
#include "shell/linux/desktop_linux.hpp"
#include "shell/linux/end_signals.hpp"
#include "shell/linux/mpris.hpp"
#include "shell/linux/notifications.hpp"
#include "shell/linux/raise_x11.hpp"
#include "shell/platform.hpp"

namespace dovrel::shell::platform {

ProcessStart prepareProcess(bool keepDebugging) {
  ProcessStart out;
  if (linux_desktop::preferX11())
    out.notes.emplace_back(
        "Wayland oturumu: pencereler yerleştirilip öne getirilebilsin diye X11 (XWayland) "
        "kullanılıyor");
  // The engine's sandbox does not run as root; a program really started so runs without it.
  if (linux_desktop::runningAsRoot()) {
    ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    out.notes.emplace_back(
        "root olarak çalışıyor: web motorunun korumalı alanı (sandbox) kapalı; programı normal "
        "bir kullanıcı olarak çalıştırın");
  }
  // The engine turns the software renderer's texture compression on with this value, on the UI
  // thread as it starts: given now, that only replaces the value.
  ::setenv("force_s3tc_enable", "true", 0);
  if (!keepDebugging && std::getenv("QTWEBENGINE_REMOTE_DEBUGGING")) {
    ::unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    out.debuggingDropped = true;
  }
  return out;
}

bool prepareDisplay() {
  if (!x11::displayReachable()) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!wayland || !*wayland) return false;
    std::filesystem::path socket(wayland);
    if (socket.is_relative()) {
      const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      if (!runtime || !*runtime) return false;
      socket = std::filesystem::path(runtime) / socket;
    }
    std::error_code ec;
    if (!std::filesystem::exists(socket, ec)) return false;
  }
  linux_desktop::preferX11();
  return true;
}

std::unique_ptr<Instance> newInstance() {
  return std::make_unique<linux_desktop::Instance>();
}

std::optional<bool> darkPreference() {
  if (auto dark = linux_desktop::portalDark()) return dark;
  return linux_desktop::xfceDark();
}

std::unique_ptr<QObject> watchDarkPreference(std::function<void()> changed) {
  return std::make_unique<linux_desktop::DarkWatch>(std::move(changed), nullptr);
}

Status setLauncherBadge(const app::LauncherBadge& badge) {
  return linux_desktop::sendLauncherBadge(badge.count, badge.countVisible, badge.urgent);
}

void bringToFront(QWindow* window, bool keepOnTop, bool activate, bool direct) {
  x11::bringToFront(window, keepOnTop, activate, direct);
}

void watchEndSignals(QObject* owner, std::function<void(const char* name)> onEnd) {
  const int fd = linux_desktop::watchEndSignals();
  if (fd < 0) return;
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, [fd, onEnd = std::move(onEnd)] {
    if (const char* name = linux_desktop::takeEndSignal(fd)) onEnd(name);
  });
}

Notices* newNotices(const QImage& icon, QObject* owner) {
  return new linux_desktop::NoticeClient(icon, owner);
}

Player* newPlayer(QObject* owner) {
  return new linux_desktop::MediaPlayer(owner);
}

std::filesystem::path profileDir() {
  return linux_desktop::webProfileDir();
}

bool trayAvailable() {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

std::string executablePath() {
  return linux_desktop::executablePath();
}

}  // namespace dovrel::shell::platform

// The desktop's notification server (org.freedesktop.Notifications on the session bus) as the
// shell uses it: whether one is there, showing, replacing and withdrawing notifications, and the
// server's signals of a clicked button and of a notification gone.
#pragma once

#include <QImage>
#include <QObject>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "app/shell.hpp"
#include "shell/platform.hpp"

class QDBusServiceWatcher;

namespace dovrel::shell::linux_desktop {

inline constexpr const char* kNoticeService = "org.freedesktop.Notifications";
inline constexpr const char* kNoticePath = "/org/freedesktop/Notifications";

class NoticeClient final : public QObject, public platform::Notices {
  Q_OBJECT
 public:
  // On the UI thread, once the application exists. `icon`: the program's icon, sent with every
  // notification.
  NoticeClient(const QImage& icon, QObject* parent);

  // From any thread.
  bool present() const override { return present_.load(); }
  Result<std::uint32_t> show(const app::Notice& n) override;
  void close(std::uint32_t id) override;
  void setEvents(app::NoticeEvents ev) override;
  // The running server's name (GetServerInformation); empty when none answers.
  std::string serverName() const override;

 private slots:
  void ownerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);
  void actionInvoked(uint id, const QString& key);
  void notificationClosed(uint id, uint reason);

 private:
  app::NoticeEvents events();

  QImage icon_;
  QDBusServiceWatcher* watcher_ = nullptr;
  std::atomic<bool> present_{false};
  std::mutex mu_;
  app::NoticeEvents events_;
};

}  // namespace dovrel::shell::linux_desktop

/*
 * Listens for two session bus signals and turns those about the dark preference into a plain call
 * of changed_. The new value in the signal is not passed on. Without a session bus nothing is
 * connected and changed_ is never called.
 */
#include "shell/linux/dark_watch.hpp"

#include <QDBusConnection>

namespace dovrel::shell::linux_desktop {

DarkWatch::DarkWatch(std::function<void()> changed, QObject* parent)
    : QObject(parent), changed_(std::move(changed)) {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  bus.connect("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
              "org.freedesktop.portal.Settings", "SettingChanged", this,
              SLOT(portalChanged(QDBusMessage)));
  bus.connect("org.xfce.Xfconf", "/org/xfce/Xfconf", "org.xfce.Xfconf", "PropertyChanged", this,
              SLOT(xfconfChanged(QDBusMessage)));
}

namespace {

// Whether the signal's first two arguments are `first` and `second`.
bool names(const QDBusMessage& signal, const char* first, const char* second) {
  const QList<QVariant> args = signal.arguments();
  // The size is tested first, so a signal with fewer than two arguments is simply no match;
  // further arguments are ignored.
  return args.size() >= 2 && args[0].toString() == first && args[1].toString() == second;
}

}  // namespace

void DarkWatch::portalChanged(const QDBusMessage& signal) {
  if (names(signal, "org.freedesktop.appearance", "color-scheme")) changed_();
}

void DarkWatch::xfconfChanged(const QDBusMessage& signal) {
  if (names(signal, "xsettings", "/Net/ThemeName")) changed_();
}

}  // namespace dovrel::shell::linux_desktop

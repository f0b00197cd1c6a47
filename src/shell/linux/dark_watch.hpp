// The desktop's dark preference as it changes: the portal's SettingChanged for
// org.freedesktop.appearance color-scheme, and XFCE's xsettings /Net/ThemeName (its portal has no
// colour scheme) on the session bus.
#pragma once

#include <QDBusMessage>
#include <QObject>
#include <functional>

namespace dovrel::shell::linux_desktop {

class DarkWatch final : public QObject {
  Q_OBJECT
 public:
  // `changed` runs on the UI thread at every change of either setting; it reads the preference
  // itself (portalDark, xfceDark).
  DarkWatch(std::function<void()> changed, QObject* parent);

 private slots:
  // Whole messages: Qt 6.4 connects no slot whose parameters name the signals' variant.
  void portalChanged(const QDBusMessage& signal);
  void xfconfChanged(const QDBusMessage& signal);

 private:
  std::function<void()> changed_;
};

}  // namespace dovrel::shell::linux_desktop

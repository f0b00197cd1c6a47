// A status-notifier watcher of the tests, with a host registered: on the session bus it is
// started on, the toolkit's tray icon is a status-notifier item whose properties (its tooltip,
// the tray note) a test reads over D-Bus, as a desktop's panel does. It ends with status 2 when
// the name is taken, and once its standard input ends.
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSocketNotifier>
#include <QStringList>

class Watcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host)
  Q_PROPERTY(int ProtocolVersion READ version)

 public:
  QStringList items() const { return items_; }
  bool host() const { return true; }
  int version() const { return 0; }

 public slots:
  // An item names its service, or only its path on the caller's own connection.
  void RegisterStatusNotifierItem(const QString& item, const QDBusMessage& call) {
    const QString full = item.startsWith('/') ? call.service() + item : item;
    if (!items_.contains(full)) items_.push_back(full);
    emit StatusNotifierItemRegistered(full);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& item);
  void StatusNotifierItemUnregistered(const QString& item);
  void StatusNotifierHostRegistered();

 private:
  QStringList items_;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Watcher watcher;
  auto bus = QDBusConnection::sessionBus();
  if (!bus.registerObject("/StatusNotifierWatcher", &watcher,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                              QDBusConnection::ExportAllProperties) ||
      !bus.registerService("org.kde.StatusNotifierWatcher"))
    return 2;
  QSocketNotifier in(0, QSocketNotifier::Read);
  QObject::connect(&in, &QSocketNotifier::activated, [&] {
    char buf[64];
    if (::read(0, buf, sizeof buf) <= 0) QCoreApplication::exit(0);
  });
  return QCoreApplication::exec();
}

#include "tray_watcher.moc"

// A small notification server of the tests: it owns org.freedesktop.Notifications on the session
// bus it is started on, writes every call it gets to the file named by its one argument (one
// JSON line each), and emits the server's signals when told so on its standard input:
// "action ID KEY" (ActionInvoked), "closed ID" (NotificationClosed), "quit". It ends with status
// 2 when the name is taken, and once its standard input ends.
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSocketNotifier>
#include <QStringList>
#include <QVariantMap>
#include <fstream>
#include <string>

#include "util/json.hpp"

using json = dovrel::jsonutil::Json;

// Qt exports the public slots as the methods of the interface named in the class info. Notify and
// CloseNotification each leave a line in the file; the two query slots only answer.
class Server : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  explicit Server(std::string file) : file_(std::move(file)) {}

 public slots:
  uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints,
              int expire) {
    // A replacement keeps the caller's id and leaves the counter alone: calls with `replaces` 0,
    // 0, 1 get the ids 1, 2, 1.
    const uint id = replaces != 0 ? replaces : ++last_;
    dovrel::jsonutil::Array a;
    for (const auto& s : actions)
      a.emplace_back(s.toStdString());
    // A list made only of pairs that start with a string becomes a JSON object. A missing hint
    // yields the type's default, so an absent urgency is written as 0.
    json line{{"op", "Notify"},
              {"id", id},
              {"app", app.toStdString()},
              {"replaces", replaces},
              {"icon", icon.toStdString()},
              {"summary", summary.toStdString()},
              {"body", body.toStdString()},
              {"actions", a},
              {"expire", expire},
              {"urgency", hints.value("urgency").toInt()},
              {"resident", hints.value("resident").toBool()},
              {"entry", hints.value("desktop-entry").toString().toStdString()}};
    // The image is a D-Bus structure, which Qt hands over still packed, so its fields must be read
    // in exactly this order. Only a digest is kept: 2 by 2 pixels with 4 channels and 16 bytes
    // give "2x2 4ch 16".
    if (hints.contains("image-data")) {
      const auto arg = hints.value("image-data").value<QDBusArgument>();
      int w = 0, h = 0, stride = 0, bits = 0, channels = 0;
      bool alpha = false;
      QByteArray data;
      arg.beginStructure();
      arg >> w >> h >> stride >> alpha >> bits >> channels >> data;
      arg.endStructure();
      line.get_object()["image"] = std::to_string(w) + "x" + std::to_string(h) + " " +
                                   std::to_string(channels) + "ch " + std::to_string(data.size());
    }
    write(line);
    return id;
  }
  // No NotificationClosed follows by itself; a test asks for it with "closed ID".
  void CloseNotification(uint id) { write({{"op", "CloseNotification"}, {"id", id}}); }
  QStringList GetCapabilities() { return {"actions", "body", "persistence"}; }
  // The return value is the reply's first value, and the reference parameters follow it in order.
  QString GetServerInformation(QString& vendor, QString& version, QString& protocol) {
    vendor = "dovrel-test";
    version = "1";
    protocol = "1.2";  // the version of the notification protocol this server speaks
    return "test-notifications";
  }

 private:
  void write(const json& line) {
    // Opening and closing the file for each call puts the line there before the slot returns, thus
    // before the caller has its reply.
    std::ofstream out(file_, std::ios::app);
    std::string text;
    dovrel::jsonutil::messageTo(text, line);
    out << text << "\n";
  }
  std::string file_;
  uint last_ = 0;
};

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  QCoreApplication app(argc, argv);
  Server server(argv[1]);
  auto bus = QDBusConnection::sessionBus();
  // The object goes first, so whoever sees the name owned can already call it.
  if (!bus.registerObject("/org/freedesktop/Notifications", &server,
                          QDBusConnection::ExportAllSlots) ||
      !bus.registerService("org.freedesktop.Notifications"))
    return 2;
  QSocketNotifier in(0, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&in, &QSocketNotifier::activated, [&] {
    char buf[256];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0) return QCoreApplication::exit(0);
    pending.append(buf, static_cast<size_t>(n));
    // A read may end inside a line: "closed 3\nqu" runs the first command and keeps "qu" for the
    // next read.
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const QStringList cmd = QString::fromStdString(pending.substr(0, nl)).split(' ');
      pending.erase(0, nl + 1);
      const char* path = "/org/freedesktop/Notifications";
      const char* iface = "org.freedesktop.Notifications";
      // `value` gives an empty string for a missing word, so a short or blank line is harmless.
      if (cmd.value(0) == "action") {
        auto sig = QDBusMessage::createSignal(path, iface, "ActionInvoked");
        sig << cmd.value(1).toUInt() << cmd.value(2);
        bus.send(sig);
      } else if (cmd.value(0) == "closed") {
        auto sig = QDBusMessage::createSignal(path, iface, "NotificationClosed");
        // The suffix makes the second argument unsigned on the bus, like the id.
        sig << cmd.value(1).toUInt() << 2u;
        bus.send(sig);
      } else if (cmd.value(0) == "quit") {
        QCoreApplication::exit(0);
      }
    }
  });
  return QCoreApplication::exec();
}

#include "notice_server.moc"

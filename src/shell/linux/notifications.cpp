/*
 * Talks to the desktop's notification server over the session bus. The constructor subscribes to
 * the server's comings and goings and to its signals, then asks whether one runs now; present_
 * holds that answer, and show() refuses without it. Calls go out as hand-built messages, and the
 * id that show() returns is what close() and the later action and closed events refer to. The
 * callbacks are guarded by a mutex because they may be set from one thread while a signal arrives
 * on another.
 */
#include "shell/linux/notifications.hpp"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusServiceWatcher>
#include <QVariantMap>

namespace {

// The "image-data" hint: width, height, row stride, alpha, bits per sample, channels, pixels.
struct NoticeImage {
  int width = 0, height = 0, stride = 0;
  bool alpha = true;
  int bits = 8, channels = 4;
  QByteArray data;
};

}  // namespace

Q_DECLARE_METATYPE(NoticeImage)

namespace {

// The order and types of the fields form the D-Bus signature (iiibiiay) that the hint requires, so
// neither may change.
QDBusArgument& operator<<(QDBusArgument& a, const NoticeImage& i) {
  a.beginStructure();
  a << i.width << i.height << i.stride << i.alpha << i.bits << i.channels << i.data;
  a.endStructure();
  return a;
}

// Registering the type with Qt's D-Bus needs this reading operator too, in the same field order as
// the writing one.
const QDBusArgument& operator>>(const QDBusArgument& a, NoticeImage& i) {
  a.beginStructure();
  a >> i.width >> i.height >> i.stride >> i.alpha >> i.bits >> i.channels >> i.data;
  a.endStructure();
  return a;
}

NoticeImage imageOf(const QImage& icon) {
  NoticeImage out;
  if (icon.isNull()) return out;
  // The icon is scaled to fit a 64-pixel square and keeps its proportions: 256x128 becomes 64x32,
  // with a stride of 64 * 4 = 256 bytes and 8192 bytes of pixels. RGBA8888 matches the default 8
  // bits and 4 channels.
  const QImage img = icon.scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                         .convertToFormat(QImage::Format_RGBA8888);
  out.width = img.width();
  out.height = img.height();
  out.stride = static_cast<int>(img.bytesPerLine());
  // This constructor copies the pixels, which is needed because img ends with the function.
  out.data = QByteArray(reinterpret_cast<const char*>(img.constBits()),
                        static_cast<qsizetype>(img.sizeInBytes()));
  return out;
}

}  // namespace

namespace dovrel::shell::linux_desktop {

std::string NoticeClient::serverName() const {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return {};
  auto call = QDBusMessage::createMethodCall(
      "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "GetServerInformation");
  // Blocks the calling thread for at most a second; an error or a timeout gives the empty name.
  const QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
  return reply.arguments().first().toString().toStdString();
}

NoticeClient::NoticeClient(const QImage& icon, QObject* parent) : QObject(parent), icon_(icon) {
  // Must come before the first notification, or the image hint could not be written into a
  // message.
  qDBusRegisterMetaType<NoticeImage>();
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  watcher_ =
      new QDBusServiceWatcher(kNoticeService, bus, QDBusServiceWatcher::WatchForOwnerChange, this);
  // Watching starts before the question below, so a server that appears in between is not missed.
  connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, &NoticeClient::ownerChanged);
  bus.connect(kNoticeService, kNoticePath, kNoticeService, "ActionInvoked", this,
              SLOT(actionInvoked(uint, QString)));
  bus.connect(kNoticeService, kNoticePath, kNoticeService, "NotificationClosed", this,
              SLOT(notificationClosed(uint, uint)));
  // A failed query yields false here, so the server counts as absent until an owner change says
  // otherwise.
  if (auto* iface = bus.interface()) present_ = iface->isServiceRegistered(kNoticeService).value();
}

Result<std::uint32_t> NoticeClient::show(const app::Notice& n) {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return fail("oturum veri yolu yok");
  // Only to a server that runs: a call would start an activatable one that nobody asked for.
  if (!present_) return fail("bildirim sunucusu yok");
  auto msg = QDBusMessage::createMethodCall(kNoticeService, kNoticePath, kNoticeService, "Notify");
  QStringList actions;
  // The protocol wants one flat list of alternating keys and labels: two buttons make four
  // strings.
  for (const auto& [key, label] : n.actions)
    actions << QString::fromStdString(key) << QString::fromStdString(label);
  QVariantMap hints;
  hints.insert("desktop-entry", QString("dovrel"));
  if (!icon_.isNull()) hints.insert("image-data", QVariant::fromValue(imageOf(icon_)));
  if (n.sticky) {
    // The hint's type must be a byte, hence the cast; 2 is critical and 1 below is normal.
    hints.insert("urgency", QVariant::fromValue(static_cast<uchar>(2)));
    hints.insert("resident", true);
  } else {
    hints.insert("urgency", QVariant::fromValue(static_cast<uchar>(1)));
  }
  // The order is that of Notify: application, id to replace (0 for a new notification), icon name,
  // title, body, actions, hints, timeout. A timeout of 0 never expires, and -1 leaves it to the
  // server.
  msg << QString::fromStdString(n.app) << static_cast<uint>(n.replaces) << QString("dovrel")
      << QString::fromStdString(n.title) << QString::fromStdString(n.body) << actions << hints
      << static_cast<int>(n.sticky ? 0 : -1);
  // Waits up to five seconds for the reply, because the id is in it.
  const QDBusMessage reply = bus.call(msg, QDBus::Block, 5000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
    return fail("bildirim sunucusu yanıt vermedi: " + reply.errorMessage().toStdString());
  bool ok = false;
  const uint id = reply.arguments().first().toUInt(&ok);
  if (!ok) return fail("bildirim sunucusunun yanıtı anlaşılmadı");
  return static_cast<std::uint32_t>(id);
}

void NoticeClient::close(std::uint32_t id) {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  auto msg = QDBusMessage::createMethodCall(kNoticeService, kNoticePath, kNoticeService,
                                            "CloseNotification");
  msg << static_cast<uint>(id);
  // Sent without waiting for an answer, so a failure goes unnoticed by the caller.
  bus.send(msg);
}

void NoticeClient::setEvents(app::NoticeEvents ev) {
  std::lock_guard lock(mu_);
  events_ = std::move(ev);
}

app::NoticeEvents NoticeClient::events() {
  // Gives a copy, so the callbacks run after the lock is released and may themselves call
  // setEvents() without a deadlock.
  std::lock_guard lock(mu_);
  return events_;
}

void NoticeClient::ownerChanged(const QString&, const QString&, const QString& newOwner) {
  const bool now = !newOwner.isEmpty();
  // Reports only real changes: when one server directly replaces another, both states are true and
  // nothing is called.
  if (present_.exchange(now) == now) return;
  if (auto ev = events(); ev.server) ev.server(now);
}

void NoticeClient::actionInvoked(uint id, const QString& key) {
  if (auto ev = events(); ev.action) ev.action(id, key.toStdString());
}

void NoticeClient::notificationClosed(uint id, uint) {
  if (auto ev = events(); ev.closed) ev.closed(id);
}

}  // namespace dovrel::shell::linux_desktop

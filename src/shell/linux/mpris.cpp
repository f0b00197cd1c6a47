/*
 * Exports one object with two adaptors on the session bus and passes the desktop's key calls to
 * the callbacks that MediaPlayer holds. own() registers the object before the name, so whoever
 * sees the name finds the object there; release() goes the other way round. The status is kept
 * even while nothing is exported, and announced only while the object exists.
 */
#include "shell/linux/mpris.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>

#include "util/log.hpp"

namespace dovrel::shell::linux_desktop {

PlayerControls::PlayerControls(MediaPlayer* player, QObject* parent)
    : QDBusAbstractAdaptor(parent), player_(player) {}

QString PlayerControls::playbackStatus() const {
  return player_->status();
}

QVariantMap PlayerControls::metadata() const {
  return {{"mpris:trackid",
           QVariant::fromValue(QDBusObjectPath("/org/mpris/MediaPlayer2/TrackList/NoTrack"))},
          {"xesam:title", QString("Dovrel araması")}};
}

void PlayerControls::PlayPause() {
  // fn is a copy, so a callback that leads to release(), which empties keys_, does not destroy the
  // function it runs in.
  if (auto fn = player_->keys().playPause) fn();
}

void PlayerControls::Stop() {
  if (auto fn = player_->keys().stop) fn();
}

Status MediaPlayer::own(const app::MediaKeys& keys) {
  keys_ = keys;
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return fail("oturum veri yolu yok: medya tuşları alınamadı");
  // When only the name was refused, the object stays exported and a later own() just retries the
  // name.
  if (!object_) {
    object_ = new QObject(this);
    new PlayerRoot(object_);
    new PlayerControls(this, object_);
    if (!bus.registerObject(kPlayerPath, object_, QDBusConnection::ExportAdaptors)) {
      delete object_;
      object_ = nullptr;
      return fail("medya oynatıcısı nesnesi kaydedilemedi: " +
                  bus.lastError().message().toStdString());
    }
  }
  if (!bus.registerService(kPlayerService))
    return fail("medya oynatıcısı adı alınamadı: " + bus.lastError().message().toStdString());
  return {};
}

void MediaPlayer::release() {
  keys_ = {};
  status_ = "Stopped";
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  bus.unregisterService(kPlayerService);
  if (object_) {
    bus.unregisterObject(kPlayerPath);
    delete object_;
    object_ = nullptr;
  }
}

void MediaPlayer::setStatus(const QString& status) {
  if (status == status_) return;
  status_ = status;
  if (!object_) return;
  // Qt does not announce changes of an adaptor's properties, so the signal is built by hand:
  // interface, changed values, and an empty list of invalidated names.
  auto msg = QDBusMessage::createSignal(kPlayerPath, "org.freedesktop.DBus.Properties",
                                        "PropertiesChanged");
  msg << QString("org.mpris.MediaPlayer2.Player") << QVariantMap{{"PlaybackStatus", status}}
      << QStringList();
  QDBusConnection::sessionBus().send(msg);
}

}  // namespace dovrel::shell::linux_desktop

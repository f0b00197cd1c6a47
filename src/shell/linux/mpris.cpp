/*
 * Exports the program as a media player on the session bus and passes the desktop's key presses to
 * the functions given to own(). An incoming bus call reaches an adaptor slot, which looks up the
 * current function in MediaPlayer; property reads take the same way back to its stored status,
 * title and artist. Changes to those are stored first and then announced by a signal, while the
 * object is exported. release() forgets the keys and resets the state before it looks at the bus.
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
  return player_->metadata();
}

void PlayerControls::PlayPause() {
  // The function is copied before the call, so it stays alive if keys_ is replaced while it runs;
  // an unset key does nothing.
  if (auto fn = player_->keys().playPause) fn();
}

void PlayerControls::Play() {
  if (auto fn = player_->keys().play) fn();
}

void PlayerControls::Pause() {
  if (auto fn = player_->keys().pause) fn();
}

void PlayerControls::Stop() {
  if (auto fn = player_->keys().stop) fn();
}

Status MediaPlayer::own(const app::MediaKeys& keys) {
  // Stored before the bus is tried, so a repeated own() swaps the keys even when the object is
  // already exported.
  keys_ = keys;
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return fail("oturum veri yolu yok: medya tuşları alınamadı");
  if (!object_) {
    object_ = new QObject(this);
    new PlayerRoot(object_);
    // Both adaptors must be children of the object before it is registered, since ExportAdaptors
    // exposes the adaptors it finds there.
    new PlayerControls(this, object_);
    if (!bus.registerObject(kPlayerPath, object_, QDBusConnection::ExportAdaptors)) {
      // Deleting the object takes its adaptors along, and the null pointer lets the next own()
      // build it again.
      delete object_;
      object_ = nullptr;
      return fail("medya oynatıcısı nesnesi kaydedilemedi: " +
                  bus.lastError().message().toStdString());
    }
  }
  // The name comes after the object, so a desktop that reacts to the name finds the interfaces in
  // place.
  if (!bus.registerService(kPlayerService))
    return fail("medya oynatıcısı adı alınamadı: " + bus.lastError().message().toStdString());
  return {};
}

void MediaPlayer::release() {
  keys_ = {};
  status_ = "Stopped";
  title_.clear();
  artist_.clear();
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  // The name goes first, the reverse of own(), so the player vanishes before its object does.
  bus.unregisterService(kPlayerService);
  if (object_) {
    bus.unregisterObject(kPlayerPath);
    delete object_;
    object_ = nullptr;
  }
}

namespace {

void announce(const QVariantMap& changed) {
  auto msg = QDBusMessage::createSignal(kPlayerPath, "org.freedesktop.DBus.Properties",
                                        "PropertiesChanged");
  // The arguments are the interface, the changed values and the names of properties to be read
  // again; that last list is empty because the new values travel along.
  msg << QString("org.mpris.MediaPlayer2.Player") << changed << QStringList();
  QDBusConnection::sessionBus().send(msg);
}

}  // namespace

QVariantMap MediaPlayer::metadata() const {
  // A track of its own per call text, so desktops that keep a track's card by its id redraw it.
  QVariantMap m{{"mpris:trackid", QVariant::fromValue(QDBusObjectPath(
                                      title_.isEmpty() ? "/org/mpris/MediaPlayer2/TrackList/NoTrack"
                                                       : "/com/kestrane/dovrel/call"))},
                {"xesam:title", title_.isEmpty() ? QString("Dovrel") : title_}};
  // Never an empty artist: desktops show "Unknown artist" for that.
  m.insert("xesam:artist", QStringList{artist_.isEmpty() ? QString("Dovrel") : artist_});
  return m;
}

void MediaPlayer::setStatus(const QString& status) {
  if (status == status_) return;
  status_ = status;
  // Without an exported object the value is only kept, and a desktop reads it as a property later.
  if (object_) announce({{"PlaybackStatus", status}});
}

void MediaPlayer::setTrack(const QString& title, const QString& artist) {
  if (title == title_ && artist == artist_) return;
  title_ = title;
  artist_ = artist;
  // metadata() reads the members, so they must be assigned before this.
  if (object_) announce({{"Metadata", metadata()}});
}

}  // namespace dovrel::shell::linux_desktop

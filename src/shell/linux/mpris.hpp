// The program as the desktop's media player (MPRIS, org.mpris.MediaPlayer2.dovrel on the session
// bus) while the controller wants the media keys: the desktop routes the headset's button to
// the player's PlayPause. Everything here runs on the UI thread.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusObjectPath>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include "app/shell.hpp"

namespace dovrel::shell::linux_desktop {

inline constexpr const char* kPlayerService = "org.mpris.MediaPlayer2.dovrel";
inline constexpr const char* kPlayerPath = "/org/mpris/MediaPlayer2";

class MediaPlayer;

// org.mpris.MediaPlayer2: who the player is; it can neither quit nor raise itself.
class PlayerRoot : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
  Q_PROPERTY(bool CanQuit READ no)
  Q_PROPERTY(bool CanRaise READ no)
  Q_PROPERTY(bool HasTrackList READ no)
  Q_PROPERTY(QString Identity READ identity)
  Q_PROPERTY(QString DesktopEntry READ desktopEntry)
  Q_PROPERTY(QStringList SupportedUriSchemes READ none)
  Q_PROPERTY(QStringList SupportedMimeTypes READ none)
 public:
  explicit PlayerRoot(QObject* parent) : QDBusAbstractAdaptor(parent) {}
  bool no() const { return false; }
  QString identity() const { return "Dovrel"; }
  QString desktopEntry() const { return "dovrel"; }
  QStringList none() const { return {}; }
 public slots:
  void Raise() {}
  void Quit() {}
};

// org.mpris.MediaPlayer2.Player: the keys and the call's state as a playback status.
class PlayerControls : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
  Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
  Q_PROPERTY(double Rate READ one)
  Q_PROPERTY(double MinimumRate READ one)
  Q_PROPERTY(double MaximumRate READ one)
  Q_PROPERTY(double Volume READ one)
  Q_PROPERTY(qlonglong Position READ position)
  Q_PROPERTY(QVariantMap Metadata READ metadata)
  Q_PROPERTY(bool CanGoNext READ no)
  Q_PROPERTY(bool CanGoPrevious READ no)
  Q_PROPERTY(bool CanSeek READ no)
  Q_PROPERTY(bool CanPlay READ yes)
  Q_PROPERTY(bool CanPause READ yes)
  Q_PROPERTY(bool CanControl READ yes)
 public:
  PlayerControls(MediaPlayer* player, QObject* parent);
  QString playbackStatus() const;
  double one() const { return 1.0; }
  qlonglong position() const { return 0; }
  QVariantMap metadata() const;
  bool no() const { return false; }
  bool yes() const { return true; }
 public slots:
  void PlayPause();
  void Play();
  void Pause();
  void Stop();
  void Next() {}
  void Previous() {}
  void Seek(qlonglong) {}
  void SetPosition(const QDBusObjectPath&, qlonglong) {}
  void OpenUri(const QString&) {}

 private:
  MediaPlayer* player_;
};

class MediaPlayer : public QObject {
  Q_OBJECT
 public:
  explicit MediaPlayer(QObject* parent) : QObject(parent) {}
  // Takes the player's name on the session bus; the keys go to `keys` until release().
  Status own(const app::MediaKeys& keys);
  void release();
  void setStatus(const QString& status);
  void setTrack(const QString& title, const QString& artist);
  QString status() const { return status_; }
  // The call as the desktop shows a track: its title and the caller as the artist.
  QVariantMap metadata() const;
  const app::MediaKeys& keys() const { return keys_; }

 private:
  QObject* object_ = nullptr;  // the exported object with its two interfaces
  app::MediaKeys keys_;
  QString status_ = "Stopped";
  QString title_;
  QString artist_;
};

}  // namespace dovrel::shell::linux_desktop

#include "shell/linux/desktop_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QVariantMap>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace dovrel::shell::linux_desktop {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::filesystem::path runtimeDir() {
  std::error_code ec;
  const std::string d = env("XDG_RUNTIME_DIR");
  if (!d.empty() && std::filesystem::is_directory(d, ec)) return d;
  return "/tmp";
}

std::string safeName(const std::string& id) {
  std::string out;
  for (char c : id)
    out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.') ? c : '_';
  return out;
}

bool fillAddress(const std::filesystem::path& p, sockaddr_un& a) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  const std::string s = p.string();
  if (s.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, s.data(), s.size());
  return true;
}

// Tells the running instance about this launch and waits briefly for its answer.
void handOver(const std::filesystem::path& socket) {
  sockaddr_un a;
  if (!fillAddress(socket, a)) return;
  // The holder of the lock may still be on its way to listening: try for a few seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      static constexpr char kShow[] = "show\n";
      [[maybe_unused]] auto n = ::write(fd, kShow, sizeof kShow - 1);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 3000) > 0) {
        char buf[8];
        [[maybe_unused]] auto r = ::read(fd, buf, sizeof buf);
      }
      ::close(fd);
      return;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() > until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

Instance::~Instance() {
  if (listen_ >= 0) {
    ::close(listen_);
    std::error_code ec;
    std::filesystem::remove(socket_, ec);
  }
  if (lock_ >= 0) ::close(lock_);
}

bool Instance::claim(const std::string& instanceId) {
  const std::string base = safeName(instanceId) + "-" + std::to_string(::getuid());
  const auto dir = runtimeDir();
  socket_ = dir / (base + ".sock");
  const auto lockPath = dir / (base + ".lock");
  lock_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_ >= 0 && ::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_);
    lock_ = -1;
    handOver(socket_);
    return false;
  }
  // With the lock held (or without a lock file at all) this process is the instance; a socket
  // left by an earlier one is stale.
  std::error_code ec;
  std::filesystem::remove(socket_, ec);
  sockaddr_un a;
  if (!fillAddress(socket_, a)) return true;
  listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_ < 0) return true;
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_, 8) != 0) {
    ::close(listen_);
    listen_ = -1;
  }
  return true;
}

int Instance::acceptLaunches() {
  int n = 0;
  for (;;) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return n;
    static constexpr char kOk[] = "ok\n";
    [[maybe_unused]] auto w = ::write(fd, kOk, sizeof kOk - 1);
    ::close(fd);
    ++n;
  }
}

std::optional<bool> portalDark() {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  auto call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop",
                                             "/org/freedesktop/portal/desktop",
                                             "org.freedesktop.portal.Settings", "Read");
  call << QString("org.freedesktop.appearance") << QString("color-scheme");
  const QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
    return std::nullopt;
  // The value comes wrapped in a variant, sometimes twice.
  QVariant v = reply.arguments().first();
  for (int i = 0;
       i < 3 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>(); ++i)
    v = v.value<QDBusVariant>().variant();
  bool ok = false;
  const uint scheme = v.toUInt(&ok);
  if (!ok) return std::nullopt;
  if (scheme == 1) return true;   // prefers dark
  if (scheme == 2) return false;  // prefers light
  return std::nullopt;
}

Status sendLauncherBadge(std::int64_t count, bool countVisible, bool urgent) {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return fail("oturum veri yolu yok: başlatıcı rozeti gönderilemedi");
  auto msg = QDBusMessage::createSignal("/com/kestrane/dovrel/launcher",
                                        "com.canonical.Unity.LauncherEntry", "Update");
  QVariantMap props;
  props.insert("count", QVariant::fromValue(static_cast<qint64>(count)));
  props.insert("count-visible", countVisible);
  props.insert("urgent", urgent);
  msg << QString("application://dovrel.desktop") << props;
  if (!bus.send(msg))
    return fail("başlatıcı rozeti gönderilemedi: " + bus.lastError().message().toStdString());
  return {};
}

bool preferX11() {
  if (env("WAYLAND_DISPLAY").empty() || env("DISPLAY").empty() || std::getenv("QT_QPA_PLATFORM"))
    return false;
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  return true;
}

bool runningAsRoot() {
  return ::geteuid() == 0;
}

std::filesystem::path webProfileDir() {
  if (auto d = env("DOVREL_WEB_DIR"); !d.empty()) return d;
  if (auto d = env("XDG_DATA_HOME"); !d.empty()) return std::filesystem::path(d) / "Dovrel" / "web";
  if (auto h = env("HOME"); !h.empty())
    return std::filesystem::path(h) / ".local" / "share" / "Dovrel" / "web";
  return {};
}

std::string executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace dovrel::shell::linux_desktop

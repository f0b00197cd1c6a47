/*
 * Keeps the program to one instance a user, passes later launches to it, and talks to the desktop
 * over the session bus. Instance::claim tries a file lock: a process that finds it held sends its
 * launch line to the holder's socket, and the holder listens there. Instance::watch then starts a
 * thread that reads several launches at once through LaunchRead, answers them and hands each line
 * to the callback. The functions for the dark preference and the launcher badge stand apart from
 * this and report a missing bus as no value or a failure.
 */
#include "shell/linux/desktop_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QVariantMap>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "util/log.hpp"
#include "util/syserr.hpp"

namespace dovrel::shell::linux_desktop {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The id becomes one file name: "a/b c" gives "a_b_c", with no slash left to lead into another
// folder.
std::string safeName(const std::string& id) {
  std::string out;
  for (char c : id)
    out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.') ? c : '_';
  return out;
}

// The address of a socket at a path. A path too long for an address (108 bytes, as under a
// deep runtime folder) is reached through a descriptor of its folder, /proc/self/fd/N/NAME: the
// socket stays in the same private folder, under the same name.
class SocketAddress {
 public:
  explicit SocketAddress(const std::filesystem::path& p) {
    addr_.sun_family = AF_UNIX;
    if (fits(p.string())) return;
    // The address names this descriptor by its number, so the object must live until bind or
    // connect is done with it.
    dir_ = ::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) {
      error_ = "klasörü açılamadı: " + syserr::text(errno);
      return;
    }
    if (!fits("/proc/self/fd/" + std::to_string(dir_) + "/" + p.filename().string()))
      error_ = "adı bir soket adresine sığmıyor";
  }
  ~SocketAddress() {
    if (dir_ >= 0) ::close(dir_);
  }
  SocketAddress(const SocketAddress&) = delete;
  SocketAddress& operator=(const SocketAddress&) = delete;

  // Empty when the address is usable.
  const std::string& error() const { return error_; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&addr_); }
  static constexpr socklen_t size() { return sizeof(sockaddr_un); }

 private:
  bool fits(const std::string& s) {
    // One byte is kept for the closing zero, which addr_ has from its start: with 108 bytes of
    // room, 107 characters fit and 108 do not. A text that does not fit writes nothing, so the
    // second try starts from zeroes.
    if (s.size() >= sizeof addr_.sun_path) return false;
    std::memcpy(addr_.sun_path, s.data(), s.size());
    return true;
  }

  sockaddr_un addr_{};
  int dir_ = -1;
  std::string error_;
};

// The user id of the process at the other end of a local socket, none when unknown.
std::optional<uid_t> peerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

// Writes all of `data`; a peer that has gone is an error, never a signal.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // On a non-blocking socket a full buffer ends here too; it is reported as a failure, not
    // waited out.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Tells the running instance about this launch and waits briefly for its answer.
void handOver(const std::filesystem::path& socket, const std::string& launch) {
  const SocketAddress a(socket);
  if (!a.error().empty()) return;
  // The holder of the lock may still be on its way to listening: try for a few seconds.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    // Each try takes a new socket, since the state of one whose connect failed is unspecified.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, a.get(), a.size()) == 0) {
      // Only this user's own instance hears of the launch.
      if (peerUid(fd) == ::getuid() && sendAll(fd, launch + "\n")) {
        pollfd p{fd, POLLIN, 0};
        // An answer and a closed connection both end this wait, and the caller goes on the same
        // way after either.
        if (::poll(&p, 1, 3000) > 0) {
          char buf[8];
          [[maybe_unused]] auto r = ::read(fd, buf, sizeof buf);
        }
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

std::filesystem::path instanceDir(const std::string& runtimeDir,
                                  const std::filesystem::path& fallback) {
  struct stat st {};
  // lstat does not follow a link, so a symbolic link to a folder is refused. The mode must be
  // exactly 0700; with 0750 or 0755 the fallback is used.
  if (!runtimeDir.empty() && runtimeDir.front() == '/' && ::lstat(runtimeDir.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0777) == 0700)
    return runtimeDir;
  return fallback;
}

// The peer's user: this one's, or the refusal.
Status sameUser(int fd) {
  const auto uid = peerUid(fd);
  if (!uid) return fail("açılışın kullanıcısı öğrenilemedi");
  if (*uid != ::getuid())
    return fail("başka bir kullanıcının (uid " + std::to_string(*uid) + ") açılışı");
  return {};
}

std::optional<Result<std::string>> LaunchRead::more(int fd) {
  char buf[kMaxLaunchLine];
  // Goes on until the line is whole, nothing more is waiting (no value), or the read fails. At
  // least one byte of room is left on each turn, because a full line_ without a newline returns
  // below; asking for zero bytes would give 0 and look like the peer's end.
  for (;;) {
    // Never more than the limit in all.
    const ssize_t n = ::recv(fd, buf, kMaxLaunchLine - line_.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    if (n < 0) return fail(std::string("açılış okunamadı: ") + syserr::text(errno));
    if (n == 0) return fail("açılış satırı yarım kaldı");
    line_.append(buf, static_cast<size_t>(n));
    if (const auto nl = line_.find('\n'); nl != std::string::npos) {
      // A launch sends one line and waits for the answer: anything after it, read already or
      // waiting to be, is no launch of this program.
      char extra = 0;
      // For "a", newline, "b", nl is 1 and the size 3, so 2 < 3 refuses it. The peek gives 0 when
      // the peer has closed its side and -1 when nothing waits; both pass.
      if (nl + 1 < line_.size() || ::recv(fd, &extra, 1, MSG_PEEK | MSG_DONTWAIT) > 0)
        return fail("açılışta birden çok satır var");
      return line_.substr(0, nl);
    }
    if (line_.size() >= kMaxLaunchLine)
      return fail("açılış satırı " + std::to_string(kMaxLaunchLine) + " bayttan uzun");
  }
}

Result<std::string> readLaunch(int fd, std::chrono::milliseconds limit) {
  if (auto st = sameUser(fd); !st) return fail(st.error());
  const auto until = std::chrono::steady_clock::now() + limit;
  LaunchRead read;
  for (;;) {
    // Counted from the fixed end on each turn, so a peer that sends a byte at a time gains no
    // time.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("açılış satırı zamanında gelmedi");
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(std::string("açılış okunamadı: ") + syserr::text(errno));
    if (ready == 0) return fail("açılış satırı zamanında gelmedi");
    if (auto done = read.more(fd)) return std::move(*done);
  }
}

void Instance::unwatch() {
  if (!reader_.joinable()) return;
  const char end = 1;
  // The byte makes the pipe readable, which ends the reader's poll. The join means this must not
  // run on the reader thread itself, so the onLine callback must not destroy the Instance there.
  [[maybe_unused]] auto w = ::write(wake_[1], &end, 1);
  reader_.join();
}

Instance::~Instance() {
  // The thread polls wake_ and listen_, so it must have ended before they are closed.
  unwatch();
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  if (listen_ >= 0) {
    ::close(listen_);
    std::error_code ec;
    std::filesystem::remove(socket_, ec);
  }
  // Closed last, as this releases the lock. A new instance could then bind its own socket at the
  // same path, and a removal after that would delete the new one.
  if (lock_ >= 0) ::close(lock_);
}

// False only when the lock could not be taken on an opened lock file, whether or not the launch
// got through to the other process; the caller is then not the instance.
bool Instance::claim(const std::string& instanceId, const std::filesystem::path& fallbackDir,
                     const std::string& launch) {
  const std::string base = safeName(instanceId) + "-" + std::to_string(::getuid());
  const auto dir = instanceDir(env("XDG_RUNTIME_DIR"), fallbackDir);
  // Nowhere private for a lock: this process runs as if alone.
  if (dir.empty()) return true;
  socket_ = dir / (base + ".sock");
  const auto lockPath = dir / (base + ".lock");
  lock_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The kernel drops the lock when the descriptor closes, even after a crash, so the lock file
  // that stays behind blocks nobody.
  if (lock_ >= 0 && ::flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    ::close(lock_);
    lock_ = -1;
    handOver(socket_, launch);
    return false;
  }
  // With the lock held (or without a lock file at all) this process is the instance; a socket
  // left by an earlier one is stale.
  std::error_code ec;
  std::filesystem::remove(socket_, ec);
  const SocketAddress a(socket_);
  if (!a.error().empty()) {
    // Kept for watch to log. The process is still the instance, only without a socket.
    problem_ = a.error();
    return true;
  }
  listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_ >= 0 && (::bind(listen_, a.get(), a.size()) != 0 || ::listen(listen_, 8) != 0)) {
    // Read before the close, which may change errno.
    problem_ = syserr::text(errno);
    ::close(listen_);
    listen_ = -1;
  } else if (listen_ < 0) {
    problem_ = syserr::text(errno);
  }
  return true;
}

void Instance::watch(std::function<void(std::string line)> onLine) {
  if (!problem_.empty()) {
    log::f("tek kopya soketi kurulamadı ({}): {}; sonraki açılışlar bu kopyaya ulaşamaz",
           socket_.string(), problem_);
    problem_.clear();
  }
  // While a reader runs, a second call changes nothing and its callback is dropped.
  if (listen_ < 0 || reader_.joinable()) return;
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  // Set before the thread starts, since the thread reads it without a lock.
  onLine_ = std::move(onLine);
  reader_ = std::thread([this] { readLaunches(); });
}

// Runs on the reader thread, and so does onLine_: a callback that touches the UI must pass the
// work on to the UI thread.
void Instance::readLaunches() {
  using Clock = std::chrono::steady_clock;
  struct Pending {
    int fd;
    Clock::time_point until;
    LaunchRead read;
  };
  std::vector<Pending> pending;
  const auto refuse = [](const Error& e) { log::f("ikinci açılış reddedildi: {}", e.text()); };
  for (;;) {
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    // The queue waits while as many launches as are read at once are being read.
    if (pending.size() < kLaunchesAtOnce) fds.push_back({listen_, POLLIN, 0});
    // Slot 0 is the wake pipe and slot 1 the listener when there is room for more launches, so
    // first is 1 or 2 and fds[first + i] belongs to pending[i].
    const std::size_t first = fds.size();
    auto next = Clock::time_point::max();
    for (const auto& p : pending) {
      fds.push_back({p.fd, POLLIN, 0});
      next = std::min(next, p.until);
    }
    int wait = -1;
    if (!pending.empty()) {
      // Rounded up: 0.4 ms cut down to 0 would make poll return at once, again and again, until
      // the deadline. One already past gives 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
      wait = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    // After EINTR every revents is still 0, so the turn only checks the deadlines.
    if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) break;

    // Each launch's bytes, or its end.
    const auto now = Clock::now();
    std::vector<Pending> still;
    for (std::size_t i = 0; i < pending.size(); ++i) {
      auto& p = pending[i];
      std::optional<Result<std::string>> done;
      // Read before the deadline is checked, so a line that is complete by now counts even if its
      // time has just run out.
      if (fds[first + i].revents != 0) done = p.read.more(p.fd);
      if (!done && now >= p.until) done = fail("açılış satırı zamanında gelmedi");
      if (!done) {
        still.push_back(std::move(p));
        continue;
      }
      if (*done) {
        (void)sendAll(p.fd, "ok\n");
        // The answer has gone out by now, so the launch waiting for it is not held up by the
        // callback.
        onLine_(std::move(**done));
      } else {
        refuse(done->error());
      }
      ::close(p.fd);
    }
    pending = std::move(still);

    // New launches.
    if (first > 1 && fds[1].revents != 0) {
      // The listener does not block, so this empties the queue until accept4 fails or the limit is
      // reached. Refused launches take no place, and accepted ones are first polled on the next
      // turn.
      while (pending.size() < kLaunchesAtOnce) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        if (auto st = sameUser(fd); !st) {
          refuse(st.error());
          ::close(fd);
          continue;
        }
        pending.push_back({fd, Clock::now() + kLaunchReadLimit, {}});
      }
    }
  }
  // Launches still unread at the end are closed without an answer.
  for (auto& p : pending)
    ::close(p.fd);
}

std::optional<bool> portalDark() {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  auto call = QDBusMessage::createMethodCall("org.freedesktop.portal.Desktop",
                                             "/org/freedesktop/portal/desktop",
                                             "org.freedesktop.portal.Settings", "Read");
  call << QString("org.freedesktop.appearance") << QString("color-scheme");
  // Blocks the calling thread, for at most a second.
  const QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
    return std::nullopt;
  // The value comes wrapped in a variant, sometimes twice.
  QVariant v = reply.arguments().first();
  // Takes off one wrapping a turn, three at most: a number wrapped twice is bare after two turns.
  for (int i = 0;
       i < 3 && v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>(); ++i)
    v = v.value<QDBusVariant>().variant();
  bool ok = false;
  const uint scheme = v.toUInt(&ok);
  if (!ok) return std::nullopt;
  if (scheme == 1) return true;   // prefers dark
  if (scheme == 2) return false;  // prefers light
  // The portal's 0 means no preference, which is kept apart from light so that the caller can look
  // elsewhere.
  return std::nullopt;
}

bool darkThemeName(std::string_view name) {
  std::string lower;
  for (char c : name)
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // "Adwaita-dark" and "Arc-Darker" count as dark, "Greybird" does not.
  return lower.find("dark") != std::string::npos;
}

std::optional<bool> xfceDark() {
  // The variable may hold several names separated by colons, so it is searched and not compared
  // whole.
  if (env("XDG_CURRENT_DESKTOP").find("XFCE") == std::string::npos) return std::nullopt;
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  auto call = QDBusMessage::createMethodCall("org.xfce.Xfconf", "/org/xfce/Xfconf",
                                             "org.xfce.Xfconf", "GetProperty");
  call << QString("xsettings") << QString("/Net/ThemeName");
  const QDBusMessage reply = bus.call(call, QDBus::Block, 1000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
    return std::nullopt;
  QVariant v = reply.arguments().first();
  if (v.userType() == qMetaTypeId<QDBusVariant>()) v = v.value<QDBusVariant>().variant();
  const QString name = v.toString();
  if (name.isEmpty()) return std::nullopt;
  return darkThemeName(name.toStdString());
}

// A signal has no reply: success means it was handed to the bus, not that a launcher shows it.
Status sendLauncherBadge(std::int64_t count, bool countVisible, bool urgent) {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return fail("oturum veri yolu yok: başlatıcı rozeti gönderilemedi");
  auto msg = QDBusMessage::createSignal("/com/kestrane/dovrel/launcher",
                                        "com.canonical.Unity.LauncherEntry", "Update");
  QVariantMap props;
  // On 64-bit Linux std::int64_t is long, a different type to QVariant than qint64, which QtDBus
  // sends as a 64-bit integer.
  props.insert("count", QVariant::fromValue(static_cast<qint64>(count)));
  props.insert("count-visible", countVisible);
  props.insert("urgent", urgent);
  msg << QString("application://dovrel.desktop") << props;
  if (!bus.send(msg))
    return fail("başlatıcı rozeti gönderilemedi: " + bus.lastError().message().toStdString());
  return {};
}

// Must run before the application object is made, as the toolkit picks its platform then. A
// QT_QPA_PLATFORM that is set, even to nothing, is left alone.
bool preferX11() {
  if (env("WAYLAND_DISPLAY").empty() || env("DISPLAY").empty() || std::getenv("QT_QPA_PLATFORM"))
    return false;
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  return true;
}

bool runningAsRoot() {
  return ::geteuid() == 0;
}

// The first variable that is not empty wins. DOVREL_WEB_DIR is used as it stands, while an
// XDG_DATA_HOME of /d gives /d/Dovrel/web. With none of the three the path is empty.
std::filesystem::path webProfileDir() {
  if (auto d = env("DOVREL_WEB_DIR"); !d.empty()) return d;
  if (auto d = env("XDG_DATA_HOME"); !d.empty()) return std::filesystem::path(d) / "Dovrel" / "web";
  if (auto h = env("HOME"); !h.empty())
    return std::filesystem::path(h) / ".local" / "share" / "Dovrel" / "web";
  return {};
}

std::string executablePath() {
  std::error_code ec;
  // The kernel's link gives the real path however the program was called; a failure gives an empty
  // string.
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace dovrel::shell::linux_desktop

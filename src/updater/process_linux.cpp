// Linux forms of the relaunch protocol: the new process starts in a session of its own through
// a double fork, and the predecessor is watched through a pidfd.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fmt/format.h>

#include "updater/process.hpp"
#include "util/files.hpp"
#include "util/syserr.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace dovrel::updater {
namespace fs = std::filesystem;

Result<fs::path> executablePath() {
  static const Result<fs::path> atStart = []() -> Result<fs::path> {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(fmt::format("çalışan programın yolu bulunamadı: {}", syserr::text(ec.value())));
    return p;
  }();
  return atStart;
}

bool packageManaged(const fs::path& exe) {
  const fs::path p = exe.lexically_normal();
  const std::string text = p.string();
  if (text.starts_with("/usr/") || text.starts_with("/opt/")) return true;
  const fs::path bin = p.parent_path();
  if (bin.filename() != "bin") return false;
  std::error_code ec;
  return fs::is_regular_file(bin.parent_path() / kPackageMarker, ec);
}

namespace {

// Writes errno into the report pipe and ends the forked process. Only async-signal-safe calls.
[[noreturn]] void report(int fd, int code) {
  const int e = errno;
  (void)!::write(fd, &e, sizeof e);
  ::_exit(code);
}

}  // namespace

void markCloseOnExec(int lowest, bool useCloseRange) {
  if (useCloseRange &&
      ::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
    return;
  }
  // Kernels before 5.11 lack the flag (and before 5.9 the call): one descriptor at a time.
  auto mark = [](int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  };
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(dirent64) char buf[4096];
    long n;
    while ((n = ::syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0) {
      for (long off = 0; off < n;) {
        const auto* e = reinterpret_cast<const dirent64*>(buf + off);
        off += e->d_reclen;
        int fd = 0;
        bool number = e->d_name[0] != '\0';
        for (const char* c = e->d_name; *c && number; ++c) {
          if (*c < '0' || *c > '9' || fd > (INT_MAX - 9) / 10) {
            number = false;
          } else {
            fd = fd * 10 + (*c - '0');
          }
        }
        if (number && fd >= lowest && fd != dir) mark(fd);
      }
    }
    ::close(dir);
    if (n == 0) return;
  }
  // No /proc: every number up to the descriptor limit.
  rlimit lim{};
  rlim_t top = 1 << 20;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    top = std::min<rlim_t>(lim.rlim_cur, top);
  }
  for (rlim_t fd = static_cast<rlim_t>(lowest); fd < top; ++fd)
    mark(static_cast<int>(fd));
}

Status Relaunch(const fs::path& exe, const std::vector<std::string>& extra) {
  // Everything the forked processes need is built before the fork.
  std::vector<std::string> args{exe.string(), "--wait-pid", std::to_string(::getpid())};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* path = args[0].c_str();

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    return fail(fmt::format("yeniden başlatılamadı: {}", syserr::text(errno)));
  }
  const pid_t child = ::fork();
  if (child < 0) {
    const int e = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return fail(fmt::format("yeniden başlatılamadı: {}", syserr::text(e)));
  }
  if (child == 0) {
    ::close(pipefd[0]);
    if (::setsid() < 0) report(pipefd[1], 1);
    const pid_t grandchild = ::fork();
    if (grandchild < 0) report(pipefd[1], 1);
    if (grandchild > 0) ::_exit(0);  // the new process is adopted and never becomes our zombie
    const int nul = ::open("/dev/null", O_RDWR);
    if (nul < 0) report(pipefd[1], 1);
    ::dup2(nul, 0);
    ::dup2(nul, 1);
    ::dup2(nul, 2);
    if (nul > 2) ::close(nul);
    // No descriptor of this process (a listening socket, say) may outlive it in the new one.
    // The report pipe is close-on-exec already and stays usable until the exec.
    markCloseOnExec(3);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(path, argv.data());
    report(pipefd[1], 127);
  }

  ::close(pipefd[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(pipefd[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    return fail(fmt::format("yeniden başlatılamadı: {}",
                            files::osErrorText("çalıştırılamadı", exe, childErr)));
  }
  return {};
}

void WaitForPid(std::int64_t pid, std::chrono::milliseconds bound) {
  if (pid <= 0 || pid > INT_MAX) return;
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + bound;
  auto left = [&] {
    return std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  };

  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U));
  if (fd < 0) {
    if (errno != ENOSYS) return;  // gone, or not ours to watch
    // A kernel without pidfds: look every tenth of a second.
    while (left() > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
      ::usleep(100000);
    }
    return;
  }
  for (;;) {
    const auto ms = left();
    if (ms <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
}

}  // namespace dovrel::updater

#include "util/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "util/files.hpp"

namespace dovrel::log {
namespace {

struct State {
  std::mutex mu;
  int fd = STDERR_FILENO;
  int nextObserver = 1;
  std::map<int, Observer> observers;
};

State& state() {
  static State* s = new State;  // lives until exit; logging may happen during static teardown
  return *s;
}

}  // namespace

Status openFile(const std::filesystem::path& path) {
  // The previous run's log is kept, one generation: after a crash and a restart it is the run
  // that went wrong. A missing log is no error. Only a file of its own is moved: a log sent to a
  // device, a pipe or through a link (such as /dev/null) stays where it is.
  std::filesystem::path previous = path;
  previous += ".1";
  int keepErr = 0;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::rename(path.c_str(), previous.c_str()) != 0)
    keepErr = errno;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(files::osErrorText("açılamadı", path, errno));
  if (struct stat opened {}; ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode))
    ::fchmod(fd, 0600);  // never a device's or a pipe's mode
  {
    auto& s = state();
    std::lock_guard lock(s.mu);
    if (s.fd != STDERR_FILENO) ::close(s.fd);
    s.fd = fd;
  }
  if (keepErr != 0) line(files::osErrorText("saklanamadı", previous, keepErr));
  return {};
}

std::string stamp(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void line(std::string_view message) {
  std::string text = stamp(std::time(nullptr));
  text += ' ';
  text += message;
  text += '\n';
  auto& s = state();
  std::lock_guard lock(s.mu);
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(s.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // Other failures give up the rest of the line; observers still get the message.
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (!s.observers.empty()) {
    const std::string plain(message);
    // Observers run with the lock held, so they must not log, nor add or remove observers.
    for (auto& [id, observer] : s.observers) observer(plain);
  }
}

int addObserver(Observer observer) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  const int id = s.nextObserver++;
  s.observers.emplace(id, std::move(observer));
  return id;
}

void removeObserver(int id) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.observers.erase(id);
}

}  // namespace dovrel::log

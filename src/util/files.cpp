#include "util/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "util/syserr.hpp"

namespace dovrel::files {
namespace fs = std::filesystem;

std::string osErrorText(std::string_view what, const fs::path& path, int errnum) {
  return fmt::format("{} {}: {}", path.string(), what, syserr::text(errnum));
}

std::expected<std::string, ReadError> read(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return std::unexpected(ReadError{Error(osErrorText("açılamadı", path, e)), e});
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(ReadError{Error(osErrorText("okunamadı", path, e)), e});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {
Status writeAll(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osErrorText("yazılamadı", path, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}
}  // namespace

Status write(const fs::path& path, std::string_view data, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(osErrorText("açılamadı", path, errno));
  auto st = writeAll(fd, data, path);
  if (::close(fd) != 0 && st) st = fail(osErrorText("kapatılamadı", path, errno));
  return st;
}

Status writeAtomic(const fs::path& path, std::string_view data, mode_t mode,
                   std::string_view tmpSuffix) {
  fs::path tmp = path;
  tmp += std::string(tmpSuffix);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(osErrorText("açılamadı", tmp, errno));
  ::fchmod(fd, mode);
  auto st = writeAll(fd, data, tmp);
  if (st && ::fsync(fd) != 0) st = fail(osErrorText("diske yazılamadı", tmp, errno));
  if (::close(fd) != 0 && st) st = fail(osErrorText("kapatılamadı", tmp, errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0)
    st = fail(osErrorText("yeniden adlandırılamadı", tmp, errno));
  if (!st) ::unlink(tmp.c_str());
  return st;
}

Status makeDirs(const fs::path& path, mode_t mode) {
  std::error_code ec;
  fs::path built;
  for (const auto& part : path) {
    built /= part;
    if (built.empty() || fs::is_directory(built, ec)) continue;
    if (::mkdir(built.c_str(), mode) != 0 && errno != EEXIST) {
      return fail(osErrorText("oluşturulamadı", built, errno));
    }
  }
  return {};
}

Status copyFile(const fs::path& src, const fs::path& dst, mode_t mode) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(osErrorText("açılamadı", src, errno));
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return fail(osErrorText("açılamadı", dst, e));
  }
  Status st;
  if (::fchmod(out, mode) != 0) st = fail(osErrorText("izinleri ayarlanamadı", dst, errno));
  char buf[1 << 16];
  while (st) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      st = fail(osErrorText("okunamadı", src, errno));
      break;
    }
    for (ssize_t done = 0; done < n && st;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        st = fail(osErrorText("yazılamadı", dst, errno));
      else
        done += w;
    }
  }
  // A copied executable may be started next: it must be whole on disk.
  if (st && ::fsync(out) != 0) st = fail(osErrorText("diske yazılamadı", dst, errno));
  ::close(in);
  if (!st) {
    ::close(out);
    ::unlink(dst.c_str());
    return st;
  }
  if (::close(out) != 0) return fail(osErrorText("kapatılamadı", dst, errno));
  return {};
}

// An empty variable counts as unset. With XDG_DATA_HOME="share" and HOME="/home/u", ".local/share"
// gives "/home/u/.local/share".
fs::path xdgBase(const char* var, const fs::path& underHome) {
  const char* v = std::getenv(var);
  if (v && *v && fs::path(v).is_absolute()) return fs::path(v);
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / underHome;
  return {};
}

}  // namespace dovrel::files

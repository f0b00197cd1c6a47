#include "updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "updater/process.hpp"
#include "updater/selfinstall.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace dovrel::updater {
namespace fs = std::filesystem;

namespace {

fs::path withSuffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

}  // namespace

Updater::~Updater() {
  stop_.request_stop();
  std::lock_guard lock(taskMu_);
  if (cancel_) cancel_->cancel();
  { std::lock_guard sleepLock(sleepMu_); }
  sleepCv_.notify_all();
  if (task_.joinable()) task_.join();
}

bool Updater::busy() const {
  std::lock_guard lock(mu_);
  return busy_;
}

Result<fs::path> Updater::exe() const {
  if (!Exe.empty()) return Exe;
  return executablePath();
}

bool Updater::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock lock(sleepMu_);
  sleepCv_.wait_for(lock, stop_.get_token(), d, [] { return false; });
  return !stop_.stop_requested();
}

void Updater::Offer(const Context& ctx, const std::optional<dist::Release>& release) {
  if (!release || !dist::Newer(release->Version, Current)) return;
  if (auto self = exe(); self && packageManaged(*self)) {
    std::lock_guard lock(mu_);
    if (!packageNoted_) {
      log::f("paket yöneticisiyle kurulmuş ({}); {} sürümü paket yöneticisine bırakıldı",
             self->string(), release->Version);
      packageNoted_ = true;
    }
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (busy_) return;
    busy_ = true;
  }
  std::lock_guard lock(taskMu_);
  if (task_.joinable()) task_.join();  // the previous task has cleared busy and is ending
  if (stop_.stop_requested()) {
    std::lock_guard busyLock(mu_);
    busy_ = false;
    return;
  }
  cancel_.emplace(ctx);
  task_ = std::thread(&Updater::run, this, cancel_->context(), *release);
}

void Updater::run(Context ctx, dist::Release release) {
  log::f("yeni sürüm bulundu: {} (çalışan {}), indiriliyor", release.Version, Current);
  auto path = dist::Download(ctx, release, Key, Dir);
  if (!path) {
    log::f("güncelleme indirilemedi: {}", path.error().text());
  } else {
    {
      std::lock_guard lock(mu_);
      pending_ = *path;
    }
    installWhenIdle(release.Version);
  }
  std::lock_guard lock(mu_);
  busy_ = false;
}

void Updater::installWhenIdle(const std::string& version) {
  for (;;) {
    int pass = 0;
    while (InCall && InCall()) {
      if (pass == 0) {
        log::f("güncelleme {} hazır; görüşme bitince kurulacak", version);
        if (Notify) Notify("Dovrel " + version + " hazır — görüşme bitince kurulacak");
      }
      ++pass;
      if (!sleepFor(Poll)) return;
    }
    if (!sleepFor(Grace)) return;
    if (InCall && InCall()) continue;  // a call began in the grace time: wait for it anew
    break;
  }
  fs::path path;
  {
    std::lock_guard lock(mu_);
    path = pending_;
  }
  if (auto st = Install(path); !st) {
    log::f("güncelleme kurulamadı: {}", st.error().text());
    return;
  }
  log::f("güncelleme {} kuruldu; yeniden başlatılıyor", version);
  if (Quit) Quit();
}

Status Updater::Install(const fs::path& newPath) {
  auto self = exe();
  if (!self) return fail(self.error());
  std::error_code ec;
  const fs::path target = fs::canonical(*self, ec);
  if (ec) return fail(files::osErrorText("resolve", *self, ec.value()));
  if (packageManaged(target)) {
    return fail(fmt::format("paket yöneticisinin kurduğu program yerinde güncellenmez: {}",
                            target.string()));
  }
  const fs::path old = withSuffix(target, ".old");
  ::unlink(old.c_str());
  if (::rename(target.c_str(), old.c_str()) != 0) {
    return fail(files::osErrorText("rename", target, errno));
  }
  if (auto st = moveFile(newPath, target); !st) {
    ::rename(old.c_str(), target.c_str());
    return st;
  }
  return Relaunch(target, {});
}

void Updater::Cleanup() {
  auto self = exe();
  if (!self) return;
  // Install set aside the file behind any link, so that is where its ".old" is.
  std::error_code ec;
  fs::path target = fs::canonical(*self, ec);
  if (ec) target = *self;
  ::unlink(withSuffix(target, ".old").c_str());
}

Status moveFile(const fs::path& src, const fs::path& dst) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return {};
  if (auto st = copyFile(src, dst); !st) return st;
  if (::unlink(src.c_str()) != 0) return fail(files::osErrorText("remove", src, errno));
  return {};
}

Status copyFile(const fs::path& src, const fs::path& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(files::osErrorText("open", src, errno));
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return fail(files::osErrorText("open", dst, e));
  }
  Status st;
  if (::fchmod(out, 0755) != 0) st = fail(files::osErrorText("chmod", dst, errno));
  char buf[1 << 16];
  while (st) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      st = fail(files::osErrorText("read", src, errno));
      break;
    }
    for (ssize_t done = 0; done < n && st;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0)
        st = fail(files::osErrorText("write", dst, errno));
      else
        done += w;
    }
  }
  // An executable that is started next must be whole on disk.
  if (st && ::fsync(out) != 0) st = fail(files::osErrorText("sync", dst, errno));
  ::close(in);
  if (!st) {
    ::close(out);
    ::unlink(dst.c_str());
    return st;
  }
  if (::close(out) != 0) return fail(files::osErrorText("close", dst, errno));
  return {};
}

}  // namespace dovrel::updater

/*
 * Takes an offered release through download, waiting and replacement on a detached thread. Offer
 * filters the release, marks the updater busy and starts a Worker on a copy of the settings; run
 * stores the downloaded file's path in pending, and installWhenIdle picks it up, calls Install and
 * then Quit. The updater and the thread share one State through a shared_ptr, so the thread may
 * outlive the object. The destructor signals stop and cancel, then waits for taskDone.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "dovrel/build_settings.hpp"
#include "updater/process.hpp"
#include "updater/selfinstall.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace dovrel::updater {
namespace fs = std::filesystem;

namespace {

// Appends to the whole file name instead of replacing an extension: "app.bin" gives "app.bin.old".
fs::path withSuffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

}  // namespace

// Shared by the updater and its task, which may outlive it.
struct Updater::State {
  std::mutex mu;  // guards pending, busy, packageNoted
  fs::path pending;
  bool busy = false;
  bool packageNoted = false;

  std::mutex taskMu;  // guards cancel and taskDone
  std::condition_variable_any taskCv;
  // Two signals end a task: cancel reaches the download through its context, while stop wakes
  // sleepFor.
  std::optional<CancelSource> cancel;
  bool taskDone = true;
  std::stop_source stop;
};

namespace {

// The work of one task: the updater's settings (copied) and the shared state.
struct Worker {
  // In the background task this refers to the thread's own copy; in direct calls from Updater it
  // refers to the updater itself.
  const UpdaterSettings& s;
  Updater::State& st;

  Result<fs::path> exe() const {
    if (!s.Exe.empty()) return s.Exe;
    return executablePath();
  }

  // Sleeps for d; false when the updater is going away.
  bool sleepFor(std::chrono::milliseconds d) const {
    std::unique_lock lock(st.taskMu);
    // The predicate is constantly false, so a notify or a spurious wake-up cannot shorten the
    // sleep; only a stop request or the end of d finishes it.
    st.taskCv.wait_for(lock, st.stop.get_token(), d, [] { return false; });
    return !st.stop.stop_requested();
  }

  void run(const Context& ctx, const dist::Release& release) const {
    log::f("yeni sürüm bulundu: {} (çalışan {}), indiriliyor", release.Version, s.Current);
    auto path = dist::Download(ctx, release, s.Key, s.Dir);
    if (!path) {
      log::f("güncelleme indirilemedi: {}", path.error().text());
      return;
    }
    {
      std::lock_guard lock(st.mu);
      st.pending = *path;
    }
    installWhenIdle(release.Version);
  }

  // Each round waits out a call, then asks for a quiet grace time. With the default Poll and
  // Grace, a call seen at three checks in a row costs 3 x 15 s, then 5 s of grace. If a call is in
  // progress after the grace time, the round restarts with pass at 0, so Notify is called again.
  void installWhenIdle(const std::string& version) const {
    for (;;) {
      int pass = 0;
      while (s.InCall && s.InCall()) {
        if (pass == 0) {
          log::f("güncelleme {} hazır; görüşme bitince kurulacak", version);
          if (s.Notify) s.Notify("Dovrel " + version + " hazır — görüşme bitince kurulacak");
        }
        ++pass;
        if (!sleepFor(s.Poll)) return;
      }
      if (!sleepFor(s.Grace)) return;
      if (s.InCall && s.InCall()) continue;  // a call began in the grace time: wait anew
      break;
    }
    fs::path path;
    {
      std::lock_guard lock(st.mu);
      path = st.pending;
    }
    if (auto r = Install(path); !r) {
      log::f("güncelleme kurulamadı: {}", r.error().text());
      return;
    }
    log::f("güncelleme {} kuruldu; yeniden başlatılıyor", version);
    if (s.Quit) s.Quit();
  }

  Status Install(const fs::path& newPath) const {
    auto self = exe();
    if (!self) return fail(self.error());
    std::error_code ec;
    // Links are resolved first, so the file behind a link is replaced and the link itself stays.
    const fs::path target = fs::canonical(*self, ec);
    if (ec) return fail(files::osErrorText("resolve", *self, ec.value()));
    if (packageManaged(target)) {
      return fail(fmt::format("paket yöneticisinin kurduğu program yerinde güncellenmez: {}",
                              target.string()));
    }
    const fs::path old = withSuffix(target, ".old");
    ::unlink(old.c_str());
    // The running process keeps its inode through a rename, whereas opening its file for writing
    // would fail with ETXTBSY. The old file also remains available for the rollback below.
    if (::rename(target.c_str(), old.c_str()) != 0) {
      return fail(files::osErrorText("rename", target, errno));
    }
    if (auto r = moveFile(newPath, target); !r) {
      ::rename(old.c_str(), target.c_str());
      return r;
    }
    return Relaunch(target, {});
  }
};

}  // namespace

Updater::Updater() : state_(std::make_shared<State>()) {}

Updater::~Updater() {
  state_->stop.request_stop();
  std::unique_lock lock(state_->taskMu);
  if (state_->cancel) state_->cancel->cancel();
  state_->taskCv.notify_all();
  // The wait releases taskMu, which the task needs in order to set taskDone. With no task started,
  // taskDone is already true and this returns at once.
  state_->taskCv.wait_for(lock, std::chrono::seconds(5), [&] { return state_->taskDone; });
}

bool Updater::busy() const {
  std::lock_guard lock(state_->mu);
  return state_->busy;
}

void Updater::Offer(const Context& ctx, const std::optional<dist::Release>& release) {
  if (!release || !dist::Newer(release->Version, Current)) return;
  // A build for another platform would replace this executable with one that cannot start.
  if (!release->Platform.empty() && release->Platform != build::kPlatform) {
    log::f("güncelleme {} başka platform için ({}, bu kurulum {}); indirilmedi", release->Version,
           release->Platform, build::kPlatform);
    return;
  }
  if (auto self = Worker{*this, *state_}.exe(); self && packageManaged(*self)) {
    std::lock_guard lock(state_->mu);
    if (!state_->packageNoted) {
      log::f("paket yöneticisiyle kurulmuş ({}); {} sürümü paket yöneticisine bırakıldı",
             self->string(), release->Version);
      state_->packageNoted = true;
    }
    return;
  }
  {
    // Testing and setting busy under one lock keeps two simultaneous offers from both starting a
    // task.
    std::lock_guard lock(state_->mu);
    if (state_->busy) return;
    state_->busy = true;
  }
  Context taskCtx;
  {
    std::lock_guard lock(state_->taskMu);
    state_->cancel.emplace(ctx);
    state_->taskDone = false;
    taskCtx = state_->cancel->context();
  }
  // The cast copies just the settings part of the updater, and the captured state pointer keeps
  // the mutexes alive until the thread's last unlock.
  std::thread([settings = static_cast<const UpdaterSettings&>(*this), state = state_, taskCtx,
               release = *release] {
    Worker{settings, *state}.run(taskCtx, release);
    {
      std::lock_guard lock(state->mu);
      state->busy = false;
    }
    std::lock_guard lock(state->taskMu);
    state->taskDone = true;
    state->taskCv.notify_all();
  }).detach();
}

void Updater::installWhenIdle(const std::string& version) {
  Worker{*this, *state_}.installWhenIdle(version);
}

Status Updater::Install(const fs::path& newPath) {
  return Worker{*this, *state_}.Install(newPath);
}

void Updater::Cleanup() {
  auto self = Worker{*this, *state_}.exe();
  if (!self) return;
  // Install set aside the file behind any link, so that is where its ".old" is.
  std::error_code ec;
  fs::path target = fs::canonical(*self, ec);
  if (ec) target = *self;
  ::unlink(withSuffix(target, ".old").c_str());
}

// The copy is the fallback when rename fails, as it does between two file systems. If src cannot
// be removed afterwards, an error is returned although dst is complete.
Status moveFile(const fs::path& src, const fs::path& dst) {
  if (::rename(src.c_str(), dst.c_str()) == 0) return {};
  if (auto st = files::copyFile(src, dst, 0755); !st) return st;
  if (::unlink(src.c_str()) != 0) return fail(files::osErrorText("remove", src, errno));
  return {};
}

}  // namespace dovrel::updater

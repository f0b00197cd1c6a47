#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "dist/signing.hpp"
#include "support/support.hpp"
#include "updater/process.hpp"
#include "updater/started.hpp"
#include "updater/updater.hpp"

// The C library's environment, which spawnSleep passes on. It is declared outside the namespaces,
// since inside one it would name a different variable.
extern char** environ;

namespace dovrel::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The bytes need not be runnable: tests that compare contents pass plain words, and those that
// start the file pass the helper's bytes.
void writeExecutable(const fs::path& p, const std::string& bytes) {
  testkit::writeText(p, bytes);
  fs::permissions(p, fs::perms(0755));
}

// Counts lines that match in full, not lines that contain the text.
std::size_t countLines(const testkit::LogCapture& log, const std::string& line) {
  // One result is kept for both ends of the range, so lines logged by the updater's task meanwhile
  // cannot upset the count.
  auto lines = log.lines();
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// An executable in a temporary folder that stands for the running program, and the helper's
// record of how the program that replaced it was started.
class InstallTest : public testing::Test {
 protected:
  // The variable is set before anything is started, because a new program inherits the environment
  // of that moment.
  InstallTest() {
    writeExecutable(app_, "the old program");
    ::setenv("DOVREL_HELPER_OUT", started_.c_str(), 1);
  }

  // The paths below are built from tmp_, so it has to come first.
  testkit::TempDir tmp_;
  fs::path app_ = tmp_ / "dovrel";
  fs::path old_ = tmp_ / "dovrel.old";
  fs::path started_ = tmp_ / "started";
};

// Install has to follow the link to the real file: the file is swapped and the link itself stays a
// link.
TEST_F(InstallTest, SwapsTheExecutableAndStartsTheNewOneDetached) {
  const fs::path fresh = tmp_ / "Dovrel-9.9.9";
  writeExecutable(fresh, testkit::helperBytes());
  fs::create_symlink(app_, tmp_ / "link");
  Updater u;
  u.Exe = tmp_ / "link";  // the program was started through a link: the file behind it moves

  auto st = u.Install(fresh);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(testkit::readText(app_), testkit::helperBytes());
  EXPECT_EQ(testkit::readText(old_), "the old program");
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(fs::is_symlink(tmp_ / "link"));

  auto s = testkit::waitForStart(started_);
  ASSERT_TRUE(s) << "the new program did not start";
  ASSERT_GE(s->args.size(), 2u);
  // The new program gets the id of this process, so it can wait for the old one to end.
  EXPECT_EQ(s->args, (std::vector<std::string>{"--wait-pid", std::to_string(::getpid())}));
  EXPECT_EQ(s->stdoutTarget, "/dev/null");
  // Another session than this one, so the new program is cut off from this process's terminal.
  EXPECT_NE(s->sid, static_cast<long>(::getsid(0)));
  EXPECT_TRUE(testkit::noChildren());

  // The next start removes what the update set aside.
  u.Cleanup();
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_TRUE(fs::exists(app_));
  u.Cleanup();  // nothing left: no error, nothing else touched
  EXPECT_TRUE(fs::exists(app_));
}

// The download does not exist, so the failure comes after the old executable was set aside. It has
// to return to its place, and the earlier leftover must be gone as well.
TEST_F(InstallTest, FailedMovePutsTheOldExecutableBack) {
  Updater u;
  u.Exe = app_;
  writeExecutable(old_, "a leftover from an earlier update");
  auto st = u.Install(tmp_ / "missing-download");
  ASSERT_FALSE(st);
  EXPECT_EQ(testkit::readText(app_), "the old program");
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_FALSE(fs::exists(started_));
}

TEST_F(InstallTest, MoveAcrossFileSystemsCopiesAnExecutable) {
  struct stat a {
  }, b{};
  // A rename works only within one file system, so copying is put to the test only when the two
  // folders are on different devices.
  if (::stat("/dev/shm", &a) != 0 || ::stat(tmp_.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // The process id keeps test runs going on at the same time from sharing the file.
  const fs::path src = fs::path("/dev/shm") / ("dovrel-move-" + std::to_string(::getpid()));
  testkit::writeText(src, "new program bytes");
  // The source is not executable, so the 0755 expected below must be set by the move and cannot
  // have been carried over.
  fs::permissions(src, fs::perms(0600));
  const fs::path dst = tmp_ / "moved";
  auto st = moveFile(src, dst);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(testkit::readText(dst), "new program bytes");
  EXPECT_EQ(fs::status(dst).permissions(), fs::perms(0755));
}

TEST_F(InstallTest, RelaunchReportsAProgramThatCannotStart) {
  testkit::writeText(tmp_ / "not-executable", "#!/bin/sh\n");
  fs::permissions(tmp_ / "not-executable", fs::perms(0644));
  // Three ways to fail: no such file, a file without the execute bit, and a folder.
  for (const fs::path& exe : {tmp_ / "missing", tmp_ / "not-executable", tmp_.path()}) {
    auto st = Relaunch(exe, {"--installed"});
    ASSERT_FALSE(st) << exe;
    EXPECT_TRUE(st.error().text().starts_with("yeniden başlatılamadı: ")) << st.error().text();
  }
  // A failed start must not leave a zombie either.
  EXPECT_TRUE(testkit::noChildren());
}

// Run in a forked child, so the marks never touch this process's descriptors.
TEST(MarkCloseOnExec, EveryInheritableDescriptorIsMarkedWithOrWithoutCloseRange) {
  for (bool useCloseRange : {true, false}) {
    SCOPED_TRACE(useCloseRange ? "close_range" : "one by one");
    // The child reports through its exit status and leaves with _exit, so it runs none of the test
    // framework's code or destructors.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int p[2];
      if (::pipe(p) != 0) ::_exit(2);
      const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
      // A number far above the others, with a gap between, so marking one by one must not stop at
      // the first closed descriptor. A failed socket makes dup2 fail too, and the check below
      // catches both.
      const int high = ::dup2(sock, 700);
      if (sock < 0 || high != 700) ::_exit(3);
      const int stdinBefore = ::fcntl(0, F_GETFD);
      markCloseOnExec(3, useCloseRange);
      for (int fd : {p[0], p[1], sock, high}) {
        // The status tells which descriptor was missed: 5 gives 15 and 700 gives 10. Statuses 2
        // and 3 mean the setup failed, and 4 that standard input changed.
        if (!(::fcntl(fd, F_GETFD) & FD_CLOEXEC)) ::_exit(10 + fd % 100);
      }
      ::_exit(::fcntl(0, F_GETFD) == stdinBefore ? 0 : 4);  // below `lowest`: untouched
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status, so this is checked before reading it.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// Gives the id of the new process, or -1 when it could not be started. The caller has to collect
// it with waitpid.
pid_t spawnSleep(const char* seconds) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>(seconds), nullptr};
  if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

TEST(WaitForPid, ReturnsWhenTheProcessIsGoneOrAtTheBound) {
  // Collected right away, so that its id belongs to no process when the cases run.
  const pid_t gone = spawnSleep("0");
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);

  struct Case {
    std::string name;
    // Wider than pid_t, so that 1 << 40, an id no process can have, fits.
    std::int64_t pid;
    std::chrono::milliseconds bound;
    bool waitsForBound;
  };
  const pid_t live = spawnSleep("60");
  // Nothing in the test collects this child until the end, so it may remain as a zombie after 0.3
  // seconds; that has to count as gone.
  const pid_t ending = spawnSleep("0.3");
  ASSERT_GT(live, 0);
  ASSERT_GT(ending, 0);
  const std::vector<Case> cases = {
      {"process already gone", gone, 20s, false},
      {"no such id", 0, 20s, false},
      {"negative id", -1, 20s, false},
      {"id beyond any process", 1LL << 40, 20s, false},
      {"process ends during the wait", ending, 20s, false},
      {"process that does not end", live, 400ms, true},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    WaitForPid(c.pid, c.bound);
    const auto took = Clock::now() - start;
    if (c.waitsForBound) {
      // Checks that the wait does not give up early; how far it runs over the bound is left open.
      EXPECT_GE(took, c.bound) << c.name;
    } else {
      EXPECT_LT(took, c.bound) << c.name;
    }
  }
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  ::waitpid(ending, nullptr, 0);
}

// The whole update: offer, download from a real server, wait for the end of the call, swap,
// relaunch and quit.
class UpdaterTest : public InstallTest {
 protected:
  UpdaterTest() : server_([this](const testkit::HttpRequest&) { return reply(); }) {
    reply_.contentType = "application/octet-stream";
    reply_.body = testkit::helperBytes();
    u_.Current = "1.0.0";
    u_.Dir = tmp_ / "updates";
    u_.Key = signer_.pub();
    u_.Exe = app_;
    u_.Poll = 20ms;
    u_.Grace = 150ms;
    u_.Notify = [this](const std::string& text) {
      std::lock_guard lock(mu_);
      notices_.push_back(text);
    };
    // The program's quit: the first `declines_` are refused (a call began), the others go
    // ahead and start the successor in the should-quit hook, as start-up's does.
    u_.Quit = [this](Successor next) {
      {
        std::lock_guard lock(mu_);
        ++asked_;
        if (declines_ > 0) {
          --declines_;
          atDecline_.push_back(testkit::readText(app_) + " | " +
                               (fs::exists(u_.Dir / "Dovrel-9.9.9") ? "indirilen var" : "yok"));
          std::thread([next = std::move(next)] { next.declined(); }).detach();
          return;
        }
      }
      if (auto st = next.start(); !st) {
        next.failed(st.error());
        return;
      }
      std::lock_guard lock(mu_);
      quits_++;
      cv_.notify_all();
    };
  }

  // Called by the server for each request. It gives a copy made under the lock, so a test can
  // change the reply between requests.
  testkit::HttpReply reply() {
    std::lock_guard lock(mu_);
    return reply_;
  }
  void setReply(testkit::HttpReply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  // The release is signed for the helper's bytes whatever the server is set to send, so changing
  // the reply does not change the offer.
  dist::Release offer(const std::string& version) {
    return signer_.release(version, server_.url() + "/dl/" + version, testkit::helperBytes());
  }
  bool waitUntilIdle() {
    // An offer made while a task runs is dropped, so a test waits for this before making the next
    // one.
    return testkit::waitFor([&] { return !u_.busy(); }, 20s);
  }
  int quits() {
    std::lock_guard lock(mu_);
    return quits_;
  }

  testkit::LogCapture log_;
  testkit::ReleaseSigner signer_;
  std::mutex mu_;
  std::condition_variable cv_;
  testkit::HttpReply reply_;
  std::vector<std::string> notices_;
  int quits_ = 0;
  int asked_ = 0;
  int declines_ = 0;
  std::vector<std::string> atDecline_;  // the executable and the download when a quit was refused
  // Declared after the mutex and the reply, so that it is destroyed before the things its handler
  // uses.
  testkit::HttpServer server_;
  Updater u_;  // last: its task ends before the rest goes
};

TEST_F(UpdaterTest, CallInProgressPostponesTheInstallAndACallInTheGraceTimeRestartsTheWait) {
  // A call for three looks; quiet, but a new call starts within the grace time; it ends.
  std::vector<bool> script = {true, true, true, false, true, true, false};
  // Atomic, because the updater's task counts while the test reads.
  std::atomic<std::size_t> looks{0};
  u_.InCall = [&] {
    const std::size_t i = looks++;
    // Looks past the end of the script find no call, so the grace time can run out.
    return i < script.size() && script[i];
  };

  u_.Offer(Context(), offer("9.9.9"));
  u_.Offer(Context(), offer("9.9.10"));  // dropped: a task is under way, even for a newer one
  {
    std::unique_lock lock(mu_);
    // The condition is checked before waiting, so a Quit that came earlier is not missed.
    ASSERT_TRUE(cv_.wait_for(lock, 30s, [&] { return quits_ > 0; })) << "never quit";
  }
  ASSERT_TRUE(waitUntilIdle());

  EXPECT_EQ(countLines(log_, "yeni sürüm bulundu: 9.9.9 (çalışan 1.0.0), indiriliyor"), 1u);
  // Logged once for each wait: at the first look, and again when the call at the fifth look breaks
  // into the grace time.
  EXPECT_EQ(countLines(log_, "güncelleme 9.9.9 hazır; görüşme bitince kurulacak"), 2u);
  EXPECT_EQ(countLines(log_, "güncelleme 9.9.9 kuruldu; yeniden başlatılıyor"), 1u);
  EXPECT_FALSE(log_.contains("yeni sürüm bulundu: 9.9.10 (çalışan 1.0.0), indiriliyor"));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(notices_,
              std::vector<std::string>(2, "Dovrel 9.9.9 hazır — görüşme bitince kurulacak"));
    EXPECT_EQ(quits_, 1);
  }
  // The script has seven entries and its last one is quiet, so at least an eighth look must
  // confirm the quiet before the install.
  EXPECT_GE(looks.load(), script.size() + 1);
  // A single request shows that the dropped offer was not fetched later either.
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/dl/9.9.9");

  auto s = testkit::waitForStart(started_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->args, (std::vector<std::string>{"--wait-pid", std::to_string(::getpid())}));
  EXPECT_EQ(testkit::readText(app_), testkit::helperBytes());
  EXPECT_FALSE(fs::exists(u_.Dir / "Dovrel-9.9.9"));  // moved into place
}

TEST_F(UpdaterTest, NothingChangesUntilTheQuitIsCertainAndARefusedQuitInstallsLater) {
  {
    std::lock_guard lock(mu_);
    declines_ = 1;
  }
  u_.Offer(Context(), offer("9.9.9"));
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 30s, [&] { return quits_ > 0; })) << "never quit";
    // The refused quit found the old program in place and the download kept.
    EXPECT_EQ(atDecline_, std::vector<std::string>{"the old program | indirilen var"});
    EXPECT_EQ(asked_, 2);
  }
  ASSERT_TRUE(waitUntilIdle());
  EXPECT_EQ(countLines(log_,
                       "güncelleme 9.9.9 ertelendi: çıkılmadı; görüşme bitince yeniden "
                       "kurulacak"),
            1u);
  EXPECT_EQ(countLines(log_, "güncelleme 9.9.9 kuruldu; yeniden başlatılıyor"), 1u);
  EXPECT_EQ(testkit::readText(app_), testkit::helperBytes());
  auto s = testkit::waitForStart(started_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->args, (std::vector<std::string>{"--wait-pid", std::to_string(::getpid())}));
  EXPECT_EQ(server_.requests().size(), 1u);  // downloaded once
}

// No release, the same version, an older one and a pre-release are all passed over without a task,
// a log line or a request.
TEST_F(UpdaterTest, OffersThatAreNotNewerDoNothing) {
  u_.Offer(Context(), std::nullopt);
  u_.Offer(Context(), offer("1.0.0"));
  u_.Offer(Context(), offer("0.9.9"));
  dist::Release pre = offer("1.0.1");
  // The numbers are higher than those of 1.0.0, so it is the pre-release suffix that holds this
  // one back.
  pre.Version = "1.0.1-rc.1";
  u_.Offer(Context(), pre);
  EXPECT_FALSE(u_.busy());
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdaterTest, AReleaseForAnotherPlatformIsNeverDownloaded) {
  dist::Release other = offer("9.9.9");
  other.Platform = "windows";
  signer_.sign(other);
  u_.Offer(Context(), other);
  EXPECT_FALSE(u_.busy());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{
                              "güncelleme 9.9.9 başka platform için (windows, bu kurulum linux); "
                              "indirilmedi"});
  EXPECT_TRUE(server_.requests().empty());

  // One that names no platform is refused the same way.
  dist::Release unnamed = offer("9.9.9");
  unnamed.Platform.clear();
  signer_.sign(unnamed);
  u_.Offer(Context(), unnamed);
  EXPECT_FALSE(u_.busy());
  EXPECT_TRUE(log_.contains(
      "güncelleme 9.9.9 başka platform için (platform belirtilmemiş, bu kurulum linux); "
      "indirilmedi"));
  EXPECT_TRUE(server_.requests().empty());

  // The build's own platform is taken.
  dist::Release own = offer("9.9.9");
  own.Platform = "linux";
  signer_.sign(own);
  u_.Offer(Context(), own);
  ASSERT_TRUE(log_.waitFor("güncelleme 9.9.9 kuruldu; yeniden başlatılıyor", 20s));
  ASSERT_TRUE(waitUntilIdle());
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(UpdaterTest, FailuresAreLoggedAndTheNextOfferStartsOver) {
  testkit::HttpReply missing;
  missing.status = 404;
  setReply(missing);
  u_.Offer(Context(), offer("9.9.9"));
  ASSERT_TRUE(log_.waitFor("güncelleme indirilemedi: indirme hatası (HTTP 404)", 20s));
  ASSERT_TRUE(waitUntilIdle());

  // A release signed with another key is refused before anything is fetched.
  testkit::ReleaseSigner stranger;
  u_.Offer(Context(), stranger.release("9.9.9", server_.url() + "/dl/x", "x"));
  ASSERT_TRUE(log_.waitFor("güncelleme indirilemedi: sürüm imzası doğrulanamadı", 20s));
  ASSERT_TRUE(waitUntilIdle());
  // Still the one request from the 404, so the signature was checked before any download.
  EXPECT_EQ(server_.requests().size(), 1u);

  // The download works now, but the executable to replace has gone: the program keeps running.
  testkit::HttpReply ok;
  ok.body = testkit::helperBytes();
  setReply(ok);
  // Makes the install fail after a good download.
  fs::remove(app_);
  u_.Offer(Context(), offer("9.9.9"));
  auto installFailed = [&] {
    for (const auto& l : log_.lines()) {
      // Only the start is compared, since the rest is the text of the underlying error.
      if (l.starts_with("güncelleme kurulamadı: ")) return true;
    }
    return false;
  };
  EXPECT_TRUE(testkit::waitFor(installFailed, 20s));
  ASSERT_TRUE(waitUntilIdle());
  // After a failed install the running program must not be told to quit.
  EXPECT_EQ(quits(), 0);
  // The 404 and the good download; the release with the foreign signature added none.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(UpdaterTest, PackageManagedProgramIsLeftToThePackageManager) {
  testkit::HttpReply missing;
  missing.status = 404;
  setReply(missing);  // so that nothing could ever be installed here
  u_.Exe = "/usr/bin/dovrel";
  u_.Offer(Context(), offer("9.9.9"));
  u_.Offer(Context(), offer("9.9.9"));
  // Two offers of the same version give one line, so repeated checks do not fill the log.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{
                              "paket yöneticisiyle kurulmuş (/usr/bin/dovrel); 9.9.9 sürümü paket "
                              "yöneticisine bırakıldı"});
  EXPECT_FALSE(u_.busy());
  EXPECT_TRUE(server_.requests().empty());
}

// The updater is made on the heap here so that the test can destroy it in the middle of a wait.
TEST_F(UpdaterTest, DestroyingTheUpdaterEndsAWaitWithoutInstalling) {
  auto u = std::make_unique<Updater>();
  u->Current = "1.0.0";
  u->Dir = tmp_ / "updates";
  u->Key = signer_.pub();
  u->Exe = app_;
  // The destructor has to break into this wait; if it waited for the next look, the reset below
  // would take an hour.
  u->Poll = 1h;
  u->InCall = [] { return true; };
  u->Offer(Context(), offer("9.9.9"));
  // Logged once the download is ready, so the updater is destroyed while it waits for the call and
  // not before.
  ASSERT_TRUE(log_.waitFor("güncelleme 9.9.9 hazır; görüşme bitince kurulacak", 20s));
  u.reset();
  EXPECT_EQ(testkit::readText(app_), "the old program");
  // No old copy beside the program shows that the swap was not even begun.
  EXPECT_FALSE(fs::exists(old_));
}

}  // namespace
}  // namespace dovrel::updater

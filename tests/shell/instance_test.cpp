// The single-instance lock's pieces that need no desktop: which folder holds the lock, and what
// the running instance reads of a launch. Run as root (as CI does), the cases that need another
// user run too; the tests that start the program run it as a normal user instead.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

#include "shell/linux/desktop_linux.hpp"
#include "support/support.hpp"

namespace linux_desktop = dovrel::shell::linux_desktop;

// The lock's folder: the runtime folder only when it is this user's own, private directory.
TEST(Instance, LockFolderIsTheRuntimeFolderOnlyWhenPrivate) {
  namespace fs = std::filesystem;
  dovrel::testkit::TempDir root;
  const fs::path fallback = root / "settings";
  auto dirWith = [&](const std::string& name, fs::perms mode) {
    fs::create_directory(root / name);
    fs::permissions(root / name, mode);
    return (root / name).string();
  };
  const std::string privateDir = dirWith("private", fs::perms::owner_all);
  const std::string shared =
      dirWith("shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const std::string groupWritable = dirWith("group", fs::perms::owner_all | fs::perms::group_all);
  dovrel::testkit::writeText(root / "file", "");
  fs::create_directory_symlink(privateDir, root / "link");
  struct Case {
    std::string runtime;
    std::string want;
  } cases[] = {
      {privateDir, privateDir},
      {"", fallback.string()},
      {shared, fallback.string()},
      {groupWritable, fallback.string()},
      {(root / "missing").string(), fallback.string()},
      {(root / "file").string(), fallback.string()},
      {(root / "link").string(), fallback.string()},
      {"relative/dir", fallback.string()},
  };
  if (::getuid() == 0) {
    const std::string foreign = dirWith("foreign", fs::perms::owner_all);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    cases[0] = {foreign, fallback.string()};
    EXPECT_EQ(linux_desktop::instanceDir(privateDir, fallback), privateDir);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime);
    EXPECT_EQ(linux_desktop::instanceDir(c.runtime, fallback).string(), c.want);
  }
  // No runtime folder and no settings folder: no lock anywhere, never a shared folder.
  EXPECT_TRUE(linux_desktop::instanceDir("", {}).empty());
}

// What the running instance reads of a launch: one line of at most 256 bytes and nothing more,
// sent in time by a process of the same user.
TEST(Instance, LaunchLinesAreShortTimelyAndOfThisUser) {
  struct Case {
    const char* name;
    std::string sent;
    bool closeAfter;
    std::string want;  // the line, or a part of the refusal
    bool ok;
  } cases[] = {
      {"a line", "show\n", false, "show", true},
      {"the longest line", std::string(255, 'a') + "\n", false, std::string(255, 'a'), true},
      {"no newline", "sh", false, "zamanında", false},
      {"one byte over", std::string(256, 'a') + "\n", false, "256 bayttan uzun", false},
      {"two lines", "tel:1\ntel:2\n", false, "birden çok satır", false},
      {"silent", "", false, "zamanında", false},
      {"cut short", "sho", true, "yarım", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(::write(fds[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    if (c.closeAfter) ::close(fds[1]);
    const auto got = linux_desktop::readLaunch(fds[0], linux_desktop::kLaunchReadLimit);
    ::close(fds[0]);
    if (!c.closeAfter) ::close(fds[1]);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().text());
    if (got)
      EXPECT_EQ(*got, c.want);
    else
      EXPECT_NE(got.error().text().find(c.want), std::string::npos) << got.error().text();
  }

  // A process of another user: refused however well it speaks.
  if (::getuid() != 0) GTEST_SKIP() << "only root can run a process as another user";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "dovrel-test-" + std::to_string(::getpid());  // abstract: no file
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) ::_exit(3);
    // Refused before it is read, which may come first: no signal for a write too late.
    (void)::send(fd, "show\n", 5, MSG_NOSIGNAL);
    ::_exit(0);
  }
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto got = linux_desktop::readLaunch(fd, linux_desktop::kLaunchReadLimit);
  ::close(fd);
  ::close(listener);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text().find("başka bir kullanıcının (uid 65534)"), std::string::npos)
      << got.error().text();
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A later launch reaches the running instance, also where the runtime folder's path is too long
// for a socket address (108 bytes).
TEST(Instance, LaterLaunchReachesTheInstanceWhateverTheFolderLength) {
  namespace fs = std::filesystem;
  dovrel::testkit::TempDir root;
  const fs::path deep = root / std::string(60, 'd') / std::string(60, 'e');
  for (const fs::path& runtime : {root / "run", deep}) {
    SCOPED_TRACE(runtime.string());
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1), 0);
    std::promise<std::string> got;
    linux_desktop::Instance first;
    ASSERT_TRUE(first.claim("com.kestrane.dovrel.test", root / "settings"));
    first.watch([&got](std::string line) { got.set_value(std::move(line)); });
    linux_desktop::Instance second;
    EXPECT_FALSE(second.claim("com.kestrane.dovrel.test", root / "settings", "tel:+905551112233"));
    auto line = got.get_future();
    ASSERT_EQ(line.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(line.get(), "tel:+905551112233");
    EXPECT_TRUE(
        fs::exists(runtime / ("com.kestrane.dovrel.test-" + std::to_string(::getuid()) + ".sock")));
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

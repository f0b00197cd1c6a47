// The real program on a desktop of its own (with-desktop, in a network namespace of its own, so
// the bridge's port is free): it starts with its windows and bridge, hands a second launch over
// without touching its log, and stops at a bad configuration.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using dovrel::testkit::run;
using dovrel::testkit::waitFor;

// The first line of the bridge's answer to GET / on 127.0.0.1:8761, or empty.
std::string bridgeRoot() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8761);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) out.assign(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out.substr(0, out.find("\r\n"));
}

// The program's windows on the display.
int windowCount() {
  const std::string out = run("xdotool search --onlyvisible --name '^Dovrel' 2>/dev/null");
  return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

pid_t spawn(const std::vector<std::pair<std::string, std::string>>& env) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env)
      ::setenv(k.c_str(), v.c_str(), 1);
    ::execl(DOVREL_BIN, DOVREL_BIN, nullptr);
    ::_exit(127);
  }
  return pid;
}

// Waits for the process's exit status, up to `timeout`; -1 when it is still running.
int waitExit(pid_t pid, std::chrono::milliseconds timeout) {
  int status = -1;
  waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  return status == -1 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

fs::path configHome() {
  return std::getenv("XDG_CONFIG_HOME");
}

TEST(Program, StartsWithBridgeAndWindowsAndHandsASecondLaunchOver) {
  const pid_t first = spawn({});
  ASSERT_TRUE(waitFor([] { return bridgeRoot().starts_with("HTTP/1.1 200"); }, 60s));
  ASSERT_TRUE(waitFor([] { return windowCount() == 1; }, 60s));  // the panel; the call window hides
  const fs::path logFile = configHome() / "Dovrel" / "dovrel.log";
  const std::string before = dovrel::testkit::readText(logFile);
  ASSERT_NE(before.find("Dovrel "), std::string::npos);

  const auto start = std::chrono::steady_clock::now();
  const pid_t second = spawn({});
  EXPECT_EQ(waitExit(second, 10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(windowCount(), 1);
  EXPECT_TRUE(dovrel::testkit::readText(logFile).starts_with(before));
  EXPECT_TRUE(bridgeRoot().starts_with("HTTP/1.1 200"));
  EXPECT_EQ(waitExit(first, 0ms), -1);  // still running

  ::kill(first, SIGTERM);
  waitExit(first, 20s);
}

TEST(Program, BadConfigurationEndsWithStatusOne) {
  dovrel::testkit::TempDir home;
  fs::create_directories(home / "config" / "Dovrel");
  fs::create_directories(home / "runtime");
  dovrel::testkit::writeText(home / "config" / "Dovrel" / "config.json", "{\"listen\": ");
  const pid_t p = spawn({{"XDG_CONFIG_HOME", (home / "config").string()},
                         {"XDG_RUNTIME_DIR", (home / "runtime").string()}});
  EXPECT_EQ(waitExit(p, 30s), 1);
  const std::string log = dovrel::testkit::readText(home / "config" / "Dovrel" / "dovrel.log");
  EXPECT_NE(log.find("config.json okunamadı"), std::string::npos) << log;
  EXPECT_EQ(windowCount(), 0);
}

}  // namespace

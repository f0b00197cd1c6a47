// Helpers of the tests that run the real program on a desktop of its own: the bridge's answer,
// the program's windows on the display, and a child's exit status.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "support/support.hpp"

namespace dovrel::testkit {

// The first line of the bridge's answer to GET / on 127.0.0.1:8761, or empty.
inline std::string bridgeRoot() {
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

// The program's visible windows: the panel, a shown call window, the install question.
inline int windowCount() {
  const std::string out = run("xdotool search --onlyvisible --name '^Dovrel' 2>/dev/null");
  return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

// Waits for the process's exit status, up to `timeout`; -1 when it is still running.
inline int waitExit(pid_t pid, std::chrono::milliseconds timeout) {
  int status = -1;
  waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  return status == -1 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace dovrel::testkit

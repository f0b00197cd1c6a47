// The CRM stand-in as a real process on a free loopback port, and plain HTTP requests to it.
// The program is found through the environment variable CRMSIM_BIN.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include "support/json.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/support.hpp"

extern char** environ;

namespace dovrel::testkit {

// An unset variable gives an empty path, which cannot be spawned, so the constructor then records
// a test failure.
inline std::string crmSimBinary() {
  const char* p = std::getenv("CRMSIM_BIN");
  return p ? p : "";
}

// A running crm-sim: started on 127.0.0.1 with port 0, ended when the object goes.
class CrmSim {
 public:
  explicit CrmSim(const std::filesystem::path& stateDir, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {crmSimBinary(), "--listen", "127.0.0.1:0", "--state-dir",
                                     stateDir.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // These pointers lead into the strings of args, which must stay unchanged until the spawn
    // below.
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    // The log lies beside the state directory, not in it: /tmp/t/state gives /tmp/t/state.log.
    errLog_ = stateDir.parent_path() / (stateDir.filename().string() + ".log");
    posix_spawn_file_actions_addopen(&fa, 2, errLog_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      ADD_FAILURE() << "crm-sim başlatılamadı: " << crmSimBinary();
      // A failed spawn leaves pid_ unspecified, so it is set back to a value the destructor skips.
      pid_ = -1;
      return;
    }
    // The first line on standard output says where it listens.
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The line may come in pieces, so reading goes on until a newline, the end of the output or 30
    // seconds. Polling in steps of 200 ms lets the deadline be checked even when the process
    // prints nothing.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // Anything read after the first newline is dropped. If none came, find gives npos and the
    // whole text is parsed.
    ready_ = parse(line.substr(0, line.find('\n')));
    if (!ready_.is_object()) {
      ADD_FAILURE() << "crm-sim hazır satırı yok: " << line << readText(errLog_);
      return;
    }
    const std::string listen = text(ready_, "listen");
    port_ = std::stoi(listen.substr(listen.rfind(':') + 1));
    // The ready line names the file that holds the key, not the key itself, so it is read once
    // here and kept for admin().
    adminKey_ = readText(text(ready_, "admin_key_file"));
  }
  ~CrmSim() {
    // The test must stay: after a failed start pid_ is -1, and kill(-1) would signal every process
    // this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  int port() const { return port_; }
  std::string site() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string base() const { return site() + "/chat-gateway"; }
  std::string releaseKey() const { return text(ready_, "release_key"); }
  const std::string& adminKey() const { return adminKey_; }
  std::string log() const { return readText(errLog_); }

  // An administration call; gives the answer's "data" (null when it failed).
  Json admin(const std::string& op, const Json& body) const;

 private:
  pid_t pid_ = -1;
  Json ready_;
  int port_ = 0;
  std::string adminKey_;
  std::filesystem::path errLog_;
};

// A status of 0 means that no usable answer came: the connection failed, or the reply ended before
// its headers did.
struct Reply {
  int status = 0;
  std::string headers;
  std::string body;
  Json json() const { return parse(body); }
};

// One HTTP/1.1 request on a fresh connection; the server closes after its answer.
inline Reply request(int port, const std::string& method, const std::string& path,
                     const std::string& body, std::vector<std::string> headers = {}) {
  Reply r;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return r;
  }
  // A caller may send a Host of its own, which then takes the place of the default. It must be
  // spelled "Host:" to be noticed.
  bool hasHost = false;
  for (const auto& h : headers)
    hasHost = hasHost || h.starts_with("Host:");
  std::string req = method + " " + path + " HTTP/1.1\r\n";
  if (!hasHost) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : headers)
    req += h + "\r\n";
  // "Connection: close" matters for the loop below, which reads until the server ends the
  // connection and does not look at the answer's length.
  req += "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
    raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto split = raw.find("\r\n\r\n");
  // In "HTTP/1.1 200 OK" the code starts at offset 9 and has three digits, so at least 12 bytes
  // are needed.
  if (raw.size() < 12 || split == std::string::npos) return r;
  r.status = std::stoi(raw.substr(9, 3));
  // The headers keep the status line in front and lose the blank line. The body starts four bytes
  // after the split, past "\r\n\r\n", and is kept as received.
  r.headers = raw.substr(0, split);
  r.body = raw.substr(split + 4);
  return r;
}

// Defined after request(), which it calls. An answer without status "success" is recorded as a
// test failure with its body, and the test goes on.
inline Json CrmSim::admin(const std::string& op, const Json& body) const {
  const Reply r = request(port_, "POST", "/admin/" + op, dump(body), {"X-Admin-Key: " + adminKey_});
  const Json j = r.json();
  EXPECT_TRUE(j.is_object() && text(j, "status") == "success") << op << ": " << r.body;
  return member(j, "data");
}

}  // namespace dovrel::testkit

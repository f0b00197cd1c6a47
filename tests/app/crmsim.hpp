// The CRM stand-in as a real process on a free loopback port, and its administration API.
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

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/support.hpp"

// Starts the program as a child process, learns from the first line of its standard output where
// it listens, and sends it administration calls over plain sockets. The constructor does all the
// start-up, so the accessors and admin() have useful values only after it has read a valid ready
// line. Start-up problems become gtest failures instead of exceptions, and the object still exists
// afterwards. The destructor ends the child, which ties the process's life to the object's scope.
extern char** environ;

namespace dovrel::apptest {

class CrmSim {
 public:
  using Json = nlohmann::json;

  explicit CrmSim(const std::filesystem::path& stateDir) {
    const char* bin = std::getenv("CRMSIM_BIN");
    if (!bin) {
      ADD_FAILURE() << "CRMSIM_BIN verilmemiş";
      return;
    }
    // Port 0 lets the system pick a free port, so the real one is known only from the ready line.
    std::vector<std::string> args = {bin, "--listen", "127.0.0.1:0", "--state-dir",
                                     stateDir.string()};
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn
    // below.
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    // posix_spawn finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child, apart from the copy that adddup2 makes
    // as its standard output.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    // The log lies beside the state directory, not in it: /tmp/a/state gives /tmp/a/state.log.
    errLog_ = stateDir.parent_path() / (stateDir.filename().string() + ".log");
    posix_spawn_file_actions_addopen(&fa, 2, errLog_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      ADD_FAILURE() << "crm-sim başlatılamadı: " << bin;
      // Back to -1, so that the destructor has no process to signal.
      pid_ = -1;
      return;
    }
    std::string line;
    // The 30 seconds cover the whole wait for the line, however many pieces it arrives in.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      // Waking at least every 200 ms lets the loop check the deadline even while the child stays
      // silent.
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      // End of file means the child closed its output, usually by exiting. This shows only because
      // the parent closed its own write end above.
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // Only the first line is parsed, though a read may have brought more. With exceptions off, bad
    // or empty text gives a discarded value, which the object check below catches.
    ready_ = Json::parse(line.substr(0, line.find('\n')), nullptr, false);
    if (!ready_.is_object()) {
      ADD_FAILURE() << "crm-sim hazır satırı yok: " << line << testkit::readText(errLog_);
      return;
    }
    const std::string listen = ready_["listen"];
    port_ = std::stoi(listen.substr(listen.rfind(':') + 1));
    adminKey_ = testkit::readText(ready_["admin_key_file"].get<std::string>());
  }
  // A pid of -1 must not reach kill, which would take it as every process it may signal. Waiting
  // after SIGTERM reaps the child, so no zombie remains.
  ~CrmSim() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would hold the same pid and stop the process a second time.
  CrmSim(const CrmSim&) = delete;
  CrmSim& operator=(const CrmSim&) = delete;

  int port() const { return port_; }
  std::string site() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string base() const { return site() + "/chat-gateway"; }
  std::string releaseKey() const { return ready_.value("release_key", ""); }
  std::string log() const { return testkit::readText(errLog_); }

  // An administration call; gives the answer's "data" (null when it failed).
  Json admin(const std::string& op, const Json& body) const {
    const std::string reply = post("/admin/" + op, body.dump(), "X-Admin-Key: " + adminKey_);
    // An empty reply, as after a refused connection, parses to a discarded value, so the
    // expectation fails and the caller gets null.
    const Json j = Json::parse(reply, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.value("status", "") == "success") << op << ": " << reply;
    return j.is_object() ? j.value("data", Json()) : Json();
  }

 private:
  // One HTTP/1.1 POST on a fresh connection; gives the body.
  std::string post(const std::string& path, const std::string& body,
                   const std::string& header) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return {};
    }
    // The header argument is one complete line without its line ending. "Connection: close"
    // matters because the loop below reads until the server closes the connection.
    const std::string req =
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + header +
        "\r\nContent-Type: application/json\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
      raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // The blank line ends the headers, and the 4 skips its "\r\n\r\n". The HTTP status is not
    // looked at; admin() judges by the body alone.
    const auto split = raw.find("\r\n\r\n");
    return split == std::string::npos ? std::string() : raw.substr(split + 4);
  }

  // Above 0 only while there is a child for the destructor to stop.
  pid_t pid_ = -1;
  Json ready_;
  int port_ = 0;
  std::string adminKey_;
  std::filesystem::path errLog_;
};

}  // namespace dovrel::apptest

// A small WebSocket client over a plain blocking socket, for the tests that speak to the bridge. It
// speaks just enough of the protocol to be a page, a tab or a call window (handshake, masked text
// frames out, unmasked frames in) and leaves room to misbehave: connect and stay silent, send
// half a request, or stop reading.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "support/json.hpp"

namespace dovrel::testkit {

using namespace std::chrono_literals;

// Raises the soft limit of open files to the hard limit; gives the new soft limit.
inline rlim_t raiseFileLimit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur;
}

// Open file descriptors and threads of this process.
inline std::size_t openFiles() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}
inline std::size_t threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// A TCP connection to 127.0.0.1:port; -1 when it cannot be made.
inline int dial(std::uint16_t port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

inline bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Waits up to `timeout` for the peer to end the connection. Gives the number of bytes that
// arrived before the end, or nothing when the connection is still open.
inline std::optional<std::size_t> waitClosed(int fd, std::chrono::milliseconds timeout) {
  std::size_t got = 0;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return got;  // end of stream or reset
  }
}

// The state of the far end of the IPv4 loopback connection `fd`, when that end is a socket of
// this network namespace (a server in this process): its row of /proc/net/tcp, whose state 1 is
// ESTABLISHED. Nothing when no row matches: the far end has been closed and is gone.
inline std::optional<int> peerTcpState(int fd) {
  sockaddr_in self{}, peer{};
  socklen_t n = sizeof self;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n) != 0) return std::nullopt;
  n = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0) return std::nullopt;
  FILE* f = std::fopen("/proc/net/tcp", "re");
  if (!f) return std::nullopt;
  std::optional<int> state;
  char line[512];
  std::fgets(line, sizeof line, f);  // the column names
  while (std::fgets(line, sizeof line, f)) {
    // "  sl: LOCALIP:PORT REMIP:PORT ST ..." in hexadecimal; the addresses as the kernel holds
    // them (network order read as a host-order number), the ports as numbers.
    unsigned localIp = 0, localPort = 0, remIp = 0, remPort = 0, st = 0;
    if (std::sscanf(line, " %*u: %x:%x %x:%x %x", &localIp, &localPort, &remIp, &remPort, &st) !=
        5) {
      continue;
    }
    if (localIp == peer.sin_addr.s_addr && localPort == ntohs(peer.sin_port) &&
        remIp == self.sin_addr.s_addr && remPort == ntohs(self.sin_port)) {
      state = int(st);
      break;
    }
  }
  std::fclose(f);
  return state;
}

class WsClient {
 public:
  WsClient() = default;
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;
  WsClient(WsClient&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)), partial_(std::move(o.partial_)) {}
  ~WsClient() { close(); }

  // Connects and completes the upgrade for `path` (the bridge's /ws unless given) with the given
  // Origin. `rcvbuf` > 0 makes the socket's receive buffer small (for a peer that stops reading).
  bool open(std::uint16_t port, std::string_view origin, int rcvbuf = 0,
            std::string_view path = "/ws") {
    fd_ = dial(port, rcvbuf);
    if (fd_ < 0) return false;
    std::string req = "GET " + std::string(path) +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\nOrigin: ";
    req += origin;
    req += "\r\n\r\n";
    if (!writeAll(fd_, req)) return false;
    // The answer's header, up to the empty line; anything after it is the first frame.
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!fill(10s)) return false;
    }
    const auto end = buf_.find("\r\n\r\n") + 4;
    const bool ok = buf_.rfind("HTTP/1.1 101", 0) == 0;
    buf_.erase(0, end);
    return ok;
  }

  bool send(const Json& m) { return sendText(dump(m)); }

  bool sendText(std::string_view payload) {
    std::string f;
    f += static_cast<char>(0x81);
    const std::size_t n = payload.size();
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xFF);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i)
        f += static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    const std::array<unsigned char, 4> mask{0x5A, 0x13, 0xC4, 0x7E};
    f.append(reinterpret_cast<const char*>(mask.data()), 4);
    const std::size_t head = f.size();
    f.append(payload);
    for (std::size_t i = 0; i < n; ++i)
      f[head + i] = static_cast<char>(f[head + i] ^ mask[i % 4]);
    return writeAll(fd_, f);
  }

  // The next text or binary message; nothing on time-out or when the connection ended.
  std::optional<std::string> recvText(std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto m = frame()) {
        const int op = m->first & 0x0F;
        const bool fin = (m->first & 0x80) != 0;
        if (op == 0x8) return std::nullopt;  // close
        if (op == 0x1 || op == 0x2 || op == 0x0) {
          // A message may come in fragments: the first one, continuations, the last has FIN.
          partial_ += m->second;
          if (fin) return std::exchange(partial_, {});
        }
        continue;  // ping, pong: not of interest
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(left)) return std::nullopt;
    }
  }

  std::optional<Json> recv(std::chrono::milliseconds timeout = 20s) {
    auto t = recvText(timeout);
    if (!t) return std::nullopt;
    return parse(*t);
  }

  // The next message whose "t" is `type`; others are skipped.
  std::optional<Json> recvType(std::string_view type, std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = recv(left);
      if (!m) return std::nullopt;
      if (text(*m, "t") == type) return m;
    }
  }

  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long>(1, timeout.count())));
    if (r <= 0) return false;
    char tmp[65536];
    const auto n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  // One whole frame from the buffer (server frames are not masked): its FIN bit and opcode,
  // and its payload; nothing yet when it has not fully arrived.
  std::optional<std::pair<int, std::string>> frame() {
    if (buf_.size() < 2) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(buf_[0]);
    const auto b1 = static_cast<unsigned char>(buf_[1]);
    std::size_t len = b1 & 0x7F, head = 2;
    if (len == 126) {
      if (buf_.size() < 4) return std::nullopt;
      len = static_cast<unsigned char>(buf_[2]) << 8 | static_cast<unsigned char>(buf_[3]);
      head = 4;
    } else if (len == 127) {
      if (buf_.size() < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i)
        len = len << 8 | static_cast<unsigned char>(buf_[2 + i]);
      head = 10;
    }
    if (buf_.size() < head + len) return std::nullopt;
    std::pair<int, std::string> out{b0 & 0x8F, buf_.substr(head, len)};
    buf_.erase(0, head + len);
    return out;
  }

  int fd_ = -1;
  std::string buf_;
  std::string partial_;  // fragments of a message not yet complete
};

}  // namespace dovrel::testkit

// The raw TCP side of the load tool: links with length-prefixed frames, and the relay that
// forwards them with the bridge's routing and nothing else (no HTTP, no WebSocket framing, no
// JSON): the limit of what a relay on the loopback can do with these messages.
//
// Frame: 4-byte big-endian length, then the payload. A client's first frame names its role
// ("page", "popup" or "tab"); the relay answers "ok". Then the page's frames go to every call
// window ("shell" messages to every tab instead), and a call window's frames go to the page.
// Like the bridge, the relay reads each connection on a thread of its own and writes under a
// per-connection lock.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "link.hpp"
#include "tcp.hpp"

namespace dovrel::load {
namespace {

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n) {
    const auto w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool readAll(int fd, char* p, std::size_t n) {
  while (n) {
    const auto r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool writeFrame(int fd, std::string_view msg) {
  char head[4];
  const auto n = static_cast<std::uint32_t>(msg.size());
  head[0] = static_cast<char>(n >> 24);
  head[1] = static_cast<char>(n >> 16);
  head[2] = static_cast<char>(n >> 8);
  head[3] = static_cast<char>(n);
  // One write for small frames, as a WebSocket library does.
  std::string f;
  f.reserve(4 + msg.size());
  f.append(head, 4);
  f.append(msg);
  return writeAll(fd, f.data(), f.size());
}

std::optional<std::string> readFrame(int fd) {
  unsigned char head[4];
  if (!readAll(fd, reinterpret_cast<char*>(head), 4)) return std::nullopt;
  const std::uint32_t n = head[0] << 24 | head[1] << 16 | head[2] << 8 | head[3];
  if (n > (64u << 20)) return std::nullopt;
  std::string s(n, '\0');
  if (!readAll(fd, s.data(), n)) return std::nullopt;
  return s;
}

void noDelay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

class TcpLink final : public Link {
 public:
  explicit TcpLink(int fd) : fd_(fd) {}
  ~TcpLink() override { close(); }
  bool send(std::string_view msg) override {
    std::lock_guard lock(wmu_);
    return fd_ >= 0 && writeFrame(fd_, msg);
  }
  std::optional<std::string> recv() override { return readFrame(fd_); }
  void close() override {
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
    }
    fd_ = -1;
  }

 private:
  int fd_;
  std::mutex wmu_;
};

struct Peer {
  int fd;
  std::mutex wmu;
  std::string role;
  bool send(std::string_view m) {
    std::lock_guard lock(wmu);
    return writeFrame(fd, m);
  }
};

}  // namespace

std::unique_ptr<Link> openTcp(const Target& t) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &res) != 0) {
    throw std::runtime_error("adres çözülemedi: " + t.host);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("bağlanılamadı: ") + std::strerror(errno));
  }
  noDelay(fd);
  return std::make_unique<TcpLink>(fd);
}

int runTcpRelay() {
  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4096) != 0) {
    std::perror("tcp-relay");
    return 1;
  }
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("{\"event\":\"listening\",\"port\":%d}\n", ntohs(a.sin_port));
  std::fflush(stdout);

  std::mutex mu;
  std::vector<std::shared_ptr<Peer>> peers;
  auto snapshot = [&](const char* role) {
    std::vector<std::shared_ptr<Peer>> out;
    std::lock_guard lock(mu);
    for (auto& p : peers) {
      if (p->role == role) out.push_back(p);
    }
    return out;
  };
  for (;;) {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      return 1;
    }
    noDelay(fd);
    auto peer = std::make_shared<Peer>();
    peer->fd = fd;
    std::thread([&, peer] {
      auto role = readFrame(peer->fd);
      if (role) {
        {
          std::lock_guard lock(mu);
          peer->role = *role;
          peers.push_back(peer);
        }
        peer->send("ok");
        while (auto m = readFrame(peer->fd)) {
          std::vector<std::shared_ptr<Peer>> to;
          if (peer->role == "page") {
            to = snapshot(m->starts_with(R"({"t":"shell")") ? "tab" : "popup");
          } else if (peer->role == "popup") {
            to = snapshot("page");
          }
          for (auto& p : to)
            p->send(*m);
        }
        std::lock_guard lock(mu);
        peers.erase(std::remove(peers.begin(), peers.end(), peer), peers.end());
      }
      ::close(peer->fd);
    }).detach();
  }
}

}  // namespace dovrel::load

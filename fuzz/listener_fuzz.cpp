// The listener on arbitrary bytes from a client: first-byte classification (TLS or plain),
// the TLS handshake, HTTP request parsing, routing, the WebSocket upgrade and the endpoint's
// message loop into a real hub, all over a real loopback socket, wired as start-up wires them.
//
// Each input is written to a fresh connection, which is then half-closed; the answer is read
// to its end. A plain-text answer must be HTTP, a TLS one a TLS record, and the server must go
// on answering its status page.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/local_server.hpp"
#include "common.hpp"
#include "config/current.hpp"
#include "dist/certstore.hpp"
#include "dist/testcerts.hpp"
#include "util/log.hpp"

namespace {

using namespace dovrel;
using namespace dovrel::bridge;
using dovrel::fuzz::check;

const std::string kKey(64, 'a');

// The bridge as start-up runs it, with the listener's waits shortened.
struct Bridge {
  std::unique_ptr<Hub> hub;
  std::shared_ptr<dist::TLSConfig> tls;
  dist::CertificatePtr cert;
  CancelSource stop;
  std::thread thread;
  std::uint16_t port = 0;

  Bridge() {
    (void)log::openFile("/dev/null");
    config::Config c;
    c.AllowedOrigins = {"*.example.com"};
    config::publish(std::make_shared<const config::Config>(std::move(c)));
    Hooks h;
    h.AllowedGateway = [](const std::string&) { return false; };
    hub = app::newBridgeHub(kKey, std::move(h));
    const auto pair = testcerts::make(testcerts::days(30), "local.example.test");
    auto parsed = dist::parse(pair.certPEM, pair.keyPEM);
    if (!parsed) std::abort();
    cert = *parsed;
    tls = std::make_shared<dist::TLSConfig>();
    tls->getCertificate = [this]() -> Result<dist::CertificatePtr> { return cert; };

    std::promise<std::uint16_t> bound;
    auto fut = bound.get_future();
    app::BridgeOptions opts;
    opts.serve.firstByteWait = std::chrono::milliseconds(500);
    opts.serve.headerWait = std::chrono::milliseconds(500);
    opts.serve.onListening = [&bound](std::uint16_t p) { bound.set_value(p); };
    opts.endpoint.writeTimeout = std::chrono::milliseconds(500);
    thread = std::thread([this, opts] {
      auto st = app::serveBridge(stop.context(), *hub, "127.0.0.1:0", tls, opts);
      if (!st) {
        std::fprintf(stderr, "Serve: %s\n", st.error().text().c_str());
        std::abort();
      }
    });
    port = fut.get();
  }
};

Bridge& instance() {
  static Bridge* b = new Bridge();  // lives until the process ends
  return *b;
}

// Writes `in` to a new connection, half-closes it and reads the answer to its end.
//
// libFuzzer's time-out alarm (SIGALRM) may land on this thread, and a socket call with a
// send or receive time-out is never restarted after a signal: EINTR only means "call again".
std::string exchange(std::uint16_t port, std::string_view in) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  check(fd >= 0, "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Each connection from another loopback source address: closed connections wait a minute
  // before their ports can be used again, and one address has only some 28,000 of them.
  static unsigned next = 0;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + (next++ % 250));
  bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // An interrupted connect goes on by itself: wait until it is done and take its result.
    int err = errno;
    if (err == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      int r;
      while ((r = poll(&p, 1, 20000)) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      if (r == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (r == 0) err = ETIMEDOUT;
    }
    if (err != 0) fuzz::broken(std::string("connect: ") + std::strerror(err));
  }
  std::size_t off = 0;
  while (off < in.size()) {
    const auto n = send(fd, in.data() + off, in.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server closed early: fine
    off += static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    const auto n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      // Each call waits 20 seconds afresh; the whole wait is bounded here.
      if (errno == EINTR && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
        continue;
      }
      if (errno == ECONNRESET) break;
      fuzz::broken(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR
                       ? std::string("the server neither answered nor closed in 20 seconds")
                       : std::string("recv: ") + std::strerror(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  if (ms > 2000) std::fprintf(stderr, "slow close: %lld ms\n", static_cast<long long>(ms));
  linger l{1, 0};  // no TIME_WAIT left behind by the thousands
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto& b = instance();
  const auto in = fuzz::bytes(data, size);
  const std::string out = exchange(b.port, in);
  if (!in.empty() && !out.empty()) {
    if (static_cast<unsigned char>(in[0]) == 0x16) {
      const auto rec = static_cast<unsigned char>(out[0]);
      check(rec == 0x15 || rec == 0x16 || rec == 0x14 || rec == 0x17,
            "a TLS client got something other than TLS records");
    } else {
      check(out.rfind("HTTP/1.", 0) == 0, "a plain client got something other than HTTP");
    }
  }
  static unsigned runs = 0;
  if (++runs % 64 == 0) {
    const auto st =
        exchange(b.port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    check(st.rfind("HTTP/1.1 200", 0) == 0 && st.ends_with(kStatusText), "the status page is gone");
  }
  return 0;
}

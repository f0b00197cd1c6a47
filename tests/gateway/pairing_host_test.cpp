// Pairing end to end: the bridge host runs as a process of its own with a gateway of the test's
// own in its configuration; a browser tab's WebSocket sends "pair" and the host claims the code.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/support.hpp"
#include "util/json.hpp"

extern char** environ;

using namespace dovrel;
using namespace std::chrono_literals;
using nlohmann::json;
using testkit::HttpReply;
using testkit::HttpRequest;

namespace {

// A minimal WebSocket client over a plain socket: the opening handshake, masked text frames
// out, unmasked frames in. Enough to speak to the bridge as a browser tab would.
class WsClient {
 public:
  // Connects to 127.0.0.1:port and opens "/ws" with the given Origin header.
  static std::optional<WsClient> open(int port, const std::string& origin, std::string* why) {
    WsClient c;
    c.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      *why = "connect: " + std::string(std::strerror(errno));
      return std::nullopt;
    }
    const std::string req = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\nOrigin: " +
                            origin + "\r\n\r\n";
    if (!c.writeAll(req)) {
      *why = "handshake not sent";
      return std::nullopt;
    }
    std::size_t end;
    while ((end = c.buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!c.fill()) {
        *why = "no handshake answer: " + c.buf_;
        return std::nullopt;
      }
    }
    const std::string head = c.buf_.substr(0, end);
    c.buf_.erase(0, end + 4);
    // The accept value for the key above (RFC 6455, section 1.3).
    if (head.rfind("HTTP/1.1 101", 0) != 0 ||
        head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") == std::string::npos) {
      *why = "handshake refused: " + head;
      return std::nullopt;
    }
    return c;
  }

  WsClient(WsClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  ~WsClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool send(const std::string& text) {
    std::string f;
    f += static_cast<char>(0x81);  // FIN, text
    const std::size_t n = text.size();
    if (n < 126) {
      f += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(n >> 8);
      f += static_cast<char>(n & 0xff);
    } else {
      f += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i)
        f += static_cast<char>((n >> (8 * i)) & 0xff);
    }
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i)
      f += static_cast<char>(text[i] ^ mask[i % 4]);
    return writeAll(f);
  }

  // The next text message, or nothing when the connection ends or `timeout` passes.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::string message;
    for (;;) {
      while (!frameReady()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) return std::nullopt;
      }
      const unsigned char b0 = buf_[0], b1 = buf_[1];
      std::size_t len = b1 & 0x7f, at = 2;
      if (len == 126) {
        len = (std::size_t(uint8_t(buf_[2])) << 8) | uint8_t(buf_[3]);
        at = 4;
      } else if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i)
          len = (len << 8) | uint8_t(buf_[2 + i]);
        at = 10;
      }
      const std::string payload = buf_.substr(at, len);
      buf_.erase(0, at + len);
      const int opcode = b0 & 0x0f;
      if (opcode == 0x8) return std::nullopt;        // close
      if (opcode == 0x9 || opcode == 0xA) continue;  // ping, pong
      message += payload;
      if (b0 & 0x80) return message;
    }
  }

 private:
  WsClient() = default;

  bool frameReady() const {
    if (buf_.size() < 2) return false;
    std::size_t len = uint8_t(buf_[1]) & 0x7f, at = 2;
    if (len == 126) {
      if (buf_.size() < 4) return false;
      len = (std::size_t(uint8_t(buf_[2])) << 8) | uint8_t(buf_[3]);
      at = 4;
    } else if (len == 127) {
      if (buf_.size() < 10) return false;
      len = 0;
      for (int i = 0; i < 8; ++i)
        len = (len << 8) | uint8_t(buf_[2 + i]);
      at = 10;
    }
    return buf_.size() >= at + len;
  }

  bool fill(int timeoutMs = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char tmp[4096];
    const ssize_t n = ::read(fd_, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  bool writeAll(const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// The bridge host with its standard output read line by line.
class BridgeHost {
 public:
  explicit BridgeHost(const std::filesystem::path& configDir)
      : stderrPath_(configDir / "host.err") {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> args = {DOVREL_BRIDGE_HOST, "--config-dir", configDir.string(),
                                     "--listen", "127.0.0.1:0"};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, DOVREL_BRIDGE_HOST, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      throw std::runtime_error("bridge-host could not be started");
    }
    reader_ = std::thread([this, fd = out[0]] {
      std::string buf;
      char tmp[4096];
      ssize_t n;
      while ((n = ::read(fd, tmp, sizeof tmp)) > 0) {
        buf.append(tmp, static_cast<std::size_t>(n));
        std::size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          std::lock_guard lock(mu_);
          lines_.push_back(buf.substr(0, nl));
          buf.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      ::close(fd);
    });
  }

  ~BridgeHost() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reader_.join();
  }

  // The first output line that is JSON and satisfies `pred`, waiting up to `timeout`.
  std::optional<json> waitLine(const std::function<bool(const json&)>& pred,
                               std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mu_);
    std::optional<json> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        auto j = json::parse(l, nullptr, false);
        if (!j.is_discarded() && pred(j)) {
          found = j;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<json> hooks(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const auto& l : lines_) {
      auto j = json::parse(l, nullptr, false);
      if (!j.is_discarded() && j.value("hook", "") == name) out.push_back(j);
    }
    return out;
  }

  std::string diagnostics() {
    std::lock_guard lock(mu_);
    std::string s = "stdout:\n";
    for (const auto& l : lines_)
      s += l + "\n";
    return s + "stderr:\n" + testkit::readText(stderrPath_);
  }

 private:
  std::filesystem::path stderrPath_;
  pid_t pid_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The next message of type "paired" or "error".
std::optional<json> pairingAnswer(WsClient& ws) {
  for (;;) {
    auto text = ws.receive(20s);
    if (!text) return std::nullopt;
    auto m = json::parse(*text, nullptr, false);
    if (m.is_discarded()) continue;
    const std::string t = m.value("t", "");
    if (t == "paired" || t == "error") return m;
  }
}

}  // namespace

TEST(PairingThroughTheHost, ClaimsAtTheConfiguredGateway) {
  const std::string good(48, 'c'), used(48, 'd');
  testkit::HttpServer gateway([&](const HttpRequest& req) {
    HttpReply r;
    const auto body = json::parse(req.body, nullptr, false);
    if (req.target != "/chat-gateway/embed/desktop/claim" || body.is_discarded()) {
      r.status = 404;
      r.body = R"({"status":"error","data":{"message":"yok"}})";
    } else if (body.value("code", "") == good) {
      // A success envelope under an unusual status: only "status" decides.
      r.status = 201;
      r.body = R"({"status":"success","data":{"token":"secret-token","uniq_code":"ACME",)"
               R"("agent_id":42,"base_url":"https://ignored.example","origin":""}})";
    } else {
      r.status = 200;
      r.body = R"({"status":"error","data":{"message":"Kod kullanılmış"}})";
    }
    return r;
  });
  const std::string base = gateway.url() + "/chat-gateway";

  testkit::TempDir dir;
  testkit::writeText(dir / "config.json", json{{"listen", "127.0.0.1:8761"},
                                               {"allowed_origins", {"crm.example.test"}},
                                               {"gateways", {base}}}
                                              .dump());
  BridgeHost host(dir.path());
  auto listening = host.waitLine([](const json& j) { return j.value("event", "") == "listening"; });
  ASSERT_TRUE(listening) << host.diagnostics();
  const int port = (*listening)["port"].get<int>();

  std::string why;
  auto ws = WsClient::open(port, "https://crm.example.test", &why);
  ASSERT_TRUE(ws) << why << "\n" << host.diagnostics();

  // A gateway that the configuration does not name is not called.
  ASSERT_TRUE(
      ws->send(json{{"t", "pair"}, {"code", good}, {"base_url", "https://other.example"}}.dump()));
  auto answer = pairingAnswer(*ws);
  ASSERT_TRUE(answer) << host.diagnostics();
  EXPECT_EQ(*answer, (json{{"t", "error"}, {"message", "Bu sunucu uygulamada tanımlı değil"}}));
  EXPECT_TRUE(gateway.requests().empty());

  // The gateway's own refusal reaches the page.
  ASSERT_TRUE(ws->send(json{{"t", "pair"}, {"code", used}, {"base_url", base}}.dump()));
  answer = pairingAnswer(*ws);
  ASSERT_TRUE(answer) << host.diagnostics();
  EXPECT_EQ(*answer, (json{{"t", "error"}, {"message", "Eşleşme yapılamadı: Kod kullanılmış"}}));

  ASSERT_TRUE(ws->send(json{{"t", "pair"}, {"code", good}, {"base_url", base}}.dump()));
  answer = pairingAnswer(*ws);
  ASSERT_TRUE(answer) << host.diagnostics();
  EXPECT_EQ(*answer, (json{{"t", "paired"}, {"uniq", "ACME"}, {"agent_id", 42}}));

  const auto reqs = gateway.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/chat-gateway/embed/desktop/claim");
  EXPECT_EQ(json::parse(reqs[1].body), (json{{"code", good}}));

  auto paired = host.waitLine([](const json& j) { return j.value("hook", "") == "OnPaired"; });
  ASSERT_TRUE(paired) << host.diagnostics();
  // The session that the desktop receives carries the configured base URL, not the server's.
  EXPECT_EQ((*paired)["args"],
            (json::array({{{"uniq_code", "ACME"}, {"agent_id", 42}, {"base_url", base}}})));
  EXPECT_EQ(host.hooks("OnPaired").size(), 1u);
  EXPECT_EQ(host.diagnostics().find("secret-token"), std::string::npos);
}

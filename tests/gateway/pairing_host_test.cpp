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

#include "support/json.hpp"
#include "support/support.hpp"
#include "support/wsclient.hpp"
#include "util/json.hpp"

extern char** environ;

using namespace dovrel;
using namespace std::chrono_literals;
using json = testkit::Json;
using testkit::HttpReply;
using testkit::HttpRequest;
using testkit::WsClient;

namespace {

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
        auto j = testkit::tryParse(l);
        if (j && pred(*j)) {
          found = *j;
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
      auto j = testkit::tryParse(l);
      if (j && testkit::text(*j, "hook") == name) out.push_back(*j);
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
    auto m = ws.recv(20s);
    if (!m) return std::nullopt;
    if (!m->is_object()) continue;
    const std::string t = testkit::text(*m, "t");
    if (t == "paired" || t == "error") return *m;
  }
}

}  // namespace

TEST(PairingThroughTheHost, ClaimsAtTheConfiguredGateway) {
  const std::string good(48, 'c'), used(48, 'd');
  testkit::HttpServer gateway([&](const HttpRequest& req) {
    HttpReply r;
    const auto body = testkit::tryParse(req.body).value_or(json(jsonutil::Array()));
    if (req.target != "/chat-gateway/embed/desktop/claim" || body.is_array()) {
      r.status = 404;
      r.body = R"({"status":"error","data":{"message":"yok"}})";
    } else if (testkit::text(body, "code") == good) {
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
  testkit::writeText(dir / "config.json",
                     testkit::dump(json{{"listen", "127.0.0.1:8761"},
                                        {"allowed_origins", {"crm.example.test"}},
                                        {"gateways", {base}}}));
  BridgeHost host(dir.path());
  auto listening =
      host.waitLine([](const json& j) { return testkit::text(j, "event") == "listening"; });
  ASSERT_TRUE(listening) << host.diagnostics();
  const int port = static_cast<int>(listening->at("port").to_number<std::int64_t>());

  WsClient client;
  ASSERT_TRUE(client.open(static_cast<std::uint16_t>(port), "https://crm.example.test"))
      << host.diagnostics();
  auto* ws = &client;

  // A gateway that the configuration does not name is not called.
  ASSERT_TRUE(ws->send(json{{"t", "pair"}, {"code", good}, {"base_url", "https://other.example"}}));
  auto answer = pairingAnswer(*ws);
  ASSERT_TRUE(answer) << host.diagnostics();
  EXPECT_EQ(*answer, (json{{"t", "error"}, {"message", "Bu sunucu uygulamada tanımlı değil"}}));
  EXPECT_TRUE(gateway.requests().empty());

  // The gateway's own refusal reaches the page.
  ASSERT_TRUE(ws->send(json{{"t", "pair"}, {"code", used}, {"base_url", base}}));
  answer = pairingAnswer(*ws);
  ASSERT_TRUE(answer) << host.diagnostics();
  EXPECT_EQ(*answer, (json{{"t", "error"}, {"message", "Eşleşme yapılamadı: Kod kullanılmış"}}));

  ASSERT_TRUE(ws->send(json{{"t", "pair"}, {"code", good}, {"base_url", base}}));
  answer = pairingAnswer(*ws);
  ASSERT_TRUE(answer) << host.diagnostics();
  EXPECT_EQ(*answer, (json{{"t", "paired"}, {"uniq", "ACME"}, {"agent_id", 42}}));

  // Claims only: once paired, the desktop also asks the gateway for the panel's page code.
  std::vector<testkit::HttpRequest> reqs;
  for (const auto& r : gateway.requests()) {
    if (r.target.ends_with("/claim")) reqs.push_back(r);
  }
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/chat-gateway/embed/desktop/claim");
  EXPECT_EQ(testkit::parse(reqs[1].body), (json{{"code", good}}));

  auto paired = host.waitLine([](const json& j) { return testkit::text(j, "hook") == "OnPaired"; });
  ASSERT_TRUE(paired) << host.diagnostics();
  // The session that the desktop receives carries the configured base URL, not the server's.
  EXPECT_EQ(
      paired->at("args"),
      json(jsonutil::Array{json{{"uniq_code", "ACME"}, {"agent_id", 42}, {"base_url", base}}}));
  EXPECT_EQ(host.hooks("OnPaired").size(), 1u);
  EXPECT_EQ(host.diagnostics().find("secret-token"), std::string::npos);
}

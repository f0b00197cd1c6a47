// Pairing end to end: the bridge host runs as a process of its own with a gateway of the test's
// own in its configuration; a browser tab's WebSocket sends "pair" and the host claims the code.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/bridge_host.hpp"
#include "support/json.hpp"
#include "support/support.hpp"
#include "support/wsclient.hpp"
#include "util/json.hpp"

using namespace dovrel;
using namespace std::chrono_literals;
using json = testkit::Json;
using testkit::HttpReply;
using testkit::HttpRequest;
using testkit::WsClient;

namespace {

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
  testkit::BridgeHost host(DOVREL_BRIDGE_HOST,
                           {"--config-dir", dir.path().string(), "--listen", "127.0.0.1:0"},
                           dir / "host.err");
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

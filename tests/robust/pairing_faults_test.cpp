// Pairing while the gateway misbehaves: it refuses the connection, answers garbage, sends one
// byte more than the answer limit, never answers, or resets the connection. A browser tab
// pairs over a real WebSocket through the real listener; the gateway is a real HTTP server.
// The tab must get the pairing refusal with the failure's text, and nothing in the hub may
// change: the operator already paired stays paired, no other tab hears of it, no hook runs.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway/client.hpp"
#include "robust/bridge.hpp"
#include "support/support.hpp"

namespace dovrel::robust {
namespace {

const std::string kCode(48, 'b');

// A port on which nothing listens (bound once, then closed).
int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string successBody(std::size_t size) {
  // A well-formed success envelope, padded inside the token to exactly `size` bytes.
  const std::string head = R"({"status":"success","data":{"token":")";
  const std::string tail = R"(","uniq_code":"BETA","agent_id":7,"origin":""}})";
  return head + std::string(size - head.size() - tail.size(), 't') + tail;
}

struct Fault {
  const char* name;
  testkit::HttpReply reply;
  bool refuseConnection = false;
  // The text after "Eşleşme yapılamadı: POST <url>: "; empty when it is the transport
  // library's own wording (then it is taken from a direct claim against the same fault).
  std::string detail;
  bool wholeTextIsDetail = false;  // detail is the whole error (no "POST <url>: " before it)
};

std::vector<Fault> faults() {
  std::vector<Fault> f;
  f.push_back({"refused", {}, true, ""});
  testkit::HttpReply garbage;
  garbage.status = 502;
  garbage.contentType = "text/html";
  garbage.body = "<html><body>502 Bad Gateway</body></html>";
  f.push_back({"garbage", garbage, false, "sunucu cevabı okunamadı (502)", true});
  testkit::HttpReply big;
  big.body = successBody((1 << 20) + 1);
  f.push_back({"one byte over the limit", big, false, "sunucu cevabı okunamadı (200)", true});
  testkit::HttpReply hang;
  hang.hang = true;
  f.push_back({"no answer", hang, false, "süre doldu"});
  testkit::HttpReply reset;
  reset.reset = true;
  f.push_back({"reset", reset, false, ""});
  return f;
}

TEST(PairingFaults, GatewayFailureReachesThePageAndChangesNothing) {
  testkit::LogCapture logs;
  std::mutex mu;
  std::vector<std::string> hooksCalled;
  std::string allowed;  // the gateway base URL of the current case

  bridge::Hooks h;
  h.AllowedGateway = [&](const std::string& base) {
    std::lock_guard lock(mu);
    return base == allowed;
  };
  h.Claim = [](const Context& ctx, const std::string& base, const std::string& code) {
    return gateway::Claim(ctx, base, code);
  };
  h.OnPaired = [&](const session::Session& s) {
    std::lock_guard lock(mu);
    hooksCalled.push_back("OnPaired " + s.Uniq);
  };
  h.OnLearnOrigin = [&](const std::string& o) {
    std::lock_guard lock(mu);
    hooksCalled.push_back("OnLearnOrigin " + o);
  };
  h.PageLoaded = [] { return true; };
  // The hub waits 2 s for a claim here instead of 10.
  app::BridgeOptions opts;
  opts.claimTimeout = 2s;
  Bridge b(std::move(h), opts);
  ASSERT_NE(b.port(), 0);

  const session::Session paired{"TOKEN-A", "ACME", 42, "https://gw.example.com/chat-gateway", ""};
  b.hub().SetSession(paired);
  auto tab = b.tab();
  auto bystander = b.tab();

  for (const Fault& f : faults()) {
    SCOPED_TRACE(f.name);
    testkit::HttpServer gw([&f](const testkit::HttpRequest&) { return f.reply; });
    const std::string base = f.refuseConnection
                                 ? "http://127.0.0.1:" + std::to_string(closedPort()) + "/gw"
                                 : gw.url() + "/gw";
    {
      std::lock_guard lock(mu);
      allowed = base;
    }
    const std::string url = base + "/embed/desktop/claim";

    std::string expected = "Eşleşme yapılamadı: ";
    if (f.wholeTextIsDetail) {
      expected += f.detail;
    } else if (!f.detail.empty()) {
      expected += "POST " + url + ": " + f.detail;
    } else {
      auto direct = gateway::Claim(Context().withTimeout(5s), base, kCode);
      ASSERT_FALSE(direct.has_value());
      ASSERT_TRUE(direct.error().text().starts_with("POST " + url + ": "));
      expected += direct.error().text();
    }

    ASSERT_TRUE(tab.send({{"t", "pair"}, {"code", kCode}, {"base_url", base}}));
    auto answer = tab.recv(30s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, (Json{{"t", "error"}, {"message", expected}}));
    EXPECT_TRUE(logs.waitFor(
        "eşleşme reddedildi: " + expected + " (sayfa=https://crm.example.com gateway=" + base + ")",
        10s));

    // Nothing changed: the same session, no hook, nothing for the other tab, and the tab is
    // still a recognised tab of a paired application (its greeting after a reconnect says so).
    EXPECT_EQ(b.hub().Session(), paired);
    {
      std::lock_guard lock(mu);
      EXPECT_TRUE(hooksCalled.empty());
    }
    EXPECT_FALSE(bystander.recv(200ms).has_value());
    WsClient again;
    ASSERT_TRUE(again.open(b.port(), kTabOrigin));
    auto hello = again.recvType("hello");
    ASSERT_TRUE(hello.has_value());
    EXPECT_EQ((*hello).at("paired"), true);
    EXPECT_EQ((*hello).at("uniq"), "ACME");
  }

  // After all that, a gateway that answers pairs a page as usual: one of another origin, whose
  // code the gateway bound to it, as the five claims above used up this origin's minute.
  testkit::HttpServer good([](const testkit::HttpRequest&) {
    testkit::HttpReply r;
    r.body = R"({"status":"success","data":{"token":"TOKEN-B","uniq_code":"BETA","agent_id":7,)"
             R"("origin":"https://crm2.example.com"}})";
    return r;
  });
  {
    std::lock_guard lock(mu);
    allowed = good.url() + "/gw";
  }
  ASSERT_TRUE(tab.send({{"t", "pair"}, {"code", kCode}, {"base_url", good.url() + "/gw"}}));
  auto limited = tab.recv(30s);
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(*limited,
            (Json{{"t", "error"},
                  {"message", "Çok fazla eşleşme denemesi; biraz sonra yeniden deneyin"}}));
  WsClient other;
  ASSERT_TRUE(other.open(b.port(), "https://crm2.example.com"));
  ASSERT_TRUE(other.recvType("hello").has_value());
  ASSERT_TRUE(other.send({{"t", "pair"}, {"code", kCode}, {"base_url", good.url() + "/gw"}}));
  auto answer = other.recvType("paired", 30s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer).at("uniq"), "BETA");
  ASSERT_TRUE(b.hub().Session().has_value());
  EXPECT_EQ(b.hub().Session()->Token, "TOKEN-B");
  for (const auto& l : logs.lines())
    EXPECT_EQ(l.find("TOKEN-"), std::string::npos) << l;
}

// A gateway that never answers holds the pairing tabs for the whole claim deadline (10 s, as
// in the program) and nothing else: meanwhile the panel page and fifty call windows go on
// exchanging call states and commands without a stall. More tabs pair at once than the bridge
// keeps handler threads, and the threads it adds for them go again afterwards.
TEST(PairingFaults, GatewayThatNeverAnswersHoldsOnlyThePairingTabs) {
  auto gw = std::make_unique<testkit::HttpServer>([](const testkit::HttpRequest&) {
    testkit::HttpReply r;
    r.hang = true;
    return r;
  });
  const std::string base = gw->url() + "/gw";
  bridge::Hooks h;
  h.AllowedGateway = [base](const std::string& b) { return b == base; };
  h.Claim = [](const Context& ctx, const std::string& base, const std::string& code) {
    return gateway::Claim(ctx, base, code);
  };
  Bridge b(std::move(h));
  ASSERT_NE(b.port(), 0);

  auto page = b.page();
  std::vector<WsClient> popups;
  for (int i = 0; i < 50; ++i)
    popups.push_back(b.popup());
  const std::size_t threadsBefore = threads();

  std::vector<WsClient> tabs;
  for (int i = 0; i < 4; ++i) {
    tabs.push_back(b.tab());
    ASSERT_TRUE(tabs.back().send({{"t", "pair"}, {"code", kCode}, {"base_url", base}}));
  }

  // Rounds for most of the claim deadline; every message must come within a generous bound
  // (5 s), far below the claim's 10 s.
  const auto until = std::chrono::steady_clock::now() + 8s;
  int rounds = 0;
  for (; std::chrono::steady_clock::now() < until; ++rounds) {
    const Json state = {{"t", "call_state"},
                        {"calls", jsonutil::Json(jsonutil::Array{{{"id", "c1"}, {"seq", rounds}}})},
                        {"ringing", 1},
                        {"active", 0}};
    ASSERT_TRUE(page.send(state));
    for (int i = 0; i < 50; ++i) {
      auto got = popups[i].recvType("call_state", 5s);
      ASSERT_TRUE(got.has_value()) << "call window " << i << ", round " << rounds;
      ASSERT_EQ((*got).at("calls").at(0).at("seq"), rounds);
      ASSERT_TRUE(popups[i].send({{"t", "call_cmd"}, {"action", "hold"}, {"id", "c1"}}));
    }
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(page.recvType("call_cmd", 5s).has_value()) << "round " << rounds;
  }
  EXPECT_GT(rounds, 1);
  // The tabs were still waiting all that time, and then each hears why its pairing failed.
  for (auto& t : tabs)
    EXPECT_FALSE(t.recv(0ms).has_value()) << "a claim ended before its deadline";
  for (auto& t : tabs) {
    auto answer = t.recvType("error", 30s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(testkit::text((*answer).at("message")).ends_with("süre doldu"))
        << testkit::dump(*answer);
  }
  gw.reset();  // the gateway's own threads for the hanging requests go with it
  std::size_t now = 0;
  testkit::waitFor([&] { return (now = threads()) <= threadsBefore; }, 30s);
  EXPECT_LE(now, threadsBefore);
}

// A page of an unrecognised origin that sends pairing codes without end, over many
// connections: the gateway hears five claims of that origin a minute and no more, each attempt
// past them is told why with an answer of its own (and logged within the connection's ten
// lines), and a real pairing of the CRM's own tab in the middle of it goes through.
TEST(PairingFaults, AFloodOfPairingsReachesTheGatewayFiveTimesAMinute) {
  const std::string kGood(48, 'a');
  std::mutex mu;
  int claims = 0;
  testkit::HttpServer gw([&](const testkit::HttpRequest& r) {
    {
      std::lock_guard lock(mu);
      ++claims;
    }
    testkit::HttpReply reply;
    if (r.body.find(kGood) != std::string::npos) {
      reply.body =
          R"({"status":"success","data":{"token":"TOKEN-C","uniq_code":"GAMA","agent_id":9}})";
    } else {
      reply.status = 404;
      reply.body = R"({"status":"error","data":null})";
    }
    return reply;
  });
  const std::string base = gw.url() + "/gw";
  bridge::Hooks h;
  h.AllowedGateway = [base](const std::string& b) { return b == base; };
  h.Claim = [](const Context& ctx, const std::string& base, const std::string& code) {
    return gateway::Claim(ctx, base, code);
  };
  testkit::LogCapture logs;
  Bridge b(std::move(h));
  ASSERT_NE(b.port(), 0);

  constexpr int kConns = 20, kEach = 25;
  const std::string limited = "Çok fazla eşleşme denemesi; biraz sonra yeniden deneyin";
  std::vector<WsClient> flood(kConns);
  for (auto& c : flood) {
    ASSERT_TRUE(c.open(b.port(), "https://flood.example"));
    ASSERT_TRUE(c.recvType("hello").has_value());
  }
  for (int i = 0; i < kEach; ++i)
    for (auto& c : flood)
      ASSERT_TRUE(c.send({{"t", "pair"}, {"code", kCode}, {"base_url", base}}));
  // The CRM's own tab pairs while the flood is being answered.
  auto tab = b.tab();
  ASSERT_TRUE(tab.send({{"t", "pair"}, {"code", kGood}, {"base_url", base}}));
  auto paired = tab.recvType("paired", 30s);
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ((*paired).at("uniq"), "GAMA");

  int refusedByLimit = 0, claimed = 0;
  for (auto& c : flood) {
    for (int i = 0; i < kEach; ++i) {
      auto answer = c.recv(30s);
      ASSERT_TRUE(answer.has_value()) << i;
      ASSERT_EQ((*answer).at("t"), "error");
      const auto text = testkit::text((*answer).at("message"));
      if (text == limited)
        ++refusedByLimit;
      else if (text.starts_with("Eşleşme yapılamadı: "))
        ++claimed;
      else
        ADD_FAILURE() << text;
    }
  }
  EXPECT_EQ(claimed, 5);
  EXPECT_EQ(refusedByLimit, kConns * kEach - 5);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(claims, 6);  // five of the flood, one of the tab
  }
  // The log takes each connection's first ten refusals one by one, not one line a message.
  std::size_t lines = 0, limitedLines = 0;
  for (const auto& l : logs.lines()) {
    if (l.starts_with("eşleşme reddedildi: ")) ++lines;
    if (l.find(limited) != std::string::npos) ++limitedLines;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kConns * 10));
  EXPECT_GE(limitedLines, static_cast<std::size_t>(kConns));
}

}  // namespace
}  // namespace dovrel::robust

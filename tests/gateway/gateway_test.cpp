// The gateway client against a real HTTP server on 127.0.0.1.
#include "gateway/client.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/json.hpp"
#include "support/support.hpp"

using namespace dovrel;
using namespace std::chrono_literals;
using testkit::HttpReply;
using testkit::HttpRequest;
using testkit::HttpServer;

namespace {

// Calls gateway::Claim and gateway::PageCode against an HttpServer whose handler gives a prepared
// answer, then checks the recorded request and the value or error text that comes back. The first
// tests fix the request's form and the session fields, the envelope tests fix how an answer turns
// into a value or a message, and the transport tests cover calls that get no answer at all. The
// request time-out is a setting shared by all calls, so the tests that change it do so through
// TimeoutGuard.
const std::string kCode(48, 'a');

HttpReply json(int status, std::string body) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Its base_url names another host than the one called, so a client that took the server's value
// would fail the comparison of the whole session.
const char* kSessionData =
    R"({"token":"tok","uniq_code":"ACME","agent_id":42,"base_url":"https://elsewhere.example",)"
    R"("origin":"https://crm.example.com"})";

// Shortens the request time-out for one test.
class TimeoutGuard {
 public:
  // The old value is read before the new one is set, and the destructor puts it back even when an
  // ASSERT leaves the test early. Otherwise later tests would run with this test's time-out.
  explicit TimeoutGuard(std::chrono::milliseconds d) : old_(gateway::requestTimeout()) {
    gateway::setRequestTimeout(d);
  }
  ~TimeoutGuard() { gateway::setRequestTimeout(old_); }

 private:
  std::chrono::milliseconds old_;
};

}  // namespace

TEST(Claim, SendsTheCodeAndKeepsTheGivenBaseURL) {
  // A success envelope decides, whatever the HTTP status.
  HttpServer server([](const HttpRequest&) {
    return json(500, std::string(R"({"status":"success","data":)") + kSessionData + "}");
  });
  const std::string base = server.url() + "/chat-gateway";
  auto s = gateway::Claim(Context(), base, kCode);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(*s, (session::Session{"tok", "ACME", 42, base, "https://crm.example.com"}));

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/chat-gateway/embed/desktop/claim");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(testkit::parse(reqs[0].body), (testkit::Json{{"code", kCode}}));
}

TEST(Claim, IncompleteSessionIsRefused) {
  const char* cases[] = {
      R"({"token":"tok","agent_id":1})",
      R"({"token":"","uniq_code":"ACME"})",
      R"({"uniq_code":"ACME","agent_id":1})",
  };
  // The three objects lack uniq_code, have an empty token and lack the token. The envelope says
  // success under status 200, so the refusal can only come from the contents of data.
  for (const char* data : cases) {
    HttpServer server([&](const HttpRequest&) {
      return json(200, std::string(R"({"status":"success","data":)") + data + "}");
    });
    auto s = gateway::Claim(Context(), server.url(), kCode);
    ASSERT_FALSE(s) << data;
    EXPECT_EQ(s.error().text(), "eksik oturum bilgisi") << data;
  }
}

TEST(Claim, BaseURLIsUsedAsItIs) {
  HttpServer server([](const HttpRequest&) {
    return json(200, std::string(R"({"status":"success","data":)") + kSessionData + "}");
  });
  const std::string base = server.url() + "/";
  auto s = gateway::Claim(Context(), base, kCode);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->BaseURL, base);
  ASSERT_EQ(server.requests().size(), 1u);
  // The slash at the end of base is not trimmed: "/" followed by "/embed/desktop/claim" gives a
  // target with two slashes.
  EXPECT_EQ(server.requests()[0].target, "//embed/desktop/claim");
}

TEST(PageCode, SendsTheSessionAndReadsTheCode) {
  HttpServer server([](const HttpRequest&) {
    return json(200, R"({"status":"success","data":{"code":"pc-1"}})");
  });
  session::Session s{"tok", "ACME", 42, server.url() + "/gw", ""};
  auto code = gateway::PageCode(Context(), s);
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, "pc-1");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/gw/embed/desktop/code");
  // The whole body is compared, so an extra key such as agent_id would fail here.
  EXPECT_EQ(testkit::parse(reqs[0].body), (testkit::Json{{"token", "tok"}, {"uniq_code", "ACME"}}));

  // An empty code is the caller's business.
  server.setHandler(
      [](const HttpRequest&) { return json(200, R"({"status":"success","data":{}})"); });
  code = gateway::PageCode(Context(), s);
  ASSERT_TRUE(code) << code.error().text();
  EXPECT_EQ(*code, "");
}

// Every answer the server may give, read through the page-code call.
TEST(Envelope, AnswersAndTheirErrors) {
  // 1048676 spaces, a little over 1 MiB. Put after a complete value they make the body too long,
  // but the value itself ends within its first bytes and must still be read.
  const std::string padding((1 << 20) + 100, ' ');
  // The expected errors fall into two groups. "sunucu hatası" with the status stands for an
  // envelope that was read but has no usable message, and a bare null counts as one. "sunucu
  // cevabı okunamadı" stands for a body that is no envelope: wrong JSON, an array, a status that
  // is not text, or a value longer than the limit.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string wantCode;   // success when set
    std::string wantError;  // exact text, when set
  } cases[] = {
      {"success under 500", 500, R"({"status":"success","data":{"code":"c5"}})", "c5", ""},
      {"keys in any case", 200, R"({"Status":"success","DATA":{"Code":"c6"}})", "c6", ""},
      {"first value only", 200, R"({"status":"success","data":{"code":"c7"}} trailing)", "c7", ""},
      {"value within the limit", 200, R"({"status":"success","data":{"code":"c8"}})" + padding,
       "c8", ""},
      {"error under 200", 200, R"({"status":"error","data":{"message":"Kod süresi doldu"}})", "",
       "Kod süresi doldu"},
      {"success in capitals", 200, R"({"status":"SUCCESS","data":{"code":"x"}})", "",
       "sunucu hatası (200)"},
      {"no data", 403, R"({"status":"error"})", "", "sunucu hatası (403)"},
      {"empty message", 403, R"({"status":"error","data":{"message":""}})", "",
       "sunucu hatası (403)"},
      {"data not an object", 409, R"({"status":"fail","data":"nope"})", "", "sunucu hatası (409)"},
      {"message not text", 400, R"({"status":"error","data":{"message":7}})", "",
       "sunucu hatası (400)"},
      {"null envelope", 503, "null", "", "sunucu hatası (503)"},
      {"html page", 502, "<html><body>Bad Gateway</body></html>", "",
       "sunucu cevabı okunamadı (502)"},
      {"empty body", 200, "", "", "sunucu cevabı okunamadı (200)"},
      {"status not text", 200, R"({"status":1,"data":{"code":"x"}})", "",
       "sunucu cevabı okunamadı (200)"},
      {"array", 200, R"([{"status":"success"}])", "", "sunucu cevabı okunamadı (200)"},
      {"cut off", 200, R"({"status":"success","data":{"co)", "", "sunucu cevabı okunamadı (200)"},
      {"longer than the limit", 200,
       R"({"status":"success","data":{"code":")" + std::string(1 << 20, 'x') + R"("}})", "",
       "sunucu cevabı okunamadı (200)"},
  };
  for (const auto& c : cases) {
    HttpServer server([&](const HttpRequest&) { return json(c.status, c.body); });
    auto code = gateway::PageCode(Context(), session::Session{"t", "u", 1, server.url(), ""});
    // A case is a success case exactly when wantCode is filled, so a case that expects an empty
    // code cannot be written in this table.
    if (!c.wantCode.empty()) {
      ASSERT_TRUE(code) << c.name << ": " << code.error().text();
      EXPECT_EQ(*code, c.wantCode) << c.name;
    } else {
      ASSERT_FALSE(code) << c.name;
      EXPECT_EQ(code.error().text(), c.wantError) << c.name;
    }
  }
}

TEST(Envelope, SuccessWithoutUsableDataIsAnError) {
  const char* cases[] = {
      R"({"status":"success"})",
      R"({"status":"success","data":null})",
      R"({"status":"success","data":"text"})",
      R"({"status":"success","data":{"code":5}})",
  };
  for (const char* body : cases) {
    HttpServer server([&](const HttpRequest&) { return json(200, body); });
    auto code = gateway::PageCode(Context(), session::Session{"t", "u", 1, server.url(), ""});
    ASSERT_FALSE(code) << body;
    // The wording is left open here; the error just has to say something.
    EXPECT_FALSE(code.error().text().empty()) << body;
    auto claim = gateway::Claim(Context(), server.url(), kCode);
    EXPECT_FALSE(claim) << body;
  }
}

TEST(Transport, FailuresComeBackUnchanged) {
  int closedPort;
  {
    // The inner scope ends this server before the client calls, which leaves a port number that
    // was valid a moment ago but has no server of this test behind it.
    HttpServer gone([](const HttpRequest&) { return HttpReply{}; });
    closedPort = gone.port();
  }
  for (const std::string& base :
       {"http://127.0.0.1:" + std::to_string(closedPort), std::string("nonsense url")}) {
    auto s = gateway::Claim(Context(), base, kCode);
    ASSERT_FALSE(s) << base;
    EXPECT_NE(s.error().text().find(base), std::string::npos) << s.error().text();
  }
}

TEST(Transport, ASilentServerFailsAtTheTimeOut) {
  // The 300 ms set here must win over the 60 s of the caller's context, and the hanging reply
  // keeps the server from ending the call first.
  TimeoutGuard shorter(300ms);
  HttpServer server([](const HttpRequest&) {
    HttpReply r;
    r.hang = true;
    return r;
  });
  // Also when the caller would wait longer.
  auto s = gateway::Claim(Context().withTimeout(60s), server.url(), kCode);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(Context::ErrDeadline())) << s.error().text();
}

TEST(Transport, CancellationStopsAWaitingRequest) {
  TimeoutGuard longer(120s);  // only the cancel can end the call early
  HttpServer server([](const HttpRequest&) {
    HttpReply r;
    r.hang = true;
    return r;
  });
  CancelSource cancel;
  // Waits until the server has recorded the request, so the cancel hits a call already under way.
  // After 30 s it cancels anyway, so the join below does not wait for the 120 s time-out.
  std::thread canceller([&] {
    testkit::waitFor([&] { return !server.requests().empty(); }, 30s);
    cancel.cancel();
  });
  auto s = gateway::Claim(cancel.context(), server.url(), kCode);
  // Joined before the first ASSERT, because an ASSERT returns from the test and destroying a
  // std::thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(Context::ErrCanceled())) << s.error().text();

  // Already cancelled: nothing is sent.
  auto again = gateway::PageCode(cancel.context(), session::Session{"t", "u", 1, server.url(), ""});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(Context::ErrCanceled()));
  // The one request is the earlier claim.
  EXPECT_EQ(server.requests().size(), 1u);
}

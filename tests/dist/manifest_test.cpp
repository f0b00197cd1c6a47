/*
 * Checks how the manifest is asked for and how the answer is read, with a local HTTP server in
 * place of the gateway. Each test sets the reply, calls Fetch, and then looks at the request that
 * the server recorded or at the result. An answer can end in three ways: a manifest, a refusal
 * with the server's code and message, or an answer that cannot be used and carries no refusal. A
 * failure of the connection itself comes back as the underlying error.
 */
#include <gtest/gtest.h>

#include "dist/manifest.hpp"
#include "dovrel/build_settings.hpp"
#include "support/json.hpp"
#include "support/support.hpp"

namespace dovrel::dist {
namespace {

using testkit::Json;

// The server's handler gives back whatever reply_ holds when a request arrives. reply_ is declared
// before server_ so that it exists before the handler can run and is destroyed after the server.
class ManifestTest : public testing::Test {
 protected:
  ManifestTest() : server_([this](const testkit::HttpRequest&) { return reply_; }) {}

  // Fixed credentials and version, so that the request test can compare the whole body; only the
  // certificate flag varies.
  std::expected<Manifest, FetchFailure> fetch(bool wantCert = false) {
    return Fetch(Context(), server_.url() + "/chat-gateway", "tok-1", "ACME", wantCert, "0.2.14");
  }
  // Starts from an empty reply, so nothing set by an earlier case carries over. It must be called
  // before the fetch it is meant for.
  void answer(int status, std::string body) {
    reply_ = {};
    reply_.status = status;
    reply_.body = std::move(body);
  }

  testkit::HttpReply reply_;
  testkit::HttpServer server_;
};

TEST_F(ManifestTest, RequestCarriesCredentialsPlatformAndBooleanFlag) {
  answer(200, R"({"status":"success","data":{}})");
  // True goes first, so reqs[0] below is the request that wants a certificate and reqs[1] the one
  // that does not.
  for (bool want : {true, false}) {
    ASSERT_TRUE(fetch(want));
  }
  const auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/chat-gateway/embed/desktop/manifest");
  EXPECT_EQ(reqs[0].headers.at("content-type"), "application/json");
  const Json first = testkit::parse(reqs[0].body);
  // Compared as parsed JSON, so spacing does not matter, but an extra or missing member fails the
  // test.
  EXPECT_EQ(first,
            testkit::parse(std::string(R"({"token":"tok-1","uniq_code":"ACME","want_cert":true,)") +
                           R"("version":"0.2.14","platform":")" + build::kPlatform + "\"}"));
  // The flag has to be a JSON boolean, not a number or a text.
  EXPECT_TRUE(first.at("want_cert").is_bool());
  EXPECT_EQ(testkit::parse(reqs[1].body).at("want_cert"), Json(false));
  // Pins the platform name itself; the comparison above uses the same constant and would not
  // notice a change in it.
  EXPECT_EQ(std::string(build::kPlatform), "linux");

  // The base URL is joined as it is: a trailing slash stays.
  ASSERT_TRUE(Fetch(Context(), server_.url() + "/gw/", "t", "u", false, "dev"));
  // The base ends in "/gw/" and the path begins with a slash, which gives
  // "/gw//embed/desktop/manifest".
  EXPECT_EQ(server_.requests().back().target, "/gw//embed/desktop/manifest");
}

TEST_F(ManifestTest, SuccessDecodesTheMembersThatArePresent) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    // Looks at the decoded manifest; each case checks just the members that matter to it.
    std::function<void(const Manifest&)> check;
  };
  // A null member counts as absent. Member names match in any letter case, unknown ones are
  // skipped, and the status member decides over the HTTP code: a success under HTTP 500 is still a
  // manifest.
  const std::vector<Case> cases = {
      {"empty data", 200, R"({"status":"success","data":{}})",
       [](const Manifest& m) {
         EXPECT_EQ(m.Config, config::Managed{});
         EXPECT_FALSE(m.Update);
         EXPECT_FALSE(m.Cert);
       }},
      {"null release and certificate", 200,
       R"({"status":"success","data":{"config":null,"update":null,"cert":null}})",
       [](const Manifest& m) {
         EXPECT_FALSE(m.Update);
         EXPECT_FALSE(m.Cert);
       }},
      {"everything, keys in other letter case, under HTTP 500", 500,
       R"({"Status":"success","extra":1,"Data":{
           "config":{"local_host":"local.acme.test","PORT":9000,"update":"off",
                     "allowed_origins":["https://crm.acme.test"],"gateways":null},
           "update":{"version":"1.2.3","url":"https://dl/x","sha256":"ab","size":7,
                     "signature":"c2ln","platform":"linux"},
           "cert":{"cert":"-----BEGIN CERTIFICATE-----","key":"k","not_after":"2027-01-01"}}})",
       [](const Manifest& m) {
         EXPECT_EQ(m.Config.LocalHost, "local.acme.test");
         EXPECT_EQ(m.Config.Port, 9000);
         EXPECT_EQ(m.Config.Update, "off");
         EXPECT_EQ(m.Config.AllowedOrigins, std::vector<std::string>{"https://crm.acme.test"});
         // The body has "gateways":null, which gives an empty list and not an error.
         EXPECT_TRUE(m.Config.Gateways.empty());
         // ASSERT leaves only this lambda, which is enough to keep the lines below from reading an
         // absent release.
         ASSERT_TRUE(m.Update);
         EXPECT_EQ(m.Update->Version, "1.2.3");
         EXPECT_EQ(m.Update->Size, 7);
         EXPECT_EQ(m.Update->Platform, "linux");
         ASSERT_TRUE(m.Cert);
         EXPECT_EQ(m.Cert->Cert, "-----BEGIN CERTIFICATE-----");
         EXPECT_EQ(m.Cert->Key, "k");
         EXPECT_EQ(m.Cert->NotAfter, "2027-01-01");
       }},
      {"only the first JSON value counts", 200,
       R"({"status":"success","data":{"update":null}} trailing words)",
       [](const Manifest& m) { EXPECT_FALSE(m.Update); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.status, c.body);
    auto m = fetch();
    ASSERT_TRUE(m) << m.error().text();
    c.check(*m);
  }
}

TEST_F(ManifestTest, RefusalsAndUnusableAnswers) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string text;
    // Set when the server gave a readable answer that is not a success; empty when the answer
    // could not be used.
    std::optional<FetchError> refusal;
  };
  // Well-formed JSON whose notes alone fill 1 MiB (1 << 20 characters). The wrapping takes it over
  // the limit, so its length is the only reason it cannot be read.
  const std::string huge =
      R"({"status":"success","data":{"notes":")" + std::string(1 << 20, 'x') + "\"}}";
  // Member names ignore letter case but the value does not: "Success" is a refusal. A refusal is
  // read leniently, so a code of 7 becomes empty while the message is kept. A success is read
  // strictly, and a size given as text spoils it, with the member's path in the error.
  const std::vector<Case> cases = {
      {"invalid token", 401,
       R"({"status":"error","data":{"code":"INVALID_TOKEN","message":"oturum geçersiz"}})",
       "bildirim reddedildi (HTTP 401 INVALID_TOKEN): oturum geçersiz",
       FetchError{401, "INVALID_TOKEN", "oturum geçersiz"}},
      {"failure without data", 200, R"({"status":"error"})",
       "bildirim reddedildi (HTTP 200 ): ", FetchError{200, "", ""}},
      {"status other than success", 200, R"({"status":"Success","data":{}})",
       "bildirim reddedildi (HTTP 200 ): ", FetchError{200, "", ""}},
      {"failure data of the wrong types", 403,
       R"({"status":"error","data":{"code":7,"message":"yasak"}})",
       "bildirim reddedildi (HTTP 403 ): yasak", FetchError{403, "", "yasak"}},
      {"not JSON", 502, "<html>Bad Gateway</html>", "bildirim okunamadı (HTTP 502)", {}},
      {"empty body", 200, "", "bildirim okunamadı (HTTP 200)", {}},
      {"status not a text", 200, R"({"status":1})", "bildirim okunamadı (HTTP 200)", {}},
      {"an array", 200, "[]", "bildirim okunamadı (HTTP 200)", {}},
      {"longer than 1 MiB", 200, huge, "bildirim okunamadı (HTTP 200)", {}},
      {"release of the wrong shape",
       200,
       R"({"status":"success","data":{"update":{"size":"12"}}})",
       "bildirim verisi çözülemedi: \"update.size\" tam sayı değil",
       {}},
      {"data not an object",
       200,
       R"({"status":"success","data":[1]})",
       "bildirim verisi çözülemedi: \"data\" nesne değil",
       {}},
      // Without its record a success is unusable, not an empty manifest.
      {"success without data",
       200,
       R"({"status":"success"})",
       "bildirim verisi çözülemedi: \"data\" nesne değil",
       {}},
      {"success with null data",
       200,
       R"({"status":"success","data":null})",
       "bildirim verisi çözülemedi: \"data\" nesne değil",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.status, c.body);
    auto m = fetch();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.text);
    // Asserted in both directions, so an unusable answer must not pass for a refusal either.
    ASSERT_EQ(m.error().refusal.has_value(), c.refusal.has_value());
    if (c.refusal) {
      EXPECT_EQ(m.error().refusal->Status, c.refusal->Status);
      EXPECT_EQ(m.error().refusal->Code, c.refusal->Code);
      EXPECT_EQ(m.error().refusal->Message, c.refusal->Message);
      // The refusal can produce the same text by itself as the error that carries it.
      EXPECT_EQ(m.error().refusal->text(), c.text);
    }
  }
}

TEST_F(ManifestTest, TransportFailureIsGivenBackUnchanged) {
  // The reply is set to hang and the context is cancelled before the call, so the outcome does not
  // depend on timing.
  reply_.hang = true;
  CancelSource cancel;
  cancel.cancel();
  auto m = Fetch(cancel.context(), server_.url(), "t", "u", false, "dev");
  ASSERT_FALSE(m);
  // A cancelled request is no answer from the server, so there is no refusal, and the caller can
  // still recognise the cancellation.
  EXPECT_FALSE(m.error().refusal);
  EXPECT_TRUE(m.error().error.is(Context::ErrCanceled())) << m.error().text();
}

}  // namespace
}  // namespace dovrel::dist

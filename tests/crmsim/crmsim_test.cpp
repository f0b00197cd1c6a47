// The CRM stand-in as a real process on a free port, spoken to over real sockets: its gateway
// API with the desktop's own clients (claim, page code, manifest, release download) and with
// plain requests where the desktop's clients would hide what the server sent.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "dist/certstore.hpp"
#include "dist/manifest.hpp"
#include "dist/release.hpp"
#include "gateway/client.hpp"
#include "support/crmsim.hpp"
#include "support/support.hpp"
#include "util/json.hpp"

// Each test starts its own server on a state folder in a temporary directory and takes it from
// pairing to use. A pairing code comes from a logged-in page or from the admin key, claim turns it
// into a session, and the session's token and company code then open page codes, manifests and
// downloads. Sub-commands and refused start-ups run instead as processes that are waited for, with
// exit status and output captured. Tests on one state folder rely on order: what the tool signs
// there must exist before the server that is to offer it is asked.
extern char** environ;

using namespace dovrel;
using namespace std::chrono_literals;
using testkit::Json;

namespace {

using testkit::CrmSim;
using testkit::Reply;
using testkit::request;
// Holds the function and not its result, so each binary() call asks for the path anew.
const auto binary = testkit::crmSimBinary;

// Status stays -1 unless the shell exited normally, a value that no real exit status from 0 to 255
// can be confused with.
struct ToolRun {
  int status = -1;  // exit status
  std::string out;
  std::string err;
};

// Runs crm-sim to its end (for the sub-commands and refused start-ups).
ToolRun runTool(const std::vector<std::string>& args, const testkit::TempDir& tmp) {
  // Single quotes keep an argument with spaces, such as "Hata düzeltmeleri", in one piece when the
  // shell splits the command.
  std::string cmd = "'" + binary() + "'";
  for (const auto& a : args)
    cmd += " '" + a + "'";
  const auto out = tmp / "run.out";
  const auto err = tmp / "run.err";
  // Input comes from /dev/null so the tool can't wait on the terminal. Output goes to fixed file
  // names, so a second run with the same folder overwrites the first; ToolRun therefore carries
  // the text itself.
  cmd += " >'" + out.string() + "' 2>'" + err.string() + "' </dev/null";
  // Blocks until the command ends. The result is a wait status and not an exit code, hence the
  // WIFEXITED and WEXITSTATUS step below.
  const int rc = std::system(cmd.c_str());
  return ToolRun{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, testkit::readText(out),
                 testkit::readText(err)};
}

// Returns the server's answer untouched, whatever its status, so refusals can be inspected as
// easily as successes.
Reply post(int port, const std::string& path, const Json& body,
           std::vector<std::string> headers = {}) {
  return request(port, "POST", path, testkit::dump(body), std::move(headers));
}

// Error replies carry their text inside "data", beside no top-level message, so this works on a
// refusal as well as on a success that has the field.
std::string message(const Reply& r) {
  return testkit::text(r.json().at("data"), "message");
}
// On a refusal this is the error name, for example INVALID_TOKEN; the same key holds the pairing
// code in a successful pair-code answer.
std::string code(const Reply& r) {
  return testkit::text(r.json().at("data"), "code");
}

// A logged-in CRM page of one origin, with its login cookie.
class CrmPage {
 public:
  // Logs in at once and keeps the cookie for later calls. The checks are EXPECT because the fatal
  // ASSERT macros return from the function, which a constructor doesn't allow; after a failed
  // login the object still exists, without a cookie.
  CrmPage(const CrmSim& sim, std::string origin, const std::string& user)
      : sim_(sim), origin_(std::move(origin)) {
    // headers() already works here: cookie_ is still empty, so the login request goes out with
    // Origin and Host alone.
    Reply r =
        post(sim.port(), "/crm/api/login", {{"user", user}, {"password", "demo1234"}}, headers());
    EXPECT_EQ(r.json().at("status"), "success") << r.body;
    std::smatch m;
    // The group takes hex digits only, so it stops at the semicolon before any cookie attributes.
    static const std::regex cookieRE("Set-Cookie: crmsim_sid=([0-9a-f]+)");
    if (std::regex_search(r.headers, m, cookieRE)) cookie_ = m[1].str();
    EXPECT_FALSE(cookie_.empty()) << r.headers;
  }
  // Builds what a browser on this page would send. Origin and Host are derived from the same
  // string so that they agree.
  std::vector<std::string> headers() const {
    std::vector<std::string> h = {"Origin: " + origin_};
    const auto host = origin_.substr(origin_.find("://") + 3);
    h.push_back("Host: " + host);
    if (!cookie_.empty()) h.push_back("Cookie: crmsim_sid=" + cookie_);
    return h;
  }
  // The body is an empty object because the operator is identified by the cookie and the page by
  // its Origin header.
  Reply call(const std::string& op) const {
    return post(sim_.port(), "/crm/api/" + op, jsonutil::Object(), headers());
  }
  // Every call asks the server for another code; tests use this to hold several codes of one
  // operator at the same time.
  std::string pairCode() const {
    Reply r = call("pair-code");
    EXPECT_EQ(r.json().at("status"), "success") << r.body;
    return testkit::text(r.json().at("data"), "code");
  }

 private:
  // A reference, so the simulator must be declared before the page and outlive it.
  const CrmSim& sim_;
  std::string origin_;
  std::string cookie_;
};

class CrmSimTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test tries to start an
  // empty path.
  void SetUp() override { ASSERT_FALSE(binary().empty()) << "CRMSIM_BIN verilmemiş"; }
  testkit::TempDir tmp;
};

// Goes through the desktop's client, so a refusal arrives as an error in the Result. Callers must
// test it before dereferencing.
Result<session::Session> claim(const CrmSim& sim, const std::string& code) {
  return gateway::Claim(Context().withTimeout(10s), sim.base(), code);
}

// Needs no login, only the admin key. An empty origin asks for a code that is tied to no page,
// which spares tests that don't care about origins a CrmPage.
std::string adminCode(const CrmSim& sim, const std::string& user, const std::string& origin) {
  Reply r = post(sim.port(), "/admin/pair-code", {{"user", user}, {"origin", origin}},
                 {"X-Admin-Key: " + sim.adminKey()});
  return testkit::text(r.json().at("data"), "code");
}

TEST_F(CrmSimTest, PairingCodesAreOneTimeAndBoundToThePageThatAsked) {
  CrmSim sim(tmp / "state");
  const std::string local = sim.site();
  // Same port under the name localhost, so both pages talk to one server process and differ in
  // origin and user.
  const std::string other = "http://localhost:" + std::to_string(sim.port());
  CrmPage first(sim, local, "ayse");
  CrmPage second(sim, other, "zeynep");

  const std::string c1 = first.pairCode();
  const std::string c2 = second.pairCode();
  static const std::regex codeRE("^[0-9a-f]{48}$");
  EXPECT_TRUE(std::regex_match(c1, codeRE)) << c1;
  EXPECT_TRUE(std::regex_match(c2, codeRE)) << c2;
  EXPECT_NE(c1, c2);

  auto s1 = claim(sim, c1);
  ASSERT_TRUE(s1) << s1.error().text();
  EXPECT_EQ(s1->Uniq, "ANKA");
  EXPECT_EQ(s1->AgentID, 42);
  EXPECT_EQ(s1->Origin, local);
  EXPECT_EQ(s1->BaseURL, sim.base());
  EXPECT_FALSE(s1->Token.empty());

  auto s2 = claim(sim, c2);
  ASSERT_TRUE(s2) << s2.error().text();
  EXPECT_EQ(s2->Uniq, "MAVI");
  EXPECT_EQ(s2->AgentID, 7);
  EXPECT_EQ(s2->Origin, other);
  EXPECT_NE(s2->Token, s1->Token);

  // A code serves once.
  auto again = claim(sim, c1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Eşleşme kodu geçersiz ya da kullanılmış");

  // The server's answer as sent: "agent_id" an integer, "origin" the page's origin.
  const std::string c3 = first.pairCode();
  // Sent without the client because a Session has already turned agent_id into its own field type,
  // which would hide a number sent as a string.
  Reply raw = post(sim.port(), "/chat-gateway/embed/desktop/claim", {{"code", c3}});
  const Json data = raw.json().at("data");
  EXPECT_TRUE(data.at("agent_id").is_int64()) << raw.body;
  EXPECT_EQ(testkit::text(data.at("origin")), local);
  EXPECT_EQ(testkit::text(data.at("token")), s1->Token) << "one token per operator";

  // A code the administration issues without an origin is unbound.
  auto unbound = claim(sim, adminCode(sim, "mehmet", ""));
  ASSERT_TRUE(unbound) << unbound.error().text();
  EXPECT_EQ(unbound->Origin, "");
  EXPECT_EQ(unbound->AgentID, 43);
}

TEST_F(CrmSimTest, PairingCodesExpire) {
  // Both lifetimes are cut to 300 ms, so the steps before the sleep have to finish within that
  // time.
  CrmSim sim(tmp / "state", {"--code-ttl-ms", "300", "--page-code-ttl-ms", "300"});
  CrmPage page(sim, sim.site(), "ali");
  const std::string fresh = page.pairCode();
  // Issued together with the fresh code but left unclaimed, so only age can explain its later
  // refusal.
  const std::string stale = page.pairCode();
  auto s = claim(sim, fresh);
  ASSERT_TRUE(s) << s.error().text();
  auto pageCode = gateway::PageCode(Context().withTimeout(10s), *s);
  ASSERT_TRUE(pageCode) << pageCode.error().text();

  // Twice the lifetime, which leaves a margin for timer and scheduling differences.
  std::this_thread::sleep_for(600ms);
  auto late = claim(sim, stale);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "Eşleşme kodunun süresi dolmuş");
  // The page code was never redeemed, so the answer must name expiry and not the "invalid or used"
  // text that a second redemption gets.
  Reply redeem = post(sim.port(), "/chat-gateway/embed/desktop/session", {{"code", *pageCode}});
  EXPECT_EQ(message(redeem), "Sayfa kodunun süresi dolmuş");
}

TEST_F(CrmSimTest, CrmPageApiRefusals) {
  CrmSim sim(tmp / "state");
  const std::string origin = "Origin: " + sim.site();
  struct Case {
    const char* name;
    std::string path;
    Json body;
    std::vector<std::string> headers;
    int status;
    std::string message;
  };
  // The rows also fix the order of checks: the foreign page has no login cookie either, yet gets
  // 403 and not 401, so the origin is judged before the login. Wrong password and unknown user
  // share one message, so the reply doesn't tell which was wrong.
  const std::vector<Case> cases = {
      {"wrong password",
       "/crm/api/login",
       {{"user", "ayse"}, {"password", "yanlış"}},
       {origin},
       401,
       "Kullanıcı adı ya da parola yanlış"},
      {"unknown user",
       "/crm/api/login",
       {{"user", "kimse"}, {"password", "demo1234"}},
       {origin},
       401,
       "Kullanıcı adı ya da parola yanlış"},
      {"code without login",
       "/crm/api/pair-code",
       jsonutil::Object(),
       {origin},
       401,
       "Oturum açılmamış"},
      {"code for a foreign page",
       "/crm/api/pair-code",
       jsonutil::Object(),
       {"Origin: http://crm.example.com"},
       403,
       "Bu sayfa kod isteyemez"},
      {"code without an origin",
       "/crm/api/pair-code",
       jsonutil::Object(),
       {},
       403,
       "Bu sayfa kod isteyemez"},
      {"admin without key",
       "/admin/pair-code",
       {{"user", "ayse"}},
       {},
       403,
       "Yönetici anahtarı geçersiz"},
      {"admin with a wrong key",
       "/admin/revoke",
       {{"user", "ayse"}},
       {"X-Admin-Key: " + std::string(64, '0')},
       403,
       "Yönetici anahtarı geçersiz"},
      {"claim without a code",
       "/chat-gateway/embed/desktop/claim",
       jsonutil::Object(),
       {},
       404,
       "Eşleşme kodu geçersiz ya da kullanılmış"},
  };
  for (const auto& c : cases) {
    Reply r = post(sim.port(), c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.json().at("status"), "error") << c.name;
    EXPECT_EQ(message(r), c.message) << c.name;
  }

  // A form-style body must be told apart from a JSON object that lacks a code: 400 here, 404 in
  // the table above.
  Reply notJson = request(sim.port(), "POST", "/chat-gateway/embed/desktop/claim", "kod=1");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_EQ(message(notJson), "İstek gövdesi bir JSON nesnesi değil");

  // Another host name than the server's own (a rebinding page) gets nothing.
  Reply foreign = request(sim.port(), "GET", "/", "", {"Host: crm.example.com"});
  EXPECT_EQ(foreign.status, 403);
  // The same path with the default headers succeeds, which pins the 403 above on the Host header.
  EXPECT_EQ(request(sim.port(), "GET", "/", "").status, 200);
  EXPECT_EQ(request(sim.port(), "GET", "/chat-gateway/embed/desktop.html", "").status, 200);
  // Dot segments must not lead out of the static folder to the operator data.
  EXPECT_EQ(request(sim.port(), "GET", "/static/../operators.json", "").status, 404);
}

TEST_F(CrmSimTest, PageCodesAreOneTimeAndNeedTheOperatorsToken) {
  CrmSim sim(tmp / "state");
  auto s = claim(sim, adminCode(sim, "elif", ""));
  ASSERT_TRUE(s) << s.error().text();
  auto pc = gateway::PageCode(Context().withTimeout(10s), *s);
  ASSERT_TRUE(pc) << pc.error().text();

  Reply first = post(sim.port(), "/chat-gateway/embed/desktop/session", {{"code", *pc}});
  ASSERT_EQ(first.json().at("status"), "success") << first.body;
  const Json op = first.json().at("data");
  EXPECT_EQ(op.at("uniq_code"), "ANKA");
  EXPECT_EQ(op.at("agent_id"), 44);
  EXPECT_EQ(op.at("name"), "Elif Şahin");
  // Two, because the operator herself is left out of her own team list.
  EXPECT_EQ(op.at("team").as_array().size(), 2u) << "the other operators of the company";

  Reply second = post(sim.port(), "/chat-gateway/embed/desktop/session", {{"code", *pc}});
  EXPECT_EQ(message(second), "Sayfa kodu geçersiz ya da kullanılmış");

  // Only the company is changed in the copy; the token is still valid, so the refusal must come
  // from the mismatch between the two.
  session::Session wrongCompany = *s;
  wrongCompany.Uniq = "MAVI";
  auto refused = gateway::PageCode(Context().withTimeout(10s), wrongCompany);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Oturum geçersiz; uygulamayı yeniden eşleştirin");
}

TEST_F(CrmSimTest, RevokedTokenGivesInvalidToken) {
  CrmSim sim(tmp / "state");
  CrmPage page(sim, sim.site(), "ayse");
  auto s = claim(sim, page.pairCode());
  ASSERT_TRUE(s) << s.error().text();
  // Takes the token as a parameter but the company from the first session, which stays right after
  // pairing again because the operator is the same.
  auto fetch = [&](const std::string& token) {
    return dist::Fetch(Context().withTimeout(10s), sim.base(), token, s->Uniq, false, "0.2.14");
  };
  // GoogleTest evaluates the streamed part only on failure, so the second fetch normally doesn't
  // run.
  ASSERT_TRUE(fetch(s->Token)) << fetch(s->Token).error().text();

  // Revoked from the CRM page: the operator's own "close the desktop session".
  ASSERT_EQ(page.call("revoke").json().at("status"), "success");
  auto m = fetch(s->Token);
  ASSERT_FALSE(m);
  // Checked before the dereferences below, since an error need not carry a refusal.
  ASSERT_TRUE(m.error().refusal);
  EXPECT_EQ(m.error().refusal->Status, 401);
  EXPECT_EQ(m.error().refusal->Code, "INVALID_TOKEN");
  auto pc = gateway::PageCode(Context().withTimeout(10s), *s);
  ASSERT_FALSE(pc);
  // Repeats the request by hand to read the server's own error code, where the client check above
  // only shows that it failed.
  Reply raw = post(sim.port(), "/chat-gateway/embed/desktop/code",
                   {{"token", s->Token}, {"uniq_code", s->Uniq}});
  EXPECT_EQ(code(raw), "INVALID_TOKEN");

  // Pairing again issues a new token; the revoked one stays dead.
  auto s2 = claim(sim, page.pairCode());
  ASSERT_TRUE(s2) << s2.error().text();
  EXPECT_NE(s2->Token, s->Token);
  EXPECT_TRUE(fetch(s2->Token));
  EXPECT_FALSE(fetch(s->Token));

  // Revoked by the administration.
  ASSERT_EQ(
      post(sim.port(), "/admin/revoke", {{"user", "ayse"}}, {"X-Admin-Key: " + sim.adminKey()})
          .json()
          .at("status"),
      "success");
  auto after = fetch(s2->Token);
  ASSERT_FALSE(after);
  ASSERT_TRUE(after.error().refusal);
  EXPECT_EQ(after.error().refusal->Code, "INVALID_TOKEN");

  // An unknown token is refused the same way.
  Reply unknown = post(sim.port(), "/chat-gateway/embed/desktop/manifest",
                       {{"token", "dtk_yok"}, {"uniq_code", "ANKA"}});
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(code(unknown), "INVALID_TOKEN");
}

TEST_F(CrmSimTest, ManifestCarriesManagedSettingsAndTheCertificateWhenAsked) {
  CrmSim sim(tmp / "state", {"--local-host", "local.deneme.test"});
  auto s = claim(sim, adminCode(sim, "zeynep", ""));
  ASSERT_TRUE(s) << s.error().text();
  const std::vector<std::string> admin = {"X-Admin-Key: " + sim.adminKey()};

  Reply raw = post(sim.port(), "/chat-gateway/embed/desktop/manifest",
                   {{"token", s->Token},
                    {"uniq_code", s->Uniq},
                    {"want_cert", false},
                    {"version", "0.2.14"},
                    {"platform", "linux"}});
  const Json data = raw.json().at("data");
  ASSERT_EQ(raw.json().at("status"), "success") << raw.body;
  // Null because want_cert was false; the update is null because nothing was signed into this
  // state folder.
  EXPECT_TRUE(data.at("cert").is_null());
  EXPECT_TRUE(data.at("update").is_null());
  // All five keys must be present even before any managed setting has been stored.
  for (const char* key : {"local_host", "port", "update", "allowed_origins", "gateways"}) {
    EXPECT_TRUE(data.at("config").as_object().contains(key)) << key;
  }

  Json managed = {{"port", 9100},
                  {"local_host", "local.deneme.test"},
                  {"allowed_origins", {"crm.deneme.test"}},
                  {"update", "off"}};
  Reply set = post(sim.port(), "/admin/managed", {{"config", managed}}, admin);
  ASSERT_EQ(set.json().at("status"), "success") << set.body;
  // The port is a string here. The fetch that follows still expects 9100, so a refused setting
  // must leave the stored ones as they were.
  Reply bad = post(sim.port(), "/admin/managed", {{"config", {{"port", "9100"}}}}, admin);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(message(bad), "yönetilen ayar tam sayı değil: port");

  // The argument true asks for the certificate, which the raw request above declined.
  auto m = dist::Fetch(Context().withTimeout(10s), sim.base(), s->Token, s->Uniq, true, "0.2.14");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Config.Port, 9100);
  EXPECT_EQ(m->Config.LocalHost, "local.deneme.test");
  EXPECT_EQ(m->Config.Update, "off");
  EXPECT_EQ(m->Config.AllowedOrigins, std::vector<std::string>{"crm.deneme.test"});
  ASSERT_TRUE(m->Cert);

  // The bundle is a matching pair for the local host name that the store accepts.
  dist::CertStore store(tmp / "local.crt", tmp / "local.key");
  auto installed = store.Set(m->Cert->Cert, m->Cert->Key);
  ASSERT_TRUE(installed) << installed.error().text();
  EXPECT_FALSE(store.NeedsRenewal());
  // The BIO reads straight from the string without copying it, so the manifest must stay alive
  // until the certificate is parsed. The parsed X509 has its own data, which allows the BIO to be
  // freed first.
  BIO* bio = BIO_new_mem_buf(m->Cert->Cert.data(), static_cast<int>(m->Cert->Cert.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(X509_check_host(x, "local.deneme.test", 0, 0, nullptr), 1);
  // X509_check_host gives 1 for a match, 0 for none and a negative value on error, so the test is
  // "not 1" and not "false".
  EXPECT_NE(X509_check_host(x, "local.other.test", 0, 0, nullptr), 1);
  X509_free(x);
  EXPECT_TRUE(
      std::regex_match(m->Cert->NotAfter, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)")))
      << m->Cert->NotAfter;
}

// Verifies a plain Ed25519 signature with OpenSSL alone.
bool ed25519Verify(const std::string& pubRaw, const std::string& message, const std::string& sig) {
  // The key is the bare 32 bytes, not PEM or DER; with another length OpenSSL returns null and the
  // function answers false.
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(pubRaw.data()),
                                              pubRaw.size());
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The digest argument is null because Ed25519 does its own hashing, and the whole message must
  // be passed in one call. Only a result of 1 counts, since failures can be 0 or negative.
  const bool ok =
      EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

TEST_F(CrmSimTest, PublishedReleaseIsSignedAndDownloadable) {
  const auto state = tmp / "state";
  const auto file = tmp / "dovrel-build";
  // In UTF-8 "sürüm" is 7 bytes, so the file is 100007 bytes; a size counted in characters would
  // come out as 100005 and fail below.
  testkit::writeText(file, std::string(100000, 'x') + "sürüm");

  // Runs before the server exists, so the key and release can reach it only through the shared
  // state folder.
  ToolRun signed_ = runTool({"sign", "--state-dir", state.string(), "--version", "1.4.0",
                             "--platform", "linux", "--notes", "Hata düzeltmeleri", file.string()},
                            tmp);
  ASSERT_EQ(signed_.status, 0) << signed_.err;
  const Json printed = testkit::parse(signed_.out);
  ASSERT_TRUE(printed.is_object()) << signed_.out;
  ToolRun pub = runTool({"pubkey", "--state-dir", state.string()}, tmp);
  ASSERT_EQ(pub.status, 0) << pub.err;

  CrmSim sim(state);
  EXPECT_EQ(sim.releaseKey(), testkit::text(printed.at("release_key")))
      << "one key per state folder";
  // The tool ends its line with a newline, which the server's key doesn't have.
  EXPECT_EQ(sim.releaseKey() + "\n", pub.out);
  auto s = claim(sim, adminCode(sim, "ali", ""));
  ASSERT_TRUE(s) << s.error().text();

  Reply raw = post(sim.port(), "/chat-gateway/embed/desktop/manifest",
                   {{"token", s->Token},
                    {"uniq_code", s->Uniq},
                    {"want_cert", false},
                    {"version", "0.2.14"},
                    {"platform", "linux"}});
  const Json rel = raw.json().at("data").at("update");
  ASSERT_TRUE(rel.is_object()) << raw.body;
  EXPECT_EQ(rel.at("version"), "1.4.0");
  EXPECT_EQ(rel.at("size"), 100000 + std::string("sürüm").size());
  EXPECT_EQ(rel.at("platform"), "linux");
  EXPECT_EQ(rel.at("notes"), "Hata düzeltmeleri");
  EXPECT_TRUE(std::regex_match(testkit::text(rel.at("sha256")), std::regex("^[0-9a-f]{64}$")));

  // The signature covers the four lines, checked with OpenSSL against the printed key.
  auto pubRaw = dist::decodeBase64(sim.releaseKey());
  auto sig = dist::decodeBase64(testkit::text(rel.at("signature")));
  ASSERT_TRUE(pubRaw && sig);
  // Rebuilt by hand for an independent check: lines joined by a newline with none at the end, here
  // "dovrel-desktop/1/linux", "1.4.0", the hex digest and "100007".
  const std::string msg = "dovrel-desktop/1/linux\n1.4.0\n" + testkit::text(rel.at("sha256")) +
                          "\n" + std::to_string(rel.at("size").to_number<std::int64_t>());
  EXPECT_TRUE(ed25519Verify(*pubRaw, msg, *sig));
  // The same text without "/linux" must fail, so a signature made for one platform can't be passed
  // off for another.
  EXPECT_FALSE(ed25519Verify(*pubRaw,
                             "dovrel-desktop/1\n1.4.0\n" + testkit::text(rel.at("sha256")) + "\n" +
                                 std::to_string(rel.at("size").to_number<std::int64_t>()),
                             *sig))
      << "the platform is part of the signed text";

  // The desktop's own fetch, verification and download take it as it is.
  auto key = dist::parseKey(sim.releaseKey());
  ASSERT_TRUE(key);
  auto m = dist::Fetch(Context().withTimeout(10s), sim.base(), s->Token, s->Uniq, false, "0.2.14");
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_TRUE(m->Update);
  EXPECT_TRUE(m->Update->Verify(*key)) << m->Update->Verify(*key).error().text();
  // Gets the key as well as the release; comparing the contents afterwards shows that the saved
  // file equals the one signed.
  auto path = dist::Download(Context().withTimeout(20s), *m->Update, *key, tmp / "updates");
  ASSERT_TRUE(path) << path.error().text();
  EXPECT_EQ(testkit::readText(*path), testkit::readText(file));

  // Another platform is offered nothing.
  Reply other = post(sim.port(), "/chat-gateway/embed/desktop/manifest",
                     {{"token", s->Token}, {"uniq_code", s->Uniq}, {"platform", "windows"}});
  EXPECT_TRUE(other.json().at("data").at("update").is_null()) << other.body;

  // A malformed version is refused and the published release stays.
  ToolRun bad =
      runTool({"sign", "--state-dir", state.string(), "--version", "1.5", file.string()}, tmp);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("sürüm biçimi geçersiz: \"1.5\""), std::string::npos) << bad.err;
  auto still = dist::Fetch(Context().withTimeout(10s), sim.base(), s->Token, s->Uniq, false, "x");
  // The Result is tested first, so Update is not touched when the fetch failed.
  ASSERT_TRUE(still && still->Update);
  EXPECT_EQ(still->Update->Version, "1.4.0");
}

TEST_F(CrmSimTest, ListensOnLoopbackOnly) {
  // Port 0 asks for any free port, so only the host part can be at fault. "localhost" is refused
  // as well: the address must be given as a number, not a name to be resolved.
  for (const std::string addr : {"0.0.0.0:0", "192.168.1.10:0", "localhost:0", "[::]:0"}) {
    ToolRun r = runTool({"--listen", addr, "--state-dir", (tmp / "state").string()}, tmp);
    // Status 2 marks a refused start-up, apart from the 1 of a failed sign. runTool returns only
    // when the process ends, so a server that accepted the address would keep the test waiting.
    EXPECT_EQ(r.status, 2) << addr;
    EXPECT_NE(
        r.err.find("crm-sim yalnız geri döngü adresinde dinler (127.0.0.1): \"" + addr + "\""),
        std::string::npos)
        << r.err;
  }
  // The host is right but the port is missing, so the message must name the malformed value and
  // not the loopback rule.
  ToolRun noPort = runTool({"--listen", "127.0.0.1", "--state-dir", (tmp / "state").string()}, tmp);
  EXPECT_EQ(noPort.status, 2);
  EXPECT_NE(noPort.err.find("listen geçersiz: \"127.0.0.1\""), std::string::npos) << noPort.err;
}

}  // namespace

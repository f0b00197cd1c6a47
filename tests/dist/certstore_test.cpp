/*
 * Runs the certificate store against real files in a temporary folder and against live TLS
 * handshakes held in memory. Test pairs come from testcerts::make and reach the store either by
 * being written straight to disk and read with Load, or through Set, which writes the files
 * itself. Results are judged by serial number and expiry date, so a test can tell which pair is in
 * use and not just that there is one. A rule checked again and again is that a refused pair leaves
 * the installed one as it was, both in memory and on disk.
 */
#include "dist/certstore.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <filesystem>

#include "dist/testcerts.hpp"
#include "support/support.hpp"

namespace dovrel::dist {
namespace {
namespace fs = std::filesystem;
using testcerts::days;
using testkit::readText;
using testkit::TempDir;
using testkit::writeText;

// A folder of its own for one test, with the two paths inside it. dir has to stay the first
// member, because crt and key are built from it. put() writes past the store, so a test can lay
// down pairs that Set would refuse.
struct Files {
  TempDir dir;
  fs::path crt = dir / "local.crt";
  fs::path key = dir / "local.key";
  void put(const testcerts::Pair& p) {
    writeText(crt, p.certPEM);
    writeText(key, p.keyPEM);
  }
};

// Reads the expiry date with OpenSSL directly, so the store's own answer is compared with an
// independent one. The certificate's time is UTC, hence timegm; mktime would shift it by the local
// time zone. The date belongs to x and must be copied out before X509_free.
std::chrono::system_clock::time_point notAfterOf(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  std::tm tm{};
  ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm);
  X509_free(x);
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

TEST(CertStore, EmptyStoreWithoutFiles) {
  Files f;
  auto store = NewCertStore(f.crt, f.key);
  auto st = store->Load();
  ASSERT_FALSE(st);
  // The error has to name the file and give the system's reason, so that the user can see which
  // path is missing.
  EXPECT_NE(st.error().text().find("local.crt"), std::string::npos) << st.error().text();
  EXPECT_NE(st.error().text().find("böyle bir dosya ya da dizin yok"), std::string::npos)
      << st.error().text();

  auto got = store->GetCertificate();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "yerel sertifika yok");
  // Callers can recognise this error by its identity as well as by its text.
  EXPECT_TRUE(got.error().is(ErrNoCertificate()));
  // With nothing installed the expiry is the zero time, and that counts as due for renewal.
  EXPECT_EQ(store->NotAfter(), Time{});
  EXPECT_TRUE(store->NeedsRenewal());
}

TEST(CertStore, LoadByRemainingValidity) {
  struct Case {
    const char* name;
    // Counted from now; a negative value is a certificate that has already run out.
    std::chrono::seconds until;
    bool loads;
    bool renew;
  };
  // 10 days left still loads but asks for renewal, 31 days does not. The limit therefore lies
  // somewhere between the two; these cases do not pin it to a day.
  const Case cases[] = {
      {"expired yesterday", -days(1), false, true},
      {"10 days left", days(10), true, true},
      {"31 days left", days(31), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    auto pair = testcerts::make(c.until, "local.example.test", -days(60));
    f.put(pair);
    auto store = NewCertStore(f.crt, f.key);
    auto st = store->Load();
    EXPECT_EQ(bool(st), c.loads);
    if (c.loads) {
      EXPECT_EQ(store->NotAfter(), notAfterOf(pair.certPEM));
      ASSERT_TRUE(store->GetCertificate());
      EXPECT_EQ(testcerts::serialOf((*store->GetCertificate())->leaf()), pair.serial);
    } else {
      EXPECT_EQ(st.error().text(), "sertifikanın süresi dolmuş");
      // A refused first load installs nothing, so the store still looks empty.
      EXPECT_EQ(store->NotAfter(), Time{});
    }
    EXPECT_EQ(store->NeedsRenewal(), c.renew);
  }
}

TEST(CertStore, FailedLoadKeepsInstalledCertificate) {
  Files f;
  auto good = testcerts::make(days(90));
  f.put(good);
  auto store = NewCertStore(f.crt, f.key);
  ASSERT_TRUE(store->Load());
  const Time before = store->NotAfter();

  // First a pair that has expired, then the installed certificate with a key from another pair. In
  // the second case only the key is wrong, so the failure must come from comparing the two.
  f.put(testcerts::make(-days(2), "x", -days(30)));
  EXPECT_FALSE(store->Load());
  f.put({good.certPEM, testcerts::make(days(90)).keyPEM});
  EXPECT_FALSE(store->Load());
  // Both the expiry and the serial are still those of the first load, although the files on disk
  // now hold something else.
  EXPECT_EQ(store->NotAfter(), before);
  EXPECT_EQ(testcerts::serialOf((*store->GetCertificate())->leaf()), good.serial);
}

TEST(CertStore, ParseRefusesBadInput) {
  auto pair = testcerts::make(days(40));
  auto other = testcerts::make(days(40));
  struct Case {
    const char* name;
    std::string cert, key, error;
  };
  // The two halves have separate messages. A certificate given as the key is valid PEM of the
  // wrong kind and is reported like a missing key.
  const Case cases[] = {
      {"no certificate", "not pem", pair.keyPEM,
       "sertifika çözülemedi: PEM biçiminde sertifika bulunamadı"},
      {"no key", pair.certPEM, "",
       "özel anahtar çözülemedi: PEM biçiminde özel anahtar bulunamadı"},
      {"certificate as key", pair.certPEM, pair.certPEM,
       "özel anahtar çözülemedi: PEM biçiminde özel anahtar bulunamadı"},
      {"key of another certificate", pair.certPEM, other.keyPEM,
       "özel anahtar sertifikayla eşleşmiyor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.cert, c.key);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
  // A chain: the leaf first, its issuer after it; the key belongs to the leaf.
  auto ca = testcerts::make(days(400), "test ca");
  auto leaf = testcerts::make(days(40), "local.example.test", -days(1), &ca);
  auto chain = parse(leaf.certPEM + ca.certPEM, leaf.keyPEM);
  ASSERT_TRUE(chain) << chain.error().text();
  // Both certificates are kept, so that the issuer is there beside the leaf.
  EXPECT_EQ((*chain)->chain.size(), 2u);
  EXPECT_EQ(testcerts::serialOf((*chain)->leaf()), leaf.serial);
  // In the reverse order the issuer comes first and is taken for the leaf; the key does not match
  // it, and the chain is refused.
  EXPECT_FALSE(parse(ca.certPEM + leaf.certPEM, leaf.keyPEM));
}

TEST(CertStore, SetWithMismatchedKeyTouchesNothing) {
  Files f;
  auto old = testcerts::make(days(60));
  f.put(old);
  auto store = NewCertStore(f.crt, f.key);
  ASSERT_TRUE(store->Load());

  // Each pair is good by itself; only mixing the certificate of one with the key of the other can
  // make Set fail.
  auto a = testcerts::make(days(90));
  auto b = testcerts::make(days(90));
  auto st = store->Set(a.certPEM, b.keyPEM);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "özel anahtar sertifikayla eşleşmiyor");
  EXPECT_EQ(readText(f.crt), old.certPEM);
  EXPECT_EQ(readText(f.key), old.keyPEM);
  EXPECT_EQ(testcerts::serialOf((*store->GetCertificate())->leaf()), old.serial);

  // Here the key matches and the date alone is the reason for refusal.
  auto expired = testcerts::make(-days(1), "x", -days(10));
  EXPECT_FALSE(store->Set(expired.certPEM, expired.keyPEM));
  EXPECT_EQ(readText(f.crt), old.certPEM);
  EXPECT_EQ(readText(f.key), old.keyPEM);
  // Exactly the two original files: a refused Set leaves no temporary file beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.dir.path()), fs::directory_iterator()), 2);
}

TEST(CertStore, SetReplacesBothFilesAndMemory) {
  TempDir dir;
  // Neither folder exists yet, so the first Set has to create both levels.
  const fs::path crt = dir / "sub" / "deeper" / "local.crt";
  const fs::path key = dir / "sub" / "deeper" / "local.key";
  auto store = NewCertStore(crt, key);
  auto first = testcerts::make(days(45));
  ASSERT_TRUE(store->Set(first.certPEM, first.keyPEM));
  // The second Set meets existing files and must replace them; the checks below all expect its
  // values.
  auto second = testcerts::make(days(100));
  ASSERT_TRUE(store->Set(second.certPEM, second.keyPEM));

  EXPECT_EQ(readText(crt), second.certPEM);
  EXPECT_EQ(readText(key), second.keyPEM);
  EXPECT_EQ(store->NotAfter(), notAfterOf(second.certPEM));
  EXPECT_FALSE(store->NeedsRenewal());
  EXPECT_EQ(testcerts::serialOf((*store->GetCertificate())->leaf()), second.serial);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(crt.parent_path())) {
    names.push_back(e.path().filename().string());
  }
  // A directory is listed in no particular order, so the names are sorted before comparing. Any
  // leftover temporary file would show up here.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"local.crt", "local.key"}));
  struct stat st {};
  ASSERT_EQ(::stat(crt.c_str(), &st), 0);
  // The mask drops the file type bits. Files holding the key pair are for the owner only, and so
  // is the folder made for them.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(crt.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The new pair survives a restart.
  auto again = NewCertStore(crt, key);
  ASSERT_TRUE(again->Load());
  EXPECT_EQ(again->NotAfter(), store->NotAfter());
}

// An in-memory handshake between a server context set up from the store and a client that
// asks for `serverName` and accepts any certificate; gives the serial of the certificate the
// server presented, or -1 when the handshake failed.
long handshake(const TLSConfig& cfg, const char* serverName, int clientMaxVersion = 0) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  EXPECT_TRUE(configureServer(sctx, &cfg));
  // Zero leaves the client's highest version at the library's default.
  if (clientMaxVersion) SSL_CTX_set_max_proto_version(cctx, clientMaxVersion);
  SSL* s = SSL_new(sctx);
  SSL* c = SSL_new(cctx);
  BIO *sb = nullptr, *cb = nullptr;
  // Joins the two ends in memory: what one writes the other reads, with no socket. Size 0 takes
  // the default buffer.
  BIO_new_bio_pair(&sb, 0, &cb, 0);
  // The same BIO serves for reading and writing, and the SSL object takes ownership of it, so
  // SSL_free below also frees it.
  SSL_set_bio(s, sb, sb);
  SSL_set_bio(c, cb, cb);
  SSL_set_accept_state(s);
  SSL_set_connect_state(c);
  SSL_set_tlsext_host_name(c, serverName);
  bool sDone = false, cDone = false, failed = false;
  // Both ends run in this one thread, so they take turns, the client first because it speaks
  // first. The limit of 100 rounds ends an exchange that makes no progress.
  for (int i = 0; i < 100 && !(sDone && cDone) && !failed; ++i) {
    for (auto [ssl, done] : {std::pair{c, &cDone}, std::pair{s, &sDone}}) {
      // One end can finish a round before the other, as the client does in TLS 1.3; the loop goes
      // on until both are done.
      if (*done) continue;
      const int r = SSL_do_handshake(ssl);
      if (r == 1) {
        *done = true;
      } else {
        const int e = SSL_get_error(ssl, r);
        // Wanting to read or write only means that the other end must move first. Any other result
        // ends the attempt.
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed = true;
      }
    }
  }
  long serial = -1;
  if (!failed && sDone && cDone) {
    // This call hands over a reference of its own, which has to be freed here.
    X509* peer = SSL_get1_peer_certificate(c);
    serial = testcerts::serialOf(peer);
    X509_free(peer);
  }
  // A failed handshake leaves entries in the thread's error queue, and SSL_get_error looks at that
  // queue; without clearing it the next handshake could be misjudged.
  ERR_clear_error();
  SSL_free(s);
  SSL_free(c);
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
  return serial;
}

TEST(CertStore, HandshakeTakesCurrentCertificate) {
  Files f;
  auto store = NewCertStore(f.crt, f.key);
  // Taken once, while the store is still empty, and used for every handshake below. The later ones
  // can only succeed if the certificate is looked up at handshake time and not copied into the
  // configuration.
  const auto cfg = store->TLSConfig();
  EXPECT_EQ(handshake(cfg, "local.example.test"), -1);  // empty store: that handshake fails

  auto first = testcerts::make(days(40), "local.example.test");
  ASSERT_TRUE(store->Set(first.certPEM, first.keyPEM));
  EXPECT_EQ(handshake(cfg, "local.example.test"), first.serial);
  EXPECT_EQ(handshake(cfg, "other.name.test"), first.serial);  // the name is not looked at
  // A client held to TLS 1.1 gets no connection, while one held to 1.2 does.
  EXPECT_EQ(handshake(cfg, "local.example.test", TLS1_1_VERSION), -1);
  EXPECT_EQ(handshake(cfg, "local.example.test", TLS1_2_VERSION), first.serial);

  auto second = testcerts::make(days(80), "local.example.test");
  ASSERT_TRUE(store->Set(second.certPEM, second.keyPEM));
  // The replacement takes effect at the next handshake without a new configuration.
  EXPECT_EQ(handshake(cfg, "local.example.test"), second.serial);
}

}  // namespace
}  // namespace dovrel::dist

/*
 * Parses a PEM chain and key into a Certificate, keeps the current one in memory and hands it to
 * OpenSSL at each handshake. Load and Set both pass through parse before install swaps the pair
 * under the exclusive lock, so a pair that fails the checks is not installed. A handshake runs
 * from certCallback through the function made by CertStore::TLSConfig to GetCertificate, which
 * copies a shared pointer under the shared lock. A handshake holding the old certificate thus
 * keeps it alive through a replacement.
 */
#include "dist/certstore.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "util/files.hpp"

namespace dovrel::dist {
namespace fs = std::filesystem;

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Never ask for a pass phrase: an encrypted key is simply unreadable here.
int noPassword(char*, int, int, void*) {
  return 0;
}

// The text of the oldest queued OpenSSL error; the queue is emptied.
std::string takeSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "bilinmeyen hata";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The BIO reads the caller's memory without copying it, so `data` must outlive the BIO.
BioPtr memBio(std::string_view data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// True when the last queued error only says that no further PEM block was found.
bool onlyNoMorePem() {
  const unsigned long code = ERR_peek_last_error();
  return code == 0 ||
         (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE);
}

// True when the text holds a PEM block of some kind of private key.
bool hasPrivateKeyBlock(std::string_view pem) {
  for (std::size_t at = pem.find("-----BEGIN "); at != std::string_view::npos;
       at = pem.find("-----BEGIN ", at + 1)) {
    // The label starts 11 characters on, after "-----BEGIN ". "EC PRIVATE KEY" and "ENCRYPTED
    // PRIVATE KEY" match by their ending, "PUBLIC KEY" does not.
    const std::size_t end = pem.find("-----", at + 11);
    if (end == std::string_view::npos) return false;
    const std::string_view label = pem.substr(at + 11, end - at - 11);
    if (label == "PRIVATE KEY" || label.ends_with(" PRIVATE KEY")) return true;
  }
  return false;
}

Result<Time> endOfValidity(const X509* x) {
  const ASN1_TIME* t = X509_get0_notAfter(x);
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return fail("sertifikanın geçerlilik süresi okunamadı");
  }
  // The broken-down time is in UTC, hence timegm; mktime would shift the expiry by the local zone
  // offset.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Returning 0 aborts the handshake and 1 lets it go on. `got` holds a reference to the certificate
// until the connection has taken its own.
int certCallback(SSL* ssl, void* arg) {
  const auto* cfg = static_cast<const TLSConfig*>(arg);
  if (cfg == nullptr || !cfg->getCertificate) return 0;
  auto got = cfg->getCertificate();
  if (!got || !*got) return 0;
  const Certificate& c = **got;
  STACK_OF(X509)* chain = sk_X509_new_null();
  if (chain == nullptr) return 0;
  // Starts at 1 because the leaf is passed separately below. The final argument 1 there lets the
  // new pair replace one already set on the connection.
  for (std::size_t i = 1; i < c.chain.size(); ++i)
    sk_X509_push(chain, c.chain[i].get());
  const int ok = SSL_use_cert_and_key(ssl, c.leaf(), c.key.get(), chain, 1);
  sk_X509_free(chain);  // the connection keeps its own references
  if (ok != 1) {
    ERR_clear_error();
    return 0;
  }
  return 1;
}

}  // namespace

const Error& ErrNoCertificate() {
  static const Error e = Error::sentinel("yerel sertifika yok");
  return e;
}

Status configureServer(SSL_CTX* ctx, const TLSConfig* cfg) {
  if (SSL_CTX_set_min_proto_version(ctx, cfg->minVersion) != 1) {
    return fail("TLS ayarı yapılamadı: " + takeSslError());
  }
  // The cast only fits OpenSSL's void pointer; the callback reads the settings as const.
  SSL_CTX_set_cert_cb(ctx, certCallback, const_cast<TLSConfig*>(cfg));
  return {};
}

Result<CertificatePtr> parse(std::string_view certPEM, std::string_view keyPEM) {
  // Errors left by earlier OpenSSL calls on this thread would otherwise be mistaken for a failure
  // of this parse.
  ERR_clear_error();
  auto c = std::make_shared<Certificate>();

  auto certBio = memBio(certPEM);
  if (!certBio) return fail("sertifika çözülemedi: " + takeSslError());
  for (;;) {
    X509* x = PEM_read_bio_X509(certBio.get(), nullptr, noPassword, nullptr);
    if (x == nullptr) break;
    c->chain.emplace_back(x);
  }
  if (c->chain.empty()) {
    ERR_clear_error();
    return fail("sertifika çözülemedi: PEM biçiminde sertifika bulunamadı");
  }
  // A good leaf followed by a damaged chain certificate is refused as a whole, rather than
  // accepted with a shortened chain.
  if (!onlyNoMorePem()) return fail("sertifika çözülemedi: " + takeSslError());
  ERR_clear_error();

  if (!hasPrivateKeyBlock(keyPEM)) {
    return fail("özel anahtar çözülemedi: PEM biçiminde özel anahtar bulunamadı");
  }
  auto keyBio = memBio(keyPEM);
  if (!keyBio) return fail("özel anahtar çözülemedi: " + takeSslError());
  c->key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassword, nullptr));
  if (!c->key) return fail("özel anahtar çözülemedi: " + takeSslError());
  if (X509_check_private_key(c->leaf(), c->key.get()) != 1) {
    ERR_clear_error();
    return fail("özel anahtar sertifikayla eşleşmiyor");
  }

  auto end = endOfValidity(c->leaf());
  if (!end) return fail(end.error());
  // Load comes through here too, so an expired pair on disk is not installed, and a store with
  // nothing else loaded still reports that it needs renewal.
  if (std::chrono::system_clock::now() > *end) return fail("sertifikanın süresi dolmuş");
  c->notAfter = *end;
  return CertificatePtr(std::move(c));
}

CertStore::CertStore(fs::path crtPath, fs::path keyPath)
    : crtPath_(std::move(crtPath)), keyPath_(std::move(keyPath)) {}

std::unique_ptr<CertStore> NewCertStore(fs::path crtPath, fs::path keyPath) {
  return std::make_unique<CertStore>(std::move(crtPath), std::move(keyPath));
}

void CertStore::install(CertificatePtr c) {
  std::unique_lock lock(mu_);
  // The date is read before the pointer is moved from. Both members change under one lock; `c`
  // must not be null.
  notAfter_ = c->notAfter;
  cert_ = std::move(c);
}

Status CertStore::Load() {
  auto crt = files::read(crtPath_);
  if (!crt) return fail(crt.error().error);
  auto key = files::read(keyPath_);
  if (!key) return fail(key.error().error);
  auto c = parse(*crt, *key);
  if (!c) return fail(c.error());
  install(std::move(*c));
  return {};
}

Status CertStore::Set(std::string_view certPEM, std::string_view keyPEM) {
  auto c = parse(certPEM, keyPEM);
  if (!c) return fail(c.error());
  if (crtPath_.has_parent_path()) {
    if (auto st = files::makeDirs(crtPath_.parent_path(), 0700); !st) return st;
  }
  // Both files are written beside the pair first: a disk that fills up half-way leaves the
  // old pair whole, never a new key beside the old certificate.
  fs::path keyNew = keyPath_, crtNew = crtPath_;
  // The suffix keeps each temporary file in the directory of its target, so rename stays within
  // one directory. Each later step runs only if st is still good.
  keyNew += ".new";
  crtNew += ".new";
  auto st = files::writeAtomic(keyNew, keyPEM, 0600);
  if (st) st = files::writeAtomic(crtNew, certPEM, 0600);
  if (st && ::rename(keyNew.c_str(), keyPath_.c_str()) != 0) {
    st = fail(files::osErrorText("rename", keyNew, errno));
  }
  if (st && ::rename(crtNew.c_str(), crtPath_.c_str()) != 0) {
    st = fail(files::osErrorText("rename", crtNew, errno));
  }
  // Unlink results are ignored because either temporary file may be absent. Returning here skips
  // install, so memory keeps the previous certificate.
  if (!st) {
    ::unlink(keyNew.c_str());
    ::unlink(crtNew.c_str());
    return st;
  }
  install(std::move(*c));
  return {};
}

Result<CertificatePtr> CertStore::GetCertificate() const {
  std::shared_lock lock(mu_);
  if (!cert_) return fail(ErrNoCertificate());
  return cert_;
}

Time CertStore::NotAfter() const {
  std::shared_lock lock(mu_);
  return notAfter_;
}

bool CertStore::NeedsRenewal() const {
  const Time end = NotAfter();
  if (end == Time{}) return true;
  // 720 hours are 30 days: with 719 hours left this is true, with exactly 720 it is false.
  return end - std::chrono::system_clock::now() < std::chrono::hours(720);
}

TLSConfig CertStore::TLSConfig() const {
  dist::TLSConfig cfg;
  cfg.minVersion = TLS1_2_VERSION;
  // The lambda asks the store each time instead of capturing a certificate, so new handshakes pick
  // up a renewed pair without reconfiguring the server.
  cfg.getCertificate = [this] { return GetCertificate(); };
  return cfg;
}

}  // namespace dovrel::dist

// The local certificate store: the TLS certificate for the local host name and its key, kept
// in two PEM files and in memory, and handed to the TLS server at every handshake.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace dovrel::dist {

using Time = std::chrono::system_clock::time_point;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// A parsed certificate: the chain (leaf first), the private key that matches the leaf and the
// leaf's end of validity. Never changed once built.
struct Certificate {
  std::vector<X509Ptr> chain;
  PKeyPtr key;
  Time notAfter{};

  X509* leaf() const { return chain.front().get(); }
};

using CertificatePtr = std::shared_ptr<const Certificate>;

// TLS server settings for the bridge, free of any networking library: the lowest protocol
// version and the source of the certificate, asked once per handshake. A failing source fails
// that handshake only.
struct TLSConfig {
  int minVersion = TLS1_2_VERSION;
  std::function<Result<CertificatePtr>()> getCertificate;
};

// Applies `cfg` to an OpenSSL server context: the minimum version and a certificate callback
// that asks cfg.getCertificate at each handshake. `cfg` must outlive the context.
Status configureServer(SSL_CTX* ctx, const TLSConfig* cfg);

// Builds a certificate from a PEM chain (leaf first) and a PEM private key that matches the
// leaf. A leaf whose end of validity has passed gives "sertifikanın süresi dolmuş".
Result<CertificatePtr> parse(std::string_view certPEM, std::string_view keyPEM);

class CertStore {
 public:
  CertStore(std::filesystem::path crtPath, std::filesystem::path keyPath);
  CertStore(const CertStore&) = delete;
  CertStore& operator=(const CertStore&) = delete;

  // Reads both files and installs the pair; on any failure nothing in memory changes.
  Status Load();
  // Checks the pair, writes both files, then installs it. A pair that fails the check leaves
  // both files and memory as they were.
  Status Set(std::string_view certPEM, std::string_view keyPEM);
  // The installed certificate, or "yerel sertifika yok".
  Result<CertificatePtr> GetCertificate() const;
  // The end of validity of the installed certificate; the zero time (Time{}) when there is none.
  Time NotAfter() const;
  // True without a certificate or when less than 30 days of validity remain.
  bool NeedsRenewal() const;
  // Settings for the bridge's TLS server; the store must outlive every server using them.
  dist::TLSConfig TLSConfig() const;

  const std::filesystem::path& crtPath() const { return crtPath_; }
  const std::filesystem::path& keyPath() const { return keyPath_; }

 private:
  void install(CertificatePtr c);

  mutable std::shared_mutex mu_;
  CertificatePtr cert_;
  Time notAfter_{};
  std::filesystem::path crtPath_;
  std::filesystem::path keyPath_;
};

std::unique_ptr<CertStore> NewCertStore(std::filesystem::path crtPath,
                                        std::filesystem::path keyPath);

// The error of GetCertificate on an empty store (recognised by identity).
const Error& ErrNoCertificate();

}  // namespace dovrel::dist

// Certificates made on the spot for tests: a fresh P-256 key and a self-signed certificate
// (or one signed by a given issuer) valid for a chosen span around now.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace dovrel::testcerts {

struct Pair {
  std::string certPEM;
  std::string keyPEM;
  long serial = 0;
};

inline std::string bioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

inline std::string keyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  std::string s = bioText(b);
  BIO_free(b);
  return s;
}

inline std::string certPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  std::string s = bioText(b);
  BIO_free(b);
  return s;
}

// A certificate for `name` valid from `from` to `until` (offsets from now). With an issuer
// pair it is signed by that issuer's key, otherwise it signs itself.
inline Pair make(std::chrono::seconds until, std::string_view name = "local.example.test",
                 std::chrono::seconds from = std::chrono::hours(-1), const Pair* issuer = nullptr) {
  static long nextSerial = 1000;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("key generation failed");
  X509* x = X509_new();
  X509_set_version(x, 2);
  const long serial = ++nextSerial;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), static_cast<long>(from.count()));
  X509_gmtime_adj(X509_getm_notAfter(x), static_cast<long>(until.count()));
  X509_set_pubkey(x, key);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(std::string(name).c_str()), -1,
                             -1, 0);
  EVP_PKEY* signer = key;
  EVP_PKEY* issuerKey = nullptr;
  X509* issuerCert = nullptr;
  if (issuer) {
    BIO* kb = BIO_new_mem_buf(issuer->keyPEM.data(), static_cast<int>(issuer->keyPEM.size()));
    issuerKey = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    BIO* cb = BIO_new_mem_buf(issuer->certPEM.data(), static_cast<int>(issuer->certPEM.size()));
    issuerCert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
    signer = issuerKey;
  } else {
    X509_set_issuer_name(x, subject);
  }
  X509_sign(x, signer, EVP_sha256());
  Pair p{certPem(x), keyPem(key), serial};
  X509_free(x);
  X509_free(issuerCert);
  EVP_PKEY_free(issuerKey);
  EVP_PKEY_free(key);
  return p;
}

inline std::chrono::seconds days(int n) {
  return std::chrono::hours(24 * n);
}

// The serial number of the first certificate in a PEM text, or -1.
inline long serialOf(X509* x) {
  return x ? ASN1_INTEGER_get(X509_get0_serialNumber(x)) : -1;
}

}  // namespace dovrel::testcerts

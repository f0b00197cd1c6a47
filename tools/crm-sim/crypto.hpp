// The stand-in's cryptography on OpenSSL: the self-signed certificate for the local host name,
// the Ed25519 release key, SHA-256 of files, Base64, and password hashes for the operators.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace dovrel::crmsim {

// A certificate and its private key as PEM texts, with the certificate's end of validity as
// an RFC 3339 UTC text.
struct CertPair {
  std::string certPem;
  std::string keyPem;
  std::string notAfter;
};

// A fresh EC P-256 key and a certificate for `host` (subject and DNS name), valid for `days`.
Result<CertPair> makeSelfSigned(const std::string& host, int days);

struct PkeyFree {
  void operator()(EVP_PKEY* k) const;
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The Ed25519 private key stored at `path` (PKCS #8 PEM); created with bits 0600, together with
// missing folders (0700), when the file does not exist yet.
Result<Pkey> loadOrCreateSigningKey(const std::filesystem::path& path);

// The raw 32-byte public half, standard Base64 with padding (44 characters).
Result<std::string> publicKeyBase64(EVP_PKEY* key);

// A plain Ed25519 signature (64 bytes) of `message`.
Result<std::string> sign(EVP_PKEY* key, std::string_view message);

struct FileDigest {
  std::string sha256;  // 64 lower-case hex digits
  std::int64_t size = 0;
};
Result<FileDigest> digestFile(const std::filesystem::path& path);

std::string base64(std::string_view bytes);

// Password hashes in the form "pbkdf2-sha256$ITERATIONS$SALTHEX$HASHHEX".
std::string hashPassword(std::string_view password);
bool checkPassword(std::string_view encoded, std::string_view password);

// Compares in time that does not depend on where the texts differ.
bool equalConstantTime(std::string_view a, std::string_view b);

}  // namespace dovrel::crmsim

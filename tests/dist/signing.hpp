// A release key pair made for one test, and releases signed with it.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dist/release.hpp"
#include "dovrel/build_settings.hpp"
#include "util/text.hpp"

namespace dovrel::testkit {

// Signs releases for tests with an Ed25519 key pair that lasts as long as one ReleaseSigner. The
// constructor makes the key and copies its public half into a dist::PublicKey, so a test can check
// signatures against pub(). release() fills in the fields, with the hex SHA-256 and the size taken
// from the body, and calls sign() last, because the signature is made over r.message() and stored
// as base64.
inline std::string base64(std::string_view raw) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes at the end: 64 bytes give 4 * 22 + 1 = 89, and the resize to the returned 88 drops the
  // NUL.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return text::hexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

class ReleaseSigner {
 public:
  ReleaseSigner() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("Ed25519 key generation failed");
    std::size_t len = pub_.bytes.size();
    EVP_PKEY_get_raw_public_key(key_.get(), pub_.bytes.data(), &len);
    pub_.present = true;
  }

  const dist::PublicKey& pub() const { return pub_; }
  std::string pubBase64() const {
    return base64(std::string_view(reinterpret_cast<const char*>(pub_.bytes.data()), 32));
  }

  // The raw 64-byte signature of msg.
  std::string signRaw(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest type must be null for Ed25519, which does its own hashing and works only through
    // the one-shot EVP_DigestSign.
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    sig.resize(len);
    return sig;
  }

  // Signs the release's message in place.
  void sign(dist::Release& r) const { r.Signature = base64(signRaw(r.message())); }

  // A signed release of `body` for this platform, offered at `url`.
  dist::Release release(const std::string& version, const std::string& url,
                        std::string_view body) const {
    dist::Release r;
    r.Platform = build::kPlatform;
    r.Version = version;
    r.URL = url;
    r.SHA256 = sha256Hex(body);
    r.Size = static_cast<std::int64_t>(body.size());
    sign(r);
    return r;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  dist::PublicKey pub_;
};

}  // namespace dovrel::testkit

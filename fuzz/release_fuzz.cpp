// Release records from the server: decoding, the signed text and the signature check.
//
// The input is a JSON release object. A release signed with the fuzzer's own key is also
// built from the decoded fields, so that Verify is exercised past the signature as well as on
// arbitrary signatures; a changed field must then fail the check.
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "common.hpp"
#include "dist/release.hpp"

namespace {

using namespace dovrel;
using dovrel::fuzz::check;

struct Signer {
  EVP_PKEY* key = nullptr;
  dist::PublicKey pub;
  Signer() {
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i)
      seed[i] = static_cast<unsigned char>(i * 7 + 1);
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    std::size_t n = pub.bytes.size();
    if (!key || EVP_PKEY_get_raw_public_key(key, pub.bytes.data(), &n) != 1) std::abort();
    pub.present = true;
  }
  std::string sign(const std::string& msg) const {
    unsigned char sig[64];
    std::size_t n = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) != 1 ||
        EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()),
                       msg.size()) != 1) {
      std::abort();
    }
    EVP_MD_CTX_free(ctx);
    static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < n; i += 3) {
      unsigned v = sig[i] << 16 | (i + 1 < n ? sig[i + 1] << 8 : 0) | (i + 2 < n ? sig[i + 2] : 0);
      out += b64[v >> 18 & 63];
      out += b64[v >> 12 & 63];
      out += i + 1 < n ? b64[v >> 6 & 63] : '=';
      out += i + 2 < n ? b64[v & 63] : '=';
    }
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer signer;
  const auto in = fuzz::bytes(data, size);

  (void)dist::parseKey(in);
  (void)dist::decodeBase64(in);
  (void)dist::Newer(in, "0.2.14");

  // As the manifest's reader reads it.
  const auto j = jsonutil::firstValue(in);
  if (!j) return 0;
  auto r = dist::releaseFromJson(*j);
  if (!r) return 0;

  // Decoding what we encode gives the same record.
  auto back = dist::releaseFromJson(dist::toJson(*r));
  check(back.has_value(), "an encoded release does not decode");
  check(back->Version == r->Version && back->URL == r->URL && back->SHA256 == r->SHA256 &&
            back->Size == r->Size && back->Signature == r->Signature && back->Notes == r->Notes &&
            back->Platform == r->Platform,
        "a release changes on its way through its JSON form");

  (void)r->Verify(signer.pub);
  (void)r->Verify(dist::PublicKey{});
  check(!r->Verify(dist::PublicKey{}).has_value(), "a release verified without a key");

  dist::Release signed_ = *r;
  signed_.Signature = signer.sign(signed_.message());
  if (signed_.Verify(signer.pub)) {
    dist::Release changed = signed_;
    changed.Size += 1;
    check(!changed.Verify(signer.pub), "a changed size kept its signature");
    changed = signed_;
    changed.Version += "1";
    check(!changed.Verify(signer.pub), "a changed version kept its signature");
  }
  return 0;
}

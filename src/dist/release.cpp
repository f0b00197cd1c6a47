/*
 * Decodes, verifies and compares release records. releaseFromJson checks only the JSON types, so a
 * record must pass Release::Verify before its fields are relied on. Verify checks the form of the
 * fields, then the Ed25519 signature over the text that message() builds, with a key from parseKey
 * or buildKey. Newer is separate: it compares version numbers and knows nothing of signatures, so
 * a caller deciding on an update needs both answers.
 */
#include "dist/release.hpp"

#include <openssl/evp.h>

#include <limits>
#include <memory>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace dovrel::dist {
namespace {

// First line of the signed text. Changing it makes signatures over the old text fail.
constexpr std::string_view kHead = "dovrel-desktop/1";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isLowerHex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!isDigit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// Reads a run of digits; a value beyond int64 saturates at its largest value.
std::int64_t readNumber(std::string_view digits) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  for (char c : digits) {
    const int d = c - '0';
    // Tests before multiplying, so n * 10 + d cannot overflow. With n = 922337203685477580, the
    // digit 7 gives exactly the largest value, while 8 lowers the bound to 922337203685477579 and
    // saturates.
    if (n > (kMax - d) / 10) return kMax;
    n = n * 10 + d;
  }
  return n;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (isDigit(c)) return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

const Error& errFormat() {
  static const Error e("sürüm bildirimi biçimi geçersiz");
  return e;
}
const Error& errUrl() {
  static const Error e("sürüm adresi geçersiz");
  return e;
}
const Error& errSignature() {
  static const Error e("sürüm imzası doğrulanamadı");
  return e;
}

bool verifyEd25519(const PublicKey& pub, std::string_view sig, std::string_view msg) {
  // Without a key nothing verifies. An Ed25519 signature is always 64 bytes.
  if (!pub.present || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.bytes.data(), pub.bytes.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument must be null, because Ed25519 does its own hashing and takes the message
  // in one call.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // Only 1 means a valid signature. Errors may be negative, which a plain truth test would take
  // for success.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  std::string in;
  in.reserve(text.size());
  for (char c : text) {
    // Line breaks are dropped so wrapped text decodes; a space or other stray character fails
    // later in base64Value.
    if (c != '\r' && c != '\n') in.push_back(c);
  }
  const Error bad("geçersiz Base64 metni");
  if (in.size() % 4 != 0) return fail(bad);
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = in[i + k];
      int v = 0;
      if (c == '=') {
        // Padding only at the end: "xx==" or "xxx=".
        if (!last || k < 2 || (k == 2 && in[i + 3] != '=')) return fail(bad);
        ++pad;
      } else {
        if (pad > 0) return fail(bad);
        v = base64Value(c);
        if (v < 0) return fail(bad);
      }
      // Four 6-bit values fill 24 bits, and each "=" adds zero bits and drops one output byte.
      // "TWE=" gives 19, 22, 4, 0, the group 0x4D6100, and so the two bytes "Ma".
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    out.push_back(static_cast<char>((group >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xff));
  }
  return out;
}

Result<PublicKey> parseKey(std::string_view base64) {
  PublicKey key;
  // No key is a valid state, not an error: present stays false and Verify then refuses each
  // release.
  if (base64.empty()) return key;
  auto raw = decodeBase64(base64);
  if (!raw || raw->size() != key.bytes.size()) return fail("geçersiz yayın anahtarı");
  std::copy(raw->begin(), raw->end(), key.bytes.begin());
  key.present = true;
  return key;
}

Result<PublicKey> buildKey(std::string_view base64) {
  auto key = parseKey(base64);
  if (key && !key->present) log::line("yayın anahtarı tanımlı değil; güncellemeler kurulmayacak");
  return key;
}

// The exact bytes that are signed, so field order and line breaks must match the signer's. URL and
// Notes are not covered; the file itself is tied in by hash and size.
std::string Release::message() const {
  std::string head(kHead);
  if (!Platform.empty()) head += "/" + Platform;
  return fmt::format("{}\n{}\n{}\n{}", head, Version, text::asciiLower(SHA256), Size);
}

Status Release::Verify(const PublicKey& pub) const {
  // Only plain three-number versions pass, so "1.2.0-rc1" is refused here. The hash must already
  // be lower case.
  if (!parts(Version).ok || !isLowerHex(SHA256) || Size < 1 || Size > kMaxReleaseSize) {
    return fail(errFormat());
  }
  if (!URL.starts_with("https://") && !URL.starts_with("http://")) return fail(errUrl());
  auto sig = decodeBase64(Signature);
  if (!sig || !verifyEd25519(pub, *sig, message())) return fail(errSignature());
  return {};
}

Error decodeError(std::string_view where, std::string_view kind) {
  return Error(fmt::format("bildirim verisi çözülemedi: \"{}\" {} değil", where, kind));
}

Result<Release> releaseFromJson(const jsonutil::Json& j) {
  Release r;
  if (!j.is_object() && !j.is_null()) return fail(decodeError("update", "nesne"));
  // A null gives a blank release, which Verify refuses for its empty version.
  if (j.is_null()) return r;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"version", &r.Version},
                          {"url", &r.URL},
                          {"sha256", &r.SHA256},
                          {"signature", &r.Signature},
                          {"notes", &r.Notes},
                          {"platform", &r.Platform}}) {
    if (!jsonutil::readField(j, key, *out)) {
      return fail(decodeError(std::string("update.") + key, "metin"));
    }
  }
  if (!jsonutil::readField(j, "size", r.Size)) return fail(decodeError("update.size", "tam sayı"));
  return r;
}

// Uses the keys releaseFromJson reads, so a record written and read back yields the same signed
// text.
jsonutil::Json toJson(const Release& r) {
  jsonutil::Object j;
  j["version"] = r.Version;
  j["url"] = r.URL;
  j["sha256"] = r.SHA256;
  j["size"] = r.Size;
  j["signature"] = r.Signature;
  if (!r.Notes.empty()) j["notes"] = r.Notes;
  if (!r.Platform.empty()) j["platform"] = r.Platform;
  return j;
}

VersionParts parts(std::string_view v) {
  VersionParts out;
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t end = start;
    while (end < v.size() && isDigit(v[end]))
      ++end;
    if (end == start) return {};
    const bool last = i == 2;
    if (last ? end != v.size() : (end >= v.size() || v[end] != '.')) return {};
    out.n[static_cast<std::size_t>(i)] = readNumber(v.substr(start, end - start));
    start = end + 1;
  }
  out.ok = true;
  return out;
}

// Accepts a plain version or one with a suffix, split at the first dash: "1.2.0-rc.1" gives 1, 2,
// 0 with pre set. An empty suffix, as in "1.2.0-", is unusable.
PreVersionParts partsPre(std::string_view v) {
  if (auto p = parts(v); p.ok) return {p.n, false, true};
  const auto dash = v.find('-');
  if (dash == std::string_view::npos || dash + 1 == v.size()) return {};
  for (char c : v.substr(dash + 1)) {
    const bool ok =
        isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    if (!ok) return {};
  }
  auto p = parts(v.substr(0, dash));
  if (!p.ok) return {};
  return {p.n, true, true};
}

// The two sides differ: `a` must be a plain version, while `b` may be a pre-release. An unusable
// `b` loses to any valid `a`.
bool Newer(std::string_view a, std::string_view b) {
  const auto pa = parts(a);
  if (!pa.ok) return false;
  const auto pb = partsPre(b);
  if (!pb.usable) return true;
  for (std::size_t i = 0; i < 3; ++i) {
    // The first differing number decides, compared by value, so 1.10.0 is newer than 1.9.0.
    if (pa.n[i] != pb.n[i]) return pa.n[i] > pb.n[i];
  }
  // With equal numbers, 1.2.0 is newer than 1.2.0-rc1 but not than 1.2.0.
  return pb.pre;
}

// Puts the version in the name unchecked. One that parts accepts holds only digits and dots, so it
// cannot add a path separator.
std::string releaseFileName(std::string_view version) {
#ifdef _WIN32
  return fmt::format("Dovrel-{}.exe", version);
#else
  return fmt::format("Dovrel-{}", version);
#endif
}

}  // namespace dovrel::dist

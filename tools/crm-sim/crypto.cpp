/*
 * Wraps OpenSSL so that callers deal only in PEM texts, raw byte strings and Result values.
 * Signing starts from loadOrCreateSigningKey, whose Pkey is then lent as a plain pointer to sign
 * and publicKeyBase64, which do not free it. Certificates get a new key at each call and share
 * nothing with the signing key. Password hashes carry their own round count and salt, so
 * checkPassword needs only the encoded text and the candidate. Failures are mostly reported
 * through sslError, which also empties OpenSSL's per-thread error queue for the next call.
 */
#include "crypto.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "util/files.hpp"
#include "util/text.hpp"

namespace dovrel::crmsim {

namespace {

// Reports the oldest queued OpenSSL error, usually the root cause, then drops the rest so that a
// later, unrelated failure cannot show a stale reason. With an empty queue the text is just
// `what`.
std::string sslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return std::string(what) + (code != 0 ? std::string(": ") + buf : std::string());
}

// Deleters for std::unique_ptr, so that the many early returns below release what they hold.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Copies the bytes out, because the pointer belongs to the BIO and dies with it.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// A DNS name of letters, digits, dots and hyphens: what may go into the certificate.
bool plainHostName(const std::string& host) {
  // 253 characters is the longest a DNS name can be in text form.
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The value is read in OpenSSL's configuration syntax, where a comma starts another item. The
// certificate stores its own copy of the extension, so the local one is still freed here; -1
// appends it at the end.
bool addExt(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(
      X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str()));
  return ext && X509_add_ext(x, ext.get(), -1) == 1;
}

}  // namespace

void PkeyFree::operator()(EVP_PKEY* k) const {
  EVP_PKEY_free(k);
}

Result<CertPair> makeSelfSigned(const std::string& host, int days) {
  // Must come first: the host is pasted into the "DNS:" extension text, where a comma or colon
  // would be read as syntax instead of as part of the name.
  if (!plainHostName(host)) return fail("sertifika için geçersiz sunucu adı: " + text::quote(host));
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return fail(sslError("sertifika anahtarı üretilemedi"));
  std::unique_ptr<X509, X509Free> x(X509_new());
  if (!x) return fail(sslError("sertifika oluşturulamadı"));

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail(sslError("rastgele seri numarası yok"));
  // Clears the top bit, so the serial has at most 127 bits and its DER form needs no extra leading
  // zero byte to stay positive: a first byte of 0xff becomes 0x7f.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialOk = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) != nullptr;
  BN_free(bn);

  // This name is owned by the certificate, so adding the CN entry below edits the subject in
  // place.
  X509_NAME* name = X509_get_subject_name(x.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  // The chain stops at the first failed step. Version 2 means X.509 v3, which extensions require.
  // The start lies an hour back, so a clock running slightly behind still accepts the certificate;
  // 90 days become 7,776,000 seconds for the end. The issuer is copied from the subject only after
  // CN is in it, and signing comes last because the signature covers everything set before.
  const bool ok =
      serialOk && X509_set_version(x.get(), 2) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(days) * 86400L) != nullptr &&
      X509_set_pubkey(x.get(), key.get()) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1,
                                 0) == 1 &&
      X509_set_issuer_name(x.get(), name) == 1 &&
      addExt(x.get(), &ctx, NID_subject_alt_name, "DNS:" + host) &&
      addExt(x.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE") &&
      addExt(x.get(), &ctx, NID_key_usage, "critical,digitalSignature") &&
      addExt(x.get(), &ctx, NID_ext_key_usage, "serverAuth") &&
      X509_sign(x.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return fail(sslError("sertifika imzalanamadı"));

  std::unique_ptr<BIO, BioFree> certBio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioFree> keyBio(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key text is unencrypted PEM.
  if (!certBio || !keyBio || PEM_write_bio_X509(certBio.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    return fail(sslError("sertifika yazılamadı"));
  }
  // Reads the end date back from the certificate, so the reported text matches what was actually
  // signed.
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(x.get()), &tm) != 1) {
    return fail(sslError("sertifika bitiş tarihi okunamadı"));
  }
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return CertPair{bioText(certBio.get()), bioText(keyBio.get()), when};
}

// An existing file is loaded and never replaced, even when it holds something else; a key is
// generated only when the file is absent. Replacing it would make signatures from the old key fail
// against the new public half.
Result<Pkey> loadOrCreateSigningKey(const std::filesystem::path& path) {
  auto read = files::read(path);
  if (read) {
    // The BIO reads straight from the buffer in `read` without copying, so that buffer has to
    // outlive it.
    std::unique_ptr<BIO, BioFree> bio(
        BIO_new_mem_buf(read->data(), static_cast<int>(read->size())));
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
      ERR_clear_error();
      return fail("yayın anahtarı okunamadı (Ed25519 PEM değil): " + path.string());
    }
    return key;
  }
  // Only a missing file leads on to creation. Another error, such as denied permission, may hide a
  // key that exists.
  if (read.error().errnum != ENOENT) return fail(read.error().error);

  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return fail(sslError("yayın anahtarı üretilemedi"));
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(sslError("yayın anahtarı yazılamadı"));
  }
  const std::string pem = bioText(bio.get());
  if (path.has_parent_path()) {
    if (auto made = files::makeDirs(path.parent_path()); !made) return fail(made.error());
  }
  // Created exclusively: when another process made the key meanwhile, that one is used.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return loadOrCreateSigningKey(path);
    return fail(files::osErrorText("open", path, errno));
  }
  // write may accept fewer bytes than asked, so the loop resumes at `done`; an interrupted call is
  // simply repeated. After a real error the partial file is removed, or the next start would find
  // a broken key and refuse it. errno is saved first because close and unlink can change it.
  std::size_t done = 0;
  while (done < pem.size()) {
    const ssize_t n = ::write(fd, pem.data() + done, pem.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return fail(files::osErrorText("write", path, err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return key;
}

Result<std::string> publicKeyBase64(EVP_PKEY* key) {
  unsigned char raw[32];
  // Goes in as the buffer's capacity and comes back as the key's length; a key type with another
  // length is refused.
  std::size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != sizeof raw) {
    return fail(sslError("açık anahtar okunamadı"));
  }
  return base64(std::string_view(reinterpret_cast<const char*>(raw), len));
}

// No digest is named, because Ed25519 does its own hashing and takes the message in one call
// instead of in pieces.
Result<std::string> sign(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  unsigned char sig[64];
  std::size_t len = sizeof sig;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    return fail(sslError("imza atılamadı"));
  }
  return std::string(reinterpret_cast<const char*>(sig), len);
}

Result<FileDigest> digestFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(files::osErrorText("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return fail(sslError("özet hesaplanamadı"));
  }
  std::vector<char> buf(1 << 16);
  FileDigest out;
  // The last read usually comes up short and sets the fail state, yet its bytes still count, so
  // gcount decides. A file of 150,000 bytes is taken as 65,536, 65,536 and 18,928. An empty file
  // gives size 0 and the digest of no data.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::streamsize n = in.gcount();
    if (n <= 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
    out.size += n;
  }
  // End of file also ends the loop; only bad() tells a real read error apart from it.
  if (in.bad()) return fail(files::osErrorText("read", path, errno));
  unsigned char digest[32];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(md.get(), digest, &dlen);
  out.sha256 = text::hexLower(std::string_view(reinterpret_cast<const char*>(digest), dlen));
  return out;
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. Five bytes need 8 + 1 = 9; the resize below then cuts the NUL off.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {

// Written into each new hash. Changing it leaves stored hashes valid, since they are checked with
// their own count.
constexpr int kPasswordRounds = 60000;

std::string pbkdf2(std::string_view password, std::string_view salt, int rounds) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), rounds, EVP_sha256(), sizeof out, out);
  return text::hexLower(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

// Accepts just the lower-case digits that hexLower writes: "0a" gives the byte 10, while "0A", an
// odd length or another character gives an empty result, which checkPassword treats as failure.
std::string unhex(std::string_view hex) {
  std::string out;
  if (hex.size() % 2 != 0) return out;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

// The raw 16 salt bytes go into the derivation, while the text stores them as 32 hex digits;
// checkPassword has to undo that before deriving again.
std::string hashPassword(std::string_view password) {
  unsigned char salt[16];
  RAND_bytes(salt, sizeof salt);
  const std::string s(reinterpret_cast<const char*>(salt), sizeof salt);
  return "pbkdf2-sha256$" + std::to_string(kPasswordRounds) + "$" + text::hexLower(s) + "$" +
         pbkdf2(password, s, kPasswordRounds);
}

bool checkPassword(std::string_view encoded, std::string_view password) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = encoded.find('$', start);
    parts.push_back(encoded.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() != 4 || parts[0] != "pbkdf2-sha256") return false;
  int rounds = 0;
  for (char c : parts[1]) {
    // The limit is tested before the multiplication, so the value stays at or below 100,000,009
    // and fits an int. An empty field leaves 0 and is refused below.
    if (c < '0' || c > '9' || rounds > 10'000'000) return false;
    rounds = rounds * 10 + (c - '0');
  }
  const std::string salt = unhex(parts[2]);
  if (rounds <= 0 || salt.empty()) return false;
  // The two sides are compared as hex text, so a stored hash in upper case would not match.
  return equalConstantTime(pbkdf2(password, salt, rounds), parts[3]);
}

// Differing lengths return at once, so only the contents are hidden by the timing, not the length.
bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace dovrel::crmsim

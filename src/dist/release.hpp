// Signed releases: the release record, the text its signature covers, the checks on it, version
// comparison, and the download that turns a verified release into an executable file.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/json.hpp"

#include "util/context.hpp"
#include "util/error.hpp"

namespace dovrel::dist {

// The release public key (raw Ed25519, 32 bytes). A key that is not present verifies nothing:
// every release is refused.
struct PublicKey {
  std::array<unsigned char, 32> bytes{};
  bool present = false;
};

// Decodes the release key from its build setting (standard Base64 with padding, 44 characters).
// An empty text gives a key that is not present; anything that is not 32 bytes of Base64 gives
// "geçersiz yayın anahtarı".
Result<PublicKey> parseKey(std::string_view base64);

// The key of this build, decoded once at start: parseKey, and a log line when no key is set
// (updates are then refused). An invalid key is an error that start-up treats as fatal.
Result<PublicKey> buildKey(std::string_view base64);

// Standard Base64 with padding; line breaks are skipped.
Result<std::string> decodeBase64(std::string_view text);

struct Release {
  std::string Version;
  std::string URL;
  std::string SHA256;
  std::int64_t Size = 0;
  std::string Signature;
  std::string Notes;     // "notes", left out when empty
  std::string Platform;  // "platform", left out when empty; signed when present

  // The signed text: head, version, lower-case digest and size on four lines.
  std::string message() const;
  // Format, address and signature checks, first failure wins.
  Status Verify(const PublicKey& pub) const;
};

inline constexpr std::int64_t kMaxReleaseSize = 200LL * 1048576;

// Decodes a release object (keys without regard to letter case; unknown keys ignored).
Result<Release> releaseFromJson(const jsonutil::Json& j);

// The error for a value of the server's records that has the wrong type: `where` names the
// field ("update.size"), `kind` what it should be ("tam sayı").
Error decodeError(std::string_view where, std::string_view kind);
jsonutil::Json toJson(const Release& r);

struct VersionParts {
  std::array<std::int64_t, 3> n{};
  bool ok = false;  // a plain version: three runs of digits separated by dots
};
struct PreVersionParts {
  std::array<std::int64_t, 3> n{};
  bool pre = false;     // a plain version with a pre-release suffix
  bool usable = false;  // plain or pre-release
};

VersionParts parts(std::string_view v);
PreVersionParts partsPre(std::string_view v);

// True when the candidate `a` (a plain version) is newer than the running version `b`.
bool Newer(std::string_view a, std::string_view b);

inline constexpr std::chrono::milliseconds kDownloadTimeout{600000};

// The file name of a downloaded release executable.
std::string releaseFileName(std::string_view version);

// Verifies the release, downloads it into `dir` under a temporary name, checks its size and
// SHA-256 and renames it to its final name (mode 0755). Gives the final path. Nothing is left
// under either name on failure.
Result<std::filesystem::path> Download(const Context& ctx, const Release& release,
                                       const PublicKey& pub, const std::filesystem::path& dir,
                                       std::chrono::milliseconds timeout = kDownloadTimeout);

}  // namespace dovrel::dist

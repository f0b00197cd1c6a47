// The distribution manifest: what the CRM server hands to a paired installation (managed
// settings, optionally a release and a certificate for the local host name).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

#include "config/config.hpp"
#include "dist/release.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace dovrel::dist {

struct CertBundle {
  std::string Cert;      // "cert": PEM, the leaf first
  std::string Key;       // "key": PEM private key
  std::string NotAfter;  // "not_after": the server's word on the expiry; not used
};

struct Manifest {
  config::Managed Config;          // "config"; absent means the empty record
  std::optional<Release> Update;   // "update"; absent or null means none
  std::optional<CertBundle> Cert;  // "cert"; absent or null means none
};

// The server answered and refused.
struct FetchError {
  long Status = 0;
  std::string Code;
  std::string Message;

  // "bildirim reddedildi (HTTP %d %s): %s"
  std::string text() const;
};

// Why a fetch gave no manifest: `refusal` is set when the server refused (then `error` carries
// the refusal's text); otherwise no usable answer came and `error` says why.
struct FetchFailure {
  Error error;
  std::optional<FetchError> refusal;

  const std::string& text() const { return error.text(); }
};

inline constexpr std::chrono::milliseconds kFetchTimeout{20000};
inline constexpr std::size_t kManifestLimit = 1 << 20;

// POST baseURL + "/embed/desktop/manifest" with the session's credentials.
std::expected<Manifest, FetchFailure> Fetch(const Context& ctx, std::string_view baseURL,
                                            std::string_view token, std::string_view uniq,
                                            bool wantCert, std::string_view version);

// The "data" of a success answer; anything but an object (null and absent included) is an
// error.
Result<Manifest> manifestFromJson(const jsonutil::Json& data);

// The request body (members in the order the server documents them).
std::string manifestRequest(std::string_view token, std::string_view uniq, bool wantCert,
                            std::string_view version);

}  // namespace dovrel::dist

// The saved operator session: one secret in the desktop's credential store holding the
// session as compact JSON, so that a pairing survives restarts without a plain file.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "session/record.hpp"
#include "util/error.hpp"

namespace dovrel::session {

inline constexpr const char* kService = "Dovrel Desktop";
inline constexpr const char* kUser = "operator-session";
// The item's name: service and user joined by a colon.
inline constexpr const char* kTarget = "Dovrel Desktop:operator-session";
// The largest secret the credential store takes.
inline constexpr std::size_t kMaxSecret = 2560;

// One secret under the fixed name in the platform's credential store.
class Backend {
 public:
  virtual ~Backend() = default;
  // The stored bytes, or nothing when no secret is stored.
  virtual Result<std::optional<std::string>> read() = 0;
  // Stores the bytes, replacing an existing secret.
  virtual Status write(const std::string& secret) = 0;
  // Removes the secret; removing nothing succeeds.
  virtual Status remove() = 0;
  // Whether a secret can be stored now: a locked store is asked to unlock (which may ask the
  // user), and one that stays locked or does not answer gives the reason.
  virtual Status ready() { return {}; }
};

// The platform's store: the Secret Service on Linux, the Credential Manager on Windows.
Backend& platformBackend();

// The saved session. Nothing and no error: no usable session is saved (none, corrupt or
// without a token; a corrupt secret is left where it is).
Result<std::optional<Session>> Load(Backend& store = platformBackend());
// Saves the session as compact JSON; one too big for the store is refused before it is called.
Status Save(const Session& s, Backend& store = platformBackend());
// Removes the saved session; clearing nothing succeeds.
Status Clear(Backend& store = platformBackend());
// Whether a new session could be saved now (see Backend::ready).
Status Ready(Backend& store = platformBackend());

}  // namespace dovrel::session

/*
 * Keeps the session as JSON text in a backend, which the caller may replace.
 */
#include "session/store.hpp"

#include <fmt/format.h>

#include "util/json.hpp"

namespace dovrel::session {

Result<std::optional<Session>> Load(Backend& store) {
  auto secret = store.read();
  // A store that cannot be read is an error, unlike an empty one, so the caller does not take it
  // for a missing pairing.
  if (!secret) return std::unexpected(secret.error());
  if (!*secret) return std::nullopt;
  const auto j = jsonutil::parse(**secret, jsonutil::KeyOrder::sorted);
  if (!j) return std::nullopt;
  auto s = sessionFromJson(*j);
  if (!s || s->Token.empty()) return std::nullopt;
  return *s;
}

Status Save(const Session& s, Backend& store) {
  const std::string secret = jsonutil::compact(toJson(s));
  // Counts the bytes of the JSON, not of the token: 2560 passes, 2561 is refused.
  if (secret.size() > kMaxSecret) {
    return fail(fmt::format("oturum bilgisi kimlik deposu için çok büyük ({} bayt, en çok {})",
                            secret.size(), kMaxSecret));
  }
  return store.write(secret);
}

Status Clear(Backend& store) {
  return store.remove();
}

Status Ready(Backend& store) {
  return store.ready();
}

}  // namespace dovrel::session

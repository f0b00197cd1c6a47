#include "session/store.hpp"

#include <fmt/format.h>

#include "util/json.hpp"

namespace dovrel::session {

Result<std::optional<bridge::Session>> Load(Backend& store) {
  auto secret = store.read();
  if (!secret) return std::unexpected(secret.error());
  if (!*secret) return std::nullopt;
  const auto j = nlohmann::json::parse(**secret, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  auto s = bridge::sessionFromJson(j);
  if (!s || s->Token.empty()) return std::nullopt;
  return *s;
}

Status Save(const bridge::Session& s, Backend& store) {
  const std::string secret = jsonutil::compact(bridge::toJson(s));
  if (secret.size() > kMaxSecret) {
    return fail(fmt::format("oturum bilgisi kimlik deposu için çok büyük ({} bayt, en çok {})",
                            secret.size(), kMaxSecret));
  }
  return store.write(secret);
}

Status Clear(Backend& store) {
  return store.remove();
}

}  // namespace dovrel::session

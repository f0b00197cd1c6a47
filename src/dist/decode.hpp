// Strict member readers for the records the server sends: keys match without regard to ASCII
// letter case, unknown keys and null values are ignored, a value of the wrong type is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/error.hpp"
#include "util/json.hpp"

namespace dovrel::dist::decode {

inline Error typeError(std::string_view where, std::string_view kind) {
  return Error(fmt::format("bildirim verisi çözülemedi: \"{}\" {} değil", where, kind));
}

inline Status text(const nlohmann::json& obj, std::string_view key, std::string& out,
                   std::string_view where) {
  const auto* v = jsonutil::field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return fail(typeError(where, "metin"));
  out = v->get<std::string>();
  return {};
}

inline Status integer(const nlohmann::json& obj, std::string_view key, std::int64_t& out,
                      std::string_view where) {
  const auto* v = jsonutil::field(obj, key);
  if (!v || v->is_null()) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return {};
  }
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= INT64_MAX) {
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return {};
  }
  return fail(typeError(where, "tam sayı"));
}

// An object value (or null) is required where a record is expected.
inline Status object(const nlohmann::json& v, std::string_view where) {
  if (v.is_object() || v.is_null()) return {};
  return fail(typeError(where, "nesne"));
}

}  // namespace dovrel::dist::decode

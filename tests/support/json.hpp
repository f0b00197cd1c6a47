// JSON in tests: the program's own values and a few short ways to read them.
#pragma once

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace dovrel::testkit {

using jsonutil::Json;

// The document in `text`, or nothing when it is not JSON.
inline std::optional<Json> tryParse(std::string_view text) {
  boost::json::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  return v;
}

// The document in `text`; null when it is not JSON.
inline Json parse(std::string_view text) {
  return tryParse(text).value_or(Json());
}

// A value as the bridge writes it: compact, the keys of every object in byte order.
inline std::string dump(const Json& v) {
  std::string out;
  jsonutil::messageTo(out, v);
  return out;
}

// The member `key` of an object, or a null value.
inline const Json& member(const Json& v, std::string_view key) {
  return jsonutil::at(v, key);
}

// The text under `key`, or `otherwise` when the value is absent or no text.
inline std::string text(const Json& v, std::string_view key, std::string otherwise = "") {
  const auto& m = member(v, key);
  return m.is_string() ? jsonutil::text(m.get_string()) : otherwise;
}

// A text value's text; empty for any other value.
inline std::string text(const Json& v) {
  return v.is_string() ? jsonutil::text(v.get_string()) : std::string();
}

// Whether an object has the member `key`.
inline bool has(const Json& v, std::string_view key) {
  return v.is_object() && v.get_object().contains(key);
}

}  // namespace dovrel::testkit

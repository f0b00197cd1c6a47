/*
 * Turns JSON text into a document and copies single values out of it into typed fields. parse
 * converts the library's exceptions into error results, while the readers report a wrong type as
 * false, which leaves the caller free to go on with other fields. typeError words the message for
 * such a field.
 */
#include "config/decode.hpp"

#include <fmt/format.h>

#include <limits>

#include "util/text.hpp"

namespace dovrel::config::decode {

Result<Json> parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    return fail(fmt::format("geçersiz JSON ({}. bayt)", e.byte));
  } catch (const Json::exception& e) {
    return fail(fmt::format("geçersiz JSON ({})", e.what()));
  }
}

bool readText(const Json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool readList(const Json& v, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  if (!v.is_array()) return false;
  bool ok = true;
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    std::string item;
    // The element is read before ok is tested, so one bad element does not stop the later ones
    // from being read.
    ok = readText(e, item) && ok;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return ok;
}

bool readInt(const Json& v, std::int64_t& out) {
  if (v.is_null()) return true;
  // The library counts unsigned numbers as integers too, so they are excluded here and
  // range-checked below: 9223372036854775808 is refused, not wrapped to a negative.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

bool readBool(const Json& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

Error typeError(std::string_view key, std::string_view kind) {
  return Error(fmt::format("{} alanı {} olmalı", text::quote(key), kind));
}

}  // namespace dovrel::config::decode

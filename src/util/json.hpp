// JSON helpers and the one family of field readers every module decodes with.
//
// Records are decoded leniently: keys match without regard to ASCII letter case (the last
// matching key wins) and unknown keys are ignored. The readers share one rule: an absent key
// or a null value is no value and leaves `out` as it was (a null list empties it); a value of
// the wrong type makes the reader give false. What a caller does with a false (an error with
// its own wording, or the empty value) is the caller's.
#pragma once

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/text.hpp"

namespace dovrel::jsonutil {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Where the byte at offset `byte` (counted from 1, as the parser reports it) stands in `text`,
// as "satır L, sütun C": lines counted from 1, columns in characters from 1.
std::string position(std::string_view text, std::size_t byte);

// The parsed document, or an error that tells where the text stops being JSON.
template <class J = Json>
Result<J> parse(std::string_view text) {
  try {
    return J::parse(text);
  } catch (const typename J::parse_error& e) {
    return fail("geçersiz JSON (" + position(text, e.byte) + ")");
  } catch (const typename J::exception& e) {
    return fail(std::string("geçersiz JSON (") + e.what() + ")");
  }
}

// The first JSON value of `body`; what follows it is not read. Nothing when the text does not
// start with a whole JSON value.
std::optional<Json> firstValue(const std::string& body);

// The value under `key` (matched without regard to ASCII case), or nullptr.
template <class J>
const J* field(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const std::string want = text::asciiLower(key);
  const J* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == want.size() && text::asciiLower(k) == want) found = &*it;
  }
  return found;
}

// The value under exactly `key` (letter case counts), or a null value when `obj` is not an
// object or lacks the key.
template <class J>
const J& at(const J& obj, std::string_view key) {
  static const J null;
  if (!obj.is_object()) return null;
  const auto& members = obj.template get_ref<const typename J::object_t&>();
  const auto it = members.find(std::string(key));
  return it == members.end() ? null : it->second;
}

// ---- value readers ----

template <class J>
bool read(const J& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.template get_ref<const std::string&>();
  return true;
}

template <class J>
bool read(const J& v, bool& out) {
  if (v.is_null()) return true;
  if (!v.is_boolean()) return false;
  out = v.template get<bool>();
  return true;
}

// Any JSON number.
template <class J>
bool read(const J& v, double& out) {
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  out = v.template get<double>();
  return true;
}

// Whole numbers from a JSON integer in the signed 64-bit range. Fractions decides whether a
// float with no fractional part (42.0) in that range counts too.
enum class Fractions { refused, wholeAccepted };

template <class J>
bool read(const J& v, std::int64_t& out, Fractions f = Fractions::refused) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.template get<std::int64_t>();
    return true;
  }
  if (v.is_number_float() && f == Fractions::wholeAccepted) {
    const double d = v.template get<double>();
    // -2^63 is the lowest value in range, 2^63 the first one past it.
    if (d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return false;
    }
    out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}

// A list of texts. A list element of the wrong type becomes the empty text (and the reader
// gives false); a value that is not a list leaves `out` unchanged.
template <class J>
bool read(const J& v, std::vector<std::string>& out) {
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
    ok = read(e, item) && ok;
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return ok;
}

// ---- field readers ----

// Reads the field `key` (letter case ignored) of `obj` into `out`; an absent key is no value.
template <class J, class T, class... Options>
bool readField(const J& obj, std::string_view key, T& out, Options... options) {
  const J* v = field(obj, key);
  return v == nullptr || read(*v, out, options...);
}

// ---- writing ----

// Two-space indentation, no final newline; non-ASCII kept as UTF-8.
template <class J>
std::string pretty(const J& j) {
  return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

template <class J>
std::string compact(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

namespace detail {

// What the library's serializer writes for `j` alone: the rare values whose text is its own
// (doubles, strings that are not UTF-8, binary values).
template <class J>
void libraryCompactTo(std::string& out, const J& j) {
  nlohmann::detail::serializer<J> s(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                    nlohmann::detail::error_handler_t::replace);
  s.dump(j, false, false, 0);
}

// A string as the library's serializer writes it (quotes, the short escapes, other control
// characters as six-character escapes in lower-case hex, everything else as it is), when it is
// UTF-8; false when it is not.
inline bool quotedTo(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto start = out.size();
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet written
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const auto [r, n] = text::decodeRune(s, i);
      if (r == U'\uFFFD' && n == 1) {
        out.resize(start);
        return false;
      }
      i += n;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run, i - run);
    run = ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(u, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  return true;
}

template <class J>
void stringTo(std::string& out, const std::string& s) {
  if (!quotedTo(out, s)) libraryCompactTo(out, J(s));
}

}  // namespace detail

// As compact, appended to `out` (whose room is kept and used): the same text, written in one
// pass without the library's serializer for all but doubles and text that is not UTF-8.
template <class J>
void compactTo(std::string& out, const J& j) {
  using V = typename J::value_t;
  switch (j.type()) {
    case V::null:
      out += "null";
      return;
    case V::boolean:
      out += j.template get<bool>() ? "true" : "false";
      return;
    case V::number_integer:
    case V::number_unsigned: {
      char digits[24];
      const auto r = j.type() == V::number_integer
                         ? std::to_chars(digits, digits + sizeof digits,
                                         j.template get<typename J::number_integer_t>())
                         : std::to_chars(digits, digits + sizeof digits,
                                         j.template get<typename J::number_unsigned_t>());
      out.append(digits, r.ptr);
      return;
    }
    case V::string:
      detail::stringTo<J>(out, j.template get_ref<const typename J::string_t&>());
      return;
    case V::array: {
      out += '[';
      bool first = true;
      for (const auto& v : j.template get_ref<const typename J::array_t&>()) {
        if (!first) out += ',';
        first = false;
        compactTo(out, v);
      }
      out += ']';
      return;
    }
    case V::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : j.template get_ref<const typename J::object_t&>()) {
        if (!first) out += ',';
        first = false;
        detail::stringTo<J>(out, k);
        out += ':';
        compactTo(out, v);
      }
      out += '}';
      return;
    }
    default:  // doubles, binary values, the discarded value
      detail::libraryCompactTo(out, j);
  }
}

// An object of the given keys and values, each value moved or copied into place once. A braced
// list ({{"k", v}, ...}) makes every pair an array first and copies each value twice over.
template <class J = Json>
void putAll(typename J::object_t&) {}

template <class J = Json, class V, class... Rest>
void putAll(typename J::object_t& o, std::string_view k, V&& v, Rest&&... rest) {
  o.insert_or_assign(std::string(k), J(std::forward<V>(v)));
  putAll<J>(o, std::forward<Rest>(rest)...);
}

template <class J = Json, class... KV>
J object(KV&&... kv) {
  static_assert(sizeof...(KV) % 2 == 0, "keys and values in pairs");
  J j(J::value_t::object);
  putAll<J>(j.template get_ref<typename J::object_t&>(), std::forward<KV>(kv)...);
  return j;
}

}  // namespace dovrel::jsonutil

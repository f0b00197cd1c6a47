// JSON values (Boost.JSON), the one family of field readers every module decodes with, and the
// writers of messages and settings files.
//
// Records are decoded leniently: keys match without regard to ASCII letter case (the last
// matching key wins) and unknown keys are ignored. The readers share one rule: an absent key
// or a null value is no value and leaves `out` as it was (a null list empties it); a value of
// the wrong type makes the reader give false. What a caller does with a false (an error with
// its own wording, or the empty value) is the caller's.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace dovrel::jsonutil {

using Json = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// ---- reading ----

// Where the byte at offset `byte` (counted from 1) stands in `text`, as "satır L, sütun C":
// lines counted from 1, columns in characters from 1.
std::string position(std::string_view text, std::size_t byte);

// The order of an object's members in a document read: as the text has them, or in the byte
// order of their keys (the order in which the lenient readers of the gateway's answers and of
// the stored session have always met keys that differ only in letter case).
enum class KeyOrder { asWritten, sorted };

// The whole document in `text` (RFC 8259 strictly: no comments, text that is not UTF-8 refused;
// a UTF-8 byte order mark at the start is skipped; after the value only white space, up to the
// end or to a NUL byte), or an error that tells where the text stops being JSON.
Result<Json> parse(std::string_view text, KeyOrder order = KeyOrder::asWritten);

// The first JSON value of `body`, read as parse reads it, with its keys sorted; what follows
// it is not read. Nothing when the text does not start with a whole JSON value.
std::optional<Json> firstValue(std::string_view body);

// A message from outside: the document in `text` as parse reads it, except that bytes that are
// not UTF-8 inside strings become U+FFFD, each on its own. Nothing when it is not JSON or nests
// arrays and objects deeper than `maxDepth` (what follows a NUL byte that ends it counts too).
std::optional<Json> readDocument(std::string_view text, std::size_t maxDepth);

// The deepest nesting of arrays and objects in `s`, counted by their brackets outside strings,
// whether or not `s` is JSON.
std::size_t nesting(std::string_view s);

// The value under `key` (matched without regard to ASCII case, the last match winning), or
// nullptr.
const Json* field(const Json& obj, std::string_view key);

// The value under exactly `key` (letter case counts), or a null value when `obj` is not an
// object or lacks the key.
const Json& at(const Json& obj, std::string_view key);

// The text of a JSON string.
inline std::string text(const boost::json::string& s) {
  return std::string(s.data(), s.size());
}

// ---- value readers ----

bool read(const Json& v, std::string& out);
bool read(const Json& v, bool& out);
// Any JSON number.
bool read(const Json& v, double& out);

// Whole numbers from a JSON integer in the signed 64-bit range. Fractions decides whether a
// float with no fractional part (42.0) in that range counts too.
enum class Fractions { refused, wholeAccepted };
bool read(const Json& v, std::int64_t& out, Fractions f = Fractions::refused);

// A list of texts. A list element of the wrong type becomes the empty text (and the reader
// gives false); a value that is not a list leaves `out` unchanged.
bool read(const Json& v, std::vector<std::string>& out);

// ---- field readers ----

// Reads the field `key` (letter case ignored) of `obj` into `out`; an absent key is no value.
template <class T, class... Options>
bool readField(const Json& obj, std::string_view key, T& out, Options... options) {
  const Json* v = field(obj, key);
  return v == nullptr || read(*v, out, options...);
}

// ---- writing ----

// A settings file's text: members in their order, two-space indentation, no final newline;
// non-ASCII kept as UTF-8.
std::string pretty(const Json& j);

// The same on one line, with no space between the parts.
std::string compact(const Json& j);

// A message's text, appended to `out` (whose room is kept and used): as compact, but with the
// members of every object in the byte order of their keys.
void messageTo(std::string& out, const Json& j);

// ---- building ----

// A list of texts.
Json list(const std::vector<std::string>& items);

// An object of the given keys and values, in that order, each value moved or copied into place
// once.
inline void putAll(Object&) {}

template <class V, class... Rest>
void putAll(Object& o, std::string_view k, V&& v, Rest&&... rest) {
  o.insert_or_assign(k, Json(std::forward<V>(v)));
  putAll(o, std::forward<Rest>(rest)...);
}

template <class... KV>
Json object(KV&&... kv) {
  static_assert(sizeof...(KV) % 2 == 0, "keys and values in pairs");
  Object o;
  o.reserve(sizeof...(KV) / 2);
  putAll(o, std::forward<KV>(kv)...);
  return Json(std::move(o));
}

}  // namespace dovrel::jsonutil

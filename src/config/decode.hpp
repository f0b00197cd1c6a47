// Decoding of the settings files: JSON text into records, keys matched without regard to
// letter case, unknown keys ignored. A null keeps a field's value (a list becomes empty).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace dovrel::config::decode {

using Json = jsonutil::OrderedJson;

// The parsed document, or an error that tells where the text stops being JSON.
Result<Json> parse(std::string_view text);

// Each reader stores what it could read into `out` and gives false when the value had the
// wrong type. A text of the wrong type leaves `out` unchanged; a list of the wrong type leaves
// it unchanged too, while a list element of the wrong type becomes an empty text.
bool readText(const Json& v, std::string& out);
bool readList(const Json& v, std::vector<std::string>& out);
bool readInt(const Json& v, std::int64_t& out);
bool readBool(const Json& v, bool& out);

// The error for a field of the wrong type, naming the key and the expected kind.
Error typeError(std::string_view key, std::string_view kind);

inline constexpr std::string_view kText = "metin";
inline constexpr std::string_view kList = "metin listesi";

}  // namespace dovrel::config::decode

// How message handlers read fields out of a bridge message. A value of the wrong JSON type
// reads as the empty text, false or 0; nothing here throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace dovrel::bridge {

using Msg = nlohmann::json;

// The value under key k (exact, case-sensitive), or a null value when m is not an object or
// lacks the key.
const Msg& at(const Msg& m, std::string_view k);

// The text under k, or the empty text when the value is absent or not text.
std::string str(const Msg& m, std::string_view k);

// A number from 0 up to 999999 inclusive as its integer part (a fraction is cut toward zero);
// anything else (absent, not a number, negative, 1000000 and above) gives 0.
std::int64_t num(const Msg& v);

// The integer part of a number, without a range check (values beyond the 64-bit range are
// clamped to it); anything that is not a number gives 0.
std::int64_t count(const Msg& v);

// s cut to its first n code points when it is longer; white space is left alone.
std::string trim(std::string_view s, std::size_t n);

// True only for the JSON literal true.
bool flag(const Msg& m, std::string_view k);

// The value as a double when it is a JSON number of any kind.
bool asNumber(const Msg& v, double& out);

}  // namespace dovrel::bridge

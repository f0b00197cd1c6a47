// How message handlers read fields out of a bridge message, on top of the shared readers of
// util/json.hpp. Message keys are exact (letter case counts), and a value of the wrong JSON
// type reads as the empty text, false or 0; nothing here throws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace dovrel::bridge {

using Msg = jsonutil::Json;

// The value under key k, or a null value when m is not an object or lacks the key.
using jsonutil::at;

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

}  // namespace dovrel::bridge

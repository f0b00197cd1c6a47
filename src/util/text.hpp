// Text helpers: UTF-8 code points, case, trimming, escapes, and the quoted, list, number, day
// and duration forms used in messages and logs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovrel::text {

// Decodes the code point that starts at byte i. An invalid or truncated sequence gives
// U+FFFD with a width of one byte.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s, std::size_t i);
void appendRune(std::string& out, char32_t r);
// The code points of s, or none when it is not valid UTF-8 (overlong forms, surrogates, values
// beyond U+10FFFF and cut sequences included).
std::optional<std::u32string> decodeUtf8(std::string_view s);

// Number of code points (invalid bytes count one each).
std::size_t runeCount(std::string_view s);
// The first n code points of s; s unchanged when it is not longer.
std::string cutRunes(std::string_view s, std::size_t n);

std::string asciiLower(std::string_view s);
bool isAscii(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);

// Strips leading and trailing Unicode white space.
std::string trimSpace(std::string_view s);
// Strips every trailing occurrence of c.
std::string trimRightAll(std::string_view s, char c);
bool isUnicodeSpace(char32_t r);

// The "%q" form: double quotes, with backslash escapes for quotes, backslashes and
// characters that are not printable.
std::string quote(std::string_view s);
// The "%v" form of a list of texts: its items separated by spaces inside brackets.
std::string listText(const std::vector<std::string>& items);
std::string join(const std::vector<std::string>& items, std::string_view sep);

std::string hexLower(std::string_view bytes);

// Appends "%" and the byte's two upper-case hex digits.
void appendPercent(std::string& out, unsigned char b);
// s with every byte beyond ASCII percent-encoded, the rest as it is.
std::string percentEncodeNonAscii(std::string_view s);

// Base 36 with lower-case letters.
std::string base36(std::uint64_t v);

// A local date as "YYYY-MM-DD".
std::string dayText(std::chrono::system_clock::time_point t);

// A duration as hours, minutes and seconds, largest unit first, leading zero units left out:
// "5s", "1m0s", "1h2m3s", "1.5s"; under a second in milliseconds ("250ms").
std::string durationText(std::chrono::milliseconds d);

}  // namespace dovrel::text

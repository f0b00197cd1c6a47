// Text helpers: UTF-8 code points, case, trimming and the quoted forms used in messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovrel::text {

// Decodes the code point that starts at byte i. An invalid or truncated sequence gives
// U+FFFD with a width of one byte.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s, std::size_t i);
void appendRune(std::string& out, char32_t r);

// Number of code points (invalid bytes count one each).
std::size_t runeCount(std::string_view s);
// The first n code points of s; s unchanged when it is not longer.
std::string cutRunes(std::string_view s, std::size_t n);

std::string asciiLower(std::string_view s);
bool equalFoldAscii(std::string_view a, std::string_view b);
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

}  // namespace dovrel::text

/*
 * Walks UTF-8 text one code point at a time through decodeRune, which strict decoding, counting,
 * cutting, trimming and quoting share. Bad input does not stop decodeRune: it gives U+FFFD one
 * byte wide, so those loops keep advancing, and the callers that must notice bad bytes test that
 * width. Hex and percent forms work on bytes instead, and the day and duration forms format times.
 * No function here keeps state between calls.
 */
#include "util/text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <ctime>

namespace dovrel::text {

// The caller must keep i below s.size(). The lead byte gives the length and the top bits, and each
// following byte adds six more: E2 82 AC starts with 2, becomes 0x82, then 0x20AC, three bytes
// wide.
std::pair<char32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  constexpr char32_t kBad = 0xFFFD;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t r = 0;
  // The smallest value that needs this length. C0 80 decodes to 0, below 0x80, and is refused as
  // overlong.
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kBad, 1};
  }
  if (i + len > s.size()) return {kBad, 1};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kBad, 1};
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kBad, 1};
  return {r, len};
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::optional<std::u32string> decodeUtf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto [r, w] = decodeRune(s, i);
    // A real U+FFFD in the text is three bytes wide, so the width tells it from a decoding
    // failure.
    if (r == 0xFFFD && w == 1) return std::nullopt;  // what an invalid byte decodes to
    out.push_back(r);
    i += w;
  }
  return out;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decodeRune(s, i).second;
  return n;
}

// Cuts only where decodeRune ends a step, so a valid sequence is never split; invalid bytes are
// copied as they are and count one each.
std::string cutRunes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += decodeRune(s, i).second;
  return std::string(s.substr(0, i));
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string trimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [r, w] = decodeRune(s, begin);
    if (!isUnicodeSpace(r)) break;
    begin += w;
  }
  std::size_t end = begin;
  // Scans forward, since code points are decoded from their first byte. The end moves only past
  // non-space characters: in " a b " it goes to 2, then 4, and bytes 1 to 3 remain.
  for (std::size_t i = begin; i < s.size();) {
    auto [r, w] = decodeRune(s, i);
    i += w;
    if (!isUnicodeSpace(r)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string trimRightAll(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

namespace {
// Letters, marks, numbers, punctuation and symbols count, and of the spaces only U+0020; quote
// therefore writes U+00A0 as an escape.
bool printable(char32_t r) {
  if (r == ' ') return true;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

// Writes exactly the given number of digits, high ones first, with leading zeros; higher bits of v
// are dropped.
void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out += kHex[(v >> (4 * k)) & 0xF];
}
}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [r, w] = decodeRune(s, i);
    // An invalid byte is written by its own value, so 0xFF gives \xff and not an escaped U+FFFD.
    if (r == 0xFFFD && w == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += w;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (printable(r)) {
      appendRune(out, r);
    } else if (r < 0x80) {
      out += "\\x";
      appendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
  }
  out += '"';
  return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string listText(const std::vector<std::string>& items) { return "[" + join(items, " ") + "]"; }

std::string hexLower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) appendHex(out, b, 2);
  return out;
}

void appendPercent(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// A "%" already in s stays as it is, so escapes made earlier are not encoded twice; "ç" (C3 A7)
// becomes "%C3%A7".
std::string percentEncodeNonAscii(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      appendPercent(out, b);
    }
  }
  return out;
}

std::string base36(std::uint64_t v) {
  // The loop below would give empty text for zero.
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    // Digits come out lowest first and so go in at the front: 71 gives "z" (35), then "1", making
    // "1z".
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  return out;
}

std::string dayText(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() == 0) return "0s";
  std::string out;
  long long ms = d.count();
  if (ms < 0) {
    out += '-';
    ms = -ms;
  }
  if (ms < 1000) return out + std::to_string(ms) + "ms";
  const long long h = ms / 3'600'000;
  const long long m = ms / 60'000 % 60;
  const long long s = ms / 1000 % 60;
  const long long frac = ms % 1000;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes follow hours even when zero: 3,605,000 ms gives "1h0m5s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac > 0) {
    // Adding 1000 keeps the leading zeros: 50 becomes "1050", then "050", and "05" once trimmed,
    // so 1050 ms gives "1.05s". As frac is above zero, the trimming stops at a digit other than
    // zero.
    std::string f = std::to_string(frac + 1000).substr(1);  // three digits
    while (f.back() == '0')
      f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

}  // namespace dovrel::text

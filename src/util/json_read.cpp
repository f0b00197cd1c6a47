#include "util/json_read.hpp"

#include <locale.h>
#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "util/text.hpp"

namespace dovrel::jsonutil {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Numbers are read in the C locale, whatever the program's own is (a decimal comma would cut
// "1.5" short).
locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  return loc;
}

// One pass over the text. Arrays and objects still open wait on a stack (no recursion, so a
// deep document costs heap, not the thread's stack).
class Reader {
 public:
  Reader(std::string_view s, std::size_t maxDepth)
      : p_(s.data()), end_(s.data() + s.size()), maxDepth_(maxDepth) {}

  std::optional<Json> run() {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    std::vector<Open> open;
    open.reserve(4);  // a message's usual depth, in one allocation
    Json v;
    for (;;) {
      // The start of a value.
      skipSpace();
      if (p_ == end_) return std::nullopt;
      const char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        if (open.size() >= maxDepth_) return std::nullopt;
        open.push_back({c == '{' ? Json::object() : Json::array(), {}});
        skipSpace();
        if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          v = std::move(open.back().value);
          open.pop_back();
        } else {
          if (c == '{' && !key(open.back().key)) return std::nullopt;
          continue;  // its first member
        }
      } else if (c == '"') {
        std::string s;
        if (!string(s)) return std::nullopt;
        v = Json(std::move(s));
      } else if (c == 't') {
        if (!word("true")) return std::nullopt;
        v = true;
      } else if (c == 'f') {
        if (!word("false")) return std::nullopt;
        v = false;
      } else if (c == 'n') {
        if (!word("null")) return std::nullopt;
        v = nullptr;
      } else if (c == '-' || isDigit(c)) {
        if (!number(v)) return std::nullopt;
      } else {
        return std::nullopt;
      }
      // A value is whole: into what is open, and on to the next member (or the end of that).
      for (;;) {
        if (open.empty()) {
          // After the value, as for the library's parser, a NUL byte ends the text. What
          // follows it still counts for the nesting limit, which is the whole text's.
          skipSpace();
          if (p_ != end_ &&
              (*p_ != '\0' || nesting(std::string_view(p_, std::size_t(end_ - p_))) > maxDepth_))
            return std::nullopt;
          return v;
        }
        Open& top = open.back();
        const bool object = top.value.is_object();
        if (object) {
          top.value.get_ref<Json::object_t&>().insert_or_assign(std::move(top.key), std::move(v));
        } else {
          top.value.get_ref<Json::array_t&>().push_back(std::move(v));
        }
        skipSpace();
        if (p_ == end_) return std::nullopt;
        if (*p_ == ',') {
          ++p_;
          if (object && !key(top.key)) return std::nullopt;
          break;
        }
        if (*p_ != (object ? '}' : ']')) return std::nullopt;
        ++p_;
        v = std::move(top.value);
        open.pop_back();
      }
    }
  }

 private:
  struct Open {
    Json value;       // an array or an object
    std::string key;  // an object's member whose value is being read
  };

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }

  bool word(std::string_view w) {
    if (std::size_t(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  // A member's key and its colon.
  bool key(std::string& out) {
    skipSpace();
    if (p_ == end_ || *p_ != '"' || !string(out)) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  // Four hex digits after "\u".
  bool codeUnit(char32_t& out) {
    if (end_ - p_ < 4) return false;
    char32_t u = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexValue(p_[i]);
      if (h < 0) return false;
      u = (u << 4) | char32_t(h);
    }
    p_ += 4;
    out = u;
    return true;
  }

  // A string from its opening quote on.
  bool string(std::string& out) {
    out.clear();
    ++p_;
    for (;;) {
      const char* run = p_;
      while (p_ < end_) {
        const auto b = static_cast<unsigned char>(*p_);
        if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
        ++p_;
      }
      out.append(run, std::size_t(p_ - run));
      if (p_ == end_) return false;
      const auto b = static_cast<unsigned char>(*p_);
      if (b == '"') {
        ++p_;
        return true;
      }
      if (b < 0x20) return false;  // a control character must be escaped
      if (b >= 0x80) {
        const auto [r, n] = text::decodeRune(std::string_view(p_, std::size_t(end_ - p_)), 0);
        if (r == U'\uFFFD' && n == 1) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(p_, n);
        }
        p_ += n;
        continue;
      }
      ++p_;  // the backslash
      if (p_ == end_) return false;
      switch (*p_++) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t u = 0;
          if (!codeUnit(u)) return false;
          if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate takes a low one at once.
            char32_t low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!codeUnit(low) || low < 0xDC00 || low > 0xDFFF) return false;
            u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
          }
          text::appendRune(out, u);
          break;
        }
        default:
          return false;
      }
    }
  }

  bool number(Json& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (isDigit(*p_)) {
      while (p_ < end_ && isDigit(*p_))
        ++p_;
    } else {
      return false;
    }
    const char* intEnd = p_;
    bool whole = true;
    if (p_ < end_ && *p_ == '.') {
      whole = false;
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ < end_ && isDigit(*p_))
        ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ < end_ && isDigit(*p_))
        ++p_;
    }
    if (whole) {
      // An integer while it fits: unsigned from 0 on, signed below it.
      std::uint64_t magnitude = 0;
      bool fits = true;
      for (const char* d = start + (negative ? 1 : 0); d < intEnd; ++d) {
        const auto digit = std::uint64_t(*d - '0');
        if (magnitude > (UINT64_MAX - digit) / 10) {
          fits = false;
          break;
        }
        magnitude = magnitude * 10 + digit;
      }
      if (fits && !negative) {
        out = Json(magnitude);
        return true;
      }
      constexpr std::uint64_t kLeast = std::uint64_t(1) << 63;  // the magnitude of INT64_MIN
      if (fits && magnitude <= kLeast) {
        out = Json(magnitude == kLeast ? INT64_MIN : -std::int64_t(magnitude));
        return true;
      }
    }
    // Every other number is a double; one beyond a double's range is no number.
    char small[64];
    std::string large;
    const auto len = std::size_t(p_ - start);
    const char* text = small;
    if (len < sizeof small) {
      std::memcpy(small, start, len);
      small[len] = '\0';
    } else {
      large.assign(start, len);
      text = large.c_str();
    }
    const double d = strtod_l(text, nullptr, cLocale());
    if (!std::isfinite(d)) return false;
    out = Json(d);
    return true;
  }

  const char* p_;
  const char* const end_;
  const std::size_t maxDepth_;
};

}  // namespace

std::size_t nesting(std::string_view s) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (const char c : s) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::optional<Json> readDocument(std::string_view text, std::size_t maxDepth) {
  return Reader(text, maxDepth).run();
}

}  // namespace dovrel::jsonutil

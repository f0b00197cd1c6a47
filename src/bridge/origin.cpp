/*
 * Decides which origins may connect and tests host names against glob patterns. The admission rule
 * stands alone: it parses the origin and sorts it by scheme and host. Matching goes in stages: the
 * list matcher lower-cases the host and each trimmed pattern, the pattern is cut into tokens, the
 * name into characters, and a table of reachable positions is carried from token to token. Tokens
 * and characters hold views into the caller's texts, so both texts must outlive the match.
 */
#include "bridge/origin.hpp"

#include <boost/url/parse.hpp>

#include <optional>

#include "util/text.hpp"

namespace dovrel::bridge {

Admission admitOrigin(std::string_view origin) {
  Admission a;
  if (origin.empty()) return a;
  auto u = boost::urls::parse_uri_reference(origin);
  if (!u) return a;
  a.scheme = text::asciiLower(u->scheme());
  a.host = std::string(u->encoded_host_and_port());
  if (a.scheme == kShellScheme && a.host == kShellHost) {
    a.kind = Admission::Kind::Shell;
    return a;
  }
  // The text "null" parses as a relative reference with no scheme or host and ends here. A fresh
  // Admission is returned so that a refusal does not carry the scheme and host filled in above.
  if (a.host.empty() || (a.scheme != "https" && a.scheme != "http")) return Admission{};
  a.kind = Admission::Kind::Web;
  return a;
}

namespace {

// One character of a text: its code point and the bytes that encode it.
struct Rune {
  char32_t r;
  std::string_view bytes;
};

std::vector<Rune> runes(std::string_view s) {
  std::vector<Rune> out;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = text::decodeRune(s, i);
    out.push_back({r, s.substr(i, n)});
    i += n;
  }
  return out;
}

// One step of a pattern. Except for Star, a token takes exactly one character of the name.
struct Token {
  enum class Kind { Literal, One, Star, Class } kind;
  std::string_view literal = {};                           // Literal: the bytes of one character
  std::vector<std::pair<char32_t, char32_t>> ranges = {};  // Class
  bool negated = false;                                    // Class
};

// One end of a class range: a character, possibly escaped. '-' and ']' must be escaped, and
// the class must go on after it.
std::optional<char32_t> classChar(std::string_view p, std::size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return std::nullopt;
  }
  auto [r, n] = text::decodeRune(p, i);
  if (r == U'\uFFFD' && n == 1) return std::nullopt;  // not UTF-8
  i += n;
  if (i >= p.size()) return std::nullopt;
  return r;
}

// The pattern as tokens; nothing when it is malformed.
std::optional<std::vector<Token>> tokens(std::string_view p) {
  std::vector<Token> out;
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (c == '*') {
      // Neighbouring stars are merged: a second one would match nothing more and only cost another
      // pass over the name.
      if (out.empty() || out.back().kind != Token::Kind::Star) out.push_back({Token::Kind::Star});
      ++i;
    } else if (c == '?') {
      out.push_back({Token::Kind::One});
      ++i;
    } else if (c == '[') {
      Token t{Token::Kind::Class};
      ++i;
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      for (;;) {
        // A ']' closes the class only once it holds a range. In "[]" it falls through to
        // classChar, which rejects it, so an empty class is malformed.
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        auto lo = classChar(p, i);
        if (!lo) return std::nullopt;
        char32_t hi = *lo;
        // Reading p[i] is in bounds because classChar succeeds only when another byte follows. A
        // single character becomes a range with equal ends: "[a-cx]" gives a to c and x to x.
        if (p[i] == '-') {
          ++i;
          auto h = classChar(p, i);
          if (!h) return std::nullopt;
          hi = *h;
        }
        t.ranges.emplace_back(*lo, hi);
      }
      out.push_back(std::move(t));
    } else {
      if (c == '\\') {
        ++i;
        if (i >= p.size()) return std::nullopt;
      }
      const std::size_t n = text::decodeRune(p, i).second;
      out.push_back({Token::Kind::Literal, p.substr(i, n)});
      i += n;
    }
  }
  return out;
}

bool matchOne(const Token& t, const Rune& c) {
  switch (t.kind) {
    case Token::Kind::Literal:
      // Compares encoded bytes, not code points, so a byte that is not valid UTF-8 matches only
      // the same byte.
      return t.literal == c.bytes;
    case Token::Kind::One:
      return c.r != U'/';
    case Token::Kind::Class: {
      bool in = false;
      for (auto [lo, hi] : t.ranges)
        in = in || (lo <= c.r && c.r <= hi);
      return in != t.negated;
    }
    case Token::Kind::Star:
      break;
  }
  return false;
}

}  // namespace

// Keeps all possible match ends at once instead of backtracking, so time grows with tokens times
// characters however many stars there are. For "a*" against "ab", the start set {0} becomes {1}
// after the 'a' and {1, 2} after the star; 2 is the name's length, so it matches.
bool globMatch(std::string_view pattern, std::string_view name) {
  auto toks = tokens(pattern);
  if (!toks) return false;
  const auto s = runes(name);
  const std::size_t n = toks->size(), m = s.size();
  // can[j]: the tokens matched so far can end right before character j.
  std::vector<char> can(m + 1, 0), next(m + 1, 0);
  can[0] = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const Token& t = (*toks)[i];
    std::fill(next.begin(), next.end(), 0);
    for (std::size_t j = 0; j <= m; ++j) {
      if (t.kind == Token::Kind::Star) {
        // A run of characters other than '/', possibly empty.
        if (can[j] || (j > 0 && next[j - 1] && s[j - 1].r != U'/')) next[j] = 1;
      } else if (j > 0 && can[j - 1] && matchOne(t, s[j - 1])) {
        next[j] = 1;
      }
    }
    can.swap(next);
  }
  return can[m] != 0;
}

bool matchOrigin(const std::vector<std::string>& patterns, std::string_view host) {
  const std::string h = text::asciiLower(host);
  for (const auto& raw : patterns) {
    const std::string p = text::asciiLower(text::trimSpace(raw));
    if (p.empty()) continue;
    if (globMatch(p, h)) return true;
  }
  return false;
}

}  // namespace dovrel::bridge

#include "app/urlcheck.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdint>

namespace dovrel::app {

namespace {

// The code points of `s`, or none when it is not valid UTF-8 (overlong forms, surrogates and
// values beyond U+10FFFF included).
std::optional<std::u32string> decodeUtf8(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int extra = 0;
    char32_t c = 0, min = 0;
    if (b0 < 0x80) {
      c = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      extra = 1, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      extra = 2, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      extra = 3, c = b0 & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + static_cast<std::size_t>(extra) >= s.size()) return std::nullopt;
    for (int k = 1; k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    out.push_back(c);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// Characters that do not show, join or split text, or turn its direction.
bool invisible(char32_t c) {
  return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 ||
         c == 0x17B5 || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 ||
         c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF0 && c <= 0xFFFB) ||
         (c >= 0xE0000 && c <= 0xE0FFF);
}

bool forbidden(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // zero byte, controls, line breaks
  switch (c) {
    case ' ':
    case ';':
    case '|':
    case '`':
    case '$':
    case '\\':
    case '<':
    case '>':
      return true;
    default:
      return invisible(c);
  }
}

// Host characters that a browser would first map to something else (full-width forms, dots of
// other scripts): a host that holds them is refused rather than guessed at.
bool mappedInHosts(char32_t c) {
  return c == 0x3002 || c == 0xFF0E || c == 0xFF61 || (c >= 0xFF00 && c <= 0xFFEF) || c == 0x0130 ||
         c == 0x00DF || c == 0x03C2;
}

// Lower case of the scripts whose capitals map one to one (Latin-1, Latin Extended-A, Greek,
// Cyrillic); everything else as it is.
char32_t lowerCase(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x178) return 0xFF;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17F) {
    const bool oddPairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (oddPairs ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
    return c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

// RFC 3492 punycode of a label's code points; none on overflow.
std::optional<std::string> punycode(const std::u32string& in) {
  constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  for (char32_t c : in)
    if (c < 0x80) out += static_cast<char>(c);
  const auto basic = static_cast<std::uint32_t>(out.size());
  if (basic > 0) out += '-';
  std::uint32_t n = 0x80, delta = 0, bias = 72, handled = basic;
  while (handled < in.size()) {
    std::uint32_t m = UINT32_MAX;
    for (char32_t c : in)
      if (c >= n && c < m) m = c;
    if (m - n > (UINT32_MAX - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : in) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

std::string percentEncoded(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out += ch;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

std::string asciiLower(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// The host in its ASCII form: labels lower-cased, labels beyond ASCII in punycode.
std::optional<std::string> asciiHost(std::string_view host) {
  if (host.starts_with('[')) return asciiLower(std::string(host));  // an IP literal
  std::string out;
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    const auto label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    auto ascii = asciiLabel(label);
    if (!ascii) return std::nullopt;
    out += *ascii;
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> asciiLabel(std::string_view label) {
  const auto points = decodeUtf8(label);
  if (!points) return std::nullopt;
  std::u32string lower;
  bool wide = false;
  for (char32_t c : *points) {
    if (c >= 0x80) {
      if (mappedInHosts(c)) return std::nullopt;
      wide = true;
    }
    lower.push_back(lowerCase(c));
  }
  if (!wide) {
    std::string out;
    for (char32_t c : lower)
      out += static_cast<char>(c);
    return out;
  }
  auto code = punycode(lower);
  if (!code || code->size() + 4 > 63) return std::nullopt;
  return "xn--" + *code;
}

std::optional<std::string> checkURL(std::string_view url) {
  const auto points = decodeUtf8(url);
  if (!points) return std::nullopt;
  for (char32_t c : *points)
    if (forbidden(c)) return std::nullopt;

  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string scheme = asciiLower(std::string(url.substr(0, colon)));
  for (const char* bad : {"javascript", "data", "file", "ftp"})
    if (scheme == bad) return std::nullopt;
  const bool web = scheme == "http" || scheme == "https";

  // The host's letters beyond ASCII go to punycode, the rest's to percent escapes.
  std::string text(url.substr(0, colon + 1));
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) {
    const auto end = rest.find_first_of("/?#", 2);
    const std::string_view authority = rest.substr(2, end == rest.npos ? rest.npos : end - 2);
    const auto at = authority.rfind('@');
    const std::string_view userinfo =
        at == std::string_view::npos ? std::string_view() : authority.substr(0, at + 1);
    std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
    // The port follows the last colon outside an IP literal.
    const auto portColon = hostPort.rfind(':');
    const bool hasPort = portColon != std::string_view::npos &&
                         hostPort.find(']', portColon) == std::string_view::npos;
    const std::string_view host = hasPort ? hostPort.substr(0, portColon) : hostPort;
    if (web && host.empty()) return std::nullopt;
    if (hasPort &&
        hostPort.substr(portColon + 1).find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    auto ascii = asciiHost(host);
    if (!ascii) return std::nullopt;
    text += "//" + percentEncoded(userinfo) + *ascii;
    if (hasPort) text += std::string(hostPort.substr(portColon));
    rest = end == rest.npos ? std::string_view() : rest.substr(end);
  } else if (web) {
    return std::nullopt;  // http(s) without "//" has no host
  }
  text += percentEncoded(rest);

  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  return std::string(u.buffer());
}

}  // namespace dovrel::app

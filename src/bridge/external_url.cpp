// The check for links that the panel page asks to open in the operator's browser: only plain
// http and https addresses with a host, no user information, nothing that could hide what
// the address really is (controls, format characters, unusual spaces), nothing that could
// break out of quoting.
#include <unicode/uchar.h>

#include <boost/url/parse.hpp>

#include "bridge/hub.hpp"
#include "util/text.hpp"

namespace dovrel::bridge {

namespace {

constexpr std::size_t kMaxUrl = 2048;

bool hiddenOrBroken(char32_t r) {
  if (r == 0xFFFD) return true;  // what an invalid byte decodes to
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_CONTROL_CHAR:         // Cc
    case U_FORMAT_CHAR:          // Cf
    case U_SPACE_SEPARATOR:      // Zs
    case U_LINE_SEPARATOR:       // Zl
    case U_PARAGRAPH_SEPARATOR:  // Zp
      return true;
    default:
      return false;
  }
}

// Browsers accept addresses with characters that the URI grammar leaves out (letters beyond
// ASCII, "|", "^", braces, square brackets outside the host, a second "#"). They are written
// as percent escapes, which is how a browser sends them anyway, so that the strict parser
// sees the same address; the structure of the address does not change.
std::string escapeLoose(std::string_view s) {
  std::size_t authBegin = std::string_view::npos, authEnd = std::string_view::npos;
  if (const auto colon = s.find(':');
      colon != std::string_view::npos && s.substr(colon + 1, 2) == "//") {
    authBegin = colon + 3;
    authEnd = s.find_first_of("/?#", authBegin);
    if (authEnd == std::string_view::npos) authEnd = s.size();
  }
  std::string out;
  out.reserve(s.size());
  bool inFragment = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto ch = static_cast<unsigned char>(s[i]);
    const bool inAuthority = authBegin != std::string_view::npos && i >= authBegin && i < authEnd;
    bool escape = ch >= 0x80 || ch == '{' || ch == '}' || ch == '|' || ch == '^';
    if ((ch == '[' || ch == ']') && !inAuthority) escape = true;
    if (ch == '#') {
      if (inFragment) escape = true;
      inFragment = true;
    }
    if (escape) {
      text::appendPercent(out, ch);
    } else {
      out += static_cast<char>(ch);
    }
  }
  return out;
}

}  // namespace

std::optional<boost::urls::url> ExternalURL(std::string_view raw) {
  if (raw.empty() || raw.size() > kMaxUrl) return std::nullopt;
  if (raw.find_first_of("\\\"<>`") != std::string_view::npos) return std::nullopt;
  for (std::size_t i = 0; i < raw.size();) {
    const auto [r, w] = text::decodeRune(raw, i);
    if (hiddenOrBroken(r)) return std::nullopt;
    i += w;
  }

  const std::string escaped = escapeLoose(raw);
  auto parsed = boost::urls::parse_uri_reference(escaped);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  const auto scheme = u.scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return std::nullopt;
  }
  // "http:example.com" has no authority: an opaque address, not a link to a host.
  if (!u.has_authority() || u.has_userinfo() || u.encoded_host().empty()) return std::nullopt;
  boost::urls::url out(u);
  out.normalize_scheme();
  return out;
}

}  // namespace dovrel::bridge

#include "app/urlcheck.hpp"

#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <climits>

#include "bridge/hub.hpp"
#include "util/text.hpp"

namespace dovrel::app {

namespace {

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

// UTS #46 processing, non-transitional ("ß" and "ς" stay letters of their own), with the
// bidirectional and joiner rules. None when ICU cannot make it.
const UIDNA* idna() {
  static UIDNA* const instance = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* made =
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ,
                        &err);
    return U_SUCCESS(err) ? made : nullptr;
  }();
  return instance;
}

// What browsers let pass in a host name: hyphens at either end or in the third and fourth
// place, empty labels, a long name.
constexpr std::uint32_t kTolerated = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4 |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

using IdnaFn = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*,
                           UErrorCode*);

// One ICU conversion of `in`; none when it fails or reports an error that is not tolerated.
std::optional<std::string> convert(IdnaFn fn, std::string_view in) {
  if (!idna() || in.size() > INT32_MAX / 4) return std::nullopt;
  std::string out(in.size() * 2 + 16, '\0');
  for (int round = 0; round < 2; ++round) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = fn(idna(), in.data(), static_cast<int32_t>(in.size()), out.data(),
                         static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(err) || (info.errors & ~kTolerated) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

// Whether UTS #46 maps the label to anything but its letters' lower case: full-width forms,
// dots of other scripts, compatibility forms, the dotted capital I, decomposed letters. A
// host that holds them is refused rather than guessed at.
bool mappedBeyondCase(std::string_view label) {
  const auto points = text::decodeUtf8(label);
  if (!points || !idna()) return true;
  std::string lower;
  for (char32_t c : *points)
    text::appendRune(lower, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode err = U_ZERO_ERROR;
  std::string mapped(lower.size() + 1, '\0');  // one more: a longer mapping shows as overflow
  const int32_t n =
      uidna_labelToUnicodeUTF8(idna(), label.data(), static_cast<int32_t>(label.size()),
                               mapped.data(), static_cast<int32_t>(mapped.size()), &info, &err);
  return U_FAILURE(err) || std::string_view(mapped.data(), static_cast<std::size_t>(n)) != lower;
}

// The host in its ASCII form: an ASCII host lower-cased, any other in its IDNA form.
std::optional<std::string> asciiHost(std::string_view host) {
  if (text::isAscii(host)) return text::asciiLower(host);  // IP literals included
  std::size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    const auto label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    if (!text::isAscii(label) && mappedBeyondCase(label)) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return convert(uidna_nameToASCII_UTF8, host);
}

}  // namespace

std::optional<std::string> asciiLabel(std::string_view label) {
  if (!text::decodeUtf8(label)) return std::nullopt;
  if (text::isAscii(label)) return text::asciiLower(label);
  if (mappedBeyondCase(label)) return std::nullopt;
  return convert(uidna_labelToASCII_UTF8, label);
}

std::optional<std::string> checkURL(std::string_view url) {
  // Only what the bridge would open for the panel: a web address with a host and no user.
  if (!bridge::ExternalURL(url)) return std::nullopt;
  const auto points = text::decodeUtf8(url);
  if (!points) return std::nullopt;
  for (char32_t c : *points)
    if (forbidden(c)) return std::nullopt;

  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;

  // The host's letters beyond ASCII go to its IDNA form, the rest's to percent escapes.
  std::string form(url.substr(0, colon + 1));
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) {
    const auto end = rest.find_first_of("/?#", 2);
    const std::string_view authority = rest.substr(2, end == rest.npos ? rest.npos : end - 2);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    const std::string_view hostPort = authority;
    // The port follows the last colon outside an IP literal.
    const auto portColon = hostPort.rfind(':');
    const bool hasPort = portColon != std::string_view::npos &&
                         hostPort.find(']', portColon) == std::string_view::npos;
    const std::string_view host = hasPort ? hostPort.substr(0, portColon) : hostPort;
    if (host.empty()) return std::nullopt;
    if (hasPort &&
        hostPort.substr(portColon + 1).find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    auto ascii = asciiHost(host);
    if (!ascii) return std::nullopt;
    form += "//" + *ascii;
    if (hasPort) form += std::string(hostPort.substr(portColon));
    rest = end == rest.npos ? std::string_view() : rest.substr(end);
  } else {
    return std::nullopt;  // http(s) without "//" has no host
  }
  form += text::percentEncodeNonAscii(rest);

  auto parsed = boost::urls::parse_uri(form);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  return std::string(u.buffer());
}

}  // namespace dovrel::app

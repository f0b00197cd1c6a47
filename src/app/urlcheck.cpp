#include "app/urlcheck.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

namespace dovrel::app {

// The URL check of the program's link opener: no control or invisible characters, no
// characters that a shell or a command line would read, an acceptable scheme and a host.
std::optional<std::string> checkURL(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (std::string_view(" \t;|`$\\<>").find(static_cast<char>(c)) != std::string_view::npos) {
      return std::nullopt;
    }
    // U+200B..U+200F, U+202A..U+202E, U+2060..U+2069, U+FEFF, and C1 controls.
    if (c == 0xe2 && i + 2 < url.size()) {
      const auto b1 = static_cast<unsigned char>(url[i + 1]);
      const auto b2 = static_cast<unsigned char>(url[i + 2]);
      if (b1 == 0x80 && ((b2 >= 0x8b && b2 <= 0x8f) || (b2 >= 0xaa && b2 <= 0xae))) {
        return std::nullopt;
      }
      if (b1 == 0x81 && b2 >= 0xa0 && b2 <= 0xa9) return std::nullopt;
    }
    if (c == 0xef && i + 2 < url.size() && static_cast<unsigned char>(url[i + 1]) == 0xbb &&
        static_cast<unsigned char>(url[i + 2]) == 0xbf) {
      return std::nullopt;
    }
    if (c == 0xc2 && i + 1 < url.size() && static_cast<unsigned char>(url[i + 1]) < 0xa0) {
      return std::nullopt;
    }
  }
  const auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string scheme(url.substr(0, colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  for (const char* bad : {"javascript", "data", "file", "ftp"}) {
    if (scheme == bad) return std::nullopt;
  }
  if (scheme == "http" || scheme == "https") {
    const std::string rest(url.substr(colon + 1));
    if (rest.rfind("//", 0) != 0) return std::nullopt;
    const auto end = rest.find_first_of("/?#", 2);
    std::string authority = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
      authority = authority.substr(at + 1);
    }
    if (authority.empty() || authority[0] == ':') return std::nullopt;
  }
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  u.normalize_authority();
  return std::string(u.buffer());
}

}  // namespace dovrel::app

#include "config/url.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cstdint>

#include "config/config.hpp"
#include "util/text.hpp"

namespace dovrel::config {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Characters that may stand unescaped in a path, query or fragment: unreserved, sub-delims,
// ":", "@", "/", "?" and the "%" of an escape.
bool allowedInTail(char c) {
  static constexpr std::string_view kMarks = "-._~!$&'()*+,;=:@/?%";
  return isAlpha(c) || isDigit(c) || kMarks.find(c) != std::string_view::npos;
}

struct Form {
  std::string text;
  std::string_view authority;  // what follows "//" up to the path, query or fragment
};

// The text with the characters that the grammar refuses after the authority percent-encoded,
// so that the strict parser accepts what a forgiving one would. Nothing when the text holds a
// control character.
std::optional<Form> forgivingForm(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  // Where the scheme (if any) ends: letters first, then letters, digits, "+", "-", ".".
  std::size_t rest = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (isAlpha(c)) continue;
    if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':' && i > 0) rest = i + 1;
    break;
  }
  std::size_t tail = rest;
  std::string_view authority;
  if (s.substr(rest).starts_with("//")) {
    tail = s.find_first_of("/?#", rest + 2);
    if (tail == std::string_view::npos) tail = s.size();
    authority = s.substr(rest + 2, tail - rest - 2);
  }
  std::string out(s.substr(0, tail));
  bool fragment = false;
  for (std::size_t i = tail; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '#' && !fragment) {
      fragment = true;
      out += c;
    } else if (allowedInTail(c)) {
      out += c;
    } else {
      text::appendPercent(out, static_cast<unsigned char>(c));
    }
  }
  return Form{std::move(out), authority};
}

// An address literal: IPv4 (IPv4-mapped IPv6 addresses included) in its first four bytes,
// or IPv6.
struct Ip {
  bool v4 = false;
  std::array<std::uint8_t, 16> b{};  // IPv4: first four bytes
};

std::optional<Ip> parseIp(std::string_view host) {
  Ip ip;
  if (auto v4 = boost::urls::parse_ipv4_address(host)) {
    ip.v4 = true;
    const auto bytes = v4->to_bytes();
    std::copy(bytes.begin(), bytes.end(), ip.b.begin());
    return ip;
  }
  auto v6 = boost::urls::parse_ipv6_address(host);
  if (!v6) return std::nullopt;
  const auto bytes = v6->to_bytes();
  if (v6->is_v4_mapped()) {
    ip.v4 = true;
    std::copy(bytes.begin() + 12, bytes.end(), ip.b.begin());
    return ip;
  }
  std::copy(bytes.begin(), bytes.end(), ip.b.begin());
  return ip;
}

bool loopback(const Ip& ip) {
  if (ip.v4) return ip.b[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip.b[i] != 0) return false;
  }
  return ip.b[15] == 1;
}

bool privateRange(const Ip& ip) {
  if (ip.v4) {
    return ip.b[0] == 10 || (ip.b[0] == 172 && (ip.b[1] & 0xF0) == 16) ||
           (ip.b[0] == 192 && ip.b[1] == 168);
  }
  return (ip.b[0] & 0xFE) == 0xFC;
}

}  // namespace

std::optional<UrlParts> parseUrl(std::string_view s) {
  const auto form = forgivingForm(s);
  if (!form) return std::nullopt;
  auto parsed = boost::urls::parse_uri_reference(form->text);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  // The parser lets a port run into a path that does not start with "/" ("h:80x/"); such an
  // authority is malformed.
  if (u.has_authority() && u.encoded_authority() != form->authority) return std::nullopt;
  UrlParts out;
  out.scheme = text::asciiLower(std::string_view(u.scheme()));
  if (u.has_authority()) {
    out.hostPort = std::string(u.encoded_host_and_port());
    out.hostname = std::string(u.encoded_host_address());
    out.hasPort = u.has_port();
  }
  return out;
}

Result<HostPort> splitHostPort(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return fail("adres " + text::quote(s) + ": " + std::string(why));
  };
  const std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return bad("port eksik");
  std::string_view host;
  std::size_t j = 0, k = 0;  // no '[' may follow j, no ']' may follow k
  if (!s.empty() && s[0] == '[') {
    const std::size_t end = s.find(']');
    if (end == std::string_view::npos) return bad("']' eksik");
    if (end + 1 == s.size()) return bad("port eksik");
    if (end + 1 != colon) return s[end + 1] == ':' ? bad("fazla ':' var") : bad("port eksik");
    host = s.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("fazla ':' var");
  }
  if (s.substr(j).find('[') != std::string_view::npos) return bad("beklenmeyen '['");
  if (s.substr(k).find(']') != std::string_view::npos) return bad("beklenmeyen ']'");
  return HostPort{std::string(host), std::string(s.substr(colon + 1))};
}

bool isLoopbackIp(std::string_view host) {
  const auto ip = parseIp(host);
  return ip && loopback(*ip);
}

bool isPrivate(std::string_view host) {
  const auto ip = parseIp(host);
  return ip && (privateRange(*ip) || loopback(*ip));
}

bool acceptableGateway(std::string_view url) {
  const auto u = parseUrl(url);
  return u && (u->scheme == "https" || (u->scheme == "http" && isPrivate(u->hostname)));
}

}  // namespace dovrel::config

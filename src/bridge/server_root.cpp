/*
 * Reduces a request target to its decoded path, decides whether a Host header names this listener,
 * and picks the plain-text answer for a path; no state is kept between calls.
 */
#include "bridge/server_root.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>

#include "bridge/server.hpp"
#include "util/text.hpp"

namespace dovrel::bridge {

std::optional<std::string> requestPath(std::string_view target) {
  if (target.empty()) return std::nullopt;
  if (target.front() == '/') {
    auto u = boost::urls::parse_origin_form(target);
    if (!u) return std::nullopt;
    return std::string(u->path());
  }
  auto u = boost::urls::parse_absolute_uri(target);
  if (!u) return std::nullopt;
  if (u->path().empty()) return std::string(1, '/');
  return std::string(u->path());
}

bool localHostHeader(std::string_view host, std::uint16_t port,
                     const std::vector<std::string>& names) {
  // The port is the bound one, or none (a client that leaves it out names no other place).
  const std::string suffix = ":" + std::to_string(port);
  // With port 8080, "LocalHost:8080" is compared as "localhost", while "localhost:9090" keeps its
  // port and matches none of the built-in names.
  if (host.ends_with(suffix)) host.remove_suffix(suffix.size());
  const std::string name = text::asciiLower(host);
  if (name == "127.0.0.1" || name == "localhost" || name == "[::1]") return true;
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    // An empty entry in the list would otherwise match a missing Host.
    return !n.empty() && text::asciiLower(n) == name;
  });
}

PlainAnswer rootAnswer(std::string_view path) {
  if (path == "/") return {200, std::string(kStatusText)};
  return {404, "404 page not found"};
}

}  // namespace dovrel::bridge

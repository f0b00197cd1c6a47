/*
 * Turns a request target into a decoded path, and a path into the status text or a 404 answer,
 * keeping no state between calls.
 */
#include "bridge/server_root.hpp"

#include <boost/url/parse.hpp>

#include "bridge/server.hpp"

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
  // An absolute target that ends after its host has an empty path and counts as "/".
  if (u->path().empty()) return std::string(1, '/');
  return std::string(u->path());
}

PlainAnswer rootAnswer(std::string_view path) {
  if (path == "/") return {200, std::string(kStatusText)};
  return {404, "404 page not found"};
}

}  // namespace dovrel::bridge

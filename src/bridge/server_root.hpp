// What the listener answers on its own: the route of a request and the plain-text answers.
// Internal to the listener.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovrel::bridge {

// The decoded path of a request target (origin form or absolute form); nothing when the target
// is not a valid request target.
std::optional<std::string> requestPath(std::string_view target);

struct PlainAnswer {
  int status = 200;
  std::string body;
};

// The root handler: the status text for exactly "/", "404 page not found" for anything else.
PlainAnswer rootAnswer(std::string_view path);

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

}  // namespace dovrel::bridge

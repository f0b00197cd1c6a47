/*
 * Reads one value through a stream, because Json::parse would reject text after it.
 */
#include "util/json.hpp"

#include <sstream>

namespace dovrel::jsonutil {

std::optional<Json> firstValue(const std::string& body) {
  std::istringstream in(body);
  Json j;
  try {
    in >> j;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return j;
}

}  // namespace dovrel::jsonutil

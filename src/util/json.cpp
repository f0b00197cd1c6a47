#include "util/json.hpp"

#include <algorithm>
#include <sstream>

namespace dovrel::jsonutil {

std::string position(std::string_view text, std::size_t byte) {
  const std::size_t end = std::min(byte == 0 ? 0 : byte - 1, text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++column;  // a character's first byte; UTF-8 continuation bytes add none
    }
  }
  return "satır " + std::to_string(line) + ", sütun " + std::to_string(column);
}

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

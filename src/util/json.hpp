// JSON helpers. Records are decoded leniently: keys match without regard to ASCII letter
// case (the last matching key wins) and unknown keys are ignored.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace dovrel::jsonutil {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The value under `key` (matched without regard to ASCII case), or nullptr.
template <class J>
const J* field(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const J* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < k.size() && same; ++i) {
      char a = k[i], b = key[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) found = &*it;
  }
  return found;
}

// Two-space indentation, no final newline; non-ASCII kept as UTF-8.
template <class J>
std::string pretty(const J& j) {
  return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

template <class J>
std::string compact(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace dovrel::jsonutil

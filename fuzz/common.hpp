// Small helpers shared by the fuzz targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::fuzz {

// Stops the run with a message: a broken property is a finding like a crash.
[[noreturn]] inline void broken(const std::string& what) {
  std::fprintf(stderr, "property broken: %s\n", what.c_str());
  std::abort();
}

inline void check(bool ok, const std::string& what) {
  if (!ok) broken(what);
}

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every newline.
inline std::vector<std::string_view> lines(std::string_view in) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = in.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(in.substr(start));
      return out;
    }
    out.push_back(in.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace dovrel::fuzz

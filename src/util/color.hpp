// One 8-bit RGBA colour, not premultiplied: the badges' pixels and the windows' backgrounds.
#pragma once

#include <cstdint>

namespace dovrel {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

}  // namespace dovrel

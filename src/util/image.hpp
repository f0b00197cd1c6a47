// A picture as plain pixels: what the badge code draws and what the shell shows as an icon, with
// no encoding and no toolkit type in between.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "util/color.hpp"

namespace dovrel {

// A width × height image, rows from the top, four bytes per pixel (R, G, B, A, not
// premultiplied). A new image is fully transparent; an image without pixels is empty.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pix;

  Image() = default;
  Image(int w, int h) : width(std::max(w, 0)), height(std::max(h, 0)) {
    pix.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
  }

  bool empty() const { return width <= 0 || height <= 0; }
  // True when the pixels are exactly width × height × 4 bytes.
  bool valid() const {
    return width >= 0 && height >= 0 &&
           pix.size() == static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
  }
  bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
  // The pixel at (x, y); transparent outside the image.
  Rgba at(int x, int y) const {
    if (!contains(x, y)) return {};
    const std::uint8_t* p = &pix[(static_cast<std::size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
  // Sets the pixel at (x, y); nothing happens outside the image.
  void set(int x, int y, Rgba c) {
    if (!contains(x, y)) return;
    std::uint8_t* p = &pix[(static_cast<std::size_t>(y) * width + x) * 4];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
  }

  friend bool operator==(const Image&, const Image&) = default;
};

}  // namespace dovrel

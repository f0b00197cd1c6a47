/*
 * Turns the phone and message counts into pictures and text, one pixel at a time and with nothing
 * kept between calls. Bubble draws a disc and passes it to drawText, which looks each character up
 * in glyph. Tray and WindowIcon composite such discs onto a copy of the artwork through over,
 * while Overlay returns a disc by itself.
 */
#include "badge/badge.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>

namespace dovrel::badge {

namespace {

// Source-over for colours that are not premultiplied, rounded to the nearest value.
Rgba blend(Rgba s, Rgba d) {
  // Past these two returns s.a is at least 1, so oa, the divisor in mix, cannot be zero.
  if (s.a == 0) return d;
  if (s.a == 255 || d.a == 0) return s;
  const std::uint32_t sa = s.a, da = d.a;
  const std::uint32_t dw = da * (255 - sa);  // the destination's weight, scaled by 255
  const std::uint32_t oa = sa * 255 + dw;    // the result's alpha, scaled by 255
  auto mix = [&](std::uint32_t sc, std::uint32_t dc) {
    // The dividend stays below 17 million, well within 32 bits. White at alpha 128 over opaque
    // black: dw is 32385, oa is 65025, and (8323200 + 32512) / 65025 gives 128.
    return static_cast<std::uint8_t>((sc * sa * 255 + dc * dw + oa / 2) / oa);
  };
  return {mix(s.r, d.r), mix(s.g, d.g), mix(s.b, d.b), static_cast<std::uint8_t>((oa + 127) / 255)};
}

}  // namespace

void over(Image& dst, const Image& src, int x, int y) {
  for (int sy = 0; sy < src.height; ++sy) {
    for (int sx = 0; sx < src.width; ++sx) {
      const int dx = x + sx, dy = y + sy;
      if (!dst.contains(dx, dy)) continue;
      dst.set(dx, dy, blend(src.at(sx, sy), dst.at(dx, dy)));
    }
  }
}

const std::array<std::uint8_t, 5>* glyph(char c) {
  static constexpr std::array<std::uint8_t, 5> digits[10] = {
      {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
      {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 2, 2, 2}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
  };
  static constexpr std::array<std::uint8_t, 5> plus = {0, 2, 7, 2, 0};
  // The result points into a static table, so it stays valid and the caller frees nothing.
  if (c >= '0' && c <= '9') return &digits[c - '0'];
  if (c == '+') return &plus;
  return nullptr;
}

std::string Label(std::int64_t n) {
  if (n <= 0) return {};
  if (n <= 9) return std::string(1, static_cast<char>('0' + n));
  return "9+";
}

std::string Tooltip(std::string_view name, const Counts& c) {
  std::string parts;
  if (c.Phone > 0) {
    parts = fmt::format("{} arama", c.Phone);
    if (c.Ringing) parts += " (çalıyor)";
  }
  if (c.Messages > 0) {
    if (!parts.empty()) parts += " · ";
    parts += fmt::format("{} okunmamış mesaj", c.Messages);
  }
  if (parts.empty()) return std::string(name);
  return fmt::format("{} — {}", name, parts);
}

Image Bubble(int size, Rgba bg, std::string_view text) {
  Image img(size, size);
  const double w = std::max(size / 14.0, 1.0);
  const double r = size * 0.5;
  const double ri = r - w;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      // Measured from the pixel's centre: at size 32, columns 0 and 31 give -15.5 and 15.5, which
      // keeps the disc symmetric.
      const double dx = x + 0.5 - r, dy = y + 0.5 - r;
      const double d2 = dx * dx + dy * dy;
      if (d2 <= ri * ri) {
        img.set(x, y, bg);
      } else if (d2 <= r * r) {
        img.set(x, y, white);
      }
    }
  }
  drawText(img, text, ri);
  return img;
}

void drawText(Image& img, std::string_view text, double ri) {
  // Characters are UTF-8 code points: every byte that does not continue a sequence starts one.
  std::vector<char> chars;
  for (unsigned char b : text) {
    // A code point beyond ASCII becomes a single '\0', which has no glyph and so leaves a gap one
    // character wide.
    if ((b & 0xC0) != 0x80) chars.push_back(b < 0x80 ? static_cast<char>(b) : '\0');
  }
  const int n = static_cast<int>(chars.size());
  if (n == 0) return;
  const int a = 4 * n - 1;
  // The 5 is the glyph height, which limits a single digit. At size 36, ri * 1.3 is about 20.06:
  // one digit gets scale 4 (20.06 / 5), "9+" gets scale 2 (20.06 / 7).
  const int s = std::max(static_cast<int>(ri * 1.3 / std::max(a, 5)), 1);
  const int x0 = (img.width - a * s + 1) / 2;
  const int y0 = (img.height - 5 * s + 1) / 2;
  for (int i = 0; i < n; ++i) {
    const auto* rows = glyph(chars[i]);
    if (!rows) continue;
    for (int row = 0; row < 5; ++row) {
      for (int col = 0; col < 3; ++col) {
        if (!((*rows)[row] & (4 >> col))) continue;
        const int left = x0 + s * (4 * i + col), top = y0 + s * row;
        for (int y = top; y < top + s; ++y) {
          for (int x = left; x < left + s; ++x)
            img.set(x, y, white);
        }
      }
    }
  }
}

Image scaled(Image src, int size) {
  if (src.width == size && src.height == size) return src;
  Image dst(size, size);
  for (int y = 0; y < dst.height; ++y) {
    for (int x = 0; x < dst.width; ++x) {
      // The product is taken in 64 bits so it cannot overflow, and x < size keeps sx below
      // src.width: from 32 to 128, column 127 reads column 31.
      const auto sx = static_cast<int>(static_cast<std::int64_t>(x) * src.width / size);
      const auto sy = static_cast<int>(static_cast<std::int64_t>(y) * src.height / size);
      dst.set(x, y, src.at(sx, sy));
    }
  }
  return dst;
}

Image Tray(const Image& base, const Counts& c) {
  Image img = scaled(base, 64);
  if (c.Phone > 0) over(img, Bubble(36, c.Ringing ? orange : green, Label(c.Phone)), 28, 0);
  // The two badges share rows 28 to 35, so the order of these calls decides which one shows there.
  if (c.Messages > 0) over(img, Bubble(36, blue, Label(c.Messages)), 28, 28);
  return img;
}

std::optional<Image> Overlay(const Counts& c) {
  if (c.Phone > 0) return Bubble(32, c.Ringing ? orange : green, Label(c.Phone));
  if (c.Messages > 0) return Bubble(32, blue, Label(c.Messages));
  return std::nullopt;
}

Image WindowIcon(const Image& icon, const Counts& c) {
  const auto overlay = Overlay(c);
  if (!overlay) return {};
  Image img = icon.empty() || !icon.valid() ? Image(256, 256) : icon;
  // The badge is scaled like a picture, not drawn anew, so it looks the same at every size.
  const int size = std::min(img.width, img.height) / 2;
  // For a 256 × 256 icon, size is 128: each overlay pixel becomes a 4 × 4 block, placed from (128,
  // 128).
  over(img, scaled(*overlay, size), img.width - size, img.height - size);
  return img;
}

}  // namespace dovrel::badge

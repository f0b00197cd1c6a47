// Badges: the phone and message counts drawn as round badges onto the tray image and into the
// window's icon, and written into the tray tooltip. Plain code over RGBA pixels (util/image.hpp),
// which is also what the shell gets; no toolkit. The PNG codec (libpng) reads the artwork once at
// start and serves the tools.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/color.hpp"
#include "util/error.hpp"
#include "util/image.hpp"

namespace dovrel::badge {

using dovrel::Image;
using dovrel::Rgba;

inline constexpr Rgba blue{29, 78, 216, 255};     // message badge
inline constexpr Rgba green{22, 163, 74, 255};    // phone badge while nothing rings
inline constexpr Rgba orange{234, 88, 12, 255};   // phone badge while a call rings
inline constexpr Rgba white{255, 255, 255, 255};  // badge rim and digits
inline constexpr Rgba transparent{0, 0, 0, 0};

// Composites src over dst with its top-left corner at (x, y) (source-over); the parts outside
// dst are dropped.
void over(Image& dst, const Image& src, int x, int y);

// The badge counts as the panel page reports them.
struct Counts {
  std::int64_t Phone = 0;     // ringing calls plus the panel's phone count
  bool Ringing = false;       // at least one call rings
  std::int64_t Messages = 0;  // unread chat, internal and system messages
  friend bool operator==(const Counts&, const Counts&) = default;
};

// The 3 × 5 font of the badges: five rows from the top; in each, bit 2 is the left column, bit 1
// the middle and bit 0 the right. Null for a character it does not have.
const std::array<std::uint8_t, 5>* glyph(char c);

// Empty for n ≤ 0, the digit for 1 to 9, "9+" from 10 on.
std::string Label(std::int64_t n);

// "name — 2 arama (çalıyor) · 5 okunmamış mesaj", or the name alone when both counts are zero.
// The numbers are written in full.
std::string Tooltip(std::string_view name, const Counts& c);

// A size × size image with a round badge: `bg` inside a white rim, transparent outside, with
// `text` in white in the middle.
Image Bubble(int size, Rgba bg, std::string_view text);

// Writes text in white glyphs, centred in the image, scaled to the badge's inner radius ri.
void drawText(Image& img, std::string_view text, double ri);

// src when it is already size × size, else a nearest-neighbour resampling to that size.
Image scaled(Image src, int size);

// The 64 × 64 tray image: the base with a phone badge at the top right and a message badge at
// the bottom right (drawn last, over the phone badge).
Image Tray(const Image& base, const Counts& c);

// The 32 × 32 overlay for the panel window: the phone badge, else the message badge, else none.
std::optional<Image> Overlay(const Counts& c);

// The panel window's icon with the overlay's badge: `icon` with the badge drawn into its
// bottom-right quarter, as a square of half the icon's shorter side in the corner. An empty
// icon gives a transparent 256 × 256 canvas with the badge. Empty when there is no overlay (the
// plain icon).
Image WindowIcon(const Image& icon, const Counts& c);

// The image as PNG bytes (default compression).
Result<std::string> PNG(const Image& img);

// A PNG file's pixels as 8-bit RGBA. Images above kMaxDecodePixels pixels are refused.
Result<Image> decodePNG(std::string_view bytes);

inline constexpr std::int64_t kMaxDecodePixels = 4096LL * 4096;

}  // namespace dovrel::badge

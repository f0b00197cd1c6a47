#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "badge/badge.hpp"

using namespace dovrel;
using namespace dovrel::badge;

namespace dovrel {
void PrintTo(const Rgba& c, std::ostream* os) {
  *os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << "," << int(c.a) << ")";
}
}  // namespace dovrel

namespace {

// The inner radius of a badge of this size, as the badge computes it.
double innerRadius(int size) {
  return size * 0.5 - std::max(size / 14.0, 1.0);
}

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

// The bounding box of the pixels of colour c, and how many there are.
std::pair<Box, int> extent(const Image& img, Rgba c) {
  int minX = img.width, minY = img.height, maxX = -1, maxY = -1, n = 0;
  for (int y = 0; y < img.height; ++y) {
    for (int x = 0; x < img.width; ++x) {
      if (img.at(x, y) != c) continue;
      ++n;
      minX = std::min(minX, x), minY = std::min(minY, y);
      maxX = std::max(maxX, x), maxY = std::max(maxY, y);
    }
  }
  if (n == 0) return {{}, 0};
  return {{minX, minY, maxX - minX + 1, maxY - minY + 1}, n};
}

// A base image whose every pixel differs, with transparent and half-transparent parts.
Image patterned(int size) {
  Image img(size, size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      img.set(x, y,
              {std::uint8_t(x * 3), std::uint8_t(y * 3), std::uint8_t(x ^ y),
               std::uint8_t(x < 8 ? 0 : (y < 8 ? 128 : 255))});
    }
  }
  return img;
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TEST(Badge, Label) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {-5, ""}, {0, ""}, {1, "1"}, {9, "9"}, {10, "9+"}, {12, "9+"}, {INT64_MAX, "9+"},
  };
  for (const auto& [n, want] : cases)
    EXPECT_EQ(Label(n), want) << n;
}

TEST(Badge, Tooltip) {
  const std::pair<Counts, const char*> cases[] = {
      {{2, true, 5}, "Dovrel 0.2.14 — 2 arama (çalıyor) · 5 okunmamış mesaj"},
      {{0, false, 0}, "Dovrel 0.2.14"},
      {{-3, true, -1}, "Dovrel 0.2.14"},
      {{2, false, 0}, "Dovrel 0.2.14 — 2 arama"},
      {{0, true, 12}, "Dovrel 0.2.14 — 12 okunmamış mesaj"},  // no calls: ringing says nothing
      {{1234, true, 0}, "Dovrel 0.2.14 — 1234 arama (çalıyor)"},
  };
  for (const auto& [c, want] : cases)
    EXPECT_EQ(Tooltip("Dovrel 0.2.14", c), want);
}

// The four text layouts of the badges: the digits' scale and top-left corner.
TEST(Badge, TextLayouts) {
  struct Case {
    int size;
    const char* text;
    Box box;  // "8" and "88" light their whole cells, so the box is the text's extent
    int scale;
  } cases[] = {
      {32, "8", {12, 9, 9, 15}, 3},
      {32, "88", {9, 11, 14, 10}, 2},
      {36, "8", {12, 8, 12, 20}, 4},
      {36, "88", {11, 13, 14, 10}, 2},
  };
  for (const auto& c : cases) {
    Image img(c.size, c.size);
    drawText(img, c.text, innerRadius(c.size));
    const auto [box, count] = extent(img, white);
    EXPECT_EQ(box, c.box) << c.size << " " << c.text;
    // An "8" lights 13 of its 15 cells, each an s × s square.
    const int chars = static_cast<int>(std::string_view(c.text).size());
    EXPECT_EQ(count, chars * 13 * c.scale * c.scale) << c.size << " " << c.text;
    // The upper hole of the first 8 (middle column, second row) stays as it was.
    EXPECT_EQ(img.at(c.box.x + c.scale, c.box.y + c.scale), transparent) << c.size << c.text;
  }
}

TEST(Badge, TextDetails) {
  // "9+" in a 32-pixel badge: the 9 at (9, 11), the plus one cell of 4 columns further on.
  Image img(32, 32);
  drawText(img, "9+", innerRadius(32));
  EXPECT_EQ(img.at(9, 11), white);         // 9, top row
  EXPECT_EQ(img.at(11, 13), transparent);  // 9, the hole
  EXPECT_EQ(img.at(17, 11), transparent);  // +, empty top row
  EXPECT_EQ(extent(img, white).first, (Box{9, 11, 14, 10}));

  // An unknown character keeps its place but draws nothing; so does a non-ASCII one.
  Image a(32, 32), b(32, 32);
  drawText(a, "x1", innerRadius(32));
  drawText(b, "ç1", innerRadius(32));
  EXPECT_EQ(extent(a, white).first, (Box{17, 11, 6, 10}));  // the 1 alone, in the second cell
  EXPECT_EQ(a, b);

  // Nothing to draw, and text wider than the image is clipped, not written out of bounds.
  Image c(32, 32);
  drawText(c, "", innerRadius(32));
  EXPECT_EQ(c, Image(32, 32));
  Image tiny(4, 4);
  drawText(tiny, "88888", 1.0);
  EXPECT_GT(extent(tiny, white).second, 0);
}

TEST(Badge, BubblePixels) {
  struct Case {
    int size, x, y;
    Rgba want;
  } cases[] = {
      // 32 pixels: rim 2.29, inner radius 13.71.
      {32, 11, 0, transparent},
      {32, 12, 0, white},
      {32, 19, 0, white},
      {32, 20, 0, transparent},
      {32, 0, 16, white},
      {32, 1, 16, white},
      {32, 2, 16, blue},
      {32, 29, 16, blue},
      {32, 30, 16, white},
      {32, 31, 16, white},
      {32, 4, 4, transparent},
      {32, 5, 5, white},
      {32, 6, 6, blue},
      {32, 0, 0, transparent},
      {32, 31, 31, transparent},
      // 36 pixels: rim 2.57, inner radius 15.43.
      {36, 2, 18, white},
      {36, 3, 18, blue},
      {36, 32, 18, blue},
      {36, 33, 18, white},
      {36, 13, 0, transparent},
      {36, 14, 0, white},
      {36, 4, 4, transparent},
      {36, 6, 6, white},
      {36, 7, 7, blue},
      // 7 pixels: the rim is never thinner than one pixel.
      {7, 0, 3, white},
      {7, 1, 3, blue},
      {7, 5, 3, blue},
      {7, 6, 3, white},
      {7, 1, 1, white},
      {7, 0, 0, transparent},
      {7, 2, 0, white},
      {7, 1, 0, transparent},
  };
  for (const auto& c : cases) {
    const Image img = Bubble(c.size, blue, "");
    ASSERT_EQ(img.width, c.size);
    ASSERT_EQ(img.height, c.size);
    EXPECT_EQ(img.at(c.x, c.y), c.want) << c.size << " at " << c.x << "," << c.y;
  }
  // The text is drawn over the inside: the 1 of a 36-pixel badge, its top cell 4 × 4 at (16, 8).
  const Image one = Bubble(36, green, "1");
  EXPECT_EQ(one.at(16, 8), white);
  EXPECT_EQ(one.at(19, 11), white);
  EXPECT_EQ(one.at(15, 8), green);
  EXPECT_EQ(Bubble(0, blue, "1"), Image());
}

TEST(Badge, Scaled) {
  const Image base = patterned(48);
  const Image up = scaled(base, 64);
  ASSERT_EQ(up.width, 64);
  ASSERT_EQ(up.height, 64);
  // Destination (x, y) takes source (x·48/64, y·48/64).
  const std::pair<int, int> cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 3}, {63, 47}};
  for (const auto& [d, s] : cases) {
    EXPECT_EQ(up.at(d, d), base.at(s, s)) << d;
    EXPECT_EQ(up.at(d, 0), base.at(s, 0)) << d;
    EXPECT_EQ(up.at(0, d), base.at(0, s)) << d;
  }
  EXPECT_EQ(scaled(base, 48), base);
  // Downwards and from a non-square source.
  Image wide(128, 32);
  wide.set(126, 31, orange);
  const Image down = scaled(wide, 64);
  EXPECT_EQ(down.at(63, 63), orange);  // (63·128/64, 63·32/64) = (126, 31)
  EXPECT_EQ(down.at(63, 62), orange);  // rows 62 and 63 both take source row 31
  EXPECT_EQ(extent(down, orange).second, 2);
}

TEST(Badge, TrayBothBadges) {
  const Image base = patterned(64);
  const Image img = Tray(base, {1, true, 3});
  ASSERT_EQ(img.width, 64);
  ASSERT_EQ(img.height, 64);
  // Outside the badges the base is copied whole: transparent and half-transparent pixels too.
  for (auto [x, y] : {std::pair{0, 0}, {5, 40}, {20, 3}, {27, 63}, {60, 6}}) {
    EXPECT_EQ(img.at(x, y), base.at(x, y)) << x << "," << y;
  }
  EXPECT_EQ(base.at(5, 40).a, 0);
  EXPECT_EQ(base.at(20, 3).a, 128);
  EXPECT_EQ(img.at(29, 0), base.at(29, 0));  // the phone badge's transparent corner
  // Phone badge (orange, ringing) at the top right, its 1 at (44, 8) in 4-pixel cells.
  EXPECT_EQ(img.at(32, 18), orange);
  EXPECT_EQ(img.at(44, 8), white);
  EXPECT_EQ(img.at(43, 8), orange);
  EXPECT_EQ(img.at(46, 0), white);  // rim
  // Message badge (blue) at the bottom right, drawn over the phone badge where they meet.
  EXPECT_EQ(img.at(46, 32), blue);    // inside both: the message badge wins
  EXPECT_EQ(img.at(46, 29), white);   // the message badge's rim over the phone badge
  EXPECT_EQ(img.at(36, 29), orange);  // the message badge's transparent corner shows the phone
  EXPECT_EQ(img.at(40, 36), white);   // the 3's top row
  EXPECT_EQ(img.at(40, 40), blue);    // left of the 3's second row
  EXPECT_EQ(img.at(63, 46), white);

  // Not ringing: green. Only messages: no phone badge at all.
  EXPECT_EQ(Tray(base, {2, false, 0}).at(32, 18), green);
  const Image onlyMessages = Tray(base, {0, true, 12});
  EXPECT_EQ(onlyMessages.at(32, 18), base.at(32, 18));
  EXPECT_EQ(onlyMessages.at(46, 32 + 4), blue);
  EXPECT_EQ(Tray(base, {}), base);

  // A 48-pixel base is scaled up first.
  const Image small = patterned(48);
  const Image fromSmall = Tray(small, {0, false, 1});
  EXPECT_EQ(fromSmall.at(5, 5), small.at(3, 3));
  EXPECT_EQ(fromSmall.at(20, 63), small.at(15, 47));
}

TEST(Badge, TrayCompositesOverHalfTransparentBase) {
  Image base(64, 64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x)
      base.set(x, y, {200, 100, 0, 128});
  }
  const Image img = Tray(base, {3, false, 0});
  EXPECT_EQ(img.at(32, 18), green);  // opaque badge pixels replace
  EXPECT_EQ(img.at(29, 1), (Rgba{200, 100, 0, 128}));

  // Source-over with a half-transparent source (as the window icon's overlay may need).
  Image dst(1, 1), src(1, 1);
  dst.set(0, 0, {0, 0, 255, 255});
  src.set(0, 0, {255, 0, 0, 128});
  over(dst, src, 0, 0);
  EXPECT_EQ(dst.at(0, 0), (Rgba{128, 0, 127, 255}));
  Image clear(1, 1);
  over(clear, src, 0, 0);
  EXPECT_EQ(clear.at(0, 0), (Rgba{255, 0, 0, 128}));
  over(clear, src, 1, 0);  // entirely outside: nothing
  EXPECT_EQ(clear.at(0, 0), (Rgba{255, 0, 0, 128}));
}

TEST(Badge, OverlayPrecedence) {
  struct Case {
    Counts c;
    std::optional<Rgba> colour;
    const char* label;
  } cases[] = {
      {{0, false, 0}, std::nullopt, ""}, {{-1, true, -4}, std::nullopt, ""},
      {{1, true, 3}, orange, "1"},       {{2, false, 5}, green, "2"},
      {{0, true, 12}, blue, "9+"},       {{0, false, 4}, blue, "4"},
  };
  for (const auto& c : cases) {
    const auto img = Overlay(c.c);
    ASSERT_EQ(img.has_value(), c.colour.has_value()) << c.label;
    if (!img) continue;
    EXPECT_EQ(img->width, 32);
    EXPECT_EQ(img->height, 32);
    EXPECT_EQ(img->at(4, 16), *c.colour) << c.label;
    EXPECT_EQ(*img, Bubble(32, *c.colour, c.label)) << c.label;
  }
}

// The window icon: the application icon with the overlay's badge in the square of half its
// shorter side at the bottom right, scaled as a picture; the rest of the icon untouched.
TEST(Badge, WindowIconHasTheOverlayInItsBottomRightQuarter) {
  auto solid = [](int w, int h, Rgba c) {
    Image img(w, h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x)
        img.set(x, y, c);
    }
    return img;
  };
  const Rgba red{255, 0, 0, 255};
  EXPECT_TRUE(WindowIcon(solid(256, 256, red), {0, false, 0}).empty());
  EXPECT_TRUE(WindowIcon(Image(), {-1, true, 0}).empty());

  struct Case {
    Image icon;
    Counts c;
    Rgba colour;
  } cases[] = {
      {solid(256, 256, red), {1, true, 3}, orange},
      {solid(64, 64, red), {2, false, 0}, green},    // the badge at its own size
      {Image(), {0, false, 4}, blue},                // no icon: a transparent 256 × 256 canvas
      {solid(200, 100, red), {0, false, 12}, blue},  // not square: half the shorter side
      {patterned(256), {3, false, 1}, green},
  };
  for (const auto& c : cases) {
    const Image icon = c.icon.empty() ? Image(256, 256) : c.icon;
    const Image img = WindowIcon(c.icon, c.c);
    ASSERT_EQ(img.width, icon.width);
    ASSERT_EQ(img.height, icon.height);
    const int size = std::min(icon.width, icon.height) / 2;
    const int left = icon.width - size, top = icon.height - size;
    bool untouched = true;
    for (int y = 0; y < icon.height; ++y) {
      for (int x = 0; x < icon.width; ++x) {
        if ((x < left || y < top) && img.at(x, y) != icon.at(x, y)) untouched = false;
      }
    }
    EXPECT_TRUE(untouched) << icon.width << "×" << icon.height;
    const auto [box, n] = extent(img, c.colour);
    ASSERT_GT(n, 0) << icon.width << "×" << icon.height;
    EXPECT_GE(box.x, left);
    EXPECT_GE(box.y, top);
    if (size % 32 == 0) {
      // Every pixel of the 32-pixel overlay becomes a block of k × k.
      const int k = size / 32;
      const auto [own, ownN] = extent(*Overlay(c.c), c.colour);
      EXPECT_EQ(box, (Box{left + k * own.x, top + k * own.y, k * own.w, k * own.h}));
      EXPECT_EQ(n, k * k * ownN);
    }
  }
}

TEST(Badge, PngRoundTrip) {
  Image img = patterned(37);
  img.set(36, 36, {1, 2, 3, 1});
  const auto png = PNG(img);
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  const auto back = decodePNG(*png);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, img);

  const Image tray = Tray(patterned(64), {1, true, 12});
  EXPECT_EQ(decodePNG(*PNG(tray)).value(), tray);
}

TEST(Badge, PngErrors) {
  EXPECT_EQ(PNG(Image()).error().text(), "PNG yazılamadı: geçersiz görüntü boyutu 0×0");
  Image broken(2, 2);
  broken.pix.resize(3);
  EXPECT_FALSE(PNG(broken));

  for (const std::string& bad :
       {std::string(), std::string("not a png"), PNG(patterned(16))->substr(0, 60)}) {
    const auto r = decodePNG(bad);
    ASSERT_FALSE(r) << bad.size();
    EXPECT_TRUE(r.error().text().starts_with("PNG okunamadı: ")) << r.error().text();
  }

  // A header that claims 100000 × 100000 pixels is refused before anything is allocated.
  std::string big = *PNG(Image(1, 1));
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      big[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put32(16, 100000);
  put32(20, 100000);
  // The header chunk's CRC covers its type and 13 data bytes (offset 12 to 29).
  put32(29,
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(big.data() + 12), 17)));
  const auto r = decodePNG(big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "PNG okunamadı: görüntü çok büyük (100000×100000)");
}

// The program's artwork: the tray set whose 64-pixel image is the badge base, and the logo.
TEST(Badge, Artwork) {
  const std::filesystem::path assets = DOVREL_SOURCE_DIR "/assets";
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    const auto img =
        decodePNG(readFile(assets / "tray" / ("tray-" + std::to_string(size) + ".png")));
    ASSERT_TRUE(img) << size << ": " << img.error().text();
    EXPECT_EQ(img->width, size);
    EXPECT_EQ(img->height, size);
  }
  const auto logo = decodePNG(readFile(assets / "icon-256.png"));
  ASSERT_TRUE(logo) << logo.error().text();
  EXPECT_EQ(logo->width, 256);
  EXPECT_EQ(logo->height, 256);
  // The badge base keeps its corners clear, so the badges stand out against the desktop.
  const Image base = *decodePNG(readFile(assets / "tray" / "tray-64.png"));
  EXPECT_EQ(base.at(0, 0).a, 0);
  EXPECT_EQ(base.at(32, 32).a, 255);
}

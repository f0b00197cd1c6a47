// artwork: draws the program's icons. The logo is a dark-blue rounded square holding a white
// handset with two light-blue sound waves; every size is drawn from the same shapes (not scaled
// from another size) with 8 × 8 samples per pixel.
//
//   artwork DIR          writes DIR/icon-256.png and DIR/tray/tray-{16,...,256}.png
//   artwork --check DIR  exits 1 when those files differ from a fresh drawing
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "badge/badge.hpp"

namespace fs = std::filesystem;
using dovrel::badge::Image;

namespace {

struct Vec {
  double x, y;
};
Vec operator-(Vec a, Vec b) {
  return {a.x - b.x, a.y - b.y};
}
double len(Vec v) {
  return std::hypot(v.x, v.y);
}
Vec rotate(Vec v, double deg) {
  const double a = deg * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
  return {c * v.x - s * v.y, s * v.x + c * v.y};
}

// Signed distances (negative inside) in the unit square, y downwards.
double roundedBox(Vec p, Vec centre, Vec half, double radius) {
  const Vec q{std::abs(p.x - centre.x) - half.x + radius,
              std::abs(p.y - centre.y) - half.y + radius};
  return len({std::max(q.x, 0.0), std::max(q.y, 0.0)}) + std::min(std::max(q.x, q.y), 0.0) - radius;
}
double circle(Vec p, Vec centre, double r) {
  return len(p - centre) - r;
}
// The handset, upright in its own frame (earpiece at the top, the cups facing right, the
// handle bowing to the left), then turned so that the cups face the top right.
constexpr Vec kHandsetAt{0.44, 0.56};
constexpr double kHandsetScale = 1.55;

double handset(Vec p) {
  const Vec d = rotate(p - kHandsetAt, 45);
  const Vec q{d.x / kHandsetScale, d.y / kHandsetScale};
  // The handle: an arc of radius 0.17 around (0.09, 0) on its left side, between ±128°, with
  // round ends.
  const Vec c{0.09, 0};
  constexpr double R = 0.17, t = 0.055, from = 128;
  const double ang = std::atan2(q.y, q.x - c.x) * 180 / std::numbers::pi;
  const Vec end = rotate({R, 0}, from);
  const double handle = std::abs(ang) >= from ? std::abs(len(q - c) - R) - t
                                              : std::min(circle(q, {c.x + end.x, end.y}, t),
                                                         circle(q, {c.x + end.x, -end.y}, t));
  // The ear and mouth cups: thick bars at the two ends, facing right.
  const double cups = std::min(roundedBox(q, {0.025, -0.145}, {0.08, 0.06}, 0.05),
                               roundedBox(q, {0.025, 0.145}, {0.08, 0.06}, 0.05));
  return std::min(handle, cups) * kHandsetScale;
}

// Sound waves at the top right of the handset: arcs with round ends; two of them, or one bolder
// one where two would run together.
double waves(Vec p, int size) {
  const bool small = size < 32;
  const double t = small ? 0.06 : 0.042, half = 32;  // thickness / 2; half the opening in degrees
  const std::vector<double> radii = small ? std::vector{0.35} : std::vector{0.28, 0.4};
  double best = 1;
  for (double r : radii) {
    const Vec v = rotate(p - kHandsetAt, 45);  // the waves' axis points to the right
    const double ang = std::atan2(v.y, v.x) * 180 / std::numbers::pi;
    const Vec end = rotate({r, 0}, half);
    const double d = std::abs(ang) <= half
                         ? std::abs(len(v) - r) - t
                         : std::min(circle(v, end, t), circle(v, {end.x, -end.y}, t));
    best = std::min(best, d);
  }
  return best;
}

double tile(Vec p, double size) {
  // Never thinner than one pixel from the image's edge at the smallest sizes.
  const double m = std::max(0.03, 0.6 / size);
  return roundedBox(p, {0.5, 0.5}, {0.5 - m, 0.5 - m}, 0.21);
}

struct Colour {
  double r, g, b;
};
constexpr Colour kTile{15, 23, 42}, kHandset{255, 255, 255}, kWaves{96, 165, 250};

Image draw(int size) {
  constexpr int n = 8;  // samples per pixel in each direction
  Image img(size, size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;  // premultiplied sums
      for (int sy = 0; sy < n; ++sy) {
        for (int sx = 0; sx < n; ++sx) {
          const Vec p{(x + (sx + 0.5) / n) / size, (y + (sy + 0.5) / n) / size};
          if (tile(p, size) > 0) continue;
          const Colour& c = handset(p) <= 0 ? kHandset : waves(p, size) <= 0 ? kWaves : kTile;
          r += c.r, g += c.g, b += c.b, a += 1;
        }
      }
      if (a == 0) continue;
      auto byte = [](double v) {
        return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
      };
      img.set(x, y, {byte(r / a), byte(g / a), byte(b / a), byte(a * 255 / (n * n))});
    }
  }
  return img;
}

// The same drawing, allowing one sample's worth of difference per channel: floating-point
// results of another compiler or library may move a sample across a shape's edge.
bool same(const Image& a, const Image& b) {
  if (a.width != b.width || a.height != b.height || a.pix.size() != b.pix.size()) return false;
  for (std::size_t i = 0; i < a.pix.size(); ++i) {
    if (std::abs(int(a.pix[i]) - int(b.pix[i])) > 4) return false;
  }
  return true;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  const bool check = argc == 3 && std::string(argv[1]) == "--check";
  if (argc != 2 && !check) {
    std::fprintf(stderr, "kullanım: artwork [--check] KLASÖR\n");
    return 2;
  }
  const fs::path dir = argv[argc - 1];
  std::vector<std::pair<fs::path, int>> files{{dir / "icon-256.png", 256}};
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    files.push_back({dir / "tray" / ("tray-" + std::to_string(size) + ".png"), size});
  }
  int failures = 0;
  std::map<int, Image> drawn;  // the logo and the largest tray image are one drawing
  for (const auto& [path, size] : files) {
    if (!drawn.contains(size)) drawn[size] = draw(size);
    const Image& img = drawn[size];
    if (check) {
      const auto have = dovrel::badge::decodePNG(readFile(path));
      if (!have || !same(*have, img)) {
        std::fprintf(stderr, "%s güncel değil: %s\n", path.c_str(),
                     have ? "pikseller farklı" : have.error().text().c_str());
        ++failures;
      }
      continue;
    }
    const auto png = dovrel::badge::PNG(img);
    if (!png) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), png.error().text().c_str());
      return 1;
    }
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << *png;
    std::printf("%s (%zu bayt)\n", path.c_str(), png->size());
  }
  return failures ? 1 : 0;
}

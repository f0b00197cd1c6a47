// What one badge update costs: drawing the tray image and the window overlay, encoding them,
// and the tooltip. An update with unchanged counts draws nothing; these are the costs of one
// that changed.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "badge/badge.hpp"

using namespace dovrel::badge;

namespace {

Image base() {
  std::ifstream in(std::filesystem::path(DOVREL_SOURCE_DIR) / "assets/tray/tray-64.png",
                   std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return decodePNG(s.str()).value();
}

void TrayDraw(benchmark::State& st) {
  const Image b = base();
  std::int64_t n = 0;
  for (auto _ : st)
    benchmark::DoNotOptimize(Tray(b, {++n % 12, true, 12}));
}
BENCHMARK(TrayDraw);

void TrayDrawAndEncode(benchmark::State& st) {
  const Image b = base();
  std::int64_t n = 0;
  for (auto _ : st)
    benchmark::DoNotOptimize(PNG(Tray(b, {++n % 12, true, 12})));
}
BENCHMARK(TrayDrawAndEncode);

void OverlayDrawAndEncode(benchmark::State& st) {
  std::int64_t n = 0;
  for (auto _ : st)
    benchmark::DoNotOptimize(PNG(*Overlay({++n % 12 + 1, false, 3})));
}
BENCHMARK(OverlayDrawAndEncode);

void BaseDecode(benchmark::State& st) {
  const std::string png = PNG(base()).value();
  for (auto _ : st)
    benchmark::DoNotOptimize(decodePNG(png));
}
BENCHMARK(BaseDecode);

void TooltipText(benchmark::State& st) {
  std::int64_t n = 0;
  for (auto _ : st)
    benchmark::DoNotOptimize(Tooltip("Dovrel 0.2.14", {++n % 12, true, 12}));
}
BENCHMARK(TooltipText);

// The test that lets an unchanged report through without drawing.
void UnchangedCheck(benchmark::State& st) {
  const Counts now{2, true, 5};
  Counts c = now;
  for (auto _ : st) {
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(c == now);
  }
}
BENCHMARK(UnchangedCheck);

}  // namespace
BENCHMARK_MAIN();

// The choice of how the pages draw: software where the machine's OpenGL is drawn by the
// processor or missing, its OpenGL where that is in hardware, and the operator's scene graph
// variable over both.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/drawing.hpp"

namespace dovrel::shell {
namespace {

// Runs tables of renderer names and scene graph values through chooseDrawing and checks both
// results of each call: the software flag and the exact Turkish sentence that explains it. The
// first test passes no override, so the renderer alone decides; the second sets one in each row.
// Rows share no state, and EXPECT lets the later ones run after a mismatch.
TEST(Drawing, SoftwareOnlyWhereTheOpenGLIsDrawnByTheProcessorOrMissing) {
  // The near misses matter: "LLVM 15.0.6" appears in both the llvmpipe and the Radeon names, yet
  // only llvmpipe means software, so matching on "LLVM" alone would fail here. "LLVMPIPE" requires
  // that letter case be ignored.
  struct Case {
    // nullopt means no OpenGL at all, which has a sentence of its own without a renderer name.
    std::optional<std::string> renderer;
    bool software;
    const char* line;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true,
       "donanım hızlandırması yok (llvmpipe (LLVM 15.0.6, 256 bits)): sayfalar yazılımla "
       "çiziliyor"},
      {"softpipe", true, "donanım hızlandırması yok (softpipe): sayfalar yazılımla çiziliyor"},
      {"Mesa DRI swrast", true,
       "donanım hızlandırması yok (Mesa DRI swrast): sayfalar yazılımla çiziliyor"},
      {"Software Rasterizer", true,
       "donanım hızlandırması yok (Software Rasterizer): sayfalar yazılımla çiziliyor"},
      {"LLVMPIPE", true, "donanım hızlandırması yok (LLVMPIPE): sayfalar yazılımla çiziliyor"},
      {std::nullopt, true, "OpenGL yok: sayfalar yazılımla çiziliyor"},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false,
       "sayfalar donanım hızlandırmasıyla çiziliyor (Mesa Intel(R) UHD Graphics 620 (KBL GT2))"},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49)", false,
       "sayfalar donanım hızlandırmasıyla çiziliyor (AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM "
       "3.49))"},
      {"NVIDIA GeForce GTX 1050/PCIe/SSE2", false,
       "sayfalar donanım hızlandırmasıyla çiziliyor (NVIDIA GeForce GTX 1050/PCIe/SSE2)"},
      {"virgl (Intel(R) UHD Graphics)", false,
       "sayfalar donanım hızlandırmasıyla çiziliyor (virgl (Intel(R) UHD Graphics))"},
  };
  for (const auto& c : cases) {
    const Drawing d = chooseDrawing(c.renderer, std::nullopt);
    EXPECT_EQ(d.software, c.software) << c.renderer.value_or("(none)");
    EXPECT_EQ(d.line, c.line);
  }
}

TEST(Drawing, TheOperatorsSceneGraphVariableWins) {
  // Most rows contradict their renderer: "opengl" over llvmpipe must give false, "software" over
  // Intel graphics true.
  struct Case {
    const char* value;
    std::optional<std::string> renderer;
    bool software;
  } cases[] = {
      {"software", "Mesa Intel(R) UHD Graphics 620", true},
      {"softwarecontext", "Mesa Intel(R) UHD Graphics 620", true},
      {"Software", std::nullopt, true},
      {"opengl", "llvmpipe (LLVM 15.0.6, 256 bits)", false},
      {"rhi", std::nullopt, false},
  };
  for (const auto& c : cases) {
    const Drawing d = chooseDrawing(c.renderer, std::string(c.value));
    EXPECT_EQ(d.software, c.software) << c.value;
    // The value is quoted as spelled, so "Software" keeps its capital, and the renderer goes
    // unmentioned.
    EXPECT_EQ(d.line, std::string("QT_QUICK_BACKEND ortamda tanımlı (") + c.value +
                          "): sayfalar onun seçtiğiyle çiziliyor");
  }
}

}  // namespace
}  // namespace dovrel::shell

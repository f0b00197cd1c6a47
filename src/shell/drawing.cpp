/*
 * Picks OpenGL or software drawing and says why in one log line. pickDrawing reads the environment
 * variable, probes the renderer only when that is unset or empty, and passes both to
 * chooseDrawing, which works from its arguments alone. The toolkit's graphics setting is changed
 * only when the probe's result leads to software.
 */
#include "shell/drawing.hpp"

#include <fmt/format.h>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace dovrel::shell {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The renderer's name from a context made on an off-screen surface; none when there is no OpenGL.
std::optional<std::string> probeRenderer() {
  QOffscreenSurface surface;
  surface.create();
  QOpenGLContext context;
  // A failure at any of the three steps gives no name, which chooseDrawing turns into software
  // drawing.
  if (!surface.isValid() || !context.create() || !context.makeCurrent(&surface)) return {};
  const auto* name = context.functions()->glGetString(GL_RENDERER);
  std::optional<std::string> renderer;
  // The text belongs to the driver, so it is copied while the context is still current.
  if (name) renderer = reinterpret_cast<const char*>(name);
  context.doneCurrent();
  return renderer;
}

}  // namespace

bool softwareRenderer(std::string_view renderer) {
  const std::string name = lower(renderer);
  constexpr std::array kinds = {"llvmpipe", "softpipe", "swrast", "software rasterizer"};
  // A part of the name is enough: "llvmpipe (LLVM, 256 bits)" matches "llvmpipe".
  return std::ranges::any_of(kinds, [&](const char* k) { return name.contains(k); });
}

Drawing chooseDrawing(const std::optional<std::string>& renderer,
                      const std::optional<std::string>& quickBackend) {
  if (quickBackend) {
    const std::string chosen = lower(*quickBackend);
    // Any other value gives false without a look at the renderer: "OpenGL" becomes "opengl", which
    // is neither.
    const bool software = chosen == "software" || chosen == "softwarecontext";
    return {software, fmt::format("{} ortamda tanımlı ({}): sayfalar onun seçtiğiyle çiziliyor",
                                  kQuickBackendVariable, *quickBackend)};
  }
  if (!renderer) return {true, "OpenGL yok: sayfalar yazılımla çiziliyor"};
  if (softwareRenderer(*renderer))
    return {true,
            fmt::format("donanım hızlandırması yok ({}): sayfalar yazılımla çiziliyor", *renderer)};
  return {false, fmt::format("sayfalar donanım hızlandırmasıyla çiziliyor ({})", *renderer)};
}

Drawing pickDrawing() {
  std::optional<std::string> quickBackend;
  if (const char* v = std::getenv(kQuickBackendVariable); v && *v) quickBackend = v;
  // The operator's choice is the toolkit's to follow; the probe is not needed then.
  const Drawing drawing =
      chooseDrawing(quickBackend ? std::nullopt : probeRenderer(), quickBackend);
  if (drawing.software && !quickBackend)
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  return drawing;
}

}  // namespace dovrel::shell

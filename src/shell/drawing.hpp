// How the windows and their pages draw: through the machine's OpenGL where it has one in its
// graphics hardware, and without OpenGL where the only OpenGL is itself drawn by the processor
// (llvmpipe and its kin in VMs and thin clients), which costs many times more than drawing in
// software straight away.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovrel::shell {

// The variable the toolkit reads its scene graph from; set by the operator, it wins.
inline constexpr const char* kQuickBackendVariable = "QT_QUICK_BACKEND";

struct Drawing {
  bool software = false;
  // The line for the log, said once.
  std::string line;
};

// Whether an OpenGL renderer's name (GL_RENDERER) is one drawn by the processor.
bool softwareRenderer(std::string_view renderer);

// The choice from what the probe found (the renderer's name, none when no OpenGL context could be
// made) and the operator's scene graph variable (none when unset or empty).
Drawing chooseDrawing(const std::optional<std::string>& renderer,
                      const std::optional<std::string>& quickBackend);

// Probes the OpenGL the program gets and sets the toolkit's scene graph for the choice; after the
// application object is made, before any window, view or the web engine. The caller gives the
// engine its argument to draw without the GPU process where the choice is software.
Drawing pickDrawing();

}  // namespace dovrel::shell

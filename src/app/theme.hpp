// Theme rules: which background colour the panel window gets for a stored or reported theme.
#pragma once

#include <string>
#include <string_view>

#include "util/color.hpp"

namespace dovrel::app {

using dovrel::Rgba;

inline constexpr Rgba bgDark{15, 23, 42, 255};
inline constexpr Rgba bgLight{255, 255, 255, 255};

// `mode` when it is exactly "light", "dark" or "system"; otherwise empty.
std::string normalizeTheme(std::string_view mode);

// The colour of a new panel window, before the system's theme is known: light only for
// "light".
Rgba initialBackground(std::string_view theme);

// "dark" and "light" decide; anything else follows the system's dark-mode state.
Rgba windowBackground(std::string_view theme, bool osDark);

// The same rule, with the dark-mode state that the panel page reports.
Rgba panelBackground(std::string_view mode, bool dark);

}  // namespace dovrel::app

/*
 * Turns a theme string into one of two window colours; every function relies on normalizeTheme, so
 * matching is exact and case-sensitive.
 */
#include "app/theme.hpp"

namespace dovrel::app {

std::string normalizeTheme(std::string_view mode) {
  if (mode == "light" || mode == "dark" || mode == "system") return std::string(mode);
  return {};
}

Rgba initialBackground(std::string_view theme) {
  return normalizeTheme(theme) == "light" ? bgLight : bgDark;
}

Rgba windowBackground(std::string_view theme, bool osDark) {
  const std::string t = normalizeTheme(theme);
  if (t == "dark") return bgDark;
  if (t == "light") return bgLight;
  // Reached for "system" and for text that normalises to empty, such as "Dark".
  return osDark ? bgDark : bgLight;
}

Rgba panelBackground(std::string_view mode, bool dark) {
  return windowBackground(mode, dark);
}

}  // namespace dovrel::app

/*
 * Builds sentinel errors and wrapping chains, and searches a chain for a sentinel by the shared
 * address of its id, not by its text.
 */
#include "util/error.hpp"

namespace dovrel {

Error Error::sentinel(std::string text) {
  Error e(std::move(text));
  e.id_ = std::make_shared<const char>('\0');
  return e;
}

Error Error::wrap(std::string_view format, Error inner) {
  std::string text;
  auto at = format.find("%w");
  if (at == std::string_view::npos) {
    text = std::string(format) + ": " + inner.text();
  } else {
    text = std::string(format.substr(0, at)) + inner.text() + std::string(format.substr(at + 2));
  }
  Error e(std::move(text));
  e.inner_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

bool Error::is(const Error& sentinel) const {
  // Ordinary errors have a null id, so without this check any two of them would match.
  if (!sentinel.id_) return false;
  for (const Error* e = this; e != nullptr; e = e->inner()) {
    if (e->id_ == sentinel.id_) return true;
  }
  return false;
}

}  // namespace dovrel

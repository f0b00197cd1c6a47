/*
 * Edits the process environment while other threads may be reading it. A removal builds a shorter
 * array and swaps the pointer, so a reader keeps walking whichever array it started on. The
 * debugging check decides from the build type first and reaches that removal only when the
 * variable is set.
 */
#include "shell/linux/environment.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace dovrel::shell::environment {
namespace {

bool names(const char* entry, std::string_view name) {
  // The '=' test keeps "PATH" from matching "PATHS=x", and is reached only after the whole name
  // matched, so it stays inside the entry.
  return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}

}  // namespace

void presetEngineVariables() {
  // The engine turns the software renderer's texture compression on, with this value.
  ::setenv("force_s3tc_enable", "true", 0);
}

void removeVariable(const char* name) {
  const std::string_view n(name);
  std::size_t count = 0, found = 0;
  for (char** e = environ; *e; ++e, ++count)
    found += names(*e, n);
  if (found == 0) return;
  // Zeroed and one slot longer than what is kept, so the array ends in null: 40 entries with one
  // match give 40 slots for 39 pointers.
  auto** fresh = static_cast<char**>(std::calloc(count - found + 1, sizeof(char*)));
  if (!fresh) return;
  std::size_t at = 0;
  for (char** e = environ; *e; ++e)
    if (!names(*e, n)) fresh[at++] = *e;
  __atomic_store_n(&environ, fresh, __ATOMIC_RELEASE);
}

bool remoteDebuggingAllowed(std::string_view buildType, bool devtools) {
  return buildType != "Release" || devtools;
}

bool dropRemoteDebugging(std::string_view buildType, bool devtools) {
  if (remoteDebuggingAllowed(buildType, devtools) || !std::getenv(kRemoteDebugging)) return false;
  removeVariable(kRemoteDebugging);
  return true;
}

}  // namespace dovrel::shell::environment

/*
 * Carries one browser argument across to the renderer processes by making the program their
 * launcher. In the browser process insecureOriginArg finds the argument and rendererPrefixArgs
 * folds it into the prefix command. Started through that prefix, runRendererPrefix takes it back
 * from argv[2] and becomes the real renderer.
 */
#include "shell/renderer_prefix.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "util/syserr.hpp"

namespace dovrel::shell {

namespace {
constexpr std::string_view kInsecureFlag = "--unsafely-treat-insecure-origin-as-secure=";
}

std::optional<int> runRendererPrefix(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], kRendererMarker) != 0) return std::nullopt;
  if (argc < 4) {
    std::fprintf(stderr, "%s: çalıştırılacak komut verilmemiş\n", kRendererMarker);
    return 2;
  }
  // From "exe MARKER F cmd --x" (argc 5) this makes "cmd --x F"; execv needs the closing null.
  std::vector<char*> args(argv + 3, argv + argc);
  args.push_back(argv[2]);
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  // Reached only on failure, as a successful execv never returns.
  std::fprintf(stderr, "%s: %s çalıştırılamadı: %s\n", kRendererMarker, args[0],
               syserr::text(errno).c_str());
  return 127;
}

std::optional<std::vector<std::string>> rendererPrefixArgs(const std::string& exe,
                                                           const std::string& insecureArg) {
  auto blank = [](const std::string& s) {
    return s.find_first_of(" \t\n\r\f\v") != std::string::npos;
  };
  // The argument is checked as well as the path: white space in either would split the prefix in
  // the wrong place.
  if (exe.empty() || blank(exe) || blank(insecureArg)) return std::nullopt;
  return std::vector<std::string>{
      "--no-sandbox", "--renderer-cmd-prefix=" + exe + " " + kRendererMarker + " " + insecureArg};
}

std::string insecureOriginArg(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.starts_with(kInsecureFlag) && a.size() > kInsecureFlag.size()) return a;
  return {};
}

}  // namespace dovrel::shell

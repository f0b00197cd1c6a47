// Stands in for a newly installed program: writes what it was started with into the file
// named by DOVREL_HELPER_OUT ("arg" lines, then its session, parent and standard output), so a
// test can see how it was started.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* out = std::getenv("DOVREL_HELPER_OUT");
  if (!out) return 2;
  std::string text;
  for (int i = 1; i < argc; ++i)
    text += std::string("arg ") + argv[i] + "\n";
  char link[4096] = {0};
  const ssize_t n = ::readlink("/proc/self/fd/1", link, sizeof link - 1);
  text += "stdout " + std::string(link, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
  text += "sid " + std::to_string(::getsid(0)) + "\n";
  text += "pid " + std::to_string(::getpid()) + "\n";
  const std::string tmp = std::string(out) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return 3;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return std::rename(tmp.c_str(), out) == 0 ? 0 : 4;
}

// The program as the web engine's renderer-command prefix: its mode, which only its own marker
// starts, and the arguments that make the engine start its renderers through it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "shell/renderer_prefix.hpp"

namespace {

std::string gSelf;  // this test program

TEST(RendererPrefix, OnlyItsOwnMarkerAndPathsWithoutBlanks) {
  char prog[] = "dovrel", other[] = "--installed";
  char* argv[] = {prog, other, nullptr};
  EXPECT_FALSE(dovrel::shell::runRendererPrefix(2, argv));
  const std::string flag = "--unsafely-treat-insecure-origin-as-secure=http://10.0.0.5:8080";
  // Never a prefix with the sandbox on: the engine's renderers started so die at once.
  EXPECT_EQ(
      dovrel::shell::rendererPrefixArgs("/opt/dovrel/dovrel", flag),
      (std::vector<std::string>{
          "--no-sandbox", "--renderer-cmd-prefix=/opt/dovrel/dovrel --dovrel-renderer " + flag}));
  EXPECT_FALSE(dovrel::shell::rendererPrefixArgs("/home/a b/dovrel", flag));
  // The mode runs the command with the argument appended.
  const int status =
      std::system((gSelf + " --dovrel-renderer --son /bin/sh -c 'test \"$0\" = --son'").c_str());
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto status = dovrel::shell::runRendererPrefix(argc, argv)) return *status;
  ::testing::InitGoogleTest(&argc, argv);
  gSelf = std::filesystem::canonical("/proc/self/exe").string();
  return RUN_ALL_TESTS();
}

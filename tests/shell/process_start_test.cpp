// The process's start on the platform: which builds honour the engine's remote debugging
// variable, the variable taken away where they do not, and what the engine sets as it starts
// given its value beforehand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dovrel/build_settings.hpp"
#include "shell/engine.hpp"
#include "shell/platform.hpp"

namespace dovrel::shell {
namespace {

TEST(RemoteDebugging, OnlyAReleaseBuildWithoutDevtoolsIgnoresIt) {
  struct Case {
    const char* buildType;
    bool devtools;
    bool allowed;
  } cases[] = {
      {"Release", false, false},       {"Release", true, true},     {"Debug", false, true},
      {"RelWithDebInfo", false, true}, {"MinSizeRel", false, true}, {"", false, true},
      {"Fuzz", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(remoteDebuggingAllowed(c.buildType, c.devtools), c.allowed)
        << c.buildType << " devtools=" << c.devtools;
  // The tests drive this build's pages through the port.
  EXPECT_TRUE(remoteDebuggingAllowed(build::kBuildType, build::kDevtools)) << build::kBuildType;
}

TEST(RemoteDebugging, AReleaseBuildTakesTheVariableAway) {
  ::setenv(kRemoteDebugging, "9222", 1);
  ::setenv("DOVREL_ENV_TEST_NEIGHBOUR", "kalır", 1);
  EXPECT_FALSE(platform::prepareProcess(remoteDebuggingAllowed("Debug", false)).debuggingDropped);
  EXPECT_FALSE(platform::prepareProcess(remoteDebuggingAllowed("Release", true)).debuggingDropped);
  ASSERT_NE(std::getenv(kRemoteDebugging), nullptr);
  EXPECT_TRUE(platform::prepareProcess(remoteDebuggingAllowed("Release", false)).debuggingDropped);
  EXPECT_EQ(std::getenv(kRemoteDebugging), nullptr);
  ASSERT_NE(std::getenv("DOVREL_ENV_TEST_NEIGHBOUR"), nullptr);
  EXPECT_EQ(std::string(std::getenv("DOVREL_ENV_TEST_NEIGHBOUR")), "kalır");
  // Nothing left to take: nothing to say.
  EXPECT_FALSE(platform::prepareProcess(false).debuggingDropped);
}

// The engine sets this one on the UI thread as it starts, while other threads run: it must be
// there already, so that the engine's setting replaces a value and adds no variable.
TEST(ProcessStart, GivesTheEngineItsOwnVariableBeforehand) {
  ::unsetenv("force_s3tc_enable");
  (void)platform::prepareProcess(true);
  ASSERT_NE(std::getenv("force_s3tc_enable"), nullptr);
  EXPECT_STREQ(std::getenv("force_s3tc_enable"), "true");
  EXPECT_EQ(std::getenv(kFlagsVariable), nullptr);
}

// The engine's arguments go into the application's command line after "--webEngineArgs", into
// an array that stays where it is: the toolkit reads it whenever it is asked.
TEST(AppArgs, TheEnginesArgumentsFollowTheMarkerInAnArrayThatStays) {
  AppArgs args;
  char** const array = args.argv();
  ASSERT_EQ(args.argc(), 1);
  EXPECT_STREQ(array[0], "dovrel");
  EXPECT_EQ(array[1], nullptr);
  const std::string prefix = "--renderer-cmd-prefix=/opt/dovrel/dovrel --dovrel-renderer --x";
  EXPECT_TRUE(args.giveEngine({"--a", "", prefix, "--b=\"x\""}).empty());
  EXPECT_EQ(args.argv(), array);
  ASSERT_EQ(args.argc(), 5);
  EXPECT_STREQ(array[1], "--webEngineArgs");
  EXPECT_STREQ(array[2], "--a");
  EXPECT_EQ(array[3], prefix);
  EXPECT_STREQ(array[4], "--b=\"x\"");
  EXPECT_EQ(array[5], nullptr);
  // Given once.
  EXPECT_TRUE(args.giveEngine({"--c"}).empty());
  EXPECT_EQ(args.argc(), 5);

  AppArgs full;
  std::vector<std::string> many(AppArgs::kRoom + 2, "--d");
  EXPECT_EQ(full.giveEngine(many), (std::vector<std::string>{"--d", "--d"}));
  EXPECT_EQ(static_cast<std::size_t>(full.argc()), AppArgs::kRoom + 2);
  EXPECT_EQ(full.argv()[full.argc()], nullptr);
}

}  // namespace
}  // namespace dovrel::shell

// The engine's remote debugging port: which builds honour the variable that opens it, and the
// variable taken away where they do not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "dovrel/build_settings.hpp"
#include "shell/linux/environment.hpp"

namespace dovrel::shell::environment {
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
  EXPECT_FALSE(dropRemoteDebugging("Debug", false));
  EXPECT_FALSE(dropRemoteDebugging("Release", true));
  ASSERT_NE(std::getenv(kRemoteDebugging), nullptr);
  EXPECT_TRUE(dropRemoteDebugging("Release", false));
  EXPECT_EQ(std::getenv(kRemoteDebugging), nullptr);
  ASSERT_NE(std::getenv("DOVREL_ENV_TEST_NEIGHBOUR"), nullptr);
  EXPECT_EQ(std::string(std::getenv("DOVREL_ENV_TEST_NEIGHBOUR")), "kalır");
  EXPECT_FALSE(dropRemoteDebugging("Release", false));  // nothing left to take: nothing to say
}

}  // namespace
}  // namespace dovrel::shell::environment

/*
 * Checks which background a theme setting leads to and how the command line is read. The tests
 * share no state. The table-driven ones use EXPECT and print the row's input, so one wrong row is
 * named and the rows after it still run.
 */
#include <gtest/gtest.h>

#include "app/args.hpp"
#include "app/theme.hpp"

using namespace dovrel;
using app::bgDark;
using app::bgLight;

// The literal values matter here: the rules below compare with the constants themselves and would
// not notice a changed colour.
TEST(Theme, Colours) {
  EXPECT_EQ(bgDark, (app::Rgba{15, 23, 42, 255}));
  EXPECT_EQ(bgLight, (app::Rgba{255, 255, 255, 255}));
}

TEST(Theme, Rules) {
  // The initial colour is asked for without the system's preference, so all but "light" start
  // dark. The last two columns are the results for a dark and a light system; they differ only
  // when the theme is "system" or unset.
  struct Case {
    std::string theme, normal;
    app::Rgba initial, darkOs, lightOs;
  } cases[] = {
      {"dark", "dark", bgDark, bgDark, bgDark},
      {"light", "light", bgLight, bgLight, bgLight},
      {"system", "system", bgDark, bgDark, bgLight},
      {"", "", bgDark, bgDark, bgLight},
      // Anything else counts as unset, letter case included.
      {"Dark", "", bgDark, bgDark, bgLight},
      {"LIGHT", "", bgDark, bgDark, bgLight},
      {" light", "", bgDark, bgDark, bgLight},
      {"blue", "", bgDark, bgDark, bgLight},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::normalizeTheme(c.theme), c.normal) << c.theme;
    EXPECT_EQ(app::initialBackground(c.theme), c.initial) << c.theme;
    EXPECT_EQ(app::windowBackground(c.theme, true), c.darkOs) << c.theme;
    EXPECT_EQ(app::windowBackground(c.theme, false), c.lightOs) << c.theme;
    EXPECT_EQ(app::panelBackground(c.theme, true), c.darkOs) << c.theme;
    EXPECT_EQ(app::panelBackground(c.theme, false), c.lightOs) << c.theme;
  }
}

// The match is on the whole argument and its letter case, so neither "--installed=1" nor
// "--INSTALLED" counts.
TEST(Args, HasArgLooksAfterTheProgramName) {
  const std::vector<std::string> argv{"--installed", "--x", "--installed=1", "--INSTALLED"};
  EXPECT_FALSE(app::hasArg(argv, "--installed"));  // only the program name matches
  EXPECT_TRUE(app::hasArg(argv, "--x"));
  EXPECT_TRUE(app::hasArg({"dovrel", "a", "--installed"}, "--installed"));
  EXPECT_FALSE(app::hasArg({}, "--installed"));
}

// Everything behind the marker is returned in order, and what stands before it is left out.
TEST(Args, WebEngineArgsFollowTheirMarker) {
  using List = std::vector<std::string>;
  EXPECT_EQ(app::webEngineArgs({"dovrel", "--installed", "--webEngineArgs", "--a", "--b=1"}),
            (List{"--a", "--b=1"}));
  EXPECT_EQ(app::webEngineArgs({"dovrel", "--webEngineArgs"}), List{});
  EXPECT_EQ(app::webEngineArgs({"dovrel", "--a", "--webenginearguments"}), List{});
  EXPECT_EQ(app::webEngineArgs({"--webEngineArgs", "--a"}), List{});  // the program name
}

// A value must be a whole decimal number above 0 that fits an int: "+5" and "007" pass as 5 and 7,
// while "12 " and "0x10" give nothing. A rejected word is still looked at as a marker, and
// repeated numbers are kept.
TEST(Args, WaitPidScan) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<int> want;
  } cases[] = {
      {{"dovrel", "--wait-pid", "123"}, {123}},
      {{"dovrel", "--wait-pid", "12", "--installed", "--wait-pid", "34"}, {12, 34}},
      {{"dovrel", "--wait-pid"}, {}},                      // last argument
      {{"dovrel", "--wait-pid", "abc", "99"}, {}},         // not a number: skipped
      {{"dovrel", "--wait-pid", "--wait-pid", "7"}, {7}},  // the second one counts
      {{"dovrel", "--wait-pid", "+5", "--wait-pid", "007"}, {5, 7}},
      {{"dovrel", "--wait-pid", "12 ", "--wait-pid", "0x10", "--wait-pid", ""}, {}},
      {{"dovrel", "--wait-pid", "-5", "--wait-pid", "0", "--wait-pid", "99999999999999999999"}, {}},
      {{"dovrel", "--wait-pid=5", "--WAIT-PID", "6"}, {}},
      {{"dovrel", "--wait-pid", "8", "--wait-pid", "8"}, {8, 8}},
      {{"--wait-pid", "9"}, {9}},  // every argument is looked at
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::waitPids(c.argv), c.want) << testing::PrintToString(c.argv);
  }
}

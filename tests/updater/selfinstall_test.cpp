#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <tuple>

#include <gtest/gtest.h>

#include "support/support.hpp"
#include "updater/desktopentry.hpp"
#include "updater/process.hpp"
#include "updater/selfinstall.hpp"
#include "updater/started.hpp"

namespace dovrel::updater {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values back afterwards.
class Env {
 public:
  // A variable that was unset before the test is unset again rather than set to an empty string,
  // since the two are separate cases for the code that reads it.
  ~Env() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  // A value sets the variable, even to an empty string; nullopt removes it.
  void set(const std::string& name, const std::optional<std::string>& value) {
    // Saved on the first change only. HOME is set by the fixture and again inside tests; saving
    // each time would put back the temporary folder instead of the value from before the test.
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  // The values from before the first change by name; nullopt stands for a variable that was not
  // set.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Creates the missing parent folders too, so a test can name a deep path at once. The mode is
// replaced as a whole, which makes it 0755 whatever the umask is.
void writeExecutable(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  testkit::writeText(p, bytes);
  fs::permissions(p, fs::perms(0755));
}

mode_t modeOf(const fs::path& p) {
  // Zeroed first, so a path that stat cannot read gives mode 0 and fails a comparison with 0755.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type bits and keeps the permissions with setuid, setgid and sticky: 0100755
  // becomes 0755.
  return st.st_mode & 07777;
}

// A temporary home folder (with a space in its path, as user folders may have) and no XDG
// folders set: everything goes under it.
class HomeTest : public testing::Test {
 protected:
  // Runs after the members below are built and before the test body.
  HomeTest() {
    fs::create_directories(home_);
    env_.set("HOME", home_.string());
    env_.set("XDG_DATA_HOME", std::nullopt);
    env_.set("XDG_CONFIG_HOME", std::nullopt);
    // A started copy inherits this variable and writes its record there, so the file's existence
    // shows that something was started.
    env_.set("DOVREL_HELPER_OUT", (tmp_ / "started").string());
  }

  // The order of these members matters: each path is built from one above it, and env_, being
  // last, is destroyed first, so the variables no longer name the temporary folder when tmp_ goes.
  testkit::TempDir tmp_;
  fs::path home_ = tmp_ / "Ali Veli";
  fs::path installDir_ = home_ / ".local/share/Dovrel";
  fs::path target_ = installDir_ / "dovrel";
  Env env_;
};

// An XDG variable counts only when it holds an absolute path; otherwise the folder under HOME is
// used. With no usable HOME either, the three functions give an empty path.
TEST_F(HomeTest, FoldersFollowXdgVariablesThenHome) {
  struct Case {
    std::string name;
    std::optional<std::string> home, data, config;
    fs::path install, menu, autostart;
  };
  const std::string h = home_.string();
  const std::vector<Case> cases = {
      {"home only", h, std::nullopt, std::nullopt, h + "/.local/share/Dovrel",
       h + "/.local/share/applications/dovrel.desktop", h + "/.config/autostart"},
      {"xdg folders", h, "/srv/data", "/srv/conf", "/srv/data/Dovrel",
       "/srv/data/applications/dovrel.desktop", "/srv/conf/autostart"},
      {"relative xdg folders are ignored", h, "data", "conf", h + "/.local/share/Dovrel",
       h + "/.local/share/applications/dovrel.desktop", h + "/.config/autostart"},
      {"empty xdg folders are ignored", h, "", "", h + "/.local/share/Dovrel",
       h + "/.local/share/applications/dovrel.desktop", h + "/.config/autostart"},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, "", "", ""},
      {"empty home", "", std::nullopt, std::nullopt, "", "", ""},
  };
  // The loop may overwrite the fixture's values freely, as Env still holds the ones from before
  // the test.
  for (const auto& c : cases) {
    env_.set("HOME", c.home);
    env_.set("XDG_DATA_HOME", c.data);
    env_.set("XDG_CONFIG_HOME", c.config);
    EXPECT_EQ(InstallDir(), c.install) << c.name;
    EXPECT_EQ(menuEntryPath(), c.menu) << c.name;
    EXPECT_EQ(autostartDir(), c.autostart) << c.name;
  }
}

// Installed has to compare folders as the file system sees them, not as text: links and dots lead
// to the same folder, while a folder differing in letter case is another one.
TEST_F(HomeTest, InstalledMeansTheSameFolderOrAPackageManagersOne) {
  writeExecutable(target_, "installed");
  const fs::path lowerCase = home_ / ".local/share/dovrel";  // another folder on this system
  writeExecutable(lowerCase / "dovrel", "a copy");
  writeExecutable(home_ / "Downloads/dovrel", "a download");
  fs::create_directory_symlink(installDir_, home_ / "Programs");
  fs::create_directories(home_ / "bin");
  fs::create_symlink(target_, home_ / "bin/dovrel");
  // A package unpacked into a folder, and the same layout without the package's marker.
  writeExecutable(home_ / "pkg/usr/bin/dovrel", "packaged");
  // The marker's path is relative to the usr folder above bin, so its own parent folders have to
  // be made first. The "bare" tree has the same layout without it and must not count.
  fs::create_directories((home_ / "pkg/usr" / kPackageMarker).parent_path());
  testkit::writeText(home_ / "pkg/usr" / kPackageMarker, "paket");
  writeExecutable(home_ / "bare/usr/bin/dovrel", "a copy");

  struct Case {
    std::string name;
    fs::path exe;
    bool want;
  };
  const std::vector<Case> cases = {
      {"in the install folder", target_, true},
      {"through a folder link", home_ / "Programs/dovrel", true},
      {"through a file link", home_ / "bin/dovrel", true},
      {"with dots in the path", home_ / "Downloads/../.local/share/./Dovrel/dovrel", true},
      {"folder differing in letter case", lowerCase / "dovrel", false},
      {"download folder", home_ / "Downloads/dovrel", false},
      {"package manager's folder", "/usr/bin/dovrel", true},
      {"optional packages' folder", "/opt/Dovrel/dovrel", true},
      {"unpacked package tree", home_ / "pkg/usr/bin/dovrel", true},
      {"package layout without its marker", home_ / "bare/usr/bin/dovrel", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Installed(c.exe), c.want) << c.name;

  EXPECT_FALSE(Installed());  // this test program, from its build folder

  // The install folder named with a trailing slash is the same folder.
  env_.set("XDG_DATA_HOME", (home_ / ".local/share/").string());
  EXPECT_TRUE(Installed(target_));
  EXPECT_FALSE(Installed(home_ / "Downloads/dovrel"));

  // Without a known install folder nothing is offered.
  env_.set("HOME", std::nullopt);
  env_.set("XDG_DATA_HOME", std::nullopt);
  // The same download gave false above; with no folder to install into, the answer turns to true.
  EXPECT_TRUE(Installed(home_ / "Downloads/dovrel"));
}

TEST_F(HomeTest, SelfInstallCopiesOverAnEarlierCopyAddsTheMenuEntryAndStartsIt) {
  const fs::path download = home_ / "Downloads/dovrel";
  writeExecutable(download, testkit::helperBytes());
  writeExecutable(target_, "an earlier installed copy");

  auto st = SelfInstall({"--installed"}, {download, "PNG bytes"});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(testkit::readText(target_), testkit::helperBytes());
  EXPECT_EQ(modeOf(target_), 0755u);
  EXPECT_EQ(testkit::readText(fs::path(target_.string() + ".old")), "an earlier installed copy");
  EXPECT_EQ(testkit::readText(download), testkit::helperBytes());  // copied, not moved

  const std::string entry = testkit::readText(menuEntryPath());
  auto exec = desktop::value(entry, "Exec");
  ASSERT_TRUE(exec);
  EXPECT_EQ(desktop::execArgs(*exec), std::vector<std::string>{target_.string()});
  EXPECT_EQ(desktop::value(entry, "Icon"), (installDir_ / "dovrel.png").string());
  EXPECT_EQ(desktop::value(entry, "Type"), "Application");
  // It opens the links that dial; the link comes as the one argument.
  EXPECT_EQ(*exec, desktop::execArg(target_.string()) + " %u");
  EXPECT_EQ(desktop::value(entry, "MimeType"),
            "x-scheme-handler/tel;x-scheme-handler/callto;x-scheme-handler/sip;");
  // Its actions reach the running program where the desktop has no tray.
  EXPECT_EQ(desktop::value(entry, "Actions"), "show-panel;quit;");
  for (const auto& [action, name, flag] :
       {std::tuple{"show-panel", "Paneli aç", "--show-panel"}, {"quit", "Çıkış", "--quit"}}) {
    const std::string group = std::string("Desktop Action ") + action;
    EXPECT_EQ(desktop::value(entry, "Name", group), name);
    const auto run = desktop::value(entry, "Exec", group);
    ASSERT_TRUE(run) << action;
    EXPECT_EQ(desktop::execArgs(*run), (std::vector<std::string>{target_.string(), flag}));
  }
  EXPECT_EQ(testkit::readText(installDir_ / "dovrel.png"), "PNG bytes");

  auto s = testkit::waitForStart(tmp_ / "started");
  ASSERT_TRUE(s) << "the installed copy did not start";
  EXPECT_EQ(s->args,
            (std::vector<std::string>{"--wait-pid", std::to_string(::getpid()), "--installed"}));
  EXPECT_TRUE(testkit::noChildren());
}

// With no earlier copy there is nothing to set aside, and with empty icon bytes the menu entry has
// no Icon key.
TEST_F(HomeTest, FirstSelfInstallCreatesTheFolder) {
  const fs::path download = home_ / "Downloads/dovrel";
  writeExecutable(download, testkit::helperBytes());
  auto st = SelfInstall({}, {download, ""});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(modeOf(installDir_), 0755u);
  EXPECT_EQ(testkit::readText(target_), testkit::helperBytes());
  EXPECT_FALSE(fs::exists(target_.string() + ".old"));
  EXPECT_FALSE(desktop::value(testkit::readText(menuEntryPath()), "Icon"));
  auto s = testkit::waitForStart(tmp_ / "started");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->args, (std::vector<std::string>{"--wait-pid", std::to_string(::getpid())}));
}

TEST_F(HomeTest, InstallCopyGivesTheCopyAndStartsNothing) {
  const fs::path download = home_ / "Downloads/dovrel";
  writeExecutable(download, testkit::helperBytes());
  auto copy = InstallCopy({download, ""});
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_EQ(*copy, target_);
  EXPECT_EQ(testkit::readText(target_), testkit::helperBytes());
  EXPECT_TRUE(desktop::value(testkit::readText(menuEntryPath()), "Exec"));
  // Proving that nothing starts costs the whole half second; a start later than that would go
  // unnoticed.
  EXPECT_FALSE(testkit::waitForStart(tmp_ / "started", std::chrono::milliseconds(500)));
}

// A failure must leave the installed copy as it was, in content and mode, with no ".old" file
// beside it.
TEST_F(HomeTest, FailedSelfInstallKeepsTheInstalledCopy) {
  writeExecutable(target_, "the installed copy");
  // A folder given as the executable exists but cannot be read as a file, so the copy fails at a
  // later point than with a missing path.
  fs::create_directories(home_ / "a folder");
  struct Case {
    std::string name;
    fs::path exe;
  };
  const std::vector<Case> cases = {
      {"copy fails while reading", home_ / "a folder"},
      {"executable not found", home_ / "Downloads/missing"},
  };
  for (const auto& c : cases) {
    auto st = SelfInstall({"--installed"}, {c.exe, ""});
    EXPECT_FALSE(st) << c.name;
    EXPECT_EQ(testkit::readText(target_), "the installed copy") << c.name;
    EXPECT_EQ(modeOf(target_), 0755u) << c.name;
    EXPECT_FALSE(fs::exists(target_.string() + ".old")) << c.name;
  }
  EXPECT_FALSE(fs::exists(tmp_ / "started"));

  // XDG_DATA_HOME is already unset by the fixture, so no install folder can be worked out. The
  // error names both variables.
  env_.set("HOME", std::nullopt);
  auto st = SelfInstall({}, {home_ / "a folder", ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "kurulum dizini bilinmiyor: XDG_DATA_HOME ve HOME boş");
}

// The text of `exec` goes in as it is, so a path with special characters must pass through execArg
// first. `more` lands in the same group, after the Exec line.
std::string entryStarting(const std::string& exec, const std::string& more = "") {
  return "[Desktop Entry]\nType=Application\nName=X\nExec=" + exec + "\n" + more;
}

// "on", "off" or the error's text.
std::string state(const Result<bool>& r) {
  // Giving the error's text lets a failed query show its reason in the comparison instead of
  // passing for "off".
  return r ? (*r ? "on" : "off") : r.error().text();
}

// Sorted, because a directory is listed in no fixed order. The folder must exist, or the iterator
// throws.
std::vector<std::string> entriesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(HomeTest, AutostartEnableDisableAndStatus) {
  // An executable whose path needs quoting and escaping in an Exec key.
  const fs::path exe = home_ / "My Apps/$dovrel \"100%\"/do\\vrel";
  writeExecutable(exe, "program");
  const fs::path dir = autostartDir();

  // No folder yet: off, and switching off is no error.
  EXPECT_EQ(state(autostartEnabled()), "off");  // this test program
  // Asserted before the folder is created, so a missing autostart folder has to be handled as an
  // empty one.
  ASSERT_EQ(state(autostartEnabled(exe)), "off");
  ASSERT_TRUE(disableAutostart(exe));

  fs::create_directories(dir);
  testkit::writeText(dir / "older-name.desktop",
                     entryStarting(desktop::execArg(exe.string()) + " --minimized"));
  testkit::writeText(dir / "other.desktop", entryStarting("/usr/bin/true"));
  // Starts the same program but is switched off by Hidden=true, so it neither counts as on nor
  // gets removed below.
  testkit::writeText(dir / "hidden.desktop",
                     entryStarting(desktop::execArg(exe.string()), "Hidden=true\n"));
  EXPECT_EQ(state(autostartEnabled(exe)), "on");  // the older entry starts it

  ASSERT_TRUE(enableAutostart(exe));
  // Enabling replaces older-name.desktop, which started the same program, so that it does not
  // start twice at login. The hidden entry and the one for another program stay.
  EXPECT_EQ(entriesIn(dir),
            (std::vector<std::string>{"dovrel.desktop", "hidden.desktop", "other.desktop"}));
  auto exec = desktop::value(testkit::readText(dir / "dovrel.desktop"), "Exec");
  ASSERT_TRUE(exec);
  EXPECT_EQ(desktop::execArgs(*exec), std::vector<std::string>{exe.string()});
  EXPECT_EQ(state(autostartEnabled(exe)), "on");
  writeExecutable(home_ / "another/dovrel", "another program");
  // The same file name in another folder is another program.
  EXPECT_EQ(state(autostartEnabled(home_ / "another/dovrel")), "off");

  // Entries under any name that start it, also through a link or a name on PATH, are removed.
  fs::create_directories(home_ / "bin");
  fs::create_symlink(exe, home_ / "bin/dovrel-link");
  // The bin folder is on PATH so that the bare name dovrel-link leads through the link to the
  // executable.
  env_.set("PATH", (home_ / "bin").string() + ":/usr/bin:/bin");
  testkit::writeText(dir / "by-link.desktop",
                     entryStarting(desktop::execArg((home_ / "bin/dovrel-link").string())));
  testkit::writeText(dir / "by-name.desktop", entryStarting("dovrel-link %U"));
  ASSERT_TRUE(disableAutostart(exe));
  EXPECT_EQ(entriesIn(dir), (std::vector<std::string>{"hidden.desktop", "other.desktop"}));
  EXPECT_EQ(state(autostartEnabled(exe)), "off");

  // Each of these alone counts as on.
  for (const std::string& e :
       {std::string("dovrel-link"), desktop::execArg(exe.string()) + " %U"}) {
    // Written over the same file each time, so the entry under test is the one active entry for
    // this program.
    testkit::writeText(dir / "probe.desktop", entryStarting(e));
    EXPECT_EQ(state(autostartEnabled(exe)), "on") << e;
  }
  // The Exec line matches here, but the key set to false switches the entry off.
  testkit::writeText(dir / "probe.desktop", entryStarting(desktop::execArg(exe.string()),
                                                          "X-GNOME-Autostart-enabled=false\n"));
  EXPECT_EQ(state(autostartEnabled(exe)), "off");
}

// Whatever execArg writes, execArgs must read back as exactly one argument. The empty string is in
// the list because it must return as one empty argument, not as none.
TEST(DesktopEntry, ExecArgumentsSurviveQuotingAndEscaping) {
  for (const std::string arg : {"/home/ali/.local/share/Dovrel/dovrel", "/home/ali veli/dovrel",
                                "/a/\"q\"/b", "/a/$HOME/`x`", "/a\\b", "/100%/x", "/tab\there",
                                "/new\nline", "/a'b;c&d|e<f>g~h*i?j#k(l)", ""}) {
    auto back = desktop::execArgs(desktop::execArg(arg));
    ASSERT_TRUE(back) << arg;
    EXPECT_EQ(*back, std::vector<std::string>{arg}) << arg;
  }
  EXPECT_EQ(desktop::execArg("/usr/bin/dovrel"), "/usr/bin/dovrel");
  // A backslash is escaped twice, once for the quotes and once for the value as a string: the
  // path's single backslash becomes two, then four.
  EXPECT_EQ(desktop::execArg("/a b/x\\y"), "\"/a b/x\\\\\\\\y\"");

  struct Parse {
    std::string raw;
    std::optional<std::vector<std::string>> want;
  };
  // The field code %U is dropped, and a quote left open gives no result at all. The escape \s
  // turns into a space before the value is split, so /a\sb becomes two arguments.
  for (const auto& c : std::vector<Parse>{
           {"dovrel", std::vector<std::string>{"dovrel"}},
           {"  env  \"A B\"   %U ", std::vector<std::string>{"env", "A B"}},
           {"\"/opt/x y/dovrel\" --flag", std::vector<std::string>{"/opt/x y/dovrel", "--flag"}},
           {"/a\\sb", std::vector<std::string>{"/a", "b"}},
           {"\"open", std::nullopt},
       }) {
    EXPECT_EQ(desktop::execArgs(c.raw), c.want) << c.raw;
  }

  // The Exec key of another group is passed over, the first of two equal keys wins, and spaces
  // around the equals sign do not belong to the name or value.
  const std::string text =
      "# comment\n[Other]\nExec=/wrong\n[Desktop Entry]\nName = Dovrel\nExec=/right\nExec=/later\n";
  EXPECT_EQ(desktop::value(text, "Exec"), "/right");
  EXPECT_EQ(desktop::value(text, "Name"), "Dovrel");
  EXPECT_EQ(desktop::value(text, "Icon"), std::nullopt);
}

// Letters outside ASCII drop out and an inner space becomes a hyphen, so "Çağrı Paneli" gives
// "ar-paneli". Spaces and punctuation at the ends go, while a dot inside stays.
TEST(DesktopEntry, EntryNameFromTheApplicationName) {
  for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{
           {"Dovrel", "dovrel"},
           {"Dovrel Desktop", "dovrel-desktop"},
           {"  Dovrel\t", "dovrel"},
           {"-Do.vrel_!", "do.vrel"},
           {"Çağrı Paneli", "ar-paneli"},
       }) {
    EXPECT_EQ(desktop::entryName(name), want) << name;
  }
}

}  // namespace
}  // namespace dovrel::updater

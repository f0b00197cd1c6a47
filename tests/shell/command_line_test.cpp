// The real program's command line: the help and the version on standard output with status 0,
// an unknown option refused with the help on standard error and status 2, each without starting
// (no settings folder, no log, no display asked for).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dovrel/build_settings.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using dovrel::testkit::readText;
using dovrel::testkit::TempDir;

namespace {

// What one run of the program left behind. runProgram fills every field; the -1 stands only until
// then and is no status a finished run can give.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the program with `args` and a home of its own, without a display.
Outcome runProgram(const TempDir& home, const std::vector<std::string>& args) {
  // Both files lie beside the home's config folder, not in it, so they cannot disturb the check
  // that no settings folder was made.
  const fs::path outFile = home / "out", errFile = home / "err";
  std::vector<std::string> all{DOVREL_BIN};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `all`, which must not grow or change from here until
  // execv has read them.
  for (auto& a : all)
    argv.push_back(a.data());
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  // The child returns from execv only when the program could not be run; it then leaves with 127,
  // which matches neither of the statuses expected below, 0 and 2.
  if (pid == 0) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::dup2(::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
    ::dup2(::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
    ::execv(DOVREL_BIN, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program ended by a signal gives 128 plus its number, as shells do: SIGKILL, 9, becomes 137.
  // The files are read only after waitpid, when the program has finished writing.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), readText(outFile),
          readText(errFile)};
}

}  // namespace

// Each row is one run. An `out` of "help" is a marker for the usage text; any other value is the
// exact standard output. An empty `errStart` means that standard error must stay empty.
TEST(CommandLine, AnswersWithoutStarting) {
  const std::string version = std::string("Dovrel ") + dovrel::build::kVersion + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out, errStart;
  } cases[] = {
      {"help", {"--help"}, 0, "help", ""},
      {"short help", {"-h"}, 0, "help", ""},
      {"version", {"--version"}, 0, version, ""},
      {"version after the other options",
       {"--wait-pid", "1", "--installed", "--version"},
       0,
       version,
       ""},
      {"help wins over the version", {"--version", "--help"}, 0, "help", ""},
      {"the web engine's arguments are its own",
       {"--version", "--webEngineArgs", "--use-fake-device-for-media-stream"},
       0,
       version,
       ""},
      {"an unknown option before them still counts",
       {"--gatways", "--webEngineArgs", "--x"},
       2,
       "",
       "bilinmeyen seçenek: --gatways\n\n"},
      {"unknown option", {"--gatways"}, 2, "", "bilinmeyen seçenek: --gatways\n\n"},
      {"unknown after a known one", {"--version", "-x"}, 2, "", "bilinmeyen seçenek: -x\n\n"},
      {"an option's value form is unknown",
       {"--wait-pid=12"},
       2,
       "",
       "bilinmeyen seçenek: --wait-pid=12\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so a settings folder found at the end can only come from this run.
    TempDir home;
    const Outcome got = runProgram(home, c.args);
    EXPECT_EQ(got.status, c.status);
    if (c.out == "help") {
      EXPECT_TRUE(got.out.starts_with("Kullanım: dovrel [SEÇENEK]... [BAĞLANTI]\n")) << got.out;
      EXPECT_EQ(got.err, "");
    } else {
      EXPECT_EQ(got.out, c.out);
    }
    // Only the beginning is compared exactly: the message names the option as typed and ends with
    // a blank line, and the usage text is looked for after it.
    if (!c.errStart.empty()) {
      EXPECT_TRUE(got.err.starts_with(c.errStart)) << got.err;
      EXPECT_NE(got.err.find("Kullanım: dovrel"), std::string::npos);  // the help follows
    } else if (c.out != "help") {
      EXPECT_EQ(got.err, "");
    }
    // XDG_CONFIG_HOME points at home/config, so a program that went on to start would have its
    // settings folder here.
    EXPECT_FALSE(fs::exists(home / "config" / "Dovrel")) << "the program started";
  }
}

TEST(CommandLine, TheHelpListsEveryOptionTheLinkAndTheFiles) {
  TempDir home;
  const std::string help = runProgram(home, {"--help"}).out;
  // The spaces around each option are part of the match: they tie it to its own indented entry and
  // keep a longer option with the same beginning from passing for it.
  for (const char* want :
       {"  --help ", "  --version ", "  --show-panel ", "  --quit ", "  --installed ",
        "  --wait-pid PID ", "tel:, callto: ya da sip:", "~/.config/Dovrel/config.json",
        "/etc/dovrel/config.json", "dovrel.log.1", "2 bilinmeyen seçenek"})
    EXPECT_NE(help.find(want), std::string::npos) << want << "\n" << help;
}

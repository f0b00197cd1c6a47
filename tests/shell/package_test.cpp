// The Debian package made from this build's program: lintian finds no error in it; it holds the
// program, the menu entry, the icons and the documents, with the libraries' packages as its
// dependencies; and its tree, unpacked into a folder, starts from the menu entry's command as the
// package manager's copy: no install offer, updates left to the package manager. The same tree
// without the package's marker is an ordinary download and offers to install itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dovrel/build_settings.hpp"
#include "session/store.hpp"
#include "support/program.hpp"
#include "support/support.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using dovrel::testkit::bridgeRoot;
using dovrel::testkit::readText;
using dovrel::testkit::run;
using dovrel::testkit::waitExit;
using dovrel::testkit::waitFor;
using dovrel::testkit::windowCount;

std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// A shell command's output and exit status.
struct Ran {
  std::string out;
  int status = -1;
};

Ran sh(const std::string& cmd) {
  std::string out = run("(" + cmd + ") 2>&1; echo \"@status=$?\"");
  const auto at = out.rfind("@status=");
  if (at == std::string::npos) return {out, -1};
  return {out.substr(0, at), std::atoi(out.c_str() + at + 8)};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    out.push_back(l);
  return out;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  if (waitExit(pid, 20s) == -1) {
    ::kill(pid, SIGKILL);
    waitExit(pid, 20s);
  }
}

// A key's value in a desktop entry's main group.
std::string entryValue(const std::string& text, const std::string& key) {
  for (const auto& l : lines(text)) {
    if (l.starts_with(key + "=")) return l.substr(key.size() + 1);
  }
  return {};
}

// Width and height from a PNG's header.
std::pair<int, int> pngSize(const fs::path& p) {
  const std::string b = readText(p);
  if (b.size() < 24 || b.compare(1, 3, "PNG") != 0) return {0, 0};
  auto be32 = [&](size_t at) {
    int v = 0;
    for (size_t i = 0; i < 4; ++i)
      v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

class Package : public ::testing::Test {
 protected:
  // The package is made and unpacked once for all the tests.
  static void SetUpTestSuite() {
    work_ = new dovrel::testkit::TempDir;
    const Ran made =
        sh("cpack -G DEB --config '" DOVREL_CPACK_CONFIG "' -B " + quoted(work_->path() / "out"));
    made_ = made.out;
    for (const auto& e : fs::directory_iterator(work_->path() / "out")) {
      if (e.path().extension() == ".deb") deb_ = e.path();
    }
    if (made.status != 0 || deb_.empty()) return;
    const Ran x = sh("dpkg-deb -x " + quoted(deb_) + " " + quoted(root()));
    if (x.status != 0) made_ += x.out, deb_.clear();
  }
  static void TearDownTestSuite() {
    delete work_;
    work_ = nullptr;
  }
  void SetUp() override { ASSERT_FALSE(deb_.empty()) << "paket yapılamadı:\n" << made_; }

  static fs::path root() { return work_->path() / "root"; }

  static dovrel::testkit::TempDir* work_;
  static fs::path deb_;
  static std::string made_;
};

dovrel::testkit::TempDir* Package::work_ = nullptr;
fs::path Package::deb_;
std::string Package::made_;

TEST_F(Package, LintianReportsNoErrors) {
  const Ran l = sh("lintian --fail-on error --tag-display-limit 0 " + quoted(deb_));
  EXPECT_EQ(l.status, 0) << l.out;
  for (const auto& line : lines(l.out))
    EXPECT_FALSE(line.starts_with("E: ")) << line;
  // What lintian still says (warnings, notes) goes to the test's output.
  std::cout << l.out;
}

TEST_F(Package, HoldsTheProgramMenuEntryIconsAndDocuments) {
  const std::string name = deb_.filename().string();
  EXPECT_EQ(name, std::string("dovrel_") + dovrel::build::kVersion + "_amd64.deb");

  // Owner and mode of each file as dpkg will lay it down.
  const Ran listing = sh("dpkg-deb -c " + quoted(deb_));
  ASSERT_EQ(listing.status, 0) << listing.out;
  std::vector<std::pair<std::string, std::string>> want = {
      {"./usr/bin/dovrel", "-rwxr-xr-x"},
      {"./usr/share/applications/dovrel.desktop", "-rw-r--r--"},
      {"./usr/share/dovrel/package-managed", "-rw-r--r--"},
      {"./usr/share/doc/dovrel/copyright", "-rw-r--r--"},
      {"./usr/share/doc/dovrel/changelog.gz", "-rw-r--r--"},
      {"./usr/share/man/man1/dovrel.1.gz", "-rw-r--r--"},
  };
  const std::vector<int> sizes = {16, 24, 32, 48, 64, 128, 256};
  for (int n : sizes) {
    const std::string s = std::to_string(n);
    want.push_back({"./usr/share/icons/hicolor/" + s + "x" + s + "/apps/dovrel.png", "-rw-r--r--"});
  }
  for (const auto& [path, mode] : want) {
    bool found = false;
    for (const auto& l : lines(listing.out)) {
      if (!l.ends_with(" " + path)) continue;
      found = true;
      EXPECT_TRUE(l.starts_with(mode + " root/root ")) << l;
    }
    EXPECT_TRUE(found) << path << " pakette yok:\n" << listing.out;
  }
  for (const auto& l : lines(listing.out))
    EXPECT_TRUE(l.starts_with("d") || l.starts_with("-")) << "beklenmeyen girdi: " << l;

  // The icons are the sizes their folders name.
  for (int n : sizes) {
    const std::string s = std::to_string(n);
    const auto icon = root() / ("usr/share/icons/hicolor/" + s + "x" + s + "/apps/dovrel.png");
    EXPECT_EQ(pngSize(icon), std::make_pair(n, n)) << icon;
  }

  // The shared-library scan named the libraries' packages, and the package's own list libcurl's,
  // which the program opens only with its first request.
  const Ran fields = sh("dpkg-deb -f " + quoted(deb_) + " Package Version Section Depends");
  ASSERT_EQ(fields.status, 0) << fields.out;
  EXPECT_NE(fields.out.find("Package: dovrel\n"), std::string::npos) << fields.out;
  EXPECT_NE(fields.out.find(std::string("Version: ") + dovrel::build::kVersion + "\n"),
            std::string::npos)
      << fields.out;
  for (const char* lib : {"libc6", "libqt6webenginewidgets6", "libsecret-1-0", "libcurl4",
                          "libssl3", "libqt6dbus6"}) {
    EXPECT_NE(fields.out.find(std::string(lib) + " "), std::string::npos) << lib << fields.out;
  }

  // The menu entry is valid and starts the program by name, with the icon theme's name.
  const fs::path entry = root() / "usr/share/applications/dovrel.desktop";
  const Ran valid = sh("desktop-file-validate " + quoted(entry));
  EXPECT_EQ(valid.status, 0) << valid.out;
  EXPECT_EQ(valid.out, "");
  const std::string text = readText(entry);
  EXPECT_EQ(entryValue(text, "Exec"), "dovrel %u");
  EXPECT_EQ(entryValue(text, "MimeType"),
            "x-scheme-handler/tel;x-scheme-handler/callto;x-scheme-handler/sip;");
  EXPECT_EQ(entryValue(text, "Icon"), "dovrel");
  EXPECT_EQ(entryValue(text, "Name"), "Dovrel");
  // Its actions reach the running program where the desktop has no tray.
  EXPECT_EQ(entryValue(text, "Actions"), "show-panel;quit;");
  EXPECT_NE(text.find("[Desktop Action show-panel]\nName=Paneli aç\nExec=dovrel --show-panel\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[Desktop Action quit]\nName=Çıkış\nExec=dovrel --quit\n"), std::string::npos)
      << text;

  // Installing it makes the program the handler of the links: desktop-file-utils' trigger on the
  // menu folder runs update-desktop-database, whose cache then names the entry for the three
  // schemes.
  const fs::path apps = work_->path() / "applications";
  fs::create_directories(apps);
  fs::copy_file(entry, apps / "dovrel.desktop", fs::copy_options::overwrite_existing);
  const Ran db = sh("update-desktop-database " + quoted(apps));
  ASSERT_EQ(db.status, 0) << db.out;
  const std::string cache = readText(apps / "mimeinfo.cache");
  for (const char* scheme : {"tel", "callto", "sip"})
    EXPECT_NE(cache.find(std::string("\nx-scheme-handler/") + scheme + "=dovrel.desktop;\n"),
              std::string::npos)
        << cache;
}

// A gateway whose manifest offers a newer release; every other request is refused.
struct Gateway {
  dovrel::testkit::HttpServer server{[this](const dovrel::testkit::HttpRequest& r) {
    dovrel::testkit::HttpReply reply;
    if (r.target != "/embed/desktop/manifest") {
      reply.status = 404;
      reply.body = R"({"status":"error","data":null})";
      return reply;
    }
    reply.body = R"({"status":"success","data":{"config":null,"cert":null,"update":{)"
                 R"("version":"9.9.9","url":")" +
                 server.url() + R"(/dl/dovrel","sha256":"00","size":5,"signature":"c2ln",)" +
                 R"("platform":")" + dovrel::build::kPlatform + R"("}}})";
    return reply;
  }};
};

TEST_F(Package, UnpackedTreeStartsFromTheMenuEntryAsThePackageManagersCopy) {
  Gateway gw;
  ASSERT_TRUE(dovrel::session::Save({"tok", "ANKA", 42, gw.server.url(), ""}))
      << "oturum Secret Service'e yazılamadı";

  // The menu entry's command, found on PATH as a launcher finds it.
  std::string exec = entryValue(readText(root() / "usr/share/applications/dovrel.desktop"), "Exec");
  exec = exec.substr(0, exec.find(' '));  // without the link's field code
  const std::string path = (root() / "usr/bin").string() + ":" + std::getenv("PATH");
  const fs::path exe = fs::canonical(root() / "usr/bin/dovrel");
  const std::string leftToPackages = "paket yöneticisiyle kurulmuş (" + exe.string() +
                                     "); 9.9.9 sürümü paket yöneticisine bırakıldı";

  struct Case {
    std::string name;
    bool marker;
  };
  for (const Case& c : {Case{"paketten", true}, Case{"işaretsiz ağaç", false}}) {
    SCOPED_TRACE(c.name);
    if (!c.marker) fs::remove(root() / "usr/share/dovrel/package-managed");
    const fs::path config = work_->path() / ("config-" + std::to_string(c.marker));
    fs::create_directories(config / "Dovrel");
    dovrel::testkit::writeText(config / "Dovrel" / "config.json",
                               R"({"gateways": [")" + gw.server.url() + R"("]})");

    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("PATH", path.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
      ::execlp(exec.c_str(), exec.c_str(), nullptr);
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    const fs::path logFile = config / "Dovrel" / "dovrel.log";
    auto logged = [&](const std::string& text) {
      return readText(logFile).find(text) != std::string::npos;
    };
    EXPECT_TRUE(waitFor([] { return bridgeRoot().starts_with("HTTP/1.1 200"); }, 90s));
    EXPECT_TRUE(logged(std::string("Dovrel ") + dovrel::build::kVersion + " başlıyor"))
        << readText(logFile);

    if (c.marker) {
      // The start's sync offered 9.9.9; the updater leaves it to the package manager.
      EXPECT_TRUE(waitFor([&] { return logged(leftToPackages); }, 60s)) << readText(logFile);
      EXPECT_TRUE(waitFor([] { return windowCount() == 1; }, 60s));  // the panel
      // No install question comes up.
      EXPECT_FALSE(waitFor([] { return windowCount() > 1; }, 10s));
      for (const auto& r : gw.server.requests())
        EXPECT_NE(r.target, "/dl/dovrel");
    } else {
      // An ordinary copy asks whether to install itself.
      EXPECT_TRUE(waitFor([] { return windowCount() == 2; }, 60s));
      EXPECT_FALSE(logged("paket yöneticisine bırakıldı")) << readText(logFile);
    }
    EXPECT_FALSE(fs::exists(config / "Dovrel" / "install.declined"));
    stop(pid);
  }
}

}  // namespace

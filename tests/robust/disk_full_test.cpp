// A settings folder on a full disk: a small tmpfs that the test's wrapper mounts in a mount
// namespace of the test's own (DOVREL_FULL_DIR). Every settings write and the certificate's
// fails with its error and leaves the files that were there as they were; a release download
// that meets the limit leaves nothing behind, and the installed program is not touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "dist/certstore.hpp"
#include "dist/release.hpp"
#include "dist/signing.hpp"
#include "dist/testcerts.hpp"
#include "support/support.hpp"

namespace dovrel {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> filesIn(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().filename().string()] = testkit::readText(e.path());
  return out;
}

// Fills the file system of `dir` to its last byte with one file; false when it never fills.
bool fill(const fs::path& dir) {
  const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  bool full = false;
  for (int i = 0; i < 1 << 16 && !full; ++i) {
    if (::write(fd, block.data(), block.size()) < 0) full = errno == ENOSPC;
  }
  for (int i = 0; i < 4096 && full; ++i) {  // the last partial page
    if (::write(fd, "f", 1) < 0) break;
  }
  ::close(fd);
  return full;
}

class DiskFull : public testing::Test {
 protected:
  void SetUp() override {
    const char* d = std::getenv("DOVREL_FULL_DIR");
    if (!d) GTEST_SKIP() << "runs under its wrapper, on a small tmpfs";
    root_ = d;
    fs::remove_all(root_ / "settings");
    fs::remove(root_ / "filler");
    fs::remove(root_ / "spare");
    fs::create_directories(root_ / "settings");
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove(root_ / "filler");
  }
  fs::path root_;
};

TEST_F(DiskFull, SettingsAndCertificateWritesFailAndKeepTheOldFiles) {
  const fs::path dir = root_ / "settings";
  auto base = config::Load(dir);
  ASSERT_TRUE(base) << base.error().text();
  config::Managed managed;
  managed.Port = 9001;
  ASSERT_TRUE(base->SaveManaged(managed));
  ASSERT_TRUE(base->AddLearned("https://crm.example.test"));
  config::Prefs prefs = base->LoadPrefs();
  prefs.Theme = "dark";
  ASSERT_TRUE(base->SavePrefs(prefs));
  const auto oldPair = testcerts::make(testcerts::days(30), "eski.example.test");
  auto certs = dist::NewCertStore(dir / "local.crt", dir / "local.key");
  ASSERT_TRUE(certs->Set(oldPair.certPEM, oldPair.keyPEM));
  const auto before = filesIn(dir);
  ASSERT_TRUE(before.contains("local.key"));
  // One page that the certificate's case frees again: room for one new file, not two.
  testkit::writeText(root_ / "spare", "s");
  ASSERT_TRUE(fill(root_)) << "the test's file system never filled";

  // A bundle of two pages (the leaf and its issuer, many times over) whose key fits in one.
  const auto issuer = testcerts::make(testcerts::days(365), "kok.example.test");
  auto newPair =
      testcerts::make(testcerts::days(90), "yeni.example.test", std::chrono::hours(-1), &issuer);
  // Copies until it passes one page: a certificate's length differs a little from one made to
  // the next.
  while (newPair.certPEM.size() <= 4096u)
    newPair.certPEM += issuer.certPEM;
  ASSERT_LE(newPair.certPEM.size(), 8192u);
  ASSERT_LT(newPair.keyPEM.size(), 4096u);
  config::Managed bigger = managed;
  bigger.Port = 9002;
  bigger.AllowedOrigins.assign(200, "https://a-long-allowed-origin.example.test");
  config::Prefs changed = prefs;
  changed.Theme = "light";
  const struct {
    const char* name;
    std::function<Status()> write;
  } writes[] = {
      {"managed settings", [&] { return base->SaveManaged(bigger); }},
      {"learned site",
       [&] { return base->AddLearned("https://" + std::string(4000, 'x') + ".test"); }},
      {"preferences", [&] { return base->SavePrefs(changed); }},
      {"certificate, no room at all", [&] { return certs->Set(newPair.certPEM, newPair.keyPEM); }},
      {"certificate, room for the key alone",
       [&] {
         fs::remove(root_ / "spare");
         return certs->Set(newPair.certPEM, newPair.keyPEM);
       }},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    auto st = w.write();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find(dir.string()), std::string::npos) << st.error().text();
    EXPECT_EQ(filesIn(dir), before);
  }
  EXPECT_EQ(base->LoadManaged(), managed);
  EXPECT_EQ(base->LoadPrefs().Theme, "dark");
  // The certificate in use is still the old one, and the old pair loads again.
  auto reread = dist::NewCertStore(dir / "local.crt", dir / "local.key");
  EXPECT_TRUE(reread->Load());
  EXPECT_EQ(reread->NotAfter(), certs->NotAfter());
}

TEST_F(DiskFull, AReleaseDownloadThatMeetsTheLimitLeavesTheInstalledProgram) {
  const fs::path installed = root_ / "settings" / "dovrel";
  const std::string program = "#!/bin/sh\necho dovrel 1.0.0\n";
  testkit::writeText(installed, program);
  const fs::path updates = root_ / "settings" / "updates";
  fs::create_directories(updates);
  // A release larger than what the disk holds.
  const std::string body(2 << 20, 'r');
  testkit::HttpServer server([&](const testkit::HttpRequest&) {
    testkit::HttpReply r;
    r.contentType = "application/octet-stream";
    r.body = body;
    return r;
  });
  testkit::ReleaseSigner signer;
  const auto release = signer.release("1.2.3", server.url() + "/dl/dovrel", body);
  auto got = dist::Download(Context(), release, signer.pub(), updates);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find(updates.string()), std::string::npos) << got.error().text();
  EXPECT_TRUE(fs::is_empty(updates));
  EXPECT_EQ(testkit::readText(installed), program);
}

}  // namespace
}  // namespace dovrel

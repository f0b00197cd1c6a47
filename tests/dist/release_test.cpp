/*
 * Checks a release from its description to the file on disk: the message that is signed, the
 * verification, the key, version comparison, JSON and the download. ReleaseSigner makes real
 * signatures with its own key, so a test can change a field before or after signing and see which
 * check catches it. The download tests serve the file from a local HTTP server and look at the
 * folder afterwards. Their main rule is that a failed or cancelled download leaves no file of its
 * own behind.
 */
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "dist/release.hpp"
#include "dist/signing.hpp"
#include "support/json.hpp"
#include "support/support.hpp"

namespace dovrel::dist {
namespace {

namespace fs = std::filesystem;
using testkit::ReleaseSigner;

// 64 lower-case hex digits, the one form of digest that verification accepts.
const std::string kDigest(64, 'a');

// A release that passes the format and address checks but has no signature yet; tests change one
// thing in it and sign it.
Release wellFormed() {
  Release r;
  r.Version = "1.4.0";
  r.URL = "https://dl.example.net/dovrel-1.4.0";
  r.SHA256 = kDigest;
  r.Size = 1234;
  return r;
}

// An empty text stands for success, so one comparison covers both the passing and the failing
// cases.
std::string errorText(const Status& st) {
  return st ? "" : st.error().text();
}

TEST(ReleaseMessage, HeadVersionLowerDigestSize) {
  Release r = wellFormed();
  // Six letters and 58 zeros make the 64 digits. The message has them in lower case whatever the
  // field holds, and ends with the size without a line break.
  r.SHA256 = "ABCDEF" + std::string(58, '0');
  EXPECT_EQ(r.message(), "dovrel-desktop/1\n1.4.0\nabcdef" + std::string(58, '0') + "\n1234");
  r.Platform = "linux";
  // A platform is added to the first line after a slash; when it is empty the line ends at the 1,
  // as above.
  EXPECT_TRUE(r.message().starts_with("dovrel-desktop/1/linux\n1.4.0\n"));
}

TEST(ReleaseVerify, SignedFieldsFormatAndScheme) {
  const ReleaseSigner signer;
  // A second, unrelated key pair, for a signature that is well made but by the wrong signer.
  const ReleaseSigner other;
  const std::string kFormat = "sürüm bildirimi biçimi geçersiz";
  const std::string kURL = "sürüm adresi geçersiz";
  const std::string kSig = "sürüm imzası doğrulanamadı";
  auto none = [](Release&) {};
  struct Case {
    std::string name;
    // A change made before signing is covered by the signature, so a refusal then comes from the
    // format or address check. A change made after it shows whether the field is signed at all.
    std::function<void(Release&)> beforeSigning;
    std::function<void(Release&)> afterSigning;
    std::string want;  // empty: verifies
  };
  // The checks run in the order format, address, signature: an ftp address with size 0 reports the
  // format. Address and notes are not signed and may change afterwards, while version, digest,
  // size and platform may not. The largest size is 200 * 1024 * 1024 = 209715200 bytes, and one
  // more is refused. An upper-case digest is refused even though the signed message would lower
  // it.
  const std::vector<Case> cases = {
      {"plain", none, none, ""},
      {"platform signed and kept", [](Release& r) { r.Platform = "windows"; }, none, ""},
      {"platform signed, then dropped", [](Release& r) { r.Platform = "windows"; },
       [](Release& r) { r.Platform = ""; }, kSig},
      {"platform added after signing", none, [](Release& r) { r.Platform = "linux"; }, kSig},
      {"url changed", none, [](Release& r) { r.URL = "http://mirror.example.org/x"; }, ""},
      {"notes changed", none, [](Release& r) { r.Notes = "yeni notlar"; }, ""},
      {"version changed", none, [](Release& r) { r.Version = "1.4.1"; }, kSig},
      {"digest changed", none, [](Release& r) { r.SHA256 = std::string(64, 'b'); }, kSig},
      {"size changed", none, [](Release& r) { r.Size = 1235; }, kSig},
      {"upper-case digest", [](Release& r) { r.SHA256 = std::string(64, 'A'); }, none, kFormat},
      {"short digest", [](Release& r) { r.SHA256 = std::string(63, 'a'); }, none, kFormat},
      {"pre-release version", [](Release& r) { r.Version = "1.4.0-rc.1"; }, none, kFormat},
      {"two-part version", [](Release& r) { r.Version = "1.4"; }, none, kFormat},
      {"size 0", [](Release& r) { r.Size = 0; }, none, kFormat},
      {"size negative", [](Release& r) { r.Size = -5; }, none, kFormat},
      {"size 200 MiB + 1", [](Release& r) { r.Size = 209715201; }, none, kFormat},
      {"size 200 MiB", [](Release& r) { r.Size = 209715200; }, none, ""},
      {"plain http", [](Release& r) { r.URL = "http://dl.example.net/x"; }, none, ""},
      {"ftp", [](Release& r) { r.URL = "ftp://dl.example.net/x"; }, none, kURL},
      {"scheme in capitals", [](Release& r) { r.URL = "HTTPS://dl.example.net/x"; }, none, kURL},
      {"empty url", [](Release& r) { r.URL = ""; }, none, kURL},
      {"format before scheme", [](Release& r) { r.URL = "ftp://x", r.Size = 0; }, none, kFormat},
      {"signature not base64", none, [](Release& r) { r.Signature = "!!!!"; }, kSig},
      {"signature without padding", none,
       [](Release& r) { r.Signature = r.Signature.substr(0, r.Signature.size() - 2); }, kSig},
      {"signature too short", none,
       [&](Release& r) { r.Signature = testkit::base64(std::string(63, 'x')); }, kSig},
      {"signature by another key", none, [&](Release& r) { other.sign(r); }, kSig},
      {"empty signature", none, [](Release& r) { r.Signature = ""; }, kSig},
  };
  for (const auto& c : cases) {
    Release r = wellFormed();
    c.beforeSigning(r);
    signer.sign(r);
    c.afterSigning(r);
    EXPECT_EQ(errorText(r.Verify(signer.pub())), c.want) << c.name;
  }
}

TEST(ReleaseVerify, AbsentKeyRefusesEverything) {
  const ReleaseSigner signer;
  Release r = wellFormed();
  signer.sign(r);
  // Shows first that the release is good, so the refusals below can only come from the missing
  // key.
  ASSERT_TRUE(r.Verify(signer.pub()));
  EXPECT_EQ(errorText(r.Verify(PublicKey{})), "sürüm imzası doğrulanamadı");
  // An empty key text is not an error: it gives a key marked as absent, and verification with it
  // refuses a release that is properly signed.
  auto empty = parseKey("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->present);
  EXPECT_EQ(errorText(r.Verify(*empty)), "sürüm imzası doğrulanamadı");
}

TEST(ReleaseKey, DecodesOnlyThirtyTwoBytesOfPaddedBase64) {
  const ReleaseSigner signer;
  auto key = parseKey(signer.pubBase64());
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->present);
  EXPECT_EQ(key->bytes, signer.pub().bytes);

  const std::string good = signer.pubBase64();
  // 32 bytes make 44 base64 characters, the last one padding. The first two texts drop or replace
  // that padding; the next two decode properly, but to 31 and 33 bytes.
  for (const std::string& bad :
       {good.substr(0, 43), good.substr(0, 43) + "#", testkit::base64(std::string(31, 'k')),
        testkit::base64(std::string(33, 'k')), std::string("not a key")}) {
    auto k = parseKey(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().text(), "geçersiz yayın anahtarı") << bad;
  }
}

TEST(ReleaseKey, BuildKeyGivesTheErrorInsteadOfEndingTheProgram) {
  // Four base64 characters hold three bytes, far from 32. The caller gets an error value it can
  // handle.
  auto bad = buildKey("AAAA");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "geçersiz yayın anahtarı");
  auto none = buildKey("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->present);
}

TEST(Versions, PartsAndNewer) {
  struct P {
    std::string v;
    std::array<std::int64_t, 3> n;
    // plain: three numbers and nothing else. pre: a pre-release suffix follows them. usable:
    // either of the two.
    bool plain, pre, usable;
  };
  const std::int64_t kMax = INT64_MAX;
  // Leading zeros are dropped, so 002 is 2, and a number too large for 64 bits becomes the largest
  // value instead of wrapping round. A suffix must not be empty or contain a plus sign. A leading
  // v, a trailing space or a wrong number of parts makes the text unusable.
  for (const auto& c : std::vector<P>{
           {"1.2.3", {1, 2, 3}, true, false, true},
           {"01.002.0", {1, 2, 0}, true, false, true},
           {"99999999999999999999.0.1", {kMax, 0, 1}, true, false, true},
           {"1.2.3-rc.1", {1, 2, 3}, false, true, true},
           {"1.2.3-beta-2.x", {1, 2, 3}, false, true, true},
           {"1.2.3-", {0, 0, 0}, false, false, false},
           {"1.2.3-rc+1", {0, 0, 0}, false, false, false},
           {"v1.2.3", {0, 0, 0}, false, false, false},
           {"1.2", {0, 0, 0}, false, false, false},
           {"1.2.3.4", {0, 0, 0}, false, false, false},
           {"1..3", {0, 0, 0}, false, false, false},
           {"1.2.3 ", {0, 0, 0}, false, false, false},
           {"dev", {0, 0, 0}, false, false, false},
           {"", {0, 0, 0}, false, false, false},
       }) {
    const auto p = parts(c.v);
    EXPECT_EQ(p.ok, c.plain) << c.v;
    // parts() gives zeros for a pre-release too, while partsPre() below keeps its numbers and sets
    // the flag.
    EXPECT_EQ(p.n, (c.plain ? c.n : std::array<std::int64_t, 3>{})) << c.v;
    const auto pp = partsPre(c.v);
    EXPECT_EQ(pp.n, c.n) << c.v;
    EXPECT_EQ(pp.pre, c.pre) << c.v;
    EXPECT_EQ(pp.usable, c.usable) << c.v;
  }

  struct N {
    std::string a, b;
    bool want;
  };
  // Parts are compared as numbers, so 1.10.0 is newer than 1.9.9 because 10 > 9. A release is
  // newer than a pre-release with the same numbers, but a pre-release is not offered over an older
  // release: 1.2.3-rc.2 against 1.2.2 gives false. Against an unusable version such as "dev" a
  // plain one is newer, but not the other way round.
  for (const auto& c : std::vector<N>{
           {"1.10.0", "1.9.9", true},
           {"1.9.9", "1.10.0", false},
           {"1.2.3", "1.2.3", false},
           {"1.2.4", "1.2.3", true},
           {"2.0.0", "1.99.99", true},
           {"1.2.3", "1.2.3-rc.1", true},
           {"1.4.0", "1.4.0-beta", true},
           {"1.2.2", "1.2.3-rc.1", false},
           {"1.2.3-rc.2", "1.2.2", false},
           {"0.0.1", "dev", true},
           {"0.0.1", "", true},
           {"dev", "0.0.1", false},
           {"", "", false},
       }) {
    EXPECT_EQ(Newer(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(ReleaseJson, KeysIgnoreCaseAndTypesAreChecked) {
  // The names come in mixed letter case, with an unknown member and a null one; the null notes
  // read as empty.
  auto r = releaseFromJson(testkit::parse(
      R"({"Version":"1.2.3","URL":"https://x/y","SHA256":"ab","Size":42,"signature":"s",
          "extra":true,"notes":null})"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Version, "1.2.3");
  EXPECT_EQ(r->URL, "https://x/y");
  EXPECT_EQ(r->Size, 42);
  EXPECT_EQ(r->Notes, "");
  // Written back with lower-case names in a fixed order; empty notes and platform are left out.
  EXPECT_EQ(jsonutil::compact(toJson(*r)),
            R"({"version":"1.2.3","url":"https://x/y","sha256":"ab","size":42,"signature":"s"})");

  // The size must be a whole number that fits a signed 64-bit value. 18446744073709551615 is 2^64
  // - 1 and would turn negative if it were simply converted.
  for (const char* bad : {R"({"size":"42"})", R"({"size":4.5})", R"({"size":18446744073709551615})",
                          R"({"version":3})", R"([1])"}) {
    EXPECT_FALSE(releaseFromJson(testkit::parse(bad))) << bad;
  }
}

// Files in a folder, by name.
std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> out;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    out.push_back(e.path().filename());
  // Directory order is not fixed, so the names are sorted to make them comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// Names created in a folder while it is watched.
class CreationWatch {
 public:
  explicit CreationWatch(const fs::path& dir) {
    // Non-blocking, so that created() can empty the queue and return instead of waiting for
    // another event.
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // A file can appear by being created or by being renamed into the folder, and both are
    // recorded.
    inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_MOVED_TO);
  }
  ~CreationWatch() { ::close(fd_); }
  // Gives the names queued since the last call. The kernel collects the events meanwhile, so it
  // can be called after the work is over and still shows files that have already been removed.
  std::vector<std::string> created() {
    std::vector<std::string> names;
    // The events are read in place through a pointer, so the buffer needs the alignment of the
    // struct.
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      // An empty queue makes the non-blocking read return -1, which is the normal way out of the
      // loop.
      if (n <= 0) break;
      for (ssize_t i = 0; i < n;) {
        auto* ev = reinterpret_cast<inotify_event*>(buf + i);
        if (ev->len) names.emplace_back(ev->name);
        // Events differ in length: the fixed part is followed by len bytes for the name, padding
        // included.
        i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return names;
  }

 private:
  int fd_ = -1;
};

// The server answers with whatever reply_ holds at that moment. reply_ stands before server_, so
// it is there before the handler can use it and outlives the server.
class DownloadTest : public testing::Test {
 protected:
  DownloadTest() : server_([this](const testkit::HttpRequest&) { return reply_; }) {}
  // A signed release that describes body and points at the local server. What the server really
  // sends is set apart from it in reply_, which is how a test makes the two disagree.
  Release offered(const std::string& body) {
    return signer_.release("1.2.3", server_.url() + "/dl/dovrel", body);
  }

  ReleaseSigner signer_;
  testkit::HttpReply reply_;
  testkit::HttpServer server_;
  testkit::TempDir tmp_;
};

TEST_F(DownloadTest, FailuresLeaveNothingBehind) {
  const std::string body = "#!/bin/sh\necho dovrel 1.2.3\n";
  struct Case {
    std::string name;
    testkit::HttpReply reply;
    std::function<void(Release&)> change;
    std::chrono::milliseconds timeout;
    std::string want;         // the error text, when it is exact
    bool deadline = false;    // the error is the time-out
    bool createsTemp = true;  // whether the temporary file may appear at all
  };
  // Builds a reply with the given bytes. len announces a length different from the real one, which
  // together with stall makes a body that begins and never ends.
  auto sized = [&](std::string b, std::optional<std::size_t> len = {}, bool stall = false) {
    testkit::HttpReply r;
    r.contentType = "application/octet-stream";
    r.body = std::move(b);
    r.contentLength = len;
    r.stall = stall;
    return r;
  };
  // Changes the release and signs it again, so it passes verification and the fault is found only
  // when the file is checked. f is captured by value because the returned function outlives this
  // call.
  auto resign = [&](std::function<void(Release&)> f) {
    return [this, f](Release& r) {
      f(r);
      signer_.sign(r);
    };
  };
  // Body length, 28 bytes here. One byte too many gives "29 / 28" and one short gives "27 / 28".
  const auto n = static_cast<std::int64_t>(body.size());
  testkit::HttpReply notFound;
  notFound.status = 404;
  notFound.body = "no such release";
  testkit::HttpReply noBody;
  noBody.status = 204;
  // A body longer by a whole MiB also reports n + 1: counting stops at the first byte past the
  // signed size. The wrong bytes have the right length, so only the digest can tell. HTTP 204 is
  // an error like 404, since nothing but a file will do. The stalled body sends 10 of its 28 bytes
  // and then runs into the 700 ms limit.
  const std::vector<Case> cases = {
      {"one byte too many", sized(body + "X"), nullptr, kDownloadTimeout,
       fmt::format("boyut tutmadı ({} / {})", n + 1, n)},
      {"much too long", sized(body + std::string(1 << 20, 'X')), nullptr, kDownloadTimeout,
       fmt::format("boyut tutmadı ({} / {})", n + 1, n)},
      {"one byte short", sized(body.substr(1)), nullptr, kDownloadTimeout,
       fmt::format("boyut tutmadı ({} / {})", n - 1, n)},
      {"wrong bytes", sized(std::string(body.size(), 'z')), nullptr, kDownloadTimeout,
       "dosya özeti tutmadı"},
      {"digest differs", sized(body), resign([](Release& r) { r.SHA256 = std::string(64, '0'); }),
       kDownloadTimeout, "dosya özeti tutmadı"},
      {"404", notFound, nullptr, kDownloadTimeout, "indirme hatası (HTTP 404)", false, false},
      {"204 without body", noBody, nullptr, kDownloadTimeout, "indirme hatası (HTTP 204)", false,
       false},
      {"unverified", sized(body), [](Release& r) { r.Version = "1.2.4"; }, kDownloadTimeout,
       "sürüm imzası doğrulanamadı", false, false},
      {"body stalls", sized(body.substr(0, 10), body.size(), true), nullptr,
       std::chrono::milliseconds(700), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply_ = c.reply;
    Release r = offered(body);
    // Signed for the true body in each case; the differences come from the reply or from the
    // change on the next line.
    if (c.change) c.change(r);
    // A folder for each case, so that leftovers of one cannot be taken for those of another.
    const fs::path dir = tmp_ / c.name;
    ASSERT_TRUE(fs::create_directory(dir));
    // Must be set up before the download: a temporary file that was created and removed again
    // would not show in the listing afterwards.
    CreationWatch watch(dir);
    auto got = Download(Context(), r, signer_.pub(), dir, c.timeout);
    ASSERT_FALSE(got);
    if (c.deadline) {
      EXPECT_TRUE(got.error().is(Context::ErrDeadline())) << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.want);
    }
    EXPECT_EQ(listDir(dir), std::vector<std::string>{});
    // A bad signature or HTTP status has to be noticed before anything is written. In the other
    // cases a temporary file may appear, as long as it is gone at the end.
    if (!c.createsTemp) {
      EXPECT_EQ(watch.created(), std::vector<std::string>{});
    }
  }
}

TEST_F(DownloadTest, ReplacesAnEarlierFileAndMakesItExecutable) {
  const std::string body = "#!/bin/sh\necho dovrel 1.2.3 \"$@\"\n";
  reply_.contentType = "application/octet-stream";
  reply_.body = body;
  // Stands under the very name the download will use, so success has to replace it.
  testkit::writeText(tmp_ / "Dovrel-1.2.3", "an older, broken download");

  Release r = offered(body);
  // Changing letter case after signing cannot break the signature, because the signed message
  // lowers the digest anyway.
  r.SHA256 = text::asciiLower(r.SHA256);
  auto got = Download(Context(), r, signer_.pub(), tmp_.path());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, tmp_ / "Dovrel-1.2.3");
  // Just the finished file, with no temporary one beside it.
  EXPECT_EQ(listDir(tmp_.path()), std::vector<std::string>{"Dovrel-1.2.3"});
  EXPECT_EQ(testkit::readText(*got), body);
  struct stat st{};
  ASSERT_EQ(::stat(got->c_str(), &st), 0);
  // The wider mask takes in the set-user, set-group and sticky bits as well, so the mode must be
  // exactly 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].method, "GET");
  EXPECT_EQ(server_.requests()[0].target, "/dl/dovrel");
}

TEST_F(DownloadTest, CreatesTheFolderAndStopsWhenCancelled) {
  const std::string body = "payload";
  reply_.body = body;
  // Neither level exists, so the download has to create both; the inner one must be open to its
  // owner only.
  const fs::path dir = tmp_ / "settings" / "updates";
  auto got = Download(Context(), offered(body), signer_.pub(), dir);
  ASSERT_TRUE(got) << got.error().text();
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  reply_.hang = true;
  CancelSource cancel;
  // Cancels from a second thread 200 ms later, because Download keeps this one busy until it
  // returns.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  // A different version, so its file would get a name of its own and could not hide behind the
  // earlier Dovrel-1.2.3.
  Release next = signer_.release("1.2.4", server_.url() + "/dl/next", body);
  auto stopped = Download(cancel.context(), next, signer_.pub(), dir);
  // Joined before the checks: a failing ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is(Context::ErrCanceled())) << stopped.error().text();
  // The earlier download is untouched and nothing of the cancelled one remains.
  EXPECT_EQ(listDir(dir), std::vector<std::string>{"Dovrel-1.2.3"});
}

}  // namespace
}  // namespace dovrel::dist

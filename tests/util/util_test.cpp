/*
 * Checks the helpers the rest of the program leans on: error wrapping, text, files, random keys,
 * the log, system error texts, cancellation and JSON field lookup. Tests that touch the disk work
 * in a temporary folder of their own. The log is state shared by the whole process: log::openFile
 * chooses where later log::f and log::line calls write, so each log test opens its own file first.
 * Calls that can fail return a result that is tested before its value or error is used.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include "support/support.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/syserr.hpp"
#include "util/text.hpp"

using namespace dovrel;

TEST(Error, WrapKeepsTheInnerErrorRecognisable) {
  const Error sentinel = Error::sentinel("oturum yok");
  // An error is recognised by identity, not by text, and that identity must survive both a copy
  // and two layers of wrapping.
  const Error copy = sentinel;
  const Error wrapped = Error::wrap("panel yüklenemedi: %w", copy);
  const Error twice = Error::wrap("dış: %w", wrapped);
  EXPECT_EQ(wrapped.text(), "panel yüklenemedi: oturum yok");
  EXPECT_TRUE(twice.is(sentinel));
  EXPECT_FALSE(Error("oturum yok").is(sentinel));         // same text, other identity
  EXPECT_FALSE(twice.is(Error::sentinel("oturum yok")));  // another sentinel
  // A format without %w still keeps the inner text, added after a colon and a space.
  EXPECT_EQ(Error::wrap("ön", Error("iç")).text(), "ön: iç");
  // inner() goes down one layer only: here to the first wrapping, not to the sentinel at the
  // bottom.
  ASSERT_NE(twice.inner(), nullptr);
  EXPECT_EQ(twice.inner()->text(), wrapped.text());
}

TEST(Text, QuoteAndList) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"127.0.0.1", "\"127.0.0.1\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"x\ny\tz", "\"x\\ny\\tz\""},
      {"çağrı", "\"çağrı\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"\xff", "\"\\xff\""},
      {"\u200b", "\"\\u200b\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::quote(c.in), c.want) << c.in;
  EXPECT_EQ(text::listText({"a", "b"}), "[a b]");
  EXPECT_EQ(text::listText({}), "[]");
}

TEST(Text, CodePointsTrimAndCase) {
  const std::string turkish = "Çağrılarğüş";  // ten-plus characters, many two-byte
  // Five code points in eight bytes: ç, ğ and ı take two each. Counting or cutting by bytes would
  // give 8 here and could split a letter.
  EXPECT_EQ(text::runeCount("çağrı"), 5u);
  EXPECT_EQ(text::cutRunes(turkish, 5), "Çağrı");
  EXPECT_EQ(text::cutRunes("abc", 5), "abc");
  // The literal is split because b is a hex digit and would become part of the \xff escape.
  EXPECT_EQ(text::cutRunes("a\xff"
                           "b",
                           2),
            "a\xff");  // an invalid byte counts as one
  // Unicode spaces at the ends go as well, here U+00A0 and U+3000; the space between x and y
  // stays.
  EXPECT_EQ(text::trimSpace("\u00a0 \t x y \n\u3000"), "x y");
  EXPECT_EQ(text::trimRightAll("https://a//", '/'), "https://a");
  EXPECT_EQ(text::asciiLower("HTTPS://Ä"), "https://Ä");
  // The length is given because the first byte is zero, which would otherwise end the literal at
  // once.
  EXPECT_EQ(text::hexLower(std::string("\x00\xab\x10", 3)), "00ab10");
  // 0x7F is the highest ASCII byte.
  EXPECT_TRUE(text::isAscii("HTTPS://a\x7f"));
  EXPECT_TRUE(text::isAscii(""));
  EXPECT_FALSE(text::isAscii("a\xc3\xa7"));
}

TEST(Text, StrictUtf8AndPercentEscapes) {
  struct Case {
    std::string in;
    // No value means the whole text is refused, with no repair and no partial result. Empty input
    // is valid and gives an empty string, which is not the same as no value.
    std::optional<std::u32string> want;
  } cases[] = {
      {"", U""},
      {"a\u00e7\U0001F600", U"a\u00e7\U0001F600"},
      {"\xef\xbf\xbd", U"\uFFFD"},  // a real replacement character is text like any other
      {"a\xff", std::nullopt},      // a stray byte
      {"a\xc3", std::nullopt},      // a cut sequence
      {"\xe2\x82", std::nullopt},
      {"\xc0\xaf", std::nullopt},          // an overlong "/"
      {"\xed\xa0\x80", std::nullopt},      // a surrogate
      {"\xf4\x90\x80\x80", std::nullopt},  // beyond U+10FFFF
      {"\x80", std::nullopt},              // a lone continuation byte
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::decodeUtf8(c.in), c.want) << text::quote(c.in);

  // Only bytes above ASCII are encoded. The space, "?", "#" and the existing %41 are left alone,
  // so nothing is escaped twice. The letter U+011F is the bytes C4 9F and becomes %C4%9F.
  EXPECT_EQ(text::percentEncodeNonAscii("/a b?q=\u011f#\u00fc%41"), "/a b?q=%C4%9F#%C3%BC%41");
  EXPECT_EQ(text::percentEncodeNonAscii("\xff"), "%FF");  // bytes, whether UTF-8 or not
  std::string out = "x";
  // Appends to what is there, with two upper-case digits even for a small byte.
  text::appendPercent(out, 0x0a);
  text::appendPercent(out, 0xab);
  EXPECT_EQ(out, "x%0A%AB");
}

TEST(Text, JoinNumbersDaysAndDurations) {
  EXPECT_EQ(text::join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(text::join({"a"}, ","), "a");
  EXPECT_EQ(text::join({}, ","), "");

  // 36 * 36 + 35 has the digits 1, 0 and 35, hence "10z". The largest 64-bit value needs 13
  // digits.
  struct Base36 {
    std::uint64_t v;
    std::string want;
  } numbers[] = {
      {0, "0"}, {35, "z"}, {36, "10"}, {36 * 36 + 35, "10z"}, {UINT64_MAX, "3w5e11264sgsf"}};
  for (const auto& c : numbers)
    EXPECT_EQ(text::base36(c.v), c.want) << c.v;

  // The local date, whatever the zone: midday of a leap day, a second past midnight.
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 1 is February. A tm_isdst of -1 lets mktime
  // work out summer time itself.
  tm.tm_year = 2024 - 1900, tm.tm_mon = 1, tm.tm_mday = 29, tm.tm_hour = 12, tm.tm_isdst = -1;
  EXPECT_EQ(text::dayText(std::chrono::system_clock::from_time_t(std::mktime(&tm))), "2024-02-29");
  // The year is still 2024 from above. One second past midnight catches a date taken in UTC: three
  // hours east of it, that moment is still January 4 there.
  tm.tm_mon = 0, tm.tm_mday = 5, tm.tm_hour = 0, tm.tm_min = 0, tm.tm_sec = 1;
  EXPECT_EQ(text::dayText(std::chrono::system_clock::from_time_t(std::mktime(&tm))), "2024-01-05");

  using namespace std::chrono_literals;
  // Below a second the unit is ms; from there on fractions drop their trailing zeros, so 1050 ms
  // is 1.05s. Once minutes appear, the smaller units are written even when zero. Hours do not turn
  // into days: 90000 s is 25h0m0s.
  struct Duration {
    std::chrono::milliseconds d;
    std::string want;
  } durations[] = {
      {0ms, "0s"},        {250ms, "250ms"},    {999ms, "999ms"},  {1s, "1s"},
      {1500ms, "1.5s"},   {1001ms, "1.001s"},  {1050ms, "1.05s"}, {60s, "1m0s"},
      {61s, "1m1s"},      {3600s, "1h0m0s"},   {3723s, "1h2m3s"}, {-1500ms, "-1.5s"},
      {-250ms, "-250ms"}, {90000s, "25h0m0s"},
  };
  for (const auto& c : durations)
    EXPECT_EQ(text::durationText(c.d), c.want) << c.d.count();
}

TEST(Files, AtomicWriteReplacesWholeAndKeepsBits) {
  testkit::TempDir dir;
  const auto p = dir / "prefs.json";
  ASSERT_TRUE(files::writeAtomic(p, "first"));
  ASSERT_TRUE(files::writeAtomic(p, "second"));
  EXPECT_EQ(testkit::readText(p), "second");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: owner only, also after a
  // replacement.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "prefs.json.tmp"));
}

TEST(Files, AtomicWriteOverwritesLeftoverTempAndNeedsItsFolder) {
  testkit::TempDir dir;
  // A temporary file left by an interrupted write must neither block the next one nor leak into
  // its content.
  testkit::writeText(dir / "f.tmp", "half written");
  testkit::writeText(dir / "f", "old");
  ASSERT_TRUE(files::writeAtomic(dir / "f", "new"));
  EXPECT_EQ(testkit::readText(dir / "f"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "f.tmp"));
  // The parent folder is not created on the way; the write fails instead.
  EXPECT_FALSE(files::writeAtomic(dir / "missing" / "f", "x"));
}

TEST(Files, FailedAtomicWriteLeavesThePreviousFile) {
  testkit::TempDir dir;
  const auto p = dir / "managed.json";
  ASSERT_TRUE(files::writeAtomic(p, "old"));
  // A folder standing where the temporary file goes makes the write fail before the rename.
  std::filesystem::create_directory(dir / "managed.json.tmp");
  // A folder cannot be opened for writing even by root, so this fails whoever runs the test, which
  // permission bits would not ensure.
  auto st = files::writeAtomic(p, "new");
  EXPECT_FALSE(st);
  EXPECT_EQ(testkit::readText(p), "old");
}

TEST(Files, ReadReportsMissingFile) {
  testkit::TempDir dir;
  auto r = files::read(dir / "nope");
  ASSERT_FALSE(r);
  // The errno value is kept beside the text, so a caller can tell a missing file from one it may
  // not read.
  EXPECT_EQ(r.error().errnum, ENOENT);
  // Both levels are missing, so makeDirs has to create the parent as well.
  ASSERT_TRUE(files::makeDirs(dir / "a" / "b", 0700));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Random, KeyIs64LowerHexAndDiffers) {
  const auto a = random::randomKey().value();
  const auto b = random::randomKey().value();
  // regex_match must cover the whole string, so the length is checked too: 64 hex digits are 32
  // bytes.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(a, b);
}

TEST(Log, LineFormatAndFile) {
  testkit::TempDir dir;
  const auto p = dir / "dovrel.log";
  // This old line must not show up in the log opened next, since the pattern below has to match
  // the entire content.
  testkit::writeText(p, "eski satırlar\n");
  ASSERT_TRUE(log::openFile(p));
  log::f("Dovrel {} başlıyor", "0.2.14");
  const std::string content = testkit::readText(p);
  EXPECT_TRUE(std::regex_match(
      content, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Dovrel 0\.2\.14 başlıyor\n)")))
      << content;
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Ten characters of date, a space and eight of time.
  EXPECT_EQ(log::stamp(0).size(), 19u);
}

// The run before is kept as dovrel.log.1, one generation: the third start drops the first run.
TEST(Log, KeepsThePreviousRunOnce) {
  testkit::TempDir dir;
  const auto p = dir / "dovrel.log";
  const auto previous = dir / "dovrel.log.1";
  // Each openFile stands for a program start. The second moves "birinci" to dovrel.log.1, and the
  // third puts "ikinci" over it.
  for (const char* run : {"birinci", "ikinci", "üçüncü"}) {
    ASSERT_TRUE(log::openFile(p));
    log::f("çalışma {}", run);
  }
  EXPECT_NE(testkit::readText(p).find("çalışma üçüncü"), std::string::npos);
  const std::string kept = testkit::readText(previous);
  EXPECT_NE(kept.find("çalışma ikinci"), std::string::npos) << kept;
  EXPECT_EQ(kept.find("birinci"), std::string::npos) << kept;
  EXPECT_FALSE(std::filesystem::exists(dir / "dovrel.log.2"));
  struct stat st{};
  ASSERT_EQ(::stat(previous.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A log that is no file of its own (a pipe here, as /dev/null is a device) is written to where
// it is, never moved aside and replaced by a file.
TEST(Log, KeepsNothingOfALogThatIsNoFile) {
  testkit::TempDir dir;
  const auto p = dir / "dovrel.log";
  ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
  // mkfifo's mode is cut by the umask. chmod sets exactly 0644, so the check at the end can tell
  // whether openFile changed it.
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  // O_NONBLOCK lets this open return before there is a writer. The reader has to come first,
  // because opening a pipe for writing blocks or fails while nobody reads it.
  const int reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(log::openFile(p));
  log::line("boruya");
  char buf[64] = {};
  // The read does not wait, so the line must already be in the pipe when log::line returns. One
  // byte less than the buffer keeps a zero at the end.
  EXPECT_GT(::read(reader, buf, sizeof buf - 1), 0);
  // A later line written to a pipe without a reader would raise SIGPIPE, which ends the process by
  // default.
  ASSERT_TRUE(log::openFile(dir / "sonra.log"));  // the log leaves the pipe before it closes
  ::close(reader);
  struct stat st{};
  // lstat looks at the path itself and would not follow a link put in its place.
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // its mode is its own
  EXPECT_FALSE(std::filesystem::exists(dir / "dovrel.log.1"));
}

TEST(SystemErrors, TheErrorsTheProgramMeetsAreTurkishTheRestKeepTheSystemText) {
  const struct {
    int errnum;
    const char* text;
  } cases[] = {
      {ENOENT, "böyle bir dosya ya da dizin yok"},
      {EACCES, "erişim izni yok"},
      {EADDRINUSE, "adres zaten kullanımda"},
      {ECONNREFUSED, "bağlantı reddedildi"},
      {ETIMEDOUT, "bağlantı zaman aşımına uğradı"},
      {ENOSPC, "aygıtta yer kalmadı"},
      {EEXIST, "dosya zaten var"},
      {EPERM, "işleme izin verilmiyor"},
      {ENOTDIR, "bir dizin değil"},
      {EISDIR, "bir dizin"},
      {EROFS, "dosya sistemi salt okunur"},
      {ECONNRESET, "bağlantı karşı taraftan koparıldı"},
      {EPIPE, "karşı taraf bağlantıyı kapattı"},
      {EADDRNOTAVAIL, "istenen adres bu makinede yok"},
      {ENETUNREACH, "ağa ulaşılamıyor"},
      {EHOSTUNREACH, "sunucuya ulaşılamıyor"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(syserr::text(c.errnum), c.text) << c.errnum;
  // EXDEV is not among the translated errors, so the text falls back to the number and the
  // system's own wording.
  EXPECT_EQ(syserr::text(EXDEV),
            "sistem hatası " + std::to_string(EXDEV) + " (" + std::strerror(EXDEV) + ")");
  // A file error names the path, what failed and the Turkish reason.
  testkit::TempDir dir;
  const auto missing = dir / "yok.json";
  const auto got = files::read(missing);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().error.text(),
            missing.string() + " açılamadı: böyle bir dosya ya da dizin yok");
}

TEST(Log, ConcurrentLinesStayWhole) {
  testkit::TempDir dir;
  const auto p = dir / "dovrel.log";
  ASSERT_TRUE(log::openFile(p));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        log::f("iş parçası {} satır {}", t, i);
    });
  }
  // The file is read only after all writers have finished; otherwise the count could fall short.
  for (auto& th : threads)
    th.join();
  std::istringstream in(testkit::readText(p));
  std::string line;
  int n = 0;
  // Two lines run together or cut apart fail this pattern, and a lost line fails the count of 8 *
  // 200 = 1600. One digit is enough for the thread number, 0 to 7.
  const std::regex re(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} iş parçası \d satır \d+)");
  while (std::getline(in, line)) {
    ++n;
    EXPECT_TRUE(std::regex_match(line, re)) << line;
  }
  EXPECT_EQ(n, 1600);
}

TEST(Context, CancelAndDeadline) {
  CancelSource src;
  // The hour is far beyond the test's length, so only the cancel of the source can end the child.
  Context child = src.context().withTimeout(std::chrono::hours(1));
  EXPECT_FALSE(child.done());
  // The cancel comes from another thread while waitFor is blocked, to show that it wakes the
  // waiter. Ten seconds is only the upper bound; waitFor returns true as soon as the context is
  // done.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    src.cancel();
  });
  EXPECT_TRUE(child.waitFor(std::chrono::seconds(10)));
  // The thread holds src by reference and must end before src goes out of scope.
  t.join();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(child.err().is(Context::ErrCanceled()));

  Context shortLived = Context().withTimeout(std::chrono::milliseconds(10));
  EXPECT_TRUE(shortLived.waitFor(std::chrono::seconds(10)));
  // err() tells the two endings apart: the deadline here, a cancel above.
  EXPECT_TRUE(shortLived.err().is(Context::ErrDeadline()));
  // A plain context has neither a source nor a deadline, so the wait runs out and returns false.
  EXPECT_FALSE(Context().waitFor(std::chrono::milliseconds(1)));
}

TEST(Json, FieldMatchesWithoutCase) {
  auto j = jsonutil::parse(R"({"Listen":"a","other":1})").value();
  // field returns a pointer to the value, or null when no key matches, so it is checked before it
  // is dereferenced.
  ASSERT_NE(jsonutil::field(j, "listen"), nullptr);
  EXPECT_EQ(*jsonutil::field(j, "LISTEN"), "a");
  EXPECT_EQ(jsonutil::field(j, "missing"), nullptr);
  jsonutil::Object o;
  o["b"] = 1;
  o["a"] = "ş";
  EXPECT_EQ(jsonutil::pretty(o), "{\n  \"b\": 1,\n  \"a\": \"ş\"\n}");
}

/*
 * Checks how settings are read, checked, merged and published, using real files in temporary
 * folders. Most cases are tables of input and expected result, with error texts often compared in
 * full. One path goes through the user's config.json, written on first start and refused when bad.
 * The managed, learned and preference files are read leniently instead, and the merge lays managed
 * values and learned hosts over a base record without changing it. The last tests cover what
 * threads and failed writes could damage: lost updates, replaced files and half-seen snapshots.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "config/config.hpp"
#include "config/current.hpp"
#include "config/url.hpp"
#include "dovrel/build_settings.hpp"
#include "support/support.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

using namespace dovrel;
using config::Config;
using config::Managed;
using config::Prefs;
using testkit::readText;
using testkit::TempDir;
using testkit::writeText;
namespace fs = std::filesystem;

namespace {

using List = std::vector<std::string>;

// The mask drops the file type bits, so the result compares directly with 0600 or 0700. A failing
// stat is recorded without stopping the test, and the zeroed struct then gives mode 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Sets (or with nullopt unsets) an environment variable for the life of the object.
class EnvVar {
 public:
  // The old value is copied into a string before the change, because setenv may invalidate the
  // pointer that getenv returned.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Runs on an early return from a failed ASSERT too, so one test's environment does not leak into
  // the next. A variable that was unset is unset again, not left as an empty string.
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests here pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A configuration in `dir` with the given listen address and gateways, other fields default.
Config with(const fs::path& dir, std::string listen, List gateways) {
  Config c = config::defaults(dir);
  c.Listen = std::move(listen);
  c.Gateways = std::move(gateways);
  return c;
}

// Folds success and failure into one string, so a table needs a single expected column for both.
std::string errorText(const Status& st) {
  return st ? std::string("<ok>") : st.error().text();
}

}  // namespace

// ---- settings folder and config.json ----

namespace {

// The log's lines while the object lives.
class LogLines {
 public:
  // Registers the observer while id_ is being initialised. As id_ is declared last, mu_ and lines_
  // already exist if a line arrives at once; moving id_ above them would break that. The callback
  // holds this, so the object must stay where it was built.
  LogLines()
      : id_(log::addObserver([this](const std::string& m) {
          std::lock_guard lock(mu_);
          lines_.push_back(m);
        })) {}
  // Unregisters in the destructor body, which runs before the members are destroyed, so the
  // callback loses its registration while lines_ and mu_ still exist.
  ~LogLines() { log::removeObserver(id_); }
  // Returns a copy made under the lock, so the caller can compare it while other threads go on
  // logging.
  List get() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  List lines_;
  int id_;
};

}  // namespace

TEST(Dir, FollowsXdgThenHome) {
  {
    EnvVar xdg("XDG_CONFIG_HOME", "/x/conf"), home("HOME", "/home/op");
    EXPECT_EQ(config::Dir().value(), fs::path("/x/conf/Dovrel"));
  }
  // An empty value counts as no value, just like the relative one: both fall through to HOME with
  // .config added.
  for (const char* unusable : {"", "rel/conf"}) {  // a relative folder is ignored
    EnvVar xdg("XDG_CONFIG_HOME", unusable), home("HOME", "/home/op");
    EXPECT_EQ(config::Dir().value(), fs::path("/home/op/.config/Dovrel")) << unusable;
  }
  {
    // With no XDG folder and an empty HOME there is nothing to build a path from, so the call must
    // return an error with a text rather than a relative path.
    EnvVar xdg("XDG_CONFIG_HOME", std::nullopt), home("HOME", "");
    auto d = config::Dir();
    ASSERT_FALSE(d);
    EXPECT_FALSE(d.error().text().empty());
  }
}

TEST(Load, FirstStartWritesTheDefaults) {
  TempDir tmp;
  // Load has to create both levels itself. The mode check further down looks at the last folder
  // only.
  const fs::path dir = tmp / "a" / "Dovrel";  // parents missing too
  auto c = config::Load(dir, tmp / "etc-config.json");  // no machine-wide default
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(*c, config::defaults(dir));
  EXPECT_EQ(c->dir, dir);
  EXPECT_EQ(c->Gateways, (List{build::kGateway1, build::kGateway2}));
  EXPECT_EQ(c->CertPaths(),
            std::make_pair((dir / "local.crt").string(), (dir / "local.key").string()));

  // The whole text is compared, which fixes the key order, the two-space indent and the missing
  // newline at the end. A change in any of them fails here even if the file would still load.
  const std::string want = std::string("{\n") +                                    //
                           "  \"listen\": \"127.0.0.1:8761\",\n" +                 //
                           "  \"local_host\": \"" + build::kLocalHost + "\",\n" +  //
                           "  \"cert_file\": \"" + (dir / "local.crt").string() + "\",\n" +
                           "  \"key_file\": \"" + (dir / "local.key").string() + "\",\n" +
                           "  \"allowed_origins\": [\n    \"" + build::kAllowedOrigin +
                           "\"\n  ],\n" + "  \"gateways\": [\n    \"" + build::kGateway1 +
                           "\",\n    \"" + build::kGateway2 + "\"\n  ]\n}";
  EXPECT_EQ(readText(dir / "config.json"), want);
  EXPECT_EQ(modeOf(dir / "config.json"), 0600u);
  EXPECT_EQ(modeOf(dir), 0700u);

  auto again = config::Load(dir, tmp / "etc-config.json");  // reads back as the same record
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *c);
}

TEST(Load, FileOverTheDefaults) {
  TempDir tmp;
  // Keys in any letter case, unknown keys ignored, null keeps a text and empties a list.
  writeText(tmp / "config.json",
            R"({"LISTEN": "127.0.0.1:9000", "extra": {"x": 1}, "local_host": null,
                "Allowed_Origins": null, "gateways": ["https://crm.example.net/gw"]})");
  auto c = config::Load(tmp.path());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Listen, "127.0.0.1:9000");
  EXPECT_EQ(c->Port(), "9000");
  EXPECT_EQ(c->LocalHost, build::kLocalHost);
  EXPECT_TRUE(c->AllowedOrigins.empty());
  EXPECT_EQ(c->Gateways, List{"https://crm.example.net/gw"});
  // Paths that the file leaves out are derived from the folder given to Load, not from the working
  // directory.
  EXPECT_EQ(c->CertFile, (tmp / "local.crt").string());

  // A missing list key differs from a null one: without the key both lists keep the built-in
  // values, while the null above emptied the origins.
  writeText(tmp / "config.json", R"({"listen": "127.0.0.1:9000"})");
  c = config::Load(tmp.path());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Gateways, config::BuiltinGateways());
  EXPECT_EQ(c->AllowedOrigins, List{build::kAllowedOrigin});
  EXPECT_EQ(readText(tmp / "config.json"), R"({"listen": "127.0.0.1:9000"})");  // not rewritten
}

TEST(Load, BadFilesStopWithTheirError) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {"{\"listen\": ", "config.json okunamadı: geçersiz JSON (satır 1, sütun 12)"},
      {"", "config.json okunamadı: geçersiz JSON (satır 1, sütun 1)"},
      {"{} x", "config.json okunamadı: geçersiz JSON (satır 1, sütun 4)"},
      // Lines from 1, columns in characters: the "ş" and "ı" are one column each.
      {"{\n  \"listen\": \"127.0.0.1:8761\",\n  \"gatwayş\": [\"ı\",]\n}",
       "config.json okunamadı: geçersiz JSON (satır 3, sütun 19)"},
      {"[1, 2]", "config.json okunamadı: JSON nesnesi bekleniyordu"},
      {R"({"listen": 8761})", "config.json okunamadı: \"listen\" alanı metin olmalı"},
      {R"({"gateways": "https://a"})",
       "config.json okunamadı: \"gateways\" alanı metin listesi olmalı"},
      {R"({"allowed_origins": ["*.a.com", 5]})",
       "config.json okunamadı: \"allowed_origins\" alanı metin listesi olmalı"},
      {R"({"listen": "localhost:8761"})", "listen yalnız 127.0.0.1 olabilir: \"localhost:8761\""},
      {R"({"gateways": ["http://crm.example.net"]})",
       "gateway adresi https olmalı: \"http://crm.example.net\""},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    writeText(tmp / "config.json", c.content);
    auto got = config::Load(tmp.path());
    ASSERT_FALSE(got) << c.content;
    // Only the start is compared, so a message may carry further detail after the expected text.
    EXPECT_TRUE(got.error().text().starts_with(c.want))
        << c.content << " -> " << got.error().text();
    // Errors that begin with the file's name wrap a cause, which must stay reachable through
    // inner(). The refusals of listen and gateway values have no such prefix and are not checked
    // for one.
    if (c.want.starts_with("config.json")) {
      EXPECT_NE(got.error().inner(), nullptr) << c.content;
    }
    EXPECT_EQ(readText(tmp / "config.json"), c.content);  // the user's file is left alone
  }

  TempDir tmp;  // unreadable: a folder where the file should be; the read error comes unchanged
  fs::create_directory(tmp / "config.json");
  auto got = config::Load(tmp.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), (tmp / "config.json").string() + " okunamadı: bir dizin");
  EXPECT_TRUE(fs::is_directory(tmp / "config.json"));
}

// The misspelt "gatways" is reported and has no effect, while "GATEWAYS" is a known key in another
// letter case and is applied without a log line. The reports follow the order of the keys in the
// file.
TEST(Load, UnknownKeysAreLoggedOnceAndTheStartGoesOn) {
  TempDir tmp;
  writeText(tmp / "config.json",
            R"({"Listen": "127.0.0.1:9000", "gatways": ["https://crm.example.net/gw"],
                "GATEWAYS": ["https://crm.example.net/gw2"], "tema": "koyu"})");
  // Has to exist before Load runs, since it collects only what is logged during its own life.
  LogLines lines;
  auto c = config::Load(tmp.path(), tmp / "etc-config.json");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Listen, "127.0.0.1:9000");
  EXPECT_EQ(c->Gateways, List{"https://crm.example.net/gw2"});
  EXPECT_EQ(lines.get(),
            (List{"bilinmeyen ayar yok sayıldı: gatways", "bilinmeyen ayar yok sayıldı: tema"}));
}

// The machine-wide default: taken for a user without "config.json", written as the user's file,
// refused with its own name when bad; a user's own file wins over it.
TEST(Load, MachineWideDefault) {
  TempDir tmp;
  // Lies outside the user's folder, so the test can change the two files independently.
  const fs::path system = tmp / "etc" / "config.json";
  fs::create_directories(system.parent_path());
  writeText(system, R"({"gateways": ["https://crm.example.net/gw"], "allowed_origins":
                        ["crm.example.net"], "kulaklık": 1})");
  const fs::path dir = tmp / "ev" / "Dovrel";
  {
    // The inner block ends the capture here, so later loads do not add to the lines compared
    // below.
    LogLines lines;
    auto c = config::Load(dir, system);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->Gateways, List{"https://crm.example.net/gw"});
    EXPECT_EQ(c->AllowedOrigins, List{"crm.example.net"});
    EXPECT_EQ(c->Listen, "127.0.0.1:8761");
    // The certificate paths come from the user's folder even though the other values were taken
    // from the machine's file.
    EXPECT_EQ(c->CertFile, (dir / "local.crt").string());
    EXPECT_EQ(lines.get(),
              (List{"bilinmeyen ayar yok sayıldı: kulaklık",
                    "ilk açılış: ayarlar " + system.string() + " dosyasından alındı"}));
  }
  // The user's file now holds the machine's values with every key, and is what counts.
  const std::string written = readText(dir / "config.json");
  // Searches for single values instead of comparing the full text; "listen" was absent from the
  // machine's file, so finding it shows that defaults are written out as well.
  EXPECT_NE(written.find("\"https://crm.example.net/gw\""), std::string::npos) << written;
  EXPECT_NE(written.find("\"listen\": \"127.0.0.1:8761\""), std::string::npos) << written;
  EXPECT_EQ(modeOf(dir / "config.json"), 0600u);
  // Changing the machine's file after the first start makes the two sources differ, so the next
  // load shows which one was read.
  writeText(system, R"({"gateways": ["https://other.example.net/gw"]})");
  auto again = config::Load(dir, system);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Gateways, List{"https://crm.example.net/gw"});

  // A bad machine default stops the first start naming that file, and writes nothing.
  struct Case {
    std::string content, want;
  } cases[] = {
      {"{\"gateways\": [", system.string() + " okunamadı: geçersiz JSON (satır 1, sütun 15)"},
      {R"({"listen": 8761})", system.string() + " okunamadı: \"listen\" alanı metin olmalı"},
      {R"({"gateways": ["http://crm.example.net"]})",
       system.string() + ": gateway adresi https olmalı: \"http://crm.example.net\""},
  };
  // Each case needs a fresh home: a config.json left by an earlier one would be read in place of
  // the machine's file.
  for (const auto& c : cases) {
    TempDir home;
    writeText(system, c.content);
    auto got = config::Load(home.path(), system);
    ASSERT_FALSE(got) << c.content;
    EXPECT_EQ(got.error().text(), c.want);
    EXPECT_NE(got.error().inner(), nullptr);
    EXPECT_FALSE(fs::exists(home / "config.json"));
  }
  // One that cannot be read is an error too, never silently the built-in defaults.
  TempDir home;
  // Puts a folder at the same path, so the default exists but cannot be read as a file, unlike the
  // missing one in the first-start test.
  fs::remove(system);
  fs::create_directory(system);
  auto got = config::Load(home.path(), system);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), system.string() + " okunamadı: bir dizin");
}

TEST(Validate, RefusalsAndAcceptedForms) {
  struct Case {
    std::string listen;
    List gateways;
    // With several bad gateways the first in the list is named: of the https, http and ftp entries
    // in one row, the error quotes the http one.
    std::string want;  // "<ok>" or the exact error
  } cases[] = {
      {"127.0.0.1:8761", {}, "<ok>"},
      {"127.0.0.2:8761", {}, "<ok>"},
      {"[::1]:8761", {}, "<ok>"},
      {"[::ffff:127.0.0.1]:1", {}, "<ok>"},
      {"127.0.0.1", {}, "listen geçersiz: \"127.0.0.1\""},
      {"127.0.0.1:", {}, "listen geçersiz: \"127.0.0.1:\""},
      {"::1:8761", {}, "listen geçersiz: \"::1:8761\""},
      {"[::1:8761", {}, "listen geçersiz: \"[::1:8761\""},
      {"", {}, "listen geçersiz: \"\""},
      {"localhost:8761", {}, "listen yalnız 127.0.0.1 olabilir: \"localhost:8761\""},
      {"0.0.0.0:8761", {}, "listen yalnız 127.0.0.1 olabilir: \"0.0.0.0:8761\""},
      {"10.0.0.1:8761", {}, "listen yalnız 127.0.0.1 olabilir: \"10.0.0.1:8761\""},
      {"127.000.0.1:8761", {}, "listen yalnız 127.0.0.1 olabilir: \"127.000.0.1:8761\""},
      // The listen check comes first.
      {"localhost:1", {"ftp://x"}, "listen yalnız 127.0.0.1 olabilir: \"localhost:1\""},
      {"127.0.0.1:8761",
       {"http://192.168.1.10:8080/crm/gw", "http://127.0.0.1", "HTTPS://Crm.Example.net/gw",
        "Http://10.1.2.3", "http://[fd00::5]:81/"},
       "<ok>"},
      {"127.0.0.1:8761",
       {"https://ok.example.net", "http://crm.example.net/gw", "ftp://10.0.0.1/"},
       "gateway adresi https olmalı: \"http://crm.example.net/gw\""},
      {"127.0.0.1:8761", {"ftp://10.0.0.1/"}, "gateway adresi https olmalı: \"ftp://10.0.0.1/\""},
      {"127.0.0.1:8761",
       {"http://localhost:8080"},
       "gateway adresi https olmalı: \"http://localhost:8080\""},
      {"127.0.0.1:8761", {"http://8.8.8.8"}, "gateway adresi https olmalı: \"http://8.8.8.8\""},
      {"127.0.0.1:8761", {"https://a b/"}, "gateway adresi https olmalı: \"https://a b/\""},
      {"127.0.0.1:8761", {"crm.example.net"}, "gateway adresi https olmalı: \"crm.example.net\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(with("/d", c.listen, c.gateways).validate()), c.want) << c.listen;
  }
}

TEST(Rules, IsPrivate) {
  struct Case {
    std::string host;
    bool want;
  } cases[] = {
      {"10.0.0.1", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.32.0.1", false},
      {"172.15.0.1", false},
      {"192.168.1.10", true},
      {"192.169.0.1", false},
      {"127.0.0.1", true},
      {"127.9.9.9", true},
      {"8.8.8.8", false},
      {"::1", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", false},
      {"2001:db8::1", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"localhost", false},
      {"[::1]", false},
      {"", false},
      {"10.0.0.1:80", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(config::isPrivate(c.host), c.want) << c.host;
}

// A listen value that does not split cleanly gives an empty port instead of an error, so a caller
// must expect an empty string from a record that was not validated.
TEST(Rules, PortOfListen) {
  struct Case {
    std::string listen, want;
  } cases[] = {{"127.0.0.1:8761", "8761"}, {"[::1]:9000", "9000"}, {"127.0.0.1:", ""},
               {"127.0.0.1", ""},          {"a:b:c", ""},          {"[::1]x:1", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(with("/d", c.listen, {}).Port(), c.want) << c.listen;
}

TEST(Rules, Union) {
  // Entries are trimmed, lose their trailing slashes and are then compared without regard to case,
  // and the first spelling is kept. All three addresses therefore become one, and "/" is reduced
  // to nothing and dropped.
  EXPECT_EQ(config::unionOf({"https://CRM.example.net/gw/", "  https://crm.example.net/gw  "},
                            {"https://crm.example.net/gw//", "", "   ", "/"}),
            List{"https://CRM.example.net/gw"});
  // Order is that of first appearance, first list before second. The no-break space before "d" is
  // trimmed like ordinary white space.
  EXPECT_EQ(config::unionOf({"b", "a", "B"}, {"c", "A", "\u00a0d\t"}), (List{"b", "a", "c", "d"}));
  EXPECT_TRUE(config::unionOf({}, {"", " "}).empty());
}

// Trailing slashes are ignored on both the stored and the asked address, but letter case counts
// here, unlike in unionOf. The path must match too: the bare host of an allowed gateway is
// refused.
TEST(Rules, AllowedGateway) {
  const Config c =
      with("/d", "127.0.0.1:8761", {"https://crm.example.net/gw", "https://b.net/x//"});
  EXPECT_TRUE(c.AllowedGateway("https://crm.example.net/gw"));
  EXPECT_TRUE(c.AllowedGateway("https://crm.example.net/gw/"));
  EXPECT_TRUE(c.AllowedGateway("https://b.net/x"));
  EXPECT_FALSE(c.AllowedGateway("https://CRM.example.net/gw"));
  EXPECT_FALSE(c.AllowedGateway("https://crm.example.net"));
  EXPECT_FALSE(c.AllowedGateway(""));
}

// The configured origins come first and unchanged, duplicates included. Then each gateway that has
// a host adds it with any explicit port, in its original letter case. The entries without a host
// add nothing.
TEST(Rules, OriginPatterns) {
  Config c = with("/d", "127.0.0.1:8761",
                  {"https://crm.example.net:8443/gw", "https://Other.Example.net/gw", "not a url",
                   "https:opaque", "http://[fd00::1]:81/x"});
  c.AllowedOrigins = {"*.example.net", "*.example.net"};
  // "Other.Example.net" is listed although a wildcard is already present, so gateway hosts are not
  // weighed against the patterns.
  EXPECT_EQ(c.OriginPatterns(), (List{"*.example.net", "*.example.net", "crm.example.net:8443",
                                      "Other.Example.net", "[fd00::1]:81"}));
  c.AllowedOrigins = {"*.kestrane.com"};
  c.Gateways = {"https://gw.example.net:444/chat-gateway"};
  EXPECT_EQ(c.OriginPatterns(), (List{"*.kestrane.com", "gw.example.net:444"}));
}

TEST(Rules, InsecureLocalOrigins) {
  // The built-in gateways contribute nothing themselves, as the call without arguments shows, so
  // the results below come from the addresses passed in.
  const Config https = with("/d", "127.0.0.1:8761", config::BuiltinGateways());
  // The result is an origin: scheme, host and port without the path. That is why the two addresses
  // in the next check, which differ only in path, give one entry.
  EXPECT_EQ(https.InsecureLocalOrigins({"http://10.0.0.5:8080/crm/"}),
            List{"http://10.0.0.5:8080"});
  EXPECT_EQ(https.InsecureLocalOrigins({"http://10.0.0.5:8080/crm/", "http://10.0.0.5:8080/"}),
            List{"http://10.0.0.5:8080"});
  // A host name is left out even with http, since only address literals in private ranges count,
  // and https needs no entry.
  EXPECT_TRUE(https.InsecureLocalOrigins({"http://crm.local:8080/", "https://10.0.0.5/"}).empty());
  EXPECT_TRUE(https.InsecureLocalOrigins().empty());
  // Loopback http is a secure context already and needs nothing.
  EXPECT_TRUE(https
                  .InsecureLocalOrigins({"http://127.0.0.1:8780/chat-gateway", "http://127.9.9.9/",
                                         "http://[::1]:8780/", "http://localhost:8780/"})
                  .empty());

  const Config local = with("/d", "127.0.0.1:8761",
                            {"https://a.net", "HTTP://192.168.1.10/gw", "http://[fd00::2]:81/gw",
                             "http://10.0.0.5:8080/crm"});
  EXPECT_EQ(local.InsecureLocalOrigins({"http://10.0.0.5:8080/crm/", "http://8.8.8.8/", "%zz"}),
            (List{"http://192.168.1.10", "http://[fd00::2]:81", "http://10.0.0.5:8080"}));
}

TEST(Url, ForgivingParse) {
  struct Case {
    std::string in;
    bool parses;
    std::string scheme, hostPort, hostname;
  } cases[] = {
      {"crm", true, "", "", ""},
      {"/crm/page", true, "", "", ""},
      {"localhost:8080", true, "localhost", "", ""},
      {"HTTPS://Crm.Example.net:8443/a b/{c}?q=|x#f#g", true, "https", "Crm.Example.net:8443",
       "Crm.Example.net"},
      {"http://[::1]:80/", true, "http", "[::1]:80", "::1"},
      {"//host.net/x", true, "", "host.net", "host.net"},
      {"http://user:pw@h.net:1/", true, "http", "h.net:1", "h.net"},
      {"http://h.net/é", true, "http", "h.net", "h.net"},
      {"10.0.0.5:8080", false, "", "", ""},
      {"http://a b/", false, "", "", ""},
      {"http://h.net:x/", false, "", "", ""},
      {"http://h.net/%zz", false, "", "", ""},
      {"http://h.net/\n", false, "", "", ""},
      {":8080", false, "", "", ""},
  };
  for (const auto& c : cases) {
    const auto u = config::parseUrl(c.in);
    // Stops the test on a mismatch, because the fields below can be read only when there is a
    // value.
    ASSERT_EQ(u.has_value(), c.parses) << c.in;
    if (!u) continue;
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->hostPort, c.hostPort) << c.in;
    EXPECT_EQ(u->hostname, c.hostname) << c.in;
  }
}

// ---- managed settings, learned sites, preferences ----

TEST(Managed, MissingFileMergesBuiltinsAndLearned) {
  TempDir tmp;
  // Uses a listen address and a host that differ from the defaults, so the checks show that an
  // empty managed record leaves both alone.
  Config base = with(tmp.path(), "127.0.0.2:8761", {"https://crm.example.net/gw"});
  base.LocalHost = "local.example.net";
  const Managed m = base.LoadManaged();
  EXPECT_EQ(m, Managed{});
  // Added after m was loaded, so the learned host in the result can only have been read during the
  // merge itself.
  ASSERT_TRUE(base.AddLearned("https://learned.example.org"));

  const Config merged = base.WithManaged(m);
  EXPECT_EQ(merged.Listen, "127.0.0.2:8761");
  EXPECT_EQ(merged.LocalHost, "local.example.net");
  // Built-in gateways come first and the user's own follow, even though the base record did not
  // contain the built-in ones.
  EXPECT_EQ(merged.Gateways,
            (List{build::kGateway1, build::kGateway2, "https://crm.example.net/gw"}));
  EXPECT_EQ(merged.AllowedOrigins, (List{build::kAllowedOrigin, "learned.example.org"}));
  EXPECT_EQ(merged.CertPaths(), base.CertPaths());
  EXPECT_EQ(merged.dir, base.dir);
  EXPECT_FALSE(fs::exists(tmp / "managed.json"));  // nothing written
}

TEST(Managed, WithManagedRules) {
  TempDir tmp;
  Config base = with(tmp.path(), "127.0.0.2:8761", {});
  base.AllowedOrigins = {"*.Example.net"};
  struct Case {
    // Wide and signed, so that 70000 and -9000 reach the range check as they are instead of
    // wrapping into a valid port.
    std::int64_t port;
    std::string localHost, wantListen, wantLocalHost;
  } cases[] = {
      {80, "crm.example.net", "127.0.0.2:8761", build::kLocalHost},
      {70000, "", "127.0.0.2:8761", build::kLocalHost},
      {1023, "", "127.0.0.2:8761", build::kLocalHost},
      {1024, "Local.Example.Net", "127.0.0.1:1024", "Local.Example.Net"},
      {9000, "local.x", "127.0.0.1:9000", "local.x"},
      {65535, "LOCAL.", "127.0.0.1:65535", "LOCAL."},
      {-9000, "xlocal.example.net", "127.0.0.2:8761", build::kLocalHost},
  };
  for (const auto& c : cases) {
    Managed m;
    m.Port = c.port;
    m.LocalHost = c.localHost;
    const Config out = base.WithManaged(m);
    EXPECT_EQ(out.Listen, c.wantListen) << c.port;
    EXPECT_EQ(out.LocalHost, c.wantLocalHost) << c.localHost;
  }

  Managed m;
  // The first entry equals the base's "*.Example.net" once case and the slash are ignored, so the
  // base spelling stays and only the second is added.
  m.AllowedOrigins = {"*.example.NET/", "crm.other.org"};
  m.Gateways = {"https://gw.example.net/chat-gateway", "http://crm.example.net/gw",
                "http://10.0.0.7:8080/gw", "ftp://10.0.0.8/",
                "HTTPS://" + std::string(build::kGateway1).substr(8) + "/"};
  const Config out = base.WithManaged(m);
  EXPECT_EQ(out.AllowedOrigins, (List{"*.Example.net", "crm.other.org"}));
  EXPECT_EQ(out.Gateways, (List{build::kGateway1, build::kGateway2,
                                "https://gw.example.net/chat-gateway", "http://10.0.0.7:8080/gw"}));
  // The base record is untouched, and merging works from it each time: a value the server
  // stops sending disappears.
  EXPECT_EQ(base.AllowedOrigins, List{"*.Example.net"});
  EXPECT_TRUE(base.Gateways.empty());
  EXPECT_EQ(base.WithManaged(Managed{}).Gateways, config::BuiltinGateways());
}

TEST(Managed, SaveAndLoad) {
  TempDir tmp;
  const Config c = config::defaults(tmp.path());
  Managed m;
  m.LocalHost = "local.example.net";
  m.Port = 9001;
  m.Update = "off";
  m.AllowedOrigins = {"*.example.net"};
  ASSERT_TRUE(c.SaveManaged(m));
  // Empty lists are written as null, and every key is present even when its value is empty.
  EXPECT_EQ(
      readText(tmp / "managed.json"),
      "{\n  \"local_host\": \"local.example.net\",\n  \"port\": 9001,\n  \"update\": \"off\",\n"
      "  \"allowed_origins\": [\n    \"*.example.net\"\n  ],\n  \"gateways\": null\n}");
  EXPECT_EQ(modeOf(tmp / "managed.json"), 0600u);
  EXPECT_EQ(c.LoadManaged(), m);
  // The text goes to this temporary name and is then renamed into place, so a successful save
  // leaves nothing behind.
  EXPECT_FALSE(fs::exists(tmp / "managed.json.tmp"));

  ASSERT_TRUE(c.SaveManaged(Managed{}));
  EXPECT_EQ(readText(tmp / "managed.json"),
            "{\n  \"local_host\": \"\",\n  \"port\": 0,\n  \"update\": \"\",\n"
            "  \"allowed_origins\": null,\n  \"gateways\": null\n}");
  EXPECT_EQ(c.LoadManaged(), Managed{});
}

// No error comes back from this reader: whatever cannot be used becomes an empty value. A wrong
// element in a list turns into an empty text and keeps its place. A port must be a whole number
// that fits 64 signed bits, so 9000.5, the text "9000" and 18446744073709551615 all give 0.
TEST(Managed, LenientReading) {
  TempDir tmp;
  const Config c = config::defaults(tmp.path());
  struct Case {
    std::string content;
    Managed want;
  } cases[] = {
      {"not json", {}},
      {"[1,2]", {}},
      {"null", {}},
      {R"({"LOCAL_HOST": "local.a", "Port": 9000, "x": true, "GATEWAYS": ["https://g"]})",
       {"local.a", 9000, "", {}, {"https://g"}}},
      // A field of the wrong type is empty; the others are kept.
      {R"({"local_host": 5, "port": "9000", "update": "off", "allowed_origins": "a"})",
       {"", 0, "off", {}, {}}},
      {R"({"port": 9000.5, "gateways": ["https://g", 7, null]})",
       {"", 0, "", {}, {"https://g", "", ""}}},
      {R"({"port": 18446744073709551615})", {}},
  };
  for (const auto& cs : cases) {
    writeText(tmp / "managed.json", cs.content);
    EXPECT_EQ(c.LoadManaged(), cs.want) << cs.content;
  }
  fs::remove(tmp / "managed.json");
  fs::create_directory(tmp / "managed.json");  // unreadable
  // The same obstacle makes Load fail for config.json, but here it gives an empty record.
  EXPECT_EQ(c.LoadManaged(), Managed{});
}

TEST(Learned, AddLearned) {
  TempDir tmp;
  const Config c = config::defaults(tmp.path());
  EXPECT_TRUE(c.LoadLearned().empty());
  for (const std::string bad :
       {"crm", "/crm/page", "localhost:8080", "http://:8080/", "", "http://a b"}) {
    const auto st = c.AddLearned(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text(), "geçersiz adres: " + text::quote(bad));
  }
  // A refused address must not create the file.
  EXPECT_FALSE(fs::exists(tmp / "learned-origins.json"));

  // Only host and port are stored, in lower case. The third call therefore finds
  // "crm.example.net:8443" present and succeeds without adding it again.
  ASSERT_TRUE(c.AddLearned("https://CRM.Example.NET:8443/page?x=1"));
  ASSERT_TRUE(c.AddLearned("http://10.1.2.3"));
  ASSERT_TRUE(c.AddLearned("https://crm.example.net:8443"));  // already there
  EXPECT_EQ(c.LoadLearned(), (List{"crm.example.net:8443", "10.1.2.3"}));
  EXPECT_EQ(readText(tmp / "learned-origins.json"),
            "[\n  \"crm.example.net:8443\",\n  \"10.1.2.3\"\n]");
  EXPECT_EQ(modeOf(tmp / "learned-origins.json"), 0600u);

  writeText(tmp / "learned-origins.json", R"(["a.net", 5, "A.NET/"])");  // lenient, normalised
  // Reading returns the entries as they stand. They are cleaned on the next add, which drops the
  // empty one and folds "A.NET/" into "a.net".
  EXPECT_EQ(c.LoadLearned(), (List{"a.net", "", "A.NET/"}));
  ASSERT_TRUE(c.AddLearned("https://b.net"));
  EXPECT_EQ(c.LoadLearned(), (List{"a.net", "b.net"}));
  writeText(tmp / "learned-origins.json", R"({"a": 1})");
  EXPECT_TRUE(c.LoadLearned().empty());
}

// Adding a host reads the file, extends the list and writes it back, so two overlapping adds could
// each drop the other's host. Each thread works on its own copy of the record, so the protection
// must not depend on sharing one object.
TEST(Learned, ConcurrentAddsKeepEveryHost) {
  TempDir tmp;
  const Config c = config::defaults(tmp.path());
  constexpr int kThreads = 8, kEach = 12;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      // A copy of the record, as two holders of the configuration would have.
      const Config mine = c;
      for (int i = 0; i < kEach; ++i) {
        if (!mine.AddLearned("https://h" + std::to_string(t) + "-" + std::to_string(i) + ".net")) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto hosts = c.LoadLearned();
  // 8 threads with 12 hosts each make 96 distinct names. The set's size shows a lost host, and the
  // plain size below shows one stored twice.
  EXPECT_EQ(std::set<std::string>(hosts.begin(), hosts.end()).size(),
            static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(hosts.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Prefs, RoundTrip) {
  TempDir tmp;
  const Config c = config::defaults(tmp.path());
  EXPECT_EQ(c.LoadPrefs(), Prefs{});

  writeText(tmp / "prefs.json", R"({"theme":"dark"})");
  EXPECT_EQ(c.LoadPrefs(), (Prefs{false, "dark"}));
  // Keys match in any letter case, and a value of the wrong type falls back to its default without
  // affecting the other field.
  writeText(tmp / "prefs.json", R"({"Call_On_Top": true, "theme": 3})");
  EXPECT_EQ(c.LoadPrefs(), (Prefs{true, ""}));
  writeText(tmp / "prefs.json", R"({"call_on_top": "yes", "theme": "light"})");
  EXPECT_EQ(c.LoadPrefs(), (Prefs{false, "light"}));

  ASSERT_TRUE(c.SavePrefs(Prefs{true, ""}));
  // An empty theme is left out of the file, while call_on_top is written even when false.
  EXPECT_EQ(readText(tmp / "prefs.json"), "{\n  \"call_on_top\": true\n}");
  EXPECT_EQ(modeOf(tmp / "prefs.json"), 0600u);
  ASSERT_TRUE(c.SavePrefs(Prefs{false, "Dark"}));  // stored as given; the theme rules judge it
  EXPECT_EQ(readText(tmp / "prefs.json"), "{\n  \"call_on_top\": false,\n  \"theme\": \"Dark\"\n}");
  EXPECT_EQ(c.LoadPrefs(), (Prefs{false, "Dark"}));

  // Changing one field keeps the other.
  ASSERT_TRUE(c.updatePrefs([](Prefs& p) { p.CallOnTop = true; }));
  EXPECT_EQ(c.LoadPrefs(), (Prefs{true, "Dark"}));
}

// Each update appends one character to what it has read, so the final length counts the updates
// that survived: 6 threads times 20 make 120. An update based on stale text would leave the result
// shorter.
TEST(Prefs, ConcurrentUpdatesLoseNothing) {
  TempDir tmp;
  const Config c = config::defaults(tmp.path());
  constexpr int kThreads = 6, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(c.updatePrefs([](Prefs& p) { p.Theme += "x"; }));
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(c.LoadPrefs().Theme, std::string(kThreads * kEach, 'x'));
}

// The three good saves must come before the folders are created, since afterwards every write is
// meant to fail.
TEST(SettingsFiles, FailedWriteKeepsThePreviousFile) {
  TempDir tmp;
  const Config c = config::defaults(tmp.path());
  Managed m;
  m.Port = 9001;
  ASSERT_TRUE(c.SaveManaged(m));
  ASSERT_TRUE(c.SavePrefs(Prefs{true, "dark"}));
  ASSERT_TRUE(c.AddLearned("https://a.net"));
  // The exact bytes are kept, so that even a rewrite with equal values but another layout would
  // show.
  const std::string managed = readText(tmp / "managed.json");
  const std::string prefs = readText(tmp / "prefs.json");
  const std::string learned = readText(tmp / "learned-origins.json");

  // A folder in the way of each temporary file: the write stops before the rename.
  for (const char* name : {"managed.json.tmp", "prefs.json.tmp", "learned-origins.json.tmp"}) {
    fs::create_directory(tmp / name);
  }
  // Differs from the stored 9001, so a value that slipped through would be seen below.
  m.Port = 9002;
  EXPECT_FALSE(c.SaveManaged(m));
  EXPECT_FALSE(c.SavePrefs(Prefs{false, "light"}));
  EXPECT_FALSE(c.updatePrefs([](Prefs& p) { p.Theme = "light"; }));
  EXPECT_FALSE(c.AddLearned("https://b.net"));

  EXPECT_EQ(readText(tmp / "managed.json"), managed);
  EXPECT_EQ(readText(tmp / "prefs.json"), prefs);
  EXPECT_EQ(readText(tmp / "learned-origins.json"), learned);
  EXPECT_EQ(c.LoadManaged().Port, 9001);
  EXPECT_EQ(c.LoadPrefs(), (Prefs{true, "dark"}));
}

TEST(Current, PublishedSnapshotsAreWhole) {
  // A record is available even before this test publishes one, so readers may use the pointer
  // without a null check.
  EXPECT_NE(config::cfg(), nullptr);

  // Two records whose fields belong together; a reader must never see a mix.
  auto make = [](int n) {
    // The number n is put into three fields: the last digit of the port, the end of the host name
    // and the count of gateways, which is n + 1. The reader recovers n from a single character, so
    // n must stay below 10.
    Config c = config::defaults("/d" + std::to_string(n));
    c.Listen = "127.0.0.1:" + std::to_string(9000 + n);
    c.LocalHost = "local." + std::to_string(n);
    c.Gateways = List(static_cast<std::size_t>(n + 1), "https://g" + std::to_string(n));
    return std::make_shared<const Config>(std::move(c));
  };
  const config::ConfigPtr a = make(1), b = make(2);
  config::publish(a);
  // Compares pointers, so the reader gets the published object itself and not an equal copy.
  EXPECT_EQ(config::cfg(), a);
  config::publish(nullptr);  // ignored
  EXPECT_EQ(config::cfg(), a);

  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread writer([&] {
    for (int i = 0; i < 5000; ++i)
      config::publish(i % 2 ? a : b);
    // Set after the last publish, so the readers keep running for as long as records are being
    // swapped.
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        // Taken once per pass and held. The shared pointer keeps the record alive after it is
        // replaced, and calling cfg() for each field could mix two records even if publishing is
        // correct.
        const auto c = config::cfg();
        const int n = c->Listen.back() - '0';
        if (c->LocalHost != "local." + std::to_string(n) ||
            c->Gateways.size() != static_cast<std::size_t>(n + 1)) {
          ++mixed;
        }
      }
    });
  }
  // The writer is joined first because it is what sets stop. Its last round, i = 4999, leaves
  // record a published for whatever runs later in the same process.
  writer.join();
  for (auto& t : readers)
    t.join();
  EXPECT_EQ(mixed.load(), 0);
}

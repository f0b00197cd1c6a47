/*
 * Checks how a page's Origin value is split and judged, and how a host is compared with one glob
 * pattern or a list of them. Two of the three tests are tables of inputs and expected answers,
 * walked by a loop that goes on after a failing row; the middle one calls the list check directly.
 * The tests share no state, so rows can be added or moved freely.
 */
#include "bridge/origin.hpp"

#include <gtest/gtest.h>

namespace dovrel::bridge {
namespace {

// The pattern has to use up the whole name. With "a*b*c*d" and "axxbyyczzd" the stars take "xx",
// "yy" and "zz"; drop the final d from the name and no split is left that works.
TEST(Origin, GlobMatch) {
  struct Case {
    const char* pattern;
    const char* name;
    // False stands both for a well-formed pattern that does not fit and for a malformed one; the
    // table does not tell them apart.
    bool match;
  };
  const Case cases[] = {
      // whole-name matching
      {"app.example.com", "app.example.com", true},
      {"app.example.com", "app.example.com.evil.test", false},
      {"example.com", "app.example.com", false},
      // '*': any run, possibly empty, but never across '/'
      {"*.example.com", "app.example.com", true},
      {"*.example.com", "a.b.example.com", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", ".example.com", true},
      {"*.example.com", "app.example.com:8443", false},
      {"*.example.com:*", "app.example.com:8443", true},
      {"*", "any.host:1", true},
      {"*", "a/b", false},
      {"a*b*c*d", "axxbyyczzd", true},
      {"a*b*c*d", "axxbyyczz", false},
      {"**.test", "x.test", true},
      // '?': exactly one character (a code point), never '/'
      {"?.test", "a.test", true},
      {"?.test", "ab.test", false},
      {"?.test", ".test", false},
      {"?.test", "ş.test", true},
      {"a?b", "a/b", false},
      // classes
      {"[abc].test", "b.test", true},
      {"[abc].test", "d.test", false},
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[ç-ş]", "ö", true},
      {"host[0-9][0-9]", "host42", true},
      {"host[0-9][0-9]", "host4", false},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[*]", "*", true},
      {"[*]", "a", false},
      // escapes
      {"\\*.test", "*.test", true},
      {"\\*.test", "a.test", false},
      {"a\\?", "a?", true},
      {"a\\?", "ab", false},
      // malformed patterns match nothing, not even what their valid start would
      {"[", "[", false},
      {"app[.test", "app[.test", false},
      {"[]", "]", false},
      {"[]a]", "a", false},
      {"[a-]", "a", false},
      {"[^]", "a", false},
      {"[-a]", "-", false},
      {"a\\", "a\\", false},
      {"*[", "x", false},
      {"x*[", "y", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(globMatch(c.pattern, c.name), c.match) << c.pattern << " vs " << c.name;
  }
}

// One fitting pattern in the list is enough. Blanks around a pattern are dropped and case is
// ignored on both sides, so "  *.EXAMPLE.com\t" meets "App.Example.COM" as "*.example.com" against
// "app.example.com".
TEST(Origin, MatchOriginTrimsAndFoldsCase) {
  EXPECT_TRUE(matchOrigin({"  *.EXAMPLE.com\t"}, "App.Example.COM"));
  EXPECT_TRUE(matchOrigin({"", "   ", "app.example.com:8443"}, "APP.example.com:8443"));
  // Entries that are blank after trimming are passed over; otherwise an empty pattern would equal
  // this empty name.
  EXPECT_FALSE(matchOrigin({"", "   "}, ""));
  EXPECT_FALSE(matchOrigin({}, "app.example.com"));
  // A malformed pattern does not stop the ones after it.
  EXPECT_TRUE(matchOrigin({"[", "*.example.com"}, "a.example.com"));
}

// The scheme comes back in lower case while the host keeps its spelling; user, path, query and
// fragment are cut off and the port stays. The shell is stricter than the web: its host must be
// exactly "localhost", in lower case and without a port.
TEST(Origin, Admission) {
  using K = Admission::Kind;
  struct Case {
    const char* origin;
    K kind;
    const char* scheme;
    const char* host;
  };
  const Case cases[] = {
      {"", K::Refused, "", ""},
      {"null", K::Refused, "", ""},
      {"ftp://files.example.com", K::Refused, "", ""},
      {"https://", K::Refused, "", ""},
      {"https:///path", K::Refused, "", ""},
      {"http://exa mple.com", K::Refused, "", ""},
      {"chrome-extension://abcdef", K::Refused, "", ""},
      {"https://app.example.com", K::Web, "https", "app.example.com"},
      {"HTTP://App.Example.com:8080", K::Web, "http", "App.Example.com:8080"},
      {"https://[::1]:8443", K::Web, "https", "[::1]:8443"},
      {"https://user@app.example.com/x?y#z", K::Web, "https", "app.example.com"},
      {"dovrel://localhost", K::Shell, "dovrel", "localhost"},
      {"DOVREL://localhost", K::Shell, "dovrel", "localhost"},
      {"dovrel://localhost:80", K::Refused, "", ""},
      {"dovrel://LOCALHOST", K::Refused, "", ""},
      {"dovrel://other", K::Refused, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    const Admission a = admitOrigin(c.origin);
    EXPECT_EQ(a.kind, c.kind);
    // A refused origin is judged by its kind alone; its scheme and host are not compared.
    if (c.kind != K::Refused) {
      EXPECT_EQ(a.scheme, c.scheme);
      EXPECT_EQ(a.host, c.host);
    }
  }
}

}  // namespace
}  // namespace dovrel::bridge

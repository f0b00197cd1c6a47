#include <gtest/gtest.h>

#include <string>

#include "bridge/hub.hpp"

using dovrel::bridge::ExternalURL;

TEST(ExternalURL, Accepts) {
  const std::string host = "https://example.com/";
  const std::string longest = host + std::string(2048 - host.size(), 'a');
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"https://example.com", "https://example.com"},
      {"http://example.com:8080/a/b?c=d&e=f#g", "http://example.com:8080/a/b?c=d&e=f#g"},
      {"HTTPS://Example.com/X", "https://Example.com/X"},
      {"https://[::1]:8443/", "https://[::1]:8443/"},
      {"https://192.168.1.5/p%20q", "https://192.168.1.5/p%20q"},
      // Addresses as people write them: letters beyond ASCII, brackets in the query, a
      // second "#". They reach the browser percent-escaped, as a browser would send them.
      {"https://tr.example.com/çağrı?q=ş", "https://tr.example.com/%C3%A7a%C4%9Fr%C4%B1?q=%C5%9F"},
      {"https://example.com/?a[]=1&b={x}|^", "https://example.com/?a%5B%5D=1&b=%7Bx%7D%7C%5E"},
      {"https://example.com/#a#b", "https://example.com/#a%23b"},
      {longest, longest},
  };
  for (const auto& c : cases) {
    const auto u = ExternalURL(c.raw);
    ASSERT_TRUE(u) << c.raw;
    EXPECT_EQ(std::string(u->buffer()), c.want);
  }
}

TEST(ExternalURL, Refuses) {
  const std::string host = "https://example.com/";
  const std::string tooLong = host + std::string(2049 - host.size(), 'a');
  const std::string cases[] = {
      "",
      tooLong,
      // Characters that could break out of quoting.
      "https://example.com/a\\b",
      "https://example.com/\"",
      "https://example.com/<b>",
      "https://example.com/`x`",
      // Characters that hide what the address is, by their Unicode category.
      "https://exa mple.com/",             // Zs
      "https://example.com/\ta",           // Cc
      "https://example.com/a\u200db",      // Cf (zero-width joiner)
      "https://example.com/a\u00adb",      // Cf (soft hyphen)
      "https://example.com/a\u202eb",      // Cf (right-to-left override)
      "https://example.com/a\u00a0",       // Zs (no-break space)
      "https://example.com/a\u3000",       // Zs (ideographic space)
      "https://example.com/a\u2028",       // Zl
      "https://example.com/a\u2029",       // Zp
      "https://example.com/a\u0085",       // Cc (next line)
      "https://example.com/\xff",          // not UTF-8
      "https://example.com/a\xc3",         // cut-off sequence
      "https://example.com/\xef\xbf\xbd",  // U+FFFD itself
      // Not a link to a host over http(s).
      "https://user@example.com/",
      "https://user:pw@example.com/",
      "https://@example.com/",
      "javascript:alert(1)",
      "file:///etc/passwd",
      "ftp://example.com/",
      "http:example.com",
      "http:/example.com",
      "https:///path",
      "https://:443/",
      "//example.com/x",
      "/relative",
      "https://example.com/%zz",
      "https://exa%mple.com/",
  };
  for (const auto& raw : cases)
    EXPECT_FALSE(ExternalURL(raw)) << raw;
}

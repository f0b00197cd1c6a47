// The link check: what may be handed to the system's browser, and host names in punycode.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/urlcheck.hpp"

using namespace dovrel;

TEST(Links, CheckRefusesWhatMustNotReachTheSystem) {
  struct Case {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {"https://example.com/a?b=c#d", "https://example.com/a?b=c#d"},
      {"HTTPS://Example.COM/yol", "https://example.com/yol"},
      {"https://Example.com:8443/", "https://example.com:8443/"},
      {"http://[::1]:8080/x", "http://[::1]:8080/x"},
      // Only web addresses, without user information, of at most 2,048 bytes.
      {"https://kisi:parola@example.com/", std::nullopt},
      {"http://kisi@example.com/", std::nullopt},
      {"mailto:kisi@example.com", std::nullopt},
      {"tel:+905551112233", std::nullopt},
      {"smb://sunucu/paylasim", std::nullopt},
      {"ssh://sunucu", std::nullopt},
      {"x-scheme-handler:deneme", std::nullopt},
      {"https://example.com/" + std::string(2048 - 20, 'a'),
       "https://example.com/" + std::string(2048 - 20, 'a')},
      {"https://example.com/" + std::string(2049 - 20, 'a'), std::nullopt},
      // Hosts beyond ASCII in their punycode form, other text percent-encoded.
      {"https://örnek.com/ğ", "https://xn--rnek-4qa.com/%C4%9F"},
      {"https://ÖRNEK.com/?q=şç#ü", "https://xn--rnek-4qa.com/?q=%C5%9F%C3%A7#%C3%BC"},
      {"https://пример.рф/", "https://xn--e1afmkfd.xn--p1ai/"},
      {"https://例え.jp/", "https://xn--r8jz45g.jp/"},
      {"https://örnek\uFF0Ecom/", std::nullopt},     // a full-width dot: refused, not guessed
      {"https://\uFF21b.com/", std::nullopt},        // a full-width letter
      {"https://\u0130stanbul.com/", std::nullopt},  // the dotted capital I
      {"https://o\u0308rnek.com/", std::nullopt},    // a decomposed letter
      // "ß" and "ς" stay letters of their own; capitals of every script lower-cased.
      {"https://stra\u00DFe.de/", "https://xn--strae-oqa.de/"},
      {"https://\u0531b.am/", "https://xn--b-nbc.am/"},
      // Letters that IDNA does not allow: unassigned, a mark first, scripts of both directions.
      {"https://\u0378x.com/", std::nullopt},
      {"https://\u0301a.com/", std::nullopt},
      {"https://a\u05D0.com/", std::nullopt},
      // Hyphens in any place and empty labels, as browsers take them.
      {"https://-\u00F6.r3---sn.com/", "https://xn----1ga.r3---sn.com/"},
      {"https://\u00F6..com/", "https://xn--nda..com/"},
      {"javascript:alert(1)", std::nullopt},
      {"JavaScript:alert(1)", std::nullopt},
      {"data:text/html,x", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"example.com/path", std::nullopt},
      {":kayip", std::nullopt},
      {"https:///path", std::nullopt},
      {"https:example.com", std::nullopt},
      {"https://kisi@/", std::nullopt},
      {"https://:443/", std::nullopt},
      {"https://example.com:abc/", std::nullopt},
      {"https://example.com/\"x\"", std::nullopt},
      {"https://example.com/a b", std::nullopt},
      {"https://example.com/a\tb", std::nullopt},
      {"https://example.com/a\nb", std::nullopt},
      {"https://example.com/a\rb", std::nullopt},
      {std::string("https://example.com/a\0b", 23), std::nullopt},
      {"https://example.com/a\x7f", std::nullopt},
      {"https://example.com/a\u0085", std::nullopt},  // C1 control (NEL)
      {"https://example.com/a;b", std::nullopt},
      {"https://example.com/a|b", std::nullopt},
      {"https://example.com/a`b", std::nullopt},
      {"https://example.com/$x", std::nullopt},
      {"https://example.com/a\\b", std::nullopt},
      {"https://example.com/<b>", std::nullopt},
      {"https://example.com/\u202Egnp.exe", std::nullopt},
      {"https://example.com/\u2066x", std::nullopt},
      {"https://exa\u200Bmple.com/", std::nullopt},
      {"https://example.com/\u00ADx", std::nullopt},
      {"https://example.com/\uFEFF", std::nullopt},
      {"https://example.com/\U000E0041", std::nullopt},  // a tag character
      // Not UTF-8: a stray byte, a cut sequence, an overlong slash, a surrogate.
      {"https://example.com/\xff", std::nullopt},
      {"https://example.com/\xc3", std::nullopt},
      {"https://example.com/\xc0\xaf", std::nullopt},
      {"https://example.com/\xed\xa0\x80", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::checkURL(c.url), c.want) << c.url;
}

TEST(Links, PunycodeLabels) {
  // RFC 3492's own samples (Arabic, Chinese, a mixed label) and labels that stay as they are.
  struct Case {
    std::string label;
    std::optional<std::string> want;
  } cases[] = {
      {"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631"
       "\u0628\u064A\u061F",
       "xn--egbpdaj6bu4bxfgehfvwxn"},
      {"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "xn--ihqwcrb4cv8a8dqg056pqjye"},
      {"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "xn--3b-ww4c5e180e575a65lsy2b"},
      {"bücher", "xn--bcher-kva"},
      {"Example", "example"},
      {"", ""},
      {std::string(60, 'a') + "ü", std::nullopt},  // longer than 63 once encoded
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::asciiLabel(c.label), c.want) << c.label;
}

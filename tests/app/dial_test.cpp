// Click-to-dial: a tel:, callto: or sip: link cleaned into one number, and its dial command
// reaching the panel page once, or the reason why not on the tray and the welcome page.
#include <gtest/gtest.h>

#include "app/dial.hpp"
#include "app/panel_desk.hpp"
#include "support/fake_shell.hpp"

using namespace dovrel;
using app::Win;
using DialLinks = apptest::PanelDesk;

TEST(DialLink, Numbers) {
  EXPECT_EQ(app::kMaxDialLink, 256u);
  struct Case {
    const char* link;
    const char* number;  // empty: refused
  } cases[] = {
      {"tel:+90%20532%20111%2022%2033", "+905321112233"},
      {"tel:+90-(532)-111.22.33", "+905321112233"},
      {"TEL:0212 444 55 66;ext=12", "02124445566"},
      {"tel:+905321112233;phone-context=example.com?x=1", "+905321112233"},
      {"callto://+905321112233", "+905321112233"},
      {"callto:05321112233", "05321112233"},
      {"sip:+905321112233@pbx.example;user=phone", "+905321112233"},
      {"sip:1001@pbx.example", "1001"},
      {"tel:*21%23", "*21#"},
      {"tel:*21#fragment", "*21"},
      {"tel:123456789012345678901234567890123456789", "12345678901234567890123456789012"},
      {"sip:ayse@example.com", ""},
      {"tel:", ""},
      {"tel:%2", ""},
      {"tel:%zz12", ""},
      {"mailto:a@b.c", ""},
      {"https://example.com/tel:123", ""},
      {"tel:+905321112233\ntel:+905551112233", ""},
      {"callto:0532\t1112233", ""},
      // What the link says or nothing: no letter dropped, no digits around it joined.
      {"TEL:+1-800-FLOWERS", ""},
      {"tel:555%0Ashow%0D%0A123", ""},
      {"tel:555%00123", ""},
      {"tel:555%7F123", ""},
      {"tel:0532x1112233", ""},
      {"callto:+90 532 111 22 33 ext", ""},
      {"tel:0532%2F1112233", ""},
      {"sip:ayse1@example.com", ""},
      {"tel:+90 (532) 111-22.33", "+905321112233"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto n = app::dialNumber(c.link);
    if (*c.number) {
      ASSERT_TRUE(n.has_value()) << n.error().text();
      EXPECT_EQ(*n, c.number);
    } else {
      EXPECT_FALSE(n.has_value());
    }
  }
  EXPECT_TRUE(app::dialNumber("tel:" + std::string(252, '1')).has_value());
  EXPECT_FALSE(app::dialNumber("tel:" + std::string(253, '1')).has_value());
}

TEST_F(DialLinks, ReachThePanelOnce) {
  // No panel page: nothing dialled, the note says why.
  t.d.hub->Disconnect(t.page);
  app::dialLink(t.d, "tel:+905321112233");
  EXPECT_EQ(t.shell.tooltip(), "Numara aranamadı: panel bağlı değil");
  // The welcome page in the panel window says it too; the last refusal's reason is the one.
  EXPECT_EQ(t.shell.URL(Win::Panel), "/?platform=linux&sorun=arama-panel");
  announce();
  // Without the panel's dial permission.
  callState(jsonutil::Array(), 0, 0);
  app::dialLink(t.d, "tel:+905321112233");
  EXPECT_EQ(t.shell.tooltip(), "Numara aranamadı: panelin arama izni yok");
  EXPECT_EQ(t.shell.URL(Win::Panel), "/?platform=linux&sorun=arama-izin");
  EXPECT_TRUE(page->of("call_cmd").empty());
  fromPage({{"t", "call_state"}, {"calls", jsonutil::Array()}, {"dial", true}});
  app::dialLink(t.d, "sip:ayse@example.com");
  EXPECT_EQ(t.shell.tooltip(), "Numara aranamadı: bağlantıda aranacak numara yok");
  app::dialLink(t.d, "TEL:+1-800-FLOWERS");
  EXPECT_EQ(t.shell.tooltip(),
            "Numara aranamadı: bağlantıdaki numarada harf ya da başka bir işaret var");
  app::dialLink(t.d, "tel:555%0Ashow%0D%0A123");
  EXPECT_EQ(t.shell.tooltip(),
            "Numara aranamadı: bağlantıda satır sonu ya da denetim karakteri var");
  EXPECT_TRUE(page->of("call_cmd").empty());

  t.shell.clear();
  app::dialLink(t.d, "tel:+90%20532%20111%2022%2033");
  const auto cmds = page->of("call_cmd");
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], (bridge::Msg{{"t", "call_cmd"},
                                  {"action", "dial"},
                                  {"id", ""},
                                  {"number", "+905321112233"},
                                  {"name", ""}}));
  EXPECT_TRUE(t.shell.Visible(Win::Call));
  EXPECT_EQ(t.shell.count("Bring call"), 1u);
  EXPECT_EQ(t.shell.URL(Win::Panel), "/?platform=linux");  // a dial that went takes it back
}

// Desktop notifications on the recording shell: the page's "caps" following the notification
// server, the page's notifications (text, replacing, withdrawing, the limit, a click), and the
// ringing call's notification with its answer and reject buttons; and the headset's button.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/call_window.hpp"
#include "app/desk.hpp"
#include "app/dial.hpp"
#include "app/notifications.hpp"
#include "support/fake_shell.hpp"
#include "support/support.hpp"

using namespace dovrel;
using app::Win;
using apptest::Desk;

namespace {

// A panel page that keeps what it is sent.
struct RecordingPage : bridge::Conn {
  std::mutex mu;
  std::vector<bridge::Msg> got;
  void Send(const bridge::Msg& m) override {
    std::lock_guard lock(mu);
    got.push_back(m);
  }
  std::vector<bridge::Msg> of(const std::string& type) {
    std::lock_guard lock(mu);
    std::vector<bridge::Msg> out;
    for (const auto& m : got)
      if (testkit::text(m, "t") == type) out.push_back(m);
    return out;
  }
};

struct Notify : ::testing::Test {
  Desk t;
  std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();

  void announce() {
    t.d.hub->ConnectFrom(page, "dovrel://localhost", true);
    t.d.hub->Handle(Context(), page, {{"t", "page"}, {"key", t.d.pageKey}});
  }
  void fromPage(const bridge::Msg& m) { t.d.hub->Handle(Context(), page, m); }
  void notify(const std::string& id, const std::string& title, const std::string& body = "",
              bool sticky = false) {
    fromPage({{"t", "notify"}, {"id", id}, {"title", title}, {"body", body}, {"sticky", sticky}});
  }
  void callState(const bridge::Msg& calls, int ringing, int active) {
    fromPage({{"t", "call_state"}, {"calls", calls}, {"ringing", ringing}, {"active", active}});
  }
  // The server id of the one notification on the screen whose title is `title`.
  std::uint32_t idOf(const std::string& title) {
    for (const auto& [id, n] : t.shell.notices())
      if (n.title == title) return id;
    return 0;
  }
};

}  // namespace

TEST_F(Notify, CapsFollowTheServer) {
  announce();
  ASSERT_EQ(page->of("caps").size(), 1u);
  EXPECT_EQ(page->of("caps")[0].at("notify"), false);
  notify("n1", "Yeni sohbet");
  EXPECT_EQ(t.shell.count("ShowNotification"), 0u);

  // Each change reaches the page once; the same state again sends nothing.
  const std::vector<std::pair<bool, std::size_t>> steps = {
      {true, 2}, {true, 2}, {false, 3}, {false, 3}, {true, 4}};
  for (const auto& [present, caps] : steps) {
    t.shell.setNoticeServer(present);
    ASSERT_EQ(page->of("caps").size(), caps);
    EXPECT_EQ(page->of("caps").back().at("notify"), present);
  }
  // A page that announces itself now hears of the server at once.
  auto later = std::make_shared<RecordingPage>();
  t.d.hub->ConnectFrom(later, "dovrel://localhost", true);
  t.d.hub->Handle(Context(), later, {{"t", "page"}, {"key", t.d.pageKey}});
  EXPECT_EQ(later->of("caps").at(0).at("notify"), true);
}

TEST_F(Notify, TextReplaceCloseAndClick) {
  t.shell.setNoticeServer(true);
  announce();
  notify("chat-1", "Yeni sohbet", "Ayşe: <b>merhaba</b> & \"hoş\" 'geldin'", true);
  const auto first = idOf("Yeni sohbet");
  ASSERT_NE(first, 0u);
  {
    const app::Notice n = t.shell.notices().at(first);
    EXPECT_EQ(n.app, "Dovrel");
    EXPECT_EQ(n.body, "Ayşe: &lt;b&gt;merhaba&lt;/b&gt; &amp; &quot;hoş&quot; &#39;geldin&#39;");
    EXPECT_TRUE(n.sticky);
    ASSERT_EQ(n.actions.size(), 1u);
    EXPECT_EQ(n.actions[0].first, "default");
  }
  // The same id replaces the earlier notification; another id is another notification.
  notify("chat-1", "İki yeni mesaj", "ikinci");
  EXPECT_EQ(
      t.shell.count("ShowNotification İki yeni mesaj | ikinci replaces=" + std::to_string(first)),
      1u);
  EXPECT_FALSE(t.shell.notices().at(first).sticky);
  notify("chat-2", "Başka sohbet");
  EXPECT_EQ(t.shell.notices().size(), 2u);

  // A click on it shows the panel window and gives it the focus.
  t.shell.Hide(Win::Panel);
  t.shell.clear();
  t.shell.clickNotice(first, "default");
  EXPECT_TRUE(t.shell.Visible(Win::Panel));
  EXPECT_EQ(t.shell.count("Focus main"), 1u);

  // Withdrawn by its id; an unknown id withdraws nothing.
  fromPage({{"t", "notify_close"}, {"id", "chat-1"}});
  fromPage({{"t", "notify_close"}, {"id", "chat-9"}});
  EXPECT_EQ(t.shell.count("CloseNotification"), 1u);
  EXPECT_EQ(t.shell.notices().size(), 1u);
  EXPECT_EQ(t.shell.notices().begin()->second.title, "Başka sohbet");
}

TEST_F(Notify, AtMostFiftyTheOldestGoesFirst) {
  EXPECT_EQ(app::kMaxNotices, 50u);
  t.shell.setNoticeServer(true);
  announce();
  for (int i = 1; i <= 50; ++i)
    notify("n" + std::to_string(i), "Bildirim " + std::to_string(i));
  EXPECT_EQ(t.shell.notices().size(), 50u);
  EXPECT_EQ(t.shell.count("CloseNotification"), 0u);
  // Replacing one makes it the newest, not one more.
  notify("n1", "Bildirim 1 yeni");
  EXPECT_EQ(t.shell.notices().size(), 50u);
  notify("n51", "Bildirim 51");
  EXPECT_EQ(t.shell.notices().size(), 50u);
  EXPECT_EQ(idOf("Bildirim 2"), 0u);  // the oldest went
  EXPECT_NE(idOf("Bildirim 1 yeni"), 0u);
  EXPECT_NE(idOf("Bildirim 3"), 0u);
}

TEST_F(Notify, RingingCallWhilePanelOutOfSight) {
  t.shell.setNoticeServer(true);
  announce();
  const bridge::Msg ringing = jsonutil::Json(jsonutil::Array{{{"id", "c-7"},
                                                              {"kind", "ringing"},
                                                              {"name", "Ayşe <Yılmaz>"},
                                                              {"number", "+905321112233"}}});

  // The panel in sight: the call window is enough.
  t.shell.Show(Win::Panel);
  callState(ringing, 1, 0);
  EXPECT_EQ(idOf("Gelen arama"), 0u);
  callState(jsonutil::Array(), 0, 0);

  struct Case {
    const char* what;
    std::function<void(Desk&)> away;
  } cases[] = {{"hidden", [](Desk& d) { d.shell.Hide(Win::Panel); }},
               {"minimised", [](Desk& d) {
                  d.shell.Show(Win::Panel);
                  d.shell.Minimise(Win::Panel);
                }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    page->got.clear();
    c.away(t);
    callState(ringing, 1, 0);
    callState(ringing, 1, 0);  // the same call again: still one
    ASSERT_EQ(t.shell.count("ShowNotification Gelen arama"), 1u);
    const auto id = idOf("Gelen arama");
    const app::Notice n = t.shell.notices().at(id);
    EXPECT_EQ(n.body, "Ayşe &lt;Yılmaz&gt; +905321112233");
    EXPECT_TRUE(n.sticky);
    std::vector<std::pair<std::string, std::string>> want = {
        {"default", "Arama penceresi"}, {"answer", "Cevapla"}, {"reject", "Reddet"}};
    EXPECT_EQ(n.actions, want);

    // Its buttons send what the call window's would.
    t.shell.clickNotice(id, "answer");
    t.shell.clickNotice(id, "reject");
    t.shell.clickNotice(id, "hangup");  // no such button
    const auto cmds = page->of("call_cmd");
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0], (bridge::Msg{{"t", "call_cmd"}, {"action", "answer"}, {"id", "c-7"}}));
    EXPECT_EQ(cmds[1], (bridge::Msg{{"t", "call_cmd"}, {"action", "reject"}, {"id", "c-7"}}));

    // Answered: no longer ringing, the notification goes.
    callState(jsonutil::Json(jsonutil::Array{{{"id", "c-7"}, {"kind", "active"}}}), 0, 1);
    EXPECT_EQ(idOf("Gelen arama"), 0u);
    callState(jsonutil::Array(), 0, 0);
    t.shell.clear();
  }

  // Dismissed by the operator: not again for the same call, but for the next one.
  callState(ringing, 1, 0);
  t.shell.dismissNotice(idOf("Gelen arama"));
  callState(ringing, 1, 0);
  EXPECT_EQ(t.shell.count("ShowNotification Gelen arama"), 1u);
  callState(
      jsonutil::Json(jsonutil::Array{{{"id", "c-8"}, {"kind", "incoming"}, {"number", "212"}}}), 1,
      0);
  EXPECT_EQ(t.shell.count("ShowNotification Gelen arama | 212"), 1u);
}

// The headset's button: the player exists while a call rings or runs, its keys answer and hang
// up, its status follows the call.
TEST_F(Notify, HeadsetButtonFollowsTheCalls) {
  announce();
  const bridge::Msg ring = {{"id", "r-1"}, {"kind", "ringing"}};
  const bridge::Msg talk = {{"id", "a-1"}, {"kind", "active"}};
  struct Step {
    const char* what;
    bridge::Msg calls;
    int ringing, active;
    bool owned;
    const char* status;
    const char* playPause;  // the action PlayPause sends; empty: none
    const char* stop;
    const char* pause;  // also Play's
  } steps[] = {
      {"idle", jsonutil::Array(), 0, 0, false, "", "", "", ""},
      {"rings", jsonutil::Json(jsonutil::Array{ring}), 1, 0, true, "Playing", "answer r-1", "",
       "answer r-1"},
      {"answered", jsonutil::Json(jsonutil::Array{talk}), 0, 1, true, "Playing", "hangup a-1",
       "hangup a-1", ""},
      {"a second rings", jsonutil::Json(jsonutil::Array{talk, ring}), 1, 1, true, "Playing",
       "answer r-1", "hangup a-1", "answer r-1"},
      {"on hold, dialing out", jsonutil::Json(jsonutil::Array{{{"id", "h-1"}, {"kind", "held"}}}),
       0, 1, true, "Playing", "hangup h-1", "hangup h-1", ""},
      {"all over", jsonutil::Array(), 0, 0, false, "", "", "", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    callState(s.calls, s.ringing, s.active);
    EXPECT_EQ(t.shell.mediaOwned(), s.owned);
    if (s.owned) {
      EXPECT_EQ(t.shell.playback(), s.status);
    }
    for (auto [key, want] : {std::pair{"PlayPause", s.playPause}, std::pair{"Stop", s.stop},
                             std::pair{"Pause", s.pause}, std::pair{"Play", s.pause}}) {
      page->got.clear();
      EXPECT_EQ(t.shell.pressMedia(key), s.owned);
      const auto cmds = page->of("call_cmd");
      if (std::string(want).empty()) {
        EXPECT_TRUE(cmds.empty()) << key;
      } else {
        ASSERT_EQ(cmds.size(), 1u) << key;
        EXPECT_EQ(testkit::text(cmds[0].at("action")) + " " + testkit::text(cmds[0].at("id")), want)
            << key;
      }
    }
  }
  // Taken once for the whole run of calls, released once at its end.
  EXPECT_EQ(t.shell.count("OwnMediaPlayer"), 1u);
  EXPECT_EQ(t.shell.count("ReleaseMediaPlayer"), 1u);
}

// A player the bus refuses is asked for once a run of calls, with one line in the log, not at
// each of its call states; the next call asks again.
TEST_F(Notify, HeadsetButtonRefusedOnceACall) {
  testkit::LogCapture log;
  announce();
  t.shell.refuseMedia(true);
  const auto ring = jsonutil::Json(jsonutil::Array{{{"id", "r-1"}, {"kind", "ringing"}}});
  const auto talk = jsonutil::Json(jsonutil::Array{{{"id", "r-1"}, {"kind", "active"}}});
  for (int i = 0; i < 5; ++i)
    callState(ring, 1, 0);
  callState(talk, 0, 1);
  EXPECT_EQ(t.shell.count("OwnMediaPlayer"), 1u);
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "kulaklık düğmesi alınamadı: ad alınamadı"), 1);

  callState(jsonutil::Array(), 0, 0);
  t.shell.refuseMedia(false);
  callState(ring, 1, 0);
  EXPECT_EQ(t.shell.count("OwnMediaPlayer"), 2u);
  EXPECT_TRUE(t.shell.mediaOwned());
}

// The player shows the call, not a song: "Gelen arama" or "Görüşme" with the caller; the Play
// key (sent by some desktops for a paused player) answers the ringing call and nothing else.
TEST_F(Notify, HeadsetPlayerShowsTheCall) {
  announce();
  const bridge::Msg ring = {
      {"id", "r-1"}, {"kind", "ringing"}, {"name", "Ayşe Yılmaz"}, {"number", "+905321112233"}};
  callState(jsonutil::Json(jsonutil::Array{ring}), 1, 0);
  EXPECT_EQ(t.shell.count("SetPlayerTrack Gelen arama / Ayşe Yılmaz +905321112233"), 1u);
  page->got.clear();
  EXPECT_TRUE(t.shell.pressMedia("Play"));
  ASSERT_EQ(page->of("call_cmd").size(), 1u);
  EXPECT_EQ(page->of("call_cmd")[0],
            (bridge::Msg{{"t", "call_cmd"}, {"action", "answer"}, {"id", "r-1"}}));
  callState(jsonutil::Json(jsonutil::Array{{{"id", "r-1"}, {"kind", "active"}, {"number", "212"}}}),
            0, 1);
  callState(jsonutil::Json(jsonutil::Array{{{"id", "r-1"}, {"kind", "active"}, {"number", "212"}}}),
            0, 1);
  EXPECT_EQ(t.shell.count("SetPlayerTrack Görüşme / 212"), 1u);
  page->got.clear();
  EXPECT_TRUE(t.shell.pressMedia("Play"));
  EXPECT_TRUE(page->of("call_cmd").empty());
}

// The call window comes to the front once for each ringing call: the updates of the same ring
// leave the focus where it is; another call that rings in its place comes to the front again.
TEST_F(Notify, CallWindowBroughtOncePerRingingCall) {
  announce();
  const auto ring = [](const char* id, const char* name) {
    return jsonutil::Json(jsonutil::Array{{{"id", id}, {"kind", "ringing"}, {"name", name}}});
  };
  struct Step {
    const char* what;
    bridge::Msg calls;
    int ringing;
    std::size_t brings;
  } steps[] = {
      {"c1 rings", ring("c1", ""), 1, 1},
      {"its caller's name comes", ring("c1", "Ayşe"), 1, 1},
      {"the same again", ring("c1", "Ayşe"), 1, 1},
      {"c2 rings in its place", ring("c2", "Can"), 1, 2},
      {"nothing rings", jsonutil::Array(), 0, 2},
      {"c2 rings again", ring("c2", "Can"), 1, 3},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    callState(s.calls, s.ringing, 0);
    EXPECT_EQ(t.shell.count("Bring call"), s.brings);
  }
}

// Where the notification server hides the banner of the focused application's notification
// (GNOME Shell), the call window comes to the front without the focus; where it opens its popups
// at the bottom-right corner (Plasma), the call window takes the top-right one.
TEST(CallWindowAndServer, FocusAndCorner) {
  struct Case {
    const char* server;
    bool focus;
    int y;  // of the first placement, in the work area {0, 0, 1600, 1000}
  } cases[] = {
      {"gnome-shell", false, 1000 - 210 - 16},
      {"Plasma", true, 16},
      {"Xfce Notify Daemon", true, 1000 - 210 - 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server);
    Desk t;
    t.shell.setWorkArea(app::Rect{0, 0, 1600, 1000});
    t.shell.setNoticeServerName(c.server);
    t.shell.setNoticeServer(true);
    std::string last;
    for (const auto& call : t.shell.calls())
      if (call.starts_with("SetFocusOnShow call")) last = call;
    EXPECT_EQ(last, std::string("SetFocusOnShow call ") + (c.focus ? "true" : "false"));
    app::showPopup(t.d, true);
    EXPECT_EQ(t.shell.Bounds(Win::Call), (app::Rect{1600 - 340 - 16, c.y, 340, 210}));
  }
}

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

TEST_F(Notify, DialLinkReachesThePanelOnce) {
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

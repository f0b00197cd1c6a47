// Desktop notifications on the recording shell: the page's "caps" following the notification
// server, the page's notifications (text, replacing, withdrawing, the limit, a click), and the
// ringing call's notification with its answer and reject buttons.
#include <gtest/gtest.h>

#include "app/call_window.hpp"
#include "app/notifications.hpp"
#include "app/panel_desk.hpp"
#include "support/fake_shell.hpp"
#include "support/support.hpp"

using namespace dovrel;
using app::Win;
using apptest::Desk;
using apptest::RecordingPage;
using Notify = apptest::PanelDesk;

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
  callState(jsonutil::Json(jsonutil::Array{{{"id", "c-8"}, {"kind", "incoming"}, {"number", "212"}}}), 1, 0);
  EXPECT_EQ(t.shell.count("ShowNotification Gelen arama | 212"), 1u);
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

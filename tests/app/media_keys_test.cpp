// The headset's button on the recording shell: the media player while a call rings or runs, its
// keys, its status and its track.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/panel_desk.hpp"
#include "support/fake_shell.hpp"
#include "support/support.hpp"

using namespace dovrel;
using Headset = apptest::PanelDesk;

// The headset's button: the player exists while a call rings or runs, its keys answer and hang
// up, its status follows the call.
TEST_F(Headset, ButtonFollowsTheCalls) {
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
      {"rings", jsonutil::Json(jsonutil::Array{ring}), 1, 0, true, "Playing", "answer r-1", "", "answer r-1"},
      {"answered", jsonutil::Json(jsonutil::Array{talk}), 0, 1, true, "Playing", "hangup a-1", "hangup a-1",
       ""},
      {"a second rings", jsonutil::Json(jsonutil::Array{talk, ring}), 1, 1, true, "Playing", "answer r-1",
       "hangup a-1", "answer r-1"},
      {"on hold, dialing out", jsonutil::Json(jsonutil::Array{{{"id", "h-1"}, {"kind", "held"}}}), 0, 1, true,
       "Playing", "hangup h-1", "hangup h-1", ""},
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
        EXPECT_EQ(testkit::text(cmds[0].at("action")) + " " + testkit::text(cmds[0].at("id")),
                  want)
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
TEST_F(Headset, ButtonRefusedOnceACall) {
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
TEST_F(Headset, PlayerShowsTheCall) {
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
  callState(jsonutil::Json(jsonutil::Array{{{"id", "r-1"}, {"kind", "active"}, {"number", "212"}}}), 0, 1);
  callState(jsonutil::Json(jsonutil::Array{{{"id", "r-1"}, {"kind", "active"}, {"number", "212"}}}), 0, 1);
  EXPECT_EQ(t.shell.count("SetPlayerTrack Görüşme / 212"), 1u);
  page->got.clear();
  EXPECT_TRUE(t.shell.pressMedia("Play"));
  EXPECT_TRUE(page->of("call_cmd").empty());
}

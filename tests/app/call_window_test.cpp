// The call window's rules on the recording shell: when it shows, is raised and hides, and its
// placement and resizing.
#include <gtest/gtest.h>

#include "app/call_window.hpp"
#include "app/desk.hpp"
#include "support/fake_shell.hpp"
#include "support/support.hpp"

using namespace dovrel;
using namespace std::chrono_literals;
using app::Win;
using apptest::Desk;

TEST(CallWindow, Rule) {
  // Each row: the call state, then whether the window is visible, how many times it has been
  // raised so far, and whether a delayed hide is pending.
  struct Step {
    const char* what;
    std::function<void(Desk&)> act;
    bool visible;
    int brings;
    bool hidePending;
  };
  const std::vector<Step> steps = {
      {"a call rings", [](Desk& t) { app::onCallState(t.d, 1, 0); }, true, 1, false},
      {"answered", [](Desk& t) { app::onCallState(t.d, 0, 1); }, true, 1, false},
      {"a second rings", [](Desk& t) { app::onCallState(t.d, 1, 1); }, true, 2, false},
      {"two ring", [](Desk& t) { app::onCallState(t.d, 2, 1); }, true, 3, false},
      {"one rings again: no raise", [](Desk& t) { app::onCallState(t.d, 1, 1); }, true, 3, false},
      {"hidden by the operator", [](Desk& t) { app::onPopupHide(t.d); }, false, 3, false},
      {"same call: stays hidden", [](Desk& t) { app::onCallState(t.d, 1, 1); }, false, 3, false},
      {"a new ring shows it", [](Desk& t) { app::onCallState(t.d, 2, 1); }, true, 4, false},
      {"no call: hide later", [](Desk& t) { app::onCallState(t.d, 0, 0); }, true, 4, true},
      {"a call before the hide", [](Desk& t) { app::onCallState(t.d, 0, 1); }, true, 4, false},
      {"no call again", [](Desk& t) { app::onCallState(t.d, 0, 0); }, true, 4, true},
      {"2.9 s later: still shown", [](Desk& t) { t.shell.advance(2900ms); }, true, 4, true},
      {"three seconds later", [](Desk& t) { t.shell.advance(100ms); }, false, 4, false},
      {"opened from the tray", [](Desk& t) { t.shell.pressMenu("Telefonu göster"); }, true, 5,
       false},
      {"no call: manual stays", [](Desk& t) { app::onCallState(t.d, 0, 0); }, true, 5, false},
      {"closed by the system", [](Desk& t) { EXPECT_TRUE(t.shell.closeBySystem(Win::Call)); },
       false, 5, false},
      {"a running call shows it again", [](Desk& t) { app::onCallState(t.d, 0, 1); }, true, 5,
       false},
  };
  Desk t;
  t.d.ops.spawn = [](std::function<void()> fn) { fn(); };  // the tray's action at once
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(t);
    EXPECT_EQ(t.shell.Visible(Win::Call), s.visible);
    EXPECT_EQ(static_cast<int>(t.shell.count("Bring call")), s.brings);
    EXPECT_EQ(t.shell.pendingTimers() > 0, s.hidePending);
  }
}

TEST(CallWindow, PlacementAndResize) {
  Desk t;
  t.shell.setWorkArea(app::Rect{100, 50, 1800, 1000});
  app::showPopup(t.d, false);
  // 16 units inside the work area's bottom-right corner, with the window's own size.
  EXPECT_EQ(t.shell.Bounds(Win::Call),
            (app::Rect{100 + 1800 - 340 - 16, 50 + 1000 - 210 - 16, 340, 210}));

  // Moved by the operator: later shows leave it there.
  t.shell.SetBounds(Win::Call, app::Rect{10, 20, 340, 210});
  app::showPopup(t.d, true);
  EXPECT_EQ(t.shell.Bounds(Win::Call), (app::Rect{10, 20, 340, 210}));

  struct Case {
    int w, h;
    app::Rect want;
  } cases[] = {
      {0, 300, {10, 20 + 210 - 300, 340, 300}},     // width 0 keeps the width
      {0, 300, {10, -70, 340, 300}},                // the same size does nothing
      {238, 300, {10 + 340 - 238, -70, 238, 300}},  // bottom-right kept
  };
  for (const auto& c : cases) {
    t.shell.clear();
    app::onPopupSize(t.d, c.w, c.h);
    EXPECT_EQ(t.shell.Bounds(Win::Call), c.want);
  }
  EXPECT_EQ(t.shell.count("SetBounds"), 1u);

  // Before the first show, resizing keeps the top-left corner; no screen still counts as
  // placed.
  Desk u;
  u.shell.SetBounds(Win::Call, app::Rect{5, 5, 340, 210});
  app::onPopupSize(u.d, 400, 100);
  EXPECT_EQ(u.shell.Bounds(Win::Call), (app::Rect{5, 5, 400, 100}));
  u.shell.setWorkArea(std::nullopt);
  app::showPopup(u.d, false);
  EXPECT_TRUE(u.d.call.placed.load());
  EXPECT_EQ(u.shell.Bounds(Win::Call), (app::Rect{5, 5, 400, 100}));
}

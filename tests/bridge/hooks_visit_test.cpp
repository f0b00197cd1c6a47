// The walk over the hook table: every member once, under its own name.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bridge/hooks_visit.hpp"

namespace {

using dovrel::bridge::Hooks;
using dovrel::bridge::visitHooks;

// A hook that notes its own name when it is called, and answers with its result's default.
template <class R, class... A>
void noteAs(std::function<R(A...)>& fn, const char* name, std::string& called) {
  fn = [name, &called](A...) -> R {
    called = name;
    return R{};
  };
}

// Calls a hook with default arguments.
template <class R, class... A>
void callDefault(const std::function<R(A...)>& fn) {
  fn(std::decay_t<A>{}...);
}

TEST(VisitHooks, NamesEveryMemberOnceUnderItsOwnName) {
  Hooks h;
  std::string called;
  // Set by name, apart from the walk: a member the walk names wrongly answers with another name.
  noteAs(h.Claim, "Claim", called);
  noteAs(h.AllowedGateway, "AllowedGateway", called);
  noteAs(h.OnPaired, "OnPaired", called);
  noteAs(h.OnFocus, "OnFocus", called);
  noteAs(h.OnHide, "OnHide", called);
  noteAs(h.OnRefresh, "OnRefresh", called);
  noteAs(h.OnShell, "OnShell", called);
  noteAs(h.OnBadges, "OnBadges", called);
  noteAs(h.OnLearnOrigin, "OnLearnOrigin", called);
  noteAs(h.OnCallState, "OnCallState", called);
  noteAs(h.OnPopupPin, "OnPopupPin", called);
  noteAs(h.OnPopupHide, "OnPopupHide", called);
  noteAs(h.OnPopupSize, "OnPopupSize", called);
  noteAs(h.OnPopupMin, "OnPopupMin", called);
  noteAs(h.OnRelogin, "OnRelogin", called);
  noteAs(h.OnShowPhone, "OnShowPhone", called);
  noteAs(h.OnWin, "OnWin", called);
  noteAs(h.OnOpenURL, "OnOpenURL", called);
  noteAs(h.OnNotify, "OnNotify", called);
  noteAs(h.OnNotifyClose, "OnNotifyClose", called);
  noteAs(h.NotifyReady, "NotifyReady", called);
  noteAs(h.PageLoaded, "PageLoaded", called);
  noteAs(h.OnTheme, "OnTheme", called);
  h.NoPhone = true;

  std::vector<std::string> names;
  visitHooks(std::as_const(h), [&](const char* name, const auto& member) {
    names.push_back(name);
    if constexpr (std::is_same_v<std::decay_t<decltype(member)>, bool>) {
      EXPECT_EQ(member, std::string(name) == "NoPhone") << name;
    } else {
      called.clear();
      callDefault(member);
      EXPECT_EQ(called, name);
    }
  });
  const std::vector<std::string> table = {
      "Claim",       "AllowedGateway", "OnPaired",    "OnFocus",       "OnHide",
      "OnRefresh",   "OnShell",        "OnBadges",    "OnLearnOrigin", "OnCallState",
      "OnPopupPin",  "OnPopupHide",    "OnPopupSize", "OnPopupMin",    "OnRelogin",
      "OnShowPhone", "OnWin",          "NoPhone",     "NoFrame",       "OnOpenURL",
      "OnNotify",    "OnNotifyClose",  "NotifyReady", "PageLoaded",    "OnTheme"};
  EXPECT_EQ(names, table);
}

}  // namespace

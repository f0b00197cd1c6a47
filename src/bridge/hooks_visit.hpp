// Every member of Hooks, each named once: for code that walks the whole table (bridge-host's
// report of every hook call, checks that every hook is set), so that it cannot miss one.
#pragma once

#include <type_traits>

#include "bridge/hub.hpp"

namespace dovrel::bridge {

// Calls f(name, member) for every member of `h` (a Hooks, const or not), in the table's order:
// the functions and the two flags.
template <class H, class F>
requires std::is_same_v<std::remove_const_t<H>, Hooks>
void visitHooks(H& h, F&& f) {
  // One name for each member: a member added to Hooks and not here stops the build.
  auto& [Claim, AllowedGateway, OnPaired, OnFocus, OnHide, OnRefresh, OnShell, OnBadges,
         OnLearnOrigin, OnCallState, OnPopupPin, OnPopupHide, OnPopupSize, OnPopupMin, OnRelogin,
         OnShowPhone, OnWin, NoPhone, NoFrame, OnOpenURL, OnNotify, OnNotifyClose, NotifyReady,
         PageLoaded, OnTheme] = h;
  f("Claim", Claim);
  f("AllowedGateway", AllowedGateway);
  f("OnPaired", OnPaired);
  f("OnFocus", OnFocus);
  f("OnHide", OnHide);
  f("OnRefresh", OnRefresh);
  f("OnShell", OnShell);
  f("OnBadges", OnBadges);
  f("OnLearnOrigin", OnLearnOrigin);
  f("OnCallState", OnCallState);
  f("OnPopupPin", OnPopupPin);
  f("OnPopupHide", OnPopupHide);
  f("OnPopupSize", OnPopupSize);
  f("OnPopupMin", OnPopupMin);
  f("OnRelogin", OnRelogin);
  f("OnShowPhone", OnShowPhone);
  f("OnWin", OnWin);
  f("NoPhone", NoPhone);
  f("NoFrame", NoFrame);
  f("OnOpenURL", OnOpenURL);
  f("OnNotify", OnNotify);
  f("OnNotifyClose", OnNotifyClose);
  f("NotifyReady", NotifyReady);
  f("PageLoaded", PageLoaded);
  f("OnTheme", OnTheme);
}

}  // namespace dovrel::bridge

// What the pages of the two windows may do beyond their own page: the permissions they get, the
// addresses their main frames may go to, where links and new windows go instead, and how a page
// whose process ended comes back.
//
// The panel window shows the program's own pages and the held session's panel page, whose
// customers' texts may hold any link: its microphone and notifications belong to the session's
// origin alone, and it never leaves the program's origin and the session's. The call window
// shows the program's own page only and gets no permission.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/desktop.hpp"

namespace dovrel::app {

// The origin of the program's own pages.
inline constexpr const char* kOwnOrigin = "dovrel://localhost";
// A window's page is reloaded at most this often in this time; past that it stops: its page is
// not loaded again (nor the welcome page) until something changes (rearmPages), so a page
// process that always dies costs nothing more.
inline constexpr int kPageReloads = 3;
inline constexpr std::chrono::minutes kPageReloadSpan{1};
// The tray's note when a page stopped, and for how long.
inline constexpr const char* kPageStoppedNote =
    "Panel açık tutulamadı: sayfa süreci tekrar tekrar çöktü. Tepsiden \"Paneli yenile\" ile "
    "yeniden açın.";
inline constexpr std::chrono::seconds kPageNoteTime{30};

// The origin of an absolute URL: lower-case scheme and host, and the port unless it is the
// scheme's own ("https://crm.example:8443", "dovrel://localhost"); none for a URL without a
// host.
std::optional<std::string> originOf(const std::string& url);

// The origin of the held session's base URL: the only one besides the program's own that the
// panel window may show.
std::optional<std::string> sessionOrigin(Desktop& d);

// The panel window's answer to `origin`: to the session's origin, microphone and notifications
// granted and everything else refused; to every other origin (the program's own included),
// everything refused.
PermissionAnswer panelPermission(const std::optional<std::string>& sessionOrigin,
                                 const std::string& origin, Permission p);
// The call window's answer: everything refused.
PermissionAnswer callPermission(const std::string& origin, Permission p);

// Where a window's main frame may go. A link or a new window that leads elsewhere goes to the
// system browser through the link check (a new window only with http or https); anything else
// that leads elsewhere is refused and logged once per origin.
bool panelNavigation(Desktop& d, const std::string& url, Navigation how);
bool callNavigation(Desktop& d, const std::string& url, Navigation how);

// Opens a page's link (a link or new window of the rules above, or one a page asks the bridge
// to open) in the system browser once the link check passes it; `host` names it in the log.
void onOpenURL(Desktop& d, const std::string& url, const std::string& host);

// The window's page process ended: reloads the page (the panel through the page loader, the
// call window its own page), within the limit above; past it, stops the page with one line in
// the log and the note above. A stopped page's further ends do nothing.
void onPageGone(Desktop& d, Win w, const std::string& reason);

// Whether the window's page stopped past the limit.
bool pageStopped(Desktop& d, Win w);

// Something changed (a pairing, a sync that brought something or was asked for, the tray's
// "Paneli yenile"): the limit starts afresh and every stopped page is loaded again, the panel's
// unless `panelLoadsAnyway` (its caller loads it).
void rearmPages(Desktop& d, bool panelLoadsAnyway = false);

// Registers onPageGone for both windows.
void watchPages(Desktop& d);

}  // namespace dovrel::app

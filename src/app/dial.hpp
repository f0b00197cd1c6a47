// Click-to-dial: a tel:, callto: or sip: link handed to the program (its command line, or a
// later launch's) dials its number through the panel page, as the call window's dial would.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop.hpp"

namespace dovrel::app {

// The longest link a launch may hand over, in bytes (the launch line's limit).
inline constexpr std::size_t kMaxDialLink = 256;
// The most characters of a number, as the call window's dial field keeps.
inline constexpr std::size_t kMaxDialNumber = 32;
inline constexpr std::chrono::seconds kDialNoteTime{6};

// True for a link of the three schemes (any letter case).
bool isDialLink(std::string_view arg);

// The number of a link: the part before any parameters (";ext=…", "?…") and, for sip:, before
// the host; percent-decoded; then only digits, "+", "*" and "#" kept, at most 32. An error when
// it is no such link, is too long, holds a line break or another control character (also
// percent-encoded), has no digit, or holds anything but those and the separators "-", ".",
// "(", ")" and space (a letter, say).
Result<std::string> dialNumber(std::string_view link);

// Shows the call window and sends the panel page the "dial" call command for the link's number.
// Without a connected panel page, without the panel's dial permission, or with no number in
// the link, the tray note says why and nothing is dialled.
void dialLink(Desktop& d, const std::string& link);

// How long a link given at start waits for the panel page to connect and report its calls.
inline constexpr std::chrono::seconds kDialStartWait{30};

// The first link of the command line, if any.
std::string dialLinkArg(const std::vector<std::string>& argv);
// A link given at start: dialled once the panel page is there (at most kDialStartWait later),
// on a task of the controller.
void dialWhenReady(Desktop& d, std::string link);
// A later launch's line that is not its plain start: a link is dialled, anything else refused
// and logged.
void onLaunchLine(Desktop& d, const std::string& line);

}  // namespace dovrel::app

// The check every link passes before the system opens it. No toolkit: the Qt shell and the
// headless shell use the same one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovrel::app {

// The URL in normalised text form, or none when it is refused: text that is not valid UTF-8; a
// zero byte, a control character (C0, DEL or C1) or a line break; a space, tab, ";", "|", "`",
// "$", "\\", "<" or ">"; an invisible, joining or direction-changing character; a scheme that is
// "javascript", "data", "file", "ftp" or missing; http(s) without a host; text that is not a
// valid URL. The scheme and an ASCII host are lower-cased, a host with other letters is written
// in its ASCII (punycode) form, and other characters beyond ASCII are percent-encoded as UTF-8.
std::optional<std::string> checkURL(std::string_view url);

// The ASCII form of one host label: the label itself when it is all ASCII, else "xn--" and its
// punycode encoding; none when the label cannot be encoded (invalid UTF-8, too long).
std::optional<std::string> asciiLabel(std::string_view label);

}  // namespace dovrel::app

// The check every link passes before the system opens it. No toolkit: the Qt shell and the
// headless shell use the same one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovrel::app {

// The URL in normalised text form, or none when it is refused: anything the bridge's link rule
// (bridge::ExternalURL) refuses, so any scheme but http and https, user information before the
// host, or more than 2,048 bytes; text that is not valid UTF-8; a zero byte, a control character
// (C0, DEL or C1) or a line break; a space, tab, ";", "|", "`", "$", "\\", "<" or ">"; an
// invisible, joining or direction-changing character; text that is not a valid URL; a host with
// letters beyond ASCII that IDNA refuses or maps to more than their lower case. The scheme and an
// ASCII host are lower-cased, a host with other letters is written in its ASCII form (IDNA, UTS #46
// non-transitional), and other characters beyond ASCII are percent-encoded as UTF-8.
std::optional<std::string> checkURL(std::string_view url);

// The ASCII form of one host label: the label itself lower-cased when it is all ASCII, else its
// IDNA form ("xn--" and punycode); none when IDNA refuses the label (invalid UTF-8, a character
// it does not allow or maps to more than its lower case, longer than 63 once encoded).
std::optional<std::string> asciiLabel(std::string_view label);

}  // namespace dovrel::app

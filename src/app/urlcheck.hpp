// The check every link passes before the system opens it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovrel::app {

// The URL in normalised text form, or none when it is refused: a zero byte or control
// character, a scheme that is "javascript", "data", "file", "ftp" or missing, http(s) without a
// host, a space, tab, line break, ";", "|", "`", "$", "\\", "<" or ">", or an invisible or
// direction-changing character.
std::optional<std::string> checkURL(std::string_view url);

}  // namespace dovrel::app

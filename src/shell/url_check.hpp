// The check every link passes before the system browser gets it.
#pragma once

#include <optional>
#include <string>

namespace dovrel::shell {

// The URL's normalised text form, or none when it is refused: a zero byte or control character;
// a scheme that is missing or one of "javascript", "data", "file", "ftp"; an http or https URL
// without a host; a space, tab, line break, ';', '|', '`', '$', '\', '<' or '>'; an invisible or
// direction-changing character; text that is not a valid URL.
std::optional<std::string> checkURL(const std::string& url);

}  // namespace dovrel::shell

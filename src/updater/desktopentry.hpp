// Desktop entry files (the menu entry and the autostart entry): quoting the Exec key, reading
// it back, and the entry name derived from the application name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::updater::desktop {

// One argument of an Exec key, quoted when it needs it and escaped as the key's value is
// written in the file (a backslash in a quoted argument is written as four).
std::string execArg(std::string_view arg);

// The arguments of an Exec value as written in the file (field codes other than "%%" dropped).
// Nothing when the value is malformed (an open quote).
std::optional<std::vector<std::string>> execArgs(std::string_view raw);

// The value of `key` in the group `group` of a file's text ("[Desktop Entry]" unless told, or
// an action's "[Desktop Action NAME]"); nothing when absent.
std::optional<std::string> value(std::string_view fileText, std::string_view key,
                                 std::string_view group = "Desktop Entry");

// The entry name of an application name: ASCII capitals lower-cased, spaces and tabs turned
// into hyphens, other characters but letters, digits, ".", "_" and "-" dropped, and ".", "_"
// and "-" trimmed from both ends ("Dovrel" gives "dovrel").
std::string entryName(std::string_view appName);

// The text of an application entry that runs `exe` without arguments.
std::string applicationEntry(const std::filesystem::path& exe, std::string_view icon,
                             bool autostart);

}  // namespace dovrel::updater::desktop

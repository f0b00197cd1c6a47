#include "updater/desktopentry.hpp"

#include <fmt/format.h>

namespace dovrel::updater::desktop {
namespace {

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Escapes of a string value in a desktop entry file.
std::string escapeValue(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string unescapeValue(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      // An unknown escape keeps its backslash, so "\$" reaches the argument parser in execArgs
      // unchanged.
      default:
        out += '\\';
        out += s[i];
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::string execArg(std::string_view arg) {
  std::string out;
  // An empty argument needs quotes too, or it would vanish between the separators.
  const bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
  if (quote) out += '"';
  for (char c : arg) {
    // Doubled inside quotes as well, because execArgs looks for field codes before it looks at
    // quotes.
    if (c == '%') {
      out += "%%";
      continue;
    }
    // For a$b this gives "a\$b" with its quotes, and escapeValue then doubles the backslash, so
    // the file holds "a\\$b".
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return escapeValue(out);
}

std::optional<std::vector<std::string>> execArgs(std::string_view raw) {
  const std::string v = unescapeValue(raw);
  std::vector<std::string> args;
  std::string cur;
  // An argument that is nothing but field codes ("%u" with no link) is no argument at all.
  bool inArg = false, quoted = false, literal = false;
  // Ends the current argument; a run of separators adds nothing, since inArg is still false.
  const auto end = [&] {
    if (inArg && literal) args.push_back(std::move(cur));
    cur.clear();
    inArg = literal = false;
  };
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    // A '%' that is the last character has no code after it and falls through as plain text.
    if (c == '%' && i + 1 < v.size()) {
      inArg = true;
      // literal stays unset for a dropped code, yet text around it still counts: "a%ub" gives
      // "ab".
      if (v[++i] == '%') {
        cur += '%';
        literal = true;
      }  // other field codes expand to nothing here
      continue;
    }
    if (quoted) {
      if (c == '"') {
        // The closing quote does not end the argument: "a b"c is the single argument a bc.
        quoted = false;
      } else if (c == '\\' && i + 1 < v.size() &&
                 std::string_view("\"`$\\").find(v[i + 1]) != std::string_view::npos) {
        cur += v[++i];
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      end();
      continue;
    }
    // Set at an opening quote too, so that "" yields an empty argument.
    inArg = literal = true;
    if (c == '"') {
      quoted = true;
    } else {
      cur += c;
    }
  }
  if (quoted) return std::nullopt;
  // No separator follows the last argument. Blank input gives an empty list, unlike the open quote
  // above.
  end();
  return args;
}

std::optional<std::string> value(std::string_view text, std::string_view key,
                                 std::string_view group) {
  bool inGroup = false;
  std::optional<std::string> found;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inGroup = line.size() == group.size() + 2 && line.back() == ']' &&
                line.substr(1, group.size()) == group;
      continue;
    }
    if (!inGroup) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key) continue;
    if (!found) found = std::string(trim(line.substr(eq + 1)));  // the first one counts
  }
  return found;
}

std::string entryName(std::string_view appName) {
  std::string out;
  for (char c : appName) {
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (c == ' ' || c == '\t') {
      out += '-';
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-') {
      out += c;
    }
  }
  // A name with nothing else left gives an empty string, which callers must expect; "-My App (2)"
  // gives "my-app-2".
  const auto first = out.find_first_not_of("._-");
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of("._-") - first + 1);
}

std::string applicationEntry(const std::filesystem::path& exe, std::string_view icon,
                             bool autostart) {
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Dovrel\n"
      "Comment=Dovrel operatör paneli\n"
      "Exec=" +
      execArg(exe.string()) + (autostart ? "" : " %u") + "\n";
  if (!icon.empty()) text += "Icon=" + escapeValue(icon) + "\n";
  text += "Terminal=false\n";
  if (autostart) {
    text += "X-GNOME-Autostart-enabled=true\n";
  } else {
    // The menu entry also opens the links that dial: tel:, callto: and sip:.
    text += "Categories=Network;Telephony;\nStartupNotify=false\n";
    text += "MimeType=x-scheme-handler/tel;x-scheme-handler/callto;x-scheme-handler/sip;\n";
    // Where the desktop has no tray, the menu entry's actions reach the panel and quit.
    text += "Actions=show-panel;quit;\n";
    text += "\n[Desktop Action show-panel]\nName=Paneli aç\nExec=" + execArg(exe.string()) +
            " --show-panel\n";
    text += "\n[Desktop Action quit]\nName=Çıkış\nExec=" + execArg(exe.string()) + " --quit\n";
  }
  return text;
}

}  // namespace dovrel::updater::desktop

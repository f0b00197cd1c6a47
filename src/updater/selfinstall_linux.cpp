// Self-install and start at login on the Linux desktop: the install folder under the XDG data
// folder with a menu entry, and an XDG autostart entry.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "updater/desktopentry.hpp"
#include "updater/process.hpp"
#include "updater/selfinstall.hpp"
#include "util/files.hpp"
#include "util/log.hpp"

namespace dovrel::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAppName = "Dovrel";

std::string entryFileName() {
  return desktop::entryName(kAppName) + ".desktop";
}

// The executable with symbolic links resolved; `exe` empty means the running one.
Result<fs::path> resolvedExe(const fs::path& exe) {
  fs::path p = exe;
  if (p.empty()) {
    auto self = executablePath();
    if (!self) return fail(self.error());
    p = *self;
  }
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  if (ec) return fail(files::osErrorText("resolve", p, ec.value()));
  return r;
}

// Two paths name the same file or folder: the same inode when both exist (also through links
// and on file systems that ignore letter case), else the same cleaned path.
bool samePlace(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const bool same = fs::equivalent(a, b, ec);
  if (!ec) return same;
  auto clean = [](const fs::path& p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/')
      s.pop_back();
    return s;
  };
  return clean(a) == clean(b);
}

// The program an Exec argument names: a bare name is looked up in PATH as a launcher would.
fs::path programPath(const std::string& prog) {
  if (prog.find('/') != std::string::npos) return prog;
  const char* pathVar = std::getenv("PATH");
  std::string_view dirs = pathVar ? pathVar : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / prog;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

// An autostart entry that starts `exe` at login; hidden or switched-off entries start nothing.
bool startsExe(const std::string& text, const fs::path& exe) {
  if (desktop::value(text, "Hidden") == "true") return false;
  if (desktop::value(text, "X-GNOME-Autostart-enabled") == "false") return false;
  auto exec = desktop::value(text, "Exec");
  if (!exec) return false;
  auto args = desktop::execArgs(*exec);
  if (!args || args->empty()) return false;
  const fs::path prog = programPath(args->front());
  return !prog.empty() && samePlace(prog, exe);
}

// The *.desktop files of the autostart folder (none when the folder does not exist).
Result<std::vector<fs::path>> autostartEntries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return out;
    return fail(fmt::format("otomatik başlatma dizini okunamadı: {}",
                            files::osErrorText("open", dir, ec.value())));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      return fail(fmt::format("otomatik başlatma dizini okunamadı: {}",
                              files::osErrorText("read", dir, ec.value())));
    }
    if (it->path().extension() == ".desktop") out.push_back(it->path());
  }
  return out;
}

// Removes the entries (other than `keep`) that start `exe`.
Status removeEntriesFor(const fs::path& dir, const fs::path& exe, const fs::path& keep) {
  auto entries = autostartEntries(dir);
  if (!entries) return fail(entries.error());
  for (const auto& p : *entries) {
    if (p == keep) continue;
    auto text = files::read(p);
    if (!text || !startsExe(*text, exe)) continue;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return fail(files::osErrorText("remove", p, errno));
    }
  }
  return {};
}

}  // namespace

fs::path InstallDir() {
  const fs::path base = files::xdgBase("XDG_DATA_HOME", ".local/share");
  return base.empty() ? fs::path() : base / "Dovrel";
}

fs::path menuEntryPath() {
  const fs::path base = files::xdgBase("XDG_DATA_HOME", ".local/share");
  return base.empty() ? fs::path() : base / "applications" / entryFileName();
}

fs::path autostartDir() {
  const fs::path base = files::xdgBase("XDG_CONFIG_HOME", ".config");
  return base.empty() ? fs::path() : base / "autostart";
}

bool Installed(const fs::path& exe) {
  const fs::path dir = InstallDir();
  if (dir.empty()) return true;
  fs::path self = exe;
  if (self.empty()) {
    auto running = executablePath();
    if (!running) return true;
    self = *running;
  }
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(self, ec);
  if (ec) resolved = self.lexically_normal();
  if (packageManaged(resolved)) return true;
  return samePlace(resolved.parent_path(), dir);
}

Result<fs::path> InstallCopy(const SelfInstallOptions& opts) {
  const fs::path dir = InstallDir();
  if (dir.empty()) return fail("kurulum dizini bilinmiyor: XDG_DATA_HOME ve HOME boş");
  auto exe = resolvedExe(opts.exe);
  if (!exe) return fail(exe.error());
  if (auto st = files::makeDirs(dir, 0755); !st) return fail(st.error());

  const fs::path target = dir / kInstalledName;
  fs::path old = target;
  old += ".old";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) {
    ::unlink(old.c_str());
    if (::rename(target.c_str(), old.c_str()) != 0) {
      return fail(files::osErrorText("rename", target, errno));
    }
  }
  if (auto st = files::copyFile(*exe, target, 0755); !st) {
    ::rename(old.c_str(), target.c_str());
    return fail(st.error());
  }

  // The menu entry is a convenience: without it the program still runs from the folder.
  std::string icon;
  if (!opts.iconPng.empty()) {
    const fs::path iconPath = dir / "dovrel.png";
    if (files::writeAtomic(iconPath, opts.iconPng, 0644)) icon = iconPath.string();
  }
  if (const fs::path menu = menuEntryPath(); !menu.empty()) {
    auto st = files::makeDirs(menu.parent_path());
    if (st) st = files::writeAtomic(menu, desktop::applicationEntry(target, icon, false), 0644);
    if (!st) log::f("menü girdisi yazılamadı: {}", st.error().text());
  }
  return target;
}

Status SelfInstall(const std::vector<std::string>& extra, const SelfInstallOptions& opts) {
  auto copy = InstallCopy(opts);
  if (!copy) return fail(copy.error());
  return Relaunch(*copy, extra);
}

Status enableAutostart(const fs::path& exe) {
  auto self = resolvedExe(exe);
  if (!self) return fail(self.error());
  const fs::path dir = autostartDir();
  if (dir.empty()) return fail("otomatik başlatma dizini bilinmiyor: XDG_CONFIG_HOME ve HOME boş");
  if (auto st = files::makeDirs(dir); !st) return st;
  const fs::path entry = dir / entryFileName();
  if (auto st = removeEntriesFor(dir, *self, entry); !st) return st;
  return files::writeAtomic(entry, desktop::applicationEntry(*self, "", true), 0644);
}

Status disableAutostart(const fs::path& exe) {
  auto self = resolvedExe(exe);
  if (!self) return fail(self.error());
  const fs::path dir = autostartDir();
  if (dir.empty()) return {};
  return removeEntriesFor(dir, *self, {});
}

Result<bool> autostartEnabled(const fs::path& exe) {
  auto self = resolvedExe(exe);
  if (!self) return fail(self.error());
  const fs::path dir = autostartDir();
  if (dir.empty()) return false;
  auto entries = autostartEntries(dir);
  if (!entries) return fail(entries.error());
  for (const auto& p : *entries) {
    auto text = files::read(p);
    if (text && startsExe(*text, *self)) return true;
  }
  return false;
}

}  // namespace dovrel::updater

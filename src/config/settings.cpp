// Managed settings, learned sites and preferences: the small files beside "config.json".
#include <map>
#include <memory>
#include <mutex>

#include "config/config.hpp"
#include "config/url.hpp"
#include "dovrel/build_settings.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace dovrel::config {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManagedFile = "managed.json";
constexpr std::string_view kLearnedFile = "learned-origins.json";
constexpr std::string_view kPrefsFile = "prefs.json";

using jsonutil::Json;

// One lock per settings file, for the whole process: a read-modify-write of a file must not
// lose a concurrent write of the same file.
std::mutex& fileLock(const fs::path& path) {
  // This mutex guards only the map. Entries are never erased and each mutex has its own
  // allocation, so the returned reference stays valid after the guard is gone.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  // Absolute, normalised paths make "a/../prefs.json" and "prefs.json" share one lock. Symbolic
  // links are not resolved, so a file reached through a link gets a second lock.
  fs::path key = fs::absolute(path, ec);
  if (ec) key = path;
  std::lock_guard guard(mu);
  auto& lock = locks[key.lexically_normal().string()];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

// The parsed file, or null when it is missing, unreadable or not JSON.
Json readLenient(const fs::path& path) {
  auto data = files::read(path);
  if (!data) return nullptr;
  auto doc = jsonutil::parse(*data);
  return doc ? std::move(*doc) : Json(nullptr);
}

Json listOrNull(const std::vector<std::string>& items) {
  return items.empty() ? Json(nullptr) : jsonutil::list(items);
}

// Takes no lock itself: callers hold fileLock for the path, from before any read they build on
// until the write ends. Mode 0600 limits the file to its owner.
Status writeFile(const fs::path& path, const Json& j) {
  return files::writeAtomic(path, jsonutil::pretty(j), 0600);
}

// Each field of the wrong type is left empty; the others are kept.
Managed decodeManaged(const Json& doc) {
  Managed m;
  if (!jsonutil::readField(doc, "local_host", m.LocalHost)) m.LocalHost.clear();
  // Zero is outside the range WithManaged accepts, so an unreadable port keeps the configured
  // Listen address.
  if (!jsonutil::readField(doc, "port", m.Port)) m.Port = 0;
  if (!jsonutil::readField(doc, "update", m.Update)) m.Update.clear();
  (void)jsonutil::readField(doc, "allowed_origins", m.AllowedOrigins);
  (void)jsonutil::readField(doc, "gateways", m.Gateways);
  return m;
}

Json encodeManaged(const Managed& m) {
  jsonutil::Object j;
  j["local_host"] = m.LocalHost;
  j["port"] = m.Port;
  j["update"] = m.Update;
  j["allowed_origins"] = listOrNull(m.AllowedOrigins);
  j["gateways"] = listOrNull(m.Gateways);
  return j;
}

Prefs decodePrefs(const Json& doc) {
  Prefs p;
  if (!jsonutil::readField(doc, "call_on_top", p.CallOnTop)) p.CallOnTop = false;
  if (!jsonutil::readField(doc, "theme", p.Theme)) p.Theme.clear();
  return p;
}

Json encodePrefs(const Prefs& p) {
  jsonutil::Object j;
  j["call_on_top"] = p.CallOnTop;
  if (!p.Theme.empty()) j["theme"] = p.Theme;
  return j;
}

}  // namespace

Managed Config::LoadManaged() const {
  return decodeManaged(readLenient(dir / kManagedFile));
}

Status Config::SaveManaged(const Managed& m) const {
  const fs::path path = dir / kManagedFile;
  std::lock_guard guard(fileLock(path));
  return writeFile(path, encodeManaged(m));
}

// Returns a changed copy and leaves this object alone. A managed value that fails its check is
// dropped without an error.
Config Config::WithManaged(const Managed& m) const {
  Config out = *this;
  if (m.Port >= 1024 && m.Port <= 65535) out.Listen = "127.0.0.1:" + std::to_string(m.Port);
  if (text::asciiLower(m.LocalHost).starts_with("local.")) out.LocalHost = m.LocalHost;
  out.AllowedOrigins = unionOf(AllowedOrigins, m.AllowedOrigins);
  std::vector<std::string> managedGateways;
  for (const auto& g : m.Gateways) {
    if (acceptableGateway(g)) managedGateways.push_back(g);
  }
  out.Gateways = unionOf(unionOf(BuiltinGateways(), Gateways), managedGateways);
  // Read from disk at each call, so an origin stored by AddLearned appears in the next copy, not
  // in those already made.
  out.AllowedOrigins = unionOf(out.AllowedOrigins, LoadLearned());
  return out;
}

std::vector<std::string> Config::LoadLearned() const {
  std::vector<std::string> hosts;
  (void)jsonutil::read(readLenient(dir / kLearnedFile), hosts);
  return hosts;
}

Status Config::AddLearned(std::string_view origin) const {
  const auto u = parseUrl(origin);
  // A bare word or a path parses but has no host, so it is refused here.
  if (!u || u->hostname.empty()) return fail("geçersiz adres: " + text::quote(origin));
  const fs::path path = dir / kLearnedFile;
  std::lock_guard guard(fileLock(path));
  const auto hosts = unionOf(LoadLearned(), {text::asciiLower(u->hostPort)});
  return writeFile(path, jsonutil::list(hosts));
}

Prefs Config::LoadPrefs() const {
  return decodePrefs(readLenient(dir / kPrefsFile));
}

Status Config::SavePrefs(const Prefs& p) const {
  const fs::path path = dir / kPrefsFile;
  std::lock_guard guard(fileLock(path));
  return writeFile(path, encodePrefs(p));
}

// Runs `change` with the file lock held. The mutex is not recursive, so `change` must not call
// SavePrefs or updatePrefs for the same directory.
Status Config::updatePrefs(const std::function<void(Prefs&)>& change) const {
  const fs::path path = dir / kPrefsFile;
  std::lock_guard guard(fileLock(path));
  Prefs p = LoadPrefs();
  change(p);
  return writeFile(path, encodePrefs(p));
}

void Preferences::open(const fs::path& dir) {
  Config c;
  c.dir = dir;
  // Read before mu_ is taken, so get() does not wait for the disk.
  const Prefs read = c.LoadPrefs();
  std::lock_guard lock(mu_);
  dir_ = dir;
  value_ = read;
  stale_ = false;
}

Prefs Preferences::get() const {
  std::lock_guard lock(mu_);
  return value_;
}

// `change` runs under mu_ and must not call back into this object. The file lock is taken after
// mu_; code taking both in the reverse order could deadlock.
Status Preferences::update(const std::function<void(Prefs&)>& change) {
  std::lock_guard lock(mu_);
  Prefs next = value_;
  change(next);
  // After a failed save memory is ahead of the file, so stale_ makes even an unchanged update try
  // the write again.
  if (next == value_ && !stale_) return {};
  // Memory takes the new value first and keeps it when saving fails; the caller learns of the
  // failure from the status.
  value_ = next;
  if (dir_.empty()) return fail("tercihler kaydedilemedi: ayar dizini açılmadı");
  Config c;
  c.dir = dir_;
  auto st = c.SavePrefs(value_);
  stale_ = !st;
  return st;
}

}  // namespace dovrel::config

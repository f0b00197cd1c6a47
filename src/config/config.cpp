/*
 * Builds the settings record from JSON text laid over built-in defaults, checks it, and derives
 * origin and gateway lists from it. Load drives the path: defaults fills a Config, decodeConfig
 * overwrites fields from the file, validate refuses unusable values, and on a first start
 * encodeConfig turns the result back into text for the settings folder. The key names stand in
 * encodeConfig, in kKeys and in the field tables of decodeConfig, so a new setting has to be added
 * to all three. The query methods compute their answer from the record at each call and keep
 * nothing between calls.
 */
#include "config/config.hpp"

#include <algorithm>
#include <set>

#include "config/url.hpp"
#include "dovrel/build_settings.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace dovrel::config {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigFile = "config.json";

// The error for a field of the wrong type, naming the key and the expected kind.
Error typeError(std::string_view key, std::string_view kind) {
  return Error(text::quote(key) + " alanı " + std::string(kind) + " olmalı");
}

// The dir field is left out: Load sets it again from its own argument through defaults.
std::string encodeConfig(const Config& c) {
  jsonutil::Object j;
  j["listen"] = c.Listen;
  j["local_host"] = c.LocalHost;
  j["cert_file"] = c.CertFile;
  j["key_file"] = c.KeyFile;
  j["allowed_origins"] = jsonutil::list(c.AllowedOrigins);
  j["gateways"] = jsonutil::list(c.Gateways);
  return jsonutil::pretty(j);
}

// Entries must be lower case, because decodeConfig lowers a document's key before looking it up
// here. The list only decides what is logged as unknown; the field tables below decide what is
// read.
constexpr std::string_view kKeys[] = {"listen",   "local_host",      "cert_file",
                                      "key_file", "allowed_origins", "gateways"};

// Decodes the document over `c`. The first field of the wrong type stops the decoding; a key
// the record does not have is logged and ignored (an older or newer program's key, or a typo
// the installer should see).
Status decodeConfig(std::string_view data, Config& c) {
  auto doc = jsonutil::parse(data);
  if (!doc) return fail(doc.error());
  // A document that is just null counts as success and leaves the record as it came in.
  if (doc->is_null()) return {};
  if (!doc->is_object()) return fail("JSON nesnesi bekleniyordu");
  for (const auto& member : doc->get_object()) {
    const std::string key(member.key());
    const std::string lower = text::asciiLower(key);
    if (std::ranges::find(kKeys, lower) == std::end(kKeys)) {
      log::f("bilinmeyen ayar yok sayıldı: {}", key);
    }
  }
  struct TextField {
    std::string_view key;
    std::string* out;
  };
  for (const auto& [key, out] : {TextField{"listen", &c.Listen},
                                 {"local_host", &c.LocalHost},
                                 {"cert_file", &c.CertFile},
                                 {"key_file", &c.KeyFile}}) {
    // Fields read before the failing one are already overwritten in c, so a caller must drop the
    // record on error, as Load does.
    if (!jsonutil::readField(*doc, key, *out)) return fail(typeError(key, "metin"));
  }
  struct ListField {
    std::string_view key;
    std::vector<std::string>* out;
  };
  for (const auto& [key, out] :
       {ListField{"allowed_origins", &c.AllowedOrigins}, {"gateways", &c.Gateways}}) {
    if (!jsonutil::readField(*doc, key, *out)) return fail(typeError(key, "metin listesi"));
  }
  return {};
}

}  // namespace

std::vector<std::string> BuiltinGateways() {
  return {build::kGateway1, build::kGateway2};
}

Result<fs::path> Dir() {
  const fs::path base = files::xdgBase("XDG_CONFIG_HOME", ".config");
  if (base.empty()) return fail("ayar dizini bulunamadı: XDG_CONFIG_HOME ve HOME tanımsız");
  return base / "Dovrel";
}

Config defaults(const fs::path& dir) {
  Config c;
  c.Listen = "127.0.0.1:8761";
  c.LocalHost = build::kLocalHost;
  // The path is tidied as text only, without touching the disk: a dir of "/a/./b" gives
  // "/a/b/local.crt".
  c.CertFile = (dir / "local.crt").lexically_normal().string();
  c.KeyFile = (dir / "local.key").lexically_normal().string();
  c.AllowedOrigins = {build::kAllowedOrigin};
  c.Gateways = BuiltinGateways();
  c.dir = dir;
  return c;
}

Result<Config> Load(const fs::path& dir, const fs::path& systemDefault) {
  Config c = defaults(dir);
  const fs::path path = dir / kConfigFile;
  auto data = files::read(path);
  if (data) {
    // A file that exists but cannot be decoded or validated ends the load here. It is neither
    // replaced nor passed over in favour of the defaults.
    if (auto st = decodeConfig(*data, c); !st) {
      return fail(Error::wrap("config.json okunamadı: %w", st.error()));
    }
    if (auto st = c.validate(); !st) return fail(st.error());
    return c;
  }
  // Only a missing file means a first start. Any other read error, such as denied permission, is
  // returned, so defaults never stand in for settings that exist but could not be read.
  if (data.error().errnum != ENOENT) return fail(data.error().error);

  // First start: the machine's default when the IT staff left one, else the built-in one.
  auto machine = files::read(systemDefault);
  if (machine) {
    const std::string name = systemDefault.string();
    // Nothing has been decoded into c on this path yet, so the machine's file is laid over the
    // plain built-in defaults.
    if (auto st = decodeConfig(*machine, c); !st) {
      return fail(Error::wrap(name + " okunamadı: %w", st.error()));
    }
    if (auto st = c.validate(); !st) return fail(Error::wrap(name + ": %w", st.error()));
    log::f("ilk açılış: ayarlar {} dosyasından alındı", name);
  } else if (machine.error().errnum != ENOENT) {
    return fail(machine.error().error);
  } else if (auto st = c.validate(); !st) {
    return fail(st.error());
  }
  // Leave the settings where the user can edit them. The program runs on them even when they
  // cannot be written.
  (void)files::makeDirs(dir, 0700);
  (void)files::writeAtomic(path, encodeConfig(c), 0600);
  // Once the file has been written, later starts take the first branch and no longer consult the
  // machine's default. If the write failed, the next start comes through here again.
  return c;
}

Status Config::validate() const {
  const auto hp = splitHostPort(Listen);
  if (!hp || hp->port.empty()) return fail("listen geçersiz: " + text::quote(Listen));
  if (!isLoopbackIp(hp->host))
    return fail("listen yalnız 127.0.0.1 olabilir: " + text::quote(Listen));
  // An empty gateway list passes; each entry present must be acceptable.
  for (const auto& g : Gateways) {
    if (!acceptableGateway(g)) return fail("gateway adresi https olmalı: " + text::quote(g));
  }
  return {};
}

std::string Config::Port() const {
  const auto hp = splitHostPort(Listen);
  return hp ? hp->port : std::string();
}

std::pair<std::string, std::string> Config::CertPaths() const {
  return {CertFile, KeyFile};
}

bool Config::AllowedGateway(std::string_view base) const {
  const std::string want = text::trimRightAll(base, '/');
  for (const auto& g : Gateways) {
    if (text::trimRightAll(g, '/') == want) return true;
  }
  return false;
}

std::vector<std::string> Config::OriginPatterns() const {
  std::vector<std::string> out = AllowedOrigins;
  for (const auto& g : Gateways) {
    // A gateway without a host names no origin; an empty pattern would admit pages that
    // send no origin host at all.
    if (auto u = parseUrl(g); u && !u->hostname.empty()) out.push_back(u->hostPort);
  }
  return out;
}

std::vector<std::string> Config::InsecureLocalOrigins(const std::vector<std::string>& extra) const {
  std::vector<std::string> out;
  auto consider = [&out](const std::string& raw) {
    const auto u = parseUrl(raw);
    // Loopback http is a secure context already.
    if (!u || u->scheme != "http" || !isPrivate(u->hostname) || isLoopbackIp(u->hostname)) return;
    std::string origin = "http://" + u->hostPort;
    for (const auto& o : out) {
      if (o == origin) return;
    }
    out.push_back(std::move(origin));
  };
  for (const auto& g : Gateways)
    consider(g);
  for (const auto& e : extra)
    consider(e);
  return out;
}

std::vector<std::string> unionOf(const std::vector<std::string>& a,
                                 const std::vector<std::string>& b) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // The order matters: when both lists hold an entry, the spelling from a is kept.
  for (const auto* list : {&a, &b}) {
    for (const auto& entry : *list) {
      std::string value = text::trimRightAll(text::trimSpace(entry), '/');
      if (value.empty() || !seen.insert(text::asciiLower(value)).second) continue;
      out.push_back(std::move(value));
    }
  }
  return out;
}

}  // namespace dovrel::config

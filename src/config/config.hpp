// The configuration: the settings folder, "config.json" read over the built-in defaults, the
// origin and gateway rules derived from it, and the three small settings files beside it
// (managed settings, learned sites, preferences).
//
// A Config is a value. Once published (see current.hpp) nobody changes it; every change builds
// a new record. All read-only operations may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace dovrel::config {

// Settings that the CRM server manages for this installation ("managed.json"). The empty
// record means that nothing is managed. An empty list and an absent one mean the same here;
// both are written as null.
struct Managed {
  std::string LocalHost;                    // "local_host": taken only when it begins with "local."
  std::int64_t Port = 0;                    // "port": taken only in 1024..65535
  std::string Update;                       // "update": "off" stops offering releases
  std::vector<std::string> AllowedOrigins;  // "allowed_origins"
  std::vector<std::string> Gateways;        // "gateways"

  friend bool operator==(const Managed&, const Managed&) = default;
};

// The user's preferences ("prefs.json").
struct Prefs {
  bool CallOnTop = false;  // "call_on_top"
  std::string Theme;       // "theme": "dark", "light" or "system"; left out of the file when empty

  friend bool operator==(const Prefs&, const Prefs&) = default;
};

struct Config {
  std::string Listen;                       // "listen": host:port of the bridge listener
  std::string LocalHost;                    // "local_host": name TLS clients use for the bridge
  std::string CertFile;                     // "cert_file"
  std::string KeyFile;                      // "key_file"
  std::vector<std::string> AllowedOrigins;  // "allowed_origins": origin patterns
  std::vector<std::string> Gateways;        // "gateways": gateway base URLs
  std::filesystem::path dir;                // the settings folder; not part of the file

  friend bool operator==(const Config&, const Config&) = default;

  // The first refused value, with its Turkish message; nothing when the record is usable.
  Status validate() const;

  // The port of Listen as text; empty when Listen is not in host:port form.
  std::string Port() const;
  // (CertFile, KeyFile).
  std::pair<std::string, std::string> CertPaths() const;
  // True when base equals one of Gateways, trailing slashes aside (letter case counts).
  bool AllowedGateway(std::string_view base) const;
  // AllowedOrigins followed by the host part (with port) of every gateway URL that has one.
  std::vector<std::string> OriginPatterns() const;
  // The plain-http origins on private addresses among Gateways and `extra`, loopback aside: the
  // origins that the web engine must be told to treat as secure.
  std::vector<std::string> InsecureLocalOrigins(const std::vector<std::string>& extra = {}) const;

  // Settings files in `dir`. Readers never fail: a missing or malformed file reads as empty,
  // a field of the wrong type as its empty value. Writers replace the file atomically (bits
  // 0600); writers of the same file are serialised within the process.
  Managed LoadManaged() const;
  Status SaveManaged(const Managed& m) const;
  // A new record: this one with `m` and the learned sites merged in. Changes no file.
  Config WithManaged(const Managed& m) const;

  std::vector<std::string> LoadLearned() const;
  // Adds the host (with port) of the URL `origin`, in lower case, to the learned sites.
  Status AddLearned(std::string_view origin) const;

  Prefs LoadPrefs() const;
  Status SavePrefs(const Prefs& p) const;
  // Reads the stored preferences, lets `change` alter them and writes them back, with no other
  // preference write of this process in between.
  Status updatePrefs(const std::function<void(Prefs&)>& change) const;
};

// The preferences of one run: read once from "prefs.json" of a settings folder, then held in
// memory. Every change is made under one lock and written back under it; a change that cannot
// be written still holds for the run (and the next change writes it again). Before open() it
// holds the defaults and writes nothing.
class Preferences {
 public:
  // Reads the folder's preferences; they replace what was held.
  void open(const std::filesystem::path& dir);
  Prefs get() const;
  // Applies `change` and writes the result when it differs from what the file holds; gives the
  // error of that write.
  Status update(const std::function<void(Prefs&)>& change);

 private:
  mutable std::mutex mu_;
  std::filesystem::path dir_;
  Prefs value_;
  bool stale_ = false;  // the file does not hold value_ (a write failed)
};

// The gateways built into the program; always first in the current configuration.
std::vector<std::string> BuiltinGateways();

// The settings folder: $XDG_CONFIG_HOME/Dovrel when that variable holds an absolute path,
// else $HOME/.config/Dovrel. Fails only when neither is usable.
Result<std::filesystem::path> Dir();

// The built-in configuration for the settings folder `dir`.
Config defaults(const std::filesystem::path& dir);

// The machine-wide default that IT staff may place for every user of the machine.
inline constexpr const char* kSystemConfig = "/etc/dovrel/config.json";

// Reads "config.json" in `dir` over the defaults and validates the result; every key it does not
// know is logged once and ignored. A missing file is written (failures to do so are ignored)
// from the machine-wide default `systemDefault` when that file exists, read and validated as
// "config.json" is (its errors name it), else with the built-in defaults.
Result<Config> Load(const std::filesystem::path& dir,
                    const std::filesystem::path& systemDefault = kSystemConfig);

// True for IPv4/IPv6 address literals in a private range or the loopback range.
bool isPrivate(std::string_view host);

// The rule for a gateway address: https, or http on a private or loopback address.
bool acceptableGateway(std::string_view url);

// The ordered merge of two lists of URLs or host patterns: entries trimmed of white space and
// trailing slashes, empty ones dropped, duplicates (ignoring letter case) dropped, the first
// written form kept.
std::vector<std::string> unionOf(const std::vector<std::string>& a,
                                 const std::vector<std::string>& b);

}  // namespace dovrel::config

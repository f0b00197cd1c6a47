// The settings files on arbitrary bytes: "config.json" through Load, and the managed settings
// and preferences through their lenient readers. A configuration that loads is usable, stays
// usable whatever the server's managed settings say, and what the program writes back reads
// back the same.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common.hpp"
#include "config/config.hpp"

namespace {

using namespace dovrel;
using dovrel::fuzz::check;
namespace fs = std::filesystem;

const fs::path& dir();

struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(dir(), ec);
  }
};

const fs::path& dir() {
  static const fs::path d = [] {
    // In memory where possible: the writers sync every file to disk.
    const fs::path root =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (root / "dovrel-fuzz-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    return fs::path(tmpl);
  }();
  return d;
}

void put(const char* name, std::string_view bytes) {
  std::ofstream f(dir() / name, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Cleanup cleanup;
  const auto in = fuzz::bytes(data, size);
  put("config.json", in);
  put("managed.json", in);
  put("prefs.json", in);
  put("learned-origins.json", in);

  auto cfg = config::Load(dir());
  if (cfg) {
    check(cfg->validate().has_value(), "Load gave a configuration that does not validate");
    auto again = config::Load(dir());
    check(again && *again == *cfg, "Load is not repeatable");
    (void)cfg->OriginPatterns();
    (void)cfg->InsecureLocalOrigins();
    (void)cfg->AllowedGateway("https://gw.example.com/chat-gateway");
  }
  const config::Config base = cfg ? *cfg : config::defaults(dir());

  const config::Managed m = base.LoadManaged();
  const config::Config merged = base.WithManaged(m);
  check(merged.validate().has_value(), "managed settings made the configuration unusable");
  (void)merged.OriginPatterns();

  const config::Prefs p = base.LoadPrefs();
  if (base.SaveManaged(m)) {
    check(base.LoadManaged() == m, "managed settings do not read back as written");
  }
  if (base.SavePrefs(p)) {
    check(base.LoadPrefs() == p, "preferences do not read back as written");
  }
  return 0;
}

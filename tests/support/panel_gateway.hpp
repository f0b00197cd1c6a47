// What the tests of the real program with a saved session share: the session's gateway, whose
// panel page is empty (the test's own connection stands in for the page's script), the
// program's log and a shell command's status.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/program.hpp"
#include "support/support.hpp"

namespace dovrel::testkit {

// The answers of sessionGateway: nothing new in its manifest, a page code, an empty panel page.
struct PanelGateway {
  HttpServer server{sessionGateway};
};

inline std::string programLog() {
  return readText(configHome() / "Dovrel" / "dovrel.log");
}

// The page key that the program gives its own pages, read from their addresses as the engine's
// remote debugging on `debugPort` lists them; empty when none has one within a minute.
inline std::string pageKeyOf(int debugPort) {
  std::string key;
  waitFor(
      [&] {
        for (const auto& [url, ws] : debugPages(debugPort)) {
          const auto at = url.find("key=");
          if (at == std::string::npos) continue;
          key = url.substr(at + 4, url.find('&', at) - at - 4);
          return true;
        }
        return false;
      },
      std::chrono::seconds(60));
  return key;
}

// A shell command's exit status.
inline int shellStatus(const std::string& cmd) {
  return std::atoi(run(cmd + " >/dev/null 2>&1; echo $?").c_str());
}

}  // namespace dovrel::testkit

// The program's start-up: flags, settings folder, log, configuration, certificate, page key,
// windows, tray, hooks, saved session, background tasks, then the shell's event loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop.hpp"
#include "app/local_server.hpp"
#include "app/shell.hpp"

namespace dovrel::app {

// What start-up takes from the operating system, replaceable for tests and tools. Empty
// fields take the real operation.
struct Deps {
  // The settings folder instead of Dir().
  std::optional<std::filesystem::path> configDir;
  // The listen address instead of the configuration's.
  std::optional<std::string> listen;
  // The page key instead of a random one.
  std::optional<std::string> pageKey;
  // The certificate pair instead of the configuration's paths.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> certPaths;
  // The bridge's waits and limits (its onListening is replaced when onListening is given).
  BridgeOptions bridge;
  // Called once the listener is bound, with its address, its port and the page key.
  std::function<void(const std::string& listen, std::uint16_t port, const std::string& pageKey)>
      onListening;
  // The operations taken from outside (gateway, credential store, installation).
  std::optional<Ops> ops;
  // Called with the hooks before the hub gets them (bridge-host reports every call).
  std::function<void(bridge::Hooks&)> decorateHooks;
  // Arguments a restart passes to the new process after "--wait-pid" and this process's id
  // (a tool run keeps its settings folder and flags across a restart; the program needs none).
  std::vector<std::string> relaunchArgs;
  // The version text and the release public key instead of the build's (a program built from
  // the same libraries for an end-to-end run carries its own).
  std::optional<std::string> version;
  std::optional<std::string> releaseKey;
  // The periodic sync's interval instead of the product's (a test program shortens it).
  std::optional<std::chrono::milliseconds> syncPeriod;
};

// The engine's argument that gives the pages a dark preference (prefers-color-scheme: dark).
inline constexpr const char* kDarkPagesArg = "--force-dark-mode";

// The browser arguments: the four fixed ones, then the insecure origins made secure.
std::vector<std::string> browserArgs(const std::vector<std::string>& insecureOrigins);

// Runs the program on `shell` and gives the process's exit status. `argv` is the whole
// command line, the program name first.
int runDesktop(const std::vector<std::string>& argv, Shell& shell, const Deps& deps = {});

}  // namespace dovrel::app

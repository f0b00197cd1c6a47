// A credential store that keeps its one secret in memory: the saved session of a tool run, which
// never touches the desktop's own, and of the tests.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "session/store.hpp"

namespace dovrel::headless {

// One secret held in memory. Its calls may come from any thread; a test that reads or sets
// `secret` directly does so while nothing else calls it.
struct MemoryStore : session::Backend {
  std::optional<std::string> secret;

  Result<std::optional<std::string>> read() override {
    std::lock_guard lock(mu_);
    return secret;
  }
  Status write(const std::string& s) override {
    std::lock_guard lock(mu_);
    secret = s;
    return {};
  }
  Status remove() override {
    std::lock_guard lock(mu_);
    secret.reset();
    return {};
  }

 private:
  std::mutex mu_;
};

}  // namespace dovrel::headless

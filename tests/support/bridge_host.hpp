// The bridge host (tools/bridge-host) as a process of a test's own, its standard output read
// line by line: the one way the C++ tests start it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/json.hpp"

namespace dovrel::testkit {

class BridgeHost {
 public:
  // Starts `bin` with `args` (after its name). Its standard error goes to `stderrFile`.
  BridgeHost(const std::string& bin, const std::vector<std::string>& args,
             std::filesystem::path stderrFile);
  // Stops it with SIGTERM (unless it has ended) and waits for it and its output.
  ~BridgeHost();
  BridgeHost(const BridgeHost&) = delete;
  BridgeHost& operator=(const BridgeHost&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until the process ends by itself; its wait status.
  int wait();

  // The first output line that is JSON and satisfies `pred`, waiting up to `timeout`.
  std::optional<Json> waitLine(
      const std::function<bool(const Json&)>& pred,
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every printed call of hook `name`.
  std::vector<Json> hooks(const std::string& name);
  // Its standard output and standard error so far, for a failure's message.
  std::string diagnostics();

 private:
  std::filesystem::path stderrFile_;
  pid_t pid_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace dovrel::testkit

/*
 * Spawns a child process with its standard output on a pipe and gathers that output, line by line,
 * on a background thread. The thread appends to lines_ under mu_ and signals cv_, while waitLine,
 * hooks and diagnostics search the same list under the same lock. Lines are never removed, so a
 * query also sees what was printed before it was called.
 */
#include "support/bridge_host.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/support.hpp"

extern char** environ;

namespace dovrel::testkit {

using json = Json;

BridgeHost::BridgeHost(const std::string& bin, const std::vector<std::string>& args,
                       std::filesystem::path stderrFile)
    : stderrFile_(std::move(stderrFile)) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy on descriptor 1 loses close-on-exec, so it survives into the child while both
  // original pipe ends close there.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, stderrFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> all = {bin};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("bridge-host could not be started");
  }
  reader_ = std::thread([this, fd = out[0]] {
    std::string buf;
    char tmp[4096];
    ssize_t n;
    while ((n = ::read(fd, tmp, sizeof tmp)) > 0) {
      buf.append(tmp, static_cast<std::size_t>(n));
      std::size_t nl;
      // One read may bring several lines or part of one: "a\nb" stores "a" and keeps "b" in buf
      // until its newline comes.
      while ((nl = buf.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(buf.substr(0, nl));
        buf.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    ::close(fd);
  });
}

BridgeHost::~BridgeHost() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // A successor it started (a restart) holds the output too: the reader ends with the last.
  reader_.join();
}

int BridgeHost::wait() {
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // The process has been reaped and its number may be reused, so zero keeps the destructor from
  // signalling it.
  pid_ = 0;
  return status;
}

std::optional<json> BridgeHost::waitLine(const std::function<bool(const json&)>& pred,
                                         std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<json> found;
  // The check runs before the first wait and again after each wake, from the oldest line on. It
  // holds mu_, so pred must not call waitLine, hooks or diagnostics.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      auto j = tryParse(l);
      if (j && pred(*j)) {
        found = std::move(j);
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<json> BridgeHost::hooks(const std::string& name) {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  for (const auto& l : lines_) {
    auto j = tryParse(l);
    if (j && text(*j, "hook") == name) out.push_back(std::move(*j));
  }
  return out;
}

std::string BridgeHost::diagnostics() {
  std::lock_guard lock(mu_);
  std::string s = "stdout:\n";
  for (const auto& l : lines_)
    s += l + "\n";
  return s + "stderr:\n" + readText(stderrFile_);
}

}  // namespace dovrel::testkit

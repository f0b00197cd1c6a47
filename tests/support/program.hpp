// Helpers of the tests that run the real program on a desktop of its own: the bridge's answer,
// the program's windows on the display, and a child's exit status.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/support.hpp"
#include "support/wsclient.hpp"

namespace dovrel::testkit {

// The answers of a saved session's gateway: nothing new in its manifest, a page code, and an
// empty panel page.
inline HttpReply sessionGateway(const HttpRequest& r) {
  HttpReply reply;
  if (r.target == "/embed/desktop/manifest") {
    reply.body = R"({"status":"success","data":{"config":null,"cert":null}})";
  } else if (r.target == "/embed/desktop/code") {
    reply.body = R"({"status":"success","data":{"code":"sayfa"}})";
  } else if (r.target.starts_with("/embed/desktop.html")) {
    reply.contentType = "text/html";
    reply.body = "<!doctype html><title>panel</title>";
  } else {
    reply.status = 404;
    reply.body = R"({"status":"error","data":null})";
  }
  return reply;
}

// The first line of the bridge's answer to GET / on 127.0.0.1:8761, or empty.
inline std::string bridgeRoot() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8761);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) out.assign(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out.substr(0, out.find("\r\n"));
}

// The program's visible windows: the panel, a shown call window, the install question.
inline int windowCount() {
  const std::string out = run("xdotool search --onlyvisible --name '^Dovrel' 2>/dev/null");
  return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

// Waits for the process's exit status, up to `timeout`; -1 when it is still running.
inline int waitExit(pid_t pid, std::chrono::milliseconds timeout) {
  int status = -1;
  waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
  return status == -1 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#ifdef DOVREL_BIN
// Starts the program with more environment and the arguments `args`; its standard error goes
// to `errFile` when given.
inline pid_t spawn(const std::vector<std::pair<std::string, std::string>>& env,
                   const std::filesystem::path& errFile = {}, std::vector<std::string> args = {}) {
  std::vector<char*> argv{const_cast<char*>(DOVREL_BIN)};
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env)
      ::setenv(k.c_str(), v.c_str(), 1);
    if (!errFile.empty()) {
      const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    }
    ::execv(DOVREL_BIN, argv.data());
    ::_exit(127);
  }
  return pid;
}
#endif

// A started program that a failed assertion does not leave running.
struct Running {
  pid_t pid;
  bool reaped = false;
  explicit Running(pid_t p) : pid(p) {}
  ~Running() {
    if (reaped) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  int waitExit(std::chrono::milliseconds timeout) {
    const int status = testkit::waitExit(pid, timeout);
    reaped = status != -1;
    return status;
  }
};

// The pages of the program's windows that the engine's remote debugging lists, as "url
// webSocketDebuggerUrl" pairs.
inline std::vector<std::pair<std::string, std::string>> debugPages(int port) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string body = run("curl -s --max-time 5 http://127.0.0.1:" + std::to_string(port) +
                               "/json/list 2>/dev/null");
  const auto list = parse(body);
  if (!list.is_array()) return out;
  for (const auto& p : list.get_array())
    if (has(p, "url") && has(p, "webSocketDebuggerUrl"))
      out.emplace_back(text(p, "url"), text(p, "webSocketDebuggerUrl"));
  return out;
}

// Evaluates `expr` in the first listed page whose URL starts with `prefix`; its value as JSON
// text, or empty.
inline std::string evalIn(int port, const std::string& prefix, const std::string& expr) {
  for (const auto& [url, ws] : debugPages(port)) {
    if (!url.starts_with(prefix)) continue;
    const auto path = ws.find('/', ws.find("//") + 2);
    WsClient c;
    if (path == std::string::npos ||
        !c.open(static_cast<std::uint16_t>(port), "http://127.0.0.1", 0, ws.substr(path)))
      return {};
    c.send({{"id", 1},
            {"method", "Runtime.evaluate"},
            {"params", {{"expression", expr}, {"returnByValue", true}}}});
    for (int i = 0; i < 50; ++i) {
      auto m = c.recv(std::chrono::seconds(10));
      if (!m) return {};
      if (member(*m, "id") == 1) {
        const auto& r = member(member(*m, "result"), "result");
        return has(r, "value") ? dump(member(r, "value")) : std::string();
      }
    }
  }
  return {};
}

// What /proc/PID/stat tells of a process: its parent, and the processor time it used in clock
// ticks (user and system).
struct ProcStat {
  pid_t parent = 0;
  unsigned long long ticks = 0;
};
inline std::optional<ProcStat> procStat(pid_t pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');  // the name in parentheses may hold anything
  ProcStat out;
  unsigned long long user = 0, system = 0;
  if (close == std::string::npos ||
      std::sscanf(stat.c_str() + close + 1, " %*c %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %llu",
                  &out.parent, &user, &system) != 3)
    return std::nullopt;
  out.ticks = user + system;
  return out;
}

// The processes below `root`: its children, theirs and so on.
inline std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, parent)
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
      continue;
    const pid_t pid = std::stoi(name);
    if (const auto st = procStat(pid)) parents.emplace_back(pid, st->parent);
  }
  std::vector<pid_t> below{root};
  for (size_t i = 0; i < below.size(); ++i)
    for (const auto& [pid, parent] : parents)
      if (parent == below[i]) below.push_back(pid);
  below.erase(below.begin());
  return below;
}

// Those of them whose command line holds `arg`, such as the web engine's page processes
// ("--type=renderer").
inline std::vector<pid_t> descendantsWith(pid_t root, const std::string& arg) {
  std::vector<pid_t> out;
  for (const pid_t pid : descendants(root)) {
    std::string cmd = readText("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(arg) != std::string::npos) out.push_back(pid);
  }
  return out;
}

// The processor time that `root` and the processes below it used, in clock ticks.
inline unsigned long long treeTicks(pid_t root) {
  unsigned long long sum = 0;
  for (const pid_t pid : descendants(root))
    if (const auto st = procStat(pid)) sum += st->ticks;
  if (const auto st = procStat(root)) sum += st->ticks;
  return sum;
}

// Why the process `pid` runs outside the web engine's sandbox, or empty when it is inside it:
// a seccomp filter (mode 2) and user and pid namespaces of its own.
inline std::string outsideSandbox(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const std::string status = readText(dir + "/status");
  if (status.find("\nSeccomp:\t2\n") == std::string::npos) return "no seccomp filter";
  const auto nspid = status.find("\nNSpid:");
  if (nspid == std::string::npos ||
      status.substr(nspid + 1, status.find('\n', nspid + 1) - nspid - 1).find('\t', 7) ==
          std::string::npos)
    return "no pid namespace of its own";
  // The map of the user namespace (readable by anyone, unlike the namespace's link).
  const std::string map = readText(dir + "/uid_map");
  if (map.empty() || map == readText("/proc/self/uid_map")) return "no user namespace of its own";
  return {};
}

inline std::filesystem::path configHome() {
  return std::getenv("XDG_CONFIG_HOME");
}

// The settings folder's mark of a declined installation: without it the program asks at start
// whether to install itself, in a window of its own that appears at a moment of its choosing.
struct InstallDeclined {
  std::filesystem::path mark = configHome() / "Dovrel" / "install.declined";
  InstallDeclined() {
    std::filesystem::create_directories(mark.parent_path());
    std::filesystem::permissions(mark.parent_path(),
                                 std::filesystem::perms::owner_all);  // as the program makes it
    writeText(mark, "");
  }
  ~InstallDeclined() { std::filesystem::remove(mark); }
};

}  // namespace dovrel::testkit

// Release checks and downloads: the cost of verifying a signed release, and the speed and
// memory of a download from a local HTTP server, against reading the whole answer into memory.
// Counters: MiB/s, and the growth of the process's peak resident memory during one download.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "dist/release.hpp"
#include "dist/signing.hpp"
#include "http/client.hpp"
#include "support/support.hpp"

namespace dovrel {
namespace {

// Peak resident memory in KiB since the last reset.
long peakKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
  }
  return 0;
}
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
  }
  return 0;
}
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_Verify(benchmark::State& state) {
  const testkit::ReleaseSigner signer;
  const dist::Release r = signer.release("1.2.3", "https://dl.example.net/x", "payload");
  for (auto _ : state)
    benchmark::DoNotOptimize(r.Verify(signer.pub()));
}
BENCHMARK(BM_Verify);

// A server in a child process (so that its memory is not counted here) that answers every
// request with `size` bytes.
struct Served {
  explicit Served(std::size_t size) : body(size, 'x') {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      testkit::HttpServer server([this](const testkit::HttpRequest&) {
        testkit::HttpReply r;
        r.contentType = "application/octet-stream";
        r.body = body;
        return r;
      });
      const int port = server.port();
      (void)!::write(fds[1], &port, sizeof port);
      ::pause();
      ::_exit(0);
    }
    int port = 0;
    (void)!::read(fds[0], &port, sizeof port);
    ::close(fds[0]);
    ::close(fds[1]);
    url = "http://127.0.0.1:" + std::to_string(port);
  }
  ~Served() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::string body;
  pid_t pid = 0;
  std::string url;
};

void BM_Download(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  Served s(size);
  const testkit::ReleaseSigner signer;
  const dist::Release r = signer.release("1.2.3", s.url + "/x", s.body);
  testkit::TempDir dir;
  long growth = 0;
  for (auto _ : state) {
    const long before = rssKiB();
    resetPeak();
    auto path = dist::Download(Context(), r, signer.pub(), dir.path());
    growth = std::max(growth, peakKiB() - before);
    if (!path) state.SkipWithError(path.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
}
BENCHMARK(BM_Download)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes read whole into memory: what the download avoids.
void BM_WholeBody(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  Served s(size);
  long growth = 0;
  for (auto _ : state) {
    const long before = rssKiB();
    resetPeak();
    http::Request req;
    req.method = "GET";
    req.url = s.url + "/x";
    req.maxBody = size + 1;
    auto resp = http::send(Context(), req);
    growth = std::max(growth, peakKiB() - before);
    if (!resp) state.SkipWithError(resp.error().text().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["peak_growth_MiB"] = static_cast<double>(growth) / 1024.0;
}
BENCHMARK(BM_WholeBody)->Arg(16)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace dovrel

BENCHMARK_MAIN();

// The hub's cost per message: a call command routed from a call window to the panel page, a
// status snapshot fanned out to many tabs, the same routing from several threads at once (one
// lock for the whole hub), and the link check. Connections discard what they are sent, so the
// figures are the hub's own work.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge/hub.hpp"
#include "support/doubles.hpp"

namespace dovrel::bridge {
namespace {

const std::string kKey(64, 'a');

using NullConn = testkit::PageConn;

struct Setup {
  std::unique_ptr<Hub> hub = NewHub(kKey, Hooks{});
  ConnPtr page = std::make_shared<NullConn>();
  std::vector<ConnPtr> popups, tabs;

  Setup(int nPopups, int nTabs) {
    hub->ConnectFrom(page, "https://crm.example.com", true);
    hub->Handle(Context(), page, Msg{{"t", "page"}, {"key", kKey}});
    for (int i = 0; i < nPopups; ++i) {
      popups.push_back(std::make_shared<NullConn>());
      hub->ConnectFrom(popups.back(), "dovrel://localhost", false);
      hub->Handle(Context(), popups.back(), Msg{{"t", "popup"}, {"key", kKey}});
    }
    for (int i = 0; i < nTabs; ++i) {
      tabs.push_back(std::make_shared<NullConn>());
      hub->ConnectFrom(tabs.back(), "https://crm.example.com", true);
    }
  }
};

const Msg kDial{{"t", "call_cmd"}, {"action", "dial"},
                {"id", "c1"},      {"number", "+90 (532) 123-45-67"},
                {"name", "Ayşe"},  {"line", "2"}};

void BM_CallCommand(benchmark::State& state) {
  Setup s(1, 0);
  for (auto _ : state)
    s.hub->Handle(Context(), s.popups[0], kDial);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallCommand);

void BM_ShellToTabs(benchmark::State& state) {
  Setup s(0, static_cast<int>(state.range(0)));
  const Msg shell{{"t", "shell"},
                  {"status", "online"},
                  {"badges", {{"chats", 3}, {"phone", 1}}},
                  {"ringing", 1},
                  {"in_call", true}};
  for (auto _ : state)
    s.hub->Handle(Context(), s.page, shell);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShellToTabs)->Arg(1)->Arg(10)->Arg(100);

// Several call windows sending at once: every message takes the hub's lock to find the page.
void BM_CallCommandThreads(benchmark::State& state) {
  static Setup shared(8, 10);
  const ConnPtr from = shared.popups[static_cast<std::size_t>(state.thread_index()) % 8];
  for (auto _ : state)
    shared.hub->Handle(Context(), from, kDial);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallCommandThreads)->ThreadRange(1, 4)->UseRealTime();

void BM_ExternalURL(benchmark::State& state) {
  const std::string url =
      "https://crm.example.com/musteri/1234/kayitlar?sayfa=2&sirala=tarih#son-gorusme";
  for (auto _ : state)
    benchmark::DoNotOptimize(ExternalURL(url));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(url.size()));
}
BENCHMARK(BM_ExternalURL);

}  // namespace
}  // namespace dovrel::bridge

BENCHMARK_MAIN();

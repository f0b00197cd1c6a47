// One call state as the panel sends it (421 bytes), read and written: by the program's message
// reader and writer, and by the JSON library alone (with its default memory and with a
// monotonic resource on a stack buffer).
#include <benchmark/benchmark.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <string>

#include "util/json.hpp"

namespace {

using namespace dovrel;

// The adjacent raw literals join into one JSON text, so a break between them may fall anywhere
// except inside a token's escape or delimiter. size() counts UTF-8 bytes, so a letter such as ş
// adds two.
const std::string kCallState =
    R"({"t":"call_state","calls":[{"id":"c-1765700000-1","kind":"ringing","name":"Ayşe Yılmazoğlu",)"
    R"("number":"+9053211122334","line":"102","since":1765700000,"dir":"in","muted":false,)"
    R"("held":false},{"id":"c-1765699000-7","kind":"active","name":"Mehmet Öztürk",)"
    R"("number":"+902124445566","line":"1","since":1765699000,"dir":"out","muted":true,)"
    R"("held":false}],"muted":false,"pc":true,"dial":true,"error":"","ringing":1,"active":1})";

void readMessage(benchmark::State& state) {
  for (auto _ : state) {
    // The result lives for one iteration, so freeing it is timed along with reading.
    auto m = jsonutil::readDocument(kCallState, 10000);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kCallState.size()));
}
BENCHMARK(readMessage);

void libraryParse(benchmark::State& state) {
  for (auto _ : state) {
    boost::json::error_code ec;
    auto v = boost::json::parse(kCallState, ec);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kCallState.size()));
}
BENCHMARK(libraryParse);

void libraryParseMonotonic(benchmark::State& state) {
  unsigned char buf[4096];
  for (auto _ : state) {
    // Built anew each pass, so allocation starts again at the front of buf; if the 4096 bytes run
    // out, the resource goes on to the heap. It must be declared before v, whose memory it holds
    // and which is destroyed first.
    boost::json::monotonic_resource mr(buf, sizeof buf);
    boost::json::error_code ec;
    auto v = boost::json::parse(kCallState, ec, &mr);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kCallState.size()));
}
BENCHMARK(libraryParseMonotonic);

void writeMessage(benchmark::State& state) {
  // Read once before the loop, so only writing is timed.
  const auto m = jsonutil::readDocument(kCallState, 10000).value();
  for (auto _ : state) {
    std::string out;
    // Room for a text of about 421 bytes without regrowth; this one allocation is part of each
    // timed pass.
    out.reserve(512);
    jsonutil::messageTo(out, m);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(writeMessage);

void librarySerialize(benchmark::State& state) {
  // The same value as in writeMessage, so the two differ only in the writer and its output string.
  const auto m = jsonutil::readDocument(kCallState, 10000).value();
  for (auto _ : state) {
    auto out = boost::json::serialize(m);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(librarySerialize);

}  // namespace

BENCHMARK_MAIN();

// Cost of the bridge's polls on a full-size mailbox: status.json and a market.json with m1..d1 at
// 1000 bars each, recent ticks and symbol rules (about 0.9 MB). Each read is measured twice: a poll
// that finds the file unchanged, and one that meets a newly written file. The raw simdjson parse of
// the same text is the floor; the nlohmann DOM parse is what a plain JSON read would cost.

#include <stdlib.h>

#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include "brightloom/base/json_file.h"
#include "brightloom/bridge/bridge.h"
#include "market_fixture.h"
#include "raw_parse_floor.h"

namespace {
using brightloom::Json;
namespace fs = std::filesystem;

using bench_fixture::market_text;
using bench_fixture::status_text;

// A temporary mailbox with a bridge bound to it and both files written.
struct Mailbox {
  fs::path folder;
  std::unique_ptr<brightloom::Mt5Bridge> bridge;
  std::string status;
  std::string market;

  Mailbox() {
    std::string pattern = (fs::temp_directory_path() / "qmbench-XXXXXX").string();
    folder = ::mkdtemp(pattern.data());
    brightloom::BridgeOptions options;
    options.common_files_dir = folder;
    bridge = std::make_unique<brightloom::Mt5Bridge>("C:\\Bench\\MetaQuotes\\Terminal\\ABC", options);
    status = status_text(bridge->terminal_id());
    market = market_text(bridge->terminal_id());
    write_status();
    write_market();
  }
  ~Mailbox() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  void write_status() const { brightloom::write_file_atomic(bridge->paths().status, status); }
  void write_market() const { brightloom::write_file_atomic(bridge->paths().market, market); }
};

void BM_ReadStateUnchanged(benchmark::State& state) {
  Mailbox mailbox;
  for (auto _ : state) benchmark::DoNotOptimize(mailbox.bridge->read_state());
}
BENCHMARK(BM_ReadStateUnchanged);

void BM_ReadStateNewFile(benchmark::State& state) {
  Mailbox mailbox;
  for (auto _ : state) {
    state.PauseTiming();
    mailbox.write_status();
    state.ResumeTiming();
    benchmark::DoNotOptimize(mailbox.bridge->read_state());
  }
}
// The paused write of every iteration costs far more than the read: a short run keeps the program
// within a minute.
BENCHMARK(BM_ReadStateNewFile)->MinTime(0.05);

void BM_ReadMarketUnchanged(benchmark::State& state) {
  Mailbox mailbox;
  if (!mailbox.bridge->read_market()) state.SkipWithError("no market");
  for (auto _ : state) benchmark::DoNotOptimize(mailbox.bridge->read_market());
  state.counters["file_bytes"] = static_cast<double>(mailbox.market.size());
}
BENCHMARK(BM_ReadMarketUnchanged)->Unit(benchmark::kMicrosecond);

void BM_ReadMarketNewFile(benchmark::State& state) {
  Mailbox mailbox;
  for (auto _ : state) {
    state.PauseTiming();
    mailbox.write_market();
    state.ResumeTiming();
    auto snapshot = mailbox.bridge->read_market();
    if (!snapshot) state.SkipWithError("no market");
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["file_bytes"] = static_cast<double>(mailbox.market.size());
}
BENCHMARK(BM_ReadMarketNewFile)->Unit(benchmark::kMicrosecond);

void BM_MarketParserInMemory(benchmark::State& state) {
  Mailbox mailbox;
  brightloom::MarketParser parser;
  for (auto _ : state) benchmark::DoNotOptimize(parser.parse(mailbox.market));
}
BENCHMARK(BM_MarketParserInMemory)->Unit(benchmark::kMicrosecond);

void BM_SimdjsonRawParse(benchmark::State& state) { bench_fixture::raw_parse_floor(state, Mailbox().market); }
BENCHMARK(BM_SimdjsonRawParse)->Unit(benchmark::kMicrosecond);

void BM_NlohmannDomParse(benchmark::State& state) {
  Mailbox mailbox;
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(mailbox.market));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mailbox.market.size()));
}
BENCHMARK(BM_NlohmannDomParse)->Unit(benchmark::kMicrosecond);

}  // namespace

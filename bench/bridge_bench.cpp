// Cost of the bridge's polls on a full-size mailbox: status.json and a market.json with m1..d1 at
// 1000 bars each, recent ticks and symbol rules (about 0.9 MB). Each read is measured twice: a poll
// that finds the file unchanged, and one that meets a newly written file. The raw simdjson parse of
// the same text is the floor; the nlohmann DOM parse is what a plain JSON read would cost.

#include <simdjson.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>

#include "brightloom/base/json_file.h"
#include "brightloom/bridge/bridge.h"

namespace {
using brightloom::Json;
namespace fs = std::filesystem;

constexpr int kBarsPerFrame = 1000;

double now_seconds() { return brightloom::epoch_seconds(brightloom::system_clock().now()); }

Json bar_list(std::int64_t newest_utc, int period, std::int64_t broker_offset) {
  Json rows = Json::array();
  double price = 2350.0;
  for (int i = kBarsPerFrame - 1; i >= 0; --i) {
    const double swing = std::sin(i * 0.37) * 1.7 + std::cos(i * 0.11) * 0.9;
    const double open = std::round(price * 100) / 100;
    const double close = std::round((open + swing * 0.4) * 100) / 100;
    rows.push_back(Json{{"time", newest_utc - static_cast<std::int64_t>(i) * period + broker_offset},
                        {"open", open},
                        {"high", std::round((std::max(open, close) + 0.37) * 100) / 100},
                        {"low", std::round((std::min(open, close) - 0.41) * 100) / 100},
                        {"close", close},
                        {"volume", 120 + (i * 37) % 900},
                        {"tick_volume", 120 + (i * 37) % 900},
                        {"real_volume", 0},
                        {"spread", 16 + i % 9}});
    price = close;
  }
  return rows;
}

std::string market_text(const std::string& terminal_id) {
  const auto now = static_cast<std::int64_t>(now_seconds());
  const std::int64_t offset = 7200;
  Json market = {{"terminal_id", terminal_id}, {"bridge_session", "bench-session"}, {"login", "51001"},
                 {"server", "Demo-Server"},    {"symbol", "XAUUSDc"},             {"bid", 2350.11},
                 {"ask", 2350.31},             {"timestamp", now},                {"broker_utc_offset_seconds", offset}};
  const std::pair<const char*, int> frames[] = {{"m1", 60},     {"m5", 300},     {"m15", 900},
                                                {"h1", 3600},   {"h4", 14400},   {"d1", 86400}};
  for (const auto& [key, period] : frames) market[key] = bar_list((now - 20) / period * period, period, offset);
  market["symbol_rules"] = Json{{"point", 0.01},          {"tick_size", 0.01},        {"digits", 2},
                                {"stops_level_points", 10}, {"freeze_level_points", 0}, {"volume_min", 0.01},
                                {"volume_step", 0.01},      {"volume_max", 100.0},      {"tick_value", 0.01},
                                {"tick_value_loss", 0.01},  {"calculated_tick_loss", 0.01}, {"contract_size", 100.0},
                                {"spread_points", 20}};
  Json ticks = Json::array();
  for (int i = 0; i < 1000; ++i) {
    ticks.push_back(Json{{"time_msc", (now + offset) * 1000 - (999 - i) * 150}, {"bid", 2350.11}, {"ask", 2350.31}});
  }
  market["recent_ticks"] = std::move(ticks);
  market["tick_age_seconds"] = 0.15;
  return brightloom::loose::dump(market, brightloom::loose::kCompact);
}

std::string status_text(const std::string& terminal_id) {
  Json status = {{"terminal_id", terminal_id},
                 {"timestamp", static_cast<std::int64_t>(now_seconds())},
                 {"login", "51001"},
                 {"server", "Demo-Server"},
                 {"currency", "USD"},
                 {"balance", 1000.0},
                 {"equity", 1003.2},
                 {"positions", 1},
                 {"orders", 2},
                 {"bridge_session", "bench-session"},
                 {"bridge_protocol_version", 3},
                 {"pure_ai", {{"positions", 1}, {"orders", 0}, {"side", "LONG"}, {"volume", 0.02}}},
                 {"martingale_ai", {{"long_positions", 0}, {"short_positions", 0}}}};
  return brightloom::loose::dump(status, brightloom::loose::kCompact);
}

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
BENCHMARK(BM_ReadStateNewFile);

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

void BM_SimdjsonRawParse(benchmark::State& state) {
  Mailbox mailbox;
  simdjson::dom::parser parser;
  const simdjson::padded_string text(mailbox.market);
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(text).get(root)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mailbox.market.size()));
}
BENCHMARK(BM_SimdjsonRawParse)->Unit(benchmark::kMicrosecond);

void BM_NlohmannDomParse(benchmark::State& state) {
  Mailbox mailbox;
  for (auto _ : state) benchmark::DoNotOptimize(Json::parse(mailbox.market));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mailbox.market.size()));
}
BENCHMARK(BM_NlohmannDomParse)->Unit(benchmark::kMicrosecond);

}  // namespace

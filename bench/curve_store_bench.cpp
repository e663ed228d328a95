// The account curve on the refresh pass: a full reload of a 50,000-row file, the reload of an
// unchanged file that every pass makes, and thinning 50,000 points to a 1,200-point chart.
// Run: build/bin/bench_curve_store

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "brightloom/base/csv.h"
#include "brightloom/desktop/curve_store.h"

namespace {

using namespace brightloom;
namespace fs = std::filesystem;

constexpr int kRows = 50000;

// A curve file of kRows samples one minute apart, written once per process.
class CurveFile {
 public:
  // The process id in the folder name keeps two benchmark runs at the same time from writing or
  // deleting each other's file.
  CurveFile() : folder_(fs::temp_directory_path() / fmt::format("curve_store_bench_{}", ::getpid())) {
    fs::create_directories(folder_);
    // The header is parsed and written again through format_record, so it gets the same quoting
    // and line ending as the data rows.
    std::string text = csv::format_record(csv::parse(std::string(CURVE_HEADER)).front());
    const Moment first = from_beijing(2025, 1, 6, 6);
    for (int i = 0; i < kRows; ++i) {
      // Two sawtooth patterns vary the values without randomness. For i = 1000 the balance is
      // 10000 + 23 * 0.37 = 10008.51 and the equity is 8 * 1.13 = 9.04 lower, 9999.47.
      const double balance = 10000.0 + (i % 977) * 0.37;
      const double equity = balance - (i % 31) * 1.13;
      text += csv::format_record({curve_time_text(first + std::chrono::minutes(i)), "12345", "Broker-Live", "USD",
                                  fmt::format("{:.8f}", balance), fmt::format("{:.8f}", equity),
                                  std::string(CURVE_DEFAULT_SOURCE), std::string(CURVE_DEFAULT_STATUS),
                                  std::string(CURVE_MT5_DETAIL)});
    }
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a store can open the path.
    std::ofstream(path(), std::ios::binary) << text;
  }
  ~CurveFile() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  fs::path path() const { return folder_ / "account_curve.csv"; }

 private:
  fs::path folder_;
};

// The file is created on the first call and removed when the static is destroyed at exit, so the
// three benchmarks share it and must not modify it.
const CurveFile& curve_file() {
  static const CurveFile file;
  return file;
}

void BM_ReloadFullFile(benchmark::State& state) {
  const fs::path path = curve_file().path();
  for (auto _ : state) {
    // A new store per iteration has no earlier load to reuse, so the whole file is read each time.
    CurveStore store(1200, path, false, "Broker-Live|12345");
    benchmark::DoNotOptimize(store.refresh("all"));
    benchmark::DoNotOptimize(store.points()->size());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ReloadFullFile)->Unit(benchmark::kMillisecond);

void BM_ReloadUnchangedFile(benchmark::State& state) {
  CurveStore store(1200, curve_file().path(), false, "Broker-Live|12345");
  // This untimed refresh does the full load; the loop then measures only repeats on the same file.
  store.refresh("all");
  for (auto _ : state) benchmark::DoNotOptimize(store.refresh("all"));
}
BENCHMARK(BM_ReloadUnchangedFile);

void BM_DisplayPoints50000To1200(benchmark::State& state) {
  CurveStore store(1200, curve_file().path());
  store.refresh("all");
  for (auto _ : state) benchmark::DoNotOptimize(store.display_points("all"));
}
BENCHMARK(BM_DisplayPoints50000To1200)->Unit(benchmark::kMicrosecond);

}  // namespace

#pragma once
// The floor the market benchmarks are read against: simdjson's own parse of a snapshot's text,
// with nothing built from it.

#include <simdjson.h>

#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

namespace bench_fixture {

inline void raw_parse_floor(benchmark::State& state, const std::string& text) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

}  // namespace bench_fixture

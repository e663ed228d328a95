/*
 * Builds two JSON texts in memory, a market snapshot and an account status, for benchmarks to use
 * as input. The snapshot is assembled from generated bar rows for six frames, fixed quotes and
 * rules, and a tick list, then dumped in compact form. Prices follow a fixed formula, while times
 * are taken from the system clock on each call, so two runs differ in their times but not in their
 * prices. Bar and tick times are in broker time, 7200 s ahead of the UTC timestamp stored beside
 * them.
 */
#pragma once
// The full-size MT5 mailbox the bridge and controller benchmarks share: a market.json with m1..d1
// at 1000 bars each, 1000 recent ticks and symbol rules (about 0.9 MB), and its status.json.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"

namespace bench_fixture {

using brightloom::Json;

inline constexpr int kBarsPerFrame = 1000;

inline double now_seconds() { return brightloom::epoch_seconds(brightloom::system_clock().now()); }

// Counts i down so the rows run oldest first, with the newest at i = 0. Each open is the previous
// close, and prices depend on i alone, so the six frames carry the same prices and differ only in
// their times. For i = 0 the swing is 0.9, so the close is the open plus 0.36.
inline Json bar_list(std::int64_t newest_utc, int period, std::int64_t broker_offset) {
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

inline std::string market_text(const std::string& terminal_id) {
  const auto now = static_cast<std::int64_t>(now_seconds());
  const std::int64_t offset = 7200;
  Json market = {{"terminal_id", terminal_id}, {"bridge_session", "bench-session"}, {"login", "51001"},
                 {"server", "Demo-Server"},    {"symbol", "XAUUSDc"},             {"bid", 2350.11},
                 {"ask", 2350.31},             {"timestamp", now},                {"broker_utc_offset_seconds", offset}};
  const std::pair<const char*, int> frames[] = {{"m1", 60},     {"m5", 300},     {"m15", 900},
                                                {"h1", 3600},   {"h4", 14400},   {"d1", 86400}};
  // Integer division floors to the frame's boundary, so the newest bar opened at least 20 s ago.
  // With now = 1700000010 and a period of 60, 1699999990 becomes 1699999980.
  for (const auto& [key, period] : frames) market[key] = bar_list((now - 20) / period * period, period, offset);
  market["symbol_rules"] = Json{{"point", 0.01},          {"tick_size", 0.01},        {"digits", 2},
                                {"stops_level_points", 10}, {"freeze_level_points", 0}, {"volume_min", 0.01},
                                {"volume_step", 0.01},      {"volume_max", 100.0},      {"tick_value", 0.01},
                                {"tick_value_loss", 0.01},  {"calculated_tick_loss", 0.01}, {"contract_size", 100.0},
                                {"spread_points", 20}};
  Json ticks = Json::array();
  for (int i = 0; i < 1000; ++i) {
    // The last tick falls exactly on now in broker time and the first 999 * 150 = 149850 ms
    // earlier, so the list is oldest first.
    ticks.push_back(Json{{"time_msc", (now + offset) * 1000 - (999 - i) * 150}, {"bid", 2350.11}, {"ask", 2350.31}});
  }
  market["recent_ticks"] = std::move(ticks);
  market["tick_age_seconds"] = 0.15;
  return brightloom::loose::dump(market, brightloom::loose::kCompact);
}

inline std::string status_text(const std::string& terminal_id) {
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

}  // namespace bench_fixture

#pragma once
// The broker's market of one symbol as the bridge service publishes it in market.json, and the
// client's reading of it: typed bar series and ticks, bar times brought to UTC (with the broker's
// UTC offset repaired from the bars themselves), freshness, and the symbol's trading rules.
//
// A snapshot is a plain value. Its bar series are shared between copies and never changed in
// place once shared (set_bars replaces a whole series; only a fresh parse's own, unshared series is
// converted in place), so copies are cheap and may travel between threads.
// Everything but the six bar lists and `recent_ticks` stays a JSON object (`fields`). The free
// functions are pure; a MarketParser belongs to one thread at a time.

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/loose.h"

namespace brightloom {

enum class Timeframe : int { kM1 = 0, kM5, kM15, kH1, kH4, kD1 };
inline constexpr std::array<Timeframe, 6> kTimeframes = {Timeframe::kM1, Timeframe::kM5, Timeframe::kM15,
                                                          Timeframe::kH1, Timeframe::kH4, Timeframe::kD1};
// "m1", "m5", "m15", "h1", "h4", "d1".
std::string_view timeframe_key(Timeframe frame);
std::optional<Timeframe> timeframe_from_key(std::string_view key);

// One bar. After normalisation `time` is the open time in UTC epoch seconds (`has_time_utc`);
// `time_source` keeps the value the service wrote (broker or UTC clock, seconds or milliseconds).
// A row whose time was missing, not a number or not positive keeps that time (0 when not a number)
// and has no UTC time. Prices that were missing or not numbers are NaN. Order flow the service
// wrote on the bar (`delta`, `delta_ratio`) is kept typed; every other key of the row (`spread`,
// ...) is kept as received in `extra`, so the bar renders back with all its keys.
struct Bar {
  static constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();
  enum Present : std::uint8_t {
    kTime = 1,
    kVolume = 2,
    kTickVolume = 4,
    kRealVolume = 8,
    kWholeDelta = 16,       // `delta` was written as an integer
    kWholeDeltaRatio = 32,  // `delta_ratio` was written as an integer
  };

  std::int64_t time = 0;
  double open = kMissing;
  double high = kMissing;
  double low = kMissing;
  double close = kMissing;
  double volume = 0.0;
  double tick_volume = 0.0;
  double real_volume = 0.0;
  double time_source = kMissing;
  // Present when the row carried the key; NaN when its value was null or not a number.
  std::optional<double> delta;
  std::optional<double> delta_ratio;
  // The row's other keys in the order received, as one compact JSON object text (empty when it had
  // none): kept as text because a bridge may put a key such as `spread` on every bar, and a short
  // text costs no allocation where a JSON object costs several.
  std::string extra_json;
  // The other keys as an object (empty when there are none).
  Json extra_fields() const;
  // The order the row's keys came in, four bits a key (see bar_to_json); 0 for a bar built in code
  // or a row of more than 16 keys, which render in the standard order.
  std::uint64_t key_order = 0;
  bool has_time_utc = false;
  std::uint8_t present = 0;  // which of the optional keys the row carried
};
using BarSeries = std::vector<Bar>;

// One recent quote; `time_msc` in milliseconds on the broker's clock.
struct Tick {
  std::int64_t time_msc = 0;
  double bid = Bar::kMissing;
  double ask = Bar::kMissing;
};

// The symbol's rules from `symbol_rules`; missing or unreadable values read as 0.
struct SymbolRules {
  double point = 0.0;
  double tick_size = 0.0;
  std::int64_t digits = 0;
  double stops_level_points = 0.0;
  double freeze_level_points = 0.0;
  double volume_min = 0.0;
  double volume_step = 0.0;
  double volume_max = 0.0;
  double tick_value = 0.0;
  double tick_value_loss = 0.0;
  double tick_value_profit = 0.0;
  double calculated_tick_loss = 0.0;
  double contract_size = 0.0;
  double spread_points = 0.0;
  double estimated_round_trip_cost = 0.0;
  double commission_round_trip = 0.0;
  double commission = 0.0;

  static SymbolRules from_json(const Json& rules);
  // The loss of one lot per tick: the first non-zero of calculated_tick_loss, tick_value_loss and
  // tick_value; 0 when all are 0.
  double loss_per_tick() const;
};

class BrokerMarketSnapshot {
 public:
  BrokerMarketSnapshot() = default;

  // Every key but the bar lists and recent_ticks, in the file's order, then the client's additions.
  const Json& fields() const { return fields_; }
  Json& fields() { return fields_; }
  // A field's value; null when absent.
  Json field(std::string_view key) const;

  // A bar list; empty when the file had none (or something that is not a list) under its key.
  const BarSeries& bars(Timeframe frame) const;
  const BarSeries& m1() const { return bars(Timeframe::kM1); }
  const BarSeries& m5() const { return bars(Timeframe::kM5); }
  const BarSeries& m15() const { return bars(Timeframe::kM15); }
  const BarSeries& h1() const { return bars(Timeframe::kH1); }
  const BarSeries& h4() const { return bars(Timeframe::kH4); }
  const BarSeries& d1() const { return bars(Timeframe::kD1); }
  // Whether the file carried a list under the frame's key (possibly empty).
  bool has_bars(Timeframe frame) const;
  // Replaces a whole series (shared with no earlier copy).
  void set_bars(Timeframe frame, BarSeries bars);
  void set_bars(Timeframe frame, std::shared_ptr<const BarSeries> bars);
  std::shared_ptr<const BarSeries> shared_bars(Timeframe frame) const;

  const std::vector<Tick>& recent_ticks() const;
  bool has_recent_ticks() const;
  void set_recent_ticks(std::vector<Tick> ticks);

  // Readings of common fields: text of `symbol`, numbers with 0 for missing or unreadable values.
  std::string symbol() const;
  double bid() const;
  double ask() const;
  // loose::number of a field, nullopt when absent or not a number.
  std::optional<double> number(std::string_view key) const;
  SymbolRules symbol_rules() const;

  // The whole snapshot as one object: the fields with the bar lists and ticks back in the place
  // they had in the file. Bars as bar_to_json renders them.
  // Costly on full snapshots; meant for journals, tests and the assistant.
  Json to_json() const;

 private:
  friend class MarketParser;
  friend BrokerMarketSnapshot convert_bar_times(BrokerMarketSnapshot&& raw, std::int64_t offset);
  static constexpr int kTicksSlot = 6;
  Json fields_ = Json::object();
  std::array<std::shared_ptr<const BarSeries>, 6> bars_{};
  std::shared_ptr<const std::vector<Tick>> ticks_;
  // For each bar list (and the ticks, last slot): how many fields preceded it in the file; -1 absent.
  std::array<int, 7> positions_ = {-1, -1, -1, -1, -1, -1, -1};
  // One bit a frame: the series was made by this snapshot's own code (parse, set_bars of a value),
  // so a conversion that holds its only reference may change it where it lies.
  std::uint8_t own_series_ = 0;
};

// A bar as a JSON row: its keys in the order the file had them (else time, open, high, low,
// close, volume..., delta, delta_ratio, the other keys), then the client's `time_utc` and
// `time_source` when the time was converted.
Json bar_to_json(const Bar& bar);

// Reads market.json text with simdjson straight into typed series; reuses its buffers between
// calls. Not thread-safe: one parser per thread or under a lock.
class MarketParser {
 public:
  MarketParser();
  ~MarketParser();
  MarketParser(const MarketParser&) = delete;
  MarketParser& operator=(const MarketParser&) = delete;

  // Spare bytes after a text's end that spare the parser a copy of it (simdjson's padding).
  static constexpr std::size_t kTextPadding = 64;

  // The snapshot as the service wrote it (bar times unconverted). A leading byte-order mark is
  // skipped. Throws JsonParseError for text that is not JSON (torn, empty, garbage, bad UTF-8) and
  // TypeError when the JSON is not an object.
  BrokerMarketSnapshot parse(const std::string& text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Bar times ---------------------------------------------------------------------------------

// A time value in seconds: divided by 1000 while it exceeds 10,000,000,000 (milliseconds).
double time_value_seconds(double value);

// The broker's declared offset from UTC: `broker_utc_offset_seconds` at the top level, else inside
// `time_normalization`; whole seconds limited to -86400..86400; 0 when it cannot be read.
std::int64_t declared_broker_offset(const BrokerMarketSnapshot& raw);
// The offset the newest M1 bar implies at `now` (UTC epoch seconds): a whole hour when the bar,
// corrected by it, opened between 2 minutes in the future and 15 minutes ago; else nullopt.
std::optional<std::int64_t> inferred_broker_offset(const BrokerMarketSnapshot& raw, double now);
// The offset to apply: the declared one, repaired by the inferred one when it is 0 or plainly wrong,
// and as a last resort the whole hour nearest the newest bar's distance from now.
std::int64_t broker_utc_offset(const BrokerMarketSnapshot& raw, double now);

// A copy of `raw` whose bars carry UTC times (`time` = `time_utc` = the published time reduced
// from milliseconds minus `offset`); rows without a positive numeric time stay as they are.
BrokerMarketSnapshot convert_bar_times(const BrokerMarketSnapshot& raw, std::int64_t offset);
// The same for a snapshot the caller gives up: a series no other snapshot shares is converted in
// place instead of copied. Converting bars again gives what converting the raw bars gives.
BrokerMarketSnapshot convert_bar_times(BrokerMarketSnapshot&& raw, std::int64_t offset);

// Adds the client's clock fields to a converted snapshot: `quote_age_seconds` (the file's age, at
// least 0), the latest-bar fields, `time_normalization`, `bridge_timestamp_skew_seconds` and
// `source` ("MT5 Broker" unless the service set one).
void add_market_clock_fields(BrokerMarketSnapshot& snapshot, std::int64_t offset, double now, double file_age);

// convert_bar_times and add_market_clock_fields with the offset of broker_utc_offset.
BrokerMarketSnapshot normalize_market_snapshot(const BrokerMarketSnapshot& raw, double now, double file_age);

// ---- Freshness ---------------------------------------------------------------------------------

inline constexpr double kMarketMaxFileAgeSeconds = 10.0;
inline constexpr double kTradeQuoteMaxAgeSeconds = 5.0;

// A market counts when its file is at most 10 s old, it names a symbol and its m1, m5, m15 and h1
// lists are non-empty.
bool market_is_usable(const BrokerMarketSnapshot& snapshot, double file_age);

// An executable quote of `expected_symbol` (compared without case): bid > 0, ask >= bid and
// `quote_age_seconds` (999 when absent) at most 5 s. Values that are not numbers give false.
bool has_executable_quote(const BrokerMarketSnapshot& snapshot, std::string_view expected_symbol);

}  // namespace brightloom

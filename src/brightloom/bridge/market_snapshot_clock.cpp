// Bar times and freshness of market snapshots: the broker's UTC offset (declared, or inferred from
// the newest M1 bar against the clock), the conversion of bar times to UTC, the clock fields of a
// normalised snapshot, and the usability and executable-quote checks.
#include "brightloom/bridge/market_snapshot.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "brightloom/base/trading_clock.h"
#include "brightloom/bridge/market_snapshot_internal.h"

namespace brightloom {
namespace {

bool finite(double value) { return std::isfinite(value); }

std::int64_t truncated(double value) { return detail::truncated_seconds(value); }

// A tie between two hours never matters, because both users reject a distance of more than 1200 s
// from the hour.
double nearest_hour(double seconds) { return std::nearbyint(seconds / 3600.0) * 3600.0; }

// Takes the last bar as the newest, so the series must run oldest to newest. It reads
// `time_source`, not `time`, so converted bars give the same answer as raw ones.
std::optional<double> newest_m1_seconds(const BrokerMarketSnapshot& raw) {
  const BarSeries& m1 = raw.m1();
  if (m1.empty()) return std::nullopt;
  const Bar& newest = m1.back();
  if (!(newest.present & Bar::kTime) || !finite(newest.time_source)) return std::nullopt;
  return time_value_seconds(newest.time_source);
}

// Ages in seconds: up to two minutes in the future is put down to clock differences, and fifteen
// minutes is the oldest bar that still proves an offset.
bool age_plausible(double age) { return age >= -120.0 && age <= 900.0; }

}  // namespace

// ---- Bar times ---------------------------------------------------------------------------------

double time_value_seconds(double value) {
  while (value > 10'000'000'000.0) value /= 1000.0;
  // 1,700,000,000,000 takes one division and gives 1,700,000,000. Infinity would never leave the
  // loop, so callers check for finite values first.
  return value;
}

std::int64_t declared_broker_offset(const BrokerMarketSnapshot& raw) {
  const Json& fields = raw.fields();
  Json value = nullptr;
  // A null here falls through to `time_normalization`, but a value that is present and unreadable
  // does not: it ends as 0.
  if (auto it = fields.find("broker_utc_offset_seconds"); it != fields.end() && !it->is_null()) {
    value = *it;
  } else if (auto tn = fields.find("time_normalization"); tn != fields.end() && tn->is_object()) {
    value = tn->value("broker_utc_offset_seconds", Json(nullptr));
  }
  auto offset = loose::number(value);
  if (!offset || !finite(*offset)) return 0;
  // Clamped while still a double, so the cast cannot overflow.
  return static_cast<std::int64_t>(std::clamp(std::trunc(*offset), -86400.0, 86400.0));
}

// The distance d is the offset minus the bar's age. A bar 40 s old from a UTC+3 clock gives d =
// 10760, nearest hour 10800, age 40: accepted. Under 120 s the bar already looks like UTC; over
// 50400 s (14 hours) no offset is inferred.
std::optional<std::int64_t> inferred_broker_offset(const BrokerMarketSnapshot& raw, double now) {
  const auto newest = newest_m1_seconds(raw);
  if (!newest) return std::nullopt;
  const double d = *newest - now;
  if (std::fabs(d) < 120.0 || std::fabs(d) > 50400.0) return std::nullopt;
  const double hour = nearest_hour(d);
  if (std::fabs(d - hour) > 1200.0) return std::nullopt;
  if (!age_plausible(hour - d)) return std::nullopt;
  return static_cast<std::int64_t>(hour);
}

std::int64_t broker_utc_offset(const BrokerMarketSnapshot& raw, double now) {
  const std::int64_t declared = declared_broker_offset(raw);
  std::int64_t offset = declared;
  const auto newest = newest_m1_seconds(raw);
  if (auto inferred = inferred_broker_offset(raw, now); inferred && newest) {
    const double d = *newest - now;
    const double inferred_age = static_cast<double>(*inferred) - d;
    const double declared_age = static_cast<double>(declared) - d;
    // With 7200 declared and d = 10760 the declared age is -3560, a bar from the future, so the
    // inferred 10800 wins. A declared 19800 with d = 19760 stays: the nearest hour, 18000, gives
    // age -1760 and nothing is inferred.
    const bool declared_wrong = std::llabs(*inferred - declared) >= 1800 && age_plausible(inferred_age) &&
                                (declared_age < -120.0 || declared_age > 1800.0);
    if (declared == 0 || declared_wrong) offset = *inferred;
  }
  // Reached when nothing was declared or inferred, with looser limits: d = 9600 means an age of
  // 1200 s at UTC+3, too old to infer from, yet it still yields 10800 here.
  if (offset == 0 && newest) {
    const double d = *newest - now;
    if (std::fabs(d) > 120.0 && std::fabs(d) < 86400.0 && std::fabs(d - nearest_hour(d)) <= 1200.0) {
      offset = static_cast<std::int64_t>(nearest_hour(d));
    }
  }
  return offset;
}

namespace {
void convert_series(BarSeries& bars, std::int64_t offset) {
  for (Bar& bar : bars) {
    if (!(bar.present & Bar::kTime) || !finite(bar.time_source) || bar.time_source <= 0.0) continue;
    // Computed from the published value and never from `time`, so a second conversion does not
    // subtract the offset twice.
    bar.time = truncated(time_value_seconds(bar.time_source) - static_cast<double>(offset));
    bar.has_time_utc = true;
  }
}
}  // namespace

// The copy shares every series with `raw`, so each has at least two owners and the overload below
// copies it before changing it.
BrokerMarketSnapshot convert_bar_times(const BrokerMarketSnapshot& raw, std::int64_t offset) {
  return convert_bar_times(BrokerMarketSnapshot(raw), offset);
}

BrokerMarketSnapshot convert_bar_times(BrokerMarketSnapshot&& raw, std::int64_t offset) {
  BrokerMarketSnapshot out = std::move(raw);
  for (Timeframe frame : kTimeframes) {
    if (!out.has_bars(frame)) continue;
    const auto slot = static_cast<size_t>(frame);
    std::shared_ptr<const BarSeries>& series = out.bars_[slot];
    // Both tests are needed: a series handed in by pointer may have been created const, and one
    // with other owners would change under them.
    if ((out.own_series_ & (1u << slot)) && series.use_count() == 1) {
      // Made as a mutable series by this snapshot and referenced nowhere else: only a fresh parse
      // that no other thread has seen comes here.
      convert_series(const_cast<BarSeries&>(*series), offset);
      out.fields_.erase(std::string(timeframe_key(frame)));  // as set_bars does: the list wins
      continue;
    }
    BarSeries bars = *series;
    convert_series(bars, offset);
    out.set_bars(frame, std::move(bars));
  }
  return out;
}

void add_market_clock_fields(BrokerMarketSnapshot& snapshot, std::int64_t offset, double now, double file_age) {
  Json& fields = snapshot.fields();
  const auto now_whole = static_cast<std::int64_t>(std::floor(now));
  fields["quote_age_seconds"] = std::max(0.0, file_age);
  const BarSeries& m1 = snapshot.m1();
  if (!m1.empty() && m1.back().time > 0) {
    const std::int64_t t = m1.back().time;
    const std::int64_t difference = now_whole - t;
    // A bar more than 120 s ahead gets a huge age so that it cannot pass as fresh: a difference of
    // -300 gives 999999 with skew -300, while -50 gives 0 and 0.
    fields["latest_bar_age_seconds"] = difference < -120 ? std::int64_t{999999} : std::max<std::int64_t>(difference, 0);
    fields["bar_clock_skew_seconds"] = std::llabs(difference) > 120 ? difference : std::int64_t{0};
    fields["latest_bar_time_utc"] = t;
    fields["latest_bar_time_beijing"] = beijing_iso_text(from_epoch_seconds(static_cast<double>(t)));
  }
  // Replaces whatever the service wrote under this key.
  fields["time_normalization"] = Json{{"source", offset != 0 ? "broker_server_epoch" : "utc_epoch"},
                                      {"broker_utc_offset_seconds", offset},
                                      {"heartbeat_utc", now_whole}};
  double published = 0.0;
  // The first key with a positive, finite number wins; null, zero or unreadable values move on to
  // the next.
  for (const char* key : {"timestamp", "timestamp_utc"}) {
    if (auto value = snapshot.number(key); value && finite(*value) && *value > 0.0) {
      published = time_value_seconds(*value);
      break;
    }
  }
  std::int64_t skew = 0;
  if (published > 0.0) {
    skew = truncated(published - now);
    if (std::llabs(skew) <= 120) skew = 0;
  }
  fields["bridge_timestamp_skew_seconds"] = skew;
  if (!fields.contains("source")) fields["source"] = "MT5 Broker";
}

BrokerMarketSnapshot normalize_market_snapshot(const BrokerMarketSnapshot& raw, double now, double file_age) {
  const std::int64_t offset = broker_utc_offset(raw, now);
  // Both steps need the same offset, and conversion comes first because the latest-bar fields read
  // the converted `time`.
  BrokerMarketSnapshot snapshot = convert_bar_times(raw, offset);
  add_market_clock_fields(snapshot, offset, now, file_age);
  return snapshot;
}

// ---- Freshness ---------------------------------------------------------------------------------

bool market_is_usable(const BrokerMarketSnapshot& snapshot, double file_age) {
  // Written as a negated comparison so that a NaN age is refused too.
  if (!(file_age <= kMarketMaxFileAgeSeconds)) return false;
  if (!loose::truthy(snapshot.field("symbol"))) return false;
  for (Timeframe frame : {Timeframe::kM1, Timeframe::kM5, Timeframe::kM15, Timeframe::kH1}) {
    if (snapshot.bars(frame).empty()) return false;
  }
  return true;
}

bool has_executable_quote(const BrokerMarketSnapshot& snapshot, std::string_view expected_symbol) {
  if (loose::lower(snapshot.symbol()) != loose::lower(expected_symbol)) return false;
  const auto bid = snapshot.number("bid");
  const auto ask = snapshot.number("ask");
  // An absent age becomes 999 and fails the limit; one that is present but unreadable becomes
  // nullopt and fails below.
  std::optional<double> age = 999.0;
  if (snapshot.fields().contains("quote_age_seconds")) age = snapshot.number("quote_age_seconds");
  if (!bid || !ask || !age) return false;
  return *bid > 0.0 && *ask >= *bid && *age <= kTradeQuoteMaxAgeSeconds;
}

}  // namespace brightloom

/*
 * Turns a venue snapshot into the evidence that AI requests carry. _compact_market comes first: it
 * summarizes the full bar history, then keeps just the newest bars, and the zone, flow and sizing
 * builders read its result by key name, so a renamed key must change in both places. Zones and
 * flow checks thus see the trimmed bars, while the features reflect the full history.
 * KnowledgeDistiller is independent of that path: it runs a callback on its own thread and
 * coordinates through a running mark, a scan time and a worker handle.
 */
#include "brightloom/exchange/exchange_engine_market_context.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brightloom/base/decimal.h"
#include "brightloom/base/error_details.h"
#include "brightloom/market/market_features.h"
#include "brightloom/pure_ai/validation.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/trading/position_sizing.h"

namespace brightloom {
namespace {

using loose::member;

// Newest bars kept per frame, m1..d1; 0 leaves the frame out of the record.
using BarLimits = std::array<std::size_t, 6>;

// An unrecognized key gets the same limits as "short". The tables are static, so the returned
// reference stays valid.
const BarLimits& bar_limits(std::string_view key) {
  static constexpr BarLimits kScalp{100, 60, 32, 12, 0, 0};
  static constexpr BarLimits kShort{100, 90, 60, 30, 12, 0};
  static constexpr BarLimits kSwing{40, 75, 120, 90, 45, 18};
  static constexpr BarLimits kPosition{20, 30, 90, 120, 90, 36};
  if (key == "scalp") return kScalp;
  if (key == "swing") return kSwing;
  if (key == "position") return kPosition;
  return kShort;
}

// Under an M5 decision floor the M1 bars only time the entry.
constexpr std::size_t kM5FloorM1Bars = 12;

// Bars too young for their follow-through to be judged.
constexpr std::size_t kUnsettledBars = 2;
constexpr std::size_t kMinimumDeltaValues = 10;
constexpr std::size_t kFollowThroughBars = 3;

// An absent value becomes an explicit null, so the key stays in the record.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json bars_json(const ExchangeBarSeries& bars) {
  Json out = Json::array();
  for (const ExchangeBar& bar : bars) out.push_back(exchange_bar_json(bar));
  return out;
}

// The newest `count` rows of a bar list (a missing list gives an empty one).
Json newest(const Json& rows, std::size_t count) {
  Json out = Json::array();
  if (!rows.is_array()) return out;
  const std::size_t size = rows.size();
  // Starts at size minus count and keeps the original order: 5 rows with count 2 give rows 3 and
  // 4. The min stops the unsigned subtraction from wrapping when fewer rows exist than asked for.
  for (std::size_t i = size - std::min(count, size); i < size; ++i) out.push_back(rows[i]);
  return out;
}

// A bar's Delta when it carries a readable one.
std::optional<double> bar_delta(const Json& row) {
  const Json& value = member(row, "delta");
  if (value.is_null()) return std::nullopt;
  const auto number = loose::number(value);
  // NaN must not get through: it has no order, and frame_zones sorts these values.
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

double price_of(const Json& row, std::string_view key) { return loose::finite_or(member(row, key), 0.0); }

// Works in two passes: the first derives a threshold from the frame's own Delta magnitudes, the
// second turns each settled bar that reaches it into a zone. The measure is relative to the frame,
// so no fixed volume has to suit every symbol.
Json frame_zones(const Json& compact, std::string_view frame, const Json& source) {
  Json zones = Json::array();
  const Json& rows = member(member(compact, "timeframes"), frame);
  // This check also protects the unsigned subtraction below, which would wrap for fewer than two
  // rows.
  if (!rows.is_array() || rows.size() <= kUnsettledBars) return zones;
  const std::size_t settled = rows.size() - kUnsettledBars;

  std::vector<double> values;
  for (std::size_t i = 0; i < settled; ++i) {
    if (auto delta = bar_delta(rows[i])) values.push_back(std::fabs(*delta));
  }
  if (values.size() < kMinimumDeltaValues) return zones;
  std::sort(values.begin(), values.end());
  const std::size_t count = values.size();
  const std::ptrdiff_t high_at = std::max<std::ptrdiff_t>(0, static_cast<std::ptrdiff_t>(std::floor(count * 0.85)) - 1);
  // A bar must reach both the high rank and three times the median. For nine magnitudes of 1 and
  // one of 20, high_at is floor(8.5) - 1 = 7, which holds 1, and three times the median is 3, so
  // the threshold is 3 and just the 20 passes. For the values 1 to 10 it is max(8, 18) = 18, and
  // no bar passes.
  const double threshold = std::max(values[static_cast<std::size_t>(high_at)], 3.0 * values[count / 2]);
  // A missing ATR reads as 0, which leaves the bar's range and the price floor to set the widths
  // below.
  const double atr = loose::finite_or(member(member(member(compact, "timeframe_features"), frame), "atr14"), 0.0);

  for (std::size_t i = 0; i < settled; ++i) {
    const Json& bar = rows[i];
    const auto delta = bar_delta(bar);
    // The zero test matters when most Deltas are zero: the threshold can then be 0, and bars
    // without any imbalance would pass it.
    if (!delta || *delta == 0.0 || std::fabs(*delta) < threshold) continue;
    const double close = price_of(bar, "close");
    const double high = price_of(bar, "high");
    const double low = price_of(bar, "low");
    // The newest settled bar has just the two unsettled ones after it, so its result spans two
    // bars instead of three. With 40 rows, bar 30 is compared with row 33 and bar 37 with row 39.
    const std::size_t last = std::min(i + kFollowThroughBars, rows.size() - 1);
    const double result = last > i ? price_of(rows[last], "close") - close : 0.0;
    const double typical = (high + low + close) / 3.0;
    const double price_floor = std::fabs(typical) * 0.00002;
    // The widest of the three wins. For high 101, low 99, close 100 and ATR 1.5 they are 0.225,
    // 0.7 and 0.002, so the zone runs from 99.3 to 100.7. The price floor keeps a bar without
    // range from giving a zone of no width.
    const double half_width = std::max({atr * 0.15, (high - low) * 0.35, price_floor});
    // Price must move in the direction of the Delta and far enough. With ATR 1.5 and a price near
    // 100 the minimum is 0.3, so a buy Delta followed by +0.2 is labelled possible absorption.
    const bool follow_through =
        ((*delta > 0 && result > 0) || (*delta < 0 && result < 0)) && std::fabs(result) >= std::max(atr * 0.2, price_floor);

    Json zone = Json::object();
    zone["zone_low"] = loose::round_half_even(typical - half_width, 8);
    zone["zone_high"] = loose::round_half_even(typical + half_width, 8);
    zone["event_time"] = member(bar, "time");
    zone["timeframe"] = frame;
    zone["aggressive_side"] = *delta > 0 ? "buy" : "sell";
    zone["delta_magnitude"] = loose::round_half_even(std::fabs(*delta), 4);
    zone["subsequent_price_result"] = loose::round_half_even(result, 8);
    zone["event_interpretation"] =
        follow_through ? "initiative_follow_through" : "possible_absorption_or_trapped_aggression";
    zone["source"] = source;
    zones.push_back(std::move(zone));
  }
  return zones;
}

// An unlisted key asks for m5 alone, unlike bar_limits, which treats it as "short".
std::vector<std::string_view> flow_frames(std::string_view key) {
  if (key == "scalp") return {"m1", "m5"};
  if (key == "short") return {"m5", "m15"};
  if (key == "swing") return {"m15", "h1"};
  if (key == "position") return {"h1"};
  return {"m5"};
}

// A setting or record value as an exact decimal; 0 when it does not read as a finite number.
Decimal decimal_or_zero(const Json& value) { return decimal::from_json(value).value_or(Decimal(0)); }

void name_this_thread(std::string_view name) {
  // Linux keeps at most 15 bytes of a thread name.
  const std::string cut(name.substr(0, 15));
  // A longer name would be refused rather than shortened, hence the cut: kThreadName becomes
  // "exchange-knowle". The std::string supplies the terminating zero that a string_view does not
  // promise.
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace

Json exchange_bar_json(const ExchangeBar& bar) {
  Json row = Json::object();
  row["time"] = bar.time;
  row["open"] = bar.open;
  row["high"] = bar.high;
  row["low"] = bar.low;
  row["close"] = bar.close;
  row["volume"] = bar.volume;
  // Optional fields are left out when absent instead of being written as 0, so bar_delta can tell
  // "no Delta reported" from a balanced bar.
  if (bar.delta) row["delta"] = *bar.delta;
  if (bar.delta_ratio) row["delta_ratio"] = *bar.delta_ratio;
  if (bar.volume_quote) row["volume_quote"] = *bar.volume_quote;
  if (bar.confirmed) row["confirmed"] = *bar.confirmed;
  return row;
}

namespace detail {

ExchangeCompactMarket _compact_market(const ExchangeMarketSnapshot& market, const ExchangeTimeframeProfile& profile,
                                      const Clock& clock) {
  // The summariser reads each frame's bars under the frame's own key.
  Json record = Json::object();
  record["source"] = market.source;
  record["symbol"] = market.symbol;
  record["bid"] = market.bid;
  record["ask"] = market.ask;
  record["latest_bar_age_seconds"] = market.latest_bar_age_seconds;
  for (std::string_view frame : kExchangeFrames) {
    const ExchangeBarSeries& bars = market.frame(frame);
    if (!bars.empty()) record[std::string(frame)] = bars_json(bars);
  }
  // The summary must run on the full record, before any trimming, or indicators with a long
  // lookback would lose their history.
  MarketFeatureSnapshot features = summarize_market(record, clock);

  BarLimits limits = bar_limits(profile.key);
  // The min can lower the M1 limit but not raise it: swing goes from 40 to 12. The other frames
  // keep their limits.
  if (profile.minimum_decision_timeframe == "M5") limits[0] = std::min(limits[0], kM5FloorM1Bars);

  ExchangeCompactMarket compact = Json::object();
  compact["source"] = market.source;
  compact["symbol"] = market.symbol;
  compact["bid"] = market.bid;
  compact["ask"] = market.ask;
  compact["timeframe_weights"] = profile.timeframe_weights;
  compact["minimum_decision_timeframe"] = optional_text(profile.minimum_decision_timeframe);
  compact["risk_distance_timeframe"] = optional_text(profile.risk_distance_timeframe);
  compact["focus_instruction"] = profile.price_horizon_instruction;
  // Moves the value out of the local snapshot to avoid copying it, so each key can be taken just
  // once. A missing key gives null.
  auto take = [&](std::string_view key) {
    auto it = features.find(key);
    return it == features.end() ? Json(nullptr) : std::move(*it);
  };
  compact["market_evolution"] = take("fixed_horizon_history");
  Json zones = take("consolidated_key_zones");
  compact["consolidated_key_zones"] = loose::truthy(zones) ? std::move(zones) : Json(nullptr);
  Json frame_features = Json::object();
  if (auto it = features.find("timeframes"); it != features.end() && it->is_object()) {
    for (auto& [key, feature] : it->items()) {
      if (market.frame(key).empty()) continue;
      // The feature's own bar list goes because the trimmed bars are added separately under
      // "timeframes".
      if (feature.is_object()) feature.erase("recent_bars");
      frame_features[key] = std::move(feature);
    }
  }
  compact["timeframe_features"] = std::move(frame_features);
  Json frames = Json::object();
  for (std::size_t i = 0; i < limits.size(); ++i) {
    if (limits[i] == 0) continue;
    // The limits are matched to kExchangeFrames by index, so both must keep the same frame order.
    // A frame with a limit but no bars appears as an empty array, while one with limit 0 has no
    // key at all.
    const std::string frame(kExchangeFrames[i]);
    frames[frame] = newest(member(record, frame), limits[i]);
  }
  compact["timeframes"] = std::move(frames);
  return compact;
}

Json _significant_order_flow_zones(const Json& compact, std::size_t max_zones) {
  const Json source = member(compact, "source");
  std::vector<Json> zones;
  for (std::string_view frame : {"m1", "m5", "m15"}) {
    for (Json& zone : frame_zones(compact, frame, source)) zones.push_back(std::move(zone));
  }
  // The stable sort leaves equal magnitudes in the order they were collected, m1 before m5 before
  // m15, so the same input gives the same cut at max_zones.
  std::stable_sort(zones.begin(), zones.end(), [](const Json& a, const Json& b) {
    return a["delta_magnitude"].get<double>() > b["delta_magnitude"].get<double>();
  });
  Json out = Json::array();
  for (std::size_t i = 0; i < zones.size() && i < max_zones; ++i) out.push_back(std::move(zones[i]));
  return out;
}

std::string _flow_issue(const Json& compact, const ExchangeTimeframeProfile& profile) {
  std::vector<std::string_view> missing;
  for (std::string_view frame : flow_frames(profile.key)) {
    const Json& rows = member(member(compact, "timeframes"), frame);
    const bool enough = rows.is_array() && rows.size() >= 3;
    // The size check comes first so that a missing frame is not searched. A single readable Delta
    // is enough, even if the other bars have none.
    const bool has_delta =
        enough && std::any_of(rows.begin(), rows.end(), [](const Json& row) { return bar_delta(row).has_value(); });
    if (!has_delta) missing.push_back(frame);
  }
  if (missing.empty()) return {};
  return fmt::format("交易所实时订单流缺少时间框架：{}", fmt::join(missing, ","));
}

Json _position_sizing_context(const Config& config, const ExchangeExecutor& executor, const Json& compact,
                              const ExchangeBalance& balance, const ExchangeTimeframeProfile& profile,
                              const Json& closed_lifecycles) {
  // An unreadable setting counts as 0 and a large one is cut: 80 becomes 50.
  const Decimal configured = std::min(decimal_or_zero(Json(config.get(keys::pure_ai_max_risk_pct))), Decimal(50));
  const Decimal bid = decimal_or_zero(member(compact, "bid"));
  const Decimal ask = decimal_or_zero(member(compact, "ask"));
  // With bid 100 and ask 102, mid is 101 and the spread 2. The absolute value keeps the spread
  // from going negative when the quotes are crossed.
  const Decimal mid = decimal::divide(bid + ask, 2);
  const Decimal spread = boost::multiprecision::abs(ask - bid);
  const Json market = compact.is_object() ? compact : Json::object();
  const Decimal typical_stop =
      pure_ai::adaptive_distance_floors(market, profile.key, mid, spread,
                                        pure_ai::pending_guard_noise_floor(market, profile.key),
                                        config.get(keys::pure_ai_exchange_maker_fee_pct),
                                        config.get(keys::pure_ai_exchange_taker_fee_pct))
          .stop_floor;
  const Decimal contract = executor.contract();
  // The loss of one unit is the stop distance plus 0.1 % of the price, times the contract size:
  // stop 1.5, mid 100 and contract 0.1 give (1.5 + 0.1) * 0.1 = 0.16. Without a positive contract
  // size no loss can be derived, and 0 is passed on.
  const Decimal loss_per_unit = contract > 0 ? Decimal((typical_stop + boost::multiprecision::abs(mid) * Decimal("0.001")) * contract)
                                             : Decimal(0);
  const Decimal current_balance = decimal_or_zero(Json(balance.balance));
  const Decimal reference = reference_position_size(current_balance, configured, loss_per_unit,
                                                    executor.quantity_step(), executor.minimum(), executor.maximum());
  SizingContextInputs inputs;
  inputs.current_balance = current_balance;
  inputs.configured_risk_pct = configured;
  inputs.reference_volume = reference;
  inputs.typical_stop_distance = typical_stop;
  inputs.sizing_mode = config.get(keys::pure_ai_sizing_mode);
  inputs.fixed_volume = decimal_or_zero(Json(config.get(keys::pure_ai_fixed_volume)));
  return sizing_context(closed_lifecycles, executor.exchange(), executor.symbol(), inputs);
}

Json _observation_memory(const Json& last_plan) {
  // The action is compared in upper case, so "no_trade" counts as well.
  if (!last_plan.is_object() || loose::upper_text(member(last_plan, "action")) != "NO_TRADE") return nullptr;
  Json out = Json::object();
  for (const char* key :
       {"_decision_time", "_timeframe_profile", "observation_plan", "price_alert", "wait_minutes", "reason"}) {
    const Json& value = member(last_plan, key);
    if (!value.is_null()) out[key] = value;
  }
  return out;
}

}  // namespace detail

// ---- Knowledge distillation ---------------------------------------------------------------------

KnowledgeDistiller::KnowledgeDistiller(Distill distill, LoggerPtr logger, const Clock& clock)
    : distill_(std::move(distill)), logger_(logger ? std::move(logger) : application_logger()), clock_(clock) {}

// Destroying a joinable std::thread terminates the program, and work() uses this object's members,
// so the worker must be joined before they go.
KnowledgeDistiller::~KnowledgeDistiller() { stop(); }

// A refused call leaves the scan time alone, so a call outside the session does not use up the
// interval. After a start at 1000 s, a call at 1200 s is refused and one at 1300 s can start.
// Joining while holding the mutex cannot deadlock, because work() does not take it.
bool KnowledgeDistiller::_distill_user_knowledge_async(bool in_session) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  const double now = monotonic_seconds(clock_);
  if (last_scan_at_ && now - *last_scan_at_ < kScanIntervalSeconds) return false;
  if (!in_session || running_.load()) return false;
  // The previous worker has cleared its mark and is about to end.
  if (worker_.joinable()) worker_.join();
  last_scan_at_ = now;
  // The mark is set before the thread exists. Set afterwards, it could overwrite the clearing done
  // by a fast worker and block later scans for good.
  running_.store(true);
  try {
    worker_ = std::thread([this] { work(); });
  } catch (...) {
    // No thread was created, so nothing else would clear the mark. The scan time stays, which
    // delays the next attempt by the full interval.
    running_.store(false);
    throw;
  }
  return true;
}

void KnowledgeDistiller::stop() {
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // The handle is moved out under the lock and joined outside it, so last_scan_at() and refused
    // scans need not wait for a long distillation. Setting stopped_ in the same locked block means
    // no new worker can start after the handle is taken. A second call finds an empty handle and
    // has nothing to join.
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

std::optional<double> KnowledgeDistiller::last_scan_at() const {
  std::lock_guard lock(mutex_);
  return last_scan_at_;
}

// Exceptions from the callback end here as log warnings, because one that escaped a thread
// function would terminate the program.
void KnowledgeDistiller::work() {
  name_this_thread(kThreadName);
  try {
    // An empty callback counts as nothing distilled instead of throwing on the call.
    const std::vector<std::string> distilled = distill_ ? distill_() : std::vector<std::string>{};
    if (!distilled.empty()) logger_->info("Distilled new user knowledge: {}", fmt::join(distilled, ", "));
  } catch (const std::exception& error) {
    logger_->warn("User knowledge distillation failed: {}", explain_error(error, "知识蒸馏"));
  } catch (...) {
    logger_->warn("User knowledge distillation failed: {}", explain_error(std::current_exception(), "知识蒸馏"));
  }
  // Cleared last, after the logging, so a later scan that sees the mark down waits in join just
  // for this function to return.
  running_.store(false);
}

}  // namespace brightloom

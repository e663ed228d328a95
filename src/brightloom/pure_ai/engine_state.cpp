/*
 * Converts the trader state to and from its stored JSON form and builds the timeframe profile that
 * steers analysis. Writing combines the state with a few runtime extras in one record; reading is
 * split in two, with restore filling the state and runtime_extras returning the rest. Both readers
 * tolerate missing or mistyped fields, so an older or damaged record still loads in part. The
 * profile functions reduce the configured text to one of four keys, look up its limits, and then
 * adjust them for symbol and trade frequency.
 */
#include "brightloom/pure_ai/engine_state.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "brightloom/context/frequency.h"
#include "brightloom/runtime/scope.h"
#include "brightloom/trading/trader_state.h"

namespace brightloom::pure_ai {
namespace {

// Null is accepted beside objects because it is a real value here: it says that there is no plan,
// pending order or watch.
bool object_or_null(const Json& value) { return value.is_object() || value.is_null(); }

}  // namespace

// Gives each caller a distinct number, starting at 1, even from several threads. The count starts
// over with the process, so the numbers are meaningful only within one run.
std::uint64_t next_pending_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

Json PureAIState::to_json() const {
  Json out = Json::object();
  out["enabled"] = enabled;
  out["mode"] = mode;
  out["message"] = message;
  put_trader_state_tail(out, *this);
  return out;
}

// Applies the record field by field on top of the current values. A missing key or a value of the
// wrong type leaves that field as it was, so one bad entry does not discard the others.
void PureAIState::restore(const Json& record) {
  if (!record.is_object()) return;
  auto has = [&](const char* key) { return record.contains(key); };
  if (has("enabled")) enabled = loose::truthy(record["enabled"]);
  if (has("mode") && record["mode"].is_string()) mode = record["mode"].get<std::string>();
  if (has("message") && record["message"].is_string()) message = record["message"].get<std::string>();
  // The current value is the fallback, so an unreadable or infinite time cannot replace a usable
  // one.
  if (has("next_analysis_at")) next_analysis_at = loose::finite_or(record["next_analysis_at"], next_analysis_at);
  if (has("last_plan") && object_or_null(record["last_plan"])) last_plan = record["last_plan"];
  // Unlike the plan, this field does not accept null; a null in the record leaves the present
  // object in place.
  if (has("last_ai") && record["last_ai"].is_object()) last_ai = record["last_ai"];
  if (has("pending") && object_or_null(record["pending"])) {
    pending = record["pending"];
    // A fresh number is drawn even when the restored value is null, so work tied to the earlier
    // pending record can be told apart from the restored state.
    pending_generation = next_pending_generation();
  }
  if (has("position_opened_at")) {
    const Json& value = record["position_opened_at"];
    // Three outcomes: null clears the opening time, a finite number replaces it, and other values
    // leave it unchanged.
    if (value.is_null()) {
      position_opened_at.reset();
    } else if (auto number = loose::number(value); number && std::isfinite(*number)) {
      position_opened_at = *number;
    }
  }
  if (has("safety_locked")) safety_locked = loose::truthy(record["safety_locked"]);
  if (has("last_ai_times") && record["last_ai_times"].is_object()) last_ai_times = record["last_ai_times"];
  if (has("price_alert") && object_or_null(record["price_alert"])) price_alert = record["price_alert"];
  if (has("scalp_trigger") && object_or_null(record["scalp_trigger"])) scalp_trigger = record["scalp_trigger"];
}

// Extends the state's own JSON with data kept outside it. The key names must match those read by
// runtime_extras, or the values are lost on the next load.
Json runtime_record(const PureAIState& state, const std::vector<double>& entry_times,
                    const std::vector<Json>& recent_pending_lifecycle, const std::string& last_filter_ai3_key,
                    const std::string& last_daily_day) {
  Json out = state.to_json();
  out["entry_times"] = Json::array();
  for (double stamp : entry_times) out["entry_times"].push_back(stamp);
  out["recent_pending_lifecycle"] = Json::array();
  // Keeps the newest five rows, which sit at the end: 8 rows skip 3, while 5 or fewer skip none.
  // The size test also prevents the unsigned subtraction from wrapping around.
  const std::size_t skip = recent_pending_lifecycle.size() > 5 ? recent_pending_lifecycle.size() - 5 : 0;
  for (std::size_t i = skip; i < recent_pending_lifecycle.size(); ++i) {
    out["recent_pending_lifecycle"].push_back(recent_pending_lifecycle[i]);
  }
  out["last_filter_ai3_key"] = last_filter_ai3_key;
  out["last_daily_day"] = last_daily_day;
  return out;
}

// Reads back the extras written by runtime_record. A record that is not an object yields the
// defaults.
RuntimeExtras runtime_extras(const Json& record) {
  RuntimeExtras extras;
  if (!record.is_object()) return extras;
  if (record.contains("entry_times") && record["entry_times"].is_array()) {
    std::vector<double> stamps;
    for (const Json& value : record["entry_times"]) {
      // Unreadable or infinite stamps are dropped one by one and the rest of the list is kept, in
      // order.
      if (auto number = loose::number(value); number && std::isfinite(*number)) stamps.push_back(*number);
    }
    // Assigned only when the record held an array, so an absent list leaves the default while an
    // empty one is taken over as empty.
    extras.entry_times = std::move(stamps);
  }
  if (record.contains("recent_pending_lifecycle") && record["recent_pending_lifecycle"].is_array()) {
    const Json& rows = record["recent_pending_lifecycle"];
    std::vector<Json> kept;
    // The limit of five is applied again on reading, because a stored record may hold more rows
    // than the writer would keep.
    const std::size_t skip = rows.size() > 5 ? rows.size() - 5 : 0;
    for (std::size_t i = skip; i < rows.size(); ++i) kept.push_back(rows[i]);
    extras.recent_pending_lifecycle = std::move(kept);
  }
  extras.last_filter_ai3_key = record.contains("last_filter_ai3_key") ? loose::text(record["last_filter_ai3_key"]) : "";
  if (auto day = record.find("last_daily_day"); day != record.end() && day->is_string()) extras.last_daily_day = day->get<std::string>();
  return extras;
}

// ---- Timeframe profiles ------------------------------------------------------------------------

std::string timeframe_profile_key(const Json& value) {
  // Case and surrounding blanks do not matter, so " Swing " becomes "swing". Unknown or empty text
  // falls back to "short", which means the rest of the profile code always gets one of four keys.
  const std::string key = loose::lower(loose::trim(loose::text(value)));
  if (key == "scalp" || key == "short" || key == "swing" || key == "position") return key;
  return "short";
}

std::string timeframe_profile_name(std::string_view key) {
  if (key == "scalp") return "短线";
  if (key == "swing") return "中线";
  if (key == "position") return "长线";
  return "中短线";
}

// Returns minutes: 6 hours for scalp, 1 day for swing, 3 days for position, and 12 hours for short
// or an unknown key.
int max_holding_minutes(std::string_view key) {
  if (key == "scalp") return 360;
  if (key == "swing") return 1440;
  if (key == "position") return 4320;
  return 720;
}

// Builds the profile in layers: the fixed row, then the BTC/ETH changes for short, then the trade
// frequency. Later steps overwrite earlier keys, so their order matters.
Json timeframe_profile(const Config& config) {
  const std::string key = timeframe_profile_key(config.get(keys::pure_ai_timeframe_profile));
  // The rows below are filled by position, so a new or moved field here must be matched in all
  // four of them. The int fields are minutes, apart from the optional confidence floor.
  struct Row {
    int max_pending, max_wait, min_review, base_review, normal_review;
    std::optional<int> confidence_floor;
    const char* quality;
    const char* horizon;
  };
  static const Row scalp{120, 5, 1, 5, 3, std::nullopt, "normal with clear causal confirmation",
                         "Use profile-appropriate ATR/structure; TP/SL may be compact but must sit beyond real "
                         "microstructure, not arbitrary distance."};
  static const Row short_row{240, 300, 1, 60, 10, std::nullopt, "normal-high with M5 confirmation",
                             "This is explicitly the medium-short profile, not scalp. Derive entry from M5 execution "
                             "around an M5/M15 thesis; TP and SL must use meaningful M5/M15 structure and volatility "
                             "and must be materially wider than an M1 scalp plan. M1 may refine timing only and "
                             "cannot define TP or SL."};
  static const Row swing{720, 600, 15, 180, 30, 65, "high",
                         "Use M15/H1 ATR, liquidity and structural invalidation; TP/SL should normally be materially "
                         "wider than short profiles. Think more deeply with the broader history, but do not confuse "
                         "depth with habitual waiting: act when a high-quality current setup is already confirmed."};
  static const Row position{1440, 1200, 15, 360, 60, 72, "very-high",
                            "Use H1/H4 volatility, liquidity objectives and genuine structural invalidation. Expect "
                            "wider TP/SL and multi-hour/day holding. Think more deeply with the broader history, but "
                            "do not wait merely because this is a long profile; enter when the best current location "
                            "and confirmation are already present."};
  // The last branch catches "short", in line with the fallback in timeframe_profile_key.
  const Row& row = key == "scalp" ? scalp : key == "swing" ? swing : key == "position" ? position : short_row;
  Json weights = key == "scalp"   ? Json{{"m1", "highest"}, {"m5", "high"}, {"m15", "context"}, {"h1", "filter"}}
                 : key == "swing" ? Json{{"m5", "execution"}, {"m15", "highest"}, {"h1", "high"}, {"h4", "context"}}
                 : key == "position"
                     ? Json{{"m5", "execution-confirmation"}, {"m15", "high"}, {"h1", "highest"}, {"h4", "high"}, {"d1", "context"}}
                     : Json{{"m1", "execution-only"}, {"m5", "highest"}, {"m15", "high"}, {"h1", "context"}};
  Json profile = Json::object();
  profile["key"] = key;
  profile["name"] = timeframe_profile_name(key);
  profile["max_pending_minutes"] = row.max_pending;
  profile["max_holding_minutes"] = max_holding_minutes(key);
  profile["max_wait_minutes"] = row.max_wait;
  // The lower bound is shown in the profile only for the two long horizons, although the
  // calculation further down applies it to every row.
  if (key == "swing" || key == "position") profile["min_no_trade_review_minutes"] = row.min_review;
  profile["normal_review_minutes"] = row.normal_review;
  // Only swing (65) and position (72) set a floor. For the others the key is left out, so readers
  // must allow for its absence.
  if (row.confidence_floor) profile["minimum_confidence_floor"] = *row.confidence_floor;
  profile["timeframe_weights"] = weights;
  profile["minimum_entry_quality"] = row.quality;
  profile["price_horizon_instruction"] = row.horizon;
  const std::string base = base_asset(config.get(keys::trading_symbol));
  // Applies to the short profile alone; BTC or ETH under another key keeps its row's texts and
  // weights. The assignments replace the weights and horizon text set above.
  if (key == "short" && (base == "BTC" || base == "ETH")) {
    profile["minimum_decision_timeframe"] = "M5";
    profile["timeframe_weights"] =
        Json{{"m1", "execution-confirmation-only"}, {"m5", "highest"}, {"m15", "high"}, {"h1", "context"}};
    profile["price_horizon_instruction"] =
        "BTC/ETH short profile: M5 is the minimum thesis, entry, TP and SL framework. Use M5/M15 ATR, liquidity and "
        "structural invalidation; M1 may confirm timing only. Include spread and fee buffer and reject scalp-sized "
        "distances.";
    profile["decision_floor_instruction"] =
        "For BTC/ETH中短线, M5 is the minimum decision framework. M1 can only confirm execution timing and must not "
        "define the thesis, entry zone, TP or SL. Distances must survive normal M5 volatility, spread and fees.";
  }
  const TradeFrequencyPolicy policy = trade_frequency_policy(config.get(keys::pure_ai_trade_frequency), key);
  profile["trade_frequency"] = policy.to_json();
  profile["base_max_no_trade_review_minutes"] = row.base_review;
  // Adding 0.999 before floor rounds fractions up: base 5 with multiplier 0.5 gives 3.499 and so
  // 3, while a whole result such as 30 stays 30. The row's minimum then applies: for swing, 180
  // times 0.05 is 9 and becomes 15.
  int review = std::max(row.min_review, static_cast<int>(std::floor(row.base_review * policy.wait_review_multiplier + 0.999)));
  // The short profile is held to 10 minutes for both waiting and review. Its row values of 300 and
  // 60 therefore shrink to 10 at a multiplier of 1, while base_max_no_trade_review_minutes still
  // reports 60.
  if (key == "short") {
    profile["max_wait_minutes"] = std::min(row.max_wait, 10);
    review = std::min(review, 10);
  }
  profile["max_no_trade_review_minutes"] = review;
  profile["target_trades_per_day"] = policy.target_trades_per_day;
  profile["frequency_instruction"] = policy.instruction;
  return profile;
}

}  // namespace brightloom::pure_ai

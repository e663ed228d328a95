/*
 * Turns engine state into the pieces of an AI prompt input: user limits, memory of the last plan,
 * past reviews, order-flow zones and user preferences. Sources are the configuration, the plan
 * held in status, review files on disk, the preference store and the market context passed in.
 * Free text is shortened on the way, and most builders answer missing or unusable input with null
 * or an empty list instead of throwing. _decision_memory builds on _observation_memory, while
 * _latest_feedback is the one non-const method, because it records under state_mutex_ which review
 * it has handed out. The last method works on the model's reply instead, passing a finished plan
 * to the breakout gate.
 */
#include "brightloom/pure_ai/engine.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/context/frequency.h"
#include "brightloom/pure_ai/engine_internal.h"
#include "brightloom/pure_ai/validation.h"

namespace brightloom::pure_ai {
namespace fs = std::filesystem;

using engine_detail::files_with_extension;

namespace {

// Trims before cutting, so leading blanks do not use up the limit.
std::string cut(const Json& value, std::size_t limit) {
  return cut_characters(trim_text_space(loose::text(value)), limit);
}

}  // namespace

// ---- AI-input pieces -----------------------------------------------------------------------------------

Json PureAIEngine::_user_trading_settings(const Json& profile) const {
  // A trade_frequency object already in the profile wins; otherwise the policy is built from the
  // configured value for this profile key. Either way frequency is a separate copy, so erasing the
  // daily target below leaves the caller's profile untouched.
  const std::string key = loose::text_or(loose::member(profile, "key"), "short");
  Json frequency = loose::member(profile, "trade_frequency").is_object()
                       ? profile["trade_frequency"]
                       : trade_frequency_policy(config_->get(keys::pure_ai_trade_frequency), key).to_json();
  frequency.erase("target_trades_per_day");
  Json out = Json::object();
  out["analysis_only"] = config_->get(keys::analysis_only);
  out["symbol"] = config_->get(keys::trading_symbol);
  out["account_currency"] = config_->get(keys::account_currency);
  out["sizing_mode"] = config_->get(keys::pure_ai_sizing_mode);
  out["fixed_volume"] = config_->get(keys::pure_ai_fixed_volume);
  // The upper bound of 50 is the same number reported as absolute_max_risk_pct, so the two must
  // change together. A setting of 80 is reported as 50, and 0 as 0.1.
  out["max_risk_pct"] = std::clamp(config_->get(keys::pure_ai_max_risk_pct), 0.1, 50.0);
  out["absolute_max_risk_pct"] = 50;
  out["market_min_confidence"] = std::clamp(config_->get(keys::pure_ai_market_min_confidence), 0.0, 100.0);
  // One clamped value is published under two names, limit_min_confidence and
  // pending_min_confidence, so they cannot disagree.
  const double limit_gate = std::clamp(config_->get(keys::pure_ai_pending_min_confidence), 0.0, 100.0);
  out["limit_min_confidence"] = limit_gate;
  out["stop_min_confidence"] = std::clamp(config_->get(keys::pure_ai_stop_min_confidence), 0.0, 100.0);
  out["pending_min_confidence"] = limit_gate;
  out["pending_confidence_policy"] =
      "LIMIT and STOP thresholds are independent user gates. Lower values admit more otherwise-valid setups, but "
      "never remove structure, protection or profile-quality requirements. Longer profiles must still wait for "
      "higher-quality locations and must not use M1-sized TP/SL.";
  // The scalp profile is not offered LIMIT entries; every other key gets all three types.
  out["supported_entry_types"] =
      key == "scalp" ? Json::array({"MARKET", "STOP_MARKET"}) : Json::array({"MARKET", "LIMIT", "STOP_MARKET"});
  out["minimum_reward_risk"] = decimal::to_double(normalize_reward_risk(config_->get(keys::pure_ai_min_reward_risk.name)));
  out["trade_frequency"] = frequency;
  out["frequency_limit_enabled"] = true;
  // Taken from the frequency object chosen above, so this figure and the nested trade_frequency
  // stay in step.
  out["maximum_entries_per_hour"] = loose::member(frequency, "maximum_entries_per_hour");
  out["time_constraints_enabled"] = config_->get(keys::time_constraints_enabled);
  out["weekend_filter_enabled"] = config_->get(keys::weekend_filter_enabled);
  out["trading_hours_beijing"] =
      Json::array({config_->get(keys::trading_start_hour_beijing), config_->get(keys::trading_end_hour_beijing)});
  out["selected_profile"] = key;
  out["pure_ai_multi_position_enabled"] = _multi_enabled();
  out["pure_ai_max_positions"] = _max_positions();
  return out;
}

// Gives null unless the last plan's action is NO_TRADE in any letter case. The plan is held as a
// local copy, which keeps the references taken from it below valid until the return.
Json PureAIEngine::_observation_memory() const {
  const Json plan = status().last_plan;
  if (!plan.is_object() || loose::upper_text(loose::member(plan, "action")) != "NO_TRADE") return nullptr;
  Json out = Json::object();
  for (const char* key : {"_decision_time", "_timeframe_profile", "wait_minutes"}) {
    if (plan.contains(key) && !plan[key].is_null()) out[key] = plan[key];
  }
  out["reason"] = cut(loose::member(plan, "reason"), 420);
  const Json& observation = loose::member(plan, "observation_plan");
  // An array keeps at most five items, and skipped blank items do not count towards the five. A
  // single non-array value is flattened to text with a larger limit.
  if (observation.is_array()) {
    Json items = Json::array();
    for (const Json& item : observation) {
      if (items.size() >= 5) break;
      if (loose::truthy(item)) items.push_back(cut(item, 220));
    }
    if (!items.empty()) out["observation_plan"] = items;
  } else if (loose::truthy(observation)) {
    out["observation_plan"] = cut(observation, 420);
  }
  const Json& alert = loose::member(plan, "price_alert");
  if (alert.is_object()) {
    Json kept = Json::object();
    // Fields that loose::truthy rejects are dropped, strings are shortened, and other values keep
    // their JSON type so that numbers stay numbers.
    for (const auto& [key, value] : alert.items()) {
      if (!loose::truthy(value)) continue;
      kept[key] = value.is_string() ? Json(cut(value, 240)) : value;
    }
    if (!kept.empty()) out["price_alert"] = kept;
  }
  return out;
}

// Unlike _observation_memory, this accepts a last plan with any action. It repeats the main plan
// fields and adds a continuity contract the model must check against fresh prices.
Json PureAIEngine::_decision_memory() const {
  const Json plan = status().last_plan;
  if (!plan.is_object()) return nullptr;
  Json out = Json::object();
  for (const char* key : {"action", "side", "entry_type", "entry_price", "trigger_price", "stop_price",
                          "take_profit_price", "wait_minutes", "expires_minutes", "confidence", "thesis", "reason",
                          "cancellation_condition", "price_alert"}) {
    // Only absent keys are skipped here; a numeric or object field that is present but null is
    // copied as null.
    if (!plan.contains(key)) continue;
    const std::string_view name(key);
    out[key] = name == "thesis" || name == "reason" || name == "cancellation_condition" ? Json(cut(plan[key], 520))
                                                                                        : plan[key];
  }
  Json contract = Json::object();
  contract["prior_action"] = loose::member(plan, "action");
  contract["prior_side"] = loose::member(plan, "side");
  contract["prior_market_path"] = cut(loose::member(plan, "current_market_path_summary"), 480);
  contract["prior_next_path"] = cut(loose::member(plan, "most_likely_next_path"), 480);
  contract["prior_thesis"] = cut(loose::member(plan, "thesis"), 520);
  // This is null unless the last plan was NO_TRADE, so review_contract appears only after a
  // decision to wait.
  const Json observation = _observation_memory();
  if (observation.is_object()) contract["review_contract"] = loose::member(observation, "observation_plan");
  if (loose::member(plan, "pending_expected_path").is_object()) contract["prior_pending_path"] = plan["pending_expected_path"];
  if (loose::member(plan, "pending_invalidation").is_object()) contract["prior_invalidation"] = plan["pending_invalidation"];
  contract["usage_rule"] =
      "First verify this prior contract against fresh broker prices. Preserve it when still valid; explicitly name "
      "the new evidence when invalidating it.";
  // Nulls and empty strings are removed so the model is not shown blank prior claims. The usage
  // rule always survives, so the contract is never empty.
  Json kept = Json::object();
  for (const auto& [key, value] : contract.items()) {
    if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) continue;
    kept[key] = value;
  }
  out["continuity_contract"] = kept;
  return out;
}

// Hands out a given review once. Null means the file is unreadable, its time is missing or
// invalid, it is out of the age window, or it was already used. A review is marked as used only
// after the other checks pass.
Json PureAIEngine::_latest_feedback() {
  const auto review = try_read_json(data_root() / "latest_ai3.json");
  if (!review || !review->is_object()) return nullptr;
  const std::string time = loose::trim(loose::text(loose::member(*review, "review_time")));
  // A review time without a zone is UTC.
  const bool zoned = time.size() > 10 && (time.back() == 'Z' || time.find('+', 10) != std::string::npos ||
                                          time.find('-', 10) != std::string::npos);
  // The search for a sign starts at index 10 to step over the date part, whose own hyphens would
  // otherwise look like a negative offset.
  const auto moment = parse_iso_moment(zoned ? time : time + "+00:00");
  if (time.empty() || !moment) return nullptr;
  // A review stamped in the future is refused, and one exactly 180 minutes old is still accepted.
  const double age_minutes = (now() - epoch_seconds(*moment)) / 60.0;
  if (age_minutes < 0 || age_minutes > 180) return nullptr;
  // The comparison and the store share one lock, so two concurrent callers cannot both receive the
  // same review.
  std::lock_guard guard(state_mutex_);
  if (time == _last_feedback_used) return nullptr;
  _last_feedback_used = time;
  return *review;
}

// Weights go by position in descending file-name order, so names must sort by day for the newest
// to weigh most. If the second of three files is damaged, the remaining rows carry 1.0 and 0.35.
std::vector<Json> PureAIEngine::_daily_history(std::size_t limit) const {
  static constexpr double kWeights[] = {1.0, 0.6, 0.35, 0.2, 0.1};
  std::vector<fs::path> files = files_with_extension(log_root() / "ai3" / "daily", ".json");
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.filename() > b.filename(); });
  std::vector<Json> out;
  // The cap of 5 equals the length of kWeights; raising it alone would index past the array.
  for (std::size_t i = 0; i < files.size() && i < std::min<std::size_t>(limit, 5); ++i) {
    const auto review = try_read_json(files[i]);
    if (!review || !review->is_object()) continue;  // a damaged file keeps its place in the weights
    Json row = Json::object();
    // The file name without its extension stands in when the review does not give its day.
    row["trading_day"] = loose::truthy(loose::member(*review, "trading_day")) ? (*review)["trading_day"]
                                                                             : Json(files[i].stem().string());
    for (const char* key : {"grade", "next_day_reference", "next_day_frequency_reference", "serious_problems", "strengths"}) {
      row[key] = loose::member(*review, key);
    }
    row["recency_weight"] = kWeights[i];
    row["usage_rule"] = "Advisory only; current MT5 evidence dominates and weights do not accumulate.";
    out.push_back(row);
  }
  return out;
}

// Finds bars with unusually large taker delta, checks what price did next, and returns a price
// zone for each. Frames are judged separately, each against its own threshold, then ranked
// together.
Json PureAIEngine::_significant_order_flow_zones(const Json& context, const Json& flow, std::size_t max_zones) const {
  const double at = now();
  const std::string source_name = loose::trim(loose::text(loose::member(flow, "source")));
  const std::string source = "MT5 price + time-aligned " + (source_name.empty() ? std::string("external") : source_name) +
                             " taker Delta";
  std::vector<Json> zones;
  for (const char* frame : {"m1", "m5", "m15"}) {
    const Json& bars = loose::member(loose::member(context, "timeframes"), frame);
    const Json& flow_bars = loose::member(loose::member(loose::member(flow, "timeframes"), frame), "bars");
    // At least three bars are needed, which also keeps the unsigned bars.size() - 2 below from
    // wrapping.
    if (!bars.is_array() || !flow_bars.is_array() || bars.size() < 3) continue;
    // Joins flow rows to price bars by bar time; if two rows share a time, the later one wins.
    std::map<std::int64_t, Json> by_time;
    for (const Json& row : flow_bars) {
      if (auto t = loose::integer(loose::member(row, "mt5_bar_time"))) by_time[*t] = row;
    }
    auto delta_of = [](const Json& row) {
      const Json& external = loose::member(row, "external_delta");
      return loose::finite_or(external.is_null() ? loose::member(row, "binance_delta") : external, 0.0);
    };
    const std::size_t candidates = bars.size() - 2;  // the newest two bars have not played out yet
    std::vector<double> magnitudes;
    for (std::size_t i = 0; i < candidates; ++i) {
      const auto t = loose::integer(loose::member(bars[i], "time"));
      if (t && by_time.count(*t)) magnitudes.push_back(std::fabs(delta_of(by_time[*t])));
    }
    // With fewer than ten matched bars the percentile and median mean little, so the frame is
    // skipped.
    if (magnitudes.size() < 10) continue;
    std::sort(magnitudes.begin(), magnitudes.end());
    const std::size_t n = magnitudes.size();
    // With n = 10, high_at is 8 - 1 = 7 and the median index is 5. Sorted values of 40 and 10
    // there give max(40, 30) = 40; 40 and 20 give 60. The median term stops ordinary bars from
    // qualifying when all deltas are alike.
    const std::size_t high_at = static_cast<std::size_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(n * 0.85) - 1));
    const double threshold = std::max(magnitudes[high_at], 3.0 * magnitudes[n / 2]);
    const double atr = loose::finite_or(loose::member(loose::member(loose::member(context, "timeframe_features"), frame), "atr14"), 0.0);
    for (std::size_t i = 0; i < candidates; ++i) {
      const Json& bar = bars[i];
      const auto t = loose::integer(loose::member(bar, "time"));
      if (!t || !by_time.count(*t)) continue;
      const Json& row = by_time[*t];
      const double delta = delta_of(row);
      const double magnitude = std::fabs(delta);
      // The second test matters when the threshold is 0, where bars without any delta would
      // otherwise pass.
      if (magnitude < threshold || !(magnitude > 0)) continue;
      const double close = loose::finite_or(loose::member(bar, "close"), 0.0);
      const double high = loose::finite_or(loose::member(bar, "high"), close);
      const double low = loose::finite_or(loose::member(bar, "low"), close);
      // Looks three bars ahead, or to the newest bar if that is nearer. With 100 bars the last
      // candidate is index 97, so it is measured over two bars.
      const std::size_t last = std::min(i + 3, bars.size() - 1);
      const double result = loose::finite_or(loose::member(bars[last], "close"), close) - close;
      // Price must move in the direction of the delta and far enough. With an ATR of 2.0 the move
      // must reach 0.4, so heavy buying followed by a rise of 0.3 is labelled possible absorption.
      const bool follow = ((delta > 0 && result > 0) || (delta < 0 && result < 0)) &&
                          std::fabs(result) >= std::max(0.2 * atr, 0.05);
      const double centre = (high + low + close) / 3.0;
      // The widest of three measures is used, so the zone has width even without ATR or bar range.
      // An ATR of 2 and a range of 3 give max(0.3, 1.05, 0.05) = 1.05 on each side.
      const double half = std::max({0.15 * atr, 0.35 * (high - low), 0.05});
      Json zone = Json::object();
      zone["zone_low"] = loose::round_half_even(centre - half, 4);
      zone["zone_high"] = loose::round_half_even(centre + half, 4);
      zone["event_time"] = bar["time"];
      zone["timeframe"] = frame;
      zone["aggressive_side"] = delta > 0 ? "buy" : "sell";
      zone["delta_magnitude"] = loose::round_half_even(magnitude, 4);
      zone["delta_ratio"] = loose::round_half_even(loose::finite_or(loose::member(row, "delta_ratio"), 0.0), 4);
      zone["subsequent_price_result"] = loose::round_half_even(result, 4);
      zone["event_interpretation"] = follow ? "initiative_follow_through" : "possible_absorption_or_trapped_aggression";
      zone["source"] = source;
      // Clamped so that a bar stamped ahead of the local clock does not get a negative age.
      zone["age_minutes"] = loose::round_half_even(std::max(0.0, (at - static_cast<double>(*t)) / 60.0), 1);
      zones.push_back(std::move(zone));
    }
  }
  // Largest delta first, the younger zone first on a tie. The max_zones cap is applied after this,
  // across all frames, so one frame may fill the list.
  std::stable_sort(zones.begin(), zones.end(), [](const Json& a, const Json& b) {
    const double ma = a["delta_magnitude"].get<double>(), mb = b["delta_magnitude"].get<double>();
    if (ma != mb) return ma > mb;
    return a["age_minutes"].get<double>() < b["age_minutes"].get<double>();
  });
  Json out = Json::array();
  for (std::size_t i = 0; i < zones.size() && i < max_zones; ++i) out.push_back(zones[i]);
  return out;
}

Json PureAIEngine::_preferences() const {
  Json all = Json::array();
  try {
    for (const char* role : {"ai1", "ai2", "ai3", "ai4"}) {
      for (const auto& preference : preferences_->active_scoped_preferences(role, "pure_ai")) {
        all.push_back(preference);
      }
    }
  } catch (const std::exception&) {
    // A failure part way through discards what was already gathered, so the result is never a
    // partial set.
    return Json::array();
  }
  Json out = Json::array();
  // Keeps the last eight, so ai4 entries survive ahead of ai1 ones. With 11 gathered, indexes 3 to
  // 10 remain; the size check avoids unsigned wrap-around for short lists.
  for (std::size_t i = all.size() > 8 ? all.size() - 8 : 0; i < all.size(); ++i) out.push_back(all[i]);
  return out;
}

Json PureAIEngine::_recent_direction_context() const {
  return build_direction_context(_recent("ai2", 6, true), _recent("orders", 12)).to_json();
}

std::string PureAIEngine::_breakout_rejection(const Json& raw_plan, const TradePlan& plan) const {
  // The gate uses the effective stop threshold worked out from the profile and all three settings,
  // not the merely clamped value that _user_trading_settings reports.
  const ProfileThresholds gates = effective_profile_thresholds(
      config_->get(keys::pure_ai_timeframe_profile), Json(config_->get(keys::pure_ai_market_min_confidence)),
      Json(config_->get(keys::pure_ai_pending_min_confidence)), Json(config_->get(keys::pure_ai_stop_min_confidence)));
  const std::string profile_key = loose::text(_profile()["key"]);
  return breakout_rejection(raw_plan, plan, BreakoutGateInput{profile_key, gates.stop, hybrid_});
}

}  // namespace brightloom::pure_ai

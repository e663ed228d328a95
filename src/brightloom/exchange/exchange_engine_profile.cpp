/*
 * Builds the strategy settings that the exchange trader's prompts and limits rest on. The profile
 * setting picks a constant table row; the BTC/ETH variant, the trade-frequency policy and the
 * short-profile caps are then laid over it in that order, and later steps overwrite earlier ones.
 * The settings block for the AI takes that finished profile and adds the user's own values,
 * clamped to their ranges. The breakout gate stands apart: it reads the profile key from the
 * settings again and judges only stop entries.
 */
#include "brightloom/exchange/exchange_engine_profile.h"

#include <algorithm>
#include <cmath>

#include "brightloom/base/decimal.h"
#include "brightloom/pure_ai/engine_state.h"
#include "brightloom/pure_ai/validation.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/runtime/scope.h"
#include "brightloom/trading/breakout_gate.h"

namespace brightloom {
namespace {

// Minutes. Applied after the frequency scaling, so no multiplier can stretch a wait, review or
// retry of the short profile beyond it.
constexpr int kShortReviewCap = 10;

// The rows below fill these fields by position. Several neighbours are plain ints, so swapping two
// columns compiles without complaint and silently changes the limits. All numbers are minutes
// except confidence_floor, and nullopt means the profile has no such limit.
struct ProfileRow {
  int max_pending;
  int max_holding;
  int max_wait;
  std::optional<int> min_review;
  int base_review;
  int normal_review;
  int base_retry;
  std::optional<int> confidence_floor;
  const char* quality;
  const char* horizon;
};

const ProfileRow kScalp{45, 180, 5, std::nullopt, 5, 3, 1, std::nullopt, "normal with clear causal confirmation",
                        "Use M1/M5 ATR and real microstructure for compact but valid TP/SL."};
// The base review of 60 is usually cut to 10 by the cap in _profile, while to_json still reports
// 60 as the base value.
const ProfileRow kShort{240, 720, 10, std::nullopt, 60, 10, 6, std::nullopt, "normal-high with M5 confirmation",
                        "This is explicitly the medium-short profile, not scalp. Derive entry from M5 execution around an "
                        "M5/M15 thesis; TP and SL must use meaningful M5/M15 structure and volatility and must be "
                        "materially wider than an M1 scalp plan. M1 may refine timing only and cannot define TP or SL."};
// The fourth number, 15, is a floor: however small the frequency multiplier, the scaled review
// does not fall below it.
const ProfileRow kSwing{720, 1440, 600, 15, 180, 30, 15, 65, "high",
                        "Use M15/H1 ATR, liquidity targets and structural invalidation for materially wider TP/SL. Think "
                        "more deeply with broader history, but do not confuse depth with habitual waiting; act when a "
                        "high-quality current setup is confirmed."};
const ProfileRow kPosition{1440, 4320, 1200, 15, 360, 60, 15, 72, "very-high",
                           "Use H1/H4 volatility and major liquidity/structure. Expect wide TP/SL and multi-hour/day "
                           "holding. Think more deeply with broader history, but do not wait merely because this is a "
                           "long profile; enter when the best current location and confirmation are already present."};

// Replaces the general horizon text of the short row for BTC and ETH; it is not added to it.
constexpr std::string_view kMajorShortInstruction =
    "BTC/ETH short profile: M5 is the minimum thesis, entry, TP and SL framework. M1 is execution confirmation only. "
    "Use M5/M15 ATR and structure with spread/fee buffer; reject scalp-sized distances.";

// Frames are inserted in the order given, shortest first. A frame listed twice would keep the
// later role.
Json weights(std::initializer_list<std::pair<const char*, const char*>> rows) {
  Json out = Json::object();
  for (const auto& [frame, role] : rows) out[frame] = role;
  return out;
}

// An unknown key ends in the short weights, just as row_of ends in the short row. Keep the two
// fallbacks equal, or a profile could mix the limits of one row with the weights of another.
Json weights_of(std::string_view key) {
  if (key == "scalp") return weights({{"m1", "highest"}, {"m5", "high"}, {"m15", "context"}});
  if (key == "swing") return weights({{"m5", "execution"}, {"m15", "highest"}, {"h1", "high"}, {"h4", "context"}});
  if (key == "position") {
    return weights({{"m5", "execution-confirmation"}, {"m15", "high"}, {"h1", "highest"}, {"h4", "high"}, {"d1", "context"}});
  }
  return weights({{"m1", "execution-only"}, {"m5", "highest"}, {"m15", "high"}, {"h1", "context"}});
}

// Returns a reference to one of the constants above, so it stays valid for the whole run and the
// caller needs no copy.
const ProfileRow& row_of(std::string_view key) {
  if (key == "scalp") return kScalp;
  if (key == "swing") return kSwing;
  if (key == "position") return kPosition;
  return kShort;
}

// The whole part of base x multiplier + 0.999: a shortened review never rounds down to nothing.
int scaled_minutes(int base, double multiplier) {
  // Fractions go up and whole products stay: 5 x 0.5 gives 3.499 and so 3, 6 x 1.0 gives 6.999 and
  // so 6, and 1 x 0.5 gives 1.499 and so 1.
  return static_cast<int>(std::floor(static_cast<double>(base) * multiplier + 0.999));
}

// A score of the breakout gate: unreadable values count as 0 (so a missing false-breakout risk
// passes), fractions are read as percentages. Not held to 0..100: a negative confidence must still
// fail a gate of 0. Never empty.
std::optional<double> score(const Json& value) {
  // 0.72 becomes 72 and 1 becomes 100, while 72 stays 72. Anything just above 1 is taken as a
  // percentage already, so 1.5 stays 1.5. A negative such as -0.2 passes through unscaled.
  const double read = loose::finite_or(value, 0.0);
  return read >= 0.0 && read <= 1.0 ? read * 100.0 : read;
}

}  // namespace

Json ExchangeTimeframeProfile::to_json() const {
  Json out = Json::object();
  out["key"] = key;
  out["name"] = name;
  out["max_pending_minutes"] = max_pending_minutes;
  out["max_holding_minutes"] = max_holding_minutes;
  out["max_wait_minutes"] = max_wait_minutes;
  // A limit the profile lacks is left out instead of written as null, so readers must test for the
  // key.
  if (min_no_trade_review_minutes) out["min_no_trade_review_minutes"] = *min_no_trade_review_minutes;
  out["base_max_no_trade_review_minutes"] = base_max_no_trade_review_minutes;
  out["normal_review_minutes"] = normal_review_minutes;
  out["base_rejected_retry_minutes"] = base_rejected_retry_minutes;
  if (minimum_confidence_floor) out["minimum_confidence_floor"] = *minimum_confidence_floor;
  out["timeframe_weights"] = timeframe_weights;
  out["minimum_entry_quality"] = minimum_entry_quality;
  out["price_horizon_instruction"] = price_horizon_instruction;
  if (minimum_decision_timeframe) out["minimum_decision_timeframe"] = *minimum_decision_timeframe;
  if (risk_distance_timeframe) out["risk_distance_timeframe"] = *risk_distance_timeframe;
  out["trade_frequency"] = trade_frequency.to_json();
  // The final, scaled and capped value. It stands beside the base value written earlier, and the
  // two can differ widely: 10 against 60 for the short profile.
  out["max_no_trade_review_minutes"] = max_no_trade_review_minutes;
  out["rejected_retry_minutes"] = rejected_retry_minutes;
  out["target_completed_trades_per_day"] = target_completed_trades_per_day;
  out["frequency_instruction"] = frequency_instruction;
  return out;
}

namespace detail {

// Order matters: the table values first, then the BTC/ETH overrides, then the frequency policy,
// which supplies the multiplier for the review and retry times, and the caps last.
ExchangeTimeframeProfile _profile(const Config& config, std::string_view symbol) {
  ExchangeTimeframeProfile profile;
  profile.key = pure_ai::timeframe_profile_key(Json(config.get(keys::pure_ai_timeframe_profile)));
  const ProfileRow& row = row_of(profile.key);
  profile.name = pure_ai::timeframe_profile_name(profile.key);
  profile.max_pending_minutes = row.max_pending;
  profile.max_holding_minutes = row.max_holding;
  profile.max_wait_minutes = row.max_wait;
  profile.min_no_trade_review_minutes = row.min_review;
  profile.base_max_no_trade_review_minutes = row.base_review;
  profile.normal_review_minutes = row.normal_review;
  profile.base_rejected_retry_minutes = row.base_retry;
  profile.minimum_confidence_floor = row.confidence_floor;
  profile.timeframe_weights = weights_of(profile.key);
  profile.minimum_entry_quality = row.quality;
  profile.price_horizon_instruction = row.horizon;

  const std::string base = base_asset(symbol);
  // Must come after the general weights and horizon are set, since it overwrites both. The minute
  // limits stay those of the short row.
  if (profile.key == "short" && (base == "BTC" || base == "ETH")) {
    profile.minimum_decision_timeframe = "M5";
    profile.risk_distance_timeframe = "m5";
    profile.timeframe_weights =
        weights({{"m1", "execution-confirmation-only"}, {"m5", "highest"}, {"m15", "high"}, {"h1", "context"}});
    profile.price_horizon_instruction = std::string(kMajorShortInstruction);
  }

  profile.trade_frequency = trade_frequency_policy(Json(config.get(keys::pure_ai_trade_frequency)), profile.key);
  const double multiplier = profile.trade_frequency.wait_review_multiplier;
  // The floor is applied after scaling. For position, 360 x 0.5 gives 180; a result under 15 would
  // be raised to 15. Profiles without a floor use 1, so a review time is never 0.
  profile.max_no_trade_review_minutes =
      std::max(row.min_review.value_or(1), scaled_minutes(row.base_review, multiplier));
  profile.rejected_retry_minutes = std::max(1, scaled_minutes(row.base_retry, multiplier));
  if (profile.key == "short") {
    // The table already gives short a wait of 10, so this line has an effect only if that row is
    // raised. The next two do the real work: a review of 60 x 1.0 drops to 10, and a retry of 6 x
    // 2.0 = 12 drops to 10.
    profile.max_wait_minutes = std::min(profile.max_wait_minutes, kShortReviewCap);
    profile.max_no_trade_review_minutes = std::min(profile.max_no_trade_review_minutes, kShortReviewCap);
    profile.rejected_retry_minutes = std::min(profile.rejected_retry_minutes, kShortReviewCap);
  }
  profile.target_completed_trades_per_day = profile.trade_frequency.target_trades_per_day;
  profile.frequency_instruction = profile.trade_frequency.instruction;
  return profile;
}

// Gathers the user's settings for the prompts. Numbers are clamped here, so the AI sees a value
// within range even if the stored setting is outside it.
Json _user_trading_settings(const Config& config, const ExchangeTimeframeProfile& profile, std::string_view venue,
                            std::string_view symbol, std::string_view settlement_currency) {
  Json frequency = profile.trade_frequency.to_json();
  // Removed from a local copy, so the daily target stays out of this block while the profile
  // passed in keeps it.
  frequency.erase("target_trades_per_day");
  // Read once and written under two keys, limit_min_confidence and pending_min_confidence, so the
  // two cannot disagree.
  const double limit_gate = std::clamp(config.get(keys::pure_ai_pending_min_confidence), 0.0, 100.0);

  Json out = Json::object();
  out["analysis_only"] = config.get(keys::analysis_only);
  out["venue"] = venue;
  out["symbol"] = symbol;
  out["settlement_currency"] = settlement_currency;
  out["sizing_mode"] = config.get(keys::pure_ai_sizing_mode);
  out["fixed_quantity"] = config.get(keys::pure_ai_fixed_volume);
  // A setting of 0 is shown as 0.1 and one of 80 as 50. The next line states the same upper bound
  // as a plain number, so change both together.
  out["max_risk_pct"] = std::clamp(config.get(keys::pure_ai_max_risk_pct), 0.1, 50.0);
  out["absolute_max_risk_pct"] = 50;
  out["market_min_confidence"] = std::clamp(config.get(keys::pure_ai_market_min_confidence), 0.0, 100.0);
  out["limit_min_confidence"] = limit_gate;
  out["stop_min_confidence"] = std::clamp(config.get(keys::pure_ai_stop_min_confidence), 0.0, 100.0);
  out["pending_min_confidence"] = limit_gate;
  out["pending_confidence_policy"] =
      "LIMIT and STOP thresholds are independent user gates. Lower values admit more otherwise-valid setups, but "
      "never remove structure, protection or profile-quality requirements. Longer profiles must still wait for "
      "higher-quality locations and must not use M1-sized TP/SL.";
  // The comparison is exact and lower-case. Any venue name other than "okx" is offered
  // STOP_MARKET.
  out["supported_entry_types"] = venue == "okx" ? Json::array({"MARKET", "LIMIT"})
                                                : Json::array({"MARKET", "LIMIT", "STOP_MARKET"});
  out["minimum_reward_risk"] =
      decimal::to_double(pure_ai::normalize_reward_risk(Json(config.get(keys::pure_ai_min_reward_risk))));
  out["maker_fee_pct"] = std::clamp(config.get(keys::pure_ai_exchange_maker_fee_pct), 0.0, 5.0);
  out["taker_fee_pct"] = std::clamp(config.get(keys::pure_ai_exchange_taker_fee_pct), 0.0, 5.0);
  out["trade_frequency"] = frequency;
  out["frequency_limit_enabled"] = true;
  out["maximum_entries_per_hour"] = profile.trade_frequency.maximum_entries_per_hour;
  out["selected_profile"] = profile.key;
  out["pure_ai_multi_position_enabled"] = config.get(keys::pure_ai_multi_position_enabled);
  // The template argument fixes the type for all three values, since std::clamp cannot deduce one
  // from an int64 setting and plain int bounds. A setting of 0 becomes 1, and 9 becomes 5.
  out["pure_ai_max_positions"] = std::clamp<std::int64_t>(config.get(keys::pure_ai_max_positions), 1, 5);
  return out;
}

std::string _breakout_rejection(const Config& config, const Json& raw_plan, const pure_ai::TradePlan& plan) {
  // The entry type comes from the parsed plan, while the evidence further down is read from the
  // raw plan. Market and limit entries leave here with an empty text, which means no objection.
  if (plan.entry_type != "STOP_MARKET") return {};
  const std::string profile_key = pure_ai::timeframe_profile_key(Json(config.get(keys::pure_ai_timeframe_profile)));
  const bool scalp = profile_key == "scalp";
  // All three user gates go in together with the profile key, but only the stop threshold is used
  // here.
  const double threshold =
      pure_ai::effective_profile_thresholds(profile_key, Json(config.get(keys::pure_ai_market_min_confidence)),
                                            Json(config.get(keys::pure_ai_pending_min_confidence)),
                                            Json(config.get(keys::pure_ai_stop_min_confidence)))
          .stop;
  // Passes the score reader and the two rejection texts along, so the check itself lives elsewhere
  // and this function only decides how numbers are read and how refusals are worded.
  return breakout_evidence_rejection(raw_plan, scalp, threshold,
                                     BreakoutEvidenceReading{&score, "总置信度低于设置的突破门槛", "突破前压缩/蓄力未确认"});
}

}  // namespace detail
}  // namespace brightloom

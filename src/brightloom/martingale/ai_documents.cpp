/*
 * Builds the JSON that goes into the AI requests and repairs the numbers in the answers, as free
 * functions that keep no state between calls. Calculated features are merged with context into the
 * AI1 document, which loses its support and resistance levels on the way, while a reduced copy can
 * keep the nearest ones. The AI2 document combines features with the AI1 record, the broker quote,
 * the account exposure and the same context. Absent optional input mostly becomes null, an empty
 * object or an empty array; the explicit throws are for a market without a symbol and a closing
 * answer without a usable probability.
 */
#include "brightloom/martingale/ai_documents.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/martingale/ai_feedback.h"

namespace brightloom::martingale {
namespace {

// The fallback covers a non-object or an absent key only. A key that is present with null returns
// that null, so callers still test the type of what they get.
Json member(const Json& object, std::string_view key, Json fallback = nullptr) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

// Returns an empty object for anything that is not an object, so calls can be nested through
// missing levels without checks in between.
Json object_member(const Json& object, std::string_view key) {
  Json value = member(object, key);
  return value.is_object() ? value : Json::object();
}

Json last_bars(const BarSeries& bars, std::size_t count) {
  Json rows = Json::array();
  // The comparison comes before the subtraction because the sizes are unsigned: with 10 bars and a
  // count of 30 the difference would wrap to a huge index, whereas here the start is 0 and all 10
  // bars are returned.
  const std::size_t start = bars.size() > count ? bars.size() - count : 0;
  for (std::size_t i = start; i < bars.size(); ++i) rows.push_back(bar_to_json(bars[i]));
  return rows;
}

std::string market_source(const BrokerMarketSnapshot& market) {
  const std::string source = loose::text(market.field("source"));
  return source.empty() ? "MT5 Broker" : source;
}

// A 0..1 reading scaled to percent, 2 decimals; other readings unchanged.
double percent_2(double value) {
  // Both ends count as fractions: 0.65 becomes 65 and exactly 1 becomes 100, so a reading of 1 is
  // never taken as one percent.
  if (value >= 0.0 && value <= 1.0) value *= 100.0;
  // The clamp also applies to readings that were not scaled: -3 ends as 0 and 140 as 100.
  return std::clamp(loose::round_half_even(value, 2), 0.0, 100.0);
}

}  // namespace

Json account_exposure(const std::optional<AccountState>& account) {
  // With no account or an offline one, only these two keys exist. A reader has to look at `online`
  // before it expects volumes, prices or balances.
  if (!account || !account->online) return Json{{"online", false}, {"position_layers", 0}};
  const AccountState& a = *account;
  Json out = Json::object();
  out["online"] = true;
  out["position_layers"] = a.positions;
  out["pending_orders"] = a.orders;
  out["total_position_volume"] = a.total_position_volume;
  out["largest_position_volume"] = a.largest_position_volume;
  out["buy_positions"] = a.buy_positions;
  out["sell_positions"] = a.sell_positions;
  out["buy_volume"] = a.buy_volume;
  out["sell_volume"] = a.sell_volume;
  out["net_volume"] = a.net_volume;
  out["net_direction"] = a.net_direction.empty() ? "HEDGED" : a.net_direction;
  out["buy_weighted_open_price"] = a.buy_weighted_open_price;
  out["sell_weighted_open_price"] = a.sell_weighted_open_price;
  out["buy_floating_profit"] = a.buy_floating_profit;
  out["sell_floating_profit"] = a.sell_floating_profit;
  out["required_move_direction_to_minus_60"] =
      a.required_move_direction_to_minus_60.empty() ? "UNAVAILABLE" : a.required_move_direction_to_minus_60;
  out["required_price_move_to_minus_60"] = a.required_price_move_to_minus_60;
  out["current_symbol_bid"] = a.current_symbol_bid;
  out["current_symbol_ask"] = a.current_symbol_ask;
  out["recovery_reference_price_to_minus_60"] = a.recovery_reference_price_to_minus_60;
  out["target_price_to_minus_60"] = a.target_price_to_minus_60;
  out["floating_profit"] = a.floating_profit;
  out["balance"] = a.balance;
  out["equity"] = a.equity;
  // Positive when equity is below balance, so an open loss shows as a positive gap.
  out["balance_equity_gap"] = a.balance - a.equity;
  // Only a loss counts: balance 1000 with floating profit -50 gives 5.0, and with +20 gives 0. A
  // balance of zero or less gives null, which avoids the division and keeps "unknown" apart from
  // "no loss".
  out["floating_loss_pct_of_balance"] =
      a.balance > 0 ? Json(std::fabs(std::min(a.floating_profit, 0.0)) / a.balance * 100.0) : Json(nullptr);
  out["currency"] = a.currency;
  return out;
}

Json broker_market_block(const BrokerMarketSnapshot& market, std::size_t m1, std::size_t m5, std::size_t m15,
                         bool rules_object) {
  Json rules = market.field("symbol_rules");
  // `rules_object` only chooses how null rules are written, as an empty object or as null. Rules
  // of any other type pass through unchanged, while the AI2 quote replaces every non-object with
  // an empty object.
  if (rules.is_null()) rules = rules_object ? Json::object() : Json(nullptr);
  return Json{{"source", market.field("source")},
              {"symbol", market.field("symbol")},
              {"bid", market.field("bid")},
              {"ask", market.field("ask")},
              {"symbol_rules", rules},
              {"m1", last_bars(market.m1(), m1)},
              {"m5", last_bars(market.m5(), m5)},
              {"m15", last_bars(market.m15(), m15)}};
}

// An empty result means the order flow is usable; anything else is the text of the problem. A
// missing `available` key counts as available, so such data is judged by its bars alone.
std::string order_flow_issue(const Json& delta) {
  if (!delta.is_object() || delta.empty() || !loose::truthy(member(delta, "available", true))) {
    const std::string error = loose::text(member(delta, "error"));
    return error.empty() ? std::string(ORDER_FLOW_DISCONNECTED) : error;
  }
  const Json frames = object_member(delta, "timeframes");
  std::string missing;
  // Both frames need at least one bar, and all gaps are reported together: with m5 filled and m15
  // empty the text ends in "m15", with both empty in "m5,m15". Other frames are not checked.
  for (std::string_view frame : {"m5", "m15"}) {
    const Json bars = member(object_member(frames, frame), "bars");
    if (!bars.is_array() || bars.empty()) {
      if (!missing.empty()) missing += ",";
      missing += frame;
    }
  }
  return missing.empty() ? std::string() : std::string(ORDER_FLOW_MISSING_FRAMES) + missing;
}

// Works on its own by-value copy of the features, or consumes them if the caller moves them in.
// The context keys are written over the features, so a feature with the same name is replaced.
Json build_ai1_document(Json features, const Ai1Context& context) {
  Json document = features.is_object() ? std::move(features) : Json::object();
  document["intraday_focus_fallback"] = context.intraday_fallback;
  document["instrument_context"] = context.instrument_context;
  document["martingale_ai_settings"] = object_member(context.probability_context, "martingale_ai_settings");
  document["regime_outlook_usage"] = REGIME_OUTLOOK_USAGE;
  // Feedback, daily digests and the exit event are left out entirely when there is nothing to
  // tell. The AI2 document instead always carries these keys, with null or an empty array.
  if (context.calibration_feedback) document["ai3_calibration_feedback"] = *context.calibration_feedback;
  if (context.daily_digests.is_array() && !context.daily_digests.empty()) {
    document["ai3_daily_summary_history"] = context.daily_digests;
  }
  document["time_and_news_context"] = context.time_and_news;
  document["balance_change_vs_previous_trading_day"] = context.balance_change;
  document["cumulative_ai3_topic_memory"] = context.topic_memory;
  document["imported_ai_experience"] = context.imported_experience;
  document["relevant_shared_knowledge"] = context.shared_knowledge;
  document["ai5_user_preferences"] = context.user_preferences;
  const Json exit_event = member(context.probability_context, "recent_exit_event");
  if (loose::truthy(exit_event)) document["recent_exit_event"] = exit_event;

  // The levels are removed from each frame here, so `retained_features` must be given the features
  // as they were before this step, otherwise it finds no nearest levels to keep.
  auto frames = document.find("timeframes");
  if (frames != document.end() && frames->is_object()) {
    for (auto& [frame, entry] : frames->items()) {
      if (!entry.is_object()) continue;
      entry.erase("nearest_support");
      entry.erase("nearest_resistance");
      entry.erase("significant_volume_zones");
    }
  }
  return document;
}


Json retained_features(const Json& features) {
  Json out = Json::object();
  Json frames = Json::object();
  // Kept in a named variable because `items()` refers to the object it walks; a temporary from
  // `object_member` could be gone before the loop body runs.
  const Json source_frames = object_member(features, "timeframes");
  for (const auto& [frame, entry] : source_frames.items()) {
    Json kept = Json::object();
    for (std::string_view key : {"nearest_support", "nearest_resistance"}) {
      if (entry.is_object() && entry.contains(key)) kept[std::string(key)] = entry[std::string(key)];
    }
    // Every source frame keeps its name even when neither level was found or the entry is not an
    // object; it then holds an empty object.
    frames[frame] = std::move(kept);
  }
  out["timeframes"] = std::move(frames);
  for (std::string_view key :
       {"consolidated_key_zones", "fixed_horizon_history", "forward_market_outlook", "regime_outlook", "micro_regime"}) {
    if (features.is_object() && features.contains(key)) out[std::string(key)] = features[std::string(key)];
  }
  return out;
}

// The market, features and context pointers are dereferenced without a check, so the caller must
// set all three and keep them alive during the call.
Json build_ai2_document(const Ai2Inputs& in) {
  const BrokerMarketSnapshot& market = *in.market;
  const Json& features = *in.features;
  const Ai1Context& context = *in.context;
  // Checked before anything is built. Only the presence of the key matters here; a symbol stored
  // as null gets past this test.
  if (!market.fields().contains("symbol")) throw KeyError("symbol");

  const double bid = market.bid();
  const double ask = market.ask();
  Json rules = market.field("symbol_rules");
  Json quote = Json::object();
  // Needs a positive bid and an ask not below it: 2400.10 / 2400.35 is available, a zero spread is
  // too, and an ask of 0 is not. The quote is still included when unavailable, with the raw field
  // values.
  quote["available"] = bid > 0 && ask >= bid;
  quote["source"] = market_source(market);
  quote["symbol"] = market.field("symbol");
  quote["bid"] = market.field("bid");
  quote["ask"] = market.field("ask");
  quote["quote_age_seconds"] = market.field("quote_age_seconds");
  quote["symbol_rules"] = rules.is_object() ? rules : Json::object();

  Json document = Json::object();
  document["instrument_context"] = context.instrument_context;
  document["analysis_source"] = market_source(market);
  document["analysis_symbol"] = market.field("symbol");
  document["execution_symbol"] = in.execution_symbol;
  document["mt5_open"] = in.mt5_open;
  // Set to true in every document, even when the analysis symbol and the execution symbol are the
  // same.
  document["prices_are_not_interchangeable"] = true;
  document["broker_execution_quote"] = quote;
  document["market_analysis"] = in.ai1_record;
  document["intraday_focus_fallback"] = context.intraday_fallback;
  document["probability_trajectory"] =
      context.probability_context.is_object() ? context.probability_context : Json::object();
  document["recent_exit_event"] = member(context.probability_context, "recent_exit_event");
  document["account_exposure"] = in.account_exposure;
  document["recent_15m_context"] = object_member(object_member(features, "fixed_horizon_history"), "past_15_minutes");
  document["deterministic_forward_outlook"] = object_member(features, "forward_market_outlook");
  document["regime_outlook"] = object_member(features, "regime_outlook");
  document["micro_regime"] = object_member(features, "micro_regime");
  // AI2 gets the compacted form of the feedback, while the AI1 document carries it in full.
  document["ai3_calibration_feedback"] =
      context.calibration_feedback ? compact_calibration_feedback(*context.calibration_feedback) : Json(nullptr);
  document["ai3_daily_summary_history"] = context.daily_digests.is_array() ? context.daily_digests : Json::array();
  document["time_and_news_context"] = context.time_and_news;
  document["balance_change_vs_previous_trading_day"] = context.balance_change;
  document["cumulative_ai3_topic_memory"] = context.topic_memory;
  // Experience, knowledge and preferences come from the AI2 inputs and not from the shared
  // context, so they can differ from what AI1 was given.
  document["imported_ai_experience"] = in.imported_experience;
  document["relevant_shared_knowledge"] = in.shared_knowledge;
  document["ai5_user_preferences"] = in.user_preferences;
  return document;
}

// Meant to run once per answer, because scaling depends on the size of the number: 0.005 becomes
// 0.5, and a second pass would turn that into 50.
Json normalize_ai1_answer(Json answer) {
  if (!answer.is_object()) return answer;
  auto scenarios = answer.find("scenario_probabilities");
  if (scenarios != answer.end() && scenarios->is_object()) {
    for (auto& [key, value] : scenarios->items()) {
      // Selects by key name, so other scenario entries stay as they are. A numeric string such as
      // "0.62" is replaced by the number 62; text that yields no finite number is left alone.
      if (key.find("probability") == std::string::npos) continue;
      if (!value.is_number() && !value.is_string()) continue;
      const auto number = loose::number(value);
      if (!number || !std::isfinite(*number)) continue;
      value = percent_2(*number);
    }
  }
  for (std::string_view key :
       {"diagnosis_confidence", "range_score", "trend_risk", "breakout_risk", "spike_risk", "liquidity_risk"}) {
    auto it = answer.find(key);
    if (it == answer.end() || (!it->is_number() && !it->is_string())) continue;
    const auto number = loose::number(*it);
    // Unlike the scenario probabilities, these scores are not clamped. 0.35 becomes 35, but 72 or
    // 130 stays as given, and a string outside 0..1 remains a string.
    if (number && *number >= 0.0 && *number <= 1.0) *it = loose::round_half_even(*number * 100.0, 2);
  }
  return answer;
}

// Copies every feature except the frames, then rebuilds those with m1, m5 and m15 only. The three
// frames and their `recent_bars` array are always present, though possibly empty.
Json closing_market(const Json& features) {
  Json out = Json::object();
  if (features.is_object()) {
    for (const auto& [key, value] : features.items()) {
      if (key != "timeframes") out[key] = value;
    }
  }
  const Json frames = object_member(features, "timeframes");
  Json kept = Json::object();
  for (std::string_view frame : {"m1", "m5", "m15"}) {
    Json entry = object_member(frames, frame);
    Json bars = member(entry, "recent_bars");
    Json cut = Json::array();
    if (bars.is_array()) {
      // Keeps the last 30 bars in their order: 50 bars start at index 20, and 30 or fewer start at
      // 0.
      const std::size_t start = bars.size() > 30 ? bars.size() - 30 : 0;
      for (std::size_t i = start; i < bars.size(); ++i) cut.push_back(bars[i]);
    }
    entry["recent_bars"] = cut;
    kept[std::string(frame)] = entry;
  }
  out["timeframes"] = kept;
  return out;
}

// Six significant digits without trailing zeros: -60.0 prints as "-60" and -42.5 as "-42.5", but
// 1234567 becomes "1.23457e+06".
std::string general_number(double value) { return fmt::format("{:.6g}", value); }

std::string closing_override_text(double recovery_target) {
  return "The user's configured recovery target is " + general_number(recovery_target) +
         " account-currency units. Use this target everywhere the base prompt says -60. Broker fields named "
         "*_minus_60 are legacy reference fields only and must not replace the configured target when it differs.";
}

// Only the recovery probability is mandatory. An answer that is not an object is first replaced by
// an empty one and therefore ends in the same exception as an answer without the probability.
Json normalize_closing_assessment(Json answer, const BrokerMarketSnapshot& market, const AccountState& account,
                                  double recovery_target) {
  if (!answer.is_object()) answer = Json::object();
  const Json raw = member(answer, "recovery_to_minus_60_probability");
  std::optional<double> probability;
  if (raw.is_number() || raw.is_string()) probability = loose::number(raw);
  if (!probability || !std::isfinite(*probability)) throw RuntimeError("AI4未返回有效恢复概率");
  answer["recovery_to_minus_60_probability"] = loose::percent_of(*probability);
  // The configured target overwrites whatever target the answer contained.
  answer["target_floating_profit"] = recovery_target;

  const Json recommended = member(answer, "recommended_exit_floating_profit");
  double exit_profit = recovery_target;
  if (recommended.is_number() || recommended.is_string()) {
    exit_profit = loose::finite_or(recommended, recovery_target);
  }
  // Limits the exit to the range from the target to 100: with target -60, an answer of -80 becomes
  // -60 and 150 becomes 100. The `min` keeps the lower bound from passing the upper one, which
  // `std::clamp` requires; a target of 150 gives exactly 100.
  answer["recommended_exit_floating_profit"] = std::clamp(exit_profit, std::min(recovery_target, 100.0), 100.0);

  const Json given = member(answer, "configured_target_price");
  double target_price = given.is_number() || given.is_string() ? loose::finite_or(given, 0.0) : 0.0;
  // The account's price was worked out for -60, so it stands in only when the configured target is
  // -60 within 0.0001. With a target of -30 and no positive price in the answer, no price is
  // filled in.
  if (target_price <= 0 && std::fabs(recovery_target + 60.0) <= 0.0001) target_price = account.target_price_to_minus_60;
  if (target_price > 0) {
    answer["configured_target_price"] = target_price;
    // A recovery price given by the model is kept; the target price only fills a missing or empty
    // one.
    if (!loose::truthy(member(answer, "most_likely_recovery_price"))) answer["most_likely_recovery_price"] = target_price;
  }
  answer["source"] = market.field("source");
  answer["symbol"] = market.field("symbol");
  return answer;
}

}  // namespace brightloom::martingale

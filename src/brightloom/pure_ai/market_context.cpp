/*
 * Turns one broker snapshot into a JSON market context and derives smaller inputs from it.
 * _context builds the full record; _forecast_context and _decision_context copy it with shorter
 * bar lists through with_windows, and _review_market trims the decision copy once more.
 * _market_for_delta cuts the snapshot itself, while _compact_delta trims an order flow record that
 * is already JSON. The remaining builders copy fixed key lists out of feedback, AI1 answers and
 * logged records. Each builder returns a new value and leaves its input alone;
 * _adopt_broker_symbol is the one function here that changes its argument and writes settings.
 */
#include "brightloom/pure_ai/market_context.h"

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <utility>

#include "brightloom/base/errors.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/market/delta.h"
#include "brightloom/market/market_features.h"

namespace brightloom::pure_ai::detail {
namespace {

// Bars kept per frame, m1..d1; 0 drops the frame.
using Windows = std::array<std::size_t, 6>;

// One table of bar counts, a row per profile. The tables below are filled by position, so their
// rows must stay in this member order and each row's six counts in m1..d1 order.
struct ProfileWindows {
  Windows scalp, short_, swing, position, other;
};

// The ceiling for later cuts: the forecast and decision windows are taken from lists already cut
// to these counts, so a larger window there would yield no extra bars. The tightest fits are h1 at
// 120 and h4 at 90, both used in full by the position forecast.
constexpr Windows kContextWindows = {240, 180, 160, 120, 90, 45};

// The last row repeats the short row, so an absent or unknown profile gets the short windows.
constexpr ProfileWindows kForecastWindows = {
    {100, 60, 32, 12, 6, 3},
    {120, 90, 60, 30, 12, 6},
    {50, 90, 120, 90, 45, 18},
    {25, 45, 90, 120, 90, 36},
    {120, 90, 60, 30, 12, 6},
};
constexpr ProfileWindows kDecisionWindows = {
    {75, 45, 24, 10, 6, 3},
    {60, 52, 30, 15, 8, 4},
    {25, 45, 60, 45, 24, 9},
    {15, 24, 45, 60, 45, 18},
    {60, 52, 30, 15, 8, 4},
};
// Zeros remove the slow frames from fast profiles and the fast frames from slow ones. Here the
// last row has counts of its own instead of repeating short.
constexpr ProfileWindows kDeltaWindows = {
    {100, 60, 32, 0, 0, 0},
    {100, 90, 60, 15, 0, 0},
    {0, 90, 120, 75, 30, 0},
    {0, 0, 90, 120, 75, 30},
    {80, 72, 48, 12, 0, 0},
};
// Each count stays within the matching count of kDeltaWindows, for example scalp m1 72 of 100. The
// zero row leaves an unknown profile with an empty timeframes record.
constexpr ProfileWindows kCompactDeltaWindows = {
    {72, 36, 20, 0, 0, 0},
    {65, 52, 30, 10, 0, 0},
    {0, 45, 60, 40, 18, 0},
    {0, 0, 45, 60, 36, 18},
    {0, 0, 0, 0, 0, 0},
};

// Applied after the decision windows, so it only shortens: 60/52/30/15/8/4 becomes
// 20/20/20/15/8/4.
constexpr std::size_t kReviewBars = 20;
// The context's eleven keys and the few the analysis cycle adds to it.
constexpr std::size_t kContextKeys = 16;
// Smaller than the m1 count of every decision row (the lowest is 15), so this cut takes effect for
// each profile.
constexpr std::size_t kM5FloorM1Bars = 12;

using loose::member;

// The profile's key as written ("" when absent); a bare text is the key itself.
std::string profile_key(const Json& profile) {
  if (profile.is_string()) return loose::trim(profile.get<std::string>());
  return loose::trim(loose::text(member(profile, "key")));
}

// The key is compared trimmed and in lower case, so " Scalp " selects the scalp row. The result
// refers into one of the constant tables, which live as long as the program, so callers may hold
// the reference.
const Windows& windows_for(const ProfileWindows& table, const Json& profile) {
  const std::string key = loose::lower(profile_key(profile));
  if (key == "scalp") return table.scalp;
  if (key == "short") return table.short_;
  if (key == "swing") return table.swing;
  if (key == "position") return table.position;
  return table.other;
}

// The last `count` items of a JSON list (a non-list counts as empty).
Json last_items(const Json& list, std::size_t count) {
  Json out = Json::array();
  if (!list.is_array()) return out;
  const std::size_t size = list.size();
  // Taking the smaller of count and size keeps the unsigned subtraction from wrapping: 60 items
  // with count 12 start at index 48, 5 items with count 12 start at 0. Source order is kept.
  for (std::size_t i = size - std::min(count, size); i < size; ++i) out.push_back(list[i]);
  return out;
}

// The same tail cut as last_items, but only the kept bars are converted to JSON, so a long series
// costs no more than count conversions.
Json bars_json(const BarSeries& bars, std::size_t count) {
  Json out = Json::array();
  const std::size_t size = bars.size();
  for (std::size_t i = size - std::min(count, size); i < size; ++i) out.push_back(bar_to_json(bars[i]));
  return out;
}

// A copy of `context` without its bar lists, then `timeframes` cut to `windows`.
Json with_windows(const Json& context, const Windows& windows) {
  Json out = Json::object();
  // Room for every key and one more (focus_instruction): a growing object copies its members.
  loose::reserve_members(out, context.size() + 1);
  if (context.is_object()) {
    for (const auto& [key, value] : context.items()) {
      if (key != "timeframes") out[key] = value;
    }
  }
  const Json& frames = member(context, "timeframes");
  Json cut = Json::object();
  loose::reserve_members(cut, kTimeframes.size());
  // The loop follows the fixed frame list, not the input, so frames outside it are left out and a
  // frame whose list is missing still appears as an empty list. Only a zero window omits a key,
  // and the forecast and decision tables have none.
  for (Timeframe frame : kTimeframes) {
    const std::size_t count = windows[static_cast<std::size_t>(frame)];
    if (count == 0) continue;
    const std::string key(timeframe_key(frame));
    cut[key] = last_items(member(frames, key), count);
  }
  out["timeframes"] = std::move(cut);
  return out;
}

// Only null and "" count as empty; 0, false and an empty list are real answers and are kept.
bool empty_value(const Json& value) { return value.is_null() || (value.is_string() && value.get<std::string>().empty()); }

// Reading the value as a string throws for other types, so callers test is_string first.
std::string cut_text(const Json& value, std::size_t limit) {
  return cut_characters(value.get<std::string>(), limit);
}

// A structured thesis entry: a record keeps its first 14 entries, texts to 360 characters, lists
// to their first 6 items (texts to 220); any other value as it is.
Json bounded_structure(const Json& value) {
  if (!value.is_object()) return value;
  Json out = Json::object();
  std::size_t kept = 0;
  for (const auto& [key, entry] : value.items()) {
    // The counter is compared before it is raised, so entries 0 to 13 pass and the fifteenth ends
    // the loop. Which fourteen survive depends on the record's iteration order.
    if (kept++ == 14) break;
    if (entry.is_string()) {
      out[key] = cut_text(entry, 360);
    } else if (entry.is_array()) {
      Json items = Json::array();
      for (std::size_t i = 0; i < entry.size() && i < 6; ++i) {
        items.push_back(entry[i].is_string() ? Json(cut_text(entry[i], 220)) : entry[i]);
      }
      out[key] = std::move(items);
    } else {
      out[key] = entry;
    }
  }
  return out;
}

// The `keys` of `source` that it holds, texts cut to `limit` characters.
Json reduced(const Json& source, std::initializer_list<std::string_view> keys, std::size_t limit) {
  Json out = Json::object();
  for (std::string_view key : keys) {
    auto it = source.find(key);
    if (it == source.end()) continue;
    // A limit of 0 means texts are copied whole, not cut to nothing. A key that is present with
    // null is kept as null; only absent keys are skipped.
    out[std::string(key)] = it->is_string() && limit > 0 ? Json(cut_text(*it, limit)) : *it;
  }
  return out;
}

}  // namespace

TraderMarketContext _context(const BrokerMarketSnapshot& snapshot, const Clock& clock) {
  const Json& fields = snapshot.fields();
  if (!fields.contains("symbol")) throw KeyError("symbol");
  const BarSeries& m1 = snapshot.m1();
  // M1 bars are needed only when a quote is unusable, so a snapshot with both quotes passes
  // without them. If bid and ask are both zero and the last M1 close is 2400.5, both become 2400.5
  // and the spread reads as zero.
  auto quote = [&](std::string_view key) -> Json {
    Json value = snapshot.field(key);
    if (loose::truthy(value)) return value;
    if (m1.empty()) throw KeyError("m1");
    return bar_to_json(m1.back())["close"];
  };

  TraderMarketContext context = Json::object();
  // Its own keys and the evidence the analysis adds: a growing object copies its members.
  loose::reserve_members(context, kContextKeys);
  context["source"] = "MT5 Broker";
  context["symbol"] = fields["symbol"];
  context["bid"] = quote("bid");
  context["ask"] = quote("ask");
  context["latest_bar_age_seconds"] = snapshot.field("latest_bar_age_seconds");
  Json frames = Json::object();
  loose::reserve_members(frames, kTimeframes.size());
  for (Timeframe frame : kTimeframes) {
    // The numeric value of Timeframe is the index into the window row, here and in the other cuts,
    // so reordering that enum would silently give frames each other's counts.
    frames[std::string(timeframe_key(frame))] =
        bars_json(snapshot.bars(frame), kContextWindows[static_cast<std::size_t>(frame)]);
  }
  context["timeframes"] = std::move(frames);

  MarketFeatureSnapshot features = summarize_market_context(snapshot, clock);
  // Moves the value out of features, so each key can be taken only once. A null counts as missing,
  // which means readers find a record or list under these keys instead of null.
  auto take = [&](std::string_view key, Json fallback) {
    auto it = features.find(key);
    return it == features.end() || it->is_null() ? std::move(fallback) : std::move(*it);
  };
  context["market_evolution"] = take("fixed_horizon_history", Json::object());
  context["regime_outlook"] = take("regime_outlook", Json::object());
  context["micro_regime"] = take("micro_regime", Json::object());
  context["consolidated_key_zones"] = take("consolidated_key_zones", Json::array());
  Json frame_features = Json::object();
  loose::reserve_members(frame_features, kTimeframes.size());
  // Features are moved one frame at a time into a fresh record, so timeframe_features is an object
  // even when the summary has no timeframes.
  if (auto it = features.find("timeframes"); it != features.end() && it->is_object()) {
    for (auto& [key, feature] : it->items()) frame_features[key] = std::move(feature);
  }
  context["timeframe_features"] = std::move(frame_features);
  return context;
}

Json _forecast_context(const Json& context, const Json& profile) {
  return with_windows(context, windows_for(kForecastWindows, profile));
}

Json _decision_context(const Json& context, const Json& profile) {
  Json out = with_windows(context, windows_for(kDecisionWindows, profile));
  // Runs after the profile cut and compares trimmed upper case, so " m5 " also matches. With the
  // short profile m1 goes from 60 bars to the newest 12.
  if (loose::upper(loose::trim(loose::text(member(profile, "minimum_decision_timeframe")))) == "M5") {
    Json& m1 = out["timeframes"]["m1"];
    m1 = last_items(m1, kM5FloorM1Bars);
  }
  const std::string floor = loose::text(member(profile, "decision_floor_instruction"));
  // Trimming serves only the emptiness test; the instruction is stored with its original spacing.
  if (!loose::trim(floor).empty()) {
    out["focus_instruction"] = floor;
  } else {
    // The key goes into the sentence as written, so an unknown key such as "Custom" gets the short
    // windows but is still named "Custom".
    std::string key = profile_key(profile);
    if (key.empty()) key = "short";
    out["focus_instruction"] = "Use the selected " + key +
                               " profile: executable timing still needs fresh lower-timeframe confirmation, while "
                               "profile-appropriate higher timeframes determine thesis and horizon.";
  }
  return out;
}

Json _review_market(const Json& context) {
  // With no profile given, the M5 floor cannot apply and the focus text names the short profile.
  Json out = _decision_context(context);
  for (auto& [key, bars] : out["timeframes"].items()) bars = last_items(bars, kReviewBars);
  return out;
}

BrokerMarketSnapshot _market_for_delta(const BrokerMarketSnapshot& snapshot, const Json& profile) {
  const Windows& windows = windows_for(kDeltaWindows, profile);
  std::array<FrameBars, kTimeframes.size()> frames{};
  for (std::size_t i = 0; i < kTimeframes.size(); ++i) {
    frames[i] = {kTimeframes[i], windows[static_cast<std::size_t>(kTimeframes[i])]};
  }
  BrokerMarketSnapshot out;
  keep_recent_bars(snapshot, frames, out);
  return out;
}

Json _compact_delta(const Json& flow, const Json& profile) {
  if (!flow.is_object()) return flow;
  // An explicitly unavailable flow goes back whole, keeping whatever else it carries. A missing
  // available key does not stop the compaction.
  if (auto it = flow.find("available"); it != flow.end() && !loose::truthy(*it)) return flow;
  const Windows& windows = windows_for(kCompactDeltaWindows, profile);
  Json out = Json::object();
  for (const auto& [key, value] : flow.items()) {
    if (key != "timeframes") out[key] = value;
  }
  const Json& frames = member(flow, "timeframes");
  Json kept = Json::object();
  for (Timeframe frame : kTimeframes) {
    const std::size_t count = windows[static_cast<std::size_t>(frame)];
    const std::string key(timeframe_key(frame));
    const Json& source = member(frames, key);
    if (count == 0 || !source.is_object()) continue;
    Json bars = last_items(member(source, "bars"), count);
    Json row = Json::object();
    row["requested_mt5_bars"] = member(source, "requested_mt5_bars");
    // Counts the bars left after the cut and must be read before bars is moved on the next line.
    // The requested figure is the source's own, so it can exceed this one.
    row["aligned_bars"] = bars.size();
    row["bars"] = std::move(bars);
    kept[key] = std::move(row);
  }
  out["timeframes"] = std::move(kept);
  return out;
}

Json _compact_feedback(const Json& review) {
  if (!review.is_object()) return Json();
  return reduced(review,
                 {"latest_review", "aggregate", "repeated_loss_pattern", "direction_audit", "ai1_score", "ai2_score",
                  "execution_score", "outcome_score", "calibration_direction", "calibration_confidence", "suggestions",
                  "attribution_limits", "review_time", "frequency_review", "next_cycle_frequency_adjustment",
                  "execution_failure_feedback", "temporary_constraint"},
                 0);
}

std::string _brief_ai_text(const Json& value, std::int64_t limit) {
  const std::string text = trim_text_space(loose::text(value));
  // Trimming first keeps leading spaces from using up the limit. Raising the limit to 1 before the
  // cast matters because a negative number would turn into a huge unsigned one: -5 gives 1
  // character.
  return cut_characters(text, static_cast<std::size_t>(std::max<std::int64_t>(1, limit)));
}

Json _compact_ai1_for_execution(const Json& ai1) {
  Json card = Json::object();
  if (!ai1.is_object()) return card;
  // Values that are not text are turned into text here, unlike the structured keys below, where a
  // number such as a probability keeps its type.
  auto texts = [&](std::initializer_list<std::string_view> keys, std::int64_t limit) {
    for (std::string_view key : keys) {
      const Json& value = member(ai1, key);
      if (empty_value(value)) continue;
      card[std::string(key)] = _brief_ai_text(value, limit);
    }
  };
  texts({"source", "symbol", "analysis_source", "analysis_symbol", "regime", "news_risk_status"}, 260);
  texts({"summary", "current_market_path_summary", "most_likely_next_path"}, 620);
  for (std::string_view key :
       {"preferred_execution", "preferred_order_type", "first_leg_direction", "continuation_risk", "reversal_risk",
        "breakout_probability", "mean_reversion_probability", "one_way_risk", "confidence", "candidate_zone",
        "range_edge_breakout", "remaining_day_forecast", "bullish_scenario", "bearish_scenario", "market_map",
        "structure_assessment", "scenario_probabilities", "forward_risk_assessment", "diagnosis_confidence",
        "recommended_review_minutes"}) {
    const Json& value = member(ai1, key);
    if (empty_value(value)) continue;
    card[std::string(key)] = bounded_structure(value);
  }
  for (std::string_view key : {"supporting_evidence", "contrary_evidence", "pretrend_signals", "danger_signals",
                               "invalidation_signals", "applied_concepts"}) {
    const Json& value = member(ai1, key);
    // Anything but a list is dropped, while an empty list is kept and so still shows that the key
    // was answered.
    if (!value.is_array()) continue;
    Json items = Json::array();
    for (std::size_t i = 0; i < value.size() && i < 6; ++i) {
      items.push_back(value[i].is_string() ? Json(cut_text(value[i], 260)) : value[i]);
    }
    card[std::string(key)] = std::move(items);
  }
  // Only listed keys are copied from the answer, so a usage_rule inside it cannot replace this
  // fixed one.
  card["usage_rule"] = std::string(AI1_THESIS_CARD_USAGE_RULE);
  return card;
}

Json _compact_review_record(const Json& record) {
  Json out = Json::object();
  if (!record.is_object()) return out;
  for (std::string_view key : {"time_beijing", "event", "kind", "review_type"}) {
    if (auto it = record.find(key); it != record.end()) out[std::string(key)] = *it;
  }
  if (const Json& output = member(record, "output"); output.is_object()) {
    out["output"] = reduced(output,
                            {"action", "side", "confidence", "summary", "reason", "thesis", "evidence",
                             "counter_evidence", "entry_type", "entry_price", "trigger_price", "stop_price",
                             "take_profit_price", "wait_minutes", "expires_minutes", "estimated_fill_probability",
                             "estimated_target_before_stop_probability", "expected_path_alignment",
                             "path_divergence_signals"},
                            1200);
  }
  if (const Json& plan = member(record, "plan"); plan.is_object()) {
    out["plan"] = reduced(plan,
                          {"action", "side", "entry_type", "entry_price", "trigger_price", "stop_price",
                           "take_profit_price", "expires_minutes", "wait_minutes", "confidence", "reason", "thesis"},
                          900);
  }
  if (const Json& ack = member(record, "ack"); ack.is_object()) {
    out["ack"] = reduced(ack, {"success", "error", "retcode", "retcode_description", "pure_ai"}, 0);
  }
  const Json& input = member(record, "input");
  // A pointer because it may be re-aimed: input.market is preferred and input.mt5_market is used
  // when the first is not a record.
  const Json* market = &member(input, "market");
  if (!market->is_object()) market = &member(input, "mt5_market");
  if (market->is_object()) {
    Json quote = Json::object();
    // Only the quote is taken, so bar lists stay out of the review. Unlike the reduced sections,
    // all five keys are written whether or not the market holds them.
    for (std::string_view key : {"source", "symbol", "bid", "ask", "latest_bar_age_seconds"}) {
      quote[std::string(key)] = member(*market, key);
    }
    out["market_snapshot"] = std::move(quote);
  }
  return out;
}

void _adopt_broker_symbol(Config& config, const std::filesystem::path& root, std::string_view symbol,
                          const LoggerPtr& logger) {
  // Only the comparison uses upper case; the symbol is stored exactly as the broker spells it, so
  // "xauusdm" passes and stays "xauusdm".
  if (!loose::upper(symbol).starts_with("XAUUSD")) throw RuntimeError("无法自动识别经纪商黄金品种");
  const std::string adopted(symbol);
  config.set(keys::trading_symbol, adopted);
  try {
    update_config_file(root, Json{{"trading_symbol", adopted}});
  } catch (const std::exception& error) {
    throw RuntimeError("已识别经纪商品种 " + adopted + "，但无法保存到设置：" + error.what());
  }
  // Reached only after the file update succeeded, so the log line means that both the live
  // settings and the saved file hold the symbol.
  const LoggerPtr log = logger ? logger : application_logger();
  log->info("Automatically adopted broker symbol {} from generic XAUUSD default", adopted);
}

}  // namespace brightloom::pure_ai::detail

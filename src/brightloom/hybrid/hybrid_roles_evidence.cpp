// The bounded evidence of the hybrid role layer: the compact market of the AI payloads and the
// lineage that goes with each plan into an executor.

#include <array>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "brightloom/base/utf8_text.h"
#include "brightloom/hybrid/hybrid_roles.h"
#include "brightloom/market/market_features.h"

namespace brightloom::detail {
namespace {

constexpr std::array<std::string_view, 6> kBarKeys = {"m1", "m5", "m15", "h1", "h4", "d1"};
constexpr std::size_t kLineageCycleCharacters = 64;
constexpr std::size_t kLineageTextCharacters = 600;
constexpr std::size_t kLineageInvalidationCharacters = 400;
constexpr std::size_t kLineageEvents = 3;

// `value` itself for a source lent to be consumed (Source = Json), else a copy of it.
template <class Source>
Json take(Source& value) {
  if constexpr (std::is_const_v<Source>) {
    return value;
  } else {
    return std::move(value);
  }
}

// loose::find_member, for a source that may be consumed.
const Json* member_of(const Json& object, std::string_view key) { return loose::find_member(object, key); }
Json* member_of(Json& object, std::string_view key) {
  return const_cast<Json*>(loose::find_member(std::as_const(object), key));
}

// A copy of a frame's features (or the frame's own members, for a frame consumed) whose
// recent_bars, still in its place, is null: the caller cuts the list and puts it there.
template <class Frame>
Json without_recent_bars(Frame& frame) {
  Json out = Json::object();
  loose::reserve_members(out, frame.size() + 1);
  for (auto& [key, value] : frame.items()) out[key] = key == "recent_bars" ? Json() : take(value);
  return out;
}

// `source` without raw bars, its timeframes keeping their last recent bars only. A `source` that is
// not const is consumed: its kept members are moved, not copied.
template <class Source>
Json strip_to_compact(Source& source) {
  Json out = Json::object();
  loose::reserve_members(out, source.size() + 1);
  for (auto& [key, value] : source.items()) {
    bool raw = key == "recent_bars";
    for (std::string_view bar_key : kBarKeys) raw = raw || key == bar_key;
    // `timeframes` is rebuilt below, in its place.
    if (!raw) out[key] = key == "timeframes" ? Json() : take(value);
  }
  Json frames = Json::object();
  if (auto* timeframes = member_of(source, "timeframes"); timeframes && timeframes->is_object()) {
    loose::reserve_members(frames, timeframes->size());
    for (auto& [name, frame] : timeframes->items()) {
      if (!frame.is_object()) continue;
      Json kept = without_recent_bars(frame);
      Json recent = Json::array();
      if (auto* bars = member_of(frame, "recent_bars"); bars && bars->is_array()) {
        const std::size_t from =
            bars->size() > HYBRID_COMPACT_RECENT_BARS ? bars->size() - HYBRID_COMPACT_RECENT_BARS : 0;
        recent.get_ref<Json::array_t&>().reserve(bars->size() - from);
        for (std::size_t i = from; i < bars->size(); ++i) recent.push_back(take((*bars)[i]));
      }
      kept["recent_bars"] = std::move(recent);
      frames[name] = std::move(kept);
    }
  }
  out["timeframes"] = std::move(frames);
  return out;
}

Json member_copy(const Json& source, std::string_view key) { return loose::member(source, key); }

Json object_or_empty(const Json& source, std::string_view key) {
  const Json& value = loose::member(source, key);
  return value.is_object() ? value : Json::object();
}

std::string text_cut(const Json& source, std::string_view key, std::size_t limit) {
  return cut_characters(loose::text(loose::member(source, key)), limit);
}

}  // namespace

Json _compact_market(const BrokerMarketSnapshot& market, const Clock& clock) {
  bool has_bars = false;
  for (Timeframe frame : kTimeframes) has_bars = has_bars || market.has_bars(frame);
  if (has_bars) {
    try {
      MarketFeatureSnapshot features = summarize_market(market, clock);
      return strip_to_compact(features);
    } catch (const std::exception&) {
      // A market the feature snapshot cannot read still goes out, as it is, without its bars.
    }
  }
  Json record = market.to_json();
  return strip_to_compact(record);
}

Json _compact_market_of(const MarketFeatureSnapshot& features) { return strip_to_compact(features); }

Json _compact_market_of(MarketFeatureSnapshot&& features) { return strip_to_compact(features); }

Json _compact_market(const Json& market, const Clock& clock) {
  if (!market.is_object()) return Json::object();
  bool has_bars = false;
  for (std::string_view key : kBarKeys) has_bars = has_bars || loose::member(market, key).is_array();
  if (has_bars) {
    try {
      MarketFeatureSnapshot features = summarize_market(market, clock);
      return strip_to_compact(features);
    } catch (const std::exception&) {
    }
  }
  return strip_to_compact(market);
}

HybridLineage _hybrid_lineage(const Json& ai1_in, const Json& plan_in, const Json& news_in) {
  static const Json kEmpty = Json::object();
  const Json& ai1 = ai1_in.is_object() ? ai1_in : kEmpty;
  const Json& plan = plan_in.is_object() ? plan_in : kEmpty;
  const Json& news = news_in.is_object() ? news_in : kEmpty;

  Json ai1_part = Json::object();
  for (std::string_view key :
       {"regime", "confidence", "one_way_risk", "trend_probability", "continuation_risk", "reversal_risk",
        "breakout_probability", "mean_reversion_probability", "preferred_execution", "martingale_max_levels"}) {
    ai1_part[std::string(key)] = member_copy(ai1, key);
  }
  ai1_part["summary"] = text_cut(ai1, "summary", kLineageTextCharacters);
  ai1_part["invalidation"] = text_cut(ai1, "invalidation", kLineageInvalidationCharacters);
  ai1_part["news_trade_setup"] = object_or_empty(ai1, "news_trade_setup");
  ai1_part["range_edge_breakout"] = object_or_empty(ai1, "range_edge_breakout");

  Json ai2_part = Json::object();
  for (std::string_view key : {"execution", "direction", "entry_type"})
    ai2_part[std::string(key)] = member_copy(plan, key);
  ai2_part["reason"] = text_cut(plan, "reason", kLineageTextCharacters);
  ai2_part["expected_path"] = text_cut(plan, "expected_path", kLineageTextCharacters);
  ai2_part["expires_minutes"] = member_copy(plan, "expires_minutes");
  ai2_part["martingale_risk_adjustment"] = member_copy(plan, "martingale_risk_adjustment");
  ai2_part["range_edge_breakout_handoff"] = object_or_empty(plan, "range_edge_breakout_handoff");

  Json events = Json::array();
  if (const Json* nearby = loose::find_member(news, "nearby_usd_events"); nearby && nearby->is_array()) {
    for (const Json& event : *nearby) {
      if (events.size() >= kLineageEvents) break;
      events.push_back(event);
    }
  }
  Json news_part = Json::object();
  news_part["calendar_freshness"] = member_copy(news, "calendar_freshness");
  news_part["calendar_age_seconds"] = member_copy(news, "calendar_age_seconds");
  news_part["nearby_usd_events"] = std::move(events);

  HybridLineage lineage = Json::object();
  lineage["strategy_origin"] = std::string(HYBRID_SCOPE);
  lineage["cycle_id"] = text_cut(plan, "cycle_id", kLineageCycleCharacters);
  lineage["strategy_route"] = object_or_empty(ai1, "strategy_route");
  lineage["ai1"] = std::move(ai1_part);
  lineage["ai2"] = std::move(ai2_part);
  lineage["news"] = std::move(news_part);
  return lineage;
}

Json hybrid_role_log_record(std::string_view cycle_id, Json input, Json output) {
  Json record = Json::object();
  record["cycle_id"] = std::string(cycle_id);
  record["input"] = std::move(input);
  record["output"] = std::move(output);
  return record;
}

}  // namespace brightloom::detail

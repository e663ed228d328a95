/*
 * Turns a JSON description of a trading situation into compact text that aims at a byte bound, and
 * builds the short candidate rows offered with it. The work is a chain: _serialize_qorv_state
 * first bounds the input, stage_two picks and shortens from that bounded copy, and stage_three
 * shortens what stage_two returned, so a later stage works only from what the earlier one kept.
 * bound() and compact() do the recursive cutting, pick() copies named members, and the market and
 * context helpers apply their own counts per timeframe. Calls share nothing but constant limits
 * and key lists.
 */
#include "brightloom/qorv/qorv_state.h"

#include <array>
#include <string_view>
#include <utility>

#include "brightloom/base/secret_keys.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/qorv/qorv_state_internal.h"

namespace brightloom {
namespace {

// Level at which bound() stops descending. The root is level 0, so levels 0 to 6 are examined and
// whatever sits on level 7, plain numbers included, becomes the placeholder.
constexpr int kBoundDepth = 7;
constexpr std::size_t kBoundEntries = 80;
constexpr std::size_t kBoundItems = 24;
constexpr std::size_t kBoundCharacters = 1200;
constexpr int kCompactDepth = 5;
constexpr std::size_t kCatalogRows = 24;

// A string is cut as it stands; other kinds are turned into text first, so the limit applies to
// that text. The limit counts characters while the final bound counts bytes, so these cuts alone
// do not prove that a state fits.
std::string cut(const Json& value, std::size_t limit) {
  return cut_characters(value.is_string() ? value.get_ref<const std::string&>() : loose::text(value), limit);
}

// The last `limit` items of an array.
Json last_items(const Json& array, std::size_t limit) {
  Json out = Json::array();
  // The comparison guards an unsigned subtraction: 30 items with limit 24 skip 6, while 10 items
  // must skip 0 instead of wrapping round to a huge index.
  const std::size_t skip = array.size() > limit ? array.size() - limit : 0;
  for (std::size_t i = skip; i < array.size(); ++i) out.push_back(array[i]);
  return out;
}

Json bound(const Json& value, int depth) {
  if (depth >= kBoundDepth) return Json(QORV_TRIMMED);
  if (value.is_object()) {
    Json out = Json::object();
    std::size_t taken = 0;
    for (const auto& [key, item] : value.items()) {
      // Counted before the credential test, so a dropped entry still uses up a place: with 2
      // credential entries among the first 80, 78 are copied.
      if (taken++ >= kBoundEntries) break;
      if (is_secret_key(key)) continue;
      out[key] = bound(item, depth + 1);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : last_items(value, kBoundItems)) out.push_back(bound(item, depth + 1));
    return out;
  }
  if (value.is_string()) return cut(value, kBoundCharacters);
  if (value.is_null() || value.is_boolean() || value.is_number()) return value;
  return cut(value, kBoundCharacters);
}

struct CompactLimits {
  std::size_t strings;
  std::size_t lists;
  std::size_t objects;
};

// `budget` is one counter passed by reference through the whole recursion, so values visited early
// leave less for later siblings. It is lowered before the test: with a budget of 100 the first 100
// visits pass and the 101st finds -1 and is trimmed. The loops go on after that, so remaining
// entries keep their keys but hold the placeholder.
Json compact(const Json& value, int depth, const CompactLimits& limits, int& budget) {
  --budget;
  if (depth >= kCompactDepth || budget < 0) return Json(QORV_TRIMMED);
  if (value.is_object()) {
    Json out = Json::object();
    std::size_t taken = 0;
    for (const auto& [key, item] : value.items()) {
      if (taken++ >= limits.objects) break;
      if (is_secret_key_name(key)) continue;
      out[key] = compact(item, depth + 1, limits, budget);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : last_items(value, limits.lists)) out.push_back(compact(item, depth + 1, limits, budget));
    return out;
  }
  if (value.is_null() || value.is_boolean() || value.is_number()) return value;
  return cut(value, limits.strings);
}

// The members of `source` named in `keys` that it has, in the order of `keys`.
template <typename Keys>
Json pick(const Json& source, const Keys& keys) {
  Json out = Json::object();
  // Anything but an object gives {}, which lets callers pass a null Json for a missing member. A
  // member that is present but null is copied as null.
  if (!source.is_object()) return out;
  for (std::string_view key : keys) {
    auto it = source.find(key);
    if (it != source.end()) out[std::string(key)] = *it;
  }
  return out;
}

using loose::find_member;

bool is_object_member(const Json& object, std::string_view key) {
  const Json* value = find_member(object, key);
  return value && value->is_object();
}

std::string serialise(const Json& value) { return loose::dump_compact(value); }

constexpr std::array<std::string_view, 14> kStageTwoKeys = {
    "cycle_id",           "instrument",          "market_features",         "deterministic_classifier",
    "strategy_route",     "hybrid_controls",     "account_exposure",        "active_hybrid_activity",
    "time_and_news_context", "ai1",              "planning_constraints",    "recent_execution_feedback",
    "trader_plan_requirements", "trader_market_volatility"};

constexpr std::array<std::string_view, 11> kStageThreeKeys = {
    "instrument",     "market_features",        "deterministic_classifier", "strategy_route",
    "hybrid_controls", "account_exposure",      "active_hybrid_activity",   "ai1",
    "micro_regime",   "regime_outlook",         "trader_market_volatility"};

constexpr std::array<std::string_view, 13> kStageThreeContextKeys = {
    "account",        "position",          "position_risk",       "position_progress", "short_structure",
    "oscillation_shape", "micro_regime",   "regime_outlook",      "recent_trades",     "recent_closed_trade",
    "market",         "protection",        "executable_directions"};

constexpr std::array<std::string_view, 7> kStageThreeRowKeys = {
    "candidate_id", "side", "entry_type", "execution", "entry_price", "stop_price", "take_profit_price"};

constexpr std::array<std::string_view, 21> kTwoStepContextKeys = {
    "symbol",          "time_utc",          "account",          "position",           "position_risk",
    "position_progress", "market_structure", "short_structure", "oscillation_shape",  "one_way_pressure",
    "range_reversal",  "micro_regime",      "regime_outlook",   "delta",              "news",
    "goal",            "recent_trades",     "recent_closed_trade", "recent_two_step_history", "protection",
    "executable_directions"};

constexpr std::array<std::string_view, 2> kMarketKeys = {"market", "mt5_market"};
constexpr std::array<std::string_view, 2> kRegimeKeys = {"micro_regime", "regime_outlook"};

// Starting at depth 1 leaves one level less than the default: depths 1 to 4 are kept and depth 5
// is trimmed. Arrays keep their last 6 items and objects their first 16 entries.
Json compact_regime(const Json& value) { return _compact_qorv_value(value, 1, 480, 6, 16, 3000); }

// Only the prefix counts. It is 6 characters long, so it survives the 16-character cut stage_two
// makes to the role, and stage_three can ask the same question of stage_two's result.
bool is_two_step_role(const Json& envelope) {
  const Json* role = find_member(envelope, "role");
  return role && loose::text(*role).starts_with("2step_");
}

Json stage_two(const Json& bounded) {
  // A bounded state that is not an object, such as a bare array, is treated as an empty envelope,
  // so the result still has all its top-level members.
  const Json envelope = bounded.is_object() ? bounded : Json::object();
  const Json content = _qorv_content(envelope);
  Json compact_content = Json::object();
  for (std::string_view key : kStageTwoKeys) {
    // Each member is compacted by its own call and so gets a fresh node budget; one large member
    // cannot use up the share of the next.
    if (const Json* value = find_member(content, key)) compact_content[std::string(key)] = _compact_qorv_value(*value);
  }
  for (std::string_view key : kRegimeKeys) {
    if (is_object_member(content, key)) compact_content[std::string(key)] = compact_regime(content[std::string(key)]);
  }
  if (is_two_step_role(envelope)) {
    const Json* prompt = find_member(content, "prompt");
    compact_content["prompt"] = prompt ? cut(*prompt, 1800) : std::string();
    const Json* context = find_member(content, "context");
    // A missing context is passed as null and comes back as {}, so a two-step state carries both
    // `prompt` and `context` whatever the input held.
    compact_content["context"] = _compact_two_step_context(context ? *context : Json());
  }
  for (std::string_view key : kMarketKeys) {
    if (const Json* value = find_member(content, key)) compact_content[std::string(key)] = _compact_qorv_market(*value);
  }

  std::string role;
  if (const Json* value = find_member(envelope, "role")) role = loose::text(*value);
  // An absent or empty role becomes "ai1", so the role in the shortened state is not blank.
  if (role.empty()) role = "ai1";
  const Json* catalog = find_member(envelope, "candidate_catalog");
  Json out = Json::object();
  out["role"] = cut_characters(role, 16);
  out["content"] = std::move(compact_content);
  // The catalogue goes through the general compaction, where arrays keep their tail: of 20 rows
  // the last 16 remain, each with its first 16 entries and texts of at most 240 characters.
  out["candidate_catalog"] = _compact_qorv_value(catalog ? *catalog : Json::array(), 0, 240, 16, 16, 3000);
  out["context_truncated"] = true;
  return out;
}

// Expects the object stage_two returns: `content`, `candidate_catalog` and `role` are read with
// at(), which throws when a key is absent.
Json stage_three(const Json& second) {
  const Json& content = second.at("content");
  Json final_content = Json::object();
  for (std::string_view key : kStageThreeKeys) {
    if (const Json* value = find_member(content, key)) {
      // Much tighter than stage two: texts of 100 characters, the last 4 items, the first 10
      // entries and 300 values per member.
      final_content[std::string(key)] = _compact_qorv_value(*value, 0, 100, 4, 10, 300);
    }
  }
  for (std::string_view key : kMarketKeys) {
    // Copied unchanged, because stage_two has already reduced these to the short market form.
    if (const Json* value = find_member(content, key)) final_content[std::string(key)] = *value;
  }
  if (is_two_step_role(second)) {
    const Json* prompt = find_member(content, "prompt");
    final_content["prompt"] = prompt ? cut(*prompt, 1200) : std::string();
    const Json* context = find_member(content, "context");
    // The context is narrowed by key only; its values were compacted in stage two and are not cut
    // again.
    final_content["context"] = pick(context ? *context : Json(), kStageThreeContextKeys);
  }

  Json rows = Json::array();
  const Json& catalog = second.at("candidate_catalog");
  // The catalogue need not be an array here: compaction returns a null or a plain value as it
  // came, and such a catalogue yields no rows.
  if (catalog.is_array()) {
    std::size_t taken = 0;
    for (const auto& row : catalog) {
      if (taken++ >= kCatalogRows) break;
      const Json* id = find_member(row, "candidate_id");
      // A row without a visible id is dropped, since an answer names its candidate by id. A blank
      // id such as "  " counts as missing.
      if (!id || loose::trim(loose::text(*id)).empty()) continue;
      rows.push_back(pick(row, kStageThreeRowKeys));
    }
  }
  Json out = Json::object();
  out["role"] = second.at("role");
  out["content"] = std::move(final_content);
  out["candidate_catalog"] = std::move(rows);
  out["context_truncated"] = true;
  return out;
}

// A support or resistance list: of its first 3 items, the objects, each with `price` and `time`.
Json level_points(const Json& levels) {
  Json out = Json::array();
  std::size_t seen = 0;
  for (const auto& item : levels) {
    // Items that are not objects use up a place too: [null, a, b, c] yields only a and b.
    if (seen++ >= 3) break;
    if (item.is_object()) out.push_back(pick(item, std::array<std::string_view, 2>{"price", "time"}));
  }
  return out;
}

}  // namespace

Json QorvState::to_json() const {
  Json out = Json::object();
  out["role"] = role;
  out["content"] = content;
  // An empty optional leaves the key out altogether instead of writing null.
  if (candidate_catalog) out["candidate_catalog"] = *candidate_catalog;
  return out;
}

Json _qorv_content(const Json& state) {
  // When `content` is present but not an object, the whole state is taken as the content, so keys
  // are then looked up beside `role`.
  if (const Json* content = find_member(state, "content"); content && content->is_object()) return *content;
  if (state.is_object()) return state;
  return Json::object();
}

Json _bounded_qorv_state(const Json& value) { return bound(value, 0); }

Json _compact_qorv_value(const Json& value, int depth, std::size_t string_limit, std::size_t list_limit,
                         std::size_t object_limit, int node_budget) {
  // A local copy, so the count starts afresh on each call and is shared only within that call's
  // recursion.
  int budget = node_budget;
  return compact(value, depth, CompactLimits{string_limit, list_limit, object_limit}, budget);
}

Json _compact_qorv_market(const Json& market) {
  Json out = Json::object();
  if (!market.is_object()) return out;
  for (std::string_view key : {"symbol", "bid", "ask", "latest_bar_age_seconds"}) {
    if (const Json* value = find_member(market, key)) out[std::string(key)] = *value;
  }
  for (std::string_view key : kRegimeKeys) {
    // operator[] on a const Json needs the key to exist, so the is_object_member test has to come
    // first. A regime value that is not an object is left out.
    if (is_object_member(market, key)) out[std::string(key)] = compact_regime(market[std::string(key)]);
  }
  if (is_object_member(market, "symbol_rules")) {
    out["symbol_rules"] = pick(market["symbol_rules"], std::array<std::string_view, 4>{
                                                           "point", "tick_size", "stops_level_points", "freeze_level_points"});
  }

  // Bars kept per timeframe. Timeframes outside this table do not reach the result, whatever the
  // snapshot holds.
  static constexpr std::array<std::pair<std::string_view, std::size_t>, 6> kFrames = {
      {{"m1", 8}, {"m5", 8}, {"m15", 6}, {"h1", 6}, {"h4", 6}, {"d1", 4}}};
  const Json* features_in = find_member(market, "timeframe_features");
  const Json* frames_in = find_member(market, "timeframes");
  Json features_out = Json::object();
  Json frames_out = Json::object();
  for (const auto& [frame, count] : kFrames) {
    const Json* feature = features_in ? find_member(*features_in, frame) : nullptr;
    // Features can come from two places. `row` starts with the entry under `timeframe_features`,
    // and members of the `timeframes` entry then fill only the gaps, so on a clash the former
    // wins.
    Json row = feature && feature->is_object() ? *feature : Json::object();
    const Json* entry = frames_in ? find_member(*frames_in, frame) : nullptr;
    Json bars;
    if (entry && entry->is_object()) {
      for (const auto& [key, item] : entry->items()) {
        if (!row.contains(key)) row[key] = item;
      }
      const Json* recent = find_member(*entry, "recent_bars");
      // `recent_bars` is preferred, but an empty one counts as absent and falls back to `bars`. An
      // entry that is itself an array is taken as the bars and adds no features.
      bars = recent && loose::truthy(*recent) ? *recent : entry->value("bars", Json());
    } else if (entry && entry->is_array()) {
      bars = *entry;
    }
    if (!row.empty()) {
      Json kept = pick(row, std::array<std::string_view, 5>{"atr14", "directional_efficiency", "latest_delta_ratio",
                                                            "delta_sum_5_bars", "latest_volume_vs_median"});
      for (std::string_view key : {"nearest_support", "nearest_resistance"}) {
        const Json* levels = find_member(row, key);
        if (levels && levels->is_array()) kept[std::string(key)] = level_points(*levels);
      }
      features_out[std::string(frame)] = std::move(kept);
    }
    if (bars.is_array()) {
      Json objects = Json::array();
      for (const auto& bar : bars) {
        // Filtered before the tail is taken, so broken items cost no places: 10 items with one
        // null and a count of 8 give the last 8 of the 9 objects.
        if (bar.is_object()) objects.push_back(bar);
      }
      Json kept = Json::array();
      for (const auto& bar : last_items(objects, count)) {
        kept.push_back(pick(bar, std::array<std::string_view, 6>{"time", "open", "high", "low", "close", "volume"}));
      }
      frames_out[std::string(frame)] = std::move(kept);
    }
  }
  // Both members are written even when empty, so a reader of an object snapshot finds them in any
  // case.
  out["timeframe_features"] = std::move(features_out);
  out["timeframes"] = std::move(frames_out);

  for (std::string_view key : {"consolidated_key_zones", "significant_order_flow_zones"}) {
    // The budget of 100 covers the whole list. Four zones of 12 plain entries need 1 + 4 + 48 = 53
    // visits and fit; deeply nested zones can run out and end in placeholders.
    if (const Json* value = find_member(market, key))
      out[std::string(key)] = _compact_qorv_value(*value, 1, 480, 4, 12, 100);
  }
  return out;
}

Json _compact_two_step_context(const Json& context) {
  Json out = Json::object();
  if (!context.is_object()) return out;
  for (std::string_view key : kTwoStepContextKeys) {
    if (const Json* value = find_member(context, key))
      out[std::string(key)] = _compact_qorv_value(*value, 0, 480, 5, 22);
  }
  // `market` is not among kTwoStepContextKeys, so this block alone decides what is kept of it and
  // overwrites nothing from the loop above.
  if (is_object_member(context, "market")) {
    const Json& market = context["market"];
    Json kept = pick(market, std::array<std::string_view, 4>{"symbol", "bid", "ask", "quote_age_seconds"});
    static constexpr std::array<std::pair<std::string_view, std::size_t>, 4> kBars = {
        {{"m1", 8}, {"m5", 6}, {"m15", 4}, {"h1", 3}}};
    for (const auto& [frame, count] : kBars) {
      const Json* bars = find_member(market, frame);
      if (bars && bars->is_array()) {
        // The list limit equals the number of bars already taken, so compaction drops no further
        // bar; it limits each bar to its first 8 entries.
        kept[std::string(frame)] = _compact_qorv_value(last_items(*bars, count), 0, 480, count, 8);
      }
    }
    out["market"] = std::move(kept);
  }
  return out;
}

std::string _serialize_qorv_state(const Json& state, std::size_t max_bytes) {
  const Json bounded = _bounded_qorv_state(state);
  std::string text = serialise(bounded);
  // The bound is inclusive and measured in bytes: with 49152, a text of exactly that size is
  // returned and one of 49153 goes on to stage two.
  if (text.size() <= max_bytes) return text;
  const Json second = stage_two(bounded);
  text = serialise(second);
  if (text.size() <= max_bytes) return text;
  return serialise(stage_three(second));
}

Json _qorv_candidate_catalog(const Json& candidates) {
  Json rows = Json::array();
  if (!candidates.is_array()) return rows;
  // A falsy value, for instance null, becomes an empty text, so the text fields of a row are
  // strings and never null.
  auto text_of = [](const Json& candidate, std::string_view key) -> std::string {
    const Json* value = find_member(candidate, key);
    return value && loose::truthy(*value) ? loose::text(*value) : std::string();
  };
  // Prices and the lifetime keep their original type, and a missing one becomes null so that it is
  // not mistaken for zero.
  auto value_of = [](const Json& candidate, std::string_view key) -> Json {
    const Json* value = find_member(candidate, key);
    return value ? *value : Json();
  };
  std::size_t taken = 0;
  for (const auto& candidate : candidates) {
    // Takes the head of the list, unlike the array cuts above, which keep the tail.
    if (taken++ >= kCatalogRows) break;
    std::string side = text_of(candidate, "side");
    // `direction` stands in only when `side` is missing or falsy; when both are set, `side` wins.
    if (side.empty()) side = text_of(candidate, "direction");
    const Json* pending = find_member(candidate, "pending_orders");
    Json row = Json::object();
    row["candidate_id"] = text_of(candidate, "candidate_id");
    row["side"] = side;
    row["entry_type"] = text_of(candidate, "entry_type");
    row["execution"] = text_of(candidate, "execution");
    row["strategy_kind"] = text_of(candidate, "strategy_kind");
    row["entry_price"] = value_of(candidate, "entry_price");
    row["stop_price"] = value_of(candidate, "stop_price");
    row["take_profit_price"] = value_of(candidate, "take_profit_price");
    row["expires_minutes"] = value_of(candidate, "expires_minutes");
    // Only the number of pending orders is passed on; a missing or non-array value counts as 0.
    row["pending_levels"] = pending && pending->is_array() ? pending->size() : 0;
    row["summary"] = cut_characters(text_of(candidate, "reason"), 240);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace brightloom

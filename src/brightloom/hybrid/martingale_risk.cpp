/*
 * Reduces the AI answers, the classifier's findings and the news to one risk score, then turns
 * that score into limits on the pending levels of each side. The score must be final before the
 * limits are read from it, because the cap table, the reasons and the rule for the restricted side
 * all depend on it. The loop over sides then filters the AI2 ladder, and the totals it gathers
 * decide whether the result counts as applied. Nothing is kept between calls.
 */
#include "brightloom/hybrid/martingale_risk.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "brightloom/hybrid/hybrid_mode_fields.h"

namespace brightloom {
namespace {
namespace hf = hybrid_fields;

double governed_number(const Json& value, double fallback = 0.0) { return loose::finite_or(value, fallback); }
double governed_percent(const Json& value) { return loose::bounded_percent(value, 0.0); }

// An empty result means no valid side. A ladder entry with such a side matches neither LONG nor
// SHORT and so is not retained.
std::string side_of(const Json& value) {
  std::string side = loose::upper(loose::trim(loose::text(value)));
  return hf::is_side(side) ? side : "";
}

// The first of the three lists that is an array wins, even when it is empty, so an empty `entries`
// hides a filled `pending_orders`. The result is a reference because the caller keeps pointers to
// the elements while it sorts them.
const Json& ladder_of(const Json& ai2) {
  static const Json empty = Json::array();
  const Json& plan = hf::record_of(ai2, "plan");
  for (const Json* list : {&loose::member(plan, "entries"), &loose::member(plan, "pending_orders"),
                           &loose::member(ai2, "pending_orders")}) {
    if (list->is_array()) return *list;
  }
  return empty;
}

// The key that is present decides, even when it holds 0.
std::optional<double> candidate_price(const Json& entry) {
  for (const char* key : {"entry_price", "price", "entry"}) {
    if (entry.contains(key)) {
      const double price = governed_number(entry[key]);
      // A zero, negative or unreadable price gives no candidate, and the later keys are not tried:
      // an entry_price of 0 beside a price of 2400 still yields nothing.
      return price > 0.0 ? std::optional<double>(price) : std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<std::string> active_sides(const Json& ai2) {
  const std::string direction = loose::upper(loose::trim(loose::text(loose::member(ai2, "direction"))));
  if (direction == "LONG" || direction == "BUY" || direction == "BULLISH" || direction == "LONG_ONLY") return {"LONG"};
  if (direction == "SHORT" || direction == "SELL" || direction == "BEARISH" || direction == "SHORT_ONLY") return {"SHORT"};
  // A missing or unknown direction governs both sides, so neither is left without limits.
  return {"LONG", "SHORT"};
}

struct Limits {
  std::int64_t cap;
  double lot_factor;
  double risk_factor;
};

// Each threshold belongs to the stricter band. With a maximum of 5, a score of 54.9 gives 3 levels
// and lot factor 0.8, while 55 gives 2 levels and 0.6. From 70 on the cap is 1 whatever the
// maximum.
Limits limits_for(double score, std::int64_t maximum) {
  if (score >= 70.0) return {1, 0.4, 0.5};
  if (score >= 55.0) return {std::min<std::int64_t>(maximum, 2), 0.6, 0.7};
  if (score >= 40.0) return {std::min<std::int64_t>(maximum, 3), 0.8, 0.85};
  return {maximum, 1.0, 1.0};
}

}  // namespace

MartingaleRiskGovernor govern_hybrid_martingale(const Json& ai1, const Json& classification, const Json& ai2,
                                                const Json& configured_max_levels, const Json& configured_risk_pct,
                                                const Json& news) {
  const std::int64_t maximum = std::clamp<std::int64_t>(loose::integer_or(configured_max_levels, 1), 1, 100);
  const double risk_cap = std::clamp(governed_number(configured_risk_pct, 2.0), 0.01, 50.0);

  // The highest reading wins, not an average, so one alarmed source is enough. An unreadable field
  // counts as 0 and cannot pull the score down.
  double score = std::max({governed_percent(loose::member(ai1, "one_way_risk")),
                           governed_percent(loose::member(ai1, "trend_probability")),
                           governed_percent(loose::member(classification, "one_way_risk")),
                           governed_percent(loose::member(classification, "trend_score"))});
  const Json& shock = hf::record_of(classification, "micro_shock");
  const bool rapid = hf::flag_of(shock, "rapid_directional_move");
  if (rapid) {
    const bool severe = hf::flag_of(shock, "blocks_martingale") || hf::flag_of(shock, "reversal_risk");
    // A severe shock can move the score into a stricter band: 60 becomes 78 and leaves one level,
    // while a plain rapid move gives 68 and stays in the two-level band.
    score = std::min(100.0, score + (severe ? 18.0 : 8.0));
  }

  // Taken after the shock but before any news, so that a calendar event alone cannot satisfy the
  // 40-point test of the clock rule below.
  const double baseline = score;
  double extra = 0.0;
  std::vector<std::string> time_reasons;
  if (loose::text(loose::member(news, "calendar_freshness")) == "fresh_network_data") {
    for (const Json& event : hf::list_of(news, "nearby_usd_events")) {
      if (!event.is_object() || hf::upper_of(event, "impact", "") != "HIGH") continue;
      const std::optional<double> minutes = loose::number(loose::member(event, "minutes_from_now"));
      // The window reaches 15 minutes to either side, so an event just released counts like one
      // about to come.
      if (!minutes || !std::isfinite(*minutes) || std::fabs(*minutes) > 15.0) continue;
      extra = std::max(extra, 12.0);
      time_reasons.emplace_back("临近或刚发布高影响USD事件，收紧马丁尾部暴露");
      // One event is enough; stopping here keeps the reason from being listed twice.
      break;
    }
  }
  const Json& nodes = hf::record_of(news, "time_nodes");
  auto near = [&](std::string_view key, double within) {
    const std::optional<double> minutes = loose::number(loose::member(nodes, key));
    return minutes && std::isfinite(*minutes) && std::fabs(*minutes) <= within;
  };
  // A clock node adds risk only on top of existing risk. At a baseline of 30 without a rapid move,
  // the full hour changes nothing.
  if ((near("nearest_hour_or_half_hour_minutes", 3.0) || near("minutes_to_new_york_cash_open", 15.0)) &&
      (baseline >= 40.0 || rapid)) {
    // The larger addition counts, not the sum: an event and a clock node together add 12, not 18,
    // though both reasons are reported.
    extra = std::max(extra, 6.0);
    time_reasons.emplace_back("波动时间节点与现有方向风险叠加，额外降低远端层暴露");
  }
  score = std::min(100.0, score + extra);

  const Limits base = limits_for(score, maximum);
  const std::string restricted = side_of(loose::member(shock, "martingale_restricted_side"));

  Json reasons = Json::array();
  if (score >= 70.0) {
    reasons.push_back("单边/冲击风险较高，保留近端结构探测层并收紧总风险预算");
  } else if (score >= 55.0) {
    reasons.push_back("单边风险升高，减少远端马丁层并降低仓位");
  } else if (score >= 40.0) {
    reasons.push_back("单边风险偏高，限制远端加仓暴露");
  }
  if (!restricted.empty()) reasons.push_back(restricted + "方向受短线冲击影响，额外降低该侧暴露");
  for (const std::string& reason : time_reasons) reasons.push_back(reason);

  const Json& ladder = ladder_of(ai2);
  // Counts every object in the ladder, including those with no usable side or price, so that
  // dropping one of them shows up in `applied`.
  const std::size_t record_entries =
      static_cast<std::size_t>(std::count_if(ladder.begin(), ladder.end(), [](const Json& e) { return e.is_object(); }));

  Json caps = Json::object(), minimums = Json::object(), factors = Json::object(), retained = Json::array();
  std::int64_t effective = 0;
  bool reduced_factor = false;
  for (const std::string& side : active_sides(ai2)) {
    std::int64_t cap = base.cap;
    double factor = base.lot_factor;
    if (side == restricted) {
      // The restricted side loses one more level from a score of 40 on, and its lot factor shrinks
      // at any score. At score 60 with a maximum of 5, the cap goes from 2 to 1 and the factor
      // from 0.6 to 0.45.
      if (score >= 40.0) cap = std::max<std::int64_t>(1, cap - 1);
      factor = std::max(0.2, factor * 0.75);
    }
    std::vector<std::pair<double, const Json*>> candidates;
    for (const Json& entry : ladder) {
      if (!entry.is_object() || side_of(loose::member(entry, "side")) != side) continue;
      if (const std::optional<double> price = candidate_price(entry)) candidates.emplace_back(*price, &entry);
    }
    // Nearest the quote first: the highest bids of a LONG ladder, the lowest offers of a SHORT one.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const auto& a, const auto& b) {
      return side == "LONG" ? a.first > b.first : a.first < b.first;
    });
    const std::int64_t count = static_cast<std::int64_t>(candidates.size());
    // With no priced entry the cap stands as an allowance; otherwise it shrinks to the number of
    // entries there are. It stays at least 1 either way.
    const std::int64_t side_cap = std::max<std::int64_t>(1, candidates.empty() ? cap : std::min(cap, count));
    for (std::int64_t i = 0; i < std::min(side_cap, count); ++i) retained.push_back(*candidates[i].second);
    factor = loose::round_half_even(factor, 4);
    caps[side] = side_cap;
    // Half the cap, rounded up: 5 gives 3 and 2 gives 1, so the minimum cannot exceed the cap.
    minimums[side] = std::max<std::int64_t>(1, (side_cap + 1) / 2);
    factors[side] = factor;
    // The larger of the side caps, not their sum.
    effective = std::max(effective, side_cap);
    reduced_factor = reduced_factor || factor < 0.999;
  }

  Json governor = Json::object();
  // Must run before `retained` is moved into the result below, since its size is compared here.
  governor["applied"] = effective < maximum || reduced_factor || retained.size() < record_entries;
  governor["risk_score"] = loose::round_half_even(score, 2);
  governor["max_levels_by_side"] = std::move(caps);
  governor["minimum_levels_by_side"] = std::move(minimums);
  governor["size_factors_by_side"] = std::move(factors);
  governor["effective_max_levels"] = effective;
  // The factor is at most 1, so the budget can only shrink: 2.0 percent at score 60 becomes 1.4.
  governor["risk_cap_pct"] = loose::round_half_even(std::min(risk_cap, risk_cap * base.risk_factor), 4);
  governor["entries"] = std::move(retained);
  governor["reasons"] = std::move(reasons);
  return governor;
}

}  // namespace brightloom

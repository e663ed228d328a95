/*
 * Prices the stop-loss and take-profit of a new entry from closed M1 and M5 bars, and separately
 * decides whether a side that has just lost must wait. Pricing runs as a chain: a stop behind the
 * nearest invalidation level, widened for noise and perhaps to an M5 swing, then snapped to the
 * tick grid, and only then a target tested against that risk plus friction. The order matters
 * because reward-to-risk means nothing until the stop is final. A requirement that fails ends the
 * chain with a reason and no prices.
 */
#include "brightloom/two_step/engine_protection.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "brightloom/two_step/engine_evidence.h"

namespace brightloom::two_step::detail {
namespace {

using loose::round_half_even;

// Grid snaps tolerate the binary error of a price that already lies on the grid (2000.13 / 0.01).
constexpr double kGridSlack = 1e-9;

double snap_down(double price, double tick) { return std::floor(price / tick + kGridSlack) * tick; }
double snap_up(double price, double tick) { return std::ceil(price / tick - kGridSlack) * tick; }

EntryStructure refuse(const char* reason) { return EntryStructure{nullptr, reason}; }

// Friction counts twice, off the reward and onto the risk, so a ratio of 1 needs a reward of risk
// plus twice the friction. Risk 0.80 and friction 0.30 need 1.40: (1.40 - 0.30) / (0.80 + 0.30) =
// 1. The negated comparison also turns a NaN denominator into 0.
double net_ratio(double reward, double risk, double friction) {
  const double denominator = risk + friction;
  if (!(denominator > 0.0)) return 0.0;
  return (reward - friction) / denominator;
}

}  // namespace

EntryStructure _entry_structure(const BrokerMarketSnapshot& market, std::string_view side_text, double volume) {
  const std::string side = loose::upper(loose::trim(side_text));
  const bool is_long = side == "LONG";
  const Json& rules = symbol_rules_of(market);
  const double tick = tick_of(rules);
  const double point = _finite(rules.value("point", Json(nullptr)));
  const int digits = digits_of(rules);
  const double bid = market.bid();
  const double ask = market.ask();
  const BarSeries m1 = _closed_bars(market, Timeframe::kM1, 16);
  const BarSeries m5 = _closed_bars(market, Timeframe::kM5, 14);
  // The negated comparisons reject NaN as well, and a zero or crossed spread is unusable. The bar
  // minimums let the code below call back() and look at both neighbours of a bar without further
  // checks.
  if ((side != "LONG" && side != "SHORT") || !(bid > 0.0) || !(ask > bid) || !(tick > 0.0) || m1.size() < 8 ||
      m5.size() < 6) {
    return refuse("structure_unavailable");
  }
  const double entry = is_long ? ask : bid;
  const double spread = ask - bid;
  const double sign = is_long ? -1.0 : 1.0;  // direction from the entry toward the stop

  const double noise = _typical_true_range(m1);
  const double m5_noise = _typical_true_range(m5);
  const double buffer = std::max({0.2 * noise, 0.08 * m5_noise, 3.0 * tick});
  const double stops_level = _finite(rules.value("stops_level_points", Json(nullptr)));
  const double freeze_level = _finite(rules.value("freeze_level_points", Json(nullptr)));
  // The stricter broker level, converted from points to price, plus three ticks of reserve: 50
  // points of 0.01 at tick 0.01 give 0.53.
  const double minimum = std::max(stops_level, freeze_level) * point + 3.0 * tick;

  // Invalidation: the extreme of the last three M1 and of the last two M5 bars beyond the price.
  auto extreme = [&](const BarSeries& bars, std::size_t count) {
    double value = is_long ? px(bars.back().low) : px(bars.back().high);
    for (std::size_t i = bars.size() - std::min(count, bars.size()); i < bars.size(); ++i) {
      value = is_long ? std::min(value, px(bars[i].low)) : std::max(value, px(bars[i].high));
    }
    return value;
  };
  std::vector<double> levels;
  // An extreme the price has already passed invalidates nothing and is dropped. Of those left the
  // one nearest the price wins, so a long takes the higher low.
  for (double level : {extreme(m1, 3), extreme(m5, 2)}) {
    if (is_long ? (level < bid && level > 0.0) : level > ask) levels.push_back(level);
  }
  if (levels.empty()) return refuse("invalidation_too_far");
  const double level = is_long ? *std::max_element(levels.begin(), levels.end())
                               : *std::min_element(levels.begin(), levels.end());
  // The stop takes the further of the structural and the broker distance. For a long with level
  // 1999.60, buffer 0.15, bid 2000.00, minimum 0.50 and tick 0.01, that is min(1999.45, 1999.49) =
  // 1999.45.
  double stop = is_long ? std::min(level - buffer, bid - minimum - tick) : std::max(level + buffer, ask + minimum + tick);
  double risk = std::fabs(entry - stop);
  // The limit judges the raw structural distance, so it has to come before the noise floor and the
  // swing step widen the stop.
  if (stop <= 0.0 || risk > std::max({2.0 * m5_noise, 4.0 * noise, 10.0 * tick, 1.5 * minimum})) {
    return refuse("invalidation_too_far");
  }

  // Barriers the target may sit inside, nearest first.
  const double margin = std::max({0.5 * noise, 3.0 * tick, 0.5 * minimum});
  std::vector<double> barriers;
  auto collect = [&](const BarSeries& bars, std::size_t count) {
    for (std::size_t i = bars.size() - std::min(count, bars.size()); i < bars.size(); ++i) {
      const double value = is_long ? px(bars[i].high) : px(bars[i].low);
      if (is_long ? value > entry + margin : (value > 0.0 && value < entry - margin)) barriers.push_back(value);
    }
  };
  collect(m1, 12);
  collect(m5, 10);
  if (barriers.empty()) return refuse("target_structure_unavailable");
  if (is_long) std::sort(barriers.begin(), barriers.end());
  else std::sort(barriers.begin(), barriers.end(), std::greater<>());

  const double tick_value = tick_value_of(rules, true);
  const double cost = explicit_cost_of(rules);
  double commission = spread;
  // Money is turned into a price distance so that it can be added to the spread: cost 0.07, tick
  // 0.01, tick value 1 and volume 0.01 give 0.07. Without a tick value or volume the spread stands
  // in for the commission.
  if (cost > 0.0 && tick_value > 0.0 && volume > 0.0) commission = cost * tick / (tick_value * volume);
  else if (tick_value > 0.0 && volume > 0.0) commission = 0.05 * tick / (tick_value * volume);
  const double friction = spread + std::max(commission, tick);

  // A stop closer than this would sit within ordinary bar noise, so it is moved out to the floor,
  // measured from the entry and not from the level.
  const double floor = std::max({0.65 * noise, 0.55 * m5_noise, 12.0 * tick, 1.5 * minimum});
  if (risk < floor) {
    stop = entry + sign * floor;
    risk = floor;
  }

  // A nearby M5 swing is the truer invalidation when it is not too far.
  bool have_swing = false;
  double swing = 0.0;
  for (std::size_t i = 1; i + 1 < m5.size(); ++i) {
    if (is_long) {
      const double low = px(m5[i].low);
      // The comparison is strict against the earlier bar only, so two equal lows in a row count
      // once, at the first. Among several swings the one nearest the price is kept.
      if (low < px(m5[i - 1].low) && low <= px(m5[i + 1].low) && low < bid && (!have_swing || low > swing)) {
        swing = low;
        have_swing = true;
      }
    } else {
      const double high = px(m5[i].high);
      if (high > px(m5[i - 1].high) && high >= px(m5[i + 1].high) && high > ask && (!have_swing || high < swing)) {
        swing = high;
        have_swing = true;
      }
    }
  }
  if (have_swing) {
    const double structural = swing + sign * buffer;
    const double structural_risk = std::fabs(entry - structural);
    // The swing can only widen the stop, and only up to this limit; otherwise the stop found so
    // far stays.
    if (risk < structural_risk && structural_risk <= std::max({2.0 * m5_noise, 4.0 * noise, 1.5 * minimum})) {
      stop = structural;
      risk = structural_risk;
    }
  }

  stop = round_half_even(is_long ? snap_down(stop, tick) : snap_up(stop, tick), digits);
  risk = std::fabs(entry - stop);
  const double room = std::max(minimum, tick);

  const Json pressure = _one_way_pressure(market);
  const bool continuation = loose::text(pressure.value("direction", Json(""))) == side &&
                            loose::text(pressure.value("strength", Json(""))) == "STRONG";

  auto target_at = [&](double barrier, double distance) {
    double target = barrier + sign * distance;
    // The target stays at least one tick short of the barrier even when the distance is smaller
    // than a tick.
    target = is_long ? std::min(target, barrier - tick) : std::max(target, barrier + tick);
    return round_half_even(is_long ? snap_down(target, tick) : snap_up(target, tick), digits);
  };
  bool selected = false;
  double barrier = 0.0;
  double target = 0.0;
  // Barriers are tried nearest first and the first that passes wins. A failure moves on to the
  // next one, because a farther barrier offers more reward for the same risk.
  for (double candidate : barriers) {
    const double price = target_at(candidate, 0.5 * buffer);
    const double reward = is_long ? price - entry : entry - price;
    if (reward <= room) continue;
    if (is_long ? price <= bid + room : price >= ask - room) continue;
    if (net_ratio(reward, risk, friction) < 1.0) continue;
    selected = true;
    barrier = candidate;
    target = price;
    break;
  }
  if (!selected) return refuse("insufficient_net_room");

  // Broker distances are measured from the side the position closes at, the bid for a long and the
  // ask for a short, and must be exceeded strictly.
  if (is_long ? (stop >= bid - minimum || target <= bid + minimum) : (stop <= ask + minimum || target >= ask - minimum)) {
    return refuse("broker_minimum_distance");
  }
  if (net_ratio(std::fabs(target - entry), std::fabs(entry - stop), friction) < 1.0) {
    return refuse("insufficient_net_room");
  }

  if (continuation) {
    bool beyond = false;
    double farthest = 0.0;
    for (double candidate : barriers) {
      if (is_long ? candidate > target : candidate < target) {
        if (!beyond || (is_long ? candidate > farthest : candidate < farthest)) farthest = candidate;
        beyond = true;
      }
    }
    if (beyond) {
      // Under strong pressure on the same side the target moves to the farthest barrier, now a
      // full buffer inside it. If that is the barrier already selected, the target comes nearer to
      // the entry, so the ratio has to be tested again.
      const double extended = farthest + sign * buffer;
      target = round_half_even(is_long ? snap_down(extended, tick) : snap_up(extended, tick), digits);
      if (net_ratio(std::fabs(target - entry), std::fabs(entry - stop), friction) < 1.0) {
        return refuse("insufficient_net_room");
      }
    }
  }

  // `structure_barrier` keeps the barrier first selected, also when the target was extended past
  // it.
  return EntryStructure{Json{{"stop_loss", stop},
                             {"take_profit", target},
                             {"structure_barrier", barrier},
                             {"net_rr", round_half_even(net_ratio(std::fabs(target - entry), risk, friction), 2)},
                             {"risk_distance", round_half_even(risk, digits)},
                             {"gross_reward", round_half_even(std::fabs(target - entry), digits)},
                             {"spread", round_half_even(spread, digits)},
                             {"estimated_friction", round_half_even(friction, digits)}},
                        ""};
}

// Returning false means no objection: no trade record, no loss, another side, or a loss outside
// the time window. Past those checks only a new M1 bar in favour of the side lifts the block.
bool _same_side_loss_without_new_evidence(std::string_view choice_text, const Json& context,
                                          const BrokerMarketSnapshot& market) {
  const std::string choice = loose::upper(loose::trim(choice_text));
  if (!context.is_object()) return false;
  const Json trade = context.value("recent_closed_trade", Json(nullptr));
  if (!trade.is_object()) return false;
  if (!(_finite(trade.value("realized_pnl", Json(nullptr))) < 0.0)) return false;
  if (loose::upper(loose::trim(loose::text(trade.value("side", Json(""))))) != choice) return false;

  const double offset = _finite(market.field("broker_utc_offset_seconds"));
  const double close_time = _finite(trade.value("close_time", Json(nullptr)));
  const double age = quote_time_utc(market) + offset - close_time;
  if (!(age >= 0.0 && age < 120.0)) return false;

  const BarSeries recent = _closed_bars(market, Timeframe::kM1, 5);
  const Bar* fresh = nullptr;
  for (const Bar& bar : recent) {
    // Only a bar that opened after the close counts, and the last match is kept. After a loss at
    // 10:00:20 the 10:00 bar is ignored and the 10:01 bar is the first that can count.
    if (static_cast<double>(bar.time) + offset > close_time) fresh = &bar;
  }
  if (fresh == nullptr) return true;
  const double entry = _finite(trade.value("entry_price", Json(nullptr)));
  const double close = px(fresh->close);
  const double open = px(fresh->open);
  // The bar must close past the lost trade's entry price and also have its body in the chosen
  // direction.
  const bool continuation = choice == "LONG" ? close > entry && close > open : close < entry && close < open;
  if (continuation) return false;
  const Json reversal = _m1_range_reversal(market);
  const bool rejected_toward_choice = loose::text(reversal.value("m1_reversal_side", Json(""))) == choice &&
                                      loose::truthy(reversal.value("m1_reversal_rejected", Json(false)));
  return !rejected_toward_choice;
}

}  // namespace brightloom::two_step::detail

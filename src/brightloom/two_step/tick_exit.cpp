#include "brightloom/two_step/tick_exit.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "brightloom/two_step/engine_evidence.h"

namespace brightloom::two_step {
namespace {

using detail::_finite;
using loose::round_half_even;

struct Sample {
  std::int64_t stamp;
  double price;  // favourable space: bid for LONG, -ask for SHORT
};

constexpr std::size_t kMaxTickRows = 256;

double value_in(const Json& record, const char* key) {
  return record.is_object() ? _finite(record.value(key, Json(nullptr))) : 0.0;
}

}  // namespace

Json TwoStepBurstExit::to_json() const {
  return Json{{"reason", reason},
              {"tick_time_msc", tick_time_msc},
              {"burst_distance", burst_distance},
              {"plateau_seconds", plateau_seconds},
              {"earned_distance", earned_distance},
              {"plateau_width", plateau_width}};
}

std::optional<TwoStepBurstExit> burst_plateau_exit(const BrokerMarketSnapshot& market, const Json& owned,
                                                   const Json& plan) {
  if (!owned.is_object() || !plan.is_object()) return std::nullopt;
  const std::string side = loose::upper(loose::trim(loose::text(owned.value("side", Json("")))));
  const Json& fields = market.fields();
  const Json rules = fields.contains("symbol_rules") ? fields["symbol_rules"] : Json::object();
  if (!rules.is_object()) return std::nullopt;
  const double tick = detail::tick_of(rules);

  const auto tick_age = loose::number(market.field("tick_age_seconds"));
  const auto quote_age = loose::number(market.field("quote_age_seconds"));
  if (!tick_age || !quote_age) return std::nullopt;
  const double bid = market.bid();
  const double ask = market.ask();
  if ((side != "LONG" && side != "SHORT") || !(tick > 0.0) || !(bid > 0.0) || !(ask > bid)) return std::nullopt;
  if (!std::isfinite(*tick_age) || !std::isfinite(*quote_age) || *tick_age < 0.0 || *quote_age < 0.0 ||
      *tick_age + *quote_age > 2.0) {
    return std::nullopt;
  }
  if (!(value_in(owned, "floating_profit") > 0.0)) return std::nullopt;

  if (!market.has_recent_ticks()) return std::nullopt;
  const double open_stamp = value_in(plan, "position_time") * 1000.0;
  const std::string plan_side = loose::upper(loose::trim(loose::text(plan.value("side", Json("")))));
  if (!(open_stamp > 0.0) || plan_side != side) return std::nullopt;

  const bool is_long = side == "LONG";
  auto favourable = [&](double b, double a) { return is_long ? b : -a; };

  const std::vector<Tick>& rows = market.recent_ticks();
  std::vector<Sample> samples;
  samples.reserve(std::min(rows.size(), kMaxTickRows));
  for (std::size_t i = rows.size() > kMaxTickRows ? rows.size() - kMaxTickRows : 0; i < rows.size(); ++i) {
    const Tick& row = rows[i];
    const double b = _finite(row.bid);
    const double a = _finite(row.ask);
    if (static_cast<double>(row.time_msc) <= open_stamp || !(b > 0.0) || !(a > b)) continue;
    if (!samples.empty() && row.time_msc <= samples.back().stamp) continue;
    samples.push_back(Sample{row.time_msc, favourable(b, a)});
  }
  if (samples.size() < 7) return std::nullopt;
  const std::int64_t now = samples.back().stamp;
  const double current = samples.back().price;
  // In ticks with a little slack: a quote exactly one tick off differs by 0.0100000000002 in binary.
  if (std::fabs(favourable(bid, ask) - current) / tick > 1.0 + 1e-9) return std::nullopt;

  std::vector<Sample> window;
  for (const Sample& sample : samples) {
    if (now - sample.stamp <= 8000) window.push_back(sample);
  }
  if (window.size() < 7) return std::nullopt;
  for (std::size_t i = 1; i < window.size(); ++i) {
    if (window[i].stamp - window[i - 1].stamp > 1500) return std::nullopt;
  }

  const double sign = is_long ? 1.0 : -1.0;
  const double entry_price = value_in(plan, "entry");
  const double stop_price = value_in(plan, "initial_stop_loss");
  const double target_price = value_in(plan, "initial_take_profit");
  const double entry = sign * entry_price;
  const double stop = sign * stop_price;
  const double target = sign * target_price;
  if (!(stop < entry && entry < target)) return std::nullopt;
  const double risk = std::fabs(entry_price - stop_price);
  const double reward = std::fabs(target_price - entry_price);
  if (!(risk > 0.0) || !(reward > 0.0) || !(std::fabs(entry_price) > 0.0)) return std::nullopt;

  const double spread = ask - bid;
  const double earned = current - entry;
  const double tick_value = detail::tick_value_of(rules, false);
  double cost = detail::explicit_cost_of(rules);
  if (cost == 0.0) cost = 0.05;
  const double volume = value_in(owned, "volume");
  const double commission = tick_value > 0.0 && volume > 0.0 ? cost * tick / (tick_value * volume) : spread;
  const double friction = std::max(0.0, spread + commission);
  if (earned < std::max({2.0 * friction, 0.3 * risk, 0.35 * reward})) return std::nullopt;

  std::vector<Sample> plateau;
  for (const Sample& sample : window) {
    if (now - sample.stamp <= 2000) plateau.push_back(sample);
  }
  if (plateau.size() < 4 || plateau.back().stamp - plateau.front().stamp < 1500) return std::nullopt;

  std::vector<double> ranges;
  const BarSeries& m1 = market.m1();
  for (std::size_t i = m1.size() > 13 ? m1.size() - 13 : 0; i + 1 < m1.size(); ++i) {
    const double high = _finite(m1[i].high);
    const double low = _finite(m1[i].low);
    if (detail::is_record(m1[i]) && high > low && low > 0.0) ranges.push_back(high - low);
  }
  std::sort(ranges.begin(), ranges.end());
  const double noise = ranges.size() >= 6 ? ranges[ranges.size() / 2] : 0.0;

  const double width = std::max(3.0 * tick, std::min(std::max(0.35 * spread, 0.04 * noise), 0.08 * earned));
  double plateau_high = plateau.front().price;
  double plateau_low = plateau.front().price;
  std::set<double> levels;
  for (const Sample& sample : plateau) {
    plateau_high = std::max(plateau_high, sample.price);
    plateau_low = std::min(plateau_low, sample.price);
    levels.insert(std::nearbyint(sample.price / tick));  // the default rounding mode ties to even
  }
  if (plateau_high - plateau_low > width) return std::nullopt;
  if (levels.size() < 2) return std::nullopt;

  const std::int64_t plateau_start = plateau.front().stamp;
  std::vector<Sample> burst;
  for (const Sample& sample : samples) {
    if (sample.stamp >= plateau_start - 3000 && sample.stamp <= plateau_start) burst.push_back(sample);
  }
  if (burst.size() < 4) return std::nullopt;
  double travel = 0.0;
  int rising = 0;
  for (std::size_t i = 1; i < burst.size(); ++i) {
    const double step = burst[i].price - burst[i - 1].price;
    travel += std::fabs(step);
    if (step > 0.5 * tick) ++rising;
  }
  const double advance = burst.back().price - burst.front().price;
  if (advance < std::max({1.5 * spread, 0.15 * reward, 8.0 * tick}) || !(travel > 0.0) || advance / travel < 0.8 ||
      rising < 3) {
    return std::nullopt;
  }

  double peak = window.front().price;
  for (const Sample& sample : window) peak = std::max(peak, sample.price);
  if (peak - current > std::max(width, 0.1 * (peak - entry))) return std::nullopt;

  TwoStepBurstExit exit;
  exit.tick_time_msc = now;
  exit.burst_distance = round_half_even(advance, 8);
  exit.plateau_seconds = static_cast<double>(now - plateau_start) / 1000.0;
  exit.earned_distance = round_half_even(earned, 8);
  exit.plateau_width = round_half_even(plateau_high - plateau_low, 8);
  return exit;
}

}  // namespace brightloom::two_step

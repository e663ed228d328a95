#include "brightloom/martingale/martingale_ai_pending.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "brightloom/base/utf8_text.h"

namespace brightloom::martingale {
namespace {

bool finite(double value) { return std::isfinite(value); }

// The side as the rules compare it: upper-cased text.
std::string side_text(std::string_view side) { return loose::upper(side); }

[[noreturn]] void refuse(const std::string& message) { throw LadderRuleError(message); }

double max_of(std::initializer_list<double> values) { return std::max(values); }

double mean(const std::vector<double>& values, std::size_t from = 0, std::size_t to = std::string::npos) {
  to = std::min(to, values.size());
  if (from >= to) return 0.0;
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += values[i];
  return sum / static_cast<double>(to - from);
}

// The last `count` bars of a series.
std::pair<BarSeries::const_iterator, BarSeries::const_iterator> tail(const BarSeries& bars, std::size_t count) {
  std::size_t start = bars.size() > count ? bars.size() - count : 0;
  return {bars.begin() + static_cast<std::ptrdiff_t>(start), bars.end()};
}

double reference_price(double bid, double ask) {
  if (bid > 0) return bid;
  if (ask > 0) return ask;
  return 0.0;
}

}  // namespace

Json PendingLevel::to_json() const {
  return Json{{"price", price}, {"volume", volume}, {"stop_loss", stop_loss}, {"reason", reason}};
}

// ---- Spacing policy ----------------------------------------------------------------------------

Json LadderSpacingPolicy::to_json() const {
  Json out = Json::object();
  if (empty()) return out;
  out["kind"] = kind;
  out["xau_legacy_unchanged"] = xau_legacy_unchanged;
  if (quote_aligned) out["quote_aligned"] = *quote_aligned;
  out["m1_atr"] = m1_atr;
  out["m5_atr"] = m5_atr;
  out["m1_average_candle_length"] = m1_average_candle_length;
  out["range_expansion_ratio"] = range_expansion_ratio;
  out["high_volatility"] = high_volatility;
  out["volatility_multiplier"] = volatility_multiplier;
  out["first_entry_minimum_distance"] = first_entry_minimum_distance;
  out["minimum_spacing"] = minimum_spacing;
  out["normal_maximum_spacing"] = normal_maximum_spacing;
  if (hard_maximum_spacing) out["hard_maximum_spacing"] = *hard_maximum_spacing;
  out["instruction"] = instruction;
  return out;
}

LadderSpacingPolicy LadderSpacingPolicy::from_json(const Json& value) {
  LadderSpacingPolicy policy;
  if (!value.is_object()) return policy;
  auto number = [&](const char* key) { return value.contains(key) ? loose::finite_or(value[key], 0.0) : 0.0; };
  policy.kind = value.contains("kind") ? loose::text(value["kind"]) : std::string();
  policy.xau_legacy_unchanged = value.contains("xau_legacy_unchanged") && loose::truthy(value["xau_legacy_unchanged"]);
  if (value.contains("quote_aligned") && !value["quote_aligned"].is_null())
    policy.quote_aligned = loose::truthy(value["quote_aligned"]);
  policy.m1_atr = number("m1_atr");
  policy.m5_atr = number("m5_atr");
  policy.m1_average_candle_length = number("m1_average_candle_length");
  policy.range_expansion_ratio = number("range_expansion_ratio");
  policy.high_volatility = value.contains("high_volatility") && loose::truthy(value["high_volatility"]);
  policy.volatility_multiplier = number("volatility_multiplier");
  policy.first_entry_minimum_distance = number("first_entry_minimum_distance");
  policy.minimum_spacing = number("minimum_spacing");
  policy.normal_maximum_spacing = number("normal_maximum_spacing");
  if (value.contains("hard_maximum_spacing")) {
    if (auto hard = loose::number(value["hard_maximum_spacing"])) policy.hard_maximum_spacing = *hard;
  }
  policy.instruction = value.contains("instruction") ? loose::text(value["instruction"]) : std::string();
  return policy;
}

double average_true_range(const BarSeries& bars, int period) {
  auto [begin, end] = tail(bars, static_cast<std::size_t>(period) + 1);
  if (end - begin < 2) return 0.0;
  std::vector<double> ranges;
  std::optional<double> previous_close;
  for (auto it = begin; it != end; ++it) {
    if (!finite(it->high) || !finite(it->low) || !finite(it->close)) continue;
    double range = it->high - it->low;
    if (previous_close)
      range = max_of({range, std::fabs(it->high - *previous_close), std::fabs(it->low - *previous_close)});
    if (finite(range) && range >= 0) ranges.push_back(range);
    previous_close = it->close;
  }
  if (ranges.empty()) return 0.0;
  std::size_t from = ranges.size() > static_cast<std::size_t>(period) ? ranges.size() - period : 0;
  return mean(ranges, from);
}

double average_candle_length(const BarSeries& bars, int period) {
  auto [begin, end] = tail(bars, static_cast<std::size_t>(period));
  std::vector<double> ranges;
  for (auto it = begin; it != end; ++it) {
    double range = it->high - it->low;
    if (finite(range) && range > 0) ranges.push_back(range);
  }
  return mean(ranges);
}

double range_expansion_ratio(const BarSeries& m1) {
  auto [begin, end] = tail(m1, 30);
  std::vector<double> ranges;
  for (auto it = begin; it != end; ++it) {
    double range = it->high - it->low;
    if (finite(range) && range > 0) ranges.push_back(range);
  }
  std::size_t recent = std::min<std::size_t>(5, ranges.size());
  if (ranges.size() <= recent) return 1.0;
  double earlier = mean(ranges, 0, ranges.size() - recent);
  if (earlier <= 0) return 1.0;
  return mean(ranges, ranges.size() - recent) / earlier;
}

bool is_gold_symbol(std::string_view symbol) {
  std::string cleaned;
  for (char c : symbol)
    if (std::isalnum(static_cast<unsigned char>(c))) cleaned += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return cleaned.starts_with("XAU") || cleaned.find("GOLD") != std::string::npos;
}

LadderSpacingPolicy adaptive_spacing_policy(std::string_view symbol, const BrokerMarketSnapshot& market,
                                            double tick_size, double minimum_limit_distance) {
  const BarSeries& m1 = market.m1();
  const BarSeries& m5 = market.m5();
  const bool gold = is_gold_symbol(symbol);
  if (!gold && (!finite(tick_size) || tick_size <= 0 || !finite(minimum_limit_distance) || minimum_limit_distance < 0))
    refuse("品种层距规则缺少有效tick或最小挂单距离");
  const double tick = finite(tick_size) ? tick_size : 0.0;
  const double min_distance = finite(minimum_limit_distance) ? minimum_limit_distance : 0.0;

  LadderSpacingPolicy policy;
  policy.m1_atr = average_true_range(m1);
  policy.m5_atr = average_true_range(m5);
  policy.m1_average_candle_length = average_candle_length(m1);
  policy.range_expansion_ratio = loose::round_half_even(range_expansion_ratio(m1), 4);
  policy.high_volatility = policy.range_expansion_ratio >= 1.8 ||
                           (policy.m1_atr > 0 && policy.m5_atr > 0 && policy.m1_atr >= 0.45 * policy.m5_atr);
  policy.volatility_multiplier = policy.high_volatility ? 1.5 : 1.0;
  const double m1_atr = policy.m1_atr;
  const double m5_atr = policy.m5_atr;
  const double candle = policy.m1_average_candle_length;
  const double reference = reference_price(market.bid(), market.ask());

  if (gold) {
    double latest_close = 0.0;
    for (auto it = m1.rbegin(); it != m1.rend(); ++it) {
      if (finite(it->close) && it->close > 0) {
        latest_close = it->close;
        break;
      }
    }
    const bool aligned = reference > 0 && latest_close > 0 &&
                         std::fabs(reference - latest_close) <= max_of({0.02 * reference, 3.0 * m1_atr, 1.0});
    const double base = max_of({3.0 * min_distance, 8.0 * tick, 0.12 * m1_atr, 0.04 * m5_atr, 0.00001 * reference, 0.2});
    double first = max_of({base, 0.14 * m1_atr, 0.18 * candle, 0.05 * m5_atr});
    double minimum = max_of({1.0, 0.12 * m1_atr, 0.16 * candle, 0.04 * m5_atr});
    double normal = max_of({5.0, 2.5 * minimum, 0.65 * m1_atr, 0.22 * m5_atr});
    if (!aligned) {
      first = base;
      minimum = 1.0;
      normal = 5.0;
    }
    policy.quote_aligned = aligned;
    policy.first_entry_minimum_distance = first;
    policy.minimum_spacing = minimum;
    if (aligned && (minimum > 1.000000001 || first > 1.05 * base || normal > 5.000000001)) {
      policy.kind = "xau_adaptive_structure";
      policy.normal_maximum_spacing = normal;
      policy.hard_maximum_spacing = 2.0 * normal;
      const double size = max_of({m1_atr, candle, 0.2 * m5_atr, 0.0});
      policy.volatility_multiplier = std::clamp(1.0 + 0.04 * std::max(0.0, size - 2.0), 1.0, 1.5);
      policy.instruction = XAU_ADAPTIVE_INSTRUCTION;
    } else {
      policy.kind = "xau_legacy";
      policy.xau_legacy_unchanged = true;
      policy.normal_maximum_spacing = 5.0;
      policy.instruction = XAU_LEGACY_INSTRUCTION;
    }
    return policy;
  }

  const double multiplier = policy.volatility_multiplier;
  policy.kind = "adaptive_structure";
  policy.first_entry_minimum_distance =
      max_of({min_distance, 8.0 * tick, 2.0 / 3.0 * candle, 0.00001 * reference}) * multiplier;
  policy.minimum_spacing = max_of({4.0 * tick, 1.25 * min_distance, 0.25 * candle, 0.00002 * reference}) * multiplier;
  policy.normal_maximum_spacing =
      max_of({2.5 * policy.minimum_spacing, 1.5 * m1_atr, 0.55 * m5_atr, 0.0001 * reference}) * multiplier;
  policy.hard_maximum_spacing = 2.0 * policy.normal_maximum_spacing;
  policy.instruction = ADAPTIVE_STRUCTURE_INSTRUCTION;
  return policy;
}

// ---- Level checks ------------------------------------------------------------------------------

void validate_limit_price(std::string_view side, double price, double bid, double ask, double minimum_distance) {
  if (!(bid > 0) || !(ask > 0) || ask < bid || !(minimum_distance >= 0))
    refuse("经纪商实时报价或最小挂单距离无效");
  const std::string s = side_text(side);
  // A price exactly on the distance must pass although bid - distance carries binary rounding noise
  // (2048.14 - 0.3 is 2047.8399999999999 while the grid price is 2047.84).
  const double noise = 1e-12 * std::max(bid, ask);
  if (s == "LONG") {
    if (!(price <= bid - minimum_distance + noise))
      refuse("多单Limit必须低于Bid至少" + loose::general_text(minimum_distance));
    return;
  }
  if (s == "SHORT") {
    if (!(price >= ask + minimum_distance - noise))
      refuse("空单Limit必须高于Ask至少" + loose::general_text(minimum_distance));
    return;
  }
  refuse("挂单方向无效");
}

void validate_first_entry_buffer(std::string_view side, double price, double bid, double ask,
                                 const LadderSpacingPolicy& policy) {
  validate_limit_price(side, price, bid, ask, policy.first_entry_minimum_distance);
}

std::pair<std::vector<double>, bool> normalize_ladder_spacing(std::string_view side, const std::vector<double>& prices,
                                                              double tick_size, double minimum_spacing) {
  const std::string s = side_text(side);
  if (s != "LONG" && s != "SHORT") refuse("挂单方向无效");
  if (!finite(tick_size) || tick_size <= 0 || !finite(minimum_spacing)) refuse("层距修正参数无效");
  for (double price : prices)
    if (!finite(price) || price <= 0) refuse("挂单价格必须是有效正数");
  const double minimum = std::max(0.0, minimum_spacing);
  std::vector<double> out;
  out.reserve(prices.size());
  bool changed = false;
  for (std::size_t i = 0; i < prices.size(); ++i) {
    double price = prices[i];
    if (i > 0) {
      const double previous = out.back();
      if (s == "LONG") {
        if (price > previous - minimum) {
          price = previous - minimum;
          changed = true;
        }
        price = loose::round_half_even(std::floor(price / tick_size + 0.000000001) * tick_size,
                                       loose::step_decimals(tick_size));
        if (price >= previous) {
          price = round_to_tick(previous - tick_size, tick_size);
          changed = true;
        }
      } else {
        if (price < previous + minimum) {
          price = previous + minimum;
          changed = true;
        }
        price = loose::round_half_even(std::ceil(price / tick_size - 0.000000001) * tick_size,
                                       loose::step_decimals(tick_size));
        if (price <= previous) {
          price = round_to_tick(previous + tick_size, tick_size);
          changed = true;
        }
      }
      if (!finite(price) || price <= 0) refuse("层距修正后价格超出有效范围");
    }
    out.push_back(price);
  }
  return {out, changed};
}

std::pair<std::vector<double>, std::optional<Json>> trim_excessive_spacing(std::string_view side,
                                                                           const std::vector<double>& prices,
                                                                           const LadderSpacingPolicy& policy,
                                                                           std::int64_t minimum_levels) {
  const std::string s = side_text(side);
  if (s != "LONG" && s != "SHORT") refuse("挂单方向无效");
  if (policy.hard_maximum_spacing && std::isnan(*policy.hard_maximum_spacing)) refuse("挂单层距参数无效");
  if (minimum_levels < 1 || minimum_levels > static_cast<std::int64_t>(prices.size())) refuse("挂单层数低于最小结构要求");
  for (double price : prices)
    if (!finite(price) || price <= 0) refuse("挂单价格必须是有效正数");
  const double hard = policy.hard_maximum_spacing.value_or(0.0);
  if (!(hard > 0) || prices.size() < 2) return {prices, std::nullopt};
  for (std::size_t i = 1; i < prices.size(); ++i) {
    const double gap = std::fabs(prices[i] - prices[i - 1]);
    if (!(gap > hard + 0.000000000001)) continue;
    const auto kept = static_cast<std::int64_t>(i);
    if (kept < minimum_levels)
      refuse(fmt::format("挂单层距过远，最近可用结构仅{}层，低于最少{}层", kept, minimum_levels));
    Json row = Json::object();
    row["code"] = "ladder_spacing_trimmed";
    row["side"] = s;
    row["requested_levels"] = static_cast<std::int64_t>(prices.size());
    row["kept_levels"] = kept;
    row["hard_maximum_spacing"] = hard;
    row["offending_gap"] = gap;
    row["message"] = fmt::format("{}第{}层与近端结构相距{}，超过当前上限{}；保留最近{}层", s, kept + 1,
                                 loose::general_text(gap), loose::general_text(hard), kept);
    return {std::vector<double>(prices.begin(), prices.begin() + static_cast<std::ptrdiff_t>(i)), row};
  }
  return {prices, std::nullopt};
}

void validate_adaptive_spacing(std::string_view /*symbol*/, const std::vector<double>& prices,
                               const LadderSpacingPolicy& policy) {
  if (policy.kind == "xau_legacy" || policy.xau_legacy_unchanged || prices.size() < 2) return;
  const double minimum = policy.minimum_spacing;
  const double hard = policy.hard_maximum_spacing.value_or(0.0);
  for (std::size_t i = 1; i < prices.size(); ++i) {
    const double gap = std::fabs(prices[i] - prices[i - 1]);
    if (minimum > 0 && gap < minimum - 0.000000000001)
      refuse("挂单层距过密，低于当前噪声下限 " + loose::general_text(minimum));
    if (hard > 0 && gap > hard + 0.000000000001)
      refuse("挂单层距过远，超过当前短线结构上限 " + loose::general_text(hard));
  }
}

void validate_structure_spacing(const std::vector<double>& prices, double tick_size) {
  if (prices.size() < 3) return;
  std::vector<double> gaps;
  for (std::size_t i = 1; i < prices.size(); ++i) {
    const double gap = std::fabs(prices[i] - prices[i - 1]);
    if (!finite(gap) || gap <= 0) refuse("AI挂单层级间距无效");
    gaps.push_back(gap);
  }
  const auto [smallest, largest] = std::minmax_element(gaps.begin(), gaps.end());
  const double tick = finite(tick_size) ? tick_size : 0.0;
  const double tolerance = std::max(2.0 * tick, 0.015 * *largest);
  if (*largest - *smallest <= tolerance) refuse(std::string(EQUAL_GRID_MESSAGE));
}

std::int64_t minimum_pending_levels(std::int64_t levels_per_side) {
  if (levels_per_side < 1 || levels_per_side > 100) refuse("用户设置的挂单数量无效");
  return std::max<std::int64_t>(1, (levels_per_side + 1) / 2);
}

double normalize_volume(double volume, double minimum, double step, double maximum) {
  if (!finite(volume) || !finite(minimum) || !finite(step) || !finite(maximum) || volume <= 0 || step <= 0)
    refuse("手数参数无效");
  double result = minimum + step * std::floor((volume - minimum) / step + 0.000000001);
  result = std::max(result, minimum);
  if (result > maximum + 0.000000001) refuse("计算后的手数超过经纪商上限");
  return loose::round_half_even(result, loose::step_decimals(step));
}

std::vector<PendingLevel> build_levels(std::string_view side, const std::vector<double>& prices, double start_volume,
                                       double multiplier, double volume_min, double volume_step, double volume_max,
                                       double stop_loss, const std::vector<std::string>& reasons) {
  const std::string s = side_text(side);
  if ((s != "LONG" && s != "SHORT") || prices.empty() || prices.size() > 100 || !finite(multiplier) ||
      multiplier < 1 || !finite(stop_loss))
    refuse("马丁挂单计划参数无效");
  std::set<double> seen;
  for (double price : prices) {
    if (!finite(price) || price <= 0 || !seen.insert(price).second) refuse("挂单价格必须是唯一的正数");
  }
  for (std::size_t i = 1; i < prices.size(); ++i) {
    if (s == "LONG" && !(prices[i] < prices[i - 1])) refuse("多单层级必须按由近到远递减排列");
    if (s == "SHORT" && !(prices[i] > prices[i - 1])) refuse("空单层级必须按由近到远递增排列");
  }
  if (stop_loss != 0) {
    if (s == "LONG" && !(stop_loss < prices.back())) refuse("多单统一止损必须低于最后一个挂单");
    if (s == "SHORT" && !(stop_loss > prices.back())) refuse("空单统一止损必须高于最后一个挂单");
  }
  std::vector<PendingLevel> levels;
  levels.reserve(prices.size());
  for (std::size_t i = 0; i < prices.size(); ++i) {
    PendingLevel level;
    level.side = s;
    level.price = prices[i];
    level.volume = normalize_volume(start_volume * std::pow(multiplier, static_cast<double>(i)), volume_min,
                                    volume_step, volume_max);
    level.stop_loss = stop_loss;
    level.reason = i < reasons.size() && !reasons[i].empty() ? reasons[i] : std::string("AI计划层级");
    levels.push_back(std::move(level));
  }
  return levels;
}

// ---- Ladder shape and pre-fill guards ----------------------------------------------------------

Json GroupedLadder::to_json() const {
  return Json{{"LONG", Json(long_orders)}, {"SHORT", Json(short_orders)}};
}

GroupedLadder group_exact_pending_orders(const Json& orders, std::string_view direction_mode,
                                         std::int64_t levels_per_side, bool partial_allowed,
                                         const Json& minimum_levels) {
  if (!orders.is_array() || levels_per_side < 1 || levels_per_side > 100)
    refuse("AI挂单数组或用户设置的挂单数量无效");
  auto minimum_of = [&](const Json& value) {
    auto number = loose::integer(value, true);
    if (!number) refuse("AI挂单最少层数无效");
    if (*number < 1 || *number > levels_per_side) refuse("AI挂单最少层数超出用户设置范围");
    return *number;
  };
  std::int64_t minimum_long = 1;
  std::int64_t minimum_short = 1;
  if (minimum_levels.is_object()) {
    minimum_long = minimum_of(minimum_levels.contains("LONG") ? minimum_levels["LONG"] : Json(1));
    minimum_short = minimum_of(minimum_levels.contains("SHORT") ? minimum_levels["SHORT"] : Json(1));
  } else {
    minimum_long = minimum_short = minimum_of(minimum_levels);
  }

  GroupedLadder grouped;
  for (const Json& order : orders) {
    if (!order.is_object()) refuse("AI挂单层级格式无效");
    const std::string side = loose::upper(order.contains("side") ? loose::text(order["side"]) : std::string());
    if (side != "LONG" && side != "SHORT") refuse("AI挂单层级缺少有效方向");
    const std::string reason = order.contains("reason") ? trim_text_space(loose::text(order["reason"])) : std::string();
    if (reason.empty()) refuse("每一层挂单都必须说明对应的短线结构理由");
    grouped.orders(side).push_back(order);
  }

  std::vector<std::string> validated;
  if (direction_mode == "two_way") {
    validated = {"LONG", "SHORT"};
  } else {
    if (grouped.long_orders.empty() == grouped.short_orders.empty()) refuse("单向模式必须且只能返回一个方向的完整挂单");
    validated = {grouped.long_orders.empty() ? "SHORT" : "LONG"};
  }
  for (const std::string& side : validated) {
    const auto& side_orders = grouped.orders(side);
    const auto count = static_cast<std::int64_t>(side_orders.size());
    const std::int64_t minimum = side == "LONG" ? minimum_long : minimum_short;
    const bool fits = count <= levels_per_side && (partial_allowed ? count >= minimum : count == levels_per_side);
    if (!fits) {
      const std::string expected = partial_allowed ? fmt::format("{}-{}", minimum, levels_per_side)
                                                   : fmt::format("{}", levels_per_side);
      refuse(fmt::format("{}允许层数为{}层，实际为{}层", side, expected, count));
    }
    std::set<std::string> reasons;
    for (const Json& order : side_orders) {
      if (!reasons.insert(loose::lower(trim_text_space(loose::text(order["reason"])))).second)
        refuse(side + "每一层必须给出各自不同的短线结构依据，不能复制同一理由");
    }
  }
  return grouped;
}

PrefillGuards validate_prefill_plan(const Json& plan, double bid, double ask, const Json& minimum_expiry_minutes) {
  const Json source = plan.is_object() ? plan : Json::object();
  auto missing = [] { refuse("AI必须给出挂单时效和上下失效线"); };
  PrefillGuards guards;
  for (const char* key : {"pending_expiry_minutes", "expires_minutes", "duration_minutes"}) {
    if (!source.contains(key) || source[key].is_null()) continue;
    const Json& value = source[key];
    if ((value.is_number() || value.is_boolean()) && loose::number_or(value, 1.0) == 0.0) continue;
    auto minutes = loose::integer(value, true);
    if (!minutes) missing();
    guards.expiry_minutes = *minutes;
    break;
  }
  auto line = [&](const char* key) {
    auto value = source.contains(key) ? loose::number(source[key]) : std::nullopt;
    if (!value) missing();
    return *value;
  };
  guards.cancel_if_below = line("cancel_if_below");
  guards.cancel_if_above = line("cancel_if_above");

  auto minimum_arg = loose::integer(minimum_expiry_minutes, true);
  if (!minimum_arg) refuse("AI挂单最低时效无效");
  const std::int64_t minimum = std::max<std::int64_t>(1, *minimum_arg);
  if (minimum > 10) refuse("AI挂单最低时效必须在1到10分钟之间");
  if (guards.expiry_minutes < minimum || guards.expiry_minutes > 10)
    refuse(fmt::format("AI挂单时效必须在{}到10分钟之间", minimum));

  guards.expected_path = source.contains("expected_path") ? trim_text_space(loose::text(source["expected_path"])) : "";
  if (guards.expected_path.empty()) refuse("AI必须说明挂单成交前希望价格走出的路径");

  const double lower = guards.cancel_if_below;
  const double upper = guards.cancel_if_above;
  for (double value : {bid, ask, lower, upper})
    if (!finite(value) || value <= 0) refuse("实时报价或AI失效线无效");
  if (ask < bid) refuse("实时报价或AI失效线无效");
  if (!(lower < bid && bid <= ask && ask < upper))
    refuse("AI上下失效线必须包围当前Bid/Ask，且当前价格尚未触发失效");
  return guards;
}

// ---- Stops -------------------------------------------------------------------------------------

// A value within a millionth of a tick of a grid line counts as on it, and the result carries the
// tick's decimals, so a price never goes out as binary noise such as 2654.4900000000002.
double floor_to_tick(double value, double tick_size) {
  return loose::round_half_even(std::floor(value / tick_size + 1e-6) * tick_size, loose::step_decimals(tick_size));
}
double ceil_to_tick(double value, double tick_size) {
  return loose::round_half_even(std::ceil(value / tick_size - 1e-6) * tick_size, loose::step_decimals(tick_size));
}
double round_to_tick(double value, double tick_size) {
  return loose::round_half_even(loose::round_half_even(value / tick_size, 0) * tick_size, loose::step_decimals(tick_size));
}

double remote_stop_distance(std::string_view symbol, double minimum_limit_distance, double configured_buffer,
                            double tick_size) {
  for (double value : {minimum_limit_distance, configured_buffer, tick_size})
    if (!finite(value) || value < 0) refuse("AI马丁止损距离参数无效");
  if (tick_size <= 0) refuse("AI马丁止损距离参数无效");
  return max_of({configured_buffer, 5.0 * minimum_limit_distance, 10.0 * tick_size,
                 is_gold_symbol(symbol) ? 5.0 : 0.0});
}

double stop_noise_distance(const LadderSpacingPolicy& policy, double configured_distance, double tick_size) {
  if (!finite(tick_size) || tick_size <= 0) refuse("止损噪声带tick参数无效");
  double noise = 10.0 * tick_size;
  for (double value : {configured_distance, policy.m1_atr, 0.35 * policy.m5_atr, policy.m1_average_candle_length})
    if (finite(value) && value >= 0) noise = std::max(noise, value);
  return noise;
}

CommonStop ladder_common_stop(std::string_view side, const std::vector<double>& prices, std::string_view symbol,
                              double minimum_limit_distance, double configured_buffer, double tick_size,
                              const LadderSpacingPolicy& policy, double invalidation_line) {
  const std::string s = side_text(side);
  if ((s != "LONG" && s != "SHORT") || prices.empty()) refuse("挂单方向无效");
  double buffer = remote_stop_distance(symbol, minimum_limit_distance, configured_buffer, tick_size);
  const double multiplier = policy.volatility_multiplier;
  buffer *= finite(multiplier) && multiplier != 0 ? multiplier : 1.0;
  CommonStop out;
  out.noise = stop_noise_distance(policy, buffer, tick_size);
  if (s == "LONG") {
    out.stop = floor_to_tick(*std::min_element(prices.begin(), prices.end()) - out.noise, tick_size);
    if (invalidation_line > 0) out.stop = std::min(out.stop, floor_to_tick(invalidation_line - out.noise, tick_size));
  } else {
    out.stop = ceil_to_tick(*std::max_element(prices.begin(), prices.end()) + out.noise, tick_size);
    if (invalidation_line > 0) out.stop = std::max(out.stop, ceil_to_tick(invalidation_line + out.noise, tick_size));
  }
  return out;
}

namespace {

// Pivot lows (support) or highs (resistance) among the last 48 bars: a bar at least as extreme as
// the two bars on each side.
std::vector<double> pivots(const BarSeries& bars, bool support) {
  std::vector<const Bar*> rows;
  auto [begin, end] = tail(bars, 48);
  for (auto it = begin; it != end; ++it)
    if (finite(it->high) && finite(it->low) && it->high >= it->low) rows.push_back(&*it);
  std::vector<double> out;
  if (rows.size() < 5) return out;
  for (std::size_t i = 2; i + 2 < rows.size(); ++i) {
    bool pivot = true;
    for (std::size_t j = i - 2; j <= i + 2 && pivot; ++j)
      pivot = support ? rows[i]->low <= rows[j]->low : rows[i]->high >= rows[j]->high;
    if (pivot) out.push_back(support ? rows[i]->low : rows[i]->high);
  }
  return out;
}

}  // namespace

double hybrid_nearer_structural_stop(std::string_view side, const std::vector<double>& prices, double current_stop,
                                     const BrokerMarketSnapshot& market, double tick_size, double minimum_distance,
                                     double bid, double ask, double invalidation_line) {
  const std::string s = side_text(side);
  const bool is_long = s == "LONG";
  const double quote = is_long ? bid : ask;
  if ((s != "LONG" && s != "SHORT") || !finite(tick_size) || tick_size <= 0 || !finite(current_stop) ||
      current_stop <= 0 || !finite(quote) || quote <= 0 || prices.empty())
    return current_stop;
  for (double price : prices)
    if (!finite(price)) return current_stop;
  const double minimum = std::max(finite(minimum_distance) ? minimum_distance : 0.0, tick_size);
  const double far_edge = is_long ? *std::min_element(prices.begin(), prices.end())
                                  : *std::max_element(prices.begin(), prices.end());
  auto nearest_beyond = [&](const BarSeries& bars) -> std::optional<double> {
    std::optional<double> best;
    for (double pivot : pivots(bars, is_long)) {
      if (is_long ? !(pivot < far_edge) : !(pivot > far_edge)) continue;
      if (!best || (is_long ? pivot > *best : pivot < *best)) best = pivot;
    }
    return best;
  };
  const auto m1_pivot = nearest_beyond(market.m1());
  const auto m5_pivot = nearest_beyond(market.m5());
  if (!m1_pivot || !m5_pivot) return current_stop;
  const double m1_atr = average_true_range(market.m1());
  const double m5_atr = average_true_range(market.m5());
  if (std::fabs(*m1_pivot - *m5_pivot) > max_of({12.0 * tick_size, 0.9 * m1_atr, 0.35 * m5_atr})) return current_stop;
  const double clearance = std::max(3.0 * tick_size, 0.3 * m1_atr);
  double candidate = 0.0;
  bool legal = false;
  if (is_long) {
    candidate = floor_to_tick(std::min(*m1_pivot, *m5_pivot) - clearance, tick_size);
    legal = candidate < far_edge && candidate <= bid - minimum &&
            (invalidation_line <= 0 || candidate < invalidation_line) && candidate > current_stop;
  } else {
    candidate = ceil_to_tick(std::max(*m1_pivot, *m5_pivot) + clearance, tick_size);
    legal = candidate > far_edge && candidate >= ask + minimum &&
            (invalidation_line <= 0 || candidate > invalidation_line) && candidate < current_stop;
  }
  return legal && finite(candidate) && candidate > 0 ? candidate : current_stop;
}

// ---- Money -------------------------------------------------------------------------------------

double effective_tick_value(double tick_size, double broker_tick_value, double contract_size) {
  if (!finite(tick_size) || tick_size <= 0) refuse("tick size无效");
  const double broker = finite(broker_tick_value) && broker_tick_value > 0 ? broker_tick_value : 0.0;
  const double fallback = finite(contract_size) && contract_size > 0 ? tick_size * contract_size : 0.0;
  if (fallback > 0 && (broker == 0 || broker < fallback / 20.0 || broker > fallback * 20.0)) return fallback;
  if (!(broker > 0)) refuse("经纪商未提供有效tick value");
  return broker;
}

double target_price_for_profit(std::string_view side, const std::vector<PositionRow>& rows, double target_profit,
                               double /*current_price*/, double tick_size, double tick_value) {
  const std::string s = side_text(side);
  if ((s != "LONG" && s != "SHORT") || !finite(target_profit) || target_profit < 0 || !finite(tick_size) ||
      tick_size <= 0 || !finite(tick_value) || tick_value <= 0)
    refuse("目标盈利或合约规格无效");
  double volume = 0.0;
  double weighted = 0.0;
  bool any = false;
  for (const PositionRow& row : rows) {
    if (side_text(row.side) != s || !(row.volume > 0) || !finite(row.volume)) continue;
    any = true;
    volume += row.volume;
    weighted += row.price * row.volume;
  }
  if (!any) refuse("该方向没有持仓");
  const double open = weighted / volume;
  const double move = target_profit * tick_size / (volume * tick_value);
  const double price = s == "LONG" ? open + move : open - move;
  if (!finite(price) || price <= 0) refuse("目标盈利价格计算失败");
  // On the tick grid: a tick of 0.25 or 0.05 is not met by rounding to its decimals alone.
  return round_to_tick(price, tick_size);
}

std::vector<double> target_prices_by_filled_count(std::string_view side, const std::vector<PendingLevel>& levels,
                                                  double target_profit, double current_price, double tick_size,
                                                  double tick_value) {
  std::vector<double> targets;
  std::vector<PositionRow> rows;
  const std::string s = side_text(side);
  for (const PendingLevel& level : levels) {
    rows.push_back({s, level.price, level.volume});
    targets.push_back(target_price_for_profit(s, rows, target_profit, current_price, tick_size, tick_value));
  }
  return targets;
}

double theoretical_stop_loss(const std::vector<PendingLevel>& levels, double tick_size, double tick_value) {
  if (levels.empty() || !finite(tick_size) || tick_size <= 0 || !finite(tick_value) || tick_value <= 0)
    refuse("挂单层级或合约价值无效，无法计算理论止损");
  double loss = 0.0;
  for (const PendingLevel& level : levels) {
    if (!(level.stop_loss > 0)) refuse("挂单未设置有效止损，无法计算理论止损");
    const std::string s = side_text(level.side);
    if (s == "LONG" ? !(level.stop_loss < level.price) : s == "SHORT" ? !(level.stop_loss > level.price) : true)
      refuse("挂单止损方向无效");
    loss += std::fabs(level.price - level.stop_loss) / tick_size * tick_value * level.volume;
  }
  if (!finite(loss)) refuse("理论止损计算结果无效");
  return loss;
}

std::pair<std::vector<PendingLevel>, double> first_level_stop_and_trim(std::string_view side,
                                                                       const std::vector<PendingLevel>& levels,
                                                                       double loss_amount, double tick_size,
                                                                       double tick_value, double minimum_distance) {
  const std::string s = side_text(side);
  if ((s != "LONG" && s != "SHORT") || levels.empty()) refuse("第一层总止损层级无效");
  for (double value : {loss_amount, tick_size, tick_value, minimum_distance})
    if (!finite(value)) refuse("第一层总止损参数不是有限数");
  if (loss_amount <= 0 || tick_size <= 0 || tick_value <= 0 || minimum_distance < 0) refuse("第一层总止损参数无效");
  const PendingLevel& first = levels.front();
  if (side_text(first.side) != s) refuse("第一层总止损方向不一致");
  if (!finite(first.price) || !finite(first.volume) || first.volume <= 0) refuse("第一层总止损价格或手数无效");
  const double broker_distance = std::max(minimum_distance, tick_size);
  const double move = loss_amount * tick_size / (first.volume * tick_value);
  double stop = 0.0;
  if (s == "LONG") {
    stop = std::min(ceil_to_tick(std::min(first.price - move, first.price - broker_distance), tick_size),
                    floor_to_tick(first.price - broker_distance, tick_size));
  } else {
    stop = std::max(floor_to_tick(std::max(first.price + move, first.price + broker_distance), tick_size),
                    ceil_to_tick(first.price + broker_distance, tick_size));
  }
  if (!finite(stop) || stop <= 0) refuse("第一层总止损价格计算失败");
  std::vector<PendingLevel> kept;
  for (const PendingLevel& level : levels) {
    if (side_text(level.side) != s) refuse("第一层总止损层级方向不一致");
    const double distance = s == "LONG" ? level.price - stop : stop - level.price;
    if (!(distance >= broker_distance - 0.000000001)) break;
    PendingLevel copy = level;
    copy.stop_loss = stop;
    kept.push_back(std::move(copy));
  }
  if (kept.empty()) refuse("第一层无法在经纪商最小止损距离内设置总止损");
  return {kept, stop};
}

double shared_stop_price_for_active_loss(std::string_view side, double weighted_open_price, double volume,
                                         double loss_amount, double tick_size, double tick_value, double bid,
                                         double ask, double minimum_distance) {
  const std::string s = side_text(side);
  bool valid = s == "LONG" || s == "SHORT";
  for (double value : {weighted_open_price, volume, loss_amount, tick_size, tick_value, bid, ask, minimum_distance})
    valid = valid && finite(value);
  valid = valid && weighted_open_price > 0 && volume > 0 && loss_amount > 0 && tick_size > 0 && tick_value > 0 &&
          minimum_distance >= 0;
  if (!valid) refuse("共同止损参数无效");
  const double minimum = std::max(minimum_distance, tick_size);
  const double move = loss_amount * tick_size / (volume * tick_value);
  double stop = 0.0;
  if (s == "LONG") {
    double candidate = weighted_open_price - move;
    if (bid > 0) {
      candidate = std::min(candidate, bid - minimum);
      stop = std::min(ceil_to_tick(candidate, tick_size), floor_to_tick(bid - minimum, tick_size));
    } else {
      stop = ceil_to_tick(candidate, tick_size);
    }
  } else {
    double candidate = weighted_open_price + move;
    if (ask > 0) {
      candidate = std::max(candidate, ask + minimum);
      stop = std::max(floor_to_tick(candidate, tick_size), ceil_to_tick(ask + minimum, tick_size));
    } else {
      stop = floor_to_tick(candidate, tick_size);
    }
  }
  if (!finite(stop) || stop <= 0) refuse("共同止损价格计算失败");
  return stop;
}

}  // namespace brightloom::martingale

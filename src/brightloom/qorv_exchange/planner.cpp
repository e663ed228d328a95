/*
 * Turns quotes, closed candles and exchange rules into priced long and short trade plans, with
 * entry, stop, target and invalidation band as decimal text. Arithmetic runs on Exact, a value
 * paired with a decimal exponent, so rounding to 28 digits and the number of printed decimals
 * follow one set of rules. The main planner filters bars, derives a volatility measure and
 * distance limits from them, proposes entries, pairs these with stops and targets from past highs
 * and lows, and keeps the pairs that survive fees and slippage. A simpler demo planner builds its
 * plans from the quote and average bar height.
 */
#include "brightloom/qorv_exchange/planner.h"

#include <algorithm>
#include <cmath>

#include "brightloom/base/clock.h"
#include "brightloom/base/errors.h"
#include "brightloom/pure_ai/validation.h"
#include "brightloom/qorv_exchange/planner_internal.h"
#include "brightloom/qorv_exchange/policy.h"

namespace brightloom::qorv_exchange {

// ---------------------------------------------------------------------------------------------
// Context arithmetic.

namespace detail {
namespace {

// 10^exponent, from a table built once for the exponents prices and fees reach.
Decimal power_of_ten(int exponent) {
  // The table holds exponents -96 to 96, so exponent e sits at index e + 96. Exponents outside
  // that span are parsed on demand instead of indexing past the ends.
  constexpr int kReach = 96;
  static const std::vector<Decimal> table = [] {
    std::vector<Decimal> powers;
    for (int e = -kReach; e <= kReach; ++e) powers.emplace_back("1e" + std::to_string(e));
    return powers;
  }();
  if (exponent < -kReach || exponent > kReach) return Decimal("1e" + std::to_string(exponent));
  return table[static_cast<std::size_t>(exponent + kReach)];
}

// Digits of the coefficient of |value| held at `exp` (value is a multiple of 10^exp).
int coefficient_digits(const Decimal& value, int exp) {
  // Zero counts as one digit, like any single-digit coefficient.
  if (value == 0) return 1;
  const Decimal coefficient = boost::multiprecision::abs(value) / power_of_ten(exp);
  return static_cast<int>(decimal::format(coefficient, 0).size());
}

// The exponent of the most significant digit.
int adjusted(const Decimal& value) {
  if (value == 0) return 0;
  const int exp = decimal::normal_exponent(value);
  // 123.4 held at exponent -1 has a four-digit coefficient, so its leading digit sits at -1 + 4 -
  // 1 = 2, the hundreds.
  return exp + coefficient_digits(value, exp) - 1;
}

// Rounds a result to the context's 28 significant digits (ties to even), as every operation does.
Exact fit(Exact result) {
  if (result.value == 0) return result;
  // A magnitude below 10^(exp + 28) has at most 28 digits at this exponent, so the costlier digit
  // count is skipped.
  if (boost::multiprecision::abs(result.value) < power_of_ten(result.exp + kContextDigits)) return result;
  int digits = coefficient_digits(result.value, result.exp);
  if (digits <= kContextDigits) return result;
  // Each digit beyond 28 raises the exponent by one: a 30-digit coefficient at exponent -10 is
  // rounded to a multiple of 10^-8.
  result.exp += digits - kContextDigits;
  result.value = decimal::snap_half_even(result.value, Decimal("1e" + std::to_string(result.exp)));
  // Rounding can carry into a new digit: 28 nines followed by a 5 become 10^28, which has 29
  // digits, so the exponent moves up once more. The value itself needs no change.
  if (coefficient_digits(result.value, result.exp) > kContextDigits) result.exp += 1;
  return result;
}

}  // namespace

// Parses text and takes the exponent from the text rather than from the value. Words for NaN and
// infinity raise ExchangeAPIError, as bad exchange data, while other unparsable text raises
// ValueError, so callers can tell the two apart.
Exact exact_text(std::string_view text) {
  std::optional<Decimal> value = decimal::try_parse(text);
  if (!value) {
    const std::string lowered = loose::lower(loose::trim(text));
    for (const char* word : {"nan", "snan", "inf", "infinity", "+inf", "-inf", "+infinity", "-infinity", "-nan"}) {
      if (lowered == word) throw ExchangeAPIError("Non-finite exchange instrument data");
    }
    throw ValueError("decimal conversion failed: '" + std::string(text) + "'");
  }
  return fit({*value, decimal::exponent_of(text)});
}

// Doubles are converted through their text form, after a finiteness check, so that they take the
// same path as strings. Null, booleans, arrays and objects end in the ValueError at the bottom.
Exact exact_number(const Json& value) {
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number)) throw ExchangeAPIError("Non-finite exchange instrument data");
    return exact_text(loose::number_text(number));
  }
  if (value.is_number_integer() || value.is_number_unsigned()) return exact_text(loose::text(value));
  if (value.is_string()) return exact_text(value.get_ref<const std::string&>());
  throw ValueError("decimal conversion failed: " + loose::dump_compact(value));
}

// A bare Decimal carries no exponent of its own here, so one is derived from the value.
Exact exact_of(const Decimal& value) { return {value, decimal::normal_exponent(value)}; }

std::string text(const Exact& value) { return decimal::scientific_text(value.value, value.exp); }

// Sums and differences keep the finer exponent of the two: 1.5 + 0.25 is 1.75 at exponent -2.
// Products add exponents instead, so 0.2 * 1.50 is 0.300 at exponent -3.
Exact operator+(const Exact& a, const Exact& b) { return fit({a.value + b.value, std::min(a.exp, b.exp)}); }
Exact operator-(const Exact& a, const Exact& b) { return fit({a.value - b.value, std::min(a.exp, b.exp)}); }
Exact operator-(const Exact& a) { return {-a.value, a.exp}; }
Exact operator*(const Exact& a, const Exact& b) { return fit({a.value * b.value, a.exp + b.exp}); }

Exact operator/(const Exact& a, const Exact& b) {
  if (b.value == 0) throw ValueError("decimal division by zero");
  const Decimal wide = decimal::divide(a.value, b.value);  // 40 digits: tells exact from repeating
  if (wide == 0) return {Decimal(0), a.exp - b.exp};
  const int wide_exp = decimal::normal_exponent(wide);
  // A quotient that fits in 28 digits is taken as exact. Its exponent is the operands' difference,
  // lowered where the digits need it: 1 / 8 has ideal 0 but needs -3 for 0.125. The last term
  // stops the exponent from implying more than 28 digits.
  if (coefficient_digits(wide, wide_exp) <= kContextDigits) {
    const int ideal = a.exp - b.exp;
    return {wide, std::max(std::min(ideal, wide_exp), adjusted(wide) - (kContextDigits - 1))};
  }
  // A longer quotient is divided again from the operands instead of rounding the 40-digit result,
  // which would round twice. With 28 digits kept, the last one lies 27 places below the first.
  const Decimal rounded = decimal::divide(a.value, b.value, kContextDigits);
  return {rounded, adjusted(rounded) - (kContextDigits - 1)};
}

Exact abs(const Exact& value) { return {boost::multiprecision::abs(value.value), value.exp}; }
// On a tie both max and min return the first argument, so argument order decides which exponent,
// and hence which printed form, survives.
Exact max(const Exact& a, const Exact& b) { return b.value > a.value ? b : a; }
Exact min(const Exact& a, const Exact& b) { return b.value < a.value ? b : a; }

// Rounds to a whole number of ticks, down or up. With tick 0.05, 100.07 gives quotient 2001.4, so
// 2001 ticks (100.05) down or 2002 ticks (100.10) up. Clamping a negative quotient exponent to 0
// leaves the product with the tick's own exponent. A zero tick throws from the division.
Exact snap(const Exact& value, const Exact& tick, bool up) {
  const Exact quotient = value / tick;
  const Decimal whole = up ? Decimal(boost::multiprecision::ceil(quotient.value)) : Decimal(boost::multiprecision::floor(quotient.value));
  return Exact{whole, std::max(0, quotient.exp)} * tick;
}

}  // namespace detail

using detail::Exact;

namespace {

Exact lit(const char* text) { return detail::exact_text(text); }
Exact whole(int value) { return Exact{Decimal(value), 0}; }

// The list must not be empty, since the first element is read unconditionally; the same holds for
// min_of.
Exact max_of(std::initializer_list<Exact> values) {
  Exact best = *values.begin();
  for (const Exact& value : values) best = detail::max(best, value);
  return best;
}
Exact min_of(std::initializer_list<Exact> values) {
  Exact best = *values.begin();
  for (const Exact& value : values) best = detail::min(best, value);
  return best;
}

// A non-null tickSize in PRICE_FILTER wins over the rules' own tick_size, even if it is zero. When
// neither is present the tick becomes 0 and fails the check below, so callers receive a strictly
// positive tick or an exception.
Exact tick_exact(const ExchangeRules& rules) {
  const Json& binance = loose::member(loose::member(rules.filters, "PRICE_FILTER"), "tickSize");
  Exact tick;
  if (!binance.is_null()) {
    tick = detail::exact_number(binance);
  } else if (!rules.tick_size.empty()) {
    tick = detail::exact_text(rules.tick_size);
  } else {
    tick = whole(0);
  }
  if (tick.value <= 0) throw ExchangeAPIError("Exchange price tick is unavailable");
  return tick;
}

// Distinct values in ascending order, each kept as first seen.
std::vector<Exact> distinct_sorted(const std::vector<Exact>& values) {
  std::vector<Exact> out;
  for (const Exact& value : values) {
    // Equality looks at the value alone, so 1.5 and 1.50 count as one level.
    if (std::none_of(out.begin(), out.end(), [&](const Exact& seen) { return seen.value == value.value; })) {
      out.push_back(value);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Exact& a, const Exact& b) { return a.value < b.value; });
  return out;
}

struct Levels {
  std::vector<Exact> highs;
  std::vector<Exact> lows;
};

// Collects swing highs and lows: bar i qualifies when its high (or low) equals the extreme of the
// five bars centred on it, so equal neighbours can both qualify. Both vectors must have the same
// length. The result may hold duplicates and is unsorted; callers pass it through distinct_sorted.
Levels levels_of(const std::vector<Exact>& highs, const std::vector<Exact>& lows) {
  Levels levels;
  const std::size_t n = highs.size();
  // Written as i + 2 < n because n - 2 would wrap around for an unsigned n below 2. With fewer
  // than five bars the loop does not run.
  for (std::size_t i = 2; i + 2 < n; ++i) {
    Exact top = highs[i - 2];
    Exact bottom = lows[i - 2];
    for (std::size_t j = i - 2; j <= i + 2; ++j) {
      top = detail::max(top, highs[j]);
      bottom = detail::min(bottom, lows[j]);
    }
    if (highs[i].value == top.value) levels.highs.push_back(highs[i]);
    if (lows[i].value == bottom.value) levels.lows.push_back(lows[i]);
  }
  // The overall extremes are added separately because the two bars at each end cannot be the
  // centre of a window. For highs 9, 7, 6, 5, 4 no centre qualifies, yet 9 is still reported.
  if (n > 0) {
    Exact top = highs[0];
    Exact bottom = lows[0];
    for (std::size_t j = 0; j < n; ++j) {
      top = detail::max(top, highs[j]);
      bottom = detail::min(bottom, lows[j]);
    }
    levels.highs.push_back(top);
    levels.lows.push_back(bottom);
  }
  return levels;
}

// Anything other than an array yields empty levels, whereas a row with an unusable high or low
// throws from exact_number.
Levels levels_of_rows(const Json& rows) {
  std::vector<Exact> highs;
  std::vector<Exact> lows;
  if (rows.is_array()) {
    for (const Json& row : rows) {
      highs.push_back(detail::exact_number(loose::member(row, "high")));
      lows.push_back(detail::exact_number(loose::member(row, "low")));
    }
  }
  return levels_of(highs, lows);
}

// Takes rows from the end of the array, so it relies on the newest being last. Shorter input is
// returned whole.
Json last_rows(const Json& rows, std::size_t count) {
  Json out = Json::array();
  if (!rows.is_array()) return out;
  const std::size_t start = rows.size() > count ? rows.size() - count : 0;
  for (std::size_t i = start; i < rows.size(); ++i) out.push_back(rows[i]);
  return out;
}

// Reward to risk after costs, with fees as fractions of price. Loss adds the entry fee and a taker
// exit; profit subtracts the entry fee and a maker exit. For entry 100, stop 98, target 106 and
// all fees 0.001, loss is 2 + 0.1 + 0.1 = 2.2, profit is 6 - 0.1 - 0.106 = 5.794, and the ratio is
// about 2.63. It turns negative when fees exceed the gross gain.
Exact exact_net_reward_risk(const Exact& entry, const Exact& stop, const Exact& target, const Exact& maker,
                            const Exact& taker, const Exact& entry_fee) {
  // The stop's exit fee is charged on the higher of entry and stop, so for a long it is based on
  // the entry and comes out slightly larger than the stop price would give.
  const Exact loss = detail::abs(entry - stop) + entry * entry_fee + detail::max(entry, stop) * taker;
  const Exact profit = detail::abs(target - entry) - entry * entry_fee - target * maker;
  // A zero loss would make the division throw; returning 0 lets build_candidates reject it through
  // its net test.
  if (loss.value <= 0) return whole(0);
  return profit / loss;
}

double now_or_clock(std::optional<double> now) { return now ? *now : epoch_seconds(system_clock().now()); }

struct Bar {
  Exact high;
  Exact low;
  Exact close;
};

}  // namespace

Decimal number(const Json& value) { return detail::exact_number(value).value; }

Decimal tick_size(const ExchangeRules& rules) { return tick_exact(rules).value; }

int tick_exponent(const ExchangeRules& rules) { return tick_exact(rules).exp; }

Decimal snap(const Decimal& value, const Decimal& tick, bool up) {
  return detail::snap(detail::exact_of(value), detail::exact_of(tick), up).value;
}

// Fees are fractions, not percentages. Without an entry_fee the entry is charged at the maker
// rate, as for a resting order.
Decimal net_reward_risk(const Decimal& entry, const Decimal& stop, const Decimal& target, const Decimal& maker_fee,
                        const Decimal& taker_fee, std::optional<Decimal> entry_fee) {
  using detail::exact_of;
  return exact_net_reward_risk(exact_of(entry), exact_of(stop), exact_of(target), exact_of(maker_fee),
                               exact_of(taker_fee), exact_of(entry_fee.value_or(maker_fee)))
      .value;
}

StructuralLevels structural_levels(const Json& rows) {
  Levels levels = levels_of_rows(rows);
  StructuralLevels out;
  for (const Exact& value : distinct_sorted(levels.highs)) out.highs.push_back(value.value);
  for (const Exact& value : distinct_sorted(levels.lows)) out.lows.push_back(value.value);
  return out;
}

// An unset trigger_price is written as an explicit null, so the key is present for all entry
// types.
Json ExchangeCandidate::to_json() const {
  return {{"candidate_id", candidate_id},
          {"action", action},
          {"side", side},
          {"entry_type", entry_type},
          {"entry_price", entry_price},
          {"trigger_price", trigger_price ? Json(*trigger_price) : Json()},
          {"stop_price", stop_price},
          {"take_profit_price", take_profit_price},
          {"expires_minutes", expires_minutes},
          {"expected_holding_minutes", expected_holding_minutes},
          {"structure_frame", structure_frame},
          {"structure_atr", structure_atr},
          {"stop_distance_bounds", stop_distance_bounds},
          {"target_distance_bounds", target_distance_bounds},
          {"reward_risk", reward_risk},
          {"invalidation_low", invalidation_low},
          {"invalidation_high", invalidation_high}};
}

Json DemoCandidate::to_json() const {
  return {{"candidate_id", candidate_id},
          {"action", action},
          {"side", side},
          {"entry_type", entry_type},
          {"entry_price", entry_price},
          {"stop_price", stop_price},
          {"take_profit_price", take_profit_price},
          {"invalidation_low", invalidation_low},
          {"invalidation_high", invalidation_high},
          {"expires_minutes", expires_minutes},
          {"_demo_smoke_test", true}};
}

// Unset optionals and empty bounds are left out, so a run that stopped early for lack of bars
// shows no volatility or distance figures.
Json CandidateDiagnostics::to_json() const {
  Json out = {{"frame", frame}, {"received_bars", received_bars}, {"rejected", Json::object()},
              {"family_counts", Json::object()}};
  for (const auto& [key, count] : rejected) out["rejected"][key] = count;
  for (const auto& [key, count] : family_counts) out["family_counts"][key] = count;
  if (!reason.empty()) out["reason"] = reason;
  if (closed_bars) out["closed_bars"] = *closed_bars;
  if (atr) out["atr"] = *atr;
  if (spread) out["spread"] = *spread;
  if (!stop_distance_bounds.empty()) out["stop_distance_bounds"] = stop_distance_bounds;
  if (!target_distance_bounds.empty()) out["target_distance_bounds"] = target_distance_bounds;
  if (minimum_net_rr) out["minimum_net_rr"] = *minimum_net_rr;
  return out;
}

// Builds plans in stages: validate the quote, keep closed bars, measure volatility, set distance
// limits, then try each entry family in both directions. Too few bars give an empty list with a
// reason in diagnostics; an invalid quote, tick, candle or fee throws. Fees arrive as percentages.
std::vector<ExchangeCandidate> build_candidates(const Json& market, const ExchangeRules& rules, std::string_view profile_key,
                                                double minimum_reward_risk, double maker_fee_pct, double taker_fee_pct,
                                                std::optional<double> now_given, CandidateDiagnostics* diagnostics) {
  using detail::abs;
  // The time is resolved once so that closed_market and the bar filter below judge closure against
  // the same instant.
  const double now = now_or_clock(now_given);
  const std::string profile = analysis_profile(profile_key);
  const Json closed_view = closed_market(market, now);

  const Exact bid = detail::exact_number(loose::member(closed_view, "bid"));
  const Exact ask = detail::exact_number(loose::member(closed_view, "ask"));
  const Exact tick = tick_exact(rules);
  if (!(bid.value > 0 && bid <= ask)) throw ExchangeAPIError("Exchange bid/ask is invalid");

  const bool position = profile == "position";
  const std::string frame = position ? "h1" : "m15";
  const double bar_seconds = position ? 3600.0 : 900.0;
  const std::vector<std::string> contexts = position ? std::vector<std::string>{"h4", "d1"}
                                                     : std::vector<std::string>{"h1", "h4"};
  const Json& frames = loose::member(closed_view, "timeframes");
  const Json& rows = loose::member(frames, frame);

  CandidateDiagnostics local;
  // Without a caller's object the figures go to a local one, so later code need not test for null.
  // The reset keeps counts from an earlier call from adding up.
  CandidateDiagnostics& diag = diagnostics ? *diagnostics : local;
  diag = CandidateDiagnostics{};
  diag.frame = frame;
  diag.received_bars = rows.is_array() ? rows.size() : 0;

  Json closed = Json::array();
  if (rows.is_array()) {
    for (const Json& row : rows) {
      const Json* confirmed = loose::find_member(row, "confirmed");
      // Only an explicit boolean false excludes a bar here; one without the flag is judged by time
      // alone.
      if (confirmed && confirmed->is_boolean() && !confirmed->get<bool>()) continue;
      // The time is treated as the bar's opening in seconds: an m15 bar opening at 1800 is
      // accepted once now reaches 2700.
      if (loose::number_or(loose::member(row, "time"), 0.0) + bar_seconds <= now) closed.push_back(row);
    }
  }
  closed = last_rows(closed, 60);
  // Sixteen bars give fifteen ranges, enough for the 14 averaged below, and also ensure that the
  // later front() and back() calls have elements.
  if (closed.size() < 16) {
    diag.reason = "insufficient_closed_bars";
    diag.closed_bars = closed.size();
    return {};
  }

  std::vector<Bar> bars;
  for (const Json& row : closed) {
    Bar bar{detail::exact_number(loose::member(row, "high")), detail::exact_number(loose::member(row, "low")),
            detail::exact_number(loose::member(row, "close"))};
    // One malformed candle aborts the whole call rather than being skipped, since dropping it
    // would shift the previous close used for the next range.
    if (!(bar.low.value > 0 && bar.low <= bar.close && bar.close <= bar.high)) {
      throw ExchangeAPIError("Exchange candle structure is invalid");
    }
    bars.push_back(bar);
  }

  std::vector<Exact> ranges;
  for (std::size_t i = 1; i < bars.size(); ++i) {
    const Exact& previous = bars[i - 1].close;
    // The range includes any gap from the previous close, which is why the loop starts at the
    // second bar. High 105, low 102 and previous close 100 give max(3, 5, 2) = 5.
    ranges.push_back(max_of({bars[i].high - bars[i].low, abs(bars[i].high - previous), abs(bars[i].low - previous)}));
  }
  if (ranges.size() > 14) ranges.erase(ranges.begin(), ranges.end() - 14);
  Exact total = whole(0);
  for (const Exact& range : ranges) total = total + range;
  // A plain mean of the last 14 ranges, held to at least four ticks so that flat bars cannot bring
  // the distance limits down to zero.
  const Exact atr = detail::max(total / whole(static_cast<int>(ranges.size())), whole(4) * tick);

  const Exact spread = ask - bid;
  const Exact mid = (ask + bid) / whole(2);

  const pure_ai::DistanceFloors floors = pure_ai::adaptive_distance_floors(closed_view, profile, mid.value, spread.value,
                                                                           tick.value, maker_fee_pct, taker_fee_pct);
  const Exact adaptive_stop = detail::exact_of(floors.stop_floor);
  const Exact adaptive_target = detail::exact_of(floors.target_floor);

  // The buffer placed around levels, and the distances a plan may have. With atr 10, spread 1 and
  // tick 0.1, noise is 2, stops may lie 8 to 30 away and targets 8 to 60, unless the adaptive
  // floors are higher. If a floor ends up above its ceiling, no plan can pass.
  const Exact noise = max_of({lit("0.2") * atr, whole(2) * spread, whole(2) * tick});
  const Exact stop_floor = max_of({adaptive_stop, lit("0.8") * atr, whole(2) * spread, whole(2) * tick});
  const Exact target_floor = max_of({adaptive_target, lit("0.8") * atr, noise});
  const Exact stop_ceiling = whole(3) * atr;
  const Exact target_ceiling = whole(6) * atr;

  // Stops and breakout levels use at most the latest 30 of the up to 60 bars kept.
  const std::size_t recent30 = bars.size() > 30 ? bars.size() - 30 : 0;
  std::vector<Exact> highs_raw;
  std::vector<Exact> lows_raw;
  for (std::size_t i = recent30; i < bars.size(); ++i) {
    highs_raw.push_back(bars[i].high);
    lows_raw.push_back(bars[i].low);
  }
  const std::vector<Exact> highs = distinct_sorted(highs_raw);
  const std::vector<Exact> lows = distinct_sorted(lows_raw);
  const Exact range_floor = lows.front();
  const Exact range_ceiling = highs.back();

  // A negative minimum is treated as 0; the separate net test later still demands a positive
  // ratio.
  const Exact rr_floor = detail::max(detail::exact_number(Json(minimum_reward_risk)), whole(0));
  // Percent becomes a fraction, so 0.02 turns into 0.0002. The cap of 0.05 therefore means 5
  // percent.
  const Exact maker = detail::exact_number(Json(maker_fee_pct)) / whole(100);
  const Exact taker = detail::exact_number(Json(taker_fee_pct)) / whole(100);
  const Exact fee_cap = lit("0.05");
  if (maker.value < 0 || maker > fee_cap || taker.value < 0 || taker > fee_cap) {
    throw ExchangeAPIError("Invalid exchange fee configuration");
  }

  // Target levels combine swings of the working frame with those of the two longer frames, so a
  // target can lie beyond the recent range.
  Levels objective = levels_of(highs_raw, lows_raw);
  for (const std::string& context : contexts) {
    Levels more = levels_of_rows(last_rows(loose::member(frames, context), 30));
    objective.highs.insert(objective.highs.end(), more.highs.begin(), more.highs.end());
    objective.lows.insert(objective.lows.end(), more.lows.begin(), more.lows.end());
  }
  const std::vector<Exact> objective_highs = distinct_sorted(objective.highs);
  const std::vector<Exact> objective_lows = distinct_sorted(objective.lows);

  const std::vector<std::string> bounds_stop = {detail::text(stop_floor), detail::text(stop_ceiling)};
  const std::vector<std::string> bounds_target = {detail::text(target_floor), detail::text(target_ceiling)};

  std::vector<ExchangeCandidate> built;
  for (const bool is_long : {true, false}) {
    const std::size_t recent6 = bars.size() > 6 ? bars.size() - 6 : 0;
    std::vector<Exact> recent_lows_raw;
    std::vector<Exact> recent_highs_raw;
    for (std::size_t i = recent6; i < bars.size(); ++i) {
      recent_lows_raw.push_back(bars[i].low);
      recent_highs_raw.push_back(bars[i].high);
    }
    std::vector<Exact> pullbacks;
    // Limit entries need a recent low (or high, for shorts) more than noise but less than three
    // atr from the quote. Lows sort ascending and are reversed; highs need no reversal, so in both
    // cases the nearest level comes first.
    if (is_long) {
      for (const Exact& low : distinct_sorted(recent_lows_raw)) {
        if (low > bid - whole(3) * atr && low < bid - noise) pullbacks.push_back(low);
      }
      std::reverse(pullbacks.begin(), pullbacks.end());
    } else {
      for (const Exact& high : distinct_sorted(recent_highs_raw)) {
        if (high > ask + noise && high < ask + whole(3) * atr) pullbacks.push_back(high);
      }
    }
    // The breakout entry lies one noise beyond both the recent range and the current quote, so it
    // is not already triggered when planned.
    std::vector<std::pair<std::string, Exact>> entries = {
        {"MARKET", is_long ? ask : bid},
        {"STOP_MARKET", is_long ? detail::max(ask, range_ceiling) + noise : detail::min(bid, range_floor) - noise}};
    // The nearest and the farthest pullback are used; those between are dropped, and a single one
    // is not added twice.
    if (!pullbacks.empty()) entries.emplace_back("LIMIT", pullbacks.front());
    if (pullbacks.size() > 1) entries.emplace_back("LIMIT", pullbacks.back());

    for (const auto& [family, proposed] : entries) {
      const bool limit = family == "LIMIT";
      // Limit prices round away from the market, the other entries toward a worse fill. For a long
      // at 100.3 with tick 0.5, a limit becomes 100.0 and a breakout entry 100.5.
      const Exact entry = detail::snap(proposed, tick, limit ? !is_long : is_long);
      // Stops sit one noise beyond past lows or highs. Both loops walk outward from the entry
      // side, so the tighter stops come first, which matters because at most two are tried.
      std::vector<Exact> stops;
      if (is_long) {
        for (auto it = lows.rbegin(); it != lows.rend(); ++it) {
          const Exact stop = *it - noise;
          const Exact distance = entry - stop;
          if (distance >= stop_floor && distance <= stop_ceiling) stops.push_back(stop);
        }
      } else {
        for (const Exact& high : highs) {
          const Exact stop = high + noise;
          const Exact distance = stop - entry;
          if (distance >= stop_floor && distance <= stop_ceiling) stops.push_back(stop);
        }
      }
      // The target is the nearest level more than noise beyond the entry, pulled back by noise so
      // that it is reached before the level itself.
      std::optional<Exact> target;
      if (is_long) {
        for (const Exact& level : objective_highs) {
          if (level > entry + noise) {
            target = level - noise;
            break;
          }
        }
      } else {
        for (auto it = objective_lows.rbegin(); it != objective_lows.rend(); ++it) {
          if (*it < entry - noise) {
            target = *it + noise;
            break;
          }
        }
      }
      // A breakout target is capped at the range height projected from the entry, which also
      // serves when no level lies beyond. For range 90 to 100 and entry 101 the cap is 111: a
      // target of 108 stays, one of 115 becomes 111.
      if (family == "STOP_MARKET") {
        const Exact height = range_ceiling - range_floor;
        const Exact extension = is_long ? entry + height : entry - height;
        target = target ? (is_long ? detail::min(*target, extension) : detail::max(*target, extension)) : extension;
      }
      // An entry without a target is skipped without being counted in rejected, as is one whose
      // stop list is empty.
      if (!target) continue;

      const std::string reject_key = loose::lower(family) + "_distance_or_net_rr";
      for (std::size_t s = 0; s < stops.size() && s < 2; ++s) {
        // The stop rounds away from the entry and the goal toward it, so rounding never flatters
        // the plan. It can push a distance over a limit, hence the bounds are tested again on the
        // rounded prices.
        const Exact stop = detail::snap(stops[s], tick, !is_long);
        const Exact goal = detail::snap(*target, tick, !is_long);
        const Exact risk = abs(entry - stop);
        const Exact reward = is_long ? goal - entry : entry - goal;
        // Non-limit entries are costed as if filled worse by a tenth of the risk: entry 100 with
        // stop 98 is evaluated at 100.2 for a long. The published entry_price stays unslipped.
        const Exact slip = lit("0.1") * risk;
        const Exact risk_entry = limit ? entry : (is_long ? entry + slip : entry - slip);
        const Exact net = exact_net_reward_risk(risk_entry, stop, goal, maker, taker, limit ? maker : taker);
        const bool geometry = is_long ? (stop < entry && entry <= risk_entry && risk_entry < goal)
                                      : (goal < risk_entry && risk_entry <= entry && entry < stop);
        const bool positive = entry.value > 0 && stop.value > 0 && goal.value > 0;
        const bool distances = risk >= stop_floor && risk <= stop_ceiling && reward >= target_floor &&
                               reward <= target_ceiling;
        if (!geometry || !positive || !distances || net.value <= 0 || net < rr_floor) {
          diag.rejected[reject_key] += 1;
          continue;
        }
        ExchangeCandidate candidate;
        // Numbers follow the order of acceptance, longs first, before interleaving, so ids in the
        // returned list need not ascend and may have gaps.
        candidate.candidate_id = "X" + std::to_string(built.size() + 1);
        candidate.action = is_long ? "PLAN_LONG" : "PLAN_SHORT";
        candidate.side = is_long ? "LONG" : "SHORT";
        candidate.entry_type = family;
        candidate.entry_price = detail::text(entry);
        if (family == "STOP_MARKET") candidate.trigger_price = candidate.entry_price;
        candidate.stop_price = detail::text(stop);
        candidate.take_profit_price = detail::text(goal);
        candidate.structure_frame = frame;
        candidate.structure_atr = detail::text(atr);
        candidate.stop_distance_bounds = bounds_stop;
        candidate.target_distance_bounds = bounds_target;
        candidate.reward_risk = detail::text(net);
        // The band encloses stop, goal, entry and quote for both directions, and rounds outward so
        // that rounding cannot cut any of them off.
        candidate.invalidation_low =
            detail::text(detail::snap(min_of({stop, goal, bid - whole(2) * noise, entry - noise}), tick, false));
        candidate.invalidation_high =
            detail::text(detail::snap(max_of({stop, goal, ask + whole(2) * noise, entry + noise}), tick, true));
        built.push_back(std::move(candidate));
      }
    }
  }

  const std::vector<ExchangeCandidate> result = detail::interleave_families(built);

  diag.reason = result.empty() ? "no_valid_structure_after_costs" : "ok";
  diag.closed_bars = closed.size();
  diag.atr = detail::text(atr);
  diag.spread = detail::text(spread);
  diag.stop_distance_bounds = bounds_stop;
  diag.target_distance_bounds = bounds_target;
  diag.minimum_net_rr = detail::text(rr_floor);
  // Counts cover the plans returned, not those dropped by the interleaving limit.
  for (const ExchangeCandidate& candidate : result) diag.family_counts[candidate.entry_type] += 1;
  return result;
}

// Takes one plan per family in each round so that a large family cannot fill the limit alone.
// Three LIMIT, one MARKET and two STOP_MARKET plans come out as L1, M1, S1, L2, S2, L3 if the
// limit allows. The map holds pointers into built, which must stay unchanged meanwhile.
std::vector<ExchangeCandidate> detail::interleave_families(const std::vector<ExchangeCandidate>& built, std::size_t limit) {
  std::vector<ExchangeCandidate> result;
  std::map<std::string, std::vector<const ExchangeCandidate*>> by_family;
  for (const ExchangeCandidate& candidate : built) by_family[candidate.entry_type].push_back(&candidate);
  static const char* const kFamilies[] = {"LIMIT", "MARKET", "STOP_MARKET"};
  for (std::size_t round = 0; result.size() < limit; ++round) {
    bool any = false;
    for (const char* family : kFamilies) {
      const auto& list = by_family[family];
      if (round < list.size() && result.size() < limit) {
        result.push_back(*list[round]);
        any = true;
      }
    }
    // A round that adds nothing means all lists are used up; without this exit a limit above the
    // number of plans would loop forever.
    if (!any) break;
  }
  return result;
}

// Builds up to one plan per direction directly at the quote, without swing levels or a bar
// minimum. The quote is read from the market as given, while the bars come from its closed view.
std::vector<DemoCandidate> build_demo_candidates(const Json& market, const ExchangeRules& rules, std::string_view profile_key,
                                                 double minimum_reward_risk, double maker_fee_pct, double taker_fee_pct,
                                                 std::string_view entry_type, std::optional<double> now) {
  const Exact tick = tick_exact(rules);
  if (entry_type != "LIMIT" && entry_type != "MARKET") {
    throw ExchangeAPIError("Immediate demo test requires MARKET or IOC LIMIT");
  }
  const Exact bid = detail::exact_number(loose::member(market, "bid"));
  const Exact ask = detail::exact_number(loose::member(market, "ask"));
  if (!(bid.value > 0 && bid <= ask)) throw ExchangeAPIError("Invalid demo quote");
  const std::string frame = analysis_profile(profile_key) == "position" ? "h1" : "m15";
  const Json rows = last_rows(loose::member(loose::member(closed_market(market, now), "timeframes"), frame), 14);

  // With no bars the width stays 0 and the spread, tick and fee terms alone set the risk.
  Exact width = whole(0);
  if (!rows.empty()) {
    Exact total = whole(0);
    for (const Json& row : rows) {
      total = total + (detail::exact_number(loose::member(row, "high")) - detail::exact_number(loose::member(row, "low")));
    }
    width = total / whole(static_cast<int>(rows.size()));
  }
  const Exact fee = detail::max(detail::exact_number(Json(maker_fee_pct)), detail::exact_number(Json(taker_fee_pct))) /
                    whole(100);
  const Exact spread = ask - bid;
  // The largest term wins. With ask 100, spread 0.05, tick 0.01, fee 0.001 and width 0.6, the
  // terms are 0.6, 0.2, 0.1 and 0.8, so the risk is 0.8. The tick term keeps it positive.
  const Exact risk = max_of({width, whole(4) * spread, whole(10) * tick, ask * fee * whole(8)});
  // The target multiple is one above the required ratio, and at least 2: a minimum of 1.5 gives
  // 2.5.
  const Exact reward_multiple = detail::max(detail::exact_number(Json(minimum_reward_risk)), whole(1)) + whole(1);
  const bool limit = entry_type == "LIMIT";

  std::vector<DemoCandidate> out;
  for (const bool is_long : {true, false}) {
    // A limit order is priced one tick past the opposite quote so that it can fill at once instead
    // of resting.
    const Exact through = limit ? tick : whole(0);
    const Exact entry = is_long ? detail::snap(ask + through, tick, true) : detail::snap(bid - through, tick, false);
    const Exact stop = is_long ? detail::snap(entry - risk, tick, false) : detail::snap(entry + risk, tick, true);
    // Four entry fees are added on top of the multiple to cover costs. Risk 0.8, multiple 2.5,
    // entry 100 and fee 0.001 give 2 + 0.4 = 2.4.
    const Exact distance = risk * reward_multiple + entry * fee * whole(4);
    const Exact target = is_long ? detail::snap(entry + distance, tick, false) : detail::snap(entry - distance, tick, true);
    // For a low-priced instrument a short target, or a long stop, can fall to zero or below; that
    // direction is dropped, so callers may get fewer than two plans.
    if (entry.value <= 0 || stop.value <= 0 || target.value <= 0) continue;
    DemoCandidate candidate;
    const std::string side = is_long ? "LONG" : "SHORT";
    candidate.candidate_id = "DEMO_" + side;
    candidate.action = "PLAN_" + side;
    candidate.side = side;
    candidate.entry_type = std::string(entry_type);
    candidate.entry_price = detail::text(entry);
    candidate.stop_price = detail::text(stop);
    candidate.take_profit_price = detail::text(target);
    candidate.invalidation_low = detail::text(detail::min(stop, bid - risk));
    candidate.invalidation_high = detail::text(detail::max(target, ask + risk));
    out.push_back(std::move(candidate));
  }
  return out;
}

}  // namespace brightloom::qorv_exchange

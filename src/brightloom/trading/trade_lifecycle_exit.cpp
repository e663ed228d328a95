/*
 * Decides whether an open, filled trade that is in profit should be closed at market, have its
 * stop moved, or be left alone. `evaluate_adaptive_exit` turns the record's price samples into
 * favorable distances from the entry, so long and short trades share the same pattern helpers, and
 * scales most thresholds by a noise estimate and the profile's policy. The checks run in a fixed
 * order and the first that fires decides, so the stop move is reached only when no earlier check
 * wants to close. Nothing is remembered between calls: history comes from the record's samples and
 * stored excursion, which must be up to date beforehand.
 */
#include "brightloom/trading/trade_lifecycle_exit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "brightloom/base/decimal.h"
#include "brightloom/trading/trade_lifecycle_internal.h"

namespace brightloom {

using loose::member;

namespace {

// In both tables the rows run from the highest progress down, because the evaluation takes the
// first row whose progress does not exceed the measured one. A scalp at 80 percent gets the 75
// row; with the 50 row placed first, the tighter rows would be unreachable.
const ExitPolicy kScalp{30, 50, 15, 0, 150, 50, 75, 75, 0.65, 0.8, 1.0, 0.12, 1.0, 0.28, 20, 0.22,
                        {{90, 8, 1.8}, {75, 12, 1.4}, {50, 15, 1.0}, {30, 30, 0.7}},
                        {{90, 0.8, 0.12}, {75, 1.0, 0.2}, {50, 1.2, 0.3}}};
const ExitPolicy kShort{50, 75, 45, 45, 240, 90, 75, 90, 0.8, 1.0, 1.25, 0.15, 1.6, 0.32, 45, 0.28,
                        {{90, 20, 2.5}, {75, 30, 2.0}, {50, 45, 1.5}},
                        {{90, 1.2, 0.18}, {75, 1.6, 0.28}, {50, 2.0, 0.4}}};
const ExitPolicy kSwing{50, 75, 120, 120, 420, 90, 75, 90, 1.0, 1.25, 1.5, 0.18, 2.0, 0.38, 120, 0.34,
                        {{90, 45, 3.0}, {75, 90, 2.5}, {50, 150, 2.0}},
                        {{90, 1.6, 0.22}, {75, 2.0, 0.32}, {50, 2.5, 0.45}}};
const ExitPolicy kPosition{50, 90, 300, 300, 720, 90, 75, 90, 1.25, 1.5, 1.75, 0.2, 2.5, 0.42, 300, 0.38,
                           {{90, 120, 3.5}, {75, 240, 3.0}, {50, 360, 2.5}},
                           {{90, 2.0, 0.25}, {75, 2.5, 0.36}, {50, 3.0, 0.5}}};

// Used only for figures reported in a signal; the decisions compare the unrounded values.
double round_to(double value, int digits) { return loose::round_half_even(value, digits); }

// One usable row of the record's samples: epoch seconds and the raw market price, not yet turned
// into a distance from the entry.
struct Sample {
  double time;
  double price;
};

}  // namespace

// Matches without regard to case but does not trim, so callers trim first. An unknown or empty key
// gets the short policy, while the evaluation still puts the unknown name in its reasons.
const ExitPolicy& exit_policy(std::string_view profile) {
  std::string key = loose::lower(profile);
  if (key == "scalp") return kScalp;
  if (key == "swing") return kSwing;
  if (key == "position") return kPosition;
  return kShort;
}

namespace detail {

double snap_to_tick(double value, double tick, bool down) {
  if (!(tick > 0) || !std::isfinite(value) || !std::isfinite(tick)) return value;
  try {
    // The division runs in decimals because binary doubles cannot hold most ticks exactly, and a
    // quotient just below a whole step would be floored one tick too far.
    Decimal step = decimal::from_double(tick);
    Decimal steps = decimal::from_double(value) / step;
    Decimal nearest = Decimal(boost::multiprecision::round(steps));
    // A price a rounding error away from a grid point is on that point.
    if (boost::multiprecision::abs(steps - nearest) <= Decimal("1e-9")) {
      steps = nearest;
    } else {
      steps = down ? Decimal(boost::multiprecision::floor(steps)) : Decimal(boost::multiprecision::ceil(steps));
    }
    return decimal::to_double(steps * step);
  } catch (const std::exception&) {
    return value;
  }
}

// True from `required` upwards, with a tolerance of one billionth of the price, so that a distance
// equal to the limit is not refused for a rounding error. At price 2000 the tolerance is 0.000002.
bool distance_reaches(double distance, double required, double price) {
  return distance >= required - std::fabs(price) * 1e-9;
}

// The strict counterpart: a distance equal to `required` within the same tolerance does not count
// as exceeding it.
bool distance_exceeds(double distance, double required, double price) {
  return distance > required + std::fabs(price) * 1e-9;
}

// Estimates ordinary price jitter as half of a low-ranked recent range, so a few wide bars do not
// inflate it. With ranges 1 to 6 the third smallest gives 1.5; an ATR of 2 then caps it at 0.9,
// provided the floor is lower. Every profile uses this, not only scalp.
double _scalp_noise(const std::vector<double>& recent_ranges, double atr, double spread, double tick_size,
                    double target_distance) {
  std::vector<double> values;
  for (double range : recent_ranges) {
    if (std::isfinite(range) && range > 0) values.push_back(range);
  }
  // Trimming must come before sorting, while the order is still that of the input; afterwards the
  // last ten would be the ten largest.
  if (values.size() > 10) values.erase(values.begin(), values.end() - 10);
  std::sort(values.begin(), values.end());
  double usable_atr = std::isfinite(atr) ? std::max(atr, 0.0) : 0.0;
  double raw;
  if (values.size() >= 6) {
    raw = values[2] / 2.0;
  } else if (values.size() >= 4) {
    raw = values[1] / 2.0;
  } else if (!values.empty()) {
    // One to three ranges: the only one, the larger of two, or the middle of three.
    raw = values[values.size() / 2] / 2.0;
  } else {
    raw = usable_atr / 4.0;
  }
  double floor = std::max({tick_size * 8.0, spread, target_distance * 0.0025});
  // The cap is raised to the floor because `std::clamp` requires its lower bound not to exceed the
  // upper one. With no usable ATR both are equal and the result is the floor.
  double cap = std::max(floor, usable_atr * 0.45);
  return std::clamp(raw, floor, cap);
}

// Looks for a push, a pullback and a second push that fails to get clearly beyond the first and is
// then rejected. `f` holds favorable distances, oldest first. With f = 0, 6, 4, 6.2, 5, target 10,
// noise 1 and small spread and tick, the first push is 6, the pullback 2, the second push 6.2 and
// the rejection 1.2, so it matches.
std::optional<FailedPush> _failed_scalp_continuation(const std::vector<double>& f, double noise, double spread,
                                                     double tick_size, double target_distance) {
  const std::size_t n = f.size();
  if (n < 5) return std::nullopt;
  const double rebound = std::max({noise * 0.8, spread, tick_size * 4.0});
  const double tolerance = std::max({noise * 0.35, spread, tick_size * 2.0});
  const double rejection = std::max({noise * 0.5, spread, tick_size * 4.0});
  const double minimum_test = std::max(noise, target_distance * 0.04);

  // Suffix tables turn "highest after j" and "lowest after k" into lookups.
  std::vector<std::size_t> highest_from(n);
  std::vector<double> lowest_from(n);
  highest_from[n - 1] = n - 1;
  lowest_from[n - 1] = f[n - 1];
  for (std::size_t x = n - 1; x-- > 0;) {
    // On equal highs the earlier index wins, which leaves the longest tail in which a rejection
    // can show.
    highest_from[x] = f[x] >= f[highest_from[x + 1]] ? x : highest_from[x + 1];
    lowest_from[x] = std::min(f[x], lowest_from[x + 1]);
  }
  // The answer is the last match in (i, j) order, so scan both from the top and stop at the first.
  for (std::size_t i = n - 4; i >= 1; --i) {
    if (f[i] >= target_distance * 0.5) {
      for (std::size_t j = n - 3; j > i; --j) {
        if (f[i] - f[j] < rebound) continue;
        std::size_t k = highest_from[j + 1];
        // A high on the newest value has nothing after it yet, so no rejection can be measured;
        // this also keeps `k + 1` inside the table.
        if (k == n - 1) continue;
        double second = f[k];
        // The second push must come back to within `minimum_test` of the first, or it was no real
        // test, and may pass it by no more than `tolerance`, or the move is still continuing.
        if (second < f[i] - minimum_test || second > f[i] + tolerance) continue;
        double rejected = second - lowest_from[k + 1];
        if (rejected < rejection) continue;
        return FailedPush{f[i], f[i] - f[j], second, second - f[i], rejected};
      }
    }
    if (i == 1) break;
  }
  return std::nullopt;
}

// Recognises a peak, a trough, a partial recovery below the peak and a renewed fall. With f = 2,
// 10, 7, 8, 8.5, 8, 7.5, 6, noise 1 and a giveback fraction of 0.3, the trough is 7, the recovery
// 8.5 and the late high 8; the giveback of 4 passes the required 3. `times` must run parallel to
// `f`.
std::optional<PeakDecay> _profit_peak_decay(const std::vector<double>& f, const std::vector<double>& times,
                                            double noise, double minimum_peak, double minimum_age,
                                            double giveback_fraction) {
  const std::size_t n = f.size();
  if (n < 8 || !(minimum_peak > 0)) return std::nullopt;
  std::size_t p = static_cast<std::size_t>(std::max_element(f.begin(), f.end()) - f.begin());
  const double peak = f[p];
  // Five values after the peak are the least that leave room for the trough, recovery, late and
  // current ranges below, none of which may be empty when dereferenced.
  if (peak < minimum_peak || n - 1 - p < 5 || times[n - 1] - times[p] < minimum_age) return std::nullopt;

  const std::size_t post = p + 1;  // post[x] is f[post + x]
  const std::size_t m = n - post;
  const std::size_t trough_count = std::max<std::size_t>(2, m - 3);
  auto trough_it = std::min_element(f.begin() + post, f.begin() + post + trough_count);
  const std::size_t t = static_cast<std::size_t>(trough_it - f.begin());
  // Recovery: after the trough, without the last two values.
  if (t + 1 >= n - 2) return std::nullopt;
  auto recovery_it = std::max_element(f.begin() + t + 1, f.begin() + (n - 2));
  const std::size_t r = static_cast<std::size_t>(recovery_it - f.begin());
  if (n - 1 - r < 2) return std::nullopt;
  const double trough = *trough_it;
  const double recovery = *recovery_it;
  const double late = *std::max_element(f.begin() + r + 1, f.begin() + (n - 1));
  const double current = f[n - 1];

  const double tolerance = std::max(noise * 0.35, peak * 0.025);
  const double required = std::max(noise * 1.25, peak * giveback_fraction);
  // The recovery must be real yet stay below the peak, the late values must not beat it clearly,
  // and the newest value must have fallen both from the peak and from the recovery. A simple dip
  // that is recovering fails the last two conditions.
  bool decayed = peak - trough >= std::max(noise, peak * 0.12) &&
                 recovery - trough >= std::max(noise * 0.55, peak * 0.06) && recovery <= peak - tolerance &&
                 late <= recovery + tolerance && peak - current >= required &&
                 std::max(recovery, late) - current >= std::max(noise * 0.65, peak * 0.06);
  if (!decayed) return std::nullopt;
  return PeakDecay{peak, trough, recovery, late, peak - current, required, times[n - 1] - times[p]};
}

}  // namespace detail

// Returns nothing for a trade that is unfilled, not in profit, not yet activated or lacks a usable
// entry, side or target. With entry 100, target 110, stop 95 and a long price of 106, progress is
// 60 percent and the current R is 1.2.
std::optional<AdaptiveExitSignal> evaluate_adaptive_exit(const Json& record, const AdaptiveExitInputs& in,
                                                         double now) {
  if (loose::finite_or(member(record, "filled_timestamp"), 0.0) == 0.0) return std::nullopt;
  // Without a quote a short would look far past its target.
  if (!detail::usable_price(in.current_price)) return std::nullopt;
  // The record's profile wins over the caller's, and scalp is the last resort when both are blank.
  std::string profile = loose::trim(loose::text(member(record, "profile")));
  if (profile.empty()) profile = loose::trim(in.profile);
  if (profile.empty()) profile = "scalp";
  profile = loose::lower(profile);
  const ExitPolicy& policy = exit_policy(profile);
  const bool scalp = profile == "scalp";

  const double entry = loose::finite_or(member(record, "fill_price"), 0.0);
  const std::string side = loose::text(member(record, "filled_direction"));
  const double target = std::fabs(in.take_profit - entry);
  if (entry == 0 || target == 0 || !std::isfinite(target) || (side != "LONG" && side != "SHORT")) return std::nullopt;
  const bool is_long = side == "LONG";
  auto favorable_at = [&](double price) { return is_long ? price - entry : entry - price; };

  const double favorable = favorable_at(in.current_price);
  const double progress = favorable / target * 100.0;
  const double excursion = loose::finite_or(member(record, "maximum_favorable_excursion"), 0.0);
  // A stored excursion of zero means no peak is recorded yet, so the current distance stands in
  // for it.
  const double peak = excursion == 0 ? favorable : excursion;
  const double peak_progress = peak / target * 100.0;
  const double initial_stop = loose::finite_or(member(record, "initial_stop_loss"), 0.0);
  const double risk = initial_stop != 0 ? std::fabs(entry - initial_stop) : 0.0;
  const double current_r = risk > 0 ? favorable / risk : 0.0;
  const double peak_r = risk > 0 ? peak / risk : 0.0;

  // Activation looks at the peak, not the present price, so the checks stay armed through a
  // pullback; the present price need only still be in profit. Outside scalp, a move large enough
  // against the initial risk also activates, which serves trades with distant targets.
  const bool target_activated = peak_progress >= policy.minimum_progress;
  const bool risk_activated = !scalp && risk > 0 && peak_r >= policy.risk_activation_r;
  if ((!target_activated && !risk_activated) || !(favorable > 0)) return std::nullopt;
  // When the net profit is known it must exceed the estimated exit cost, or closing would realise
  // a loss. When it is absent this test is skipped.
  if (in.net_profit && !(*in.net_profit > std::max(0.0, in.estimated_exit_cost))) return std::nullopt;

  const double noise = detail::_scalp_noise(in.recent_ranges, in.atr, in.spread, in.tick_size, target);
  std::vector<Sample> window;
  if (const Json& samples = member(record, "samples"); samples.is_array()) {
    window.reserve(samples.size());
    for (const auto& row : samples) {
      auto time = loose::number(member(row, "timestamp"));
      auto price = loose::number(member(row, "price"));
      if (!time || !price || !std::isfinite(*time) || !std::isfinite(*price)) continue;
      // The samples keep the record's order, which must be oldest first: the pattern helpers and
      // the stagnation check treat the front as the oldest and the back as the newest.
      if (*time >= now - policy.sample_window_seconds) window.push_back({*time, *price});
    }
  }
  std::vector<double> f;
  std::vector<double> times;
  f.reserve(window.size());
  times.reserve(window.size());
  for (const Sample& s : window) {
    f.push_back(favorable_at(s.price));
    times.push_back(s.time);
  }
  const double age = now - loose::finite_or(member(record, "filled_timestamp"), now);

  // Builds the fields common to all signals; each check adds its own evidence to the copy it
  // returns.
  auto signal = [&](const char* action, const std::string& reason) {
    return Json{{"action", action},
                {"reason", reason},
                {"profile", profile},
                {"progress_pct", round_to(progress, 2)},
                {"peak_progress_pct", round_to(peak_progress, 2)},
                {"adaptive_noise", noise}};
  };

  // 1. A scalp that runs to the target fast is taken before the move can reverse.
  if (scalp && progress >= 90 && age > 0) {
    // Ages below one second count as one, so a fill just made does not give a huge velocity. Since
    // 90 percent in 60 seconds is exactly 1.5 per second, progress alone decides within the first
    // minute; later only the jump from below 70 counts.
    const double velocity = progress / std::max(age, 1.0);
    bool crossed = false;
    for (std::size_t x = 0; x + 1 < window.size(); ++x) {
      if (favorable_at(window[x].price) / target * 100.0 < 70 && now - window[x].time <= 10) crossed = true;
    }
    if ((age <= 60 && velocity >= 1.5) || crossed) {
      Json out = signal("MARKET_CLOSE", "scalp_rapid_target_capture");
      out["position_age_seconds"] = round_to(age, 2);
      out["target_progress_velocity_pct_per_second"] = round_to(velocity, 3);
      out["crossed_from_below_70_within_10s"] = crossed;
      return out;
    }
  }

  // 2. Failed second push.
  if (auto failed = detail::_failed_scalp_continuation(f, noise, in.spread, in.tick_size, target);
      failed && peak_progress >= policy.failed_push_progress && age >= policy.minimum_failed_push_age) {
    Json out = signal("MARKET_CLOSE", profile + "_failed_second_push");
    out["first_push"] = failed->first_push;
    out["pullback"] = failed->pullback;
    out["second_push"] = failed->second_push;
    out["second_extension"] = failed->second_extension;
    out["rejection_after_second_push"] = failed->rejection_after_second_push;
    return out;
  }

  // 3. Profit peak decay.
  if (!scalp) {
    // The easier of the activated thresholds sets the smallest peak that counts. At least one is
    // active here, so the infinity does not survive.
    double minimum_peak = std::numeric_limits<double>::infinity();
    if (target_activated) minimum_peak = std::min(minimum_peak, target * policy.minimum_progress / 100.0);
    if (risk_activated) minimum_peak = std::min(minimum_peak, risk * policy.risk_activation_r);
    auto decay = detail::_profit_peak_decay(f, times, noise, minimum_peak, policy.peak_decay_seconds,
                                            policy.peak_decay_giveback_fraction);
    if (decay && age >= policy.minimum_retrace_age) {
      Json out = signal("MARKET_CLOSE", profile + "_profit_peak_decay");
      out["current_r"] = round_to(current_r, 3);
      out["peak_r"] = round_to(peak_r, 3);
      out["peak_favorable"] = decay->peak_favorable;
      out["pullback_trough"] = decay->pullback_trough;
      out["recovery_peak"] = decay->recovery_peak;
      out["late_recovery"] = decay->late_recovery;
      out["giveback"] = decay->giveback;
      out["required_giveback"] = decay->required_giveback;
      out["seconds_since_peak"] = round_to(decay->seconds_since_peak, 2);
      return out;
    }
  }

  // 4. Profit retracement.
  {
    // Measured from the stored excursion, so a peak older than the sample window still counts,
    // unlike in the decay check above.
    const double retrace = std::max(0.0, peak - favorable);
    std::optional<double> floor;
    for (const RetraceLevel& level : policy.retrace_levels) {
      if (level.progress <= peak_progress) {
        floor = std::max(noise * level.noise_multiple, peak * level.peak_fraction);
        break;
      }
    }
    if (risk_activated) {
      double risk_floor = std::max(noise * policy.risk_retrace_noise_multiple, peak * policy.risk_retrace_fraction);
      // The smaller floor wins, so risk activation can only make this exit come sooner.
      floor = floor ? std::min(*floor, risk_floor) : risk_floor;
    }
    if (floor && age >= policy.minimum_retrace_age && retrace >= *floor) {
      Json out = signal("MARKET_CLOSE", profile + "_profit_retracement");
      out["maximum_favorable_excursion"] = peak;
      out["retrace"] = retrace;
      out["adaptive_retrace"] = *floor;
      out["current_r"] = round_to(current_r, 3);
      out["peak_r"] = round_to(peak_r, 3);
      return out;
    }
  }

  // 5. Target-progress stagnation.
  {
    // A trade activated by risk may be far from its target; raising its progress to the policy
    // minimum lets it use a row meant for activated trades.
    const double management = risk_activated ? std::max(progress, policy.minimum_progress) : progress;
    const StagnationLevel* level = nullptr;
    for (const StagnationLevel& row : policy.stagnation_levels) {
      if (row.progress <= management) {
        level = &row;
        break;
      }
    }
    // Without a matching row the whole evaluation ends here, the profit lock included.
    if (!level) return std::nullopt;
    const double radius = noise * level->radius_multiple;
    std::vector<Sample> rows;
    for (const Sample& s : window) {
      if (s.time >= now - level->window_seconds) rows.push_back(s);
    }
    // The rows must span at least 90 percent of the window, 27 of 30 seconds for example; a few
    // fresh samples would otherwise look like a quiet market.
    if (!rows.empty() && now - rows.front().time >= 0.9 * level->window_seconds) {
      double high = rows.front().price;
      double low = rows.front().price;
      for (const Sample& s : rows) {
        high = std::max(high, s.price);
        low = std::min(low, s.price);
      }
      const double observed = high - low;
      const std::size_t half = std::max<std::size_t>(1, rows.size() / 2);
      auto first_end = rows.begin() + static_cast<long>(half);
      // A single row serves as both halves, which keeps the second mean from dividing by zero.
      auto second_begin = first_end == rows.end() ? rows.end() - 1 : first_end;
      auto best = [&](auto from, auto to) {
        double out = -std::numeric_limits<double>::infinity();
        for (auto it = from; it != to; ++it) out = std::max(out, favorable_at(it->price));
        return out;
      };
      auto mean = [](auto from, auto to) {
        double sum = 0;
        for (auto it = from; it != to; ++it) sum += it->price;
        return sum / static_cast<double>(to - from);
      };
      const bool no_new_extreme = best(second_begin, rows.end()) - best(rows.begin(), first_end) <
                                  std::max(noise * 0.25, in.tick_size * 2.0);
      const double earlier = mean(rows.begin(), first_end);
      const double later = mean(second_begin, rows.end());
      bool tilt;
      // For scalp a flat average already counts as tilt, but it is only reported, since scalp
      // needs no confirmation. Other profiles need either enough progress or an adverse shift
      // larger than the tolerance.
      if (scalp) {
        tilt = is_long ? later <= earlier : later >= earlier;
      } else {
        const double tolerance = std::max(noise * 0.1, in.tick_size * 2.0);
        tilt = is_long ? later < earlier - tolerance : later > earlier + tolerance;
      }
      const bool confirmed = scalp || progress >= policy.stagnation_without_adverse_progress || tilt;
      if (observed <= 2.0 * radius && no_new_extreme && confirmed) {
        Json out = signal("MARKET_CLOSE", profile + "_target_progress_stagnation");
        out["window_seconds"] = level->window_seconds;
        out["observed_range"] = observed;
        out["adaptive_radius"] = radius;
        out["adverse_micro_tilt"] = tilt;
        out["no_new_effective_extreme"] = no_new_extreme;
        return out;
      }
    }
  }

  // 6. Profit lock.
  const bool risk_lock_ready = !scalp && risk > 0 && current_r >= policy.profit_lock_r;
  if (progress < policy.profit_lock_progress && !risk_lock_ready) return std::nullopt;
  // The locked distance is at least this buffer, so that a stop hit soon after the move should
  // still cover spread and costs.
  const double cost_buffer = std::max({in.spread * 3.0, in.tick_size * 8.0, noise * 0.25,
                                       in.estimated_cost_price_distance * 1.5});
  const double fraction = progress >= 95 ? 0.6 : progress >= 80 ? 0.4 : 0.075;
  double structural = target * fraction;
  // When only the R threshold is met, the lock is also limited to a share of the initial risk,
  // since a share of a distant target could lie too close to the price.
  if (risk_lock_ready && progress < policy.profit_lock_progress) {
    structural = std::min(structural, risk * policy.profit_lock_r_fraction);
  }
  const double locked = std::max(cost_buffer, structural);
  // Snapping goes towards the entry, down for a long and up for a short, so rounding does not eat
  // into the room kept from the market. With entry 100, target distance 10 and 82 percent
  // progress, a long locks 4 and proposes 104.
  const double proposed = detail::snap_to_tick(is_long ? entry + locked : entry - locked, in.tick_size, is_long);
  const double room = std::max({in.minimum_stop_distance, in.spread * 2.0, in.tick_size * 4.0});
  const bool legal =
      detail::distance_reaches(is_long ? in.current_price - proposed : proposed - in.current_price, room, proposed);
  const bool has_stop = in.current_stop && *in.current_stop != 0;
  // The new stop must beat the old one by more than one tick, which avoids a stream of negligible
  // stop orders. A stop of zero counts as none.
  const bool improves =
      !has_stop || detail::distance_exceeds(is_long ? proposed - *in.current_stop : *in.current_stop - proposed,
                                            in.tick_size, proposed);
  if (legal && improves) {
    // The reason carries the progress cut to a whole number and capped at 99: 82.7 gives a suffix
    // of 82.
    Json out = signal("MOVE_STOP", profile + "_profit_lock_" + std::to_string(static_cast<int>(std::min(progress, 99.0))));
    out["new_stop_price"] = proposed;
    out["locked_distance"] = locked;
    out["profit_lock_fraction"] = fraction;
    out["current_r"] = round_to(current_r, 3);
    out["peak_r"] = round_to(peak_r, 3);
    return out;
  }
  // A better stop that would sit too close to the price cannot be placed. Far enough along, the
  // profit is taken at market instead; below those thresholds the trade is left for the next
  // evaluation.
  if (improves && !legal &&
      (progress >= policy.close_if_lock_illegal_progress ||
       (risk_lock_ready && current_r >= policy.close_if_lock_illegal_r))) {
    Json out = signal("MARKET_CLOSE", profile + "_profit_lock_no_legal_room");
    out["proposed_stop_price"] = proposed;
    out["minimum_stop_room"] = room;
    return out;
  }
  return std::nullopt;
}

}  // namespace brightloom

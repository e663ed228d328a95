/*
 * Turns AI3 review files on disk into small JSON objects for later AI calls. Both public readers
 * list one folder under the log root by file-name suffix, sort the hits newest first, parse them
 * one at a time and copy a fixed set of fields. They differ in what newest means: the rolling
 * reader sorts by modification time and stops at the first file for the wanted source and symbol,
 * while the daily reader sorts by file name and collects several earlier days. No state is kept
 * between calls, so each call reads the folder again.
 */
#include "brightloom/martingale/ai_feedback.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/base/utf8_text.h"

namespace brightloom::martingale {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRollingSuffix = "_AI3_rolling_validation.json";
constexpr std::string_view kDailySuffix = "_AI3_end_of_day_summary.json";
// Indexed by rank minus one, and the last weight also serves higher ranks: rank 1 gives 1.0, rank
// 3 gives 0.35, rank 5 or more gives 0.1.
constexpr std::array<double, 5> kRecencyWeights = {1.0, 0.6, 0.35, 0.2, 0.1};

struct Entry {
  fs::path path;
  fs::file_time_type modified;
};

// A missing folder yields an empty list instead of a throw, because the error_code overloads are
// used. A file whose time cannot be read is left out, and an error in mid-scan keeps what was
// found so far. The order is whatever the directory gives, so callers must sort.
std::vector<Entry> list_matching(const fs::path& folder, std::string_view suffix) {
  std::vector<Entry> out;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return out;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    if (name.size() < suffix.size() || !name.ends_with(suffix)) continue;
    std::error_code time_error;
    const auto modified = fs::last_write_time(it->path(), time_error);
    if (time_error) continue;
    out.push_back({it->path(), modified});
  }
  return out;
}

// The fallback covers a missing key or a non-object only; a key present with null comes back as
// null.
Json member(const Json& object, std::string_view key, Json fallback = nullptr) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

Json first_items(const Json& value, std::size_t count) {
  Json out = Json::array();
  if (!value.is_array()) return out;
  for (std::size_t i = 0; i < value.size() && i < count; ++i) out.push_back(value[i]);
  return out;
}

// A non-object passes through unchanged, so a missing nested review stays null instead of turning
// into an empty object. Keys absent from the input are not added.
Json only_keys(const Json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (std::string_view key : keys) {
    auto it = value.find(key);
    if (it != value.end()) out[std::string(key)] = *it;
  }
  return out;
}

std::string cut_text(const Json& value, std::size_t limit) { return cut_characters(loose::text(value), limit); }

// Each top-level key is set even when the file lacks it, so the shape of the feedback stays
// constant; only the two nested objects leave out what they lack.
Json calibration_feedback(const Json& file, double age_minutes) {
  Json out = Json::object();
  out["review_time_beijing"] = member(file, "review_time_beijing");
  out["feedback_age_minutes"] = loose::round_half_even(age_minutes, 1);
  out["maximum_feedback_age_minutes"] = static_cast<int>(MAX_FEEDBACK_AGE_MINUTES);
  for (std::string_view key : {"analyses_reviewed", "accurate_forecasts", "inaccurate_forecasts", "missed_risks",
                               "overly_conservative_calls", "ai1_prediction_score", "ai2_decision_score",
                               "account_outcome_score"}) {
    out[std::string(key)] = member(file, key);
  }
  out["latest_decision_review"] =
      only_keys(member(file, "latest_decision_review"),
                {"analysis_time_beijing", "ai1_prediction_score", "ai2_decision_score", "account_outcome_score",
                 "causal_attribution_confidence", "forecast_vs_market", "action_vs_outcome", "account_result",
                 "attribution_limits"});
  out["six_call_aggregate"] = only_keys(member(file, "six_call_aggregate"),
                                        {"analyses_reviewed", "repeated_strengths", "repeated_errors",
                                         "account_outcomes", "causal_limits"});
  out["calibration_direction"] = member(file, "calibration_direction");
  out["calibration_confidence"] = member(file, "calibration_confidence");
  out["calibration_observations"] = cut_text(member(file, "calibration_observations"), 1200);
  out["modification_suggestions"] = cut_text(member(file, "modification_suggestions"), 1200);
  out["frequency_review"] = member(file, "frequency_review");
  out["next_cycle_frequency_adjustment"] = member(file, "next_cycle_frequency_adjustment");
  out["exit_event_boundary"] = EXIT_EVENT_BOUNDARY;
  out["advisory_only"] = true;
  return out;
}

bool positive(const Json& value) { return loose::finite_or(value, 0.0) > 0.0; }

// Rank counts from 1. A rank of 0 would wrap the unsigned index into the weights.
Json daily_digest(const Json& file, const std::string& day, std::size_t rank) {
  const Json calibration = member(file, "next_day_calibration", Json::object());
  Json out = Json::object();
  out["source_trading_day"] = day;
  out["recency_rank"] = rank;
  out["recency_weight"] = kRecencyWeights[std::min<std::size_t>(rank, kRecencyWeights.size()) - 1];
  out["overall_grade"] = member(file, "overall_grade");
  out["main_strengths"] = first_items(member(file, "main_strengths"), 3);
  out["main_problems"] = first_items(member(file, "main_problems"), 5);
  out["repeated_vs_resolved"] = member(file, "repeated_vs_resolved");
  const Json bias = member(calibration, "risk_bias");
  out["risk_bias"] = loose::truthy(bias) ? bias : Json("neutral");
  out["focus_points"] = first_items(member(calibration, "focus_points"), 5);
  out["bounded_adjustments"] = first_items(member(calibration, "bounded_adjustments"), 3);
  out["frequency_review"] = member(file, "frequency_review");
  out["next_day_frequency_reference"] = member(file, "next_day_frequency_reference");
  out["usage_rule"] = DAILY_DIGEST_USAGE;
  const Json profile = member(file, "volatility_profile");
  // The profile is added only for a day marked profitable, with at least 3 samples and positive
  // ATR and range values; a sample_count of 2 leaves the key out. These checks also ensure that
  // the direct profile[...] reads below find their keys.
  if (profile.is_object() && member(profile, "profitable_day") == Json(true) &&
      loose::finite_or(member(profile, "sample_count"), 0.0) >= 3 && positive(member(profile, "m1_atr14")) &&
      positive(member(profile, "m5_atr14")) && positive(member(profile, "m1_range_mean"))) {
    const Json band = member(profile, "reuse_band");
    out["volatility_profile"] = Json{{"m1_atr14", profile["m1_atr14"]},
                                     {"m5_atr14", profile["m5_atr14"]},
                                     {"m1_range_mean", profile["m1_range_mean"]},
                                     {"range_expansion_ratio", member(profile, "range_expansion_ratio", 1)},
                                     {"sample_count", profile["sample_count"]},
                                     {"reuse_band", loose::truthy(band) ? band : Json(VOLATILITY_REUSE_BAND)},
                                     {"usage_rule", VOLATILITY_USAGE_RULE}};
  }
  return out;
}

}  // namespace

std::optional<Json> read_ai3_calibration_feedback(const fs::path& log_root, std::string_view source,
                                                  std::string_view symbol, Clock::WallTime now) {
  auto files = list_matching(log_root / "ai3" / "rolling_validation", kRollingSuffix);
  // Modification time decides which review is newest, not the review time inside the file; files
  // with equal times keep their directory order.
  std::stable_sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
  const std::string wanted_symbol = loose::lower(symbol);
  for (const Entry& entry : files) {
    const auto file = try_read_json(entry.path);
    if (!file || !file->is_object()) continue;
    if (loose::text(member(*file, "data_source")) != source) continue;
    if (loose::lower(loose::text(member(*file, "data_symbol"))) != wanted_symbol) continue;
    const auto reviewed = parse_iso_moment(loose::text(member(*file, "review_time_beijing")));
    // The first file that matches source and symbol ends the search either way. An unreadable,
    // future or too old review time gives nullopt rather than an older review: an age of 180
    // minutes passes, 181 does not.
    if (!reviewed) return std::nullopt;
    const double age = std::chrono::duration<double>(now - *reviewed).count() / 60.0;
    if (age < 0 || age > MAX_FEEDBACK_AGE_MINUTES) return std::nullopt;
    return calibration_feedback(*file, age);
  }
  return std::nullopt;
}

Json compact_calibration_feedback(const Json& feedback) {
  return only_keys(feedback, {"review_time_beijing", "latest_decision_review", "six_call_aggregate",
                              "ai1_prediction_score", "ai2_decision_score", "account_outcome_score",
                              "overly_conservative_calls", "calibration_direction", "calibration_confidence",
                              "modification_suggestions"});
}

Json read_ai3_daily_digests(const fs::path& log_root, std::size_t limit, Clock::WallTime now) {
  const std::string today = trading_day_key(now);
  auto files = list_matching(log_root / "ai3" / "end_of_day_summary", kDailySuffix);
  // Names begin with the day, so descending name order is newest first as long as day keys sort as
  // text in date order. The comparison with today below needs the same.
  std::sort(files.begin(), files.end(),
            [](const Entry& a, const Entry& b) { return a.path.filename().string() > b.path.filename().string(); });
  // Limits outside 1 to 5 are clamped: 0 becomes 1 and 9 becomes 5.
  const std::size_t wanted = std::max<std::size_t>(1, std::min<std::size_t>(limit, 5));
  Json digests = Json::array();
  for (const Entry& entry : files) {
    if (digests.size() >= wanted) break;
    const std::string name = entry.path.filename().string();
    // The suffix filter guarantees that "_AI3_" occurs, so find cannot return npos here.
    const std::string day = name.substr(0, name.find("_AI3_"));
    if (day >= today) continue;
    const auto file = try_read_json(entry.path);
    if (!file || !file->is_object()) continue;
    // Ranks follow accepted files, so a skipped file leaves no gap: if the newest one is
    // unreadable, the next gets rank 1 and weight 1.0.
    digests.push_back(daily_digest(*file, day, digests.size() + 1));
  }
  return digests;
}

}  // namespace brightloom::martingale

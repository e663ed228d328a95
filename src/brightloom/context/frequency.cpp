/*
 * Maps a loose frequency setting to one of four modes and returns that mode's row from a fixed
 * table. Trade and martingale settings share the normalizing code but have separate alias and
 * policy tables, joined by the mode string. A trade policy gets a second step, in which the
 * profile key selects the quality floor and daily target. decision_profile works apart from the
 * tables and strips daily targets from a profile record.
 */
#include "brightloom/context/frequency.h"

#include <map>

namespace brightloom {
namespace {

using Aliases = std::map<std::string, std::string, std::less<>>;

// The words both tables accept, plus the ones of each table's own fourth mode.
Aliases with_shared_aliases(Aliases own) {
  // insert leaves existing keys alone, so an entry in a table's own list would win over a shared
  // one with the same key.
  own.insert({{"low", "low"},
              {"低频", "low"},
              {"medium", "medium"},
              {"中频", "medium"},
              {"normal", "medium"},
              {"high", "high"},
              {"高频", "high"}});
  return own;
}

const Aliases& trade_aliases() {
  // Built once on first use; the initialization of a function-local static is thread-safe, and the
  // table is only read afterwards.
  static const Aliases table =
      with_shared_aliases({{"every_analysis", "every_analysis"}, {"每次分析完必下单", "every_analysis"}});
  return table;
}

const Aliases& martingale_aliases() {
  static const Aliases table =
      with_shared_aliases({{"continuous", "continuous"}, {"持续运行", "continuous"}, {"持续", "continuous"}});
  return table;
}

// Tries the lower-cased text first, then the trimmed text as it stands. " Normal " is trimmed and
// lowered to "normal" and gives "medium"; unmatched text ends in the same mode.
std::string normalize_with(const Aliases& aliases, const Json& value) {
  std::string trimmed = loose::trim(loose::text(value));
  if (auto it = aliases.find(loose::lower(trimmed)); it != aliases.end()) return it->second;
  if (auto it = aliases.find(trimmed); it != aliases.end()) return it->second;
  return "medium";
}

MartingaleFrequencyPolicy martingale_table(const std::string& mode) {
  // Rows are filled by position in the field order of MartingaleFrequencyPolicy, with the nested
  // braces for its activation. Many neighbouring fields are plain integers, so a changed field
  // order would still compile and silently shift the values.
  static const std::array<MartingaleFrequencyPolicy, 4> kTable{{
      {"low", "低频", 20, 20, 1, 20, 5, 5, 20, "higher", {66, 18, 28, 58, false, std::nullopt, 0.3}, false,
       "低频：只在区间风险和可执行空间更清晰时授权，保持硬风控不变。", true},
      {"medium", "中频", 10, 10, 1, 10, 2, 3, 10, "normal", {58, 22, 34, 52, true, std::nullopt, 0.5}, false,
       "中频：正常可承受震荡且有合法挂单空间即可授权，不要求教科书式M5确认。", true},
      {"high", "高频", 4, 4, 1, 6, 1, 2, 6, "slightly_relaxed", {53, 27, 40, 47, true, std::nullopt, 0.7}, false,
       "高频：缩短复核，接受普通但因果完整的可承受震荡，不在明确单边时追单。", true},
      {"continuous", "持续运行", 2, 2, 1, 4, 1, 1, 3, "cadence_first", {48, 30, 45, 42, true, std::nullopt, 0.85},
       true, "持续运行：持续复核可承受震荡；仅超级单边、流动性失效或连续三次真实止损时暂停。", true},
  }};
  for (const auto& policy : kTable)
    if (policy.mode == mode) return policy;
  // The fallback relies on medium staying the second row.
  return kTable[1];
}

// Quality floor and daily target of one mode for one profile key.
struct ProfileTargets {
  int quality_floor;
  std::string_view target_trades_per_day;
};

// The column found for the profile key indexes all the arrays below, so they must keep the same
// order. The key is compared exactly, without trimming or case folding; an unknown one gives
// nullopt.
std::optional<ProfileTargets> profile_targets(const std::string& mode, std::string_view profile_key) {
  // Columns: scalp, short, swing, position.
  static constexpr std::array<std::string_view, 4> kProfiles{"scalp", "short", "swing", "position"};
  static constexpr std::array<int, 4> kLowFloors{62, 64, 73, 80};
  static constexpr std::array<std::string_view, 4> kLowTargets{"8-16", "4-8", "1-2", "0-1"};
  static constexpr std::array<std::string_view, 4> kMediumTargets{"20-40", "10-20", "1-5", "1"};
  static constexpr std::array<std::string_view, 4> kHighTargets{"30-50", "15-25", "2-7", "1-3"};

  std::string_view key = profile_key.empty() ? std::string_view("short") : profile_key;
  std::size_t column = kProfiles.size();
  for (std::size_t i = 0; i < kProfiles.size(); ++i)
    if (kProfiles[i] == key) column = i;
  if (column == kProfiles.size()) return std::nullopt;

  // Low is the one mode with a floor above zero: low with "swing" takes column 2, giving floor 73
  // and target "1-2".
  if (mode == "low") return ProfileTargets{kLowFloors[column], kLowTargets[column]};
  if (mode == "high") return ProfileTargets{0, kHighTargets[column]};
  if (mode == "every_analysis") return ProfileTargets{0, ""};
  // Reached for medium, and also for a mode string not handled above.
  return ProfileTargets{0, kMediumTargets[column]};
}

constexpr std::string_view kEveryAnalysisInstruction =
    "每次分析完必下单：交易时段内每一次完整分析都必须给出方向、路径和预期决策；只要数据、价格、保护和风控规则全部通过，"
    "就必须提交一笔带保护的订单。本模式用于执行测试和高风险用户。硬规则仍然可以阻止下单：止损或止盈过近、行情数据过期、"
    "价格无效、保护失败、风险超过上限、交易所拒单以及时间过滤。高频只缩短复核节奏，低频只提高质量门槛。";

}  // namespace

std::string normalize_trade_frequency(const Json& value) { return normalize_with(trade_aliases(), value); }

std::string normalize_martingale_frequency(const Json& value) {
  return normalize_with(martingale_aliases(), value);
}

Json MartingaleActivation::to_json() const {
  Json out = Json::object();
  out["minimum_range_30m"] = minimum_range_30m;
  out["maximum_large_trend_30m"] = maximum_large_trend_30m;
  out["maximum_one_way_over_8_30m"] = maximum_one_way_over_8_30m;
  out["minimum_two_sided_reversion"] = minimum_two_sided_reversion;
  out["allow_soft_pause_promotion"] = allow_soft_pause_promotion;
  // The key is written even without a cap, as null. Both branches are wrapped in Json because the
  // conditional operator needs a common type.
  out["maximum_initial_levels_per_side"] =
      maximum_initial_levels_per_side ? Json(*maximum_initial_levels_per_side) : Json(nullptr);
  out["target_activation_rate"] = target_activation_rate;
  return out;
}

Json MartingaleFrequencyPolicy::to_json() const {
  Json out = Json::object();
  out["mode"] = mode;
  out["label"] = label;
  out["normal_review_minutes"] = normal_review_minutes;
  out["pending_review_minutes"] = pending_review_minutes;
  out["pending_review_min_minutes"] = pending_review_min_minutes;
  out["pending_review_max_minutes"] = pending_review_max_minutes;
  out["rejected_plan_retry_minutes"] = rejected_plan_retry_minutes;
  out["pause_review_min_minutes"] = pause_review_min_minutes;
  out["pause_review_max_minutes"] = pause_review_max_minutes;
  out["quality_bias"] = quality_bias;
  out["activation"] = activation.to_json();
  out["continuous_mode"] = continuous_mode;
  out["instruction"] = instruction;
  out["hard_safety_unchanged"] = hard_safety_unchanged;
  return out;
}

MartingaleFrequencyPolicy martingale_frequency_policy(const Json& value) {
  return martingale_table(normalize_martingale_frequency(value));
}

Json TradeFrequencyPolicy::to_json() const {
  Json out = Json::object();
  out["mode"] = mode;
  out["label"] = label;
  out["quality_floor"] = quality_floor;
  out["maximum_entries_per_hour"] = maximum_entries_per_hour;
  out["target_trades_per_day"] = target_trades_per_day;
  out["must_plan_each_valid_analysis"] = must_plan_each_valid_analysis;
  out["wait_review_multiplier"] = wait_review_multiplier;
  out["instruction"] = instruction;
  out["hard_safety_unchanged"] = hard_safety_unchanged;
  return out;
}

TradeFrequencyPolicy trade_frequency_policy(const Json& value, std::string_view profile_key) {
  // Quality floor and daily target depend on the profile and are filled in below.
  static const std::array<TradeFrequencyPolicy, 4> kTable{{
      {"low", "低频", 0, 3, "", false, 1.0,
       "只接受更清晰的结构位置和更强的先到TP证据；提高质量门槛，但不靠延长等待冒充质量。", true},
      {"medium", "中频", 0, 5, "", false, 1.0, "保持原有质量与节奏，当前证据达到所选时间框架标准就执行。", true},
      {"high", "高频", 0, 10, "", false, 0.5,
       "更积极采纳普通但因果完整的有效机会，降低等待权重并缩短必要复核，不要求多周期完美一致，硬风控不变。", true},
      {"every_analysis", "每次分析完必下单", 0, 12, "", true, 0.25, std::string(kEveryAnalysisInstruction), true},
  }};
  std::string mode = normalize_trade_frequency(value);
  // Works on a copy, so filling in the profile's values never alters the shared static table.
  TradeFrequencyPolicy p = kTable[1];
  for (const auto& policy : kTable)
    if (policy.mode == mode) p = policy;
  // With an unknown profile key nothing is assigned, and the floor of 0 and empty target from the
  // table remain.
  if (auto targets = profile_targets(p.mode, profile_key)) {
    p.quality_floor = targets->quality_floor;
    p.target_trades_per_day = targets->target_trades_per_day;
  }
  return p;
}

Json decision_profile(const Json& profile) {
  // All edits below act on this copy, which keeps the profile's other members as they are.
  Json out = profile.is_object() ? profile : Json::object();
  out.erase("target_trades_per_day");
  out.erase("target_completed_trades_per_day");
  Json frequency = Json::object();
  // The nested record is copied out before line-by-line edits and put back at the end, so
  // `trade_frequency` is an object in the result even if the input held null, text or nothing
  // there.
  if (auto it = out.find("trade_frequency"); it != out.end() && it->is_object()) frequency = *it;
  frequency.erase("target_trades_per_day");
  // Replaces whatever was stored under the key, or adds the key when it was absent.
  out["trade_frequency"] = std::move(frequency);
  return out;
}

}  // namespace brightloom

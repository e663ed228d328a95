// Cadence of AI-pending new-entry cycles: eligibility, cycle rows, the snapshot sent to the AI
// roles, the soft-pause promotion, and the small checks that frame one cycle's submission.

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "brightloom/base/hashing.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/martingale/controller.h"

namespace brightloom::martingale {
namespace {

// Rows of every frequency, eligible or not, share this room. The snapshot picks its rows out of
// them afterwards, so many ineligible rows can leave it with far fewer than kSnapshotRows.
constexpr std::size_t kCycleRows = 120;
constexpr std::size_t kOutcomes = 100;
constexpr std::size_t kSnapshotRows = 100;

// Quote and bar ages of a market; nullopt when one is present but unreadable.
std::optional<std::pair<double, double>> market_ages(const BrokerMarketSnapshot& market) {
  // An age the market leaves out stays 0 and therefore passes market_is_fresh.
  double ages[2] = {0.0, 0.0};
  const char* keys[2] = {"quote_age_seconds", "latest_bar_age_seconds"};
  for (int i = 0; i < 2; ++i) {
    const Json value = market.field(keys[i]);
    if (value.is_null()) continue;
    const std::optional<double> number = loose::number(value);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    ages[i] = *number;
  }
  return std::pair{ages[0], ages[1]};
}

bool market_is_fresh(const std::pair<double, double>& ages) { return ages.first <= 15.0 && ages.second <= 180.0; }

// The first key that is present and not null decides, so the order of the keys is their priority;
// the fallback is returned as given, without normalizing.
double probability_or(const Json& scenarios, std::initializer_list<const char*> keys, double fallback) {
  for (const char* key : keys) {
    const Json* found = loose::find_member(scenarios, key);
    if (found && !found->is_null()) return _normalize_probability(*found);
  }
  return fallback;
}

}  // namespace

// Adds both sides of the status view into one count of positions and one of orders. {0, 0} also
// comes back for a missing account or unreported ownership, so callers check for themselves that
// the account is online.
std::pair<std::int64_t, std::int64_t> Controller::_ai_pending_owned_activity(
    const std::optional<AccountState>& account) const {
  if (!account) return {0, 0};
  const Json view = _martingale_status(*account);
  if (!view.is_object() || hybrid_ownership_unreported(view)) return {0, 0};
  // Each side is floored at zero before the sum; otherwise -1 long and 1 short would add up to 0
  // and hide the short position.
  auto count = [&](const char* key) { return std::max<std::int64_t>(0, loose::integer_or(loose::member(view, key), 0)); };
  return {count("long_positions") + count("short_positions"), count("long_orders") + count("short_orders")};
}

// The checks run in a fixed order and the first one that fails supplies the reason, so a cycle
// with several obstacles reports the earliest. Nothing is stored here; the result is meant to be
// handed to _record_martingale_frequency_cycle.
std::pair<bool, std::string> Controller::_martingale_frequency_cycle_eligibility(const BrokerMarketSnapshot& market,
                                                                                 const OneWayVeto& veto) {
  Section section(*this);
  if (execution_mode() != "ai_pending") return {false, "not_ai_pending"};
  if (!state_.smart_enabled || config_.get(keys::analysis_only)) return {false, "execution_inactive"};
  const std::optional<AccountState> account =
      state_.account.online ? std::optional<AccountState>(state_.account) : std::nullopt;
  const auto [positions, orders] = _ai_pending_owned_activity(account);
  // An offline account was turned into nullopt above and shares this reason with real positions or
  // orders.
  if (!account || positions > 0 || orders > 0) return {false, "existing_exposure"};
  if (!_in_trading_session() || _weekend_locked()) return {false, "time_filter"};
  // _promote_frequency_eligible_pending_pause repeats these two limits. Changing them in one place
  // alone would count cycles as eligible that the promotion refuses, or the reverse.
  if (veto.explicit_one_way || veto.trend_risk >= 65.0 || veto.sustained >= 60.0) return {false, "confirmed_one_way"};
  const MartingaleFrequencyPolicy policy = martingale_frequency_policy(config_.get(keys::martingale_ai_trade_frequency));
  // Three stop losses in a row block continuous mode only; the other frequencies go on to the
  // market checks.
  if (policy.continuous_mode && state_.consecutive_stop_losses >= 3) return {false, "loss_protection"};
  const auto ages = market_ages(market);
  if (!ages) return {false, "market_data_invalid"};
  if (!market_is_fresh(*ages)) return {false, "market_data_stale"};
  return {true, "eligible_range_candidate"};
}

// Appends one row for the cycle and returns its id, which _update_martingale_frequency_cycle later
// uses to find the row. Returns null and stores nothing when the mode, the switches, the account
// or existing exposure rule the cycle out, so a caller must handle a null id.
Json Controller::_record_martingale_frequency_cycle(const Decision& decision, const MartingaleFrequencyPolicy& policy,
                                                     bool eligible, const std::string& reason) {
  Section section(*this);
  if (execution_mode() != "ai_pending" || !state_.smart_enabled || config_.get(keys::analysis_only) ||
      !state_.account.online)
    return nullptr;
  const auto [positions, orders] = _ai_pending_owned_activity(state_.account);
  if (positions > 0 || orders > 0) return nullptr;
  std::string action = loose::upper(loose::trim(decision.action));
  // A blank action counts as a pause, so it lowers the authorized rate instead of dropping out of
  // it.
  if (action.empty()) action = std::string(PAUSE_EA);
  const std::string id = random_hex32();
  // The soft_promoted field comes from the flag that the promotion writes into the last AI2
  // answer, so the promotion has to run before the row is recorded.
  const Json& ai2 = ai_->last_ai2();
  Json row = {{"id", id},
              {"time", loose::round_half_even(now_seconds(), 3)},
              {"frequency", policy.mode.empty() ? std::string("medium") : policy.mode},
              {"eligible", eligible},
              {"eligibility_reason", reason},
              {"ai2_action", action},
              {"soft_promoted", loose::truthy(loose::member(ai2, "frequency_soft_pause_promotion"))},
              {"stage", action == ALLOW_EA ? "authorized" : "soft_wait"}};
  Json& rows = state_.martingale_frequency_cycles;
  if (!rows.is_array()) rows = Json::array();
  rows.push_back(std::move(row));
  // The oldest rows go first: with 121 rows, one is erased at the front.
  if (rows.size() > kCycleRows) rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(rows.size() - kCycleRows));
  // Only eligible cycles leave an outcome, 1 for authorized and 0 for anything else; the list
  // keeps the latest 100 whatever their frequency.
  if (eligible) {
    auto& outcomes = state_.martingale_frequency_outcomes;
    outcomes.push_back(action == ALLOW_EA ? 1 : 0);
    if (outcomes.size() > kOutcomes) outcomes.erase(outcomes.begin(), outcomes.end() - kOutcomes);
  }
  // Taken after the row was added, so the logged counts include this cycle when it is eligible. It
  // can count as authorized here but not yet as submitted, since its stage is still the initial
  // one.
  const Json snapshot = _martingale_frequency_snapshot(policy);
  logger_->info("Martingale frequency cycle frequency={} eligible={} reason={} action={} authorized={}/{} submitted={}/{}",
                snapshot["frequency"].get<std::string>(), eligible ? "True" : "False", reason, action,
                snapshot["authorized_count"].dump(), snapshot["eligible_count"].dump(),
                snapshot["submitted_count"].dump(), snapshot["eligible_count"].dump());
  return id;
}

// Moves a recorded cycle to a new stage. An unset eligible or an empty detail leaves the stored
// value alone, and an id whose row has already been trimmed is ignored. The stage text
// "submitted_success" is the one the snapshot counts, so it must be spelled the same on both
// sides.
void Controller::_update_martingale_frequency_cycle(const std::string& cycle_id, const std::string& stage,
                                                    std::optional<bool> eligible, const std::string& detail) {
  if (cycle_id.empty()) return;
  Section section(*this);
  Json& rows = state_.martingale_frequency_cycles;
  if (!rows.is_array()) return;
  // Searched from the newest row back, because the cycle being updated is normally among the last
  // added.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (loose::text(loose::member(*it, "id")) != cycle_id) continue;
    (*it)["stage"] = stage.empty() ? std::string("unknown") : cut_characters(stage, 80);
    if (eligible) (*it)["eligible"] = *eligible;
    if (!detail.empty()) (*it)["detail"] = cut_characters(detail, 240);
    return;
  }
}

// Measures how often eligible cycles of this frequency were authorized and submitted. With 8
// matching rows, 6 of them authorized and 3 submitted, the rates are 0.75 and 0.375; without rows
// both are 0.0 rather than a division by zero.
Json Controller::_martingale_frequency_snapshot(const MartingaleFrequencyPolicy& policy) {
  // Callers in this class already hold a Section when they get here, so Section has to allow
  // nesting.
  Section section(*this);
  // These pointers lead into the stored rows and hold only as long as that array is not changed;
  // nothing below adds or erases stored rows.
  std::vector<const Json*> rows;
  const Json& all = state_.martingale_frequency_cycles;
  if (all.is_array())
    for (const Json& row : all)
      if (loose::text(loose::member(row, "frequency")) == policy.mode && loose::member(row, "eligible") == true)
        rows.push_back(&row);
  // Rows were collected oldest first, so cutting the front keeps the newest ones. Only the pointer
  // list shrinks, not the state.
  if (rows.size() > kSnapshotRows) rows.erase(rows.begin(), rows.end() - kSnapshotRows);
  std::int64_t authorized = 0, submitted = 0;
  for (const Json* row : rows) {
    if (loose::text(loose::member(*row, "ai2_action")) == ALLOW_EA) ++authorized;
    if (loose::text(loose::member(*row, "stage")) == "submitted_success") ++submitted;
  }
  const double count = static_cast<double>(rows.size());
  return Json{{"frequency", policy.mode},
              {"eligible_count", rows.size()},
              {"authorized_count", authorized},
              {"submitted_count", submitted},
              {"authorized_rate", rows.empty() ? 0.0 : static_cast<double>(authorized) / count},
              {"submitted_rate", rows.empty() ? 0.0 : static_cast<double>(submitted) / count}};
}

// Turns an AI2 pause into an authorization when the market evidence fits the frequency's limits.
// Each gate that fails returns the decision untouched; only a full pass rewrites the last AI2
// answer and returns a new decision.
Decision Controller::_promote_frequency_eligible_pending_pause(const Decision& decision,
                                                               const BrokerMarketSnapshot& market,
                                                               const MartingaleFrequencyPolicy& policy,
                                                               const OneWayVeto& veto) {
  Section section(*this);
  if (decision.action != PAUSE_EA || execution_mode() != "ai_pending") return decision;
  const MartingaleActivation& activation = policy.activation;
  if (!activation.allow_soft_pause_promotion) return decision;
  if (!state_.smart_enabled || config_.get(keys::analysis_only) || !state_.account.online || veto.explicit_one_way)
    return decision;
  const auto [positions, orders] = _ai_pending_owned_activity(state_.account);
  if (positions > 0 || orders > 0) return decision;
  if (veto.trend_risk >= 65.0 || veto.sustained >= 60.0) return decision;
  const auto ages = market_ages(market);
  if (!ages || !market_is_fresh(*ages)) return decision;

  const Json ai1 = ai_->last_ai1();
  const Json& found = loose::member(ai1, "scenario_probabilities");
  const Json scenarios = found.is_object() ? found : Json::object();
  // The fallbacks are the worst case for each test: 0 where a high value is wanted, 100 where a
  // low one is. A missing probability therefore works against the promotion.
  const double range = probability_or(scenarios, {"range_30m_probability", "range_probability"}, 0.0);
  const double large = probability_or(scenarios, {"next_30m_large_trend_probability"}, 100.0);
  const double over8 = probability_or(scenarios, {"probability_one_way_move_over_8_usd_30m"}, 100.0);
  const double two_sided = probability_or(scenarios, {"two_sided_reversion_probability"}, 0.0);

  // Covers the cycles recorded so far; the current one is not among them, as its row is written
  // after the promotion.
  const Json snapshot = _martingale_frequency_snapshot(policy);
  const std::int64_t eligible_count = snapshot["eligible_count"].get<std::int64_t>();
  const double rate = snapshot["authorized_rate"].get<double>();
  const double target = activation.target_activation_rate > 0.0 ? activation.target_activation_rate : 0.5;
  const bool normal = range >= activation.minimum_range_30m && large <= activation.maximum_large_trend_30m &&
                      over8 <= activation.maximum_one_way_over_8_30m && two_sided >= activation.minimum_two_sided_reversion;
  // Fewer than five eligible cycles never count as behind, so one early pause cannot loosen the
  // limits. With 2 of 5 authorized the rate is 0.4, which is behind a target of 0.5.
  const bool behind = eligible_count >= 5 && rate < target;
  // Loosens each limit by a fixed step but not past a fixed bound. A minimum range of 50 drops to
  // 35, a maximum large trend of 30 rises to 48, a one-way maximum of 50 stops at 70 instead of
  // 72, and a minimum reversion of 40 stops at 25 instead of 22.
  const bool relaxed = behind && range >= std::max(25, activation.minimum_range_30m - 15) &&
                       large <= std::min(55, activation.maximum_large_trend_30m + 18) &&
                       over8 <= std::min(70, activation.maximum_one_way_over_8_30m + 22) &&
                       two_sided >= std::max(25, activation.minimum_two_sided_reversion - 18);
  if (!normal && !relaxed) return decision;

  // Zero means no duration was given and becomes 10; other values are held to 1 to 10, so 45
  // becomes 10.
  const std::int64_t minutes = std::clamp<std::int64_t>(decision.duration_minutes == 0 ? 10 : decision.duration_minutes, 1, 10);
  const std::string label = policy.label.empty() ? std::string("当前频率") : policy.label;
  // Edits a copy of the last answer so that its other fields survive, then stores it back, keeping
  // the stored action in line with the decision returned below.
  Json ai2 = ai_->last_ai2();
  if (!ai2.is_object()) ai2 = Json::object();
  ai2["action"] = ALLOW_EA;
  ai2["duration_minutes"] = minutes;
  ai2["frequency_soft_pause_promotion"] = true;
  ai2["frequency_initial_level_cap"] = nullptr;
  ai2["frequency_target_activation_rate"] = target;
  ai2["frequency_window_rate_before_cycle"] = rate;
  ai2["frequency_eligible_cycles_before_cycle"] = eligible_count;
  ai2["frequency_promotion_reason"] =
      label + "允许普通受控震荡建立完整结构化梯队；未完成M5拒绝/收复不再压缩用户设置的挂单层数，也不作为无限暂停理由";
  ai_->set_last_ai2(std::move(ai2));
  return Decision{std::string(ALLOW_EA), minutes,
                  label + "：震荡证据满足该档启动条件，将以完整结构化挂单梯队复核执行；未完成M5拒绝/收复不再压缩层数。",
                  decision.confidence};
}

// Drops the current plan and trading window, then either stops the cycle or sets the time of the
// next analysis.
void Controller::_schedule_ai_pending_reanalysis(const std::string& reason, std::optional<double> delay) {
  Section section(*this);
  state_.trading_until.reset();
  state_.martingale_plan = nullptr;
  const bool analysis_only = config_.get(keys::analysis_only);
  // With trading off no retry is planned: next_analysis_at goes to 0 and the message stays the
  // bare reason. Analysis-only takes precedence over idle when both apply.
  if (!state_.smart_enabled || analysis_only) {
    state_.mode = std::string(analysis_only ? MODE_ANALYSIS_ONLY : MODE_IDLE);
    state_.next_analysis_at = 0.0;
    state_.message = reason;
    return;
  }
  double seconds = delay ? *delay
                         : 60.0 * martingale_frequency_policy(config_.get(keys::martingale_ai_trade_frequency))
                                      .rejected_plan_retry_minutes;
  // Caps only the policy's own wait, for example 3 minutes down to 60 seconds; a delay passed by
  // the caller is kept.
  if (!delay && loose::lower(loose::trim(config_.get(keys::ai_provider_mode))) == "qorv") seconds = std::min(seconds, 60.0);
  state_.mode = std::string(MODE_ANALYZING);
  // The half-second floor also catches a zero or negative delay, so the next analysis always lies
  // in the future.
  state_.next_analysis_at = now_seconds() + std::max(0.5, seconds);
  state_.message = reason + "；整组未执行，AI正在重新分析";
}

// Compares the account at the start of a submission with the one read just before it is used. A
// different login refuses, while the same login under a new bridge session is accepted and
// reported as refreshed. An initial login or session that was empty cannot count as changed.
std::pair<bool, std::string> Controller::_ai_pending_final_account_is_usable(const AccountState& initial,
                                                                             const AccountState& final_snapshot) {
  if (!final_snapshot.online || final_snapshot.bridge_session.empty()) return {false, "bridge_unavailable"};
  if (loose::trim(final_snapshot.login).empty()) return {false, "account_identity_missing"};
  if (!initial.login.empty() && initial.login != final_snapshot.login) return {false, "account_changed"};
  if (!initial.bridge_session.empty() && final_snapshot.bridge_session != initial.bridge_session)
    return {true, "session_refreshed"};
  return {true, "unchanged"};
}

}  // namespace brightloom::martingale

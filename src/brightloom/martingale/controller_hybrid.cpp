// The hybrid engine's door into the AI-pending submission: one reviewed ladder request becomes an
// AI2 authorisation and runs the ordinary submission with a few settings narrowed for it, so every
// validation, broker refresh, stop and target calculation and rollback of the normal path applies.
// The controller lock is held for the whole call; the executor's refresh waits until it returns.

#include <algorithm>
#include <cmath>

#include "brightloom/base/errors.h"
#include "brightloom/martingale/controller.h"
#include "brightloom/martingale/controller_ladder_budget.h"
#include "brightloom/martingale/controller_submission.h"

namespace brightloom::martingale {
namespace {

using loose::member;

// A whole number of the request, raising when the value is not a number (the caller shows it).
std::int64_t whole_number(const Json& value, std::string_view field) {
  const auto number = loose::integer(value);
  if (!number) throw ValueError("混合模式计划字段" + std::string(field) + "不是有效数字");
  return *number;
}

// Puts the given settings back however the submission ended.
class SettingsRestore {
 public:
  SettingsRestore(Config& config, Json saved) : config_(config), saved_(std::move(saved)) {}
  ~SettingsRestore() {
    try {
      config_.set_many(saved_);
    } catch (...) {
    }
  }
  SettingsRestore(const SettingsRestore&) = delete;
  SettingsRestore& operator=(const SettingsRestore&) = delete;

 private:
  Config& config_;
  Json saved_;
};

std::string name_of(const auto& key) { return std::string(key.name); }

}  // namespace

namespace detail {
Decision _hybrid_pending_decision(const Json& request) {
  Json duration = 10;
  if (loose::truthy(member(request, "duration_minutes"))) {
    duration = request["duration_minutes"];
  } else if (loose::truthy(member(request, "pending_expiry_minutes"))) {
    duration = request["pending_expiry_minutes"];
  }
  Decision decision;
  decision.action = std::string(ALLOW_EA);
  decision.duration_minutes = std::clamp<std::int64_t>(whole_number(duration, "duration_minutes"), 1, 10);
  decision.reason = "混合模式震荡计划已通过确定性执行校验";
  const Json& confidence = member(request, "confidence");
  decision.confidence = confidence.is_null() ? 0 : whole_number(confidence, "confidence");
  return decision;
}
}  // namespace detail

Json HybridPendingResult::to_json() const {
  return Json{{"success", success},
              {"mode", mode},
              {"message", message},
              {"plan", plan},
              {"execution_feedback", execution_feedback}};
}

HybridPendingResult Controller::execute_hybrid_pending_plan(const Json& request,
                                                            const std::optional<BrokerMarketSnapshot>& market,
                                                            const std::optional<AccountState>& account) {
  // 1.
  if (!request.is_object() || !market) throw ValueError("混合模式马丁计划不可用");
  Section section(*this);
  // 2.
  if (!is_hybrid()) throw RuntimeError("混合模式执行器未就绪");
  if (stop_requested()) throw RuntimeError("程序正在退出，混合模式不再提交新挂单");

  // 3. Switched on for good, also when a later step refuses.
  config_.set_many(
      Json{{name_of(keys::analysis_only), false}, {name_of(keys::martingale_execution_mode), "ai_pending"}});
  state_.smart_enabled = true;
  state_.mt5_open = true;
  if (account) state_.account = *account;
  // The submission reads the published copy between its levels.
  publish();
  if (!state_.account.online) throw RuntimeError("混合模式执行前桥接账户不可用");
  const Json view = _martingale_status(state_.account);
  if (hybrid_ownership_unreported(view)) throw RuntimeError("MT5桥接尚未确认混合订单归属，暂不提交新挂单");

  // 4.
  double risk_pct = config_.number(keys::hybrid_max_risk_pct.name, 0.0);
  if (!std::isfinite(risk_pct)) risk_pct = 0.0;
  if (!(risk_pct > 0 && risk_pct <= 50)) throw ValueError("混合模式单计划最大风险必须在0到50%之间");
  const double cap = loose::finite_or(member(request, "_hybrid_risk_cap_pct"), 0.0);
  if (cap > 0 && cap <= risk_pct) risk_pct = cap;
  const double size_factor =
      std::clamp(request.contains("size_factor") ? loose::finite_or(request["size_factor"], 0.0) : 1.0, 0.0, 1.0);
  Json plan = request;
  plan["_hybrid_execution_risk_pct"] = risk_pct;
  // The submission records the factor so that a later refill of a side goes out at the same share.
  plan["_hybrid_size_factor"] = size_factor;
  ai_->set_last_ai2(plan);

  // 5.
  const Decision decision = detail::_hybrid_pending_decision(request);

  // 6.
  if (!(size_factor > 0)) throw ValueError("混合模式确定性执行校验未批准有效下单手数");

  // 7. Narrowed for this one submission only.
  const Json saved = {
      {name_of(keys::martingale_ai_start_volume), config_.get(keys::martingale_ai_start_volume.name)},
      {name_of(keys::martingale_ai_direction_mode), config_.get(keys::martingale_ai_direction_mode.name)},
      {name_of(keys::martingale_ai_max_pending_per_side), config_.get(keys::martingale_ai_max_pending_per_side.name)}};
  SettingsRestore restore(config_, saved);
  Json narrowed = Json::object();
  narrowed[name_of(keys::martingale_ai_start_volume)] = config_.get(keys::martingale_ai_start_volume) * size_factor;
  // The request may narrow, never widen, what the user's settings allow.
  std::string direction = loose::lower(loose::trim(loose::text(member(request, "direction_mode"))));
  if (direction == "two_way" && !config_.get(keys::hybrid_allow_two_way_martingale)) direction = "one_way";
  if (direction == "one_way" || direction == "two_way")
    narrowed[name_of(keys::martingale_ai_direction_mode)] = direction;
  const std::int64_t user_levels = std::clamp<std::int64_t>(config_.get(keys::hybrid_max_pending_per_side), 1, 100);
  const Json& levels_value = member(request, "max_pending_per_side");
  const std::int64_t requested = levels_value.is_null() ? user_levels : loose::integer_or(levels_value, user_levels);
  narrowed[name_of(keys::martingale_ai_max_pending_per_side)] = std::clamp<std::int64_t>(requested, 1, user_levels);
  config_.set_many(narrowed);

  // 8.
  _apply_ai_pending_plan(*market, decision, nullptr, state_.analysis_epoch);

  // 9.
  HybridPendingResult result;
  result.mode = state_.mode;
  result.message = state_.message;
  result.success = state_.mode == MODE_AI_PENDING_ACTIVE || state_.mode == MODE_AI_PENDING_MONITORING;
  result.plan = state_.martingale_plan.is_object() ? state_.martingale_plan : Json(nullptr);
  result.execution_feedback = martingale::recent_execution_feedback(state_.execution_feedback, 3);
  return result;
}

}  // namespace brightloom::martingale

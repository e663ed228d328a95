#include <utility>

#include "brightloom/hybrid/hybrid_engine.h"

namespace brightloom {

Json HybridActivity::to_json() const {
  Json out = Json::object();
  out["available"] = available;
  out["positions"] = positions;
  out["orders"] = orders;
  out["martingale_positions"] = martingale_positions;
  out["martingale_orders"] = martingale_orders;
  out["trader_positions"] = trader_positions;
  out["trader_orders"] = trader_orders;
  out["trader_position"] = trader_position.is_object() ? trader_position : Json::object();
  out["reason"] = reason;
  return out;
}

namespace {

Json short_form_on(const Json& stored) { return stored.is_object() ? stored : Json::object(); }

}  // namespace

Json HybridCycleResult::to_json() const {
  Json out = Json::object();
  switch (form) {
    case Form::kComplete: {
      // Every key below, so that the object never grows (a growing object copies its members).
      loose::reserve_members(out, 19 + (outcome.is_object() ? outcome.size() : 0));
      out["cycle_id"] = cycle_id;
      out["regime"] = regime;
      out["execution"] = execution;
      out["can_execute"] = can_execute;
      out["classifier"] = classifier;
      out["display"] = display;
      out["ai1"] = ai1;
      out["ai2"] = ai2;
      out["ai3"] = ai3;
      out["async_plan_count"] = async_plan_count;
      out["async_plan_rejections"] = async_plan_rejections;
      out["strategy_route"] = strategy_route;
      out["strategy_state"] = strategy_state;
      out["analysis_only"] = analysis_only;
      out["created_at"] = created_at;
      if (outcome.is_object()) {
        for (const auto& [key, value] : outcome.items()) out[key] = value;
      }
      if (execution_error) out["execution_error"] = *execution_error;
      if (next_analysis_at) out["next_analysis_at"] = *next_analysis_at;
      if (strategy_next_wakeup) out["strategy_next_wakeup"] = *strategy_next_wakeup;
      if (frequency) out["frequency"] = *frequency;
      return out;
    }
    case Form::kError:
      out["cycle_id"] = cycle_id;
      out["regime"] = regime;
      out["execution"] = "WAIT";
      out["can_execute"] = false;
      out["classifier"] = classifier;
      out["error"] = error;
      if (provider_failure.is_object() && !provider_failure.empty()) out["provider_failure"] = provider_failure;
      return out;
    case Form::kDisabled:
      out["regime"] = regime;
      out["execution"] = "WAIT";
      out["can_execute"] = false;
      out["disabled"] = true;
      out["message"] = message;
      out["next_analysis_at"] = next_analysis_at.value_or(0.0);
      return out;
    case Form::kFiltered:
      if (!cycle_id.empty()) {
        out["cycle_id"] = cycle_id;
      } else {
        out["regime"] = regime;
      }
      out["execution"] = "WAIT";
      out["can_execute"] = false;
      out["filtered"] = true;
      out["message"] = message;
      out["next_analysis_at"] = next_analysis_at.value_or(0.0);
      return out;
    case Form::kThrottled:
      out = short_form_on(stored);
      out["throttled"] = true;
      out["can_execute"] = false;
      out["next_analysis_at"] = next_analysis_at.value_or(0.0);
      if (frequency) out["frequency"] = *frequency;
      return out;
    case Form::kBusy:
      out = short_form_on(stored);
      out["throttled"] = true;
      out["can_execute"] = false;
      out["next_analysis_at"] = next_analysis_at.value_or(0.0);
      out["busy"] = true;
      return out;
  }
  return out;
}

HybridCycleResult HybridCycleResult::disabled_form(std::string regime, std::string message) {
  HybridCycleResult out;
  out.form = Form::kDisabled;
  out.regime = std::move(regime);
  out.message = std::move(message);
  out.next_analysis_at = 0.0;
  return out;
}

HybridCycleResult HybridCycleResult::filtered_form(std::string regime, std::string cycle_id, std::string message,
                                                   double next_analysis_at) {
  HybridCycleResult out;
  out.form = Form::kFiltered;
  out.regime = std::move(regime);
  out.cycle_id = std::move(cycle_id);
  out.message = std::move(message);
  out.next_analysis_at = next_analysis_at;
  return out;
}

HybridCycleResult HybridCycleResult::throttled_form(Json stored, double next_analysis_at, std::string frequency) {
  HybridCycleResult out;
  out.form = Form::kThrottled;
  out.stored = std::move(stored);
  out.next_analysis_at = next_analysis_at;
  out.frequency = std::move(frequency);
  return out;
}

HybridCycleResult HybridCycleResult::busy_form(Json stored, double next_analysis_at) {
  HybridCycleResult out;
  out.form = Form::kBusy;
  out.stored = std::move(stored);
  out.next_analysis_at = next_analysis_at;
  return out;
}

}  // namespace brightloom

// The serial hand-off: one fresh account read, one settings copy and one executor call per plan.

#include <algorithm>
#include <cctype>
#include <cmath>

#include "brightloom/base/errors.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/hybrid/hybrid_bundle.h"
#include "brightloom/hybrid/hybrid_engine_ladder.h"
#include "brightloom/hybrid/hybrid_engine_plan.h"
#include "brightloom/hybrid/hybrid_engine_route_contract.h"
#include "brightloom/hybrid/hybrid_executors.h"
#include "brightloom/hybrid/hybrid_mode.h"
#include "brightloom/hybrid/hybrid_mode_fields.h"
#include "brightloom/hybrid/hybrid_roles.h"

namespace brightloom {
namespace detail {
namespace {

namespace hf = hybrid_fields;

constexpr std::string_view kSymbolMismatch = "计划品种与设置品种不一致，未提交计划";
constexpr std::string_view kLaterPlansStopped = "MT5账户状态已变化，未继续提交后续计划";
constexpr std::string_view kHybridSwitchedOff = "混合模式已关闭，未提交计划";

// Copied from the engine's settings onto each executor's copy before every plan, in this order.
constexpr std::string_view kExecutorSettings[] = {
    keys::trading_symbol.name,
    keys::provider_config.name,
    keys::dry_run.name,
    keys::pure_ai_fixed_volume.name,
    keys::pure_ai_sizing_mode.name,
    keys::pure_ai_max_risk_pct.name,
    keys::pure_ai_absolute_max_risk_pct.name,
    keys::pure_ai_market_min_confidence.name,
    keys::pure_ai_pending_min_confidence.name,
    keys::pure_ai_stop_min_confidence.name,
    keys::pure_ai_min_reward_risk.name,
    keys::pure_ai_timeframe_profile.name,
    keys::martingale_ai_start_volume.name,
    keys::martingale_ai_volume_multiplier.name,
    keys::martingale_ai_max_pending_per_side.name,
    keys::martingale_ai_single_side_profit_target.name,
    keys::martingale_ai_direction_mode.name,
    keys::martingale_ai_stop_enabled.name,
    keys::martingale_ai_remote_stop_buffer.name,
    keys::martingale_ai_trailing_stop_enabled.name,
    keys::hybrid_martingale_total_stop_enabled.name,
    keys::hybrid_martingale_total_stop_loss.name,
    keys::hybrid_martingale_single_side_profit_target.name,
};

LoggerPtr logger_of(const HybridBundleContext& context) {
  return context.logger ? context.logger : application_logger();
}

std::string symbol_key(std::string_view symbol) { return loose::upper(loose::trim(symbol)); }

// Upper-case letters and digits only: "xauusd.m" reads as "XAUUSDM".
std::string symbol_letters(std::string_view symbol) {
  std::string out;
  for (char c : loose::upper(symbol)) {
    if (std::isalnum(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

// A plan may name the traded instrument without the broker's suffix (XAUUSD for XAUUSDc or
// XAUUSD.pro): the same letters, or one name followed by at most three suffix letters.
bool same_instrument(std::string_view named, std::string_view setting) {
  const std::string a = symbol_letters(named), b = symbol_letters(setting);
  const std::string& shorter = a.size() <= b.size() ? a : b;
  const std::string& longer = a.size() <= b.size() ? b : a;
  if (shorter.empty() || longer.compare(0, shorter.size(), shorter) != 0) return false;
  const std::string_view suffix = std::string_view(longer).substr(shorter.size());
  return suffix.size() <= 3 &&
         std::all_of(suffix.begin(), suffix.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
}

// Whether the plan still belongs to the traded symbol: the setting may have changed while the
// cycle ran, and an AI plan may name another instrument.
bool plan_symbol_matches(const Json& plan, const BrokerMarketSnapshot& market, const Config& settings) {
  const std::string setting = settings.get(keys::trading_symbol);
  if (symbol_key(setting).empty() || symbol_key(market.symbol()) != symbol_key(setting)) return false;
  const std::string named = loose::trim(loose::text(_plan_value_on_answer(plan, {"symbol"})));
  return named.empty() || same_instrument(named, setting);
}

void copy_setting(const Config& from, Config& to, std::string_view key) {
  try {
    to.set(key, from.get(key));
  } catch (const std::exception&) {
    // A copy that lacks the key keeps its own value.
  }
}

void set_quietly(Config& to, std::string_view key, Json value) {
  try {
    to.set(key, std::move(value));
  } catch (const std::exception&) {
  }
}

// The engine's settings, the forced executor mode and the hybrid volume onto the executors' copies.
void prepare_executor_settings(const HybridBundleContext& context) {
  Config* martingale = context.martingale ? &context.martingale->settings() : nullptr;
  Config* trader = context.trader ? &context.trader->settings() : nullptr;
  for (std::string_view key : kExecutorSettings) {
    if (martingale) copy_setting(context.settings, *martingale, key);
    if (trader) copy_setting(context.settings, *trader, key);
  }
  const double volume = _hybrid_execution_volume(context.settings);
  if (martingale) {
    set_quietly(*martingale, keys::analysis_only.name, false);
    set_quietly(*martingale, keys::martingale_execution_mode.name, "ai_pending");
    set_quietly(*martingale, keys::martingale_venue.name, "mt5");
    set_quietly(*martingale, keys::martingale_ai_start_volume.name, volume);
    if (const Json* levels = loose::find_member(context.controls, "max_pending_per_side")) {
      set_quietly(*martingale, keys::martingale_ai_max_pending_per_side.name, *levels);
    }
  }
  if (trader) {
    set_quietly(*trader, keys::analysis_only.name, false);
    set_quietly(*trader, keys::pure_ai_venue.name, "mt5");
    set_quietly(*trader, keys::pure_ai_fixed_volume.name, volume);
  }
}

std::int64_t exposure_count(const Json& block, std::string_view key) {
  return std::max<std::int64_t>(0, loose::integer_or(loose::member(block, key), 0));
}

// Confirmed opposite hybrid ladder exposure that a breakout insurance order may protect.
std::int64_t opposite_ladder_exposure(const AccountState& account, std::string_view hedge_direction) {
  const Json& block = account.martingale_ai;
  if (!block.is_object()) return 0;
  const std::string side = hedge_direction == "LONG" ? "short" : "long";
  return exposure_count(block, "hybrid_" + side + "_positions") + exposure_count(block, "hybrid_" + side + "_orders");
}

Json trader_path(const HybridBundleContext& context, const Json& plan, const std::string& execution, const Json& guard,
                 const BrokerMarketSnapshot& market, const AccountState& account, const Json& lineage,
                 const Json& classifier) {
  if (!context.trader) throw RuntimeError("混合模式执行器未就绪");
  Json request = _trader_raw_plan(plan);
  if (!lineage.is_null()) request["hybrid_lineage"] = lineage;
  const std::string kind = _hybrid_strategy_kind(plan, execution);
  request["strategy_kind"] = kind;

  double factor = _guard_size_factor(guard);
  if (kind == "HEDGE_STOP") {
    const Json& hedge = hf::record_of(hf::record_of(classifier, "strategy_route"), "hedge_stop");
    const std::string direction = hf::upper_of(hedge, "direction", "");
    if (!hf::is_side(direction) || direction != request["side"].get<std::string>()) {
      throw ValueError("突破保险单方向必须与已确认的短线突破压力一致");
    }
    if (opposite_ladder_exposure(account, direction) <= 0) {
      throw ValueError("突破保险单只能保护MT5已确认的反向混合马丁暴露");
    }
    const std::string lineage_cycle = loose::text(loose::member(lineage, "cycle_id"));
    request["hedge_for_cycle_id"] =
        cut_characters(lineage_cycle.empty() ? request["cycle_id"].get<std::string>() : lineage_cycle, 64);
    request["hedge_stop"] = true;
    const Json minutes = _plan_value(hedge, {"expiry_minutes"}, _plan_value(request, {"expires_minutes"}, 10));
    request["expires_minutes"] = _whole_within(minutes, 10.0, 5, 10);
    const double cap = std::clamp(loose::finite_or(_plan_value(hedge, {"size_factor_cap"}, 0.35), 0.35), 0.05, 0.35);
    request["size_factor_cap"] = cap;
    request["maximum_entries"] = 1;
    factor = std::min(factor, cap);
  }
  if (execution == "ANTI_MARTINGALE") {
    request["anti_martingale_add_on_authorized"] = true;
    request["anti_martingale_max_entries"] = 2;
    request["anti_martingale_add_size_cap"] = 0.75;
    factor = std::min(factor, 0.75);
  }
  request["size_factor"] = factor;

  const Json answer = context.trader->execute_hybrid_plan(request, market.fields(), account);
  const Json* message = loose::find_member(answer, "message");
  return Json{{"executed", loose::truthy(loose::member(answer, "success"))},
              {"execution_adapter", "trader"},
              {"message", message ? loose::text(*message) : std::string()},
              {"order_result", answer}};
}

Json ladder_path(const HybridBundleContext& context, const Json& plan, const Json& guard,
                 const BrokerMarketSnapshot& market, const AccountState& account, const Json& lineage, const Json& ai1,
                 const Json& classifier) {
  if (!context.martingale) throw RuntimeError("混合模式执行器未就绪");
  Json request = _martingale_raw_plan(plan, market.fields(), ai1, classifier, context.controls, context.settings);
  if (!lineage.is_null()) request["hybrid_lineage"] = lineage;
  request["size_factor"] = std::min(_martingale_adjusted_size_factor(plan), _guard_size_factor(guard));

  const martingale::HybridPendingResult answer =
      context.martingale->execute_hybrid_pending_plan(request, market, account);
  return Json{{"executed", answer.success},
              {"execution_adapter", "martingale"},
              {"message", answer.message},
              {"order_result", answer.to_json()}};
}

}  // namespace

double _hybrid_execution_volume(const Config& settings) {
  const Json value = settings.get(keys::hybrid_base_volume.name);
  const double volume = _plan_value_present(value) ? loose::finite_or(value, 0.01) : 0.01;
  return std::clamp(std::isnan(volume) ? 0.01 : volume, 0.000001, 1000.0);
}

std::pair<AccountState, std::string> _fresh_execution_account(const HybridBundleContext& context,
                                                              const AccountState& expected) {
  if (!context.read_fresh_account) return {expected, ""};
  AccountState fresh;
  try {
    fresh = context.read_fresh_account();
  } catch (const std::exception&) {
    return {expected, "执行前无法读取最新MT5桥接状态，未提交计划"};
  }
  if (!fresh.online) return {fresh, "执行前MT5桥接离线，未提交计划"};
  if (loose::trim(fresh.login).empty() || loose::trim(fresh.server).empty() ||
      loose::trim(fresh.bridge_session).empty()) {
    return {fresh, "执行前MT5账户身份或会话不完整，未提交计划"};
  }
  if (!loose::trim(expected.login).empty() && loose::trim(expected.login) != loose::trim(fresh.login)) {
    return {fresh, "MT5登录账户已切换，未提交计划"};
  }
  if (!loose::trim(expected.server).empty() && loose::trim(expected.server) != loose::trim(fresh.server)) {
    return {fresh, "MT5经纪商服务器已切换，未提交计划"};
  }
  return {fresh, ""};
}

Json _execute(const HybridBundleContext& context, const Json& plan, const Json& ai3, const BrokerMarketSnapshot& market,
              const AccountState& account, const Json& lineage, const Json& ai1, const Json& classifier) {
  if (!account.online) throw RuntimeError("执行前桥接账户不可用");
  if (!plan_symbol_matches(plan, market, context.settings)) {
    return Json{{"executed", false}, {"message", kSymbolMismatch}};
  }
  prepare_executor_settings(context);
  const std::string execution = normalize_hybrid_execution(loose::member(plan, "execution"));
  if (execution == "TRADER" || execution == "ANTI_MARTINGALE") {
    return trader_path(context, plan, execution, ai3, market, account, lineage, classifier);
  }
  return ladder_path(context, plan, ai3, market, account, lineage, ai1, classifier);
}

}  // namespace detail

HybridBundleOutcome _execute_hybrid_plan_bundle(const HybridBundleContext& context, const HybridPlanBundle& bundle,
                                                const Json& ai3, const BrokerMarketSnapshot& market,
                                                const AccountState& account, const Json& ai1, const Json& classifier,
                                                const Json& news) {
  using namespace detail;
  HybridBundleOutcome outcome;
  std::vector<const HybridPlanBundleItem*> valid;
  const HybridPlanBundleItem* primary = nullptr;
  for (const HybridPlanBundleItem& item : bundle) {
    if (!item.plan.is_object()) continue;
    valid.push_back(&item);
    if (item.role == HYBRID_BUNDLE_PRIMARY && !primary) primary = &item;
  }
  if (valid.empty()) {
    outcome.no_valid_plan = true;
    outcome.message = "本轮没有通过结构化校验的可执行计划";
    return outcome;
  }
  const std::vector<double> shares = _hybrid_bundle_shares(bundle, ai3);
  outcome.primary_execution = primary ? normalize_hybrid_execution(loose::member(primary->plan, "execution")) : "WAIT";

  const LoggerPtr logger = logger_of(context);
  bool stopped = false;
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const HybridPlanBundleItem& item = *valid[i];
    const Json& plan = item.plan;
    const std::string execution = normalize_hybrid_execution(loose::member(plan, "execution"));
    Json row = {{"plan_id", loose::member(plan, "plan_id")},
                {"role", item.role},
                {"strategy_kind", _hybrid_strategy_kind(plan, execution)},
                {"executed", false},
                {"message", ""}};
    if (stopped) {
      row["message"] = kLaterPlansStopped;
      outcome.plan_results.push_back(std::move(row));
      continue;
    }
    if (context.trading_on && !context.trading_on()) {
      row["message"] = kHybridSwitchedOff;
      logger->warn("Hybrid hand-off stopped before plan {}: hybrid trading switched off", loose::text(row["plan_id"]));
      outcome.plan_results.push_back(std::move(row));
      stopped = true;
      continue;
    }
    Json guard = ai3.is_object() ? ai3 : Json::object();
    guard["size_factor"] = shares[i];
    const auto [fresh, error] = _fresh_execution_account(context, account);
    if (!error.empty()) {
      row["message"] = error;
      logger->warn("Hybrid hand-off stopped before plan {}: fresh account unusable", loose::text(row["plan_id"]));
      outcome.plan_results.push_back(std::move(row));
      stopped = true;
      continue;
    }
    try {
      const Json result =
          _execute(context, plan, guard, market, fresh, _hybrid_lineage(ai1, plan, news), ai1, classifier);
      for (const auto& field : result.items()) row[field.key()] = field.value();
    } catch (const std::exception& failure) {
      row["executed"] = false;
      row["message"] = _safe_runtime_error(failure, true);
      logger->warn("Hybrid plan {} refused: {}", loose::text(row["plan_id"]), loose::text(row["message"]));
    }
    outcome.plan_results.push_back(std::move(row));
  }

  std::string first_failure;
  bool failure_seen = false;
  for (const Json& row : outcome.plan_results) {
    if (loose::truthy(row["executed"])) {
      ++outcome.executed_plan_count;
      const std::string kind = loose::upper_text(row["strategy_kind"]);
      auto& kinds = outcome.executed_strategy_kinds;
      if (!kind.empty() && std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
      if (loose::text(row["role"]) == HYBRID_BUNDLE_PRIMARY) outcome.primary_plan_submitted = true;
    } else {
      ++outcome.failed_plan_count;
      if (!failure_seen) first_failure = loose::text(row["message"]);
      failure_seen = true;
    }
  }
  outcome.executed = outcome.executed_plan_count > 0;
  outcome.effective_execution = outcome.executed && outcome.primary_execution == "WAIT"
                                    ? std::string(HYBRID_EXECUTION_ASYNC_PLANS)
                                    : outcome.primary_execution;
  const auto rows = static_cast<std::int64_t>(outcome.plan_results.size());
  if (outcome.executed)
    outcome.message = hybrid_messages::submitted_plans(outcome.executed_plan_count, rows);
  else if (rows > 0)
    outcome.message = first_failure;
  else
    outcome.message = "没有计划被执行层确认";
  logger->info("Hybrid hand-off: {} of {} plans submitted", outcome.executed_plan_count, rows);
  return outcome;
}

}  // namespace brightloom

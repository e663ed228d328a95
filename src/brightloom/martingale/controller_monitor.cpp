// The live ladder monitor: one pass per refresh tick over the controller's AI-pending plan, on the
// tick's thread under the controller lock. Bridge commands go out while the lock is held; every
// slow or repeating action runs on a worker with its own rate limit.

#include "brightloom/martingale/controller_monitor.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/martingale/controller.h"
#include "brightloom/martingale/controller_plan.h"

namespace brightloom::martingale {
namespace {

std::string prefix_of(std::string_view side) { return side == "SHORT" ? "short" : "long"; }

double num(const Json& record, std::string_view key) { return record_number(record, key, 0.0); }

std::int64_t count_of(const Json& view, const std::string& key) {
  return std::max<std::int64_t>(0, loose::integer_or(loose::member(view, key), 0));
}

void remove_side(Json& plan, std::string_view side) {
  if (plan.is_object() && plan.contains("sides") && plan["sides"].is_object()) plan["sides"].erase(std::string(side));
}

bool empty_container(const Json& plan, const char* key) {
  const Json& value = loose::member(plan, key);
  return value.is_null() || (value.is_array() && value.empty()) || (value.is_object() && value.empty());
}

}  // namespace

// ---- Pure pieces ---------------------------------------------------------------------------------

Json* mutable_plan_side(Json& plan, std::string_view side) {
  if (!plan.is_object() || !plan.contains("sides") || !plan["sides"].is_object()) return nullptr;
  auto it = plan["sides"].find(std::string(side));
  return it != plan["sides"].end() && it->is_object() ? &*it : nullptr;
}

std::optional<std::int64_t> bounded_expiry_minutes(const Json& value) {
  const auto number = loose::number(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  const auto whole = static_cast<std::int64_t>(std::trunc(*number));
  if (*number == 0.0) return std::nullopt;
  return std::clamp<std::int64_t>(whole, 1, 10);
}

MartingaleStopLossSync stop_loss_command(const MartingaleSideRequest& management, const std::string& symbol,
                                         double stop_loss) {
  MartingaleStopLossSync sync;
  sync.symbol = symbol;
  sync.side = management.side;
  sync.stop_loss = stop_loss;
  sync.strategy_origin = management.strategy_origin;
  sync.dry_run = management.dry_run;
  return sync;
}

double tp_failure_backoff(int failures) {
  const int n = std::clamp(failures, 1, 6);
  return std::min(60.0, 5.0 * std::pow(2.0, n - 1));
}

Json breakout_exclusion_state(const Json& zone, double created_at, double bid, double ask, double now) {
  const Json inactive = Json{{"active", false}};
  if (!zone.is_object() || !loose::truthy(loose::member(zone, "armed"))) return inactive;
  const std::string direction = loose::upper(loose::trim(loose::text(loose::member(zone, "direction"))));
  const auto lower = loose::number(loose::member(zone, "lower"));
  const auto upper = loose::number(loose::member(zone, "upper"));
  const auto life_value = loose::number(loose::member(zone, "expires_minutes"));
  if (!lower || !upper || !life_value || !std::isfinite(*lower) || !std::isfinite(*upper) || !std::isfinite(*life_value))
    return inactive;
  if ((direction != "LONG" && direction != "SHORT") || *lower <= 0 || *upper <= *lower || !(bid > 0) || !(ask > 0))
    return inactive;
  const auto life = std::clamp<std::int64_t>(static_cast<std::int64_t>(std::trunc(*life_value)), 1, 30);
  const double expires_at = created_at + static_cast<double>(life) * 60.0;
  if (created_at <= 0 || now > expires_at) return Json{{"active", false}, {"expired", true}};
  const double mid = (bid + ask) / 2.0;
  const bool is_long = direction == "LONG";
  Json out = Json::object();
  out["active"] = true;
  out["confirmed"] = loose::truthy(loose::member(zone, "confirmed"));
  out["direction"] = direction;
  out["opposite_side"] = is_long ? "SHORT" : "LONG";
  out["entered"] = is_long ? mid >= *lower : mid <= *upper;
  out["accepted"] = is_long ? mid >= *upper : mid <= *lower;
  out["level"] = loose::finite_or(loose::member(zone, "level"), 0.0);
  out["lower"] = *lower;
  out["upper"] = *upper;
  out["expires_at"] = expires_at;
  return out;
}

namespace {
Json clean_value(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) {
      const std::string name = loose::lower(key);
      if (name == "token" || name == "secret" || name == "api_key" || name == "password" || name == "authorization")
        continue;
      out[key] = clean_value(item);
    }
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    const std::size_t skip = value.size() > LIFECYCLE_LIST_LIMIT ? value.size() - LIFECYCLE_LIST_LIMIT : 0;
    for (std::size_t i = skip; i < value.size(); ++i) out.push_back(clean_value(value[i]));
    return out;
  }
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return loose::number_text(value.get<double>());
  return value;
}
}  // namespace

Json clean_lifecycle_record(const Json& record) { return clean_value(record); }

std::optional<std::string> lifecycle_file_id(const Json& id) {
  const std::string text = cut_characters(loose::trim(loose::text(id)), 96);
  if (text.empty()) return std::nullopt;
  for (unsigned char c : text)
    if (!(std::isalnum(c) || c == '-' || c == '_')) return std::nullopt;
  return text;
}

// ---- The pass --------------------------------------------------------------------------------------

void Controller::_monitor_ai_martingale(const AccountState& account, bool allow_ai_in) {
  Section section(*this);
  const bool allow_ai = allow_ai_in && _in_trading_session();
  const Json status = _martingale_status(account);
  const double now = now_seconds();

  // 2. The hybrid executor touches nothing it cannot tell apart from other strategies.
  if (hybrid_ownership_unreported(status)) {
    // A safe exit under way keeps its mode: it finishes once ownership is reported again.
    if (!exit_request_running()) {
      state_.mode = std::string(MODE_HYBRID_SYNC_WAIT);
      state_.next_analysis_at = now + 60.0;
    }
    state_.message = account.bridge_protocol_version < 3
                         ? "当前MT5桥接服务未提供混合订单归属信息；请停止并重新启动BrightloomBridge后恢复交易"
                         : "MT5桥接正在同步混合订单归属，暂不读取其他模式订单；60秒后自动重试";
    return;
  }
  // 3.
  if (!state_.martingale_plan.is_object() || !loose::member(state_.martingale_plan, "sides").is_object()) return;
  // A ladder still being placed belongs to its submission until it is complete or withdrawn.
  if (!submitting_plan_id_.empty() && loose::text(loose::member(state_.martingale_plan, "plan_id")) == submitting_plan_id_)
    return;
  // Missing owned counts would read as a flat ladder and retire live sides.
  if (!_owned_counts(account)) {
    state_.message = "MT5桥接快照未提供AI马丁订单计数，暂不判断挂单与持仓状态";
    return;
  }
  Json& plan = state_.martingale_plan;
  const std::string session = account.bridge_session;
  const bool exchange = loose::lower(loose::trim(config_.get(keys::martingale_venue))) == "exchange";

  // 4. Bounds.
  const std::int64_t plan_minutes = bounded_expiry_minutes(loose::member(plan, "pending_expiry_minutes")).value_or(1);
  plan["pending_expiry_minutes"] = plan_minutes;
  for (const std::string& side : plan_side_names(plan)) {
    Json& sp = *mutable_plan_side(plan, side);
    sp["pending_expiry_minutes"] = bounded_expiry_minutes(loose::member(sp, "pending_expiry_minutes")).value_or(plan_minutes);
    const double deadline = num(sp, "first_fill_deadline");
    const double start = sp.contains("submitted_at") ? num(sp, "submitted_at") : num(plan, "created_at");
    if (deadline > 0 && start > 0) sp["first_fill_deadline"] = std::min(deadline, start + 600.0);
  }

  // 5.
  const std::int64_t long_positions = count_of(status, "long_positions");
  const std::int64_t short_positions = count_of(status, "short_positions");
  const std::int64_t long_orders = count_of(status, "long_orders");
  const std::int64_t short_orders = count_of(status, "short_orders");
  auto positions_of = [&](std::string_view side) { return side == "SHORT" ? short_positions : long_positions; };
  auto orders_of = [&](std::string_view side) { return side == "SHORT" ? short_orders : long_orders; };

  // 6.
  if (exchange && !session.empty() && bridge_->supports(BridgeCapability::kEnsureTakeProfits))
    _start_exchange_tp_upkeep(account);

  // 7-8. The trading window.
  if (num(plan, "authorization_deadline") <= 0) {
    plan["authorization_minutes"] = plan_minutes;
    plan["authorization_deadline"] = now + static_cast<double>(plan_minutes) * 60.0;
  }
  if (now >= num(plan, "authorization_deadline") && long_positions + short_positions == 0) plan["exit_requested"] = true;
  if (loose::truthy(loose::member(plan, "exit_requested"))) {
    _monitor_expired_ai_martingale(account, plan, status);
    return;
  }

  // 9.
  if (_enforce_hybrid_breakout_exclusion(account, plan, status)) return;

  // 10.
  if (loose::member(plan, "side_retry_at").is_object() && allow_ai && !_submission_safety_locked()) {
    const Json retries = plan["side_retry_at"];
    for (const auto& [side, at] : retries.items())
      if (loose::finite_or(at, 0.0) <= now) _schedule_martingale_side_replenishment(side, account, plan);
  }

  const std::string setting_direction = loose::lower(loose::trim(config_.get(keys::martingale_ai_direction_mode)));
  auto two_way = [&] {
    const std::string own = loose::lower(loose::trim(loose::text(loose::member(plan, "direction_mode"))));
    return (own.empty() ? setting_direction : own) == "two_way";
  };
  auto refill_allowed = [&] {
    return allow_ai && two_way() && state_.smart_enabled && !config_.get(keys::analysis_only) &&
           !_submission_safety_locked();
  };
  const double bid = loose::finite_or(loose::member(status, "bid"), 0.0);
  const double ask = loose::finite_or(loose::member(status, "ask"), 0.0);
  const bool quote_valid = std::isfinite(bid) && std::isfinite(ask) && bid > 0 && bid <= ask;

  // 11. Unfilled sides.
  for (const char* side_name : {"LONG", "SHORT"}) {
    const std::string side = side_name;
    Json* sp = mutable_plan_side(plan, side);
    if (!sp || !sp->contains("first_fill_deadline")) continue;
    const std::int64_t positions = positions_of(side);
    const std::int64_t orders = orders_of(side);
    if (_confirm_martingale_side_exit(plan, side, positions, orders, loose::member(status, "hybrid_last_closed"))) {
      remove_side(plan, side);
      state_.message = side + " AI4风险退出已由MT5确认，等待下一轮分析";
      continue;
    }
    sp = mutable_plan_side(plan, side);
    const std::string close_state = loose::upper(loose::text(loose::member(*sp, "close_state")));
    if (close_state == "EXIT_SYNC" || close_state == "ACKNOWLEDGED") {
      state_.message = side + " AI4风险退出已送达桥接，等待MT5持仓/挂单终态确认";
      continue;
    }
    if (positions > 0) (*sp)["ever_filled"] = true;
    (*sp)["last_observed_positions"] = positions;
    if (positions > 0 || loose::truthy(loose::member(*sp, "ever_filled")) || orders == 0) continue;

    const bool is_long = side == "LONG";
    const double live = is_long ? bid : ask;
    std::string reason;
    if (now >= num(*sp, "first_fill_deadline")) reason = side + "补单已超过计划有效期";
    if (quote_valid) {
      for (const PendingLevel& level : side_plan_levels(*sp, side)) {
        if (level.stop_loss > 0 && (is_long ? live <= level.stop_loss : live >= level.stop_loss)) {
          reason = side + "挂单预设SL已被行情越过";
          break;
        }
      }
    }
    if (reason.empty() && quote_valid) {
      const double first = side_plan_target(*sp, 1);
      if (std::isfinite(first) && first > 0) {
        const bool crossed = is_long ? live >= first : live <= first;
        if (!crossed) {
          (*sp)["prefill_tp_armed"] = true;
        } else if (loose::truthy(loose::member(*sp, "prefill_tp_armed"))) {
          reason = side + "挂单预设TP已被行情越过";
        }
      }
    }
    auto line = [&](const char* own, const char* structure) {
      if (const double v = num(*sp, own); v > 0) return v;
      if (const double v = num(*sp, structure); v > 0) return v;
      return num(plan, own);
    };
    const double below = line("cancel_if_below", "structure_invalidation_below");
    const double above = line("cancel_if_above", "structure_invalidation_above");
    std::string boundary;
    if (quote_valid && below > 0 && bid <= below) {
      boundary = side + "补单触及下方结构边界";
    } else if (quote_valid && above > 0 && ask >= above) {
      boundary = side + "补单触及上方结构边界";
    }
    if (!boundary.empty()) {
      const std::string other = is_long ? "SHORT" : "LONG";
      if (reason.empty() && positions_of(other) > 0) {
        plan["boundary_breach_sides"][side] = Json{{"time", now}, {"reason", boundary}};
        plan["next_ai4_review_at"] = now;
        state_.message = boundary + "，已有持仓，正在优先复核未来单边风险";
        continue;
      }
      if (reason.empty()) reason = boundary;
      plan["boundary_breach_sides"][side] = Json{{"time", now}, {"reason", boundary}};
    }
    if (reason.empty()) continue;

    // Cancel, then trust it only on a fresh snapshot of the same account.
    sp = mutable_plan_side(plan, side);
    _martingale_plan_event(plan, "bridge_request", "cancel_pending", side,
                           Json{{"reason", reason},
                                {"bid", bid},
                                {"ask", ask},
                                {"first_fill_deadline", num(*mutable_plan_side(plan, side), "first_fill_deadline")},
                                {"cancel_below", below},
                                {"cancel_above", above},
                                {"positions", positions},
                                {"orders", orders}});
    BridgeAck ack;
    try {
      throw_if_stopping();
      ack = bridge_->cancel_martingale_pending(session, _martingale_management_request(side));
    } catch (const OSError& error) {
      _martingale_plan_event(plan, "bridge_error", "cancel_pending", side, Json{{"reason", reason}, {"error", error.what()}});
      state_.message = fmt::format("{}，但撤单失败，下一轮重试：{}", reason, error.what());
      return;
    }
    _martingale_plan_event(plan, "bridge_ack", "cancel_pending", side, Json{{"reason", reason}, {"ack", ack.record()}});
    if (!_bridge_ack_success(ack)) {
      state_.message = reason + "，MT5尚未确认撤单，下一轮重试";
      return;
    }
    retire_continuation(plan, side);
    const AccountState fresh = bridge_->read_fresh_state();
    if (!fresh.online || fresh.bridge_session != account.bridge_session || fresh.login != account.login ||
        fresh.server != account.server) {
      state_.message = reason + "，撤单回执已收到，等待同一MT5账户的在线状态确认";
      return;
    }
    const Json fresh_view = _martingale_status(fresh);
    if (!_owned_counts(fresh) || count_of(fresh_view, prefix_of(side) + "_orders") > 0) {
      state_.message = fmt::format("{}，撤单返回成功但仍检测到{}挂单，等待确认后重试", reason, side);
      return;
    }
    // A level that filled while the cancel was on its way keeps the side: its position still
    // needs the take-profit and stop upkeep of a filled side.
    if (count_of(fresh_view, prefix_of(side) + "_positions") > 0) {
      _martingale_plan_event(plan, "broker_confirmed", "cancel_pending", side, Json{{"reason", reason}});
      if (Json* kept = mutable_plan_side(plan, side)) (*kept)["ever_filled"] = true;
      state_.message = fmt::format("{}，已撤销{}剩余挂单；撤单期间已有成交，继续管理该方向持仓", reason, side);
      return;
    }
    _martingale_plan_event(plan, "broker_confirmed", "cancel_pending", side, Json{{"reason", reason}});
    remove_side(plan, side);
    state_.message = fmt::format("{}，已确认撤销{}挂单", reason, side);
    if (refill_allowed()) _schedule_martingale_side_replenishment(side, account, plan);
  }

  // 12.
  if (!state_.martingale_plan.is_object() || plan_side_names(plan).empty()) {
    _end_ladder_and_reanalyse("AI马丁挂单计划已全部失效并确认撤销，立即重新分析");
    _save_runtime_state();
    return;
  }

  // 13. Start grace: a fresh ladder may not show in the snapshot yet.
  if (long_positions + short_positions + long_orders + short_orders == 0 && now - num(plan, "created_at") < 10.0) return;

  // 14. Whole-plan check of plans stored without per-side timing.
  bool per_side_timing = false;
  for (const std::string& side : plan_side_names(plan))
    per_side_timing = per_side_timing || mutable_plan_side(plan, side)->contains("first_fill_deadline");
  const bool unfilled = long_positions + short_positions == 0 && long_orders + short_orders > 0;
  if (!per_side_timing && unfilled) {
    const double deadline = num(plan, "first_fill_deadline");
    const double below = num(plan, "cancel_if_below");
    const double above = num(plan, "cancel_if_above");
    const std::string path = loose::trim(loose::text(loose::member(plan, "expected_path")));
    std::string reason;
    if (!(deadline > 0) || !(below > 0) || !(above > 0) || path.empty()) {
      reason = "旧版挂单计划缺少首层时效、期望走势或失效线";
    } else if (now >= deadline) {
      reason = fmt::format("首层在{}分钟时效内未成交", plan_minutes);
    } else if (bid > 0 && bid <= below) {
      reason = fmt::format("Bid {} 触及AI2下方结构边界 {}", loose::general_text(bid), loose::general_text(below));
      plan["boundary_breach_sides"]["LEGACY"] = Json{{"time", now}, {"reason", reason}};
    } else if (ask > 0 && ask >= above) {
      reason = fmt::format("Ask {} 触及AI2上方结构边界 {}", loose::general_text(ask), loose::general_text(above));
      plan["boundary_breach_sides"]["LEGACY"] = Json{{"time", now}, {"reason", reason}};
    }
    if (!reason.empty() && !session.empty()) {
      std::vector<BridgeAck> acks;
      try {
        for (const std::string& side : plan_side_names(plan)) {
          throw_if_stopping();
          acks.push_back(bridge_->cancel_martingale_pending(session, _martingale_management_request(side)));
        }
      } catch (const OSError& error) {
        state_.message = std::string("挂单计划已失效，但撤单命令失败，下一轮继续重试：") + error.what();
        return;
      }
      const auto refused = std::find_if(acks.begin(), acks.end(), [](const BridgeAck& a) { return !_bridge_ack_success(a); });
      if (!acks.empty() && refused == acks.end()) {
        _end_ladder_and_reanalyse(reason + "，已撤销整组AI马丁挂单并立即重新分析");
        _save_runtime_state();
      } else {
        const std::string detail =
            refused != acks.end() ? _bridge_ack_detail(refused->record(), "MT5未确认撤单") : std::string("MT5未确认撤单");
        state_.message = "挂单计划已失效，正在重试撤销整组挂单：" + detail;
      }
      return;
    }
    if (allow_ai) _maybe_review_ai_martingale_pending(account, plan);
  } else if (unfilled && allow_ai) {
    _maybe_review_ai_martingale_pending(account, plan);
  }

  // 15. Filled sides.
  const bool trailing = config_.get(keys::martingale_ai_trailing_stop_enabled);
  for (const char* side_name : {"LONG", "SHORT"}) {
    const std::string side = side_name;
    if (!mutable_plan_side(plan, side)) continue;
    const std::string p = prefix_of(side);
    const bool is_long = side == "LONG";
    const std::int64_t count = positions_of(side);
    std::int64_t pending = orders_of(side);
    {
      Json& sp = *mutable_plan_side(plan, side);
      if (count > 0) sp["ever_filled"] = true;
      sp["last_observed_positions"] = count;
    }
    if (count == 0) {
      const bool ever = loose::truthy(loose::member(*mutable_plan_side(plan, side), "ever_filled"));
      if (ever && pending > 0 && !session.empty()) {
        try {
          throw_if_stopping();
          const BridgeAck ack = bridge_->cancel_martingale_pending(session, _martingale_management_request(side));
          if (!_bridge_ack_success(ack)) {
            state_.message = side + "已完成但残留挂单尚未确认撤销，下一轮重试";
            continue;
          }
          pending = 0;
        } catch (const OSError& error) {
          state_.message = fmt::format("{}已完成但残留挂单撤销失败，下一轮重试：{}", side, error.what());
          continue;
        }
      }
      if (pending > 0) continue;
      if (exchange && ever && !session.empty() && bridge_->supports(BridgeCapability::kConfirmSideFlat)) {
        try {
          throw_if_stopping();
          const BridgeAck ack = bridge_->confirm_martingale_side_flat(session, side);
          if (!_bridge_ack_success(ack))
            logger_->info("Exchange martingale completed-side ledger reset deferred side={}: {}", side,
                          _bridge_ack_detail(ack.record()));
        } catch (const std::exception& error) {
          logger_->info("Exchange martingale completed-side ledger reset deferred side={}: {}", side, error.what());
        }
      }
      remove_side(plan, side);
      if (ever && refill_allowed() && now < num(plan, "authorization_deadline"))
        _schedule_martingale_side_replenishment(side, account, plan);
      continue;
    }

    // 15.1
    _apply_hybrid_active_total_stop(account, plan, side, status, p);
    Json* sp = mutable_plan_side(plan, side);
    if (!sp) continue;
    // 15.2-5 The target for the actual basket.
    const Json& targets = loose::member(*sp, "target_prices_by_filled_count");
    if (!targets.is_array() || targets.empty()) continue;
    const auto index = std::min<std::int64_t>(count, static_cast<std::int64_t>(targets.size()));
    double target = side_plan_target(*sp, index);
    const double current_price = is_long ? bid : ask;
    const double target_profit = num(*sp, "profit_target");
    const double volume = loose::finite_or(loose::member(status, p + "_volume"), 0.0);
    const double weighted = loose::finite_or(loose::member(status, p + "_weighted_open_price"), 0.0);
    const double tick = num(*sp, "tick_size");
    const double tick_value = num(*sp, "tick_value");
    if (volume > 0 && weighted > 0 && tick > 0 && tick_value > 0) {
      try {
        target = target_price_for_profit(side, {PositionRow{side, weighted, volume}}, target_profit, current_price, tick,
                                         tick_value);
      } catch (const std::exception&) {
      }
    }
    const Json& override_value = loose::member(*sp, "ai4_take_profit_override");
    if (override_value.is_object()) {
      const double price = loose::finite_or(loose::member(override_value, "price"), 0.0);
      const bool same_count = loose::integer_or(loose::member(override_value, "filled_count"), -1) == count;
      const bool profit_side = is_long ? price > current_price : (price > 0 && price < current_price);
      if (same_count && profit_side) {
        target = price;
      } else {
        sp->erase("ai4_take_profit_override");
      }
    }
    target = continuation_target(side, *sp, target);
    // 15.6
    const std::int64_t missing = count_of(status, p + "_missing_tp") + count_of(status, p + "_orders_missing_tp");
    if (bridge_->supports(BridgeCapability::kSyncTakeProfit) && target > 0 && !session.empty() &&
        (missing > 0 || std::fabs(target - num(*sp, "last_synced_tp")) > 1e-9))
      _schedule_martingale_tp_sync(account, side, *sp, target);
    // 15.7
    if (allow_ai) _schedule_martingale_continuation(account, plan, side, status, target);
    sp = mutable_plan_side(plan, side);
    if (!sp) continue;
    // 15.8
    const double profit = loose::finite_or(loose::member(status, p + "_profit"), 0.0);
    if (profit < 0) {
      const double since = num(*sp, "floating_loss_since");
      if (!(since > 0) || since > now) (*sp)["floating_loss_since"] = now;
    } else {
      sp->erase("floating_loss_since");
    }
    // 15.9
    if (trailing && target_profit > 0 && !session.empty() && !exchange) {
      double candidate = 0.0;
      if (profit >= 0.5 * target_profit && current_price > 0) {
        candidate = _martingale_rule_stop_candidate(side, status, *sp);
        sp = mutable_plan_side(plan, side);
        if (sp && candidate > 0 && now - num(*sp, "last_stop_sync_at") >= 30.0) {
          (*sp)["last_stop_sync_at"] = now;
          if (bridge_->supports(BridgeCapability::kSyncStopLoss)) {
            try {
              throw_if_stopping();
              const BridgeAck ack = bridge_->sync_martingale_stop_loss(
                  session, stop_loss_command(_martingale_management_request(side), trading_symbol(), candidate));
              if (_bridge_ack_success(ack)) {
                if (Json* now_side = mutable_plan_side(plan, side)) _record_martingale_active_stop(side, *now_side, candidate, &status);
                logger_->info("Martingale {} rule stop tightened to {} after {:.2f} profit", side,
                              loose::number_text(candidate), profit);
              }
            } catch (const Error& error) {
              logger_->info("Martingale {} rule stop tightening deferred: {}", side, error.what());
            }
          }
        }
      }
      _maybe_review_martingale_stop(account, plan, side, status, candidate, allow_ai);
      sp = mutable_plan_side(plan, side);
      if (!sp) continue;
    }
    // 15.10 Target close.
    const bool reached = profit >= target_profit || (current_price > 0 && (is_long ? current_price >= target : current_price <= target));
    if (!reached || session.empty()) continue;
    BridgeAck ack;
    try {
      throw_if_stopping();
      ack = bridge_->close_martingale_side(session, _martingale_management_request(side));
    } catch (const OSError& error) {
      state_.message = fmt::format("{}达到预计算盈利目标，但平仓撤单命令失败；下一轮继续重试：{}", side, error.what());
      continue;
    }
    if (_bridge_ack_success(ack)) {
      remove_side(plan, side);
      state_.message = fmt::format("{}已达到成交{}层对应目标价{}，已平掉该方向全部AI马丁持仓并撤销该方向挂单", side, count,
                                   loose::number_text(target));
      if (refill_allowed() && now < num(plan, "authorization_deadline"))
        _schedule_martingale_side_replenishment(side, account, plan);
    } else {
      state_.message = fmt::format("{}达到目标，但MT5尚未确认平仓撤单：{}", side, _bridge_ack_detail(ack.record(), "MT5未确认平仓撤单"));
    }
  }

  // 16.
  if (plan_side_names(plan).empty() && empty_container(plan, "replenishing_sides") && empty_container(plan, "side_retry_at")) {
    state_.martingale_plan = nullptr;
    state_.trading_until.reset();
    if (state_.mode != MODE_CLOSING && state_.mode != MODE_WAITING_EXIT) {
      state_.mode = std::string(state_.smart_enabled ? MODE_ANALYZING : MODE_IDLE);
      if (state_.smart_enabled) state_.next_analysis_at = 0.0;
    }
  }
}

}  // namespace brightloom::martingale

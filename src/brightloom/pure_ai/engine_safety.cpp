/*
 * Decides whether a safety-locked engine may trade again, by comparing the account totals in a
 * bridge snapshot with the items attributed to the trader. One matching position or order is taken
 * back under management, an entirely empty account clears the lock, and other combinations keep it
 * with a message saying what remains. The order case rebuilds a pending record from broker fields,
 * using the last plan where those are absent. Results go into the shared engine state, and saving
 * follows the state change so that the stored record matches it.
 */
#include "brightloom/pure_ai/engine.h"

#include <algorithm>
#include <cmath>

#include "brightloom/pure_ai/engine_internal.h"
#include "brightloom/pure_ai/validation.h"

namespace brightloom::pure_ai {

using engine_detail::first_of;

namespace {

// An absent or unreadable figure counts as 0. If the account then reports 1 position while this
// yields 0, the totals disagree and the lock stays.
std::int64_t count(const Json& pure, const char* key) { return loose::integer_or(loose::member(pure, key), 0); }

}  // namespace

// ---- Safety lock -------------------------------------------------------------------------------------------

std::pair<bool, std::string> PureAIEngine::_reconcile_safety_lock(const AccountState& account) {
  if (!status().safety_locked) return {false, "未锁定"};
  // Publishes why the lock remains. The state is saved only when mode or message differs, so
  // repeated checks with the same result do not write the same record again.
  auto show = [&](const std::string& message) {
    bool changed = false;
    set_state([&](PureAIState& s) {
      if (s.mode != "SAFETY_LOCK" || s.message != message) {
        s.mode = "SAFETY_LOCK";
        s.message = message;
        changed = true;
      }
    });
    if (changed) _save();
  };
  // Offline counts prove nothing about the account, so this exit comes before either the recovery
  // or the empty-account branch can act on them.
  if (!account.online) {
    show("安全锁定：MT5桥接离线，无法确认仓位与挂单是否已清空");
    return {false, "MT5桥接离线，无法完成安全复核"};
  }
  // The hybrid executor owns only the hybrid part of the trader's items.
  const Json pure = hybrid_ ? _hybrid_pure_state(account) : _pure_state(account);
  const auto positions = count(pure, "positions");
  const auto orders = count(pure, "orders");
  // Equal totals mean that nothing on the account belongs to someone else, and the sum of 1 leaves
  // a single item to adopt. With 1 trader position and 1 foreign order, account.orders is 1
  // against orders 0, so the lock holds.
  if (account.positions == positions && account.orders == orders && positions + orders == 1) {
    if (orders == 1) {
      // Saving is deferred with false, because the shared tail below clears the lock and saves
      // once for both the order and the position case.
      _recover_pending_from_mt5(pure, false, hybrid_ ? "hybrid" : "");
    } else {
      // The opening time is read before set_state, so the closure only assigns values that are
      // already known.
      const double opened = _mt5_position_time(pure);
      set_state([&](PureAIState& s) {
        s.position_opened_at = opened;
        s.pending = nullptr;
        s.mode = "POSITION_OPEN";
        s.message = "已从MT5恢复交易员模式持仓管理";
        s.next_analysis_at = 0.0;
      });
    }
    set_state([](PureAIState& s) { s.safety_locked = false; });
    _save();
    logger_->warn("Recovered bridge-identified pure AI trade and cleared stale safety lock");
    return {true, "已恢复交易员模式交易状态"};
  }
  // Both views must be empty: a trader item missing from the account totals, or an account item
  // not attributed to the trader, is enough to keep the lock.
  if (account.positions == 0 && account.orders == 0 && positions == 0 && orders == 0) {
    const std::string retry = std::to_string(_safety_retry_minutes());
    set_state([&](PureAIState& s) {
      s.safety_locked = false;
      // Remnants of the earlier trade are dropped together with the lock; otherwise the engine
      // would resume with a pending order or an opening time for something the broker no longer
      // holds.
      s.pending = nullptr;
      s.position_opened_at.reset();
      s.mode = s.enabled ? "ANALYZING" : "IDLE";
      s.next_analysis_at = 0.0;
      s.message = s.enabled ? retry + "分钟安全暂停结束，自检确认MT5账户可交易，正在自动重新分析" : "安全自检通过：MT5仓位与挂单均为0";
    });
    logger_->info("Pure AI safety lock auto-cleared after flat-account verification");
    _save();
    return {true, "安全锁定已自动解除"};
  }
  std::vector<std::string> parts;
  // Account totals and the trader's share are listed separately. With 2 positions of which 1 is
  // the trader's, the message names both figures, so the user can see that another item also has
  // to go.
  if (account.positions) parts.push_back("MT5仍有" + std::to_string(account.positions) + "个仓位");
  if (account.orders) parts.push_back("MT5仍有" + std::to_string(account.orders) + "个挂单");
  if (positions) parts.push_back("其中交易员模式仓位" + std::to_string(positions) + "个");
  if (orders) parts.push_back("其中交易员模式挂单" + std::to_string(orders) + "个");
  std::string reason;
  for (const auto& part : parts) reason += (reason.empty() ? "" : "，") + part;
  if (reason.empty()) reason = "账户状态尚未确认";
  show("安全锁定未解除：" + reason + "。清空后保持桥接在线，程序会自动复核");
  return {false, reason};
}

// Rebuilds plan and pending record from a broker order. With save false the caller must save
// afterwards, since the state has already changed and the lock is already cleared here.
void PureAIEngine::_recover_pending_from_mt5(const Json& pure, bool save, const std::string& strategy_origin) {
  const double at = now();
  // Starting from the last plan keeps fields the broker does not report, such as the reason or the
  // invalidation band; the trade levels are overwritten below.
  Json plan = status().last_plan.is_object() ? status().last_plan : Json::object();
  const std::string order_type = loose::upper(loose::text(loose::member(pure, "order_type")));
  // LIMIT is tested first, so an order type containing both words becomes LIMIT. Without either
  // word the earlier plan decides, and LIMIT is the last resort.
  std::string entry_type = order_type.find("LIMIT") != std::string::npos  ? "LIMIT"
                           : order_type.find("STOP") != std::string::npos ? "STOP_MARKET"
                                                                          : loose::text(loose::member(plan, "entry_type"));
  if (entry_type.empty()) entry_type = "LIMIT";
  const std::string side = loose::text(first_of({loose::member(pure, "side"), loose::member(plan, "side")}));
  const Json entry = first_of({loose::member(pure, "order_price"), loose::member(plan, "entry_price"),
                               loose::member(plan, "trigger_price")});
  plan["action"] = side == "LONG" ? "PLAN_LONG" : "PLAN_SHORT";
  plan["side"] = side;
  plan["entry_type"] = entry_type;
  plan["entry_price"] = entry.is_null() ? Json(0) : entry;
  // A stop entry carries its price in two fields, and both are set to the broker's figure so that
  // an old trigger from the last plan cannot survive.
  if (entry_type == "STOP_MARKET") plan["trigger_price"] = plan["entry_price"];
  const Json stop = first_of({loose::member(pure, "stop_loss"), loose::member(plan, "stop_price")});
  plan["stop_price"] = stop.is_null() ? Json(0) : stop;
  const Json take = first_of({loose::member(pure, "take_profit"), loose::member(plan, "take_profit_price")});
  plan["take_profit_price"] = take.is_null() ? Json(0) : take;
  if (!loose::truthy(loose::member(plan, "reason"))) plan["reason"] = "从MT5桥接恢复现有交易员模式挂单";
  // The wait is held within 1 to 10 minutes: 45 becomes 10, 0 becomes 1, and a plan with neither
  // field gets 10.
  const std::int64_t wait_minutes = std::clamp<std::int64_t>(
      loose::integer_or(first_of({loose::member(plan, "expires_minutes"), loose::member(plan, "wait_minutes")}), 10), 1, 10);

  Mt5TimestampOptions stamp_options;
  stamp_options.broker_time = loose::member(pure, "broker_time");
  stamp_options.utc_time = loose::member(pure, "utc_time");
  stamp_options.now = at;
  stamp_options.clock = &clock_;
  const double setup = normalize_mt5_timestamp(loose::member(pure, "order_time"), stamp_options);

  const double expiration = loose::finite_or(loose::member(pure, "order_expiration"), 0.0);
  std::optional<double> broker_expiry;
  // Without a broker expiration the order lives for its planned wait from setup: setup 1000 and 7
  // minutes give 1420.
  double expiry = setup + wait_minutes * 60.0;
  if (expiration > 0) {
    double offset = 0.0;
    const double broker_time = loose::finite_or(loose::member(pure, "broker_time"), 0.0);
    const double utc_time = loose::finite_or(loose::member(pure, "utc_time"), 0.0);
    // Both clocks must be present and at most 14 hours (50400 s) apart for their difference to
    // count as the server offset. Broker time 10800 s ahead of UTC moves the expiration back by
    // three hours.
    if (broker_time > 0 && utc_time > 0 && std::fabs(broker_time - utc_time) <= 50400.0) {
      offset = broker_time - utc_time;
    } else {
      // Without usable clocks the offset is inferred from an order time lying in the future. A
      // lead of 10790 s rounds to 3 hours and misses it by 10 s, within the 900 s tolerance, so
      // the offset becomes 10800. A lead of 5400 s rounds to 2 hours but misses by 1800 s, and the
      // offset stays 0.
      const double lead = loose::finite_or(loose::member(pure, "order_time"), 0.0) - at;
      if (lead > 60.0) {
        const double hours = std::round(lead / 3600.0);
        if (hours >= 1 && hours <= 14 && std::fabs(lead - hours * 3600.0) <= 900.0) offset = hours * 3600.0;
      }
    }
    // The broker's own expiry is kept uncapped beside the working one. With setup 1000 and a
    // broker expiry of 4600, the record holds 4600 here while expires_at is cut to 1600.
    broker_expiry = expiration - offset;
    expiry = *broker_expiry;
  }
  // A rebuilt order is never trusted for more than ten minutes past its setup.
  expiry = std::min(expiry, setup + 600.0);
  const bool hybrid = loose::lower(loose::trim(strategy_origin)) == "hybrid";
  // A hybrid order is next reviewed after its planned wait, for example 7 minutes, while other
  // recovered orders are looked at again after one minute.
  const double review_minutes = hybrid ? std::min<double>(15.0, static_cast<double>(wait_minutes)) : 1.0;

  Json guard = nullptr;
  const Json& invalidation = loose::member(plan, "pending_invalidation");
  if (invalidation.is_object() && invalidation.contains("cancel_if_below") && invalidation.contains("cancel_if_above")) {
    try {
      // NAN stands for an unreadable number, so the finite check below skips the guard instead of
      // building one around a made-up zero.
      const double below = loose::finite_or(invalidation["cancel_if_below"], NAN);
      const double above = loose::finite_or(invalidation["cancel_if_above"], NAN);
      const double entry_value = loose::finite_or(plan["entry_price"], NAN);
      if (std::isfinite(below) && std::isfinite(above) && std::isfinite(entry_value)) {
        // The midpoint of the band serves as the reference price: limits of 2300 and 2320 give
        // 2310.
        guard = normalize_pending_guard(plan, decimal::from_double((below + above) / 2.0),
                                        decimal::from_double(entry_value));
      }
    } catch (const std::exception&) {
      guard = nullptr;  // a refused or unreadable band leaves the order without one
    }
  }
  // An empty origin leaves whatever the last plan already carried.
  if (!strategy_origin.empty()) plan["strategy_origin"] = strategy_origin;
  const Json ticket = loose::member(pure, "order_ticket");
  Json pending = Json::object();
  pending["submitted_at"] = setup;
  pending["expires_at"] = expiry;
  pending["hard_expires_at"] = expiry;
  pending["broker_expiry_at"] = broker_expiry ? Json(*broker_expiry) : Json(nullptr);
  pending["next_review_at"] = at + review_minutes * 60.0;
  pending["ticket"] = ticket;
  pending["extension_count"] = 0;
  pending["plan"] = plan;
  pending["pending_guard"] = guard;
  pending["recovered_from_mt5"] = true;
  pending["hybrid"] = hybrid;
  {
    // One lock covers the whole switch to ENTRY_PENDING, so readers of the state cannot see the
    // new pending order with the old mode or the old plan. Logging and saving wait until it is
    // released.
    std::lock_guard state_guard(state_mutex_);
    state_.last_plan = plan;
    state_.pending = pending;
    state_.safety_locked = false;
    state_.mode = "ENTRY_PENDING";
    state_.message = "已从MT5恢复交易员模式挂单 #" + loose::text(ticket) + "，继续按原计划管理";
    // The next analysis falls on the same moment as the first review of the recovered order.
    state_.next_analysis_at = pending["next_review_at"].get<double>();
    _flat_confirmations = 0;
    _session_has_analysis = true;
  }
  _log("orders", Json{{"event", "pending_recovered_from_mt5"}, {"pure_ai", pure}, {"plan", plan}});
  if (save) _save();
}

}  // namespace brightloom::pure_ai

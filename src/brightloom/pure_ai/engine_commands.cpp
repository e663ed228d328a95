/*
 * Carries the trader's commands to MT5 and applies the rules around them: settings refusals, lost
 * acknowledgements, readiness, order flow and exits. _command_for_origin tags a command and passes
 * it to _command, which throws, answers with a refusal of its own or sends it over bridge_. When a
 * placing command times out, _judge_place_timeout decides from fresh account snapshots what became
 * of it. For an open position, _apply_position_rules asks _adaptive_exit_signal first, then moves
 * the stop through _command or closes. Uses of lifecycle_ here hold journal_mutex_, and changes to
 * the visible state go through set_state.
 */
#include "brightloom/pure_ai/engine.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "brightloom/base/error_details.h"
#include "brightloom/base/errors.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/market/trader_volatility.h"
#include "brightloom/platform/processes.h"
#include "brightloom/pure_ai/engine_internal.h"
#include "brightloom/pure_ai/engine_pending_internal.h"
#include "brightloom/pure_ai/order_policy.h"
#include "brightloom/runtime/scope.h"
#include "brightloom/trading/trade_lifecycle_exit.h"

namespace brightloom::pure_ai {
namespace fs = std::filesystem;

using engine_detail::first_of;

namespace {

// Reads a counter from an ownership block; a missing or unreadable one counts as 0.
std::int64_t count(const Json& pure, const char* key) { return loose::integer_or(loose::member(pure, key), 0); }

}  // namespace

// ---- Commands and gates ----------------------------------------------------------------------------------

BridgeAck PureAIEngine::_command(const std::string& command, const AccountState& account, Json arguments) {
  if (!arguments.is_object()) arguments = Json::object();
  // The caller may attach the budget settings its lots were computed with. The key is internal, so
  // it is taken out before the arguments go to the bridge.
  std::optional<Json> expected;
  if (arguments.contains("_entry_budget_settings")) {
    expected = arguments["_entry_budget_settings"];
    arguments.erase("_entry_budget_settings");
  }
  // A trader entry is a command starting with "pure_ai_place" whose origin is not "hybrid", on an
  // engine that is not hybrid. "pure_ai_modify", for one, skips the entry checks below.
  const bool trader_entry = command.rfind("pure_ai_place", 0) == 0 &&
                            loose::lower(loose::trim(loose::text(loose::member(arguments, "strategy_origin")))) != "hybrid" &&
                            !hybrid_;
  const bool analysis_only = config_->get(keys::analysis_only);
  // A settings refusal, so layers already at the broker are kept and tracked instead of rolled
  // back with commands that analysis-only would refuse as well.
  if (analysis_only && trader_entry) throw EntryTypeDisabled("只看分析模式已开启，未提交等待中的计划");
  // Reached in analysis-only mode by whatever is not a trader entry, such as a stop change; the
  // different exception type keeps it apart from a settings refusal.
  if (analysis_only) throw RuntimeError("只看分析模式禁止执行MT5交易命令");
  if (trader_entry) {
    const std::string reason = _entry_disabled_reason(loose::text_or(loose::member(arguments, "entry_type"), "MARKET"));
    if (!reason.empty()) throw EntryTypeDisabled(reason);
    const Json current = _entry_budget_settings();
    // The settings are read again just before sending, so a plan sized under older ones is
    // refused. Without an attached copy the current value is compared with itself and passes.
    if ((expected ? *expected : current) != current) {
      throw EntryTypeDisabled("仓位预算设置已变化，未提交旧手数计划；下一轮按新设置计算");
    }
  }
  // A stopped engine answers with a failed acknowledgement rather than an exception, so callers
  // take their usual refusal path. A running user safe close is exempt, or stopping the engine
  // would also block that close.
  if (stop_source_.stop_requested() && !engine_detail::UserSafeClose::running()) {
    logger_->info("Pure AI {} not sent: the engine was stopped", command);
    return normalize_mt5_ack(
        Json{{"success", false}, {"error", "engine_stopped"}, {"retcode_description", "交易已停止，命令未发送"}}, command);
  }
  return bridge_->execute(command, account.bridge_session, arguments);
}

BridgeAck PureAIEngine::_command_for_origin(const std::string& command, const AccountState& account,
                                            std::string_view strategy_origin, Json arguments) {
  if (!arguments.is_object()) arguments = Json::object();
  // A given origin replaces one already in the arguments; an empty origin leaves them untouched.
  if (!strategy_origin.empty()) arguments["strategy_origin"] = std::string(strategy_origin);
  return _command(command, account, std::move(arguments));
}

std::string PureAIEngine::_ack_error(const BridgeAck& ack) { return ack.reason("MT5桥接拒绝命令"); }

BridgeAck PureAIEngine::_judge_place_timeout(const TimeoutError& timeout, const AccountState& account, double sent_at,
                                             std::string_view origin, std::int64_t items_before, const Json& pure_before) {
  // Published after the command was written: only such a snapshot can show that it was not placed.
  const auto newer = [&](const AccountState& fresh) {
    if (!fresh.online) return false;
    // The timestamp is compared with the send time cut to whole seconds and must be strictly
    // later: sent at 100.7, a snapshot stamped 100 does not count and 101 does. Without a
    // timestamp the heartbeat revision, divided down from nanoseconds, takes its place.
    if (fresh.timestamp > 0) return static_cast<double>(fresh.timestamp) > std::floor(sent_at);
    return static_cast<double>(fresh.heartbeat_revision) / 1e9 > sent_at;
  };
  const auto items = [](const Json& owned) {
    // Each count is floored at 0 on its own, so a negative one cannot hide an item of the other
    // kind.
    return std::max<std::int64_t>(0, count(owned, "positions")) + std::max<std::int64_t>(0, count(owned, "orders"));
  };
  const std::string what = timeout.what();
  AccountState fresh = bridge_->read_fresh_state();
  // Polls every half second until a newer snapshot arrives or the heartbeat timeout is used up.
  // The total adds up the pauses and leaves out the time spent reading.
  for (double waited = 0.0; !newer(fresh) && waited < Mt5Bridge::COMMAND_HEARTBEAT_TIMEOUT; waited += 0.5) {
    pause(0.5);
    fresh = bridge_->read_fresh_state();
  }
  const bool same_login = fresh.login == account.login && fresh.server == account.server;
  const bool hybrid = loose::lower(loose::trim(origin)) == "hybrid";
  const Json owned = _state_for_origin(fresh, origin);
  // The hybrid part must carry its counts to prove an order; the trader block reads missing ones as 0.
  const bool readable = !hybrid || pending_detail::usable_owned(owned);
  // More positions plus orders than before the send is taken as proof of the placement: with 1
  // before, one position and two orders now make 3. The account must match, since another
  // account's items prove nothing.
  if (fresh.online && pending_detail::same_account(account, fresh) && readable && items(owned) > items_before) {
    Json pure = _pure_state(fresh);
    // A hybrid caller looks for its counts under "hybrid", so the block that proved the order is
    // put there.
    if (hybrid) pure["hybrid"] = owned;
    return BridgeAck(Json{{"success", true},
                          {"error", ""},
                          {"confirmed_by", "fresh_snapshot_after_timeout"},
                          {"timeout_error", what},
                          {"pure_ai", pure}});
  }
  // A newer snapshot that failed the test above hands the timeout back to the caller, as does one
  // from another login or server. The same login and server failing the fuller account match
  // settles nothing and goes on to reconciliation.
  if (newer(fresh) && (!same_login || pending_detail::same_account(account, fresh))) throw timeout;
  _log("orders", Json{{"event", "entry_unconfirmed_after_timeout"}, {"timeout_error", what},
                      {"strategy_origin", std::string(origin)}});
  // Neither placement nor refusal is proven here. The acknowledgement says success but carries
  // requires_reconcile, and its counts are those from before the send, so callers must not read
  // them as the result.
  return BridgeAck(Json{{"success", true},
                        {"error", ""},
                        {"requires_reconcile", true},
                        {"submission_state", "ACCEPTED_RECONCILE"},
                        {"confirmed_by", "unconfirmed_after_timeout"},
                        {"timeout_error", what},
                        {"pure_ai", pure_before}});
}

Json PureAIEngine::_entry_budget_settings() const {
  // The list is compared whole in _command, so both sides must come from this function with the
  // keys in the same order. A key added here makes a change to that setting refuse plans already
  // sized.
  Json out = Json::array();
  for (std::string_view key : {keys::pure_ai_sizing_mode.name, keys::pure_ai_fixed_volume.name,
                                keys::pure_ai_max_risk_pct.name, keys::pure_ai_absolute_max_risk_pct.name,
                                keys::pure_ai_auto_budget_mode.name, keys::pure_ai_risk_amount.name,
                                keys::pure_ai_risk_scope.name}) {
    out.push_back(config_->text(key));
  }
  return out;
}

std::string PureAIEngine::_entry_disabled_reason(const std::string& entry_type) {
  if (hybrid_) return {};
  const std::string kind = loose::upper(loose::trim(entry_type));
  bool high = false;
  // Volatility matters to the stop kinds alone here; for other entry types the market is not read
  // and high stays false.
  if (kind == "STOP" || kind == "STOP_LIMIT" || kind == "STOP_MARKET") {
    try {
      if (auto market = bridge_->read_market(config_->get(keys::trading_symbol), 0.0)) {
        high = execution_volatility(*market, now()).high_volatility;
      }
    } catch (const std::exception&) {
      high = false;  // an unreadable market is not high volatility
    }
  }
  return disabled_entry_reason(*config_, entry_type, high);
}

bool PureAIEngine::_entry_settings_wait(const std::string& entry_type, const std::string& reason) {
  if (hybrid_) return false;
  // A reason passed in is used as it is; otherwise the settings are asked. Empty text means the
  // entry is allowed, and the state stays untouched.
  const std::string text = reason.empty() ? _entry_disabled_reason(entry_type) : reason;
  if (text.empty()) return false;
  const double at = now() + 60.0;
  // Clears the scalp trigger along with setting the wait, so a trigger armed under the refused
  // plan does not outlive it. Analysis is due again 60 seconds later.
  set_state([&](PureAIState& s) {
    s.scalp_trigger = nullptr;
    s.mode = "SETTINGS_WAIT";
    s.message = text;
    s.next_analysis_at = at;
  });
  _log("orders", Json{{"event", "entry_disabled_by_settings"}, {"entry_type", entry_type}, {"reason", text}});
  _save();
  return true;
}

bool PureAIEngine::_multi_enabled() const { return config_->get(keys::pure_ai_multi_position_enabled); }

int PureAIEngine::_max_positions() const {
  // Held to 1..5: a setting of 0 gives 1 and 9 gives 5.
  return static_cast<int>(std::clamp<std::int64_t>(config_->get(keys::pure_ai_max_positions), 1, 5));
}

Json PureAIEngine::_execution_readiness(const AccountState& account, const Json& pure, const Json& market) const {
  const double bid = loose::finite_or(loose::member(market, "bid"), 0.0);
  const double ask = loose::finite_or(loose::member(market, "ask"), 0.0);
  const Json& age = loose::member(market, "quote_age_seconds");
  // A missing quote age counts as 999 seconds and so fails the 5 second limit; a crossed quote,
  // with ask below bid, fails too.
  const bool quote_ready = bid > 0 && ask >= bid && loose::finite_or(age.is_null() ? Json(999) : age, 999.0) <= 5.0;
  const bool bridge_ready = account.online && !loose::trim(account.bridge_session).empty();
  const auto positions = count(pure, "positions");
  const auto orders = count(pure, "orders");
  // Flat means the whole account: one manual position makes account.positions 1 against 0 of the
  // engine's own, and the status becomes NOT_READY.
  const bool clean = account.positions == positions && account.orders == orders && positions == 0 && orders == 0;
  Json out = Json::object();
  out["status"] = bridge_ready && clean && quote_ready ? "VERIFIED_FLAT_READY" : "NOT_READY";
  out["verified_by"] = "MT5 bridge and deterministic controller";
  out["verified_at_epoch"] = static_cast<std::int64_t>(now());
  out["bridge_online"] = account.online;
  out["bridge_session_present"] = !loose::trim(account.bridge_session).empty();
  out["account_snapshot_timestamp"] = account.timestamp;
  out["account_positions"] = account.positions;
  out["account_active_orders"] = account.orders;
  out["pure_ai_positions"] = positions;
  out["pure_ai_active_orders"] = orders;
  out["quote_ready"] = quote_ready;
  out["bid"] = bid;
  out["ask"] = ask;
  out["controller_submits_broker_side_stop_and_take_profit"] = true;
  out["controller_rechecks_live_quote_account_exposure_and_broker_rules_before_submission"] = true;
  out["terminal_order_history_required_for_new_plan"] = false;
  out["instruction"] =
      "This is runtime authority. Do not claim account, active-order, protection, or lifecycle data is missing when "
      "status is VERIFIED_FLAT_READY. AI analyzes market and returns a plan; the controller owns final submission and "
      "protection verification.";
  return out;
}

Json PureAIEngine::_safe_delta(const BrokerMarketSnapshot& market) {
  const auto feed = delta();
  // Having no matching feed is reported without an "error" key, unlike a failed enrich below,
  // whose error text _flow_issue can show.
  if (!feed || feed->symbol() == UNAVAILABLE_DELTA_SYMBOL) {
    return Json{{"source", "External order flow"},
                {"available", false},
                {"symbol", nullptr},
                {"usage", "no_compatible_delta_symbol_mt5_prices_only"}};
  }
  try {
    return feed->enrich(market);
  } catch (const std::exception& error) {
    return Json{{"source", loose::member(order_flow_context(config_->get(keys::trading_symbol)), "source")},
                {"available", false},
                {"error", error.what()},
                {"usage", "no_delta_fallback_mt5_prices_only"}};
  }
}

std::string PureAIEngine::_flow_issue(const Json& flow, std::string_view profile_key) {
  // A flow without an "available" key is not refused here; its bars decide below. A key that is
  // present but falsy ends the check at once.
  if (!flow.is_object() || (flow.contains("available") && !loose::truthy(flow["available"]))) {
    return loose::text_or(loose::member(flow, "error"), "实时订单流连接中断");
  }
  std::vector<const char*> frames;
  if (profile_key == "scalp") {
    frames = {"m1", "m5"};
  } else if (profile_key == "short") {
    frames = {"m5", "m15"};
  } else if (profile_key == "swing") {
    frames = {"m15", "h1"};
  } else if (profile_key == "position") {
    frames = {"h1"};
  } else {
    frames = {"m5"};
  }
  std::string missing;
  for (const char* frame : frames) {
    const Json& bars = loose::member(loose::member(loose::member(flow, "timeframes"), frame), "bars");
    // Every frame of the profile needs at least one bar. For swing, bars on m15 but none on h1
    // report "h1"; with both empty the text ends in "m15,h1".
    if (!bars.is_array() || bars.empty()) missing += (missing.empty() ? "" : ",") + std::string(frame);
  }
  return missing.empty() ? std::string() : "实时订单流缺少时间框架：" + missing;
}

std::optional<Json> PureAIEngine::_adaptive_exit_signal(const Json& pure, const std::string& profile_key) {
  try {
    // The journal lock is held to the end, across the market read too, so the active lifecycle
    // stays the same between reading its profile and asking for the signal.
    std::lock_guard journal(journal_mutex_);
    const auto active = lifecycle_->active();
    std::string profile = active ? loose::text(loose::member(*active, "profile")) : "";
    // The profile recorded with the active lifecycle comes before the caller's key, so changing
    // the setting while a position is open does not change its exit frame.
    if (profile.empty()) profile = profile_key;
    const auto market = bridge_->read_market(config_->get(keys::trading_symbol), 0.0);
    BrokerMarketSnapshot snapshot = market ? *market : BrokerMarketSnapshot{};
    const Timeframe frame = profile == "scalp" ? Timeframe::kM1 : profile == "swing" ? Timeframe::kM15
                            : profile == "position"                 ? Timeframe::kH1
                                                                    : Timeframe::kM5;
    const BarSeries& bars = snapshot.bars(frame);
    // Sixteen bars are enough for 14 averaged ranges that each have a previous close, with one to
    // spare for a skipped bar.
    const std::size_t start = bars.size() > 16 ? bars.size() - 16 : 0;
    std::vector<double> ranges;
    std::optional<double> previous_close;
    for (std::size_t i = start; i < bars.size(); ++i) {
      const Bar& bar = bars[i];
      if (!std::isfinite(bar.high) || !std::isfinite(bar.low) || !std::isfinite(bar.close)) continue;
      double range = bar.high - bar.low;
      if (previous_close) {
        // The range also covers a gap from the last close: high 10, low 8 and previous close 7
        // give the largest of 2, 3 and 1, which is 3. The first bar has no previous close and uses
        // high minus low.
        range = std::max({range, std::fabs(bar.high - *previous_close), std::fabs(bar.low - *previous_close)});
      }
      ranges.push_back(range);
      previous_close = bar.close;
    }
    double atr = 0.0;
    if (!ranges.empty()) {
      // A plain mean of the last 14 ranges, or of however many there are; with none the ATR stays
      // 0.
      const std::size_t from = ranges.size() > 14 ? ranges.size() - 14 : 0;
      for (std::size_t i = from; i < ranges.size(); ++i) atr += ranges[i];
      atr /= static_cast<double>(ranges.size() - from);
    }
    const double bid = loose::finite_or(snapshot.field("bid"), 0.0);
    const double ask = loose::finite_or(snapshot.field("ask"), 0.0);
    const bool long_side = loose::upper_text(loose::member(pure, "side")) == "LONG";
    // A long is closed at the bid and a short at the ask, so progress is measured at the price the
    // exit would get. Without a live quote the position's own current price is used.
    double price = long_side ? bid : ask;
    if (!(price > 0)) price = loose::finite_or(loose::member(pure, "current_price"), 0.0);
    const SymbolRules rules = SymbolRules::from_json(snapshot.field("symbol_rules"));
    AdaptiveExitInputs inputs;
    inputs.profile = profile;
    inputs.current_price = price;
    inputs.take_profit = loose::finite_or(loose::member(pure, "take_profit"), 0.0);
    inputs.atr = atr;
    inputs.spread = std::fabs(ask - bid);
    inputs.tick_size = rules.tick_size > 0 ? rules.tick_size : rules.point;
    inputs.recent_ranges.assign(ranges.size() > 10 ? ranges.end() - 10 : ranges.begin(), ranges.end());
    inputs.current_stop = loose::finite_or(loose::member(pure, "stop_loss"), 0.0);
    // The broker gives this distance in points: 20 points of 0.01 make a price distance of 0.2.
    inputs.minimum_stop_distance = rules.stops_level_points * rules.point;
    if (auto profit = loose::number(loose::member(pure, "floating_profit"))) inputs.net_profit = *profit;
    inputs.now = now();
    return lifecycle_->adaptive_exit_signal(inputs);
  } catch (const std::exception& error) {
    logger_->debug("Adaptive position exit check skipped: {}", explain_error(error, "MT5盈利保护"));
    // A failed check counts as no signal, so _apply_position_rules still goes on to the holding
    // time limit.
    return std::nullopt;
  }
}

bool PureAIEngine::_apply_position_rules(const AccountState& account, const Json& pure) {
  const double price = loose::finite_or(first_of({loose::member(pure, "current_price"), loose::member(pure, "entry_price")}), 0.0);
  {
    // The inner scope releases the journal before _adaptive_exit_signal takes the same mutex.
    std::lock_guard journal(journal_mutex_);
    lifecycle_->observe_price(price, now(), false);
  }
  const Json profile = _profile();
  const std::string profile_key = loose::text(profile["key"]);
  if (auto signal = _adaptive_exit_signal(pure, profile_key)) {
    // An empty action reads as MARKET_CLOSE, and whatever is not MOVE_STOP ends in a close below.
    const std::string action = loose::text_or(Json(loose::upper_text((*signal)["action"])), "MARKET_CLOSE");
    if (action == "MOVE_STOP") {
      const Json new_stop = (*signal)["new_stop_price"];
      const std::string command = count(pure, "positions") > 1 ? "pure_ai_modify_all" : "pure_ai_modify";
      // The existing take profit is sent along with the new stop, so the modification keeps the
      // target.
      const BridgeAck ack = _command(command, account,
                                     Json{{"ticket", loose::integer_or(loose::member(pure, "position_ticket"), 0)},
                                          {"symbol", config_->get(keys::trading_symbol)},
                                          {"stop_loss", loose::finite_or(new_stop, 0.0)},
                                          {"take_profit", loose::finite_or(loose::member(pure, "take_profit"), 0.0)}});
      // Throwing here comes before profit_lock_applied, so the journal does not record a stop the
      // broker refused.
      if (!ack.success()) throw RuntimeError("自适应盈利保护止损修改失败，原保护保持不变：" + _ack_error(ack));
      {
        std::lock_guard journal(journal_mutex_);
        lifecycle_->profit_lock_applied(loose::finite_or(new_stop, 0.0),
                                        loose::finite_or((*signal)["progress_pct"], 0.0));
      }
      _log("orders", Json{{"event", "adaptive_profit_stop_moved"}, {"signal", *signal}, {"ack", ack.record()}});
      const std::string message = "已按" + loose::text(profile["name"]) + "持仓进度将止损移入盈利区 " +
                                  loose::text(new_stop) + "，原止盈保持不变";
      set_state([&](PureAIState& s) { s.message = message; });
      _save();
      return true;
    }
    _log("orders", Json{{"event", "adaptive_rule_exit"}, {"signal", *signal}});
    {
      // The signal is journaled before the close begins, while the lifecycle it belongs to is
      // still the open one.
      std::lock_guard journal(journal_mutex_);
      lifecycle_->exit_signal_observed(*signal);
    }
    safe_close(false, loose::text_or((*signal)["reason"], "adaptive_rule_exit"));
    return true;
  }
  const std::optional<double> opened = status().position_opened_at;
  // Without a stored opening time, the position time reported by MT5 starts the clock.
  const double since = opened ? *opened : _mt5_position_time(pure);
  // The limit is in minutes and the clock in seconds: 30 minutes close the position once 1800
  // seconds have passed.
  if (now() - since >= max_holding_minutes(profile_key) * 60.0) {
    safe_close(false, std::nullopt);
    return true;
  }
  return false;
}

void PureAIEngine::_open_mt5() {
  const fs::path executable = config_->get(keys::mt5_executable);
  std::error_code error;
  // The error_code overload turns a path that cannot be examined into the same not-found error
  // instead of a filesystem exception.
  if (executable.empty() || !fs::is_regular_file(executable, error)) {
    throw FileNotFoundError("找不到文件：" + executable.string());
  }
  // A launcher given in the options replaces the detached process start.
  if (options_.launch_terminal) {
    options_.launch_terminal(executable);
  } else {
    platform::start_detached(executable);
  }
}

AccountState PureAIEngine::_wait_bridge() {
  // The monotonic clock keeps the wait correct when the system time is changed.
  const auto start = clock_.monotonic();
  while (true) {
    AccountState account = bridge_->read_state();
    if (account.online) {
      // _last_account is shared state, so it is written under state_mutex_.
      std::lock_guard guard(state_mutex_);
      _last_account = account;
      return account;
    }
    const double waited = std::chrono::duration<double>(clock_.monotonic() - start).count();
    // The time is checked after a read, so the bridge is asked at least once before the wait gives
    // up.
    if (waited >= BRIDGE_WAIT_SECONDS) throw RuntimeError("MT5桥接未上线");
    pause(BRIDGE_POLL_SECONDS);
  }
}

}  // namespace brightloom::pure_ai

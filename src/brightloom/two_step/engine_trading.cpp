// The entry road of the two-step engine (the entry decision, the armed local trigger, the entry
// pause and the protected market entry) and the remembered position plan. Protection and review
// still run their hooks when set and otherwise leave the position to the broker's SL/TP.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/market/micro_regime.h"
#include "brightloom/qorv/qorv_client.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/two_step/engine.h"
#include "brightloom/two_step/engine_evidence.h"
#include "brightloom/two_step/engine_position.h"
#include "brightloom/two_step/engine_protection.h"
#include "brightloom/two_step/entry_timing.h"
#include "brightloom/two_step/prompts.h"
#include "brightloom/two_step/tick_exit.h"

namespace brightloom::two_step {

namespace {

// The four messages below are thrown as RuntimeError by the entry path. Other refusals set a mode
// or a next analysis time and return normally, so a caller sees two kinds of "no entry": an
// exception for a broken precondition and a quiet return for a trade that is not wanted now.
constexpr std::string_view kVolumeRange = "2step手数设置超出允许范围";
constexpr std::string_view kOwnershipChanged = "下单前账户/2step归属状态发生变化，已取消本次入场";
constexpr std::string_view kMarketUnavailable = "2step下单前最新行情不可用，等待重新分析";
constexpr std::string_view kQuoteInvalid = "MT5报价/品种规则无效，拒绝入场";
constexpr double kMaximumBarAgeSeconds = 120.0;
// This is the longest a pause lasts; _check_entry_block can lift it earlier when the market moves.
constexpr double kEntryPauseSeconds = 20.0;

double number_of(const Json& record, std::string_view key) { return detail::_finite(loose::member(record, key)); }
std::string text_of(const Json& record, std::string_view key) { return loose::text(loose::member(record, key)); }
// A count that cannot be read as an integer becomes 0, so 0 alone does not prove that nothing is
// held. _execute_entry therefore also compares it with the account's own totals.
std::int64_t count_in(const Json& owned, std::string_view key) { return loose::integer_or(loose::member(owned, key), 0); }

double midpoint_of(const BrokerMarketSnapshot& market) { return (market.bid() + market.ask()) / 2.0; }
// The ask must be strictly above the bid, so an equal pair such as 1.1000/1.1000 is refused as
// well as a crossed one.
bool quote_valid(const BrokerMarketSnapshot& market) {
  const double bid = detail::_finite(market.bid());
  const double ask = detail::_finite(market.ask());
  return bid > 0.0 && ask > bid;
}

// Open time of the newest of the last `count` closed M1 bars (0 when none carries a UTC time).
double newest_closed_m1_time(const BrokerMarketSnapshot& market, int count = 1) {
  double newest = 0.0;
  for (const Bar& bar : detail::_closed_bars(market, Timeframe::kM1, count)) {
    // Bars without a UTC time are skipped, because the result is compared with bar times saved
    // from earlier snapshots.
    if (bar.has_time_utc) newest = std::max(newest, static_cast<double>(bar.time));
  }
  return newest;
}

// Case is ignored on both sides, but only the requested name is trimmed.
bool same_symbol(const BrokerMarketSnapshot& market, std::string_view symbol) {
  return loose::lower(market.symbol()) == loose::lower(loose::trim(std::string(symbol)));
}

bool fresh_enough(const BrokerMarketSnapshot& market) {
  // A snapshot that reports no bar age counts as 999 seconds old and so fails the 120 second
  // limit.
  return market.number("latest_bar_age_seconds").value_or(999.0) <= kMaximumBarAgeSeconds;
}

std::string fixed(double value, int decimals) { return fmt::format("{:.{}f}", value, decimals); }

}  // namespace

// ---- Entry decision --------------------------------------------------------------------------------

namespace {

// A non-finite setting falls back to 0.01, while a finite one outside 0.000001 to 100 is refused,
// not clamped: 0 or 150 throws. Both the decision and the execution call this, so a changed
// setting is checked again before the order.
double entry_volume(const Config& config) {
  const double volume = config.get(keys::two_step_fixed_volume);
  const double value = std::isfinite(volume) ? volume : 0.01;
  if (!(value >= 0.000001 && value <= 100.0)) throw RuntimeError(std::string(kVolumeRange));
  return value;
}

}  // namespace

// One pass runs from market context through a price check of both sides to the model question,
// then settles the choice by rule and either reports it, arms a local trigger or enters at once.
// The order of the early returns matters: nothing is asked when something is already owned or no
// side can be protected.
void TwoStepEngine::_open_decision(const AccountState& account) {
  if (options_.hooks.open_decision) {
    options_.hooks.open_decision(*this, account);
    return;
  }
  if (_is_weekend_closed()) {
    set_mode("MARKET_CLOSED", "2step周末休市，暂停分析及新开仓");
    return;
  }
  set_mode("ANALYZING", "2step Qorv正在读取多周期行情、Delta、新闻及账户历史");
  const auto [market, delta] = _market_context();
  const TwoStepActivity owned = _owned(account);
  if (count_in(owned, "positions") > 0 || count_in(owned, "orders") > 0) return;
  // The volume is read before the question, so a setting out of range throws before the model is
  // called.
  const double volume = entry_volume(config_);

  // A rehearsal asks what analysis-only asks and sends nothing.
  const bool analysis_only = config_.get(keys::analysis_only);
  const bool dry_run = config_.get(keys::dry_run);
  Json executable = Json::array();
  Json reasons = Json::object();
  for (const char* side : {"LONG", "SHORT"}) {
    // Each side is priced on its own. If LONG is usable and SHORT is not, executable becomes
    // ["LONG"] and reasons holds only SHORT with its cause.
    const detail::EntryStructure priced = detail::_entry_structure(market, side, volume);
    if (priced.usable()) executable.push_back(side);
    else reasons[side] = priced.reason;
  }
  // This replacement comes before the empty test, so a rehearsal is asked about both sides and
  // never falls into the structure pause.
  if (analysis_only || dry_run) executable = Json::array({"LONG", "SHORT"});
  if (executable.empty()) {
    _wait_for_entry_structure(market, reasons);
    return;
  }
  const auto is_executable = [&](const std::string& side) {
    return std::find(executable.begin(), executable.end(), Json(side)) != executable.end();
  };

  TwoStepContext context = _common_context(account, owned, market, delta);
  context["one_way_pressure"] = detail::_one_way_pressure(market);
  // The context and the question carry the same list, so the model sees only the directions that
  // passed the price check above.
  context["executable_directions"] = executable;
  const auto [answer, response] = _call("entry", context, _qorv_choice_question(DIRECTION_INSTRUCTIONS, executable));
  // The call can outlast a stop request, so this is tested before the answer touches the plan, the
  // status or the records.
  if (answer_dropped_after_stop("entry") || !enabled()) return;

  const Json& shape = loose::member(context, "oscillation_shape");
  const Json& pressure = loose::member(context, "one_way_pressure");
  // The choice is settled in three steps, each able to replace the one before: the range resolver,
  // then strong one-way pressure, then a return to the model's own answer. The reason is changed
  // along with it, so the record shows which step decided.
  std::string choice = answer;
  std::string reason = "model_choice";
  if (text_of(shape, "shape") == "FULL") {
    std::tie(choice, reason) = detail::_resolve_range_entry_choice(answer, loose::member(context, "range_reversal"));
  }
  const bool strong = text_of(pressure, "strength") == "STRONG";
  const std::string pressure_side = text_of(pressure, "direction");
  // Strong pressure can turn the side but cannot create a trade: the model's answer must itself be
  // an executable direction. With both sides executable, an answer of LONG and STRONG pressure to
  // SHORT, the choice becomes SHORT.
  if (is_executable(answer) && strong && is_executable(pressure_side) && pressure_side != choice) {
    choice = pressure_side;
    reason = "confirmed_one_way_m1_m5_continuation";
  }
  // This covers a resolver result that cannot be executed while the model's answer can. Under
  // strong pressure the fallback is off, so such a choice stays as it is and ends in the waiting
  // branch below.
  if (!is_executable(choice) && is_executable(answer) && !strong) {
    choice = answer;
    reason = "executable_model_choice";
  }

  set_last_ai(Json{{"entry", response}});
  // The plan is stored before the rehearsal exits, so they show a decision too. Arming and
  // _execute_entry later read this same plan back and add entry_status to it.
  set_last_plan(Json{{"action", choice},
                     {"qorv_choice", answer},
                     {"choice_reason", reason},
                     {"time", detail::event_time_text(clock_.now())}});
  _record(Json{{"event", "entry_decision"},
               {"choice", choice},
               {"qorv_choice", answer},
               {"choice_reason", reason},
               {"context", context}});

  if (!is_executable(choice)) {
    set_mode("WAITING", "Qorv未选择当前可执行方向，等待重新分析；没有下单");
    set_next_analysis_in(30.0);
    return;
  }
  // Both rehearsal branches use the flags read before the question. With both flags set, the
  // analysis-only branch reports, because it is tested first.
  if (analysis_only) {
    set_mode("ANALYSIS_ONLY", "只看分析：Qorv选择" + choice + "，未发送下单命令");
    set_next_analysis_in(30.0);
    return;
  }
  if (dry_run) {
    set_mode("ANALYSIS_ONLY", "演练模式（dry_run）：Qorv选择" + choice + "，未发送下单命令");
    set_next_analysis_in(30.0);
    return;
  }
  // This check uses the snapshot the decision was made on and stops a trigger from being armed.
  // _execute_entry repeats it on the newest market.
  if (detail::_same_side_loss_without_new_evidence(choice, context, market)) {
    set_mode("ENTRY_REVIEW", "2step同向亏损后等待新M1结构证据，立即复核");
    set_next_analysis_in(12.0);
    _record(Json{{"event", "entry_skipped"}, {"reason", "same_side_loss_no_new_evidence"}, {"choice", choice}});
    return;
  }
  if (detail::_needs_entry_trigger(shape, pressure, choice)) {
    // When a trigger is wanted but no timing can be worked out, control drops out of this block
    // and the entry is executed at once instead of being cancelled.
    if (const std::optional<Json> timing = near_entry_timing(market, choice, shape, loose::member(context, "market_structure"),
                                                             loose::member(context, "short_structure"))) {
      // The expiry is computed once and reused for the intent, the next analysis, the plan and the
      // event, so the four agree exactly.
      const double expires_at = now_seconds() + ENTRY_INTENT_SECONDS;
      // Account, server, identity and symbol tie the intent to the state it was made in.
      // _check_entry_intent drops it as soon as one of them differs.
      TwoStepEntryIntent intent{{"choice", choice},
                                {"account", account.login},
                                {"server", account.server},
                                {"identity", identity()},
                                {"symbol", market.symbol()}};
      // Timing fields are copied over the base fields, and expires_at is set after the loop so
      // that the value computed here wins. Renaming a timing key breaks _check_entry_intent, which
      // reads them back by name.
      for (const auto& [key, value] : timing->items()) intent[key] = value;
      intent["expires_at"] = expires_at;
      // The whole context travels with the intent, so a later fire is judged against the evidence
      // the model answered on.
      intent["context"] = context;
      intent["model_choice"] = answer;
      // This is the baseline for noticing a new M1 close. A value of 0, when no bar carries a UTC
      // time, switches that recheck off.
      intent["armed_bar_time"] = newest_closed_m1_time(market);
      set_entry_intent(intent);
      const double trigger = number_of(*timing, "trigger");
      set_mode("ENTRY_TRIGGER", "2step近位入场确认；接近" + fixed(trigger, 5) + "停顿或触发后市价" + choice + "，最多" +
                                    fixed(ENTRY_INTENT_SECONDS, 0) + "秒");
      set_next_analysis_at(expires_at);
      TwoStepDecision plan = status().last_plan.value_or(Json::object());
      plan["entry_status"] = "WAITING_TRIGGER";
      // Rounding to 5 decimals affects only the plan; the intent keeps the unrounded trigger and
      // invalid prices used for the comparisons.
      plan["trigger"] = loose::round_half_even(trigger, 5);
      plan["invalid"] = loose::round_half_even(number_of(*timing, "invalid"), 5);
      plan["expires_at"] = expires_at;
      set_last_plan(plan);
      Json armed{{"event", "entry_trigger_armed"}, {"shape", shape}, {"choice", choice}};
      for (const auto& [key, value] : timing->items()) armed[key] = value;
      armed["expires_at"] = expires_at;
      _record(armed);
      return;
    }
  }
  // No triggered price is passed here, so the jump test in _execute_entry does not apply to a
  // direct entry.
  _execute_entry(account, owned, market, context, choice, answer);
}

// ---- Entry execution -------------------------------------------------------------------------------

namespace {

// The freshest closed trade known to an entry: the fresh block's, the earlier block's, then the
// decision context's.
Json freshest_closed_trade(const Json& fresh_owned, const Json& owned, const Json& context) {
  // The first candidate that is an object wins, in order of freshness. Only when all three are
  // missing is the last element of recent_trades taken, and null is returned when that list is
  // empty too.
  for (const Json* candidate : {&loose::member(fresh_owned, "last_closed"), &loose::member(owned, "last_closed"),
                                &loose::member(context, "recent_closed_trade")}) {
    if (candidate->is_object()) return *candidate;
  }
  const Json& trades = loose::member(context, "recent_trades");
  if (trades.is_array() && !trades.empty()) return trades.back();
  return nullptr;
}

// The reversal is computed again on the newest quote and must match the one behind the decision in
// flag, sides, profit and close time. Numbers are compared for exact equality, so a realized
// result revised from 12.5 to 12.4 already counts as changed.
bool reversal_still_holds(const Json& before, const Json& now, const Json& fresh_owned, const Json& owned) {
  if (!loose::truthy(loose::member(now, "immediate_profitable_exit_reversal"))) return false;
  if (text_of(now, "m1_reversal_side") != text_of(before, "m1_reversal_side")) return false;
  if (text_of(now, "last_closed_side") != text_of(before, "last_closed_side")) return false;
  if (number_of(now, "last_closed_realized_pnl") != number_of(before, "last_closed_realized_pnl")) return false;
  if (number_of(now, "last_closed_time") != number_of(before, "last_closed_time")) return false;
  const Json& fresh_closed = loose::member(fresh_owned, "last_closed");
  const Json& earlier_closed = loose::member(owned, "last_closed");
  // Two different identifiers mean that another trade has closed since the decision. The test
  // needs both records; when one is missing, the comparisons above decide alone.
  if (fresh_closed.is_object() && earlier_closed.is_object() &&
      text_of(fresh_closed, "position_identifier") != text_of(earlier_closed, "position_identifier")) {
    return false;
  }
  return loose::member(now, "last_closed_age_minutes").is_number();
}

}  // namespace

// Everything the decision relied on is read again here: account, ownership, quote, reversal
// evidence, loss rule and protective prices. Each return or throw before bridge_.execute leaves
// the market untouched. The order is built from the newest snapshot; the older one supplies only
// the symbol.
void TwoStepEngine::_execute_entry(const AccountState& account, const TwoStepActivity& owned,
                                   const BrokerMarketSnapshot& market, const TwoStepContext& context,
                                   const std::string& choice, const std::string& model_choice,
                                   std::optional<double> triggered_price, double trigger_distance) {
  (void)model_choice;
  const double volume = entry_volume(config_);
  const AccountState fresh = bridge_.read_fresh_state();
  if (_is_weekend_closed()) {
    set_mode("MARKET_CLOSED", "2step分析期间进入周末休市，已取消新开仓");
    return;
  }
  const Json fresh_owned = _owned(fresh);
  // The account totals must equal the engine's own counts and those must be zero, so in effect the
  // account has to be flat. One foreign position gives 1 against 0 and throws, as does a changed
  // login or server or a missing bridge session.
  if (!fresh.online || fresh.bridge_session.empty() || fresh.login != account.login || fresh.server != account.server ||
      fresh.positions != count_in(fresh_owned, "positions") || fresh.orders != count_in(fresh_owned, "orders") ||
      count_in(fresh_owned, "positions") > 0 || count_in(fresh_owned, "orders") > 0) {
    throw RuntimeError(std::string(kOwnershipChanged));
  }

  const std::string symbol = market.symbol();
  const std::optional<BrokerMarketSnapshot> latest = bridge_.read_market(symbol, 3.0);
  if (!latest || !same_symbol(*latest, symbol) || !detail::_quote_usable(*latest) || !fresh_enough(*latest)) {
    throw RuntimeError(std::string(kMarketUnavailable));
  }
  // A triggered entry is tied to the midpoint that fired it. With a triggered price of 100.00 and
  // a trigger_distance of 0.20, a newer midpoint of 100.30 cancels the entry and asks for a new
  // analysis in 2 seconds.
  if (triggered_price && (!quote_valid(*latest) || std::abs(midpoint_of(*latest) - *triggered_price) > trigger_distance)) {
    set_mode("ANALYZING", "2step触发后报价已跳变，重新分析后再入场");
    set_next_analysis_in(2.0);
    _record(Json{{"event", "entry_skipped"}, {"reason", "trigger_price_stale"}});
    return;
  }

  const Json& reversal = loose::member(context, "range_reversal");
  // Only an entry that rests on an immediate reversal towards the chosen side needs this proof;
  // others pass straight on.
  if (loose::truthy(loose::member(reversal, "immediate_profitable_exit_reversal")) &&
      text_of(reversal, "m1_reversal_side") == choice) {
    const Json now = detail::_m1_range_reversal(*latest, freshest_closed_trade(fresh_owned, owned, context));
    if (!reversal_still_holds(reversal, now, fresh_owned, owned)) {
      set_mode("ANALYZING", "2step区间反转证据已变化，重新分析后再入场");
      set_next_analysis_in(2.0);
      _record(Json{{"event", "entry_skipped"},
                   {"reason", "range_reversal_stale"},
                   {"qorv_choice", model_choice},
                   {"choice", choice}});
      return;
    }
  }

  const double bid = detail::_finite(latest->bid());
  const double ask = detail::_finite(latest->ask());
  const double tick = detail::tick_of(detail::symbol_rules_of(*latest));
  if (!(bid > 0.0) || !(ask > bid) || !(tick > 0.0)) throw RuntimeError(std::string(kQuoteInvalid));
  // A buy fills at the ask and a sell at the bid, so the reference is the side of the quote the
  // order would hit.
  const double reference = choice == "LONG" ? ask : bid;

  if (detail::_same_side_loss_without_new_evidence(choice, context, *latest)) {
    set_next_analysis_in(12.0);
    _record(Json{{"event", "entry_skipped"}, {"reason", "same_side_loss_no_new_evidence"}, {"choice", choice}});
    return;
  }
  // Stop and target are priced again on the newest quote, so the levels sent are not the ones seen
  // at decision or arming time.
  const detail::EntryStructure priced = detail::_entry_structure(*latest, choice, volume);
  if (!priced.usable()) {
    // Only the chosen side was priced here, so the pause records one reason, whereas the pause
    // from _open_decision lists both sides.
    _wait_for_entry_structure(*latest, Json{{choice, priced.reason}});
    _record(Json{{"event", "entry_skipped"}, {"reason", priced.reason}, {"choice", choice}});
    return;
  }
  // Made right before the send: a switch to analysis-only or dry-run during the question wins.
  if (!_automatic_execution_enabled()) return;

  const Json& protection = priced.protection;
  // The symbol is sent as the snapshot spells it, and the session below comes from the fresh
  // account read. dry_run is a constant false because rehearsals have returned before this point.
  const Json arguments{{"symbol", latest->symbol()},
                       {"side", choice},
                       {"entry_type", "MARKET"},
                       {"volume", volume},
                       {"price", reference},
                       {"stop_loss", loose::member(protection, "stop_loss")},
                       {"take_profit", loose::member(protection, "take_profit")},
                       {"allow_existing", false},
                       {"maximum_entries", 0},
                       {"dry_run", false}};
  const BridgeAck ack = bridge_.execute("two_step_place", fresh.bridge_session, arguments, false);
  // The event is written for accepted and rejected orders alike, before the result is examined, so
  // each send leaves a trace with its planned levels.
  _record(Json{{"event", "entry_ack"},
               {"choice", choice},
               {"volume", volume},
               {"entry_reference", reference},
               {"stop_loss", loose::member(protection, "stop_loss")},
               {"take_profit", loose::member(protection, "take_profit")},
               {"structure_barrier", loose::member(protection, "structure_barrier")},
               {"planned_net_rr", loose::member(protection, "net_rr")},
               {"estimated_friction", loose::member(protection, "estimated_friction")},
               {"ack", ack.record()}});

  TwoStepDecision plan = status().last_plan.value_or(Json::object());
  // Success here means that the bridge acknowledged the order, not that the position is visible
  // yet. That is why the mode waits for synchronisation and looks again after 3 seconds, against
  // 20 after a rejection.
  if (ack.success()) {
    set_mode("POSITION_SYNC", "2step市价开仓桥接已确认，等待MT5持仓同步");
    plan["entry_status"] = "ACKNOWLEDGED";
    set_next_analysis_in(3.0);
  } else {
    set_mode("ENTRY_FAILED", "2step下单未成功：" + ack.reason("MT5拒绝"));
    plan["entry_status"] = "REJECTED";
    set_next_analysis_in(20.0);
  }
  set_last_plan(plan);
}

// ---- Entry pause -----------------------------------------------------------------------------------

void TwoStepEngine::_wait_for_entry_structure(const BrokerMarketSnapshot& market, const Json& reasons) {
  // _check_entry_block requests and matches the market by this stored name, so an empty one is
  // replaced by the configured symbol.
  std::string symbol = market.symbol();
  if (symbol.empty()) symbol = config_.get(keys::trading_symbol);
  // A crossed quote would give a negative spread, so it is held at 0.
  const double spread = std::max(0.0, detail::_finite(market.ask() - market.bid()));
  std::vector<double> ranges;
  for (const Bar& bar : detail::_closed_bars(market, Timeframe::kM1, 12)) {
    ranges.push_back(detail::px(bar.high) - detail::px(bar.low));
  }
  const double expires_at = now_seconds() + kEntryPauseSeconds;
  // The block stores the conditions it was created under, and _check_entry_block compares new
  // quotes with them. move is the larger of the spread and half the middle M1 range: a spread of
  // 0.2 and a range of 0.6 give 0.3.
  set_entry_block(Json{{"symbol", symbol},
                       {"bar_time", newest_closed_m1_time(market)},
                       {"midpoint", detail::_finite(midpoint_of(market))},
                       {"spread", spread},
                       {"move", std::max(spread, 0.5 * detail::_quantile(ranges, 0.5))},
                       {"expires_at", expires_at},
                       {"until_new_bar", false}});
  set_mode("ENTRY_REVIEW", "2step当前报价的多空保护结构或扣除成本后的空间不足，等待新K线/报价复核");
  // The next analysis is set to the same moment as the block's expiry, so both end together unless
  // the block is released first.
  set_next_analysis_at(expires_at);
  _record(Json{{"event", "entry_preflight_wait"}, {"reasons", reasons}});
}

void TwoStepEngine::_check_entry_block() {
  if (options_.hooks.check_entry_block) {
    options_.hooks.check_entry_block(*this);
    return;
  }
  const std::optional<TwoStepEntryBlock> block = entry_block();
  if (!block) return;
  // Releasing does two things that belong together: clearing the block and moving the next
  // analysis to time 0, so that no waiting time is left over.
  const auto release = [&] {
    set_entry_block(std::nullopt);
    set_next_analysis_at(0.0);
  };
  // Expiry is tested before the market is read, so a missing quote cannot hold the block beyond
  // its time.
  if (now_seconds() >= number_of(*block, "expires_at")) {
    release();
    return;
  }
  const std::string symbol = text_of(*block, "symbol");
  const std::optional<BrokerMarketSnapshot> market = bridge_.read_market(symbol, 0.0);
  // Without a valid quote for the right symbol the block simply stays, and a later call tries
  // again.
  if (!market || !same_symbol(*market, symbol) || !quote_valid(*market)) return;
  const double bar_time = number_of(*block, "bar_time");
  const double newest = newest_closed_m1_time(*market);
  if (loose::truthy(loose::member(*block, "until_new_bar"))) {
    // In this mode price and spread are ignored. If the stored bar time is 0, no bar can count as
    // newer and only the expiry ends the block.
    if (bar_time > 0.0 && newest > bar_time) release();
    return;
  }
  const double spread = market->ask() - market->bid();
  // One of three changes is enough: a newer bar, a large enough move, or a spread clearly narrower
  // than before. With midpoint 100.0, move 0.3 and spread 0.2, a midpoint of 100.4 or a spread of
  // 0.15 releases the block. Here a stored bar time of 0 lets the first timed bar release it.
  if (newest > bar_time || std::abs(midpoint_of(*market) - number_of(*block, "midpoint")) >= number_of(*block, "move") ||
      spread < 0.8 * number_of(*block, "spread")) {
    release();
  }
}

// ---- Entry trigger ---------------------------------------------------------------------------------

void TwoStepEngine::_check_entry_intent(const AccountState& account) {
  // A set hook replaces the whole check. Otherwise each call takes one quote and either keeps the
  // intent, drops it or fires it. The tests run from state, expiry and quote to opposite event,
  // invalid price and confirmation, so a confirmation cannot outrank a reason to drop.
  if (options_.hooks.check_entry_intent) {
    options_.hooks.check_entry_intent(*this, account);
    return;
  }
  std::optional<TwoStepEntryIntent> held = entry_intent_record();
  if (!held) return;
  // This is a working copy. Progress such as touched, extreme and m1_rechecks reaches the next
  // call only where set_entry_intent stores it again.
  TwoStepEntryIntent intent = *held;
  const std::string choice = text_of(intent, "choice");
  const auto update_plan = [&](std::string_view status_text) {
    TwoStepDecision plan = status().last_plan.value_or(Json::object());
    plan["entry_status"] = std::string(status_text);
    set_last_plan(plan);
  };

  // The state test comes first, so an intent that is both outdated and expired is recorded as
  // state_changed. Rehearsal flags are read live here, which means that switching one on drops an
  // intent already waiting.
  std::string dropped;
  if (!enabled() || config_.get(keys::analysis_only) || config_.get(keys::dry_run) || _is_weekend_closed() ||
      account.login != text_of(intent, "account") || account.server != text_of(intent, "server") ||
      identity() != text_of(intent, "identity") ||
      loose::lower(loose::trim(config_.get(keys::trading_symbol))) != loose::lower(text_of(intent, "symbol"))) {
    dropped = "state_changed";
  } else if (now_seconds() >= number_of(intent, "expires_at")) {
    dropped = "expired";
  }
  if (!dropped.empty()) {
    set_entry_intent(std::nullopt);
    set_mode("ANALYZING", "2step触发意向已失效，重新分析");
    set_next_analysis_in(2.0);
    update_plan("CANCELLED");
    _record(Json{{"event", "entry_trigger_cancelled"}, {"reason", dropped}});
    return;
  }

  const std::string symbol = text_of(intent, "symbol");
  const std::optional<BrokerMarketSnapshot> market = bridge_.read_market(symbol, 0.0);
  if (!market || !same_symbol(*market, symbol) || !detail::_quote_usable(*market) || !fresh_enough(*market) ||
      !quote_valid(*market)) {
    // An unusable quote neither confirms nor cancels. The intent stays unchanged until a later
    // call or its expiry.
    return;
  }
  // All trigger comparisons use the midpoint, so a widening spread alone does not confirm or
  // invalidate an entry.
  const double midpoint = midpoint_of(*market);

  const MicroRegime micro = assess_micro_regime(*market);
  // Only an assessed sweep or accepted break with a definite opposite direction ends the intent.
  // One that agrees with the choice has no effect here and does not count as confirmation.
  if (micro.assessed() && (micro.event == "SWEEP_RECLAIM" || micro.event == "ACCEPTED_BREAK") &&
      (micro.direction == "LONG" || micro.direction == "SHORT") && micro.direction != choice) {
    set_entry_intent(std::nullopt);
    set_mode("ANALYZING", status().message);
    set_next_analysis_in(1.0);
    update_plan("REASSESSED");
    _record(Json{{"event", "entry_trigger_reassess"},
                 {"reason", "opposite_micro_event"},
                 {"old_choice", choice},
                 {"micro_event", micro.to_json()}});
    return;
  }

  const double invalid = number_of(intent, "invalid");
  // Touching the invalid price is enough: a LONG with invalid 99.5 is dropped at 99.5 or lower, a
  // SHORT at that price or higher. This stands before the plateau test, so a pause at an invalid
  // price cannot fire.
  if ((choice == "LONG" && midpoint <= invalid) || (choice == "SHORT" && midpoint >= invalid)) {
    set_entry_intent(std::nullopt);
    set_next_analysis_in(2.0);
    _record(Json{{"event", "entry_trigger_cancelled"}, {"reason", "invalid_price"}});
    return;
  }

  const double armed_bar_time = number_of(intent, "armed_bar_time");
  const double newest_bar = newest_closed_m1_time(*market, 2);
  // armed_bar_time is not advanced, so after a new close the counter rises on each pass that keeps
  // the intent, not once per bar. The code below only asks whether it is above 0.
  if (armed_bar_time > 0.0 && newest_bar > armed_bar_time) {
    intent["last_seen_bar_time"] = newest_bar;
    intent["m1_rechecks"] = loose::integer_or(loose::member(intent, "m1_rechecks"), 0) + 1;
  }

  const bool plateau = near_trigger_plateau(*market, intent);
  const double trigger = number_of(intent, "trigger");
  const double sign = choice == "LONG" ? 1.0 : -1.0;
  // A plateau near the trigger confirms by itself for both kinds of intent; the price rules below
  // can only add a confirmation, not take one away.
  bool confirmed = plateau;
  // This kind needs price to reach the edge and then come back from its extreme. For a SHORT with
  // edge 100.0, a stored extreme of 99.9 and a return_distance of 0.2, a midpoint of 100.1 sets
  // touched and moves the extreme to 100.1; a later 99.8 confirms, since it is below 99.9.
  if (text_of(intent, "kind") == "LOCAL_REJECTION") {
    const double edge = number_of(intent, "edge");
    const bool reached = choice == "SHORT" ? midpoint >= edge : midpoint <= edge;
    // touched is sticky: once the edge was reached, it stays true after price has moved away,
    // which the return test depends on.
    const bool touched = loose::truthy(loose::member(intent, "touched")) || reached;
    intent["touched"] = touched;
    // Before the edge is reached the intent goes on waiting even if a new M1 bar has closed,
    // because this return skips the recheck further down.
    if (!touched && !plateau) {
      set_entry_intent(intent);
      return;
    }
    double extreme = number_of(intent, "extreme");
    extreme = choice == "SHORT" ? std::max(extreme, midpoint) : std::min(extreme, midpoint);
    intent["extreme"] = extreme;
    const double back = number_of(intent, "return_distance");
    confirmed = confirmed || (touched && (choice == "SHORT" ? midpoint <= extreme - back : midpoint >= extreme + back));
  } else {
    // The sign lets one test serve both sides: a LONG confirms at or above the trigger, a SHORT at
    // or below it.
    confirmed = confirmed || (midpoint - trigger) * sign >= 0.0;
  }

  if (!confirmed) {
    // A new M1 close without confirmation ends the wait early and brings a fresh analysis in 1
    // second. With no new close, the updated touched and extreme values are saved for the next
    // call.
    if (loose::integer_or(loose::member(intent, "m1_rechecks"), 0) > 0) {
      set_entry_intent(std::nullopt);
      update_plan("REASSESSED");
      set_mode("ANALYZING", "新 M1 收盘未确认原入场方向，立即按最新结构重新分析");
      set_next_analysis_in(1.0);
      _record(Json{{"event", "entry_trigger_reassess"},
                   {"reason", "new_m1_bar_unconfirmed"},
                   {"old_choice", choice},
                   {"bar_time", loose::member(intent, "last_seen_bar_time")}});
    } else {
      set_entry_intent(intent);
    }
    return;
  }
  const double distance = number_of(intent, "distance");
  // A confirmed price may still have run too far. With trigger 100.0 and distance 0.1, a midpoint
  // of 100.25 is more than 0.2 away and cancels the entry.
  if (std::abs(midpoint - trigger) > 2.0 * distance) {
    set_entry_intent(std::nullopt);
    set_next_analysis_in(2.0);
    _record(Json{{"event", "entry_trigger_cancelled"}, {"reason", "gap"}});
    return;
  }
  // The intent is cleared before the order is attempted, so a skip or an exception in
  // _execute_entry cannot make the same trigger fire twice. The local copy still holds the context
  // passed on below.
  set_entry_intent(std::nullopt);
  _record(Json{{"event", "entry_trigger_fired"},
               {"choice", choice},
               {"trigger", trigger},
               {"kind", loose::member(intent, "kind")},
               {"confirmation", plateau ? "near_plateau" : "price_confirmation"}});
  // The firing midpoint and twice the distance go along, so _execute_entry can refuse a quote that
  // has jumped since this check.
  _execute_entry(account, _owned(account), *market, loose::member(intent, "context"), choice,
                 text_of(intent, "model_choice"), midpoint, 2.0 * distance);
}

// ---- Plan, protection and review -------------------------------------------------------------------

namespace {

// These limits bound how far back the plan recovery reads in the history: 10000 lines and 32 MiB,
// which is 33,554,432 bytes.
constexpr std::size_t kPlanRecoveryLines = 10000;
constexpr std::uintmax_t kPlanRecoveryBytes = 32ull * 1024 * 1024;

std::string held_symbol(const Json& owned, const Config& config) {
  std::string symbol = loose::trim(text_of(owned, "symbol"));
  return symbol.empty() ? config.get(keys::trading_symbol) : symbol;
}

// A plan counts only for the position it was written for. The identifier must match and be neither
// empty nor "0", so a file left by an earlier position is ignored without having to be deleted.
// Side and symbol must agree too, and all three prices must be positive numbers.
bool plan_usable(const Json& plan, const Json& owned, const Config& config) {
  if (!plan.is_object()) return false;
  const std::string identifier = text_of(owned, "position_identifier");
  if (identifier.empty() || identifier == "0" || identifier != text_of(plan, "position_identifier")) return false;
  if (loose::lower(text_of(owned, "side")) != loose::lower(text_of(plan, "side"))) return false;
  if (loose::lower(held_symbol(owned, config)) != loose::lower(text_of(plan, "symbol"))) return false;
  for (const char* key : {"entry", "initial_stop_loss", "initial_take_profit"}) {
    const Json& value = loose::member(plan, key);
    if (!value.is_number() || !(detail::_finite(value) > 0.0)) return false;
  }
  return true;
}

}  // namespace

// A missing file, a read error and a plan for another position all give the same empty result, so
// callers treat each of them as having no plan.
std::optional<Json> TwoStepEngine::_position_plan(const TwoStepActivity& owned) const {
  std::optional<Json> plan;
  try {
    plan = try_read_json(position_plan_path());
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!plan || !plan_usable(*plan, owned, config_)) return std::nullopt;
  return plan;
}

// The plan fixes the first known stop and target, on which the later risk and reward distances are
// based. Three sources are tried in order: the plan file, the history, and the live position. The
// result tells whether a usable plan is on file.
bool TwoStepEngine::_remember_position_plan(const TwoStepActivity& owned) {
  if (options_.hooks.remember_position_plan) return options_.hooks.remember_position_plan(*this, owned);
  // An existing plan is left alone, so a stop tightened later does not overwrite the initial one.
  if (_position_plan(owned)) return true;
  const std::string identifier = text_of(owned, "position_identifier");
  const std::string symbol = held_symbol(owned, config_);

  // After a restart the first sight's protection comes back from the history, even when the broker
  // stop has been tightened since.
  std::vector<std::string> lines;
  // An unreadable history counts as an empty one, and the plan is then taken from the live
  // position.
  try {
    lines = detail::tail_lines(history_path(), kPlanRecoveryBytes, kPlanRecoveryLines);
  } catch (const std::exception&) {
    lines.clear();
  }
  // Rows are searched from the newest back, and lines that do not parse are passed over. The first
  // snapshot with this identifier decides the outcome, so older ones are not consulted.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    Json row;
    try {
      row = Json::parse(*line);
    } catch (const std::exception&) {
      continue;
    }
    if (!row.is_object() || text_of(row, "event") != "position_open_snapshot") continue;
    if (text_of(row, "position_identifier") != identifier) continue;
    // A matching identifier with another side or symbol is a contradiction, so no plan is built,
    // not even from the live values.
    if (text_of(row, "side") != text_of(owned, "side") || loose::lower(text_of(row, "symbol")) != loose::lower(symbol)) {
      return false;
    }
    Json plan = Json::object();
    for (const char* key : {"position_identifier", "side", "symbol", "entry", "initial_stop_loss", "initial_take_profit",
                            "position_time", "recorded_at"}) {
      if (row.contains(key)) plan[key] = row[key];
    }
    _atomic_json(position_plan_path(), plan);
    // The recovered plan is written first and judged afterwards. One with unusable prices stays on
    // disk, but _position_plan refuses it on each read.
    return plan_usable(plan, owned, config_);
  }

  const std::string side = loose::upper(text_of(owned, "side"));
  const double entry = number_of(owned, "entry_price");
  const double stop = number_of(owned, "stop_loss");
  const double target = number_of(owned, "take_profit");
  if (identifier.empty() || identifier == "0" || text_of(owned, "position_ticket").empty()) return false;
  if ((side != "LONG" && side != "SHORT") || !(entry > 0.0) || !(stop > 0.0) || !(target > 0.0)) return false;
  // Stop and target must lie on opposite sides of the entry. A LONG at 100 with stop 98 and target
  // 104 passes; with its stop already moved to 101 it is refused, because the original risk can no
  // longer be derived from it.
  if (side == "LONG" ? !(stop < entry && entry < target) : !(target < entry && entry < stop)) return false;
  const Json plan{{"position_identifier", identifier},
                  {"side", side},
                  {"symbol", symbol},
                  {"entry", entry},
                  {"initial_stop_loss", stop},
                  {"initial_take_profit", target},
                  {"position_time", loose::member(owned, "position_time")},
                  {"recorded_at", detail::event_time_text(clock_.now())}};
  _atomic_json(position_plan_path(), plan);
  // This event is the row the history search above looks for, so its name and field names must
  // stay in step with that loop.
  Json snapshot{{"event", "position_open_snapshot"}};
  for (const auto& [key, value] : plan.items()) snapshot[key] = value;
  snapshot["position_ticket"] = loose::member(owned, "position_ticket");
  _record(snapshot);
  return true;
}

namespace {
// This is declared ahead because _review_position uses it before its definition. Both declarations
// sit in the unnamed namespace of this source file and therefore name the same function.
Json protection(bool close, bool moved, std::string reason);
}  // namespace

// ---- Review ----------------------------------------------------------------------------------------

void TwoStepEngine::_review_position(const AccountState& account, const TwoStepActivity& owned) {
  // A set hook takes over the whole review. Otherwise rule-based protection runs first, the model
  // is asked only if no rule closes the position, and a resulting close is proved again on a fresh
  // account and quote before it is sent.
  if (options_.hooks.review_position) {
    options_.hooks.review_position(*this, account, owned);
    return;
  }
  if (_is_weekend_closed()) {
    set_mode("MARKET_CLOSED", "2step周末休市，暂停持仓分析；券商SL/TP继续生效");
    return;
  }
  set_mode("POSITION_REVIEW", "2step Qorv正在评估当前持仓：持有或平仓");
  const auto [market, delta] = _market_context();
  TwoStepContext context = _common_context(account, owned, market, delta);
  const Json evidence = detail::_position_evidence(owned, market);
  context["position_risk"] = evidence;
  const Json time = detail::event_time_text(clock_.now());
  const Json ticket = loose::member(owned, "position_ticket");

  // A rehearsal asks what analysis-only asks and never runs a pass that could send.
  Json protection_record;
  if (config_.get(keys::analysis_only)) protection_record = protection(false, false, "analysis_only");
  else if (config_.get(keys::dry_run)) protection_record = protection(false, false, "dry_run");
  else protection_record = _apply_protection(account, owned, market, evidence);
  // The protection outcome becomes part of the model's context, so the answer can take into
  // account a stop that was just moved.
  context["protection"] = protection_record;
  // A rule-based close skips the question, which the plan marks as NOT_REQUESTED.
  // _protective_close does its own rechecks before sending.
  if (loose::truthy(loose::member(protection_record, "close"))) {
    std::string reason = text_of(protection_record, "reason");
    if (reason.empty()) reason = "deterministic_protection";
    set_last_ai(Json{{"position", Json{{"deterministic_protection", protection_record}}}});
    set_last_plan(Json{{"action", "CLOSE"},
                       {"qorv_choice", "NOT_REQUESTED"},
                       {"rule_close_reason", loose::member(protection_record, "reason")},
                       {"time", time},
                       {"ticket", ticket}});
    _protective_close(account, owned, reason);
    return;
  }

  const auto [choice, response] =
      _call("position", context, _qorv_choice_question(POSITION_ACTION_INSTRUCTIONS, Json::array({"HOLD", "CLOSE"})));
  if (answer_dropped_after_stop("position") || !enabled() || loose::truthy(loose::member(response, "cancelled"))) return;
  // The question may run into the weekend close, so this is tested again after the answer.
  if (_is_weekend_closed()) {
    set_mode("MARKET_CLOSED", "2step持仓分析期间进入周末休市，未发送平仓命令");
    return;
  }
  // A rule reason outranks the model: with one present the action is CLOSE even if the answer was
  // HOLD. Only without one can an early CLOSE from the model be deferred and carried out as HOLD.
  const std::string rule_reason = text_of(evidence, "rule_close_reason");
  const Json plan_on_file = _position_plan(owned).value_or(Json(nullptr));
  const bool deferred = rule_reason.empty() && detail::_defer_early_model_close(choice, evidence, owned, market, plan_on_file);
  const std::string action = !rule_reason.empty() ? "CLOSE" : deferred ? "HOLD" : choice;
  const Json rule_value = rule_reason.empty() ? Json(nullptr) : Json(rule_reason);
  set_last_ai(Json{{"position", response}});
  set_last_plan(Json{{"action", action},
                     {"qorv_choice", choice},
                     {"rule_close_reason", rule_value},
                     {"soft_close_deferred", deferred},
                     {"time", time},
                     {"ticket", ticket}});
  _record(Json{{"event", "position_decision"},
               {"choice", choice},
               {"action", action},
               {"rule_close_reason", rule_value},
               {"soft_close_deferred", deferred},
               {"context", context}});

  if (action != "CLOSE") {
    if (deferred) set_mode("POSITION_HELD", "2step新仓暂缓软平仓；券商SL/TP与实时风险保护继续生效");
    else if (choice == "HOLD") set_mode("POSITION_HELD", "Qorv建议继续持有；现有券商SL/TP继续生效");
    else set_mode("POSITION_HELD", "Qorv持仓结论无效，保留券商SL/TP并尽快复核");
    // The delay starts at 5 seconds for an unclear answer. HOLD at an age of 3 minutes gives 30
    // and at 6 minutes 60. A deferred close gives 10 whatever the age, because that branch is
    // tested first.
    const double age = number_of(evidence, "age_minutes");
    double delay = 5.0;
    if (deferred) delay = 10.0;
    else if (loose::truthy(loose::member(evidence, "m1_range_confirmed")) || age >= 5.0) delay = 60.0;
    else if (choice == "HOLD") delay = 30.0;
    set_next_analysis_in(delay);
    return;
  }
  // The flags are read again after the question, so a rehearsal mode switched on during it still
  // prevents the close.
  if (config_.get(keys::analysis_only)) {
    set_mode("ANALYSIS_ONLY", "只看分析：2step建议平仓，未发送交易命令");
    set_next_analysis_in(30.0);
    return;
  }
  if (config_.get(keys::dry_run)) {
    set_mode("ANALYSIS_ONLY", "演练模式（dry_run）：2step建议平仓，未发送交易命令");
    set_next_analysis_in(30.0);
    return;
  }

  const AccountState fresh = bridge_.read_fresh_state();
  // The ticket about to be closed must still be the position that was reviewed; otherwise nothing
  // is sent and the engine waits 3 seconds for synchronisation.
  if (!_same_position(account, fresh, owned)) {
    set_mode("POSITION_SYNC", "平仓前持仓状态变化；等待MT5同步，不重复发送");
    set_next_analysis_in(3.0);
    return;
  }
  const Json current = _owned(fresh);
  const std::string symbol = held_symbol(current, config_);
  const std::optional<BrokerMarketSnapshot> latest = bridge_.read_market(symbol, 3.0);
  const Json fresh_evidence = latest ? detail::_position_evidence(current, *latest) : Json::object();
  // The reason for closing must hold on the new quote as well. A rule close must produce the same
  // rule reason again, and a model close must still not qualify for deferral. A missing, stale or
  // foreign quote leaves current_exit false and skips the close.
  bool current_exit = latest && same_symbol(*latest, symbol) && detail::_quote_usable(*latest) && fresh_enough(*latest);
  if (current_exit) {
    current_exit = !rule_reason.empty()
                       ? text_of(fresh_evidence, "rule_close_reason") == rule_reason
                       : !detail::_defer_early_model_close("CLOSE", fresh_evidence, current, *latest,
                                                           _position_plan(current).value_or(Json(nullptr)));
  }
  if (!current_exit) {
    set_mode("POSITION_REVIEW", "平仓前行情条件已变化或报价过期，等待重新复核");
    set_next_analysis_in(5.0);
    _record(Json{{"event", "close_skipped"}, {"reason", "fresh_exit_evidence_changed"}, {"position_risk", fresh_evidence}});
    return;
  }
  if (_is_weekend_closed()) {
    set_mode("MARKET_CLOSED", "2step周末休市，未发送平仓命令");
    return;
  }
  if (!_automatic_execution_enabled()) return;
  const BridgeAck ack = bridge_.execute("two_step_close", fresh.bridge_session,
                                        Json{{"symbol", loose::member(current, "symbol")},
                                             {"position_ticket", loose::member(current, "position_ticket")},
                                             {"position_identifier", loose::member(current, "position_identifier")}},
                                        false);
  const AccountState after = bridge_.read_fresh_state();
  // An offline read is counted as one position left, so a lost connection cannot pass for a
  // confirmed close.
  const std::int64_t remaining = after.online ? count_in(_owned(after), "positions") : 1;
  _record(Json{{"event", "close_ack"},
               {"ack", ack.record()},
               {"verified_remaining", remaining},
               {"reason", rule_reason.empty() ? "qorv_close" : rule_reason}});
  if (ack.success() && remaining == 0) set_mode("POSITION_CLOSED", "MT5已确认2step持仓平仓");
  else set_mode("CLOSE_UNCONFIRMED", "平仓尚未确认，等待桥接状态同步");
  // The delay depends on the remaining count alone: with nothing left it is 2 seconds even when
  // the acknowledgement failed and the mode says unconfirmed.
  set_next_analysis_in(remaining == 0 ? 2.0 : 5.0);
}

// ---- Protection ------------------------------------------------------------------------------------

namespace {

// The position's geometry on one quote: side sign, executable price, earned distance.
struct Held {
  std::string side;
  double sign = 0.0;
  double entry = 0.0;
  // This is the price at which the position could be closed now: the bid for a LONG, the ask for a
  // SHORT. The spread is thereby already part of earned.
  double price = 0.0;
  // The value is positive in profit and negative in loss for both sides.
  double earned = 0.0;
};

Held held_on(const Json& plan, const BrokerMarketSnapshot& market) {
  Held held;
  held.side = loose::upper(text_of(plan, "side"));
  held.sign = held.side == "LONG" ? 1.0 : -1.0;
  held.entry = number_of(plan, "entry");
  held.price = held.side == "LONG" ? detail::_finite(market.bid()) : detail::_finite(market.ask());
  held.earned = (held.price - held.entry) * held.sign;
  return held;
}

double median_m1_range(const BrokerMarketSnapshot& market) {
  std::vector<double> ranges;
  for (const Bar& bar : detail::_closed_bars(market, Timeframe::kM1, 12)) ranges.push_back(detail::px(bar.high) - detail::px(bar.low));
  return detail::_quantile(ranges, 0.5);
}

// The larger of the two broker distances is used, plus three ticks of margin. With levels of 30
// and 10, a point of 0.01 and a tick of 0.01, the result is 0.30 + 0.03 = 0.33.
double broker_minimum(const Json& rules, double point_size) {
  const double point = number_of(rules, "point");
  return std::max(number_of(rules, "stops_level_points") * point, number_of(rules, "freeze_level_points") * point) +
         3.0 * point_size;
}

// Each protection outcome has this shape. close asks the caller to close the position, moved
// reports a confirmed stop change, and with both false the reason says why nothing happened.
Json protection(bool close, bool moved, std::string reason) {
  return Json{{"close", close}, {"moved", moved}, {"reason", std::move(reason)}};
}

// A reason that a usable plan keeps current without a fresh quote.
bool holds_without_quote(std::string_view reason) {
  // These reasons rest on a recorded peak or a reward already reached. A different reason must be
  // produced again by _protection_trigger on a new quote before _protective_close sends anything.
  return reason == "profit_peak_retraced" || reason == "profit_stalled_after_peak" || reason == "tick_burst_profit_plateau" ||
         reason == "ninety_five_percent_reward_reached";
}

}  // namespace

// The function only inspects and changes nothing, which lets _protective_close run it again as
// proof. The first matching rule gives its name, and an empty string means that no rule applies.
std::string TwoStepEngine::_protection_trigger(const TwoStepActivity& owned, const BrokerMarketSnapshot& market,
                                               const Json& plan) const {
  const Held held = held_on(plan, market);
  if ((held.side != "LONG" && held.side != "SHORT") || !detail::_quote_usable(market)) return "";
  const Json evidence = detail::_position_evidence(owned, market);
  const double risk = std::abs(held.entry - number_of(plan, "initial_stop_loss"));
  const double reward = std::abs(number_of(plan, "initial_take_profit") - held.entry);
  const Json& age = loose::member(evidence, "age_minutes");
  // A losing position needs three things together: five minutes of age, a loss of at least half
  // the initial risk, and a failed entry structure. With a risk of 2.0 and an approach_distance of
  // 0.6, the loss must reach 1.0. An unknown age blocks the rule.
  if (age.is_number() && detail::_finite(age) >= 5.0 && risk > 0.0 &&
      -held.earned >= std::max(0.5 * risk, number_of(evidence, "approach_distance")) &&
      loose::truthy(loose::member(evidence, "entry_structure_failed"))) {
    return "half_initial_risk_reached";
  }
  // With a planned reward of 4.0 this fires from 3.8 earned, whatever the age of the position.
  if (reward > 0.0 && held.earned >= 0.95 * reward) return "ninety_five_percent_reward_reached";
  if (text_of(evidence, "rule_close_reason") == "range_profit_at_m1_edge") return "range_profit_at_m1_edge";
  return "";
}

// The position's identity and the reason are proved again on fresh data, then the close is sent
// and checked by another account read. The result is true only when the bridge accepted the close
// and no position remains.
bool TwoStepEngine::_protective_close(const AccountState& account, const TwoStepActivity& owned, const std::string& reason) {
  const AccountState fresh = bridge_.read_fresh_state();
  if (!_same_position(account, fresh, owned)) {
    set_mode("POSITION_SYNC", "保护平仓前持仓状态变化，未重复发送");
    set_next_analysis_in(3.0);
    _record(Json{{"event", "protective_close_skipped"}, {"reason", reason}, {"error", "position_identity_changed"}});
    return false;
  }
  const Json current = _owned(fresh);
  const std::string symbol = held_symbol(current, config_);
  bool still = false;
  // Without a usable plan the trigger cannot be checked, so still remains false and no close is
  // sent.
  if (const std::optional<Json> plan = _position_plan(current)) {
    if (holds_without_quote(reason)) {
      still = true;
    } else if (const auto market = bridge_.read_market(symbol, 3.0); market && same_symbol(*market, symbol)) {
      still = _protection_trigger(current, *market, *plan) == reason;
    }
  }
  if (!still) {
    set_mode("POSITION_REVIEW", "保护平仓前报价或触发条件变化，等待复核");
    set_next_analysis_in(3.0);
    return false;
  }
  if (!_automatic_execution_enabled()) return false;
  // The fresh account value is preferred, and the earlier block fills in only when the fresh one
  // is empty.
  const auto pick = [&](const char* key) {
    const Json& value = loose::member(current, key);
    return loose::text(value).empty() ? loose::member(owned, key) : value;
  };
  const BridgeAck ack = bridge_.execute("two_step_close", fresh.bridge_session,
                                        Json{{"symbol", symbol},
                                             {"position_ticket", pick("position_ticket")},
                                             {"position_identifier", pick("position_identifier")}},
                                        false);
  const AccountState after = bridge_.read_fresh_state();
  // An offline read proves nothing: the position counts as still there.
  const std::int64_t remaining = after.online ? count_in(_owned(after), "positions") : 1;
  _record(Json{{"event", "protective_close"}, {"reason", reason}, {"ack", ack.record()}, {"verified_remaining", remaining}});
  if (ack.success() && remaining == 0) {
    set_mode("POSITION_CLOSED", "2step风险保护已平仓：" + reason);
    set_next_analysis_in(2.0);
    return true;
  }
  set_mode("CLOSE_UNCONFIRMED", "2step风险保护平仓尚未确认，保留券商SL/TP");
  set_next_analysis_in(5.0);
  return false;
}

// Exits are tried in a fixed order: a stored close intent, a new burst plateau, a profit stall,
// then the price triggers. Only when none applies is a tighter stop worked out. A close is merely
// reported for the caller to carry out, while a stop change is sent and verified here.
Json TwoStepEngine::_apply_protection(const AccountState& account, const TwoStepActivity& owned,
                                      const BrokerMarketSnapshot& market, const Json& evidence) {
  std::optional<Json> stored = _position_plan(owned);
  if (!stored) return protection(false, false, "initial_plan_unavailable");
  Json plan = *stored;
  const Held held = held_on(plan, market);
  // Both distances use the initial levels, so they do not shrink as the stop moves. A LONG from
  // 100 with stop 98 and target 104 keeps a risk of 2 and a reward of 4 even when its stop later
  // stands at 101.
  const double risk = std::abs(held.entry - number_of(plan, "initial_stop_loss"));
  const double reward = std::abs(number_of(plan, "initial_take_profit") - held.entry);
  if (!(risk > 0.0) || !(reward > 0.0)) return protection(false, false, "initial_distance_invalid");
  const auto with_distances = [&](Json result) {
    result["initial_risk_distance"] = risk;
    result["initial_reward_distance"] = reward;
    return result;
  };

  // An intent saved by an earlier pass asks for the close again without new evidence, so an
  // unconfirmed close is repeated on the next pass. It stops applying once the plan no longer
  // matches the held position.
  if (text_of(plan, "profit_close_intent") == "tick_burst_profit_plateau") {
    return protection(true, false, "tick_burst_profit_plateau");
  }
  if (const std::optional<TwoStepBurstExit> burst = burst_plateau_exit(market, owned, plan)) {
    const Json burst_record = burst->to_json();
    // The intent is saved to the plan file before the close is tried, so it also outlives a
    // restart between the two.
    plan["profit_close_intent"] = burst->reason;
    plan["profit_close_evidence"] = burst_record;
    _atomic_json(position_plan_path(), plan);
    Json event{{"event", "profit_capture_trigger"}};
    Json result = protection(true, false, burst->reason);
    for (const auto& [key, value] : burst_record.items()) {
      event[key] = value;
      if (key != "reason") result[key] = value;
    }
    _record(event);
    return result;
  }
  const ProfitProgressUpdate progress = detail::_profit_progress(plan, owned, market, clock_.now());
  // The file is written only when the progress has changed, which avoids a write on each pass.
  if (progress.changed) _atomic_json(position_plan_path(), plan);
  if (const std::string stall = detail::_profit_stall_reason(progress.progress, evidence, market, plan); !stall.empty()) {
    Json result = with_distances(protection(true, false, stall));
    result["profit_progress"] = progress.progress ? progress.progress->to_json() : Json(nullptr);
    return result;
  }
  if (const std::string trigger = _protection_trigger(owned, market, plan); !trigger.empty()) {
    return with_distances(protection(true, false, trigger));
  }

  // Stop tightening: candidates in order, a later one only when tighter.
  const double sign = held.sign;
  const double spread = std::max(0.0, detail::_finite(market.ask() - market.bid()));
  double floor = detail::_profit_cost_floor(market, owned);
  const Json& age_value = loose::member(evidence, "age_minutes");
  // An unknown age becomes -1, so the five-minute rule below cannot apply.
  const double age = age_value.is_number() ? detail::_finite(age_value) : -1.0;
  const double g = held.earned;
  const Json short_structure = detail::_short_structure(market);
  const auto tighter = [&](double a, double b) { return (a - b) * sign > 0.0; };
  std::string reason;
  double target = 0.0;
  // The first candidate is always taken. For a LONG, 100.5 followed by 100.9 moves to 100.9, while
  // a following 100.3 is ignored; for a SHORT the lower price wins. The reason always belongs to
  // the price that was kept.
  const auto offer = [&](const char* name, double candidate) {
    if (reason.empty() || tighter(candidate, target)) {
      reason = name;
      target = candidate;
    }
  };
  // A short trend running in the position's favour is left room unless a barrier is near. With
  // risk 2.0, floor 0.2, spread 0.1 and 1.0 earned, the threshold is 0.5 and the lock is the
  // larger of 0.2 and 0.35, so a LONG from 100 gets 100.35.
  if (age >= 5.0 && g > std::max(1.5 * floor, 0.25 * risk) &&
      (text_of(short_structure, "state") != "TREND" || text_of(short_structure, "direction") != held.side ||
       loose::truthy(loose::member(evidence, "near_barrier")))) {
    offer("holding_over_five_minutes_profit_lock", held.entry + sign * std::max(2.0 * spread, std::min(0.35 * g, 0.25 * risk)));
  }
  if (g >= 0.5 * reward) {
    // The locked share grows with progress. With a reward of 4, earning 2 locks 45 percent, or
    // 0.9, and earning 3 locks 55 percent, or 1.65. Two spreads are the least that is locked.
    offer("half_planned_reward_reached", held.entry + sign * std::max(2.0 * spread, g * (g >= 0.75 * reward ? 0.55 : 0.45)));
  }
  if (text_of(short_structure, "state") == "RANGE" && g >= std::max(3.0 * spread, 0.35 * reward)) {
    offer("range_profit_protection", held.entry + sign * std::max(2.0 * spread, 0.35 * g));
  }
  if (reason.empty()) return protection(false, false, "no_protection_threshold");

  // The stop keeps a distance from the current price, which may loosen the candidate chosen above.
  // With a spread of 0.1 and a middle M1 range of 0.6 the trail is 0.3, so a LONG priced at 101.0
  // gets a stop no higher than 100.7.
  double trail = std::max(1.5 * spread, 0.5 * median_m1_range(market));
  target = sign > 0 ? std::min(target, held.price - trail) : std::max(target, held.price + trail);
  Json rules = detail::symbol_rules_of(market);
  double point = detail::tick_of(rules);
  double minimum = broker_minimum(rules, point);
  target = sign > 0 ? std::min(target, market.bid() - minimum) : std::max(target, market.ask() + minimum);
  const double stop = number_of(owned, "stop_loss");
  // A move must beat the present stop by more than two ticks and 15 percent of the trail, which
  // keeps tiny changes from being sent. A position without a stop passes directly.
  if (stop > 0.0 && !((target - stop) * sign > std::max(2.0 * point, 0.15 * trail))) {
    return protection(false, false, "stop_already_tighter");
  }
  // target is captured by reference, so each call tests its value at that moment. The cost is a
  // parameter because the floor is computed again from the fresh quote.
  const auto locks_floor = [&](double cost) { return (target - held.entry) * sign >= cost; };
  // This is tested after the trail and the broker minimum, since both can pull the target back
  // below the cost floor.
  if (!locks_floor(floor)) return protection(false, false, "profit_lock_unavailable");
  if (!(target > 0.0) || !(point > 0.0)) return protection(false, false, "invalid_protection_price");
  int digits = detail::digits_of(rules);
  target = loose::round_half_even(target, digits);

  // From here the account, quote, rules and distances are read again, because the target above was
  // worked out on the snapshot passed in.
  const AccountState fresh = bridge_.read_fresh_state();
  if (!_same_position(account, fresh, owned)) return protection(false, false, "position_identity_changed");
  const Json current = _owned(fresh);
  std::string symbol = market.symbol();
  if (symbol.empty()) symbol = config_.get(keys::trading_symbol);
  const std::optional<BrokerMarketSnapshot> latest = bridge_.read_market(held_symbol(owned, config_), 3.0);
  if (!latest || !same_symbol(*latest, held_symbol(owned, config_)) || !detail::_quote_usable(*latest)) {
    return protection(false, false, "latest_quote_unavailable");
  }
  rules = detail::symbol_rules_of(*latest);
  floor = detail::_profit_cost_floor(*latest, current);
  point = detail::tick_of(rules);
  digits = detail::digits_of(rules);
  minimum = broker_minimum(rules, point);
  if (!(point > 0.0)) return protection(false, false, "invalid_protection_price");
  // The trail can only grow here. A quieter fresh quote does not narrow the distance already
  // chosen.
  trail = std::max({trail, 1.5 * (latest->ask() - latest->bid()), 0.5 * median_m1_range(*latest)});
  const double room = std::max(minimum, trail);
  target = sign > 0 ? std::min(target, latest->bid() - room) : std::max(target, latest->ask() + room);
  const double fresh_stop = number_of(current, "stop_loss");
  // This second test is finer than the first, half a tick instead of the larger margin, and it
  // compares with the stop just read. It runs again after rounding, which could use up the gain.
  const auto half_point_better = [&] { return !(fresh_stop > 0.0) || (target - fresh_stop) * sign > 0.5 * point; };
  if (!half_point_better()) return protection(false, false, "stop_already_tighter");
  // Rounding goes away from the market price, so the required room is kept. With a tick of 0.05 a
  // LONG stop of 100.37 becomes 100.35 and a SHORT stop of 99.63 becomes 99.65. The decimal
  // rounding after it removes floating-point residue.
  target = sign > 0 ? std::floor(target / point) * point : std::ceil(target / point) * point;
  target = loose::round_half_even(target, digits);
  // Rounding away from the price gives up a little profit, so the cost floor must be proved once
  // more.
  if (!locks_floor(floor)) return protection(false, false, "profit_lock_unavailable");
  if (!half_point_better()) return protection(false, false, "stop_already_tighter");
  if (!_automatic_execution_enabled()) return protection(false, false, "automatic_execution_disabled");

  TwoStepStopLossSync sync;
  sync.symbol = symbol;
  sync.position_ticket = loose::text(loose::member(current, "position_ticket")).empty() ? loose::member(owned, "position_ticket")
                                                                                       : loose::member(current, "position_ticket");
  sync.position_identifier = loose::text(loose::member(current, "position_identifier")).empty()
                                 ? loose::member(owned, "position_identifier")
                                 : loose::member(current, "position_identifier");
  sync.stop_loss = target;
  const BridgeAck ack = bridge_.sync_two_step_stop_loss(fresh.bridge_session, sync);
  const AccountState after = bridge_.read_fresh_state();
  const double verified = number_of(_owned(after), "stop_loss");
  const double slack = std::max(point, 1e-9);
  // An acknowledgement alone is not enough: the same position must show a stop at the target or
  // tighter, with one tick of tolerance. For a LONG with target 100.35 and tick 0.05, a verified
  // 100.30 still counts.
  const bool confirmed = ack.success() && _same_position(account, after, owned) && verified > 0.0 &&
                         (sign > 0 ? verified >= target - slack : verified <= target + slack);
  _record(Json{{"event", "protective_sl_update"},
               {"reason", reason},
               {"target", target},
               {"ack", ack.record()},
               {"verified_stop_loss", verified},
               {"confirmed", confirmed}});
  // moved is true only after verification. Otherwise the reason becomes stop_update_unconfirmed,
  // although the update was sent.
  Json result = with_distances(protection(false, confirmed, confirmed ? reason : "stop_update_unconfirmed"));
  result["target"] = target;
  return result;
}

bool TwoStepEngine::_monitor_position(const AccountState& account, const TwoStepActivity& owned) {
  if (options_.hooks.monitor_position) return options_.hooks.monitor_position(*this, account, owned);
  // A rehearsal runs no protection pass, as analysis-only does.
  if (config_.get(keys::analysis_only) || config_.get(keys::dry_run)) return false;
  // The monotonic clock keeps the interval right when the wall clock is adjusted.
  const double now = std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
  {
    // The lock covers only the shared timestamp and is released before the bridge is called.
    // Testing and setting it under one lock lets only one of two simultaneous callers through.
    std::lock_guard guard(lock_);
    if (last_protection_check_at_ > 0.0 && now - last_protection_check_at_ < PROTECTION_CHECK_INTERVAL_SECONDS) return false;
    // The time is stored before the quote is read, so a failed read uses up the interval as well.
    last_protection_check_at_ = now;
  }
  const std::string symbol = held_symbol(owned, config_);
  const std::optional<BrokerMarketSnapshot> market = bridge_.read_market(symbol, 0.0);
  if (!market || !same_symbol(*market, symbol) || !detail::_quote_usable(*market)) return false;
  const Json result = _apply_protection(account, owned, *market, detail::_position_evidence(owned, *market));
  if (loose::truthy(loose::member(result, "close"))) {
    _protective_close(account, owned, text_of(result, "reason"));
    // True means that a close was called for, not that it succeeded: the result of
    // _protective_close is not looked at here.
    return true;
  }
  if (loose::truthy(loose::member(result, "moved"))) {
    set_mode("POSITION_PROTECTED", "2step已收紧止损；继续等待Qorv持仓复核");
    return true;
  }
  return false;
}

}  // namespace brightloom::two_step

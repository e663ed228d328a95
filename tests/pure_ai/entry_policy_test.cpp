/*
 * Checks the rules that turn a proposed trade plan into an order: confidence gates, cancel
 * boundaries for pending orders, price snapping and repair, price checks, volume and cash risk.
 * The tests call the policy functions directly with exact decimals and a small set of broker
 * rules, so expected prices and lots can be worked out by hand. Two kinds of failure are kept
 * apart: a plan refusal, read through refusal_of, and a plain RuntimeError, read through
 * runtime_error_of. Sizing and cash risk are separate steps, and several tests feed a computed
 * volume back into the risk validators to show that both agree at the limit.
 */
#include "brightloom/pure_ai/entry_policy.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/pure_ai/validation.h"
#include "support/trade_plans.h"

namespace brightloom::pure_ai::detail {
namespace {

// Takes text rather than a double, so a value such as 2349.93 is exact and can be compared with
// EXPECT_EQ without a tolerance.
Decimal D(const char* text) { return decimal::parse(text); }

using testing::refusal_of;
const auto runtime_error_of = testing::error_text<RuntimeError>;

// With a tick of 0.01 worth 1.0 per lot, a price move of 1.00 costs 100 per lot. A stop 5.00 away
// therefore costs 500 per lot, the figure behind most volumes below.
Json gold_rules(Json overrides = Json::object()) {
  Json rules{{"point", 0.01},      {"tick_size", 0.01},  {"tick_value", 1.0}, {"volume_min", 0.01},
             {"volume_step", 0.01}, {"volume_max", 100}, {"stops_level_points", 0}};
  // Overrides replace single keys and leave the rest at their defaults, so a test states only the
  // rule it is about.
  for (const auto& [key, value] : overrides.items()) rules[key] = value;
  return rules;
}

AccountState account(double balance) {
  AccountState state;
  state.balance = balance;
  state.currency = "USD";
  return state;
}

// Switches from the default fixed volume to risk-based sizing. The scope matters to the total-risk
// validator: per_order accepts a pair of orders that per_plan rejects.
Config auto_config(const char* scope = "per_plan") {
  Config config;
  config.set(keys::pure_ai_sizing_mode, "auto");
  config.set(keys::pure_ai_risk_scope, scope);
  return config;
}

// Builds long plans only; the default confidence of 70 is exactly the default market gate, so a
// plan passes that gate unless a test lowers it.
TradePlan plan_of(const char* type, const char* entry, const char* stop, const char* take, double confidence = 70) {
  return testing::long_plan(type, entry, stop, take, confidence);
}

// ---- Plan guards -------------------------------------------------------------------------------

TEST(PlanRules, GateReadingAndRuleSwitch) {
  Config config;
  PlanGates gates;
  gates.market_min_confidence = "abc";  // applies the market default 70
  gates.pending_min_confidence = 50;
  gates.stop_min_confidence = Json(55);
  EXPECT_EQ(refusal_of([&] { _validate_plan_rules(config, plan_of("MARKET", "100", "99", "102", 69), gates); }),
            "市价入场置信度69.0%低于设置门槛70.0%");
  // The gate is inclusive, as 70 passes where 69 was refused. The result is the reward/risk ratio:
  // (102 - 100) / (100 - 99) = 2.
  EXPECT_EQ(_validate_plan_rules(config, plan_of("MARKET", "100", "99", "102", 70), gates), D("2"));

  PlanGates open;
  open.market_min_confidence = 0;
  open.pending_min_confidence = 0;
  TradePlan silent = plan_of("LIMIT", "100", "99", "102");
  // The plan still holds the number 70, but the flag marks it as not supplied. Even a gate of 0
  // refuses it, so an absent confidence must not be treated as a confidence of 0.
  silent.confidence_given = false;
  EXPECT_EQ(refusal_of([&] { _validate_plan_rules(config, silent, open); }),
            "限价挂单入场置信度缺失，未达到设置门槛0.0%");

  // With rule protection off, a confidence of 10 passes a gate of 50. The function then returns 0
  // instead of the ratio, which would have been 3 / 5 = 0.6, so callers cannot read the result as
  // a ratio in this mode.
  config.set(keys::pure_ai_rule_protection_enabled, false);
  EXPECT_EQ(_validate_plan_rules(config, plan_of("LIMIT", "100", "95", "103", 10), gates), D("0"));
}

TEST(PlanRules, TwoRiskUnitLine) {
  struct Case {
    Json plan;
    std::optional<Decimal> line;
  };
  // The line lies two stop distances beyond the entry on the losing side: 100 - 2 * 5 = 90 for a
  // long, 100 + 2 * 5 = 110 for a short. The side, a lower-case type, trigger_price in place of
  // entry_price, and numbers or text are all accepted. There is no line for a stop on the wrong
  // side, another entry type, a zero stop or a NaN entry.
  const std::vector<Case> cases{
      {{{"side", "LONG"}, {"entry_type", "stop_market"}, {"entry_price", "100"}, {"stop_price", "95"}}, D("90")},
      {{{"side", "SHORT"}, {"entry_type", "STOP_MARKET"}, {"trigger_price", 100}, {"stop_price", 105}}, D("110")},
      {{{"side", "LONG"}, {"entry_type", "STOP_MARKET"}, {"entry_price", "100"}, {"stop_price", "101"}}, std::nullopt},
      {{{"side", "LONG"}, {"entry_type", "LIMIT"}, {"entry_price", "100"}, {"stop_price", "95"}}, std::nullopt},
      {{{"side", "LONG"}, {"entry_type", "STOP_MARKET"}, {"entry_price", "100"}, {"stop_price", 0}}, std::nullopt},
      {{{"side", "LONG"}, {"entry_type", "STOP_MARKET"}, {"entry_price", "nan"}, {"stop_price", 95}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(_stop_pending_boundary(c.plan), c.line) << c.plan.dump();

  // The old lower boundary of 80 lies below every 2R line in the pending order, so the guard has
  // to be tightened. The upper boundary has nothing to do with a long stop entry and must survive.
  const Json guard{{"cancel_if_below", "80"}, {"cancel_if_above", "120"}, {"lower_reason", "old"}};
  const Json pending{
      {"plan", {{"side", "LONG"}, {"entry_type", "STOP_MARKET"}, {"entry_price", "100"}, {"stop_price", "95"}}},
      {"layers", {{{"plan", {{"stop_price", "95"}}}}, {{"plan", {{"entry_price", "102"}, {"stop_price", "97"}}}}}},
      {"pending_guard", guard}};
  const Json moved = _stop_pending_guard(pending);
  // The plan itself gives 100 - 2 * 5 = 90 and the second layer gives 102 - 2 * 5 = 92. For a long
  // the higher line is reached first and wins, so one layer can tighten the boundary for the whole
  // pending order.
  EXPECT_EQ(moved["cancel_if_below"], "92");
  EXPECT_EQ(moved["lower_reason"], "未成交STOP价格反向越过入场价外2R失效线");
  EXPECT_EQ(moved["cancel_if_above"], "120");
  EXPECT_EQ(moved["stop_invalidation_r_multiple"], 2);
  // A null guard stays null; the function adjusts an existing guard and does not create one.
  EXPECT_EQ(_stop_pending_guard(Json{{"plan", pending["plan"]}, {"pending_guard", nullptr}}), nullptr);
  // The layers are removed as well, so that the LIMIT plan is the only thing left to judge. No 2R
  // line applies to it and the guard comes back unchanged.
  Json limit = pending;
  limit["plan"]["entry_type"] = "LIMIT";
  limit.erase("layers");
  EXPECT_EQ(_stop_pending_guard(limit), guard);
}

// The spread here is 0.2. The price checks below rest on it: the floors they report, 0.2 and 0.4,
// equal one and two spreads.
const Json kContext{{"bid", 99.9}, {"ask", 100.1}};

TEST(ExecutionPendingGuard, FallbackBandAndRefusals) {
  const Json raw{{"side", "LONG"}, {"entry_type", "LIMIT"}, {"entry_price", "98"}};
  // The quote comes before the entry in the argument list. With no boundaries in the plan, a band
  // is built around both prices and widened by 0.2 on each side: 98 - 0.2 = 97.8 and 100 + 0.2 =
  // 100.2.
  const Json guard = _execution_pending_guard(raw, D("100"), D("98"), kContext, gold_rules(), D("0"));
  EXPECT_EQ(guard["cancel_if_below"], "97.8");
  EXPECT_EQ(guard["cancel_if_above"], "100.2");
  EXPECT_EQ(guard["lower_reason"], "短线结构下边界失效");
  EXPECT_EQ(guard["upper_reason"], "短线结构上边界失效");
  EXPECT_EQ(guard["expected_path"],
            (Json{{"summary", "价格离开入场与当前报价之间的短线结构保护带时，未成交计划失效"},
                  {"stages", {"等待挂单成交", "价格触及任一边界时撤销并重新分析"}},
                  {"required_confirmations", Json::array()},
                  {"failure_signals", {"价格越过结构失效边界"}},
                  {"pre_entry_confirmation_state", "CONFIRMED"}}));

  Json own = raw;  // the AI's own band is kept when it holds
  own["pending_expected_path"] = "dip to 98";
  own["pending_invalidation"] = {{"cancel_if_below", "96"}, {"cancel_if_above", "103"}};
  EXPECT_EQ(_execution_pending_guard(own, D("100"), D("98"), kContext, gold_rules(), D("0"))["cancel_if_below"], "96");

  Json waiting = raw;
  // An unresolved confirmation is refused before any order is placed, although the same plan
  // without this field was accepted above.
  waiting["pre_entry_confirmation_state"] = "PENDING";
  EXPECT_EQ(refusal_of([&] { _execution_pending_guard(waiting, D("100"), D("98"), kContext, gold_rules(), D("0")); }),
            "pre-entry confirmation is unresolved; use WAIT_FOR_LOCAL_CONFIRMATION before placing the pending order");

  // The decimal after the rules is 5 here and 0 in the other calls. Against an entry of 3 and a
  // quote of 4 it leaves no usable boundary, so the plan is refused instead of getting a band that
  // ordinary movement would hit.
  EXPECT_EQ(refusal_of([&] { _execution_pending_guard(raw, D("4.0"), D("3.0"), Json::object(), gold_rules(), D("5")); }),
            "pending invalidation boundary is inside normal spread/volatility noise");

  // Entry 100 and stop 99 put the 2R line at 98. A quote of 97 has already crossed it, so a guard
  // would cancel the order at once and the plan is refused instead.
  const Json breakout{{"side", "LONG"}, {"entry_type", "STOP_MARKET"}, {"entry_price", "100"}, {"stop_price", "99"}};
  EXPECT_EQ(refusal_of([&] {
              _execution_pending_guard(breakout, D("97"), D("100"), Json::object(), gold_rules(), D("0"), true);
            }),
            "STOP挂单当前报价已越过2R失效线，不提交已失效计划");
  // At 98.5 the quote is still above the line, so the plan is kept and the line becomes its lower
  // boundary.
  const Json kept = _execution_pending_guard(breakout, D("98.5"), D("100"), Json::object(), gold_rules(), D("0"), true);
  EXPECT_EQ(kept["cancel_if_below"], "98");
  // The final flag turns the 2R check on. With false, the quote of 97 that was refused above goes
  // through.
  EXPECT_NO_THROW(_execution_pending_guard(breakout, D("97"), D("100"), Json::object(), gold_rules(), D("0"), false));
}

// ---- Prices ------------------------------------------------------------------------------------

TEST(SnapPrices, TickGridAndRoundNumbers) {
  struct Case {
    const char* side;
    const char* type;
    const char* entry;
    const char* tick;
    const char* entry_out;
    const char* stop_out;
    const char* take_out;
  };
  // Prices go onto the tick grid first, and only then are round numbers looked for: 2350.005
  // becomes 2350.00 and moves to 2349.93, while 2350.014 becomes 2350.01 and stays. The shift is
  // 0.07: down for a long limit and its stop, up for a stop entry and for the target. A market
  // entry is not shifted. On a tick of 1 the results remain whole numbers, since 0.07 does not fit
  // that grid.
  const std::vector<Case> cases{
      {"LONG", "LIMIT", "2350.00", "0.01", "2349.93", "2339.93", "2370.07"},
      {"LONG", "LIMIT", "2350.005", "0.01", "2349.93", "2339.93", "2370.07"},
      {"LONG", "MARKET", "2350.00", "0.01", "2350", "2339.93", "2370.07"},
      {"LONG", "STOP_MARKET", "2350.00", "0.01", "2350.07", "2339.93", "2370.07"},
      {"LONG", "LIMIT", "2350.014", "0.01", "2350.01", "2339.93", "2370.07"},
      {"LONG", "LIMIT", "2350.3", "1", "2350", "2340", "2370"},
  };
  for (const auto& c : cases) {
    const PlanPrices prices =
        _snap_prices(c.side, c.type, D(c.entry), D("2340.00"), D("2370.00"), gold_rules({{"tick_size", c.tick}}));
    EXPECT_EQ(prices.entry, D(c.entry_out)) << c.type << " " << c.entry;
    EXPECT_EQ(prices.stop, D(c.stop_out)) << c.type << " " << c.entry;
    EXPECT_EQ(prices.take, D(c.take_out)) << c.type << " " << c.entry;
  }
  // A short mirrors the long: limit entry and stop move up by 0.07, and the target moves down.
  const PlanPrices short_limit = _snap_prices("SHORT", "LIMIT", D("2350"), D("2360"), D("2330"), gold_rules());
  EXPECT_EQ(short_limit.entry, D("2350.07"));
  EXPECT_EQ(short_limit.stop, D("2360.07"));
  EXPECT_EQ(short_limit.take, D("2329.93"));
  // With both tick_size and point at zero there is no grid to snap to, so the call fails rather
  // than dividing by zero or passing raw prices on.
  EXPECT_EQ(runtime_error_of([] {
              _snap_prices("LONG", "LIMIT", D("1"), D("0.5"), D("2"), Json{{"tick_size", 0}, {"point", 0}});
            }),
            "经纪商Tick Size无效");
}

TEST(RepairLimitEntry, MovesAwayFromTheQuoteWhenTheStopAllows) {
  Config config;
  // The minimum is the level count times the point: 30 * 0.01 = 0.30. For a long it is measured
  // from the ask, which gives 2349.70 for a limit and 2350.30 for a stop entry.
  const Json rules = gold_rules({{"stops_level_points", 30}});  // broker minimum 0.30
  const Decimal bid = D("2349.90");
  const Decimal ask = D("2350.00");
  // The lambda holds config by reference, so switching rule protection off at the end of the test
  // changes what the same helper does.
  auto repair = [&](const char* entry, const char* stop, const char* type = "LIMIT", bool qorv = false) {
    return _repair_limit_entry(config, "LONG", type, D(entry), D(stop), D("2370"), bid, ask, rules, Json::object(), qorv);
  };
  // The second value of the pair tells whether the entry was moved. When a repair is impossible or
  // not needed, the original price comes back with false, and a later check has to judge it.
  EXPECT_EQ(repair("2349.95", "2340"), std::make_pair(D("2349.70"), true));
  EXPECT_EQ(repair("2350.50", "2340"), std::make_pair(D("2349.70"), true));   // wrong side of the quote
  EXPECT_EQ(repair("2349.95", "2349.80"), std::make_pair(D("2349.95"), false));  // would cross the stop
  EXPECT_EQ(repair("2349.60", "2340"), std::make_pair(D("2349.60"), false));  // already far enough
  // A stop entry is pushed up, away from the ask, while a market entry has no distance to keep and
  // is left alone.
  EXPECT_EQ(repair("2350.10", "2340", "STOP_MARKET"), std::make_pair(D("2350.30"), true));
  EXPECT_EQ(repair("2350.10", "2340", "MARKET"), std::make_pair(D("2350.10"), false));
  config.set(keys::pure_ai_rule_protection_enabled, false);
  EXPECT_EQ(repair("2349.95", "2340"), std::make_pair(D("2349.95"), false));
}

TEST(RepairQorvProtection, StopAndTargetOutToTheMinimum) {
  const Json rules = gold_rules({{"stops_level_points", 10}});  // minimum 0.10
  auto repair = [&](const char* side, const char* stop, const char* take, bool qorv = true) {
    return _repair_qorv_protection(side, D("100"), D(stop), D(take), D("99.98"), D("100.02"), rules, qorv);
  };
  // A long stop at 100.5 is on the wrong side of the entry at 100, so it is placed at the minimum
  // distance: 100 - 0.10 = 99.9. The target is already far enough away and stays.
  EXPECT_EQ(repair("LONG", "100.5", "101"), std::make_pair(D("99.9"), D("101")));
  // The target of 100.2 clears the 0.10 minimum but pays only 0.2 for a risk of 1. It moves to
  // 100.5, which brings reward/risk to 0.5, the lowest ratio the price checks accept.
  EXPECT_EQ(repair("LONG", "99", "100.2"), std::make_pair(D("99"), D("100.5")));
  EXPECT_EQ(repair("short", "100.05", "98"), std::make_pair(D("100.1"), D("98")));
  // With the flag off, even a stop on the wrong side is returned untouched; rejecting it is left
  // to validation.
  EXPECT_EQ(repair("LONG", "100.5", "101", false), std::make_pair(D("100.5"), D("101")));
}

// The checks run in a fixed order and the first failure decides the message, so each case is built
// to pass the checks before its own. Hard errors are plain runtime failures, while being too close
// for the market's noise is a plan refusal.
TEST(ValidatePrices, OrderedChecks) {
  Config config;
  const Json rules = gold_rules();
  struct Case {
    const char* side;
    const char* type;
    const char* entry;
    const char* stop;
    const char* take;
    bool plan_refusal;  // PlanValidationError rather than a plain runtime failure
    std::string message;
  };
  // The quote is 99.9 / 100.1. An entry equal to the ask counts as the wrong side for both limit
  // and stop entries. The ratio case pays 0.4 for a risk of 1. In the last failing case the ratio
  // is fine, 0.35 / 0.5 = 0.7, but the target is nearer than the 0.4 floor.
  const std::vector<Case> cases{
      {"LONG", "LIMIT", "99", "99.5", "101", false, "多单价格顺序错误"},
      {"SHORT", "LIMIT", "101", "100", "99", false, "空单价格顺序错误"},
      {"LONG", "LIMIT", "100.1", "99", "102", false, "限价单位于现价错误一侧"},
      {"LONG", "STOP_MARKET", "100.1", "99", "102", false, "突破Stop位于现价错误一侧"},
      {"LONG", "LIMIT", "99", "98", "99.4", false, "盈亏比低于0.5"},
      {"LONG", "LIMIT", "99.95", "99", "101", true, "限价挂单距离现价过近（0.1500 < 0.2000），容易瞬间成交；本轮改为继续观察"},
      {"LONG", "STOP_MARKET", "100.2", "99", "102", true,
       "突破触发位距离现价/结构噪声过近（0.1000 < 0.2000），容易形成假突破后打损"},
      {"LONG", "LIMIT", "99", "98.7", "101", true, "结构止损过紧（0.3000 < 0.4000），容易被正常波动扫损；本轮不下单"},
      {"LONG", "LIMIT", "99", "98.5", "99.35", true, "止盈距离小于M5正常波动/点差缓冲（0.3500 < 0.4000），本轮不下单"},
      {"LONG", "MARKET", "100.1", "99", "102", false, "<no error>"},
  };
  for (const auto& c : cases) {
    auto call = [&] { _validate_prices(config, c.side, c.type, D(c.entry), D(c.stop), D(c.take), D("99.9"), D("100.1"), rules, kContext); };
    if (c.plan_refusal) {
      EXPECT_EQ(refusal_of(call), c.message) << c.entry;
    } else if (c.message == "<no error>") {
      EXPECT_NO_THROW(call());
    } else {
      // A plan refusal is caught first and reported as a failure, so it cannot pass for the plain
      // runtime error this branch expects.
      try {
        call();
        ADD_FAILURE() << "no failure for " << c.message;
      } catch (const PlanValidationError&) {
        ADD_FAILURE() << "a plan refusal for " << c.message;
      } catch (const RuntimeError& error) {
        EXPECT_EQ(std::string(error.what()), c.message);
      }
    }
  }
  // The broker minimum becomes 50 * 0.01 = 0.50, and the stop is only 0.4 away. No context is
  // passed, so this check does not depend on market data.
  const Json broker = gold_rules({{"stops_level_points", 50}});
  EXPECT_EQ(runtime_error_of([&] {
              _validate_prices(config, "LONG", "LIMIT", D("99"), D("98.6"), D("101"), D("99.9"), D("100.1"), broker);
            }),
            "止损或止盈小于经纪商最小距离");
  // The decision-service trader's minimum includes the spread, and its floors rest on it.
  EXPECT_EQ(runtime_error_of([&] {
              _validate_prices(config, "LONG", "LIMIT", D("99"), D("98.9"), D("101"), D("99.9"), D("100.1"), rules,
                               kContext, true);
            }),
            "止损或止盈小于经纪商最小距离");
  EXPECT_EQ(refusal_of([&] {
              _validate_prices(config, "LONG", "LIMIT", D("99.95"), D("99"), D("101"), D("99.9"), D("100.1"), rules,
                               kContext, true);
            }),
            "限价挂单距离现价过近（0.1500 < 0.2000），容易瞬间成交；本轮改为继续观察");
  // The 0.3 stop would fall under the 0.4 floor without the flag. Here the minimum is the spread
  // of 0.2, and the target at exactly 0.2 passes, so the limit is inclusive.
  EXPECT_NO_THROW(_validate_prices(config, "LONG", "LIMIT", D("99.5"), D("99.2"), D("99.7"), D("99.9"), D("100.1"),
                                   rules, kContext, true));

  config.set(keys::pure_ai_rule_protection_enabled, false);
  EXPECT_NO_THROW(_validate_prices(config, "LONG", "LIMIT", D("99.95"), D("98.95"), D("100.25"), D("99.9"), D("100.1"),
                                   rules));  // reward/risk 0.3 and inside every floor
}

// ---- Sizing ------------------------------------------------------------------------------------

TEST(Volume, WorkedExampleAndBrokerLimits) {
  // The risk budget is 2 % of 10000 = 200, and the stop costs 500 per lot, so the volume is 200 /
  // 500 = 0.4.
  const Config config = auto_config();
  TradePlan plan = plan_of("LIMIT", "2000.00", "1995.00", "2010.00");
  plan.recommended_risk_pct = D("2.0");
  EXPECT_EQ(_volume(config, InstanceKind::kTrader, plan, account(10000), gold_rules()), D("0.4"));

  TradePlan small = plan;
  // The budget is 0.45 % of 1000 = 4.50, but the smallest order of 0.01 lots would lose 5.00. The
  // volume is not raised to the broker minimum, because that would exceed the budget.
  small.recommended_risk_pct = D("0.45");
  small.confidence = 100;
  EXPECT_EQ(refusal_of([&] { _volume(config, InstanceKind::kTrader, small, account(1000), gold_rules()); }),
            "经纪商最小手数0.01的预计止损5.00超过本单风险预算4.50 USD，本次不下单");

  // A tick value of zero leaves no loss per lot to divide by, so automatic sizing stops with an
  // error and does not guess a volume.
  EXPECT_EQ(runtime_error_of([&] {
              _volume(config, InstanceKind::kTrader, plan, account(10000), gold_rules({{"tick_value", 0}}));
            }),
            "经纪商未提供可试算的品种盈亏参数；请在设置中重新安装并重启最新版MT5桥接服务");
  Config no_risk = auto_config();
  no_risk.set(keys::pure_ai_max_risk_pct, 0);
  EXPECT_EQ(runtime_error_of([&] { _volume(no_risk, InstanceKind::kHybridExecutor, plan, account(10000), gold_rules()); }),
            "自动仓位缺少有效风险比例");
}

TEST(Volume, AFixedCashBudgetIsUsedToTheLastStep) {
  Config config = auto_config();
  config.set(keys::pure_ai_auto_budget_mode, "fixed_amount");
  config.set(keys::pure_ai_risk_amount, 30);
  const TradePlan plan = plan_of("LIMIT", "2000.00", "1995.00", "2010.00");
  // 30 of 3000 is 1 %; 500 per lot at the stop buys exactly 0.06
  EXPECT_EQ(_volume(config, InstanceKind::kTrader, plan, account(3000), gold_rules()), D("0.06"));
  // At the stop, 0.06 lots lose 0.06 * 500 = 30, the whole budget. Both validators must accept
  // this exact amount; a rounding error in the percentage would reject a volume that sizing has
  // just produced.
  EXPECT_EQ(_validate_account_risk(config, InstanceKind::kTrader, D("2000"), D("1995"), D("0.06"), account(3000),
                                   gold_rules()),
            "");
  EXPECT_NO_THROW(_validate_total_account_risk(config, InstanceKind::kTrader, {{D("2000"), D("1995"), D("0.06")}},
                                               account(3000), gold_rules()));
  Config rules_on;  // reward 1.5 over risk 3 meets the hard 0.5 line
  EXPECT_NO_THROW(_validate_prices(rules_on, "LONG", "LIMIT", D("99"), D("96"), D("100.5"), D("99.9"), D("100.1"),
                                   gold_rules()));
}

TEST(Volume, APlanConfidenceOfOnePercentIsNotReadAsAFraction) {
  TradePlan plan = plan_of("LIMIT", "2000.00", "1995.00", "2010.00", 1);  // 1 %, already in percent
  plan.recommended_risk_pct = D("5");
  // the envelope of 1 % is 0.12 + 0.13 / 55 of the 5 % configured: 0.61 % of 10000 over 500 a lot
  EXPECT_EQ(_volume(auto_config(), InstanceKind::kTrader, plan, account(10000), gold_rules()), D("0.12"));
  EXPECT_EQ(_volume(auto_config(), InstanceKind::kHybridExecutor, plan, account(10000), gold_rules()), D("0.12"));
  // At full confidence the whole 5 % is available: 500 / 500 = 1 lot. A confidence of 1 misread as
  // a fraction would give this same volume, about eight times too much.
  plan.confidence = 100;
  EXPECT_EQ(_volume(auto_config(), InstanceKind::kTrader, plan, account(10000), gold_rules()), D("1"));
}

TEST(Volume, FixedVolumes) {
  struct Case {
    double fixed;
    const char* expected;  // empty: refused
  };
  // A fixed volume is cut to the broker maximum and rounded down to the step, so 0.015 becomes
  // 0.01. It is never raised: 0.005 is below the minimum and is refused. The account budget plays
  // no part here, since 100 lots pass with a balance of 1000; that limit belongs to the
  // account-risk validators.
  for (const auto& c : std::vector<Case>{{123.456, "100"}, {0.015, "0.01"}, {0.02, "0.02"}, {0.005, ""}}) {
    Config config;
    config.set(keys::pure_ai_fixed_volume, c.fixed);
    const TradePlan plan = plan_of("LIMIT", "2000", "1995", "2010");
    if (*c.expected) {
      EXPECT_EQ(_volume(config, InstanceKind::kTrader, plan, account(1000), gold_rules()), D(c.expected)) << c.fixed;
    } else {
      // No budget is worked out for a fixed volume, so the shared refusal text shows 0.00 for both
      // amounts.
      EXPECT_EQ(refusal_of([&] { _volume(config, InstanceKind::kTrader, plan, account(1000), gold_rules()); }),
                "经纪商最小手数0.01的预计止损0.00超过本单风险预算0.00 USD，本次不下单");
    }
  }
}

TEST(Volume, AModelAskingForMoreRiskGetsNoMoreThanTheSettings) {
  Config config = auto_config();
  config.set(keys::pure_ai_max_risk_pct, 2);
  TradePlan modest = plan_of("LIMIT", "2000", "1995", "2010", 100);
  modest.recommended_risk_pct = D("2");
  TradePlan greedy = modest;
  // The recommendation may lower the risk but not raise it: 40 is cut to the configured 2, for
  // both kinds of instance.
  greedy.recommended_risk_pct = D("40");
  for (const InstanceKind kind : {InstanceKind::kTrader, InstanceKind::kHybridExecutor}) {
    const Decimal allowed = _volume(config, kind, modest, account(10000), gold_rules());
    EXPECT_EQ(_volume(config, kind, greedy, account(10000), gold_rules()), allowed);
    EXPECT_EQ(allowed, D("0.4"));  // 2 % of 10000 over 500 a lot
  }
}

TEST(Volume, HybridExecutorIsHeldUnderFiftyPercent) {
  Config config = auto_config();
  // The settings and the plan all allow more than half the balance; 80 % would mean 800 / 500 =
  // 1.6 lots. A result of 1 lot therefore shows a separate ceiling of 50 % that settings cannot
  // lift.
  config.set(keys::pure_ai_max_risk_pct, 80);
  config.set(keys::pure_ai_absolute_max_risk_pct, 100);
  TradePlan plan = plan_of("LIMIT", "2000", "1995", "2010", 100);
  plan.recommended_risk_pct = D("80");
  // 5.00 of loss per lot at 500 ticks: 50 % of 1000 is 1.00 lot for both instances.
  EXPECT_EQ(_volume(config, InstanceKind::kHybridExecutor, plan, account(1000), gold_rules()), D("1"));
  EXPECT_EQ(_volume(config, InstanceKind::kTrader, plan, account(1000), gold_rules()), D("1"));
  EXPECT_EQ(_validate_account_risk(config, InstanceKind::kHybridExecutor, D("2000"), D("1995"), D("1"), account(1000),
                                   gold_rules()),
            "");
  // One step more loses 1.01 * 500 = 505 and is rejected, while the 500 of exactly one lot was
  // accepted just above.
  EXPECT_EQ(runtime_error_of([&] {
              _validate_account_risk(config, InstanceKind::kHybridExecutor, D("2000"), D("1995"), D("1.01"),
                                     account(1000), gold_rules());
            }),
            "预计止损505.00超过账户风险上限500.00 USD");
}

TEST(SizingContext, ReferenceFromTheTypicalStop) {
  Json bars = Json::array();
  // Each bar has the same range of 2.25, so the typical range does not depend on how the bars are
  // averaged.
  for (int i = 0; i < 5; ++i) bars.push_back({{"high", "2001.25"}, {"low", "1999.00"}});
  const Json context{{"bid", 1999.99}, {"ask", 2000.01}, {"timeframes", {{"m1", bars}}}};
  const Json records = Json::array(
      {{{"venue", "mt5"}, {"symbol", "XAUUSDc"}, {"realized_pnl", 9}, {"fees", 1}, {"filled_quantity", 0.03}}});
  const Json sizing = _position_sizing_context(auto_config(), context, gold_rules(), account(10000), Json{{"key", "short"}},
                                               records);
  EXPECT_EQ(sizing["sizing_mode"], "auto");
  // A typical stop of 3.00 costs 300 per lot, so 0.41 lots put about 123 at risk, well inside the
  // configured 5 % of 10000.
  EXPECT_EQ(sizing["neutral_reference_volume"], "0.41");
  EXPECT_EQ(sizing["configured_max_risk_pct"], "5");
  EXPECT_EQ(sizing["current_balance"], "10000");
  EXPECT_EQ(sizing["latest_profitable_trade_for_review_only"]["volume"], "0.03");
  // The distance is rounded to two places before the comparison, so extra digits in the stored
  // text do not matter.
  EXPECT_EQ(decimal::format(decimal::parse(sizing["reference_typical_stop_distance"].get<std::string>()), 2), "3.00");
}

TEST(SymbolRules, DefaultsAndTickLoss) {
  const Json defaults = _symbol_rules(BrokerMarketSnapshot());
  EXPECT_EQ(defaults["tick_size"], 0.01);
  EXPECT_EQ(defaults["volume_max"], 100.0);
  EXPECT_EQ(defaults["digits"], 2);
  BrokerMarketSnapshot snapshot;
  snapshot.fields()["symbol_rules"] = {{"tick_size", 0.1}};
  // Rules supplied by the snapshot are used as they are and not merged with the defaults, so a
  // partial set stays partial.
  EXPECT_EQ(_symbol_rules(snapshot), (Json{{"tick_size", 0.1}}));
  // A calculated loss of zero counts as unavailable and the next source is tried. When none is
  // usable the result is 0, which automatic sizing rejects.
  EXPECT_EQ(_tick_loss_value(Json{{"calculated_tick_loss", 0}, {"tick_value", 1.2}}), D("1.2"));
  EXPECT_EQ(_tick_loss_value(Json{{"tick_value_profit", "0.8"}}), D("0.8"));
  EXPECT_EQ(_tick_loss_value(Json::object()), D("0"));
}

// ---- Cash risk ---------------------------------------------------------------------------------

TEST(AccountRisk, SingleAndTotalCaps) {
  const Config config = auto_config();
  // The order would lose 0.2 * 500 = 100, while the default limit is 5 % of 1000 = 50.
  EXPECT_EQ(runtime_error_of([&] {
              _validate_account_risk(config, InstanceKind::kTrader, D("2000"), D("1995"), D("0.2"), account(1000),
                                     gold_rules());
            }),
            "预计止损100.00超过账户风险上限50.00 USD");
  EXPECT_EQ(runtime_error_of([&] {
              _validate_account_risk(config, InstanceKind::kTrader, D("2000"), D("1995"), D("0.1"), account(1000),
                                     gold_rules({{"tick_value", 0}}));
            }),
            "自动手数需要经纪商盈亏试算数据；请在设置中点击安装桥接程序，并在MT5服务中重启BrightloomBridge");

  // Each order loses 0.1 * 500 = 50, exactly the limit. Under per_order both pass on their own;
  // under per_plan their losses are added and 100 exceeds 50.
  const std::vector<RiskEntry> two{{D("2000"), D("1995"), D("0.1")}, {D("1998"), D("1993"), D("0.1")}};
  EXPECT_NO_THROW(_validate_total_account_risk(auto_config("per_order"), InstanceKind::kTrader, two, account(1000),
                                               gold_rules()));
  EXPECT_EQ(runtime_error_of([&] {
              _validate_total_account_risk(config, InstanceKind::kTrader, two, account(1000), gold_rules());
            }),
            "多仓位组合预计止损100.00超过总风险上限50.00 USD");
}

TEST(AccountRisk, FixedVolumeWithoutTickData) {
  const Config fixed;  // the default sizing mode is fixed
  const Json rules = gold_rules({{"tick_value", 0}});
  // Without tick data the loss cannot be computed. One fixed-volume order is still allowed and a
  // note is returned for the caller, whereas automatic sizing throws in the same situation.
  EXPECT_EQ(_validate_account_risk(fixed, InstanceKind::kTrader, D("2000"), D("1995"), D("0.01"), account(1000), rules),
            "Broker profit metadata unavailable; fixed-volume order uses user-selected volume and broker-side SL");
  EXPECT_NO_THROW(_validate_total_account_risk(fixed, InstanceKind::kTrader, {{D("2000"), D("1995"), D("0.01")}},
                                               account(1000), rules));
  // With two orders the combined loss would be unknown, so the allowance for a single order does
  // not extend to them.
  EXPECT_EQ(runtime_error_of([&] {
              _validate_total_account_risk(fixed, InstanceKind::kTrader,
                                           {{D("2000"), D("1995"), D("0.01")}, {D("1998"), D("1993"), D("0.01")}},
                                           account(1000), rules);
            }),
            "多仓位需要经纪商可试算的Tick盈亏参数，无法安全确认组合风险");
  // Fixed volumes stay bounded by the configured percentage (5 % of 1000).
  EXPECT_EQ(runtime_error_of([&] {
              _validate_account_risk(fixed, InstanceKind::kTrader, D("2000"), D("1995"), D("0.11"), account(1000),
                                     gold_rules());
            }),
            "预计止损55.00超过账户风险上限50.00 USD");
}

}  // namespace
}  // namespace brightloom::pure_ai::detail

/*
 * Checks the display texts that status table builders produce from an engine state, an optional
 * account, the settings and a clock. Each table test builds its inputs with two small helpers,
 * calls a builder and compares entries of its string-keyed fields, plus the optional expected-plan
 * cards where the table has them. The fixture holds the clock at a fixed instant and sets the
 * trading symbol before each test, so countdowns and symbol texts are repeatable. Many cases feed
 * missing, blank or malformed values, because the fallback texts are as much a part of the
 * contract as the normal ones.
 */
#include "brightloom/desktop/status_fields.h"

#include <gtest/gtest.h>

#include "brightloom/runtime/config_keys.h"
#include "support/fake_clock.h"

namespace brightloom::display {
namespace {

using testing::FakeClock;

// Tests state future times as an offset from this instant, so kNow + 90 must read as "1分30秒"
// whatever the real time is.
constexpr double kNow = 1'800'000'000.0;

// Mode and message go into both the members and the record, so a builder sees the same value
// whichever it reads; a mode or message already in the passed record is overwritten. The record
// copies come first because the moves below leave both strings with unspecified contents.
EngineState state_of(std::string mode, std::string message, Json record = Json::object()) {
  record["mode"] = mode;
  record["message"] = message;
  EngineState state;
  state.mode = std::move(mode);
  state.message = std::move(message);
  state.record = std::move(record);
  return state;
}

// Fills in the login, currency and balance figures only. The per-strategy blocks such as two_step
// or martingale_ai stay at their defaults, and a test that needs one assigns it.
AccountState online_account(std::string currency = "USD") {
  AccountState account;
  account.online = true;
  account.login = "12345";
  account.server = "Broker-Live";
  account.currency = std::move(currency);
  account.balance = 1000;
  account.equity = 990;
  return account;
}

// GoogleTest builds a new fixture object for each test, so settings changed in one test do not
// reach the next.
class StatusFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override { settings.set(keys::trading_symbol, "XAUUSDc"); }
  FakeClock clock{kNow};
  Config settings;
};

// Unknown codes are handled in two ways. Provider and timeframe labels fall back to a default
// label, while plan actions and hybrid executions return the code itself, so "HOLD" stays "HOLD".
// The padded, mixed-case " Hybrid " shows that provider names are trimmed and compared without
// regard to case.
TEST_F(StatusFieldsTest, LabelTables) {
  EXPECT_EQ(ai_provider_label(" Hybrid "), "常规 AI + Qorv");
  EXPECT_EQ(ai_provider_label(""), "常规 AI");
  EXPECT_EQ(ai_provider_label("other"), "常规 AI");
  EXPECT_EQ(timeframe_profile_label("position"), "长线");
  EXPECT_EQ(timeframe_profile_label("x"), "中短线");
  EXPECT_EQ(trade_frequency_label("every_analysis"), "每次分析必下单");
  EXPECT_EQ(plan_action_label(""), "尚未分析");
  EXPECT_EQ(plan_action_label("HOLD"), "HOLD");
  EXPECT_EQ(hybrid_regime_label("DIRECTIONAL_RISK"), "单边风险观察");
  EXPECT_EQ(hybrid_execution_label("NEW_KIND"), "NEW_KIND");
  // The execution mode is passed along with the decision because the wording depends on both:
  // "ALLOW_EA" under ai_pending speaks of a pending-order plan being ready, not of an EA.
  EXPECT_EQ(mt5_martingale_decision_label("ai_pending", "ALLOW_EA"), "AI挂单计划就绪");
  EXPECT_EQ(mt5_martingale_decision_label("ea", "PAUSE_EA"), "暂停EA");
  EXPECT_EQ(exchange_martingale_decision_label("SAFE_EXIT"), "安全退出");
}

// The setting is in seconds and the result in milliseconds: 5 gives 5000, and 0 is raised to 1000
// so that the refresh cannot spin. The two exit modes shorten the delay to 250, but only while the
// last argument is true; with false, WAITING_EXIT keeps the configured 5000.
TEST_F(StatusFieldsTest, Pace) {
  EXPECT_EQ(refresh_delay_ms(0, "IDLE", true), 1000);
  EXPECT_EQ(refresh_delay_ms(5, "IDLE", true), 5000);
  EXPECT_EQ(refresh_delay_ms(5, "WAITING_EXIT", true), 250);
  EXPECT_EQ(refresh_delay_ms(5, "CLOSING", true), 250);
  EXPECT_EQ(refresh_delay_ms(5, "WAITING_EXIT", false), 5000);
}

TEST_F(StatusFieldsTest, Mt5TraderNextAndDetails) {
  const AccountState account = online_account();
  // The expected clock text comes from the same formatter the table uses, so the test does not
  // depend on the time zone of the machine.
  const std::string at_clock = local_clock_text(kNow + 90);

  // The retry time lies 90 seconds after the fake clock, which gives 1 minute 30 seconds in the
  // countdown.
  auto table = mt5_trader_table(state_of("ERROR_WAIT", "出错", {{"next_analysis_at", kNow + 90}}), account,
                                Json{{"kind", "flat"}}, settings, clock);
  EXPECT_EQ(table.fields["next"], "1分30秒后系统重试（" + at_clock + "）");
  EXPECT_EQ(table.fields["mt5"], "MT5 · XAUUSDc");
  EXPECT_TRUE(table.show_profile);

  // The order-check text can be reached in two ways: by the ENTRY_SYNC mode with an empty detail,
  // as here, or by a pending_sync detail while the mode is IDLE, as in the next call.
  table = mt5_trader_table(state_of("ENTRY_SYNC", ""), account, Json::object(), settings, clock);
  EXPECT_EQ(table.fields["next"], "正在核对MT5订单状态");
  // Without an account the counts are "-" and not "0 / 0": unknown must not look like a confirmed
  // flat account.
  table = mt5_trader_table(state_of("IDLE", ""), std::nullopt, Json{{"kind", "pending_sync"}}, settings, clock);
  EXPECT_EQ(table.fields["next"], "正在核对MT5订单状态");
  EXPECT_EQ(table.fields["mt5"], "MT5 · XAUUSDc（待连接）");
  EXPECT_EQ(table.fields["counts"], "-");
  EXPECT_EQ(table.fields["trade_detail"], "MT5当前未报告持仓或挂单，正在核对订单实际状态");

  // The account is the same in every case, so differing counts can only come from the kind of the
  // detail: a pending order gives "0 / 1", a position "1 / 0".
  struct DetailCase {
    Json detail;
    std::string text;
    std::string counts;
  };
  // The durations cover each form of the countdown: 45 stays in seconds, 200 becomes 3 minutes 20
  // seconds, and 3725 becomes 1 hour 2 minutes with the last 5 seconds dropped. A pending order
  // may carry its time as remaining_seconds or next_seconds. The last kind has no wording of its
  // own here and gets the line for no position and no order.
  const DetailCase cases[] = {
      {Json{{"kind", "pending"}, {"entry_type", "LIMIT"}, {"side", "LONG"}, {"entry_price", 2300.5},
            {"stop_loss", 2290}, {"take_profit", 2320}, {"remaining_seconds", 200}},
       "限价挂单 LONG @ 2300.5 | SL 2290 | TP 2320 | 3分20秒后撤单", "0 / 1"},
      {Json{{"kind", "pending"}, {"entry_type", "STOP_MARKET"}, {"side", "SHORT"}, {"entry_price", 1},
            {"stop_loss", 2}, {"take_profit", 0.5}, {"next_seconds", 45}},
       "突破Stop挂单 SHORT @ 1 | SL 2 | TP 0.5 | 45秒后撤单", "0 / 1"},
      {Json{{"kind", "position"}, {"side", "LONG"}, {"entry_price", 2300}, {"current_price", 2305},
            {"stop_loss", 2290}, {"take_profit", 2320}, {"remaining_seconds", 3725}},
       "持仓 LONG @ 2300 | 现价 2305 | SL 2290 | TP 2320 | 剩余1小时2分", "1 / 0"},
      {Json{{"kind", "waiting"}, {"next_seconds", 45}}, "等待入场机会 | 约45秒后重新分析", "0 / 0"},
      {Json{{"kind", "scalp_confirmation"}}, "当前无交易员模式持仓和挂单", "0 / 0"},
  };
  // The dumped detail is printed on failure, since the loop otherwise gives no hint which case
  // broke.
  for (const auto& c : cases) {
    table = mt5_trader_table(state_of("TRADING", ""), account, c.detail, settings, clock);
    EXPECT_EQ(table.fields["trade_detail"], c.text) << c.detail.dump();
    EXPECT_EQ(table.fields["counts"], c.counts) << c.detail.dump();
  }

  // The plan has an action and a reason but no confidence, so the percentage keeps its place as
  // "-%" instead of showing a made-up 0.
  table = mt5_trader_table(state_of("TRADING", "", {{"last_plan", {{"action", "PLAN_LONG"}, {"reason", "回踩"}}}}),
                           account, Json{{"kind", "flat"}}, settings, clock);
  EXPECT_EQ(table.fields["decision"], "计划做多 / -%");
  EXPECT_EQ(table.fields["trade_reason"], "回踩");
  EXPECT_EQ(table.fields["pnl"], "0.00 USD");
}

// A stop or target of 0, null, absent, blank or not a number is no price: every table that prints
// "SL …" / "TP …" shows "未设置" for it, and a real price as it was given.
TEST_F(StatusFieldsTest, MissingStopsAndTargetsShowAsUnset) {
  // A number keeps the decimal it was given, so 2340.0 does not shrink to 2340, and a price that
  // arrives as text is passed on as written.
  EXPECT_EQ(price_text(Json(2340.0)), "2340.0");
  EXPECT_EQ(price_text(Json("2340.5")), "2340.5");
  EXPECT_EQ(price_text(Json("61000.5"), "61000.5"), "61000.5");
  const AccountState account = online_account();
  // The optional keeps two cases apart that JSON lookups easily blur: a key that is present with
  // null, and a key that is not there at all.
  struct Missing {
    const char* name;
    std::optional<Json> value;  // nullopt: the member is absent
  };
  // The list includes values that a loose conversion would accept: "0.0" is a non-empty text but
  // still zero, and true would turn into 1 if a flag were taken for a number.
  const Missing missing[] = {{"zero", Json(0)},       {"zero float", Json(0.0)}, {"zero text", Json("0.0")},
                             {"null", Json(nullptr)}, {"absent", std::nullopt},  {"blank", Json("")},
                             {"not a number", Json("abc")}, {"negative", Json(-1)}, {"a flag", Json(true)}};
  for (const Missing& m : missing) {
    SCOPED_TRACE(m.name);
    // The row is taken by value, so the caller's object stays without the key and can be reused
    // with a different one missing. For the absent case the copy comes back unchanged.
    auto with = [&m](Json row, const char* key) {
      if (m.value) row[key] = *m.value;
      return row;
    };
    // The first call lacks both prices. A real stop is then stored in the same object, so the
    // second call shows that a missing target does not hide a valid stop.
    Json position{{"kind", "position"}, {"side", "LONG"}, {"entry_price", 2350.0}, {"current_price", 2350.2},
                  {"remaining_seconds", 600}};
    auto table = mt5_trader_table(state_of("TRADING", ""), account, with(with(position, "stop_loss"), "take_profit"),
                                  settings, clock);
    EXPECT_EQ(table.fields["trade_detail"], "持仓 LONG @ 2350.0 | 现价 2350.2 | SL 未设置 | TP 未设置 | 剩余10分0秒");
    position["stop_loss"] = 2340.0;
    table = mt5_trader_table(state_of("TRADING", ""), account, with(position, "take_profit"), settings, clock);
    EXPECT_EQ(table.fields["trade_detail"], "持仓 LONG @ 2350.0 | 现价 2350.2 | SL 2340.0 | TP 未设置 | 剩余10分0秒");

    // This is the reverse of the position case: the target is real and the stop is missing, on the
    // pending-order line.
    Json pending{{"kind", "pending"}, {"entry_type", "LIMIT"}, {"side", "SHORT"}, {"entry_price", 2360.0},
                 {"take_profit", 2330.0}, {"remaining_seconds", 600}};
    table = mt5_trader_table(state_of("TRADING", ""), account, with(pending, "stop_loss"), settings, clock);
    EXPECT_EQ(table.fields["trade_detail"], "限价挂单 SHORT @ 2360.0 | SL 未设置 | TP 2330.0 | 10分0秒后撤单");

    // A fresh copy is made in each round, so the two_step block never reaches the shared account
    // used by the other tables.
    AccountState two_step = account;
    two_step.two_step = with(with(Json{{"positions", 1}, {"side", "SHORT"}, {"volume", 0.01}, {"entry_price", 2300},
                                       {"current_price", 2299}},
                                  "stop_loss"),
                             "take_profit");
    table = two_step_table(state_of("TRADING", ""), two_step, settings, clock);
    EXPECT_EQ(table.fields["trade_detail"], "SHORT 0.01 @ 2300 | 现价 2299 | SL 未设置 | TP 未设置");

    // The hybrid trader cards: a target the plan names but that is no price.
    if (m.value && !m.value->is_null() && *m.value != Json("")) {
      // Only values that are present and neither null nor blank get here: zeros, -1, "abc" and
      // true. The stop stays at a real 95, so the cards must show the fallback for the target
      // alone.
      const Json result{{"execution", "TRADER"},
                        {"ai2", {{"entry_price", 100}, {"stop_price", 95}, {"take_profit_price", *m.value}}}};
      table = hybrid_table(state_of("HYBRID_EXECUTING", "", {{"last_result", result}}), account, nullptr, settings, clock);
      // This has to be an ASSERT, because the next lines dereference the optional and that is
      // undefined when it is empty.
      ASSERT_TRUE(table.expected);
      EXPECT_EQ(table.expected->cards[1], "TP 未设置");
      EXPECT_EQ(table.expected->cards[2], "SL 95");
    }
  }

  // The exchange position line: no stop or take-profit order of the program's own.
  EngineState exchange = state_of("POSITION_OPEN", "");
  // The extra brace level makes cached_positions an array holding one object; with one level
  // fewer, the JSON library would build a single object instead. The order list is empty, so both
  // prices must be unset.
  exchange.attributes = Json{{"symbol", "BTCUSDT"},
                             {"cached_positions", {{{"positionAmt", "0.010"}, {"entryPrice", "65000.1"},
                                                    {"markPrice", "65100.2"}, {"unRealizedProfit", "1"}}}},
                             {"cached_orders", Json::array()}};
  auto table = exchange_trader_table(exchange, settings, clock);
  EXPECT_NE(table.fields["trade_detail"].find("| SL 未设置 | TP 未设置"), std::string::npos) << table.fields["trade_detail"];
  // The stop price is taken from the STOP_MARKET order. The reduce-only LIMIT order stands for the
  // target, but its price "abc" is no number, so the target stays unset beside a valid stop.
  exchange.attributes["cached_orders"] = {{{"type", "STOP_MARKET"}, {"stopPrice", "64000.5"}, {"closePosition", "true"}},
                                          {{"type", "LIMIT"}, {"price", "abc"}, {"reduceOnly", "true"}}};
  table = exchange_trader_table(exchange, settings, clock);
  EXPECT_NE(table.fields["trade_detail"].find("| SL 64000.5 | TP 未设置"), std::string::npos) << table.fields["trade_detail"];
}

// The settings say USD while the account reports USC, and the engine message is empty, so the
// message field carries the currency notice.
TEST_F(StatusFieldsTest, Mt5MartingaleTable) {
  settings.set(keys::martingale_execution_mode, "ai_pending");
  settings.set(keys::account_currency, "USD");
  settings.set(keys::dry_run, true);
  AccountState account = online_account("USC");
  // Two filled long layers select the second entry of target_prices_by_filled_count, so the detail
  // must show "b". Letters are used as prices to make the chosen entry obvious.
  account.martingale_ai = Json{{"long_positions", 2}, {"long_orders", 3}};
  Json record{{"mt5_open", true},
              {"latest_decision", {{"action", "ALLOW_EA"}, {"duration_minutes", 30}, {"confidence", 75}}},
              {"large_trend_probability", 42.4},
              {"large_trend_rising_count", 2},
              {"martingale_plan",
               {{"sides", {{"LONG", {{"target_prices_by_filled_count", {"a", "b", "c"}}, {"remote_stop", "s"}}}}}}}};
  auto table = mt5_martingale_table(state_of("TRADING", "", record), account, settings, clock);
  EXPECT_EQ(table.fields["mt5"], "MT5 · XAUUSDc · 已打开");
  EXPECT_EQ(table.fields["decision"], "AI挂单计划就绪 / 30分钟 / 75%");
  EXPECT_EQ(table.fields["trend30"], "42% / 连续上升2次");
  // The trailing space belongs to the expected text. No SHORT side is in the plan, so nothing
  // follows the LONG part.
  EXPECT_EQ(table.fields["trade_detail"], "LONG 成交2层/挂单3层，当前目标价b，统一止损s ");
  EXPECT_EQ(table.fields["trade_reason"], "马丁AI正在等待下一轮分析");
  EXPECT_EQ(table.fields["message"], "账户货币不一致：设置=USD，MT5实际=USC。安全阈值按MT5实际账户单位执行。");
  EXPECT_EQ(table.fields["dry_run"], "当前为演练模式：不会真实平仓或关闭 MT5");
  ASSERT_TRUE(table.expected);
  EXPECT_TRUE(table.expected->martingale_layout);
  EXPECT_EQ(table.expected->cards[3], "允许运行");

  // Offline and in EA execution: no figures, the EA owns the orders, no currency check.
  settings.set(keys::martingale_execution_mode, "ea");
  settings.set(keys::dry_run, false);
  // The analysis_busy flag decides the mode text even though the mode is IDLE. With no account
  // there is no profit figure, and the engine's own message is shown because no currency can be
  // compared.
  table = mt5_martingale_table(state_of("IDLE", "已停止", {{"analysis_busy", true}}), std::nullopt, settings, clock);
  EXPECT_EQ(table.fields["mode"], "AI分析中");
  EXPECT_EQ(table.fields["pnl"], "-");
  EXPECT_EQ(table.fields["decision"], "尚未分析");
  EXPECT_EQ(table.fields["trade_detail"], "马丁模式由EA管理具体订单");
  EXPECT_EQ(table.fields["message"], "已停止");
  EXPECT_EQ(table.fields["dry_run"], "真实执行模式");
  EXPECT_EQ(table.fields["until"], "-");
}

// The first state has an empty message, so the waiting text fills both message and trade_reason.
// The balance 512.345 is shown with two decimals and its currency in upper case.
TEST_F(StatusFieldsTest, ExchangeTraderWaitsForTheNextAnalysis) {
  EngineState state = state_of("IDLE", "");
  state.attributes = Json{{"symbol", "BTCUSDT"}, {"cached_balance", {{"balance", 512.345}, {"currency", "usdt"}}}};
  auto table = exchange_trader_table(state, settings, clock);
  EXPECT_EQ(table.fields["message"], "等待下一次分析");
  EXPECT_EQ(table.fields["trade_reason"], "等待下一次分析");
  EXPECT_EQ(table.fields["until"], "账户余额 512.35 USDT");
  EXPECT_EQ(table.fields["trade_detail"], "当前无交易所持仓和挂单 | BTCUSDT");
  EXPECT_EQ(table.fields["pnl"], "0.00 USDT");

  // Assigning a new state also drops the attributes set above, so symbol, balance and currency are
  // all missing; the two dashes stand for balance and currency. The fixture's trading symbol does
  // not fill in for the exchange symbol. The last result text takes precedence over the engine
  // message as trade_reason.
  state = state_of("ANALYZING", "分析中", {{"last_result_message", "上次结果"}});
  table = exchange_trader_table(state, settings, clock);
  EXPECT_EQ(table.fields["trade_reason"], "上次结果");
  EXPECT_EQ(table.fields["mt5"], "交易所 · 未选择品种");
  EXPECT_EQ(table.fields["until"], "账户余额 - -");
}

TEST_F(StatusFieldsTest, HybridFiguresAndStepErrors) {
  // Reward is 112.5 - 100 = 12.5 and risk is 100 - 95 = 5, hence 2.50. When a price is null or not
  // a number, a text replaces the ratio.
  EXPECT_EQ(hybrid_reward_risk_text(100, 95, 112.5), "盈亏比 2.50:1");
  EXPECT_EQ(hybrid_reward_risk_text(100, nullptr, 112.5), "盈亏比待校验");
  EXPECT_EQ(hybrid_reward_risk_text("x", 95, 112.5), "盈亏比待校验");
  EXPECT_EQ(hybrid_regime_colour("TREND"), "#60a5fa");
  EXPECT_EQ(hybrid_regime_colour("RANGE"), "#4ade80");
  EXPECT_EQ(hybrid_regime_colour("EXTREME_RISK"), "#f87171");
  EXPECT_EQ(hybrid_regime_colour("TRANSITION"), "#f1c66d");

  StatusTable table;
  table.fields["message"] = "正常";
  table.fields["trade_reason"] = "正常";
  // An error replaces both fields. The later call with an empty error changes nothing, so it
  // cannot be used to clear the earlier one; the normal texts return only when the fields are
  // filled again.
  apply_step_error(table, "[后台状态刷新错误] boom", true);
  EXPECT_EQ(table.fields["message"], "[后台状态刷新错误] boom");
  EXPECT_EQ(table.fields["trade_reason"], "[后台状态刷新错误] boom");
  apply_step_error(table, "", true);
  EXPECT_EQ(table.fields["message"], "[后台状态刷新错误] boom");
}

// Figures are summed over the two account blocks: profit 4.5 + 0.5 = 5.00, positions 1 + 0 + 0 and
// orders 2 + 0 + 0. The protected activity count is positions plus orders, 1 + 2 = 3.
TEST_F(StatusFieldsTest, HybridTable) {
  AccountState account = online_account();
  account.martingale_ai = Json{{"hybrid_long_positions", 1}, {"hybrid_short_positions", 0}, {"hybrid_long_orders", 2},
                               {"hybrid_short_orders", 0}, {"hybrid_long_profit", 4.5}};
  account.pure_ai = Json{{"hybrid", {{"positions", 0}, {"orders", 0}, {"floating_profit", 0.5}}}};
  // Three route reasons are supplied but the expected text has only the first two, so the line
  // stays short. The ai2 prices are the ones that give the 2.50 ratio on the last card.
  Json result{
      {"display", {{"regime", "TREND"}, {"confidence", 64}, {"source", "AI1"}, {"one_way_risk", 30}}},
      {"execution", "TRADER"},
      {"ai2", {{"entry_price", 100}, {"stop_price", 95}, {"take_profit_price", 112.5}, {"expires_minutes", 45}}},
      {"strategy_route",
       {{"preferred_execution", "TRADER_PULLBACK"}, {"reasons", {"趋势延续", "波动适中", "第三条"}}}}};
  auto table = hybrid_table(state_of("HYBRID_EXECUTING", "运行中", {{"last_result", result}}), account, nullptr, settings,
                            clock);
  EXPECT_EQ(table.fields["mt5"], "混合执行 · XAUUSDc");
  EXPECT_EQ(table.fields["pnl"], "5.00 USD");
  EXPECT_EQ(table.fields["counts"], "1 / 2");
  EXPECT_EQ(table.fields["decision"], "交易员策略 / 64%");
  EXPECT_EQ(table.fields["until"], "3项受保护活动");
  EXPECT_EQ(table.fields["trend30"], "单边风险 30%");
  EXPECT_EQ(table.fields["trade_detail"], "混合模式已提交并保护 1 个持仓 / 2 个挂单");
  EXPECT_EQ(table.fields["trade_reason"], "运行中｜路由状态 等待数据确认 / 首选 交易员回调｜趋势延续；波动适中");
  ASSERT_TRUE(table.expected);
  EXPECT_EQ(table.expected->direction, (ColouredText{"◆ 市场状态：趋势", "#60a5fa"}));
  EXPECT_EQ(table.expected->confidence, "市场信心 64%（AI1）");
  EXPECT_EQ(table.expected->cards,
            (std::array<std::string, 4>{"交易员策略 100", "TP 112.5", "SL 95", "盈亏比 2.50:1"}));
  EXPECT_EQ(table.expected->validity, "有效 45 分钟");

  // A ladder execution, nothing owned, rejections and no stop: the ladder texts.
  result = Json{{"execution", "MARTINGALE_SINGLE"},
                {"classifier", {{"regime", "RANGE"}, {"reason", "区间震荡"}}},
                {"ai2", {{"pending_orders", {1, 2, 3}}, {"invalidation_below", 90}}},
                {"async_plan_rejections", {{{"reason", "风险预算不足"}}}}};
  table = hybrid_table(state_of("HYBRID_AI_SERVICE_WAIT", "", {{"last_result", result}, {"next_analysis_at", kNow + 90}}),
                       std::nullopt, Json{{"submitted_total", 2}}, settings, clock);
  EXPECT_EQ(table.fields["pnl"], "-");
  EXPECT_EQ(table.fields["until"], "等待有效策略");
  EXPECT_EQ(table.fields["next"], "1分30秒后系统重试（" + local_clock_text(kNow + 90) + "）");
  EXPECT_EQ(table.fields["trade_detail"], "混合模式当前阶段：AI服务等待重试；本轮附属计划 0 项，拒绝 1");
  // The engine message and the strategy route are both missing, so each part uses its waiting
  // text, and the rejection reason is appended at the end.
  EXPECT_EQ(table.fields["message"],
            "等待混合模式分析｜路由状态 等待数据确认 / 首选 等待观察｜附属计划未执行：风险预算不足");
  EXPECT_EQ(table.expected->cards,
            (std::array<std::string, 4>{"单边马丁 · 已向MT5提交 2 / AI计划 3层结构挂单", "按总持仓手数动态计算TP",
                                        "结构失效下 90 / 上 -", "由执行层按完整阶梯风险校验"}));
  EXPECT_EQ(table.expected->direction.colour, "#4ade80");
  EXPECT_EQ(table.expected->forecast.text, "今日剩余走势：震荡｜区间震荡");
}

// A fixed volume of 0.0 is shown as 0.01, not as zero, and is independent of the 0.02 the open
// position holds. The profit 3.456 is rounded to 3.46.
TEST_F(StatusFieldsTest, TwoStepTable) {
  settings.set(keys::two_step_fixed_volume, 0.0);
  AccountState account = online_account();
  account.two_step = Json{{"positions", 1}, {"orders", 0}, {"floating_profit", 3.456}, {"side", "LONG"},
                          {"volume", 0.02}, {"entry_price", 2300}, {"current_price", 2301}, {"stop_loss", 2290},
                          {"take_profit", 2320}};
  auto table = two_step_table(state_of("TRADING", "运行中"), account, settings, clock);
  EXPECT_EQ(table.fields["mt5"], "2step执行 · XAUUSDc");
  EXPECT_EQ(table.fields["pnl"], "3.46 USD");
  EXPECT_EQ(table.fields["counts"], "1 / 0");
  EXPECT_EQ(table.fields["decision"], "尚未分析 / Qorv");
  EXPECT_EQ(table.fields["until"], "固定手数 0.01");
  EXPECT_EQ(table.fields["trade_detail"], "LONG 0.02 @ 2300 | 现价 2301 | SL 2290 | TP 2320");
  // This table has no expected-plan block, so a caller has to test the optional before reading
  // cards from it.
  EXPECT_FALSE(table.expected);
  // Without an account the profit is unknown and shown as "-", but the detail still uses the text
  // for a flat account.
  table = two_step_table(state_of("IDLE", ""), std::nullopt, settings, clock);
  EXPECT_EQ(table.fields["pnl"], "-");
  EXPECT_EQ(table.fields["trade_detail"], "2step当前空仓：Qorv下一轮选择LONG或SHORT市价入场");
}

}  // namespace
}  // namespace brightloom::display

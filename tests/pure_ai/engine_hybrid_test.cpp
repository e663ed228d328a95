// The hybrid trader executor against the fake bridge service, driven as the hybrid engine drives
// it: submissions and their refusals, sizing, the unfilled-order record, the breakout profit lock
// and the refresh.

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "brightloom/context/hybrid_frequency.h"
#include "brightloom/runtime/scope.h"
#include "brightloom/trading/trade_lifecycle_internal.h"
#include "pure_ai/engine_analysis_fixture.h"
#include "support/hybrid_trader_driver.h"
#include "support/trader_engine.h"

namespace brightloom::pure_ai {
namespace {

using namespace analysis_testing;
using testing::anti_martingale_request;
using testing::hedge_stop_request;
using testing::hybrid_trader_request;
using testing::HybridTraderDriver;

// The zeros are written out on purpose: a block without counts is treated as unknown and not as an
// empty account.
Json flat() { return Json{{"positions", 0}, {"orders", 0}}; }

// A hybrid-owned LONG position in profit: entry 2345, quote 2350.1, stop 2340, target 2370.
Json long_position(double profit = 3.5, double stop = 2340.0, double take = 2370.0) {
  // The defaults describe a protected winner. Tests change one value at a time: a stop of 0.0
  // means no stop at the broker, and a profit of 0.0 is the boundary at which an add-on is
  // refused.
  Json block = testing::pure_ai_position("LONG", 0.01, 2345.0, 2350.1, stop, take);
  block["floating_profit"] = profit;
  return block;
}

// Base for the executor tests. It marks hybrid as the active mode, publishes a market and starts
// from an empty account, all before a test builds its executor. Later changes to the account go
// through hybrid(), and time moves through wait().
class HybridExecutorTest : public AnalysisEngineTest {
 protected:
  HybridExecutorTest() {
    testing::write_file(root / "data" / "active_mode.json", Json{{"active_mode", "hybrid"}}.dump());
    mt5.service->publish_market(FakeMarket{});
    hybrid(flat());
  }

  // The account with `block` as the hybrid part of the trader-owned activity.
  void hybrid(Json block) {
    // The counts go into the account totals as well as into the hybrid block. If a hybrid order
    // were missing from the totals, or stood there alone, the numbers would no longer agree and
    // the order could be taken for a foreign one.
    const std::int64_t positions = block.value("positions", 0);
    const std::int64_t orders = block.value("orders", 0);
    mt5.service->set_account(
        testing::trader_account(Json{{"positions", 0}, {"orders", 0}, {"hybrid", block}}).positions(positions).orders(orders));
  }

  // The hybrid instance, never enabled: the hybrid engine drives it.
  std::unique_ptr<PureAIEngine> executor() {
    // The "hybrid" argument is what separates this instance from the plain trader engine, which
    // gets an empty string in the same place.
    return std::make_unique<PureAIEngine>(config, logger, nullptr, shared_bridge(), "hybrid", engine_options());
  }

  // Counts place commands since the start of the test, across all engines and cases.
  std::size_t placed() const { return commands_named("pure_ai_place").size(); }
  // Needs at least one place command to have been sent, because back() on an empty list is
  // undefined.
  Json last_place() const { return commands_named("pure_ai_place").back(); }
  void wait(double seconds) {
    // The clock moves first and the bridge settles afterwards, so that what the service then
    // reports belongs to the new time.
    mt5.clock.advance(std::chrono::duration<double>(seconds));
    mt5.service->settle();
  }
};

// A LONG MARKET plan priced at the fake quote's mid (2350.20).
Json market_long(const char* stop = "2340.20", const char* take = "2370.20") {
  // The default stop and target each lie 10.00 from the mid. Filled at the ask of 2350.30, the
  // risk becomes 10.10 and the reward 9.90.
  return hybrid_trader_request("LONG", "MARKET", "2350.20", stop, take);
}
// A LONG breakout above the fake ask (2350.30).
Json stop_long(const char* stop = "2346.00") { return hybrid_trader_request("LONG", "STOP", "2352.00", stop, "2364.00"); }

// ---- Submission ------------------------------------------------------------------------------------

TEST_F(HybridExecutorTest, RefusalsComeInOrderWithTheirTextsAndSendNothing) {
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  const AccountState online = account();
  AccountState other_session = online;
  // Only the session name differs from the live account. That is enough for a refusal, since a
  // plan made in another bridge session rests on an account view that may be out of date.
  other_session.bridge_session = "session-0";
  Json no_trade{{"action", "NO_TRADE"}, {"reason", "观望"}};
  Json factor_null = market_long();
  factor_null["size_factor"] = nullptr;
  Json unauthorised = anti_martingale_request("LONG", "2352.00", "2346.00", "2364.00");
  // The text "true" is not the boolean true. The authorisation counts only with the exact type, so
  // a loosely converted value cannot open an add-on.
  unauthorised["anti_martingale_add_on_authorized"] = "true";
  Json anti_short = anti_martingale_request("SHORT", "2348.00", "2354.00", "2336.00");
  const struct Case {
    const char* name;
    Json owned;
    Json request;
    // An empty value leaves the choice of account to the driver; the first two cases pass one to
    // test the account checks.
    std::optional<AccountState> account;
    std::string text;
  } cases[] = {
      {"offline account", flat(), market_long(), AccountState{}, "混合模式执行前桥接账户不可用"},
      {"another session", flat(), market_long(), other_session, "混合模式执行前MT5账户状态已变化，请等待同步后重试"},
      {"no direction", flat(), no_trade, std::nullopt, "混合模式交易员计划没有可执行方向"},
      {"unprotected position", long_position(3.5, 0.0), market_long(), std::nullopt,
       "混合模式持仓缺少止损或止盈，暂不提交新的混合交易员计划"},
      {"hedge of 12 minutes", flat(), hedge_stop_request("LONG", "2352.00", "2346.00", "2364.00", 12), std::nullopt,
       "突破保险单必须是带完整保护的5至10分钟STOP计划"},
      {"hedge beside an order", testing::pure_ai_pending("LONG", "BUY_LIMIT", 2340.0, 0.01),
       hedge_stop_request("LONG", "2352.00", "2346.00", "2364.00", 7), std::nullopt,
       "已有混合交易员订单时不重复提交突破保险单"},
      {"add-on not exactly authorised", long_position(), unauthorised, std::nullopt, "反马丁只能提交已授权的顺势STOP加仓"},
      {"add-on without a position", flat(), anti_martingale_request("LONG", "2352.00", "2346.00", "2364.00"),
       std::nullopt, "反马丁仅允许在一笔已成交的混合交易员仓位上加仓一次"},
      {"add-on against the position", long_position(), anti_short, std::nullopt, "反马丁方向必须与MT5已确认的混合持仓一致"},
      {"add-on at profit 0", long_position(0.0), anti_martingale_request("LONG", "2352.00", "2346.00", "2364.00"),
       std::nullopt, "反马丁只允许对MT5确认的顺势浮盈仓位加仓"},
      {"add-on with a looser stop", long_position(3.5), anti_martingale_request("LONG", "2352.00", "2339.00", "2372.00"),
       std::nullopt, "反马丁加仓不得放宽已有混合仓位止损"},
      {"size factor null", flat(), factor_null, std::nullopt, "混合模式确定性执行校验未批准有效下单手数"},
  };
  // Each case breaks one rule. The hedge lasts 12 minutes where 5 to 10 are allowed, the looser
  // add-on has its stop at 2339.00 under the position's 2340.00, and the profit of 0 is not yet a
  // profit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hybrid(c.owned);
    EXPECT_EQ(driver.refusal(c.request, c.account), c.text);
    EXPECT_EQ(placed(), 0u);
  }
  // An earlier rule wins over a later one.
  EXPECT_EQ(error_of([&] { engine->execute_hybrid_plan(Json::array(), Json::object(), AccountState{}); }),
            "混合模式交易员计划不可用");
  // Here the plan is fine and the second argument is the wrong type: both JSON arguments have to
  // be objects.
  EXPECT_EQ(error_of([&] { engine->execute_hybrid_plan(market_long(), Json::array(), online); }),
            "混合模式交易员计划不可用");
  config->set(keys::analysis_only, true);
  // Analysis-only is checked before the plan itself, so its text appears although the plan is an
  // array and the account is offline.
  EXPECT_EQ(error_of([&] { engine->execute_hybrid_plan(Json::array(), Json::object(), AccountState{}); }),
            "混合模式执行器处于只看分析状态");
  EXPECT_EQ(placed(), 0u);
  // The refusals happen before a trade record is begun, so no closed record is left behind either.
  EXPECT_TRUE(closed_lifecycles(*engine).empty());
}

TEST_F(HybridExecutorTest, APriceThatIsNoRealDoubleOrAnEngineSwitchedOffSendsNothing) {
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  const std::string text = "入场、止损或止盈价格字段不是有效数字";
  // As decimals these texts are valid numbers, so the check has to look at the double that would
  // be sent: "1e-999" becomes 0 and "1e999" becomes infinite. A plain "0" is refused in the same
  // way.
  const struct Case {
    Json request;
  } cases[] = {
      {hybrid_trader_request("SHORT", "LIMIT", "2352.40", "2357.10", "0")},
      {hybrid_trader_request("SHORT", "LIMIT", "2352.40", "2357.10", "1e-999")},
      {hybrid_trader_request("LONG", "LIMIT", "2348.40", "2343.10", "1e999")},
      {market_long("2340.20", "1e999")},
      {market_long("1e-999", "2370.20")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.dump());
    EXPECT_EQ(driver.refusal(c.request), text);
  }
  EXPECT_EQ(placed(), 0u);
  // The refusal comes before the journal is touched; an open record here would describe a trade
  // that was not sent.
  EXPECT_FALSE(active_lifecycle(*engine).has_value());

  // While the hybrid engine is off its executor takes no plan at all.
  engine->set_hybrid_plans_allowed(false);
  EXPECT_EQ(driver.refusal(market_long()), "混合模式已关闭，未提交混合交易员计划");
  EXPECT_EQ(placed(), 0u);
  // The same plan goes through once the switch is back on, which shows that the switch alone had
  // refused it.
  engine->set_hybrid_plans_allowed(true);
  EXPECT_TRUE(driver.submit(market_long())["success"].get<bool>());
  EXPECT_EQ(placed(), 1u);
}

TEST_F(HybridExecutorTest, AMarketPlanThatFillsAtOnceOpensThePositionWithItsFirstReviewInAMinute) {
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  const Json result = driver.submit(market_long());
  EXPECT_TRUE(result["success"].get<bool>());
  EXPECT_EQ(result["mode"], "POSITION_OPEN");
  EXPECT_EQ(result["plan"]["strategy_origin"], "hybrid");
  // The price went in as "2340.20" and comes out without the trailing zero, so compare with the
  // normalised text.
  EXPECT_EQ(result["plan"]["stop_price"], "2340.2");
  const Json command = last_place();
  EXPECT_EQ(command["strategy_origin"], "hybrid");
  EXPECT_EQ(command["entry_type"], "MARKET");
  // A market order does not wait at the broker, so its expiry is null. It is also a first entry,
  // hence no existing position allowed and a maximum of one.
  EXPECT_TRUE(command["pending_expiry_at"].is_null());
  EXPECT_EQ(command["allow_existing"], false);
  EXPECT_EQ(command["maximum_entries"], 1);
  const PureAIState state = engine->status();
  // The fill was seen during the submission itself, so the executor goes straight to an open
  // position and keeps no waiting record.
  EXPECT_TRUE(state.pending.is_null());
  EXPECT_TRUE(state.position_opened_at.has_value());
  EXPECT_DOUBLE_EQ(state.next_analysis_at, now() + 60.0);
  // The message names 2350.3, the ask at which a LONG fills, and not the 2350.20 written in the
  // plan.
  EXPECT_EQ(state.message, "混合模式交易员已提交MARKET LONG：入场2350.3，止损2340.2，止盈2370.2");
  EXPECT_FALSE(state.enabled);
  const auto active = active_lifecycle(*engine);
  ASSERT_TRUE(active.has_value());
  // The fill time must be in the trade record already after the submission, without a refresh in
  // between.
  EXPECT_FALSE((*active)["filled_timestamp"].is_null());
  const auto logged = events(*engine);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "hybrid_entry_submitted"), 1);
}

TEST_F(HybridExecutorTest, AHedgeStopOfSevenMinutesCarriesItsBrokerExpiryAndAFirstReviewAfterAMinute) {
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  // Read before the submission, because the command's own waiting may move the fake clock.
  const double at = now();
  const Json result = driver.submit(hedge_stop_request("LONG", "2352.00", "2346.00", "2364.00", 7));
  EXPECT_EQ(result["mode"], "ENTRY_PENDING");
  const Json command = last_place();
  EXPECT_EQ(command["entry_type"], "STOP_MARKET");
  // Seven minutes are 420 seconds, counted from the time before the submission and cut to a whole
  // second. The local record below must hold the same cut value, so that broker and executor end
  // the order together.
  EXPECT_EQ(command["pending_expiry_at"].get<std::int64_t>(), static_cast<std::int64_t>(at + 420.0));
  const Json pending = engine->status().pending;
  ASSERT_TRUE(pending.is_object());
  EXPECT_TRUE(pending["hybrid"].get<bool>());
  EXPECT_NEAR(pending["next_review_at"].get<double>(), at + 60.0, 1.0);  // the command's own wait comes first
  EXPECT_DOUBLE_EQ(pending["expires_at"].get<double>(), static_cast<double>(static_cast<std::int64_t>(at + 420.0)));
  EXPECT_EQ(pending["ticket"], 8001);
}

TEST_F(HybridExecutorTest, AnAuthorisedAddOnWithATighterStopIsSentAsASecondEntry) {
  hybrid(long_position(3.5));
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  // For a LONG, 2346.00 is above the position's stop of 2340.00 and so tighter. Since a position
  // already stands, the command has to allow it and raise the maximum to two entries.
  driver.submit(anti_martingale_request("LONG", "2352.00", "2346.00", "2364.00"));
  const Json command = last_place();
  EXPECT_EQ(command["allow_existing"], true);
  EXPECT_EQ(command["maximum_entries"], 2);
  EXPECT_EQ(command["entry_type"], "STOP_MARKET");
}

TEST_F(HybridExecutorTest, AnAddOnJoinsTheOpenTradeAndItsLaterFillKeepsItsOwnPriceAndTime) {
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  driver.submit(market_long());
  // This is a copy of the record before the add-on, used below to show that trade id and first
  // fill time do not change.
  const Json first = *active_lifecycle(*engine);
  // In profit: the one authorised add-on may go on.
  hybrid(testing::pure_ai_position("LONG", 0.01, 2350.3, 2353.0, 2340.2, 2370.2));
  engine->update_state([&](PureAIState& s) { s.next_analysis_at = now() + 3600.0; });  // no AI4 in this test
  // Built anew for each submission, so the refused request and the accepted one are equal but
  // share no data.
  const auto add_on = [] { return anti_martingale_request("LONG", "2352.00", "2346.00", "2364.00"); };

  // A refused add-on leaves the open trade's record as it was.
  mt5.service->script(AckScript::reject("Not enough money").for_command("pure_ai_place"));
  EXPECT_NE(driver.refusal(add_on()).find("Not enough money"), std::string::npos);
  EXPECT_TRUE(closed_lifecycles(*engine).empty());
  ASSERT_TRUE(active_lifecycle(*engine).has_value());
  // The trade id is the same and nothing was closed: a refused add-on must not end the record of
  // the position that is still open.
  EXPECT_EQ((*active_lifecycle(*engine))["trade_id"], first["trade_id"]);

  // Accepted, the STOP waits beside the position in the same record.
  const Json result = driver.submit(add_on());
  EXPECT_EQ(result["mode"], "POSITION_OPEN");
  Json record = *active_lifecycle(*engine);
  EXPECT_EQ(record["trade_id"], first["trade_id"]);
  EXPECT_EQ(record["bridge_events"].back()["ack"]["success"], true);
  EXPECT_DOUBLE_EQ(record["fill_price"].get<double>(), 2350.3);  // the MARKET entry filled at the ask
  // The list fills holds later entries; the first one is in fill_price. While the STOP is waiting
  // the list must stay empty although the order was accepted.
  EXPECT_TRUE(record["fills"].empty());
  ASSERT_TRUE(engine->status().pending.is_object());
  wait(30.0);
  driver.refresh();  // still waiting: nothing recorded, the record is kept
  ASSERT_TRUE(engine->status().pending.is_object());
  EXPECT_TRUE((*active_lifecycle(*engine))["fills"].empty());

  // It fills at 2352.30, 90 s after the first fill: the view shows both positions summed.
  wait(60.0);
  // The bridge reports one summed position: 0.02 lots at the average of both entries, (2350.3 +
  // 2352.3) / 2 = 2351.3.
  Json both = testing::pure_ai_position("LONG", 0.02, (2350.3 + 2352.3) / 2, 2353.0, 2346.0, 2364.0);
  both["positions"] = 2;
  hybrid(both);
  const double filled_at = now();
  driver.refresh();
  record = *active_lifecycle(*engine);
  EXPECT_EQ(record["trade_id"], first["trade_id"]);
  // The start of the trade stays where it was: the later fill must not move the first fill time or
  // the initial price.
  EXPECT_EQ(record["filled_at"], first["filled_at"]);
  EXPECT_DOUBLE_EQ(record["initial_fill_price"].get<double>(), 2350.3);
  ASSERT_EQ(record["fills"].size(), 1u);
  const Json fill = record["fills"][0];
  // The price of the add-on is not reported, so it is worked out from the averages: 2351.3 × 0.02
  // minus 2350.3 × 0.01 leaves 23.523, and divided by 0.01 lots this is 2352.3. The division
  // explains the small tolerance.
  EXPECT_NEAR(fill["fill_price"].get<double>(), 2352.3, 1e-6);
  // The number counts entries from 1, so the add-on to the first position is 2.
  EXPECT_EQ(fill["layer_index"], 2);
  EXPECT_EQ(fill["filled_at"], brightloom::detail::utc_text(filled_at));
  // After the second fill the price of the whole trade is the average over 0.02 lots, while
  // initial_fill_price above keeps the 2350.3.
  EXPECT_NEAR(record["fill_price"].get<double>(), 2351.3, 1e-6);
  EXPECT_NEAR(record["filled_quantity"].get<double>(), 0.02, 1e-9);
  EXPECT_TRUE(engine->status().pending.is_null());
  driver.refresh();  // recorded once
  EXPECT_EQ((*active_lifecycle(*engine))["fills"].size(), 1u);
}

TEST_F(HybridExecutorTest, AnAddOnThatLeavesTheBrokerUnfilledEndsWithoutAFill) {
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  driver.submit(market_long());
  // The volume is 0.01 before and after the add-on. That unchanged volume is what separates an
  // order that ended unfilled from one that filled.
  hybrid(testing::pure_ai_position("LONG", 0.01, 2350.2, 2353.0, 2340.2, 2370.2));
  engine->update_state([&](PureAIState& s) { s.next_analysis_at = now() + 3600.0; });
  driver.submit(anti_martingale_request("LONG", "2352.00", "2346.00", "2364.00"));
  hybrid(testing::pure_ai_position("LONG", 0.01, 2350.2, 2353.0, 2340.2, 2370.2));  // expired at the broker
  wait(5.0);
  driver.refresh();
  EXPECT_TRUE(engine->status().pending.is_null());
  EXPECT_TRUE((*active_lifecycle(*engine))["fills"].empty());
  // The first position is still open, so only the waiting record ends; closing the whole trade
  // here would lose track of a live position.
  EXPECT_TRUE(closed_lifecycles(*engine).empty());
  const auto logged = events(*engine);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "hybrid_add_on_finished_unfilled"), 1);
}

TEST_F(HybridExecutorTest, TheSizeFactorFloorsToTheStepAndKeepsTheMinimum) {
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  const struct {
    double base;
    Json factor;  // null: no size_factor key
    double volume;
  } cases[] = {{0.05, 0.5, 0.02}, {0.01, 0.1, 0.01}, {0.05, nullptr, 0.05}, {0.05, 1.7, 0.05}};
  // With a step of 0.01, 0.05 × 0.5 = 0.025 goes down to 0.02. 0.01 × 0.1 = 0.001 would round to
  // nothing and is held at the minimum of 0.01. A factor of 1.7 may not enlarge the order, so 0.05
  // stays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    // The market order of the previous case filled at once, so the account has to be emptied
    // before the next first entry.
    hybrid(flat());
    driver.settings().base_volume = c.base;
    Json request = market_long();
    // A null in the table means that the key is left out, which keeps the base volume. A null sent
    // in the request is a different matter and is refused as an invalid size.
    if (!c.factor.is_null()) request["size_factor"] = c.factor;
    driver.submit(request);
    EXPECT_DOUBLE_EQ(last_place()["volume"].get<double>(), c.volume);
  }
}

TEST_F(HybridExecutorTest, AutomaticSizingStopsAtHalfTheBalance) {
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  driver.settings().sizing_mode = "auto";
  // Both configured limits are above 50 %, so neither can be the one that holds the order back;
  // what is tested is the fixed cap at half the balance.
  driver.settings().max_risk_pct = 80.0;
  driver.settings().absolute_max_risk_pct = 100.0;
  Json request = market_long();
  request["confidence"] = 100;
  request["recommended_risk_pct_total_balance"] = 80;
  driver.submit(request);
  // Filled at the ask, 10.10 of stop distance loses 10.10 per lot: half of the 1000 balance is
  // 49.50 lots, not 80.
  EXPECT_DOUBLE_EQ(last_place()["volume"].get<double>(), 49.5);
}

// A MARKET plan is sized where it fills: at a 1.80 spread the loss at the stop from the ask stays
// inside the budget (sized at the mid it would lose 5.45 of a 5.00 budget).
TEST_F(HybridExecutorTest, AMarketPlanIsSizedAtTheSideThatFillsSoItsLossStaysInsideTheBudget) {
  FakeMarket wide;
  // Bid and ask are moved apart around the same mid of 2350.20, so the prices of market_long()
  // still fit and only the spread differs.
  wide.bid = 2349.30;
  wide.ask = 2351.10;
  mt5.service->publish_market(wide);
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  driver.settings().sizing_mode = "auto";
  // 0.5 % of the 1000 balance is a budget of 5.00. The absolute limit is set out of the way.
  driver.settings().max_risk_pct = 0.5;
  driver.settings().absolute_max_risk_pct = 100.0;
  Json request = market_long();
  request["confidence"] = 100;
  request["recommended_risk_pct_total_balance"] = 0.5;
  driver.submit(request);
  const double volume = last_place()["volume"].get<double>();
  EXPECT_DOUBLE_EQ(volume, 0.45);  // 5.00 / 10.90 per lot at the ask, floored to the step
  // 0.45 lots × 10.90 = 4.905, inside the 5.00. One more step, 0.46 lots, would lose 5.014. The
  // tiny allowance covers rounding of doubles.
  EXPECT_LE(volume * (2351.10 - 2340.20), 5.0 + 1e-9);
}

TEST_F(HybridExecutorTest, ALimitWithoutABandGetsOneAroundTheQuoteAndStaysPendingInsideTheGrace) {
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  // The broker accepts the order, but the snapshots do not show it yet. That is the situation the
  // grace period is for.
  mt5.service->script(AckScript::accepted_not_yet_visible().for_command("pure_ai_place"));
  const Json result = driver.submit(hybrid_trader_request("LONG", "LIMIT", "2348.40", "2343.10", "2361.30"));
  EXPECT_EQ(result["mode"], "ENTRY_PENDING");
  const Json pending = engine->status().pending;
  // The request brought no band, so the executor has to build one. It must contain both the entry
  // at 2348.40 and the present price; otherwise the guard would cancel the order as soon as it was
  // checked.
  ASSERT_TRUE(pending["pending_guard"].is_object());
  const double below = loose::finite_or(pending["pending_guard"]["cancel_if_below"], 0.0);
  const double above = loose::finite_or(pending["pending_guard"]["cancel_if_above"], 0.0);
  // Twenty ticks of 0.01 are 0.20, so the lower edge has to be below 2348.20 and the upper edge
  // above 2350.40.
  EXPECT_LT(below, 2348.40 - 0.2);  // at least 20 ticks beyond the entry
  EXPECT_GT(above, 2350.20 + 0.2);  // and beyond the mid
  EXPECT_EQ(loose::text(pending["pending_guard"]["expected_path"]["summary"]),
            "价格沿原计划等待成交；离开当前入场与结构保护带时本轮失效");
  EXPECT_DOUBLE_EQ(pending["next_review_at"].get<double>(), now() + 600.0);

  wait(2.0);  // the order is not shown yet
  const PureAIState state = driver.refresh();
  EXPECT_TRUE(state.pending.is_object());
  // An order missing from the snapshot two seconds after its acceptance is a matter of
  // synchronisation. Both the waiting record and the trade record must survive it, or the order
  // would be untracked once it appears.
  EXPECT_EQ(state.mode, "ENTRY_SYNC");
  EXPECT_TRUE(active_lifecycle(*engine).has_value());
  EXPECT_TRUE(closed_lifecycles(*engine).empty());
}

TEST_F(HybridExecutorTest, ABridgeRefusalClosesTheLifecycleAndRaisesItsError) {
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  mt5.service->script(AckScript::reject("Invalid stops").for_command("pure_ai_place"));
  EXPECT_NE(driver.refusal(market_long()).find("Invalid stops"), std::string::npos);
  // A trade record exists before the broker answers, so a refusal has to close it with this reason
  // and leave no active record behind.
  EXPECT_EQ(closed_lifecycles(*engine), std::vector<std::string>{"entry_submission_rejected"});
  EXPECT_FALSE(active_lifecycle(*engine).has_value());
  EXPECT_EQ(engine->status().mode, "IDLE");
}

TEST_F(HybridExecutorTest, AnUnansweredPlaceIsJudgedOnAFreshSnapshot) {
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  // Nothing happened at the broker: the lifecycle is closed and the time-out raised.
  mt5.service->script(AckScript::none().for_command("pure_ai_place"));
  // Only the fact of an error is checked, not its text. The snapshot after the time-out shows no
  // order, so the place counts as failed.
  EXPECT_NE(driver.refusal(stop_long()), "");
  EXPECT_EQ(closed_lifecycles(*engine), std::vector<std::string>{"entry_submission_rejected"});
  EXPECT_FALSE(active_lifecycle(*engine).has_value());

  // The order stands at the broker although its answer was lost: continue as accepted.
  mt5.service->script(AckScript::lost_answer().for_command("pure_ai_place"));
  const Json result = driver.submit(stop_long());
  // The result says how the order was confirmed: by a snapshot taken after the time-out and not by
  // an acknowledgement.
  EXPECT_EQ(result["ack"]["confirmed_by"], "fresh_snapshot_after_timeout");
  EXPECT_EQ(result["mode"], "ENTRY_PENDING");
  EXPECT_TRUE(engine->status().pending.is_object());
  EXPECT_TRUE(active_lifecycle(*engine).has_value());
  // Still the one record from the first half: the second order stayed open and was not closed by
  // its lost answer.
  EXPECT_EQ(closed_lifecycles(*engine).size(), 1u);
}

TEST_F(HybridExecutorTest, AnUnansweredPlaceWithoutANewerSnapshotIsKeptForReconciliation) {
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  // The terminal falls silent with the command: no snapshot after it can say it was not placed.
  mt5.service->script(AckScript::none().for_command("pure_ai_place"));
  // With the heartbeat off, no snapshot newer than the command arrives. The outcome stays unknown,
  // and counting it as failed could lead to a second order beside one that did reach the broker.
  mt5.service->set_auto_heartbeat(false);
  const Json result = driver.submit(stop_long());
  EXPECT_EQ(result["ack"]["confirmed_by"], "unconfirmed_after_timeout");
  EXPECT_EQ(result["ack"]["submission_state"], "ACCEPTED_RECONCILE");
  // Neither closed nor confirmed: the record and the waiting entry are kept, so that a later
  // snapshot can settle the question.
  EXPECT_TRUE(closed_lifecycles(*engine).empty());
  EXPECT_TRUE(active_lifecycle(*engine).has_value());
  const PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "ENTRY_PENDING");
  ASSERT_TRUE(state.pending.is_object());
  EXPECT_NE(state.message.find("MT5回执超时，等待最新快照确认订单状态"), std::string::npos) << state.message;
}

// ---- Breakout profit lock --------------------------------------------------------------------------

Json breakout_owned(double current, double stop = 98.0) {
  // Entry 100 and target 110 make the way to the target 10.0 long, so a price can be read as
  // progress: 104.5 is 45 % and 103.9 is 39 %.
  return Json{{"positions", 1},        {"orders", 0},       {"side", "LONG"},           {"entry_price", 100.0},
              {"stop_loss", stop},     {"take_profit", 110.0}, {"current_price", current}, {"position_ticket", 9001},
              {"position_identifier", 9001}};
}
Json breakout_market(double bid) {
  // The spread is 0.02 and the tick 0.01, with no minimum stop distance. The jump check measures
  // against these two values.
  return Json{{"bid", bid},
              {"ask", bid + 0.02},
              {"symbol_rules", Json{{"tick_size", 0.01}, {"point", 0.01}, {"stops_level_points", 0}}}};
}
// The position id is text here but a number in the owned block; the signal has to match 9001
// across both forms.
const Json kBreakoutActive{{"entry_type", "STOP_MARKET"}, {"broker_position_id", "9001"}};

TEST(HybridBreakoutLockSignal, LocksProfitInTwoStepsAndDistrustsAQuoteJump) {
  const Json first = PureAIEngine::_hybrid_breakout_lock_signal(breakout_owned(104.5), kBreakoutActive,
                                                                breakout_market(104.5));
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["action"], "MOVE_STOP");
  // At 45 % of the way the stop goes to 100.5, that is the entry plus 5 % of the 10.0 to the
  // target.
  EXPECT_DOUBLE_EQ(first["new_stop_price"].get<double>(), 100.5);
  EXPECT_DOUBLE_EQ(first["progress_pct"].get<double>(), 45.0);
  EXPECT_EQ(first["reason"], "hybrid_breakout_early_profit_lock");
  const Json second = PureAIEngine::_hybrid_breakout_lock_signal(breakout_owned(108.5), kBreakoutActive,
                                                                 breakout_market(108.5));
  ASSERT_TRUE(second.is_object());
  // At 108.5, 85 % of the way, the stop moves to 103.0 and so keeps 30 % of the distance.
  EXPECT_DOUBLE_EQ(second["new_stop_price"].get<double>(), 103.0);

  const struct {
    const char* name;
    Json owned;
    Json active;
    // Each row changes one condition of the working case, and each must give null. In the first,
    // position and quote differ by 0.20, more than four spreads (0.08) and five ticks (0.05). In
    // the third, the stop at 101.0 is already better than the proposed 100.5.
    Json market;
  } none[] = {
      {"quote jump beyond four spreads and five ticks", breakout_owned(104.3), kBreakoutActive, breakout_market(104.5)},
      {"not yet 40 % of the way", breakout_owned(103.9), kBreakoutActive, breakout_market(103.9)},
      {"stop already beyond the proposal", breakout_owned(104.5, 101.0), kBreakoutActive, breakout_market(104.5)},
      {"a LIMIT fill", breakout_owned(104.5), Json{{"entry_type", "LIMIT"}, {"broker_position_id", "9001"}},
       breakout_market(104.5)},
      {"another position", breakout_owned(104.5), Json{{"entry_type", "STOP"}, {"broker_position_id", "9002"}},
       breakout_market(104.5)},
      {"no quote", breakout_owned(104.5), kBreakoutActive, Json::object()},
  };
  for (const auto& c : none) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(PureAIEngine::_hybrid_breakout_lock_signal(c.owned, c.active, c.market).is_null());
  }
}

// A filled hybrid breakout LONG at 2340 (stop 2335, target 2360) with the quote at 2350.10: far
// enough for a lock to 2341.
class HybridBreakoutTest : public HybridExecutorTest {
 protected:
  // Sets up the trade without sending an order: the position appears at the broker, then the scope
  // is bound and the journal gets the matching record. The entry type STOP_MARKET in that record
  // is what makes the position a breakout for the lock.
  void open_breakout(PureAIEngine& engine) {
    hybrid(testing::pure_ai_position("LONG", 0.01, 2340.0, 2350.1, 2335.0, 2360.0));
    engine._activate_scope(account());
    engine.with_lifecycle([](TradeLifecycleJournal& journal) {
      journal.begin(testing::trader_decision("short", "STOP_MARKET", 2340.0, 2335.0, 2360.0));
    });
  }
};

TEST_F(HybridBreakoutTest, AnAcceptedLockMovesTheStopInsteadOfAnAi4Review) {
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  open_breakout(*engine);
  const PureAIState state = driver.refresh();
  const auto modifies = commands_named("pure_ai_modify");
  ASSERT_EQ(modifies.size(), 1u);
  // The quote is 10.10 into a way of 20.00, or 50.5 %, so the first step applies: 2340 plus 5 % of
  // 20 is 2341.
  EXPECT_DOUBLE_EQ(modifies[0]["stop_loss"].get<double>(), 2341.0);
  // A modify carries both levels, so the unchanged target has to be sent along with the new stop.
  EXPECT_DOUBLE_EQ(modifies[0]["take_profit"].get<double>(), 2360.0);
  EXPECT_EQ(modifies[0]["ticket"], 9001);
  EXPECT_EQ(modifies[0]["strategy_origin"], "hybrid");
  EXPECT_EQ(state.mode, "POSITION_OPEN");
  EXPECT_EQ(state.message, "混合模式持仓保护中，等待下一次AI4结构复核");
  // The lock takes the place of the review in this refresh; asking AI4 as well could produce a
  // second change to the same position.
  EXPECT_EQ(ai.count(TraderPrompt::kAi4Position), 0u);
  const auto active = active_lifecycle(*engine);
  ASSERT_TRUE(active.has_value());
  // The same refresh also notes the fill in the trade record, which open_breakout() had begun
  // without one.
  EXPECT_FALSE((*active)["filled_timestamp"].is_null());
}

TEST_F(HybridBreakoutTest, ARefusedLockIsNotRetriedWithinThirtySeconds) {
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  open_breakout(*engine);
  // The default answer holds for each later command, unlike a scripted one, so the retry below is
  // refused as well.
  mt5.service->set_default_ack(AckScript::reject("Invalid stops"));
  driver.refresh();
  EXPECT_EQ(commands_named("pure_ai_modify").size(), 1u);
  wait(10.0);
  driver.refresh();
  EXPECT_EQ(commands_named("pure_ai_modify").size(), 1u);
  // 10 and 21 seconds make 31 since the refusal, just past the pause of 30.
  wait(21.0);
  driver.refresh();
  EXPECT_EQ(commands_named("pure_ai_modify").size(), 2u);
}

// ---- Refresh ------------------------------------------------------------------------------------------

TEST_F(HybridExecutorTest, AnOrderFoundAtTheBrokerIsRebuiltAndAFillRecordedOnTheNextRefresh) {
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  // The broker shows an order of which the executor has no local record. The refresh must build
  // one from the broker's data, with the real ticket and the hybrid mark.
  hybrid(testing::pure_ai_pending("LONG", "BUY_LIMIT", 2348.4, 0.01, 8007));
  const PureAIState rebuilt = driver.refresh();
  ASSERT_TRUE(rebuilt.pending.is_object());
  EXPECT_TRUE(rebuilt.pending["hybrid"].get<bool>());
  EXPECT_EQ(rebuilt.pending["ticket"], 8007);
  EXPECT_EQ(rebuilt.mode, "ENTRY_PENDING");

  // The order filled: the record is dropped and the fill goes into the lifecycle once.
  driver.submit(hybrid_trader_request("LONG", "LIMIT", "2348.40", "2343.10", "2361.30"));
  // The order is replaced by a position at its limit price, which is how a fill looks in the
  // snapshot.
  hybrid(testing::pure_ai_position("LONG", 0.01, 2348.4, 2350.1, 2343.1, 2361.3));
  wait(5.0);
  const PureAIState filled = driver.refresh();
  EXPECT_TRUE(filled.pending.is_null());
  EXPECT_TRUE(filled.position_opened_at.has_value());
  const auto active = active_lifecycle(*engine);
  ASSERT_TRUE(active.has_value());
  EXPECT_FALSE((*active)["filled_timestamp"].is_null());
  // The position is still there on this refresh, and the fill must not be logged a second time.
  driver.refresh();
  const auto logged = events(*engine);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "entry_filled"), 1);
}

TEST_F(HybridExecutorTest, TheSelfCheckJudgesTheHybridPartAndRecoversItsOrderAsHybrid) {
  auto engine = executor();
  // The lock is set by hand, so the test covers only the self-check that may lift it.
  engine->update_state([](PureAIState& s) { s.safety_locked = true; });
  // A plain trader order is not the executor's: the lock stays.
  mt5.service->set_account(testing::trader_account(testing::pure_ai_pending("LONG", "BUY_LIMIT", 2340.0, 0.01)));
  EXPECT_FALSE(engine->_reconcile_safety_lock(account()).first);
  EXPECT_TRUE(engine->status().safety_locked);

  hybrid(testing::pure_ai_pending("LONG", "BUY_LIMIT", 2348.4, 0.01, 8011));
  // The check returns whether the lock was lifted and the reason. In the hybrid block the order
  // belongs to this executor, so it can be taken over as the waiting entry.
  const auto [unlocked, reason] = engine->_reconcile_safety_lock(account());
  EXPECT_TRUE(unlocked) << reason;
  const PureAIState state = engine->status();
  EXPECT_FALSE(state.safety_locked);
  ASSERT_TRUE(state.pending.is_object());
  EXPECT_TRUE(state.pending["hybrid"].get<bool>());
  EXPECT_EQ(state.pending["ticket"], 8011);
  // The rebuilt plan needs the hybrid origin too, or later commands for this order would be
  // treated as those of the plain trader.
  EXPECT_EQ(state.last_plan["strategy_origin"], "hybrid");
}

TEST_F(HybridExecutorTest, APositionWithoutStopGetsThePlansProtectionOrIsClosed) {
  {
    // The plan's stop goes back on; the target the broker still holds stays.
    auto engine = executor();
    HybridTraderDriver driver(*engine);
    driver.submit(market_long("2340.20", "2370.20"));
    // The stop of 0.0 means that the broker holds none, while the target is still in place. The
    // fill at 2350.3 belongs to the plan submitted just before, whose levels are still known.
    hybrid(testing::pure_ai_position("LONG", 0.01, 2350.3, 2350.1, 0.0, 2370.2));
    const PureAIState state = driver.refresh();
    const auto modifies = commands_named("pure_ai_modify");
    ASSERT_EQ(modifies.size(), 1u);
    EXPECT_DOUBLE_EQ(modifies[0]["stop_loss"].get<double>(), 2340.2);
    EXPECT_DOUBLE_EQ(modifies[0]["take_profit"].get<double>(), 2370.2);
    EXPECT_EQ(modifies[0]["strategy_origin"], "hybrid");
    EXPECT_EQ(state.mode, "POSITION_OPEN");
    EXPECT_EQ(state.message, "混合模式持仓缺少止损或止盈，已按计划补设保护：止损2340.2 止盈2370.2");
    EXPECT_FALSE(state.safety_locked);
    // Restoring the protection has to be enough here; the close is meant for cases in which that
    // fails.
    EXPECT_TRUE(commands_named("pure_ai_close").empty());
    // The terminal applied it: the next snapshot shows the position protected.
    EXPECT_DOUBLE_EQ(PureAIEngine::_hybrid_pure_state(account())["stop_loss"].get<double>(), 2340.2);
  }
}

TEST_F(HybridExecutorTest, APositionWhoseRestoredProtectionTheBrokerRefusesIsClosed) {
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  driver.submit(market_long("2340.20", "2370.20"));
  // This time the target is missing and the stop is present: losing either of the two counts as
  // unprotected.
  hybrid(testing::pure_ai_position("LONG", 0.01, 2350.3, 2350.1, 2340.2, 0.0));
  // The refusal has no command name and applies to the next command, the modify. The close that
  // follows gets the normal answer and succeeds.
  mt5.service->script(AckScript::reject("Invalid stops"));
  const PureAIState state = driver.refresh();
  ASSERT_EQ(commands_named("pure_ai_modify").size(), 1u);
  EXPECT_DOUBLE_EQ(commands_named("pure_ai_modify")[0]["take_profit"].get<double>(), 2370.2);
  ASSERT_EQ(commands_named("pure_ai_close").size(), 1u);
  EXPECT_EQ(commands_named("pure_ai_close")[0]["strategy_origin"], "hybrid");
  EXPECT_EQ(state.message, "混合模式持仓缺少止损或止盈且无法补设保护（Invalid stops），已平仓");
}

TEST_F(HybridExecutorTest, APlanStopThePriceHasAlreadyPassedIsRefusedByTheTerminalAndThePositionClosed) {
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  driver.submit(market_long("2340.20", "2370.20"));
  // The price of 2339.5 is already under the plan's stop of 2340.2. A LONG cannot have its stop
  // above the market, so the modify fails and the position is closed.
  hybrid(testing::pure_ai_position("LONG", 0.01, 2350.3, 2339.5, 0.0, 2370.2));
  const PureAIState state = driver.refresh();
  ASSERT_EQ(commands_named("pure_ai_modify").size(), 1u);
  ASSERT_EQ(commands_named("pure_ai_close").size(), 1u);
  // rfind with start position 0 tests the beginning of the text only, so the rest of the
  // terminal's message may vary.
  EXPECT_EQ(state.message.rfind("混合模式持仓缺少止损或止盈且无法补设保护（stop loss is on the wrong side", 0), 0u)
      << state.message;
}

TEST_F(HybridExecutorTest, APositionWithoutStopAndNoPlanIsClosedNeverLeftAlone) {
  // The position appears without a submission, so there is no plan to take levels from. No modify
  // can be tried, and closing is the only protection left.
  hybrid(testing::pure_ai_position("LONG", 0.01, 2340.0, 2350.1, 0.0, 2360.0));
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  const PureAIState state = driver.refresh();
  EXPECT_TRUE(commands_named("pure_ai_modify").empty());
  ASSERT_EQ(commands_named("pure_ai_close").size(), 1u);
  EXPECT_EQ(state.message, "混合模式持仓缺少止损或止盈且无法补设保护（计划没有可用的止损和止盈），已平仓");
  EXPECT_EQ(ai.count(TraderPrompt::kAi4Position), 0u);

  // A close the broker refuses too keeps the lock and tries again after a minute.
  hybrid(testing::pure_ai_position("LONG", 0.01, 2340.0, 2350.1, 0.0, 2360.0));
  mt5.service->script(AckScript::reject("Market closed"));
  const double at = now();
  const PureAIState refused = driver.refresh();
  // The total includes the accepted close from the first half, so 2 means one new attempt.
  EXPECT_EQ(commands_named("pure_ai_close").size(), 2u);
  // While the close fails the position is still unprotected, so the lock stays on and the refresh
  // plans another attempt after 60 seconds.
  EXPECT_TRUE(refused.safety_locked);
  EXPECT_EQ(refused.mode, "SAFETY_WAIT");
  EXPECT_NEAR(refused.next_analysis_at, at + 60.0, 1.0);  // the close's own wait comes first
  EXPECT_EQ(refused.message, "混合模式持仓缺少止损或止盈，补设保护和平仓均未成功（Market closed）；60秒后重试");
}

// The watching loop's self-check may clear the local fill time once the whole account is flat;
// the filled trade the journal still holds must be ended all the same.
TEST_F(HybridExecutorTest, AFilledTradeEndsOnATrustedFlatAfterTheSelfCheckClearedTheLocalState) {
  hybrid(testing::pure_ai_position("LONG", 0.01, 2340.0, 2350.1, 0.0, 2360.0));
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  engine->_activate_scope(account());
  // The journal record supplies the levels 2335 and 2360, so a modify is tried first and then the
  // close. The two scripted refusals below are used up in that order.
  engine->with_lifecycle([](TradeLifecycleJournal& journal) {
    journal.begin(testing::trader_decision("short", "MARKET", 2340.0, 2335.0, 2360.0));
  });
  // The broker refuses both the restored stop and the close: the executor stays locked.
  mt5.service->script(AckScript::reject("Invalid stops"));
  mt5.service->script(AckScript::reject("Market closed"));
  ASSERT_EQ(driver.refresh().mode, "SAFETY_WAIT");
  // The fill was recorded although both commands failed; the end of this test depends on that
  // entry in the journal.
  ASSERT_FALSE((*active_lifecycle(*engine))["filled_timestamp"].is_null());

  hybrid(flat());  // closed at the broker while unprotected
  // 61 seconds is just past the retry time that the failed close had set.
  wait(61.0);
  // The loop pass runs the self-check on the flat account. It removes the lock and the local fill
  // time, so afterwards only the journal still knows about the trade.
  engine->run_loop_pass();
  ASSERT_FALSE(engine->status().position_opened_at.has_value());  // the self-check passed on the flat account

  const PureAIState state = driver.refresh();
  // The refresh has to take the open journal record as proof of a known trade. If it looked at the
  // local fill time alone, the record would stay open for good.
  EXPECT_EQ(state.mode, "IDLE");
  EXPECT_EQ(state.message, "混合模式上一笔交易已由MT5确认结束，等待下一次策略分析");
  EXPECT_FALSE(active_lifecycle(*engine).has_value());
  // The close the executor asked for is the one on record.
  EXPECT_EQ(closed_lifecycles(*engine), std::vector<std::string>{"missing_protection_not_restorable"});
}

TEST_F(HybridExecutorTest, AProtectedPositionIsHandedToAi4OnceItsReviewIsDue) {
  hybrid(long_position());
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  engine->_activate_scope(account());
  engine->update_state([&](PureAIState& s) {
    // The position is ten minutes old and its review 30 seconds away, so the first refresh only
    // waits and the one after 31 seconds finds the review due.
    s.position_opened_at = now() - 600.0;
    s.next_analysis_at = now() + 30.0;
    s.mode = "IDLE";
  });
  EXPECT_EQ(driver.refresh().message, "混合模式持仓保护中，等待下一次AI4结构复核");
  wait(31.0);
  // Due: the refresh hands the position to the AI4 review, whose outcome the state shows.
  const std::string message = driver.refresh().message;
  EXPECT_EQ(message.rfind("AI4 HOLD；", 0), 0u) << message;
}

// The hybrid engine's stop lands while AI4 reviews the position on its refresh thread: the
// request is cut, the refresh ends without a sync error shown or a command sent, and a stopped
// executor's refresh asks and sends nothing more.
TEST_F(HybridExecutorTest, AStopDuringTheAi4ReviewEndsTheRefreshWithoutAnErrorOrACommand) {
  hybrid(long_position());
  // The delayed answer is a CLOSE with high confidence: if the stop failed to cut it, a close
  // command would show up in the count below.
  ai.fail(TraderPrompt::kAi4Position,
          testing::FakeAiProvider::slow(
              ai.provider().success(Json{{"action", "CLOSE"}, {"confidence", 90}, {"reason", "结构破坏"}}),
              std::chrono::seconds(30)));
  auto engine = executor();
  engine->_activate_scope(account());
  engine->update_state([&](PureAIState& s) {
    s.position_opened_at = now() - 600.0;
    // The review time has already passed, so the refresh goes to AI4 at once.
    s.next_analysis_at = now() - 1.0;
    s.mode = "POSITION_OPEN";
    s.message = "混合模式持仓保护中";
  });
  const std::size_t commands_before = mt5.service->command_count();
  StopSource hybrid_stop;
  PureAIState after;
  // The flag is atomic as it is written on the refresh thread. The plain state beside it is read
  // only after join(), which makes the write visible.
  std::atomic<bool> ended{false};
  std::thread refresh([&] {
    // The stop source is attached on the refresh thread itself, because the AI request is made
    // there and has to see it.
    const ScopedRequestStop scope(hybrid_stop);
    after = engine->refresh_hybrid();
    ended = true;
  });
  for (int i = 0; i < 4000 && ai.count(TraderPrompt::kAi4Position) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(ai.count(TraderPrompt::kAi4Position), 1u);
  const auto stopped_at = std::chrono::steady_clock::now();
  // Both are stopped: the source cuts the request in flight, and engine->stop() keeps the executor
  // from asking or sending afterwards.
  hybrid_stop.request_stop();
  engine->stop();
  refresh.join();
  // The limit is far under the 30 seconds of the answer, so the refresh cannot have waited for it.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped_at).count(), 10.0);
  EXPECT_TRUE(ended);
  // A stop is not a failure of the bridge, so the state must not show the waiting mode that a real
  // sync error leaves.
  EXPECT_NE(after.mode, "HYBRID_MONITOR_WAIT") << after.message;
  EXPECT_EQ(after.message.find("混合模式正在等待交易状态同步"), std::string::npos) << after.message;
  EXPECT_TRUE(log_text.contains("Hybrid trader refresh ended: the engine was stopped")) << log_text.text();

  (void)engine->refresh_hybrid();
  EXPECT_EQ(ai.count(TraderPrompt::kAi4Position), 1u);
  EXPECT_EQ(mt5.service->command_count(), commands_before);
}

TEST_F(HybridExecutorTest, AnUntrustedReadClearsNothing) {
  hybrid(long_position());
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  engine->_activate_scope(account());
  // Gives the executor a position it knows about. An unreadable account must not wipe this time,
  // since the position may still be open.
  engine->update_state([&](PureAIState& s) { s.position_opened_at = now() - 600.0; });
  mt5.service->set_auto_heartbeat(false);
  wait(30.0);  // the heartbeat is too old for a fresh read
  const PureAIState offline = driver.refresh();
  EXPECT_EQ(offline.mode, "HYBRID_MONITOR_WAIT");
  EXPECT_EQ(offline.message, "混合模式正在等待交易状态同步，60秒后重试：MT5桥接离线，无法确认混合模式交易状态");
  // A failed read sets a retry 60 seconds from now and changes nothing about the trade itself.
  EXPECT_DOUBLE_EQ(offline.next_analysis_at, now() + 60.0);
  EXPECT_TRUE(offline.position_opened_at.has_value());

  // Online, but the owned counts are missing: zeros would read as flat.
  mt5.service->set_auto_heartbeat(true);
  // The bridge is online again but the block with the owned counts is gone. Reading absent counts
  // as 0 would end the trade by mistake.
  mt5.service->set_account(testing::trader_account(Json::object()).erase("pure_ai"));
  wait(1.0);
  const PureAIState countless = driver.refresh();
  EXPECT_EQ(countless.mode, "HYBRID_MONITOR_WAIT");
  EXPECT_TRUE(countless.position_opened_at.has_value());
  EXPECT_TRUE(closed_lifecycles(*engine).empty());
}

TEST_F(HybridExecutorTest, AFailingStepWaitsAMinuteWithItsError) {
  const AccountState online = account();
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  // The scope's data folder cannot be made: a plain file stands in its place.
  const ScopePaths scope(root, "hybrid", "XAUUSDc", mt5_account_key(online),
                         normalize_hybrid_frequency(config->get(keys::hybrid_trade_frequency)));
  // The parent folders are made first, so that an ordinary file can stand exactly where the
  // executor needs a directory. The scope here must be built from the same mode, symbol, account
  // and frequency as the executor's own.
  fs::create_directories(scope.data_root().parent_path());
  testing::write_file(scope.data_root(), "x");
  const PureAIState state = driver.refresh();
  EXPECT_EQ(state.mode, "HYBRID_MONITOR_WAIT");
  const std::string prefix = "混合模式正在等待交易状态同步，60秒后重试：";
  EXPECT_EQ(state.message.rfind(prefix, 0), 0u);
  // The system's error text differs between platforms, so the test asks only that something
  // follows the prefix.
  EXPECT_GT(state.message.size(), prefix.size());
  EXPECT_DOUBLE_EQ(state.next_analysis_at, now() + 60.0);
}

TEST_F(HybridExecutorTest, ATrustedFlatAfterAKnownPositionEndsTheTradeFromTheBrokersDetails) {
  testing::ClosedTrade take_profit;
  // The ticket equals that of the open position; details of another position must not be used for
  // this trade.
  take_profit.position_identifier = 9001;
  take_profit.deal_reason = "TP";
  take_profit.exit_price = 2370.2;
  take_profit.realized_pnl = 2.0;
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  const struct {
    const char* name;
    Json flat_block;
    std::string reason;
  } cases[] = {
      {"without details", flat(), "broker_side_exit"},
      {"with the broker's last close", Json{{"positions", 0}, {"orders", 0}, {"last_closed", take_profit.to_json()}}, "TP"},
  };
  // Both cases run on one engine, so its closed records add up and the expected list grows with
  // each case.
  std::vector<std::string> reasons;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous block may still carry the details of a last close, so the account is emptied
    // before the next order is sent.
    hybrid(flat());
    driver.submit(market_long());
    // Without a known position the flat account would mean nothing, and the rest of the case would
    // pass for the wrong reason.
    ASSERT_TRUE(engine->status().position_opened_at.has_value());
    hybrid(c.flat_block);
    wait(1.0);
    const PureAIState state = driver.refresh();
    EXPECT_EQ(state.mode, "IDLE");
    EXPECT_EQ(state.message, "混合模式上一笔交易已由MT5确认结束，等待下一次策略分析");
    EXPECT_FALSE(state.position_opened_at.has_value());
    // 0 means due at once: once the trade has ended there is no reason to delay the next analysis.
    EXPECT_DOUBLE_EQ(state.next_analysis_at, 0.0);
    EXPECT_FALSE(active_lifecycle(*engine).has_value());
    reasons.push_back(c.reason);
    auto closed = closed_lifecycles(*engine);
    // The order of the closed records is not part of the check, so both lists are sorted before
    // they are compared.
    std::sort(closed.begin(), closed.end());
    auto expected = reasons;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(closed, expected);

    // Flat and nothing known: only the waiting message, nothing closed twice.
    EXPECT_EQ(driver.refresh().mode, "IDLE");
    // The refresh just before this saw the same flat account, yet no further record may be closed.
    EXPECT_EQ(closed_lifecycles(*engine).size(), reasons.size());
  }
  for (const auto& entry : fs::directory_iterator(engine->log_root() / "lifecycle")) {
    const auto record = try_read_json(entry.path());
    // A file that cannot be read as JSON is skipped. The close price of the TP record must come
    // from the broker's details, 2370.2, and not from the last quote.
    if (record && record->value("close_reason", std::string()) == "TP") {
      EXPECT_DOUBLE_EQ(loose::finite_or((*record)["exit_price"], 0.0), 2370.2);
    }
  }
}

TEST_F(HybridExecutorTest, AnEndedOrderIsConfirmedByTheGuardBeforeTheRefreshClearsIt) {
  auto engine = executor();
  HybridTraderDriver driver(*engine);
  driver.submit(stop_long());
  ASSERT_TRUE(engine->status().pending.is_object());
  hybrid(flat());  // gone at the broker
  std::size_t refreshes = 0;
  // At most 40 refreshes of 2 seconds each, so 80 seconds on the fake clock; the bound keeps a
  // record that is never cleared from hanging the test.
  while (engine->status().pending.is_object() && refreshes < 40) {
    wait(2.0);
    driver.refresh();
    ++refreshes;
  }
  // More than five refreshes means the order had been absent for over ten seconds before it was
  // given up. One snapshot without it is not enough, as it may simply be late.
  EXPECT_GT(refreshes, 5u);  // the submission grace first
  const PureAIState state = engine->status();
  EXPECT_TRUE(state.pending.is_null());
  EXPECT_EQ(state.mode, "IDLE");
  EXPECT_EQ(state.message, "混合模式上一笔交易已由MT5确认结束，等待下一次策略分析");
  // The reason is the guard's confirmation of the absence, so the record was closed once, by the
  // guard, and not again by the refresh that cleared the state.
  EXPECT_EQ(closed_lifecycles(*engine), std::vector<std::string>{"pending_absent_confirmed"});
  const auto all = events(*engine);
  EXPECT_EQ(std::count(all.begin(), all.end(), "hybrid_pending_finished"), 1);
}

}  // namespace
}  // namespace brightloom::pure_ai

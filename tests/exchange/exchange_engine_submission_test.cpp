// The execution stage of the exchange trader: layer budgets, pending lives, the chase limit and
// live re-pricing of MARKET plans, LIMIT layers sent with the program's ids, and what happens to
// the lifecycle record when nothing is sent.
#include "brightloom/exchange/exchange_engine_submission.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/runtime/config_keys.h"
#include "support/exchange_engine_fixture.h"

namespace brightloom {
namespace {

using testing::ExchangeEngineFixture;

pure_ai::TradePlan layer_with(const char* risk) {
  pure_ai::TradePlan plan;
  plan.action = "PLAN_LONG";
  plan.side = "LONG";
  plan.entry_type = "LIMIT";
  plan.recommended_risk_pct = decimal::parse(risk);
  return plan;
}

TEST(ExchangeSubmissionRules, LayerBudgetsAreScaledToTheHardCapOrSharedFromAQuarterOfIt) {
  struct Case {
    std::vector<const char*> risks;
    const char* cap;
    bool automatic;
    std::vector<const char*> expected;
  };
  const std::vector<Case> cases = {
      {{"30", "30"}, "50", true, {"25", "25"}},
      {{"0", "0"}, "8", true, {"1", "1"}},
      {{"10", "-5"}, "50", true, {"10", "6.25"}},
      {{"30", "30"}, "50", false, {"30", "30"}},  // fixed sizing keeps the answers
  };
  for (const Case& c : cases) {
    std::vector<pure_ai::TradePlan> layers;
    for (const char* risk : c.risks) layers.push_back(layer_with(risk));
    const auto out = exchange_layer_recommendations(layers, decimal::parse(c.cap), c.automatic);
    ASSERT_EQ(out.size(), c.expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_DOUBLE_EQ(decimal::to_double(out[i]), decimal::to_double(decimal::parse(c.expected[i]))) << c.cap << " " << i;
    }
  }
}

TEST(ExchangeSubmissionRules, PendingLives) {
  EXPECT_EQ(exchange_pending_minutes(30, true, "STOP_MARKET", 15), 5);
  EXPECT_EQ(exchange_pending_minutes(30, false, "LIMIT", 45), 30);
  EXPECT_EQ(exchange_pending_minutes(30, true, "LIMIT", 10), 10);
}

Json ai1_answer() {
  return Json{{"summary", "上行延续"}, {"first_leg_direction", "LONG"}, {"forecast_direction", "LONG"}, {"confidence", 80}};
}

Json market_long(double stop, double take) {
  return Json{{"action", "PLAN_LONG"},  {"side", "LONG"},          {"entry_type", "MARKET"},
              {"entry_price", 2000.5}, {"stop_price", stop},      {"take_profit_price", take},
              {"confidence", 85},      {"wait_minutes", 10},      {"recommended_risk_pct_total_balance", 1},
              {"reason", "突破回踩确认"}};
}

class Submission : public ::testing::Test {
 protected:
  Submission() { f.config.set(keys::pure_ai_fixed_volume, 0.1); }  // 200 USDT: above the venue's minimum notional
  ExchangeEngine& start(double price = 2000.5, double swing = 0.6, double drift = 1.0) {
    f.config.set(keys::pure_ai_timeframe_profile, "short");
    f.config.set(keys::pure_ai_min_reward_risk, 0.5);
    f.config.set(keys::pure_ai_market_min_confidence, 50.0);
    f.config.set(keys::pure_ai_pending_min_confidence, 50.0);
    f.set_ranging_market(price, swing, "10000", drift);
    ExchangeEngine& engine = f.make();
    engine.enable();
    return engine;
  }
  // Moves the book while AI2 is answering (the second request).
  void book_during_ai2(double mid) {
    f.ai->set_on_call([this, mid](std::size_t call) {
      if (call == 2) f.binance.set_book("BTCUSDT", loose::number_text(mid - 0.1), loose::number_text(mid + 0.1));
    });
  }
  ExchangeEngineFixture f{"binance"};
};

TEST_F(Submission, AMarketPlanIsNotChasedOnceAFifthOfTheTargetIsGone) {
  ExchangeEngine& engine = start();
  book_during_ai2(2002.7);
  f.ai->enqueue_answer(ai1_answer());
  f.ai->enqueue_answer(market_long(1998.5, 2010.5));
  engine._analyze();
  const ExchangeState s = engine.status();
  EXPECT_EQ(s.mode, "PLAN_REJECTED");
  EXPECT_EQ(s.message, "AI分析期间价格已向原止盈方向推进超过22%，本轮不追价，30秒后重新分析");
  EXPECT_DOUBLE_EQ(s.next_analysis_at, f.now() + 30.0);
  EXPECT_EQ(f.order_changes(), 0u);
  const auto events = f.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "market_entry_stale_rejected"), events.end());
}

// The user opens a LONG by hand while AI2 is answering a MARKET LONG: nothing of any kind is sent,
// neither the entry nor a stop or take-profit for the user's position.
TEST_F(Submission, APositionOpenedBetweenTheAiCallsIsWaitedOutUntouched) {
  ExchangeEngine& engine = start();
  engine.api()->live_positions(f.symbol);  // a flat read the client may still hold in its cache
  f.ai->set_on_call([this](std::size_t call) {
    if (call == 2) f.binance.set_position("BTCUSDT", "0.5", "2000.5");
  });
  f.ai->enqueue_answer(ai1_answer());
  f.ai->enqueue_answer(market_long(1998.5, 2010.5));
  engine._analyze();
  const ExchangeState s = engine.status();
  EXPECT_EQ(s.mode, "EXTERNAL_POSITION_WAIT") << s.message;
  EXPECT_EQ(s.message, "检测到非本软件管理的同品种持仓；AI不会平仓、修改保护或叠加仓位，持仓结束后自动恢复分析");
  EXPECT_TRUE(s.pending.is_null());
  EXPECT_EQ(f.order_changes(), 0u);
  EXPECT_TRUE(f.binance.algo_orders().empty());
  EXPECT_FALSE(f.trade_active());

  // The next passes keep waiting; the user's position is never protected, closed or added to.
  for (int i = 0; i < 2; ++i) {
    f.advance(3);
    engine.run_pass();
  }
  EXPECT_EQ(engine.status().mode, "EXTERNAL_POSITION_WAIT");
  EXPECT_EQ(f.order_changes(), 0u);
}

// A buy fills at the ask: the layer is priced (and so sized against its stop) there, not at the mid.
TEST_F(Submission, AMarketLayerIsRepricedAndSizedAtTheSideThatFills) {
  ExchangeEngine& engine = start();
  book_during_ai2(2002.6);
  f.ai->enqueue_answer(ai1_answer());
  f.ai->enqueue_answer(market_long(1998.5, 2010.5));
  engine._analyze();
  const ExchangeState s = engine.status();
  ASSERT_EQ(s.mode, "ENTRY_PENDING") << s.message;
  EXPECT_EQ(s.message, "已提交1层LONG MARKET，等待成交");
  const Json& layer = s.pending["layers"][0];
  EXPECT_EQ(decimal::from_json(layer["plan"]["entry_price"]), decimal::parse("2002.7"));
  EXPECT_TRUE(s.last_plan.contains("execution_repriced_at"));
  const auto orders = f.binance.requests_to("POST", "/fapi/v1/order");
  ASSERT_FALSE(orders.empty());
  EXPECT_EQ(orders.front().param("newClientOrderId").value_or("").rfind("qm", 0), 0u);
  EXPECT_TRUE(f.binance.requests_to("DELETE", "/fapi/v1/allOpenOrders").empty());
}

TEST_F(Submission, AShortPlanNeverTripsTheChaseLimitWhenPriceRisesAway) {
  ExchangeEngine& engine = start();
  book_during_ai2(2003.5);
  f.ai->enqueue_answer(Json{{"summary", "下行"}, {"first_leg_direction", "SHORT"}, {"forecast_direction", "SHORT"}});
  f.ai->enqueue_answer(Json{{"action", "PLAN_SHORT"},  {"side", "SHORT"},         {"entry_type", "MARKET"},
                            {"entry_price", 2000.5},   {"stop_price", 2010.0},    {"take_profit_price", 1985.0},
                            {"confidence", 85},        {"reason", "反抽做空"}});
  engine._analyze();
  const ExchangeState s = engine.status();
  EXPECT_NE(s.message, "AI分析期间价格已向原止盈方向推进超过22%，本轮不追价，30秒后重新分析");
}

TEST_F(Submission, ASizingFailureAfterTheLifecycleOpensClosesItAtOnce) {
  f.config.set(keys::pure_ai_sizing_mode, "fixed");
  f.config.set(keys::pure_ai_fixed_volume, 0.0000001);
  ExchangeEngine& engine = start();
  f.ai->enqueue_answer(ai1_answer());
  f.ai->enqueue_answer(market_long(1998.5, 2010.5));
  EXPECT_THROW(engine._analyze(), Error);
  EXPECT_EQ(f.order_changes(), 0u);
  std::optional<TradeLifecycleRecord> active;
  std::string archived;
  engine.with_lifecycle([&](TradeLifecycleJournal& journal) {
    active = journal.active();
    for (const auto& file : std::filesystem::directory_iterator(journal.archive_folder())) {
      archived += read_text_file(file.path());
    }
  });
  EXPECT_FALSE(active);
  EXPECT_NE(archived.find("entry_submission_rejected"), std::string::npos);

  // A later manual position is the user's, not a trade of the engine's to manage.
  f.set_position("0.01", "2000.5", "2000.5");
  engine.update_state([&](ExchangeState& s) { s.next_analysis_at = 0; });
  engine.run_pass();
  EXPECT_EQ(engine.status().mode, "EXTERNAL_POSITION_WAIT");
  EXPECT_EQ(f.order_changes(), 0u);
}

TEST_F(Submission, EveryAnalysisReportsAVenueMinimumAsAHardBlockerAndRetriesSoon) {
  f.config.set(keys::pure_ai_trade_frequency, "every_analysis");
  f.config.set(keys::pure_ai_sizing_mode, "fixed");
  f.config.set(keys::pure_ai_fixed_volume, 0.0000001);
  ExchangeEngine& engine = start();
  f.ai->enqueue_answer(ai1_answer());
  f.ai->enqueue_answer(market_long(1998.5, 2010.5));
  engine._analyze();
  const ExchangeState s = engine.status();
  EXPECT_EQ(s.mode, "PLAN_REJECTED");
  EXPECT_EQ(s.message.rfind("每次分析必下单被交易所硬规则阻止：minimum_quantity_or_risk；", 0), 0u) << s.message;
  EXPECT_DOUBLE_EQ(s.next_analysis_at, f.now() + 30.0);
  EXPECT_EQ(s.last_plan["_execution_status"], "mandatory_exchange_blocked");
  EXPECT_EQ(f.order_changes(), 0u);
  std::optional<TradeLifecycleRecord> active;
  engine.with_lifecycle([&](TradeLifecycleJournal& journal) { active = journal.active(); });
  EXPECT_FALSE(active);
}

// A whole-number stop is nudged off the round figure before it is sent; the quantity has to come
// from that sent stop, or the loss at the stop outgrows the budget.
TEST(ExchangeSubmission, AWholeNumberStopIsSizedAtThePriceThatIsSent) {
  const auto sized = [](double stop) {
    ExchangeEngineFixture f{"binance"};
    f.config.set(keys::pure_ai_timeframe_profile, "short");
    f.config.set(keys::pure_ai_sizing_mode, "auto");
    f.config.set(keys::pure_ai_min_reward_risk, 0.5);
    f.config.set(keys::pure_ai_pending_min_confidence, 50.0);
    f.set_ranging_market(2000.5, 0.6, "10000", 1.0);
    ExchangeEngine& engine = f.make();
    engine.enable();
    f.ai->enqueue_answer(ai1_answer());
    f.ai->enqueue_answer(Json{{"action", "PLAN_LONG"},    {"side", "LONG"},        {"entry_type", "LIMIT"},
                              {"entry_price", 1998.5},    {"stop_price", stop},    {"take_profit_price", 2010.5},
                              {"confidence", 85},         {"expires_minutes", 30}, {"reason", "回踩支撑"},
                              {"pending_expected_path", {{"summary", "回踩支撑后上行"}, {"stages", {"回踩", "上行"}}}},
                              {"pending_invalidation", {{"cancel_if_below", 1994.0}, {"cancel_if_above", 2008.0}}}});
    engine._analyze();
    const ExchangeState s = engine.status();
    EXPECT_EQ(s.mode, "ENTRY_PENDING") << s.message;
    const Json& layer = s.pending["layers"][0];
    return std::make_pair(loose::text(layer["plan"]["stop_price"]), loose::text(layer["quantity"]));
  };
  const auto whole = sized(1993.0);
  const auto nudged = sized(1992.3);
  EXPECT_EQ(whole.first, nudged.first);  // both sent at the same stop
  EXPECT_EQ(whole.second, nudged.second);
}

TEST_F(Submission, ASecondLayerRefusedByTheVenueRollsTheFirstBack) {
  f.config.set(keys::pure_ai_multi_position_enabled, true);
  f.config.set(keys::pure_ai_max_positions, 2);
  ExchangeEngine& engine = start();
  f.ai->enqueue_answer(ai1_answer());
  f.ai->enqueue_answer(testing::layered_long_plan());
  testing::FakeResponse refused;
  refused.status = 400;
  refused.body = R"({"code":-5022,"msg":"Due to the order could not be executed as maker, the Post Only order will be rejected."})";
  f.binance.set_on_request([&](const testing::FakeVenueRequest& call) {
    if (call.request.method == "POST" && call.request.path == "/fapi/v1/order") {
      f.binance.set_on_request({});
      f.binance.add_fault("/fapi/v1/order", refused);
    }
  });
  EXPECT_THROW(engine._analyze(), Error);
  f.binance.set_on_request({});

  EXPECT_TRUE(f.binance.open_orders("BTCUSDT").empty());  // the first layer is gone again
  EXPECT_TRUE(f.binance.requests_to("DELETE", "/fapi/v1/allOpenOrders").empty());
  EXPECT_FALSE(f.trade_active());
  const std::vector<Json> archived = f.archived_trades();
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived.front()["close_reason"], "multi_layer_submission_rolled_back");
  const Json& details = archived.front()["broker_close_details"];
  EXPECT_EQ(details["completed_layers"], 1) << details.dump();
  EXPECT_EQ(details["rollback"]["attempted"], true);
}

TEST_F(Submission, AScalpBreakoutEntryRestsAtMostFiveMinutes) {
  f.config.set(keys::pure_ai_disable_stop, false);
  f.config.set(keys::pure_ai_stop_min_confidence, 50.0);
  ExchangeEngine& engine = start();
  engine.switch_timeframe_profile("scalp");
  const Json confirmed{{"confirmation_confidence", 85},
                       {"false_breakout_risk_pct", 10},
                       {"pre_breakout_compression_confirmed", true},
                       {"directional_order_flow_confirmed", true},
                       {"trigger_beyond_structure_and_noise", true},
                       {"continuation_expansion_confirmed", true},
                       {"room_to_next_liquidity_target_confirmed", true}};
  Json plan{{"action", "PLAN_LONG"},
            {"side", "LONG"},
            {"entry_type", "STOP_MARKET"},
            {"trigger_price", 2003.5},
            {"stop_price", 1999.0},
            {"take_profit_price", 2012.0},
            {"confidence", 90},
            {"entry_thesis_confidence", 85},
            {"estimated_target_before_stop_probability", 70},
            {"expires_minutes", 30},
            {"reason", "压缩后突破"},
            {"pre_entry_confirmation_state", "CONFIRMED"},
            {"breakout_confirmation", confirmed},
            {"pending_expected_path", {{"summary", "突破后延续"}, {"stages", {"突破", "延续"}}}},
            {"pending_invalidation", {{"cancel_if_below", 1999.5}, {"cancel_if_above", 2011.0}}}};
  for (const auto& [key, value] : confirmed.items()) plan[key] = value;
  f.ai->enqueue_answer(plan);  // scalp asks AI1 alone
  engine._analyze();
  const ExchangeState s = engine.status();
  ASSERT_EQ(s.mode, "ENTRY_PENDING") << s.message;
  EXPECT_EQ(s.message, "已提交1层LONG STOP_MARKET，等待成交");
  const double at = s.pending["submitted_at"].get<double>();
  EXPECT_DOUBLE_EQ(s.pending["expires_at"].get<double>() - at, 5 * 60.0);
  EXPECT_DOUBLE_EQ(s.pending["next_review_at"].get<double>() - at, 5 * 60.0);
  // A stop entry is a conditional order; it carries the trigger of the plan record it was
  // re-priced into.
  const auto orders = f.binance.requests_to("POST", "/fapi/v1/algoOrder");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders.front().param("type"), "STOP_MARKET");
  EXPECT_EQ(decimal::parse(orders.front().param("triggerPrice").value_or("0")),
            decimal::from_json(s.last_plan["trigger_price"]).value_or(Decimal(-1)));
  EXPECT_EQ(f.ai->call_count(), 1u);
}

TEST_F(Submission, ALimitPlanWaitsAsAPendingEntryWithItsReviewTimes) {
  ExchangeEngine& engine = start();
  f.ai->enqueue_answer(ai1_answer());
  f.ai->enqueue_answer(Json{{"action", "PLAN_LONG"},
                            {"side", "LONG"},
                            {"entry_type", "LIMIT"},
                            {"entry_price", 1998.0},
                            {"stop_price", 1993.0},
                            {"take_profit_price", 2010.0},
                            {"confidence", 85},
                            {"expires_minutes", 30},
                            {"reason", "回踩支撑"},
                            {"pending_expected_path", {{"summary", "回踩支撑后上行"}, {"stages", {"回踩1998", "上行2010"}}}},
                            {"pending_invalidation", {{"cancel_if_below", 1994.0}, {"cancel_if_above", 2008.0}}}});
  engine._analyze();
  const ExchangeState s = engine.status();
  ASSERT_EQ(s.mode, "ENTRY_PENDING") << s.message;
  EXPECT_EQ(s.message, "已提交1层LONG LIMIT，等待成交");
  const double at = s.pending["submitted_at"].get<double>();
  EXPECT_DOUBLE_EQ(s.pending["expires_at"].get<double>() - at, 30 * 60.0);
  EXPECT_DOUBLE_EQ(s.pending["next_review_at"].get<double>() - at, 15 * 60.0);
  EXPECT_FALSE(s.pending["order_id"].get<std::string>().empty());
  const auto events = f.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "entry_submitted"), events.end());
}

// The answer to a MARKET entry is lost; when `taken`, the venue holds the order under the entry's
// client id and it filled. Returns that client id.
std::string lost_entry_answer(ExchangeEngineFixture& f, ExchangeEngine& engine, bool taken) {
  testing::FakeResponse lost;
  lost.break_connection = true;
  f.binance.add_fault("/fapi/v1/order", lost, std::nullopt, 1);
  std::string client;
  f.binance.set_on_request([&](const testing::FakeVenueRequest& call) {
    if (call.request.method != "POST" || call.request.path != "/fapi/v1/order" || call.param("reduceOnly")) return;
    client = call.param("newClientOrderId").value_or("");
    if (!taken) return;
    f.binance.add_order(Json{{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "LIMIT"}, {"price", "2000.6"},
                             {"origQty", call.param("quantity").value_or("0")}, {"executedQty", "0"},
                             {"clientOrderId", client}, {"reduceOnly", false}});
    f.binance.fill_order(client);
  });
  f.ai->enqueue_answer(ai1_answer());
  f.ai->enqueue_answer(market_long(1998.5, 2010.5));
  try {
    engine._analyze();
  } catch (const ExchangeAPIError&) {
    // An entry that was not placed ends the pass with the send's error, as at the loop's edge.
  }
  f.binance.set_on_request({});
  return client;
}

// Found under its client id, the entry is followed as the engine's own and the next pass protects it.
TEST_F(Submission, ALostEntryAnswerFoundByItsClientIdIsFollowedAndProtected) {
  ExchangeEngine& engine = start();
  const std::string client = lost_entry_answer(f, engine, true);
  ASSERT_FALSE(client.empty());
  ExchangeState s = engine.status();
  ASSERT_EQ(s.mode, "ENTRY_PENDING") << s.message;
  EXPECT_EQ(s.message, "入场回执丢失，已按客户端编号在交易所找到本程序的订单，成交后立即提交保护单");
  EXPECT_EQ(s.pending["client_order_id"], client);
  EXPECT_FALSE(loose::text(s.pending["order_id"]).empty());
  f.advance(3);
  engine.run_pass();
  s = engine.status();
  EXPECT_NE(s.mode, "EXTERNAL_POSITION_WAIT") << s.message;
  EXPECT_TRUE(s.position_opened_at);
  EXPECT_FALSE(f.binance.algo_orders("BTCUSDT").empty());
  EXPECT_EQ(f.binance.requests_to("POST", "/fapi/v1/order").size(), 2u);  // the entry and its take-profit only
}

// One "not found" right after the lost answer proves nothing: the entry is followed as of unknown
// outcome and no second order is sent. Only when the venue still holds no order of that client id
// once the settle window has passed (and its history shows no fill) is it "not placed".
TEST_F(Submission, ALostEntryAnswerTheVenueNeverSawIsNotPlacedOnceTheSettleWindowEnds) {
  ExchangeEngine& engine = start();
  ASSERT_FALSE(lost_entry_answer(f, engine, false).empty());
  ExchangeState s = engine.status();
  ASSERT_TRUE(s.pending.is_object()) << s.message;
  EXPECT_EQ(s.pending["submission_status"], "UNKNOWN");
  EXPECT_TRUE(f.trade_active());
  EXPECT_EQ(f.binance.requests_to("GET", "/fapi/v1/order").size(), 1u);  // looked up before concluding
  const auto entries = [&] { return f.binance.requests_to("POST", "/fapi/v1/order").size(); };
  const std::size_t sent = entries();
  for (int pass = 0; pass < 3; ++pass) {
    f.advance(8);
    engine.run_pass();
    EXPECT_TRUE(engine.status().pending.is_object()) << "within the settle window: " << engine.status().message;
  }
  f.advance(10);
  engine.run_pass();
  s = engine.status();
  EXPECT_TRUE(s.pending.is_null()) << s.message;
  EXPECT_FALSE(f.trade_active());
  EXPECT_EQ(entries(), sent);
}

// A -1007 entry the venue carries out after the first lookup found nothing: the next passes find
// it by its client id, adopt its fill as the program's own and protect it; no second entry.
TEST_F(Submission, ALostEntryFoundOnlyAfterTheFirstNotFoundIsProtected) {
  ExchangeEngine& engine = start();
  const std::string client = lost_entry_answer(f, engine, false);
  ASSERT_FALSE(client.empty());
  ASSERT_TRUE(engine.status().pending.is_object()) << engine.status().message;
  f.binance.add_order(Json{{"symbol", "BTCUSDT"},
                           {"side", "BUY"},
                           {"type", "LIMIT"},
                           {"price", "2000.6"},
                           {"origQty", "0.1"},
                           {"executedQty", "0"},
                           {"clientOrderId", client},
                           {"reduceOnly", false}});
  f.binance.fill_order(client);
  for (int pass = 0; pass < 2; ++pass) {
    f.advance(3);
    engine.run_pass();
  }
  const ExchangeState s = engine.status();
  EXPECT_TRUE(s.position_opened_at) << s.message;
  EXPECT_NE(s.mode, "EXTERNAL_POSITION_WAIT") << s.message;
  EXPECT_EQ(engine.own_ledger().own("LONG"), decimal::parse("0.1"));
  std::size_t stops = 0;
  for (const Json& row : f.binance.algo_orders("BTCUSDT")) stops += is_quillmarsh_order(row) ? 1 : 0;
  EXPECT_EQ(stops, 1u);
  std::size_t entries = 0;
  for (const auto& request : f.binance.requests_to("POST", "/fapi/v1/order"))
    entries += request.param("reduceOnly") ? 0 : 1;
  EXPECT_EQ(entries, 1u);
}

// Found filled under its client id while the venue's position read still shows nothing: the entry
// is not concluded over at once, and once the position shows it is protected as the engine's own.
TEST_F(Submission, AFilledLostEntryWhosePositionShowsLateIsStillProtected) {
  ExchangeEngine& engine = start();
  f.binance.add_fault("/fapi/v2/positionRisk", testing::FakeResponse::json("[]"), std::nullopt, -1);
  const std::string client = lost_entry_answer(f, engine, true);
  ASSERT_FALSE(client.empty());
  ASSERT_EQ(engine.status().pending["client_order_id"], client) << engine.status().message;
  for (int i = 0; i < 3; ++i) {
    f.advance(8);
    engine.run_pass();
  }
  ExchangeState s = engine.status();
  ASSERT_TRUE(s.pending.is_object()) << s.message;
  EXPECT_TRUE(f.trade_active());
  const auto entries = [&] {
    std::size_t n = 0;
    for (const auto& request : f.binance.requests_to("POST", "/fapi/v1/order")) n += request.param("reduceOnly") ? 0 : 1;
    return n;
  };
  EXPECT_EQ(entries(), 1u);  // no second entry beside the filled one
  f.binance.clear_faults();
  f.advance(3);
  engine.run_pass();
  s = engine.status();
  EXPECT_NE(s.mode, "EXTERNAL_POSITION_WAIT") << s.message;
  EXPECT_FALSE(f.binance.algo_orders("BTCUSDT").empty()) << s.message;
  EXPECT_NE(f.binance.position_amount("BTCUSDT"), "0");
  EXPECT_EQ(entries(), 1u);
}

// Two LIMIT layers: the first fills at once, the second is taken and fills but its answer is lost
// and every lookup of its client id fails, on both venues. The rollback closes both layers' fills;
// when its close fails too, the trade stays the engine's own and the next passes close it. Nothing
// of the program's stays open without a stop, nor is it waited out as a foreign position.
TEST(ExchangeSubmissionRollback, ALostLaterLayerThatFilledIsClosedWithTheRollback) {
  for (const std::string venue : {"binance", "okx"}) {
    for (const bool close_fails : {false, true}) {
      SCOPED_TRACE(venue + (close_fails ? ": the rollback's close fails once" : ""));
      ExchangeEngineFixture f{venue};
      f.config.set(keys::pure_ai_fixed_volume, 0.1);  // each layer above the venue's minimum notional
      f.config.set(keys::pure_ai_timeframe_profile, "short");
      f.config.set(keys::pure_ai_min_reward_risk, 0.5);
      f.config.set(keys::pure_ai_pending_min_confidence, 50.0);
      f.config.set(keys::pure_ai_multi_position_enabled, true);
      f.config.set(keys::pure_ai_max_positions, 2);
      f.set_ranging_market(2000.5, 0.6, "10000", 1.0);
      ExchangeEngine& engine = f.make();
      engine.enable();
      f.ai->enqueue_answer(ai1_answer());
      f.ai->enqueue_answer(testing::layered_long_plan());
      const testing::FakeResponse lost = testing::FakeResponse::text("", 500);
      const testing::FakeResponse busy = f.okx() ? testing::FakeResponse::json(R"({"code":"50001","msg":"busy","data":[]})", 503)
                                                 : testing::FakeResponse::json(R"({"code":-1000,"msg":"busy"})", 500);
      const std::string place = f.okx() ? "/api/v5/trade/order" : "/fapi/v1/order";
      if (f.okx()) {
        f.okx_venue.add_fault_at("POST", place, 1, lost, true);
        if (close_fails) f.okx_venue.add_fault_at("POST", place, 2, busy);
      } else {
        f.binance.add_fault_at("POST", place, 1, lost, true);
        if (close_fails) f.binance.add_fault_at("POST", place, 2, busy);
      }
      std::vector<std::string> entries;
      // The entry just taken fills; after the second, every lookup of it fails.
      const auto on_entry = [&](const std::string& client) {
        entries.push_back(client);
        if (f.okx()) {
          for (const Json& row : f.okx_venue.pending_orders()) {
            if (loose::text(row["clOrdId"]) == client) f.okx_venue.fill_order(loose::text(row["ordId"]));
          }
          if (entries.size() == 2) {
            f.okx_venue.add_fault("/api/v5/trade/order?clOrdId=" + client, busy, std::nullopt, -1);
            f.okx_venue.add_fault("/api/v5/trade/orders-pending", busy, std::nullopt, -1);
          }
          return;
        }
        f.binance.fill_order(client);
        if (entries.size() == 2) {
          f.binance.add_fault("/fapi/v1/order?origClientOrderId=" + client, busy, std::nullopt, -1);
          f.binance.add_fault("/fapi/v1/openOrders", busy, std::nullopt, -1);
        }
      };
      if (f.okx()) {
        f.okx_venue.set_on_request([&](const testing::FakeOkxRequest& call) {
          if (call.request.method != "POST" || call.request.path != place || !call.body.is_object()) return;
          const std::string client = loose::text(loose::member(call.body, "clOrdId"));
          if (client.starts_with("qm") && !client.starts_with("qmc")) on_entry(client);
        });
      } else {
        f.binance.set_on_request([&](const testing::FakeVenueRequest& call) {
          if (call.request.method != "POST" || call.request.path != place || call.param("reduceOnly")) return;
          const std::string client = call.param("newClientOrderId").value_or("");
          if (client.starts_with("qm") && !client.starts_with("qmc")) on_entry(client);
        });
      }
      const auto held = [&] {
        return decimal::parse(f.okx() ? f.okx_venue.position_of(f.symbol) : f.binance.position_amount(f.symbol));
      };
      const auto own_rows = [&] {
        std::vector<Json> own;
        for (const Json& row : engine.api()->live_orders(f.symbol)) {
          if (is_quillmarsh_order(row)) own.push_back(row);
        }
        return own;
      };
      engine.run_pass();
      f.okx() ? f.okx_venue.set_on_request({}) : f.binance.set_on_request({});
      ASSERT_EQ(entries.size(), 2u);
      engine.update_state([&](ExchangeState& s) { s.next_analysis_at = f.now() + 3600; });  // no new trade meanwhile
      const auto events = f.events();
      const bool kept = std::find(events.begin(), events.end(), "multi_layer_rollback_failed_trade_kept") != events.end();
      if (close_fails) {
        EXPECT_TRUE(kept);
      } else {
        EXPECT_EQ(held(), Decimal(0)) << "both layers' fills are closed";
      }
      for (int pass = 0; pass < 3; ++pass) {
        f.advance(3);
        engine.run_pass();
        const ExchangeState s = engine.status();
        EXPECT_NE(s.mode, "EXTERNAL_POSITION_WAIT") << s.message;
      }
      EXPECT_EQ(held(), Decimal(0)) << engine.status().message;
      f.okx() ? f.okx_venue.clear_faults() : f.binance.clear_faults();
      f.advance(3);
      engine.run_pass();
      EXPECT_EQ(held(), Decimal(0));
      EXPECT_TRUE(own_rows().empty()) << own_rows().size();
      EXPECT_FALSE(f.trade_active());
    }
  }
}

}  // namespace
}  // namespace brightloom

// Whole trades of the exchange trader on the fake Binance venue with scripted AI1, AI2 and AI4:
// layered LIMIT entry, the fill protected by the program's own orders, AI4 tightening the stop,
// the stop hit at the venue and the trade closed; then the same road on the engine's own loop
// thread while the test thread works the controls and the review threads run.
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/exchange/exchange_prompts.h"
#include "brightloom/runtime/config_keys.h"
#include "support/captured_log.h"
#include "support/exchange_engine_fixture.h"
#include "support/trader_ai_fixture.h"

namespace brightloom {
namespace {

using testing::ExchangeEngineFixture;

Json ai1_answer() {
  return Json{{"summary", "上行延续"}, {"first_leg_direction", "LONG"}, {"forecast_direction", "LONG"}, {"confidence", 80}};
}

Json move_stop(double price) {
  return Json{{"action", "MOVE_STOP"},
              {"new_stop_price", price},
              {"confidence", 85},
              {"structure_still_valid", true},
              {"next_review_minutes", 10},
              {"reason", "上移止损"}};
}

void configure(ExchangeEngineFixture& f) {
  f.config.set(keys::pure_ai_timeframe_profile, "short");
  f.config.set(keys::pure_ai_min_reward_risk, 0.5);
  f.config.set(keys::pure_ai_market_min_confidence, 50.0);
  f.config.set(keys::pure_ai_pending_min_confidence, 50.0);
  f.config.set(keys::pure_ai_multi_position_enabled, true);
  f.config.set(keys::pure_ai_max_positions, 2);
  f.config.set(keys::pure_ai_fixed_volume, 0.1);  // 200 USDT: above the venue's minimum notional
  f.set_ranging_market(2000.5, 0.6, "10000", 1.0);
}

// Every order the program cancelled or sent carries its own client-id prefix, and the account-wide
// cancel is never used.
void expect_only_own_orders_touched(const ExchangeEngineFixture& f) {
  for (const auto& request : f.binance.requests()) {
    const std::string& method = request.request.method;
    if (method == "DELETE" || method == "POST" || method == "PUT") {
      const auto id = request.param("newClientOrderId").value_or(request.param("origClientOrderId").value_or(
          request.param("clientAlgoId").value_or(request.param("newClientAlgoId").value_or("qm"))));
      EXPECT_EQ(id.rfind("qm", 0), 0u) << method << " " << request.request.path << " " << id;
    }
  }
  EXPECT_TRUE(f.binance.requests_to("DELETE", "/fapi/v1/allOpenOrders").empty());
}

// The next passes see the position gone at the venue and close the trade with its own fills: a
// loss, since the stop sat below the entries.
void expect_stopped_out(ExchangeEngineFixture& f, ExchangeEngine& engine) {
  for (int i = 0; i < 3; ++i) {
    f.advance(3);
    engine.run_pass();
  }
  EXPECT_FALSE(engine.status().position_opened_at) << engine.status().message;
  EXPECT_FALSE(f.trade_active());
  const std::vector<Json> archived = f.archived_trades();
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived.front()["close_reason"], "exchange_protective_or_manual_exit");
  ASSERT_TRUE(archived.front()["realized_pnl"].is_number()) << archived.front().dump();
  EXPECT_LT(archived.front()["realized_pnl"].get<double>(), 0.0);
}

std::string text_of(const Json& row, const char* key) { return loose::text(loose::member(row, key)); }

// `rests`: the loop reads the moved stop once before it is hit.
void two_layer_long_tightened_and_stopped_out(bool rests) {
  ExchangeEngineFixture f{"binance"};
  configure(f);
  ExchangeEngine& engine = f.make();
  engine.enable();
  f.ai->enqueue_answer(ai1_answer());
  f.ai->enqueue_answer(testing::layered_long_plan());
  f.ai->enqueue_answer(Json{{"action", "HOLD"}, {"confidence", 70}, {"next_review_minutes", 10}, {"reason", "等待"}});
  f.ai->enqueue_answer(move_stop(1996.0));
  engine.run_pass();

  ExchangeState s = engine.status();
  ASSERT_EQ(s.mode, "ENTRY_PENDING") << s.message;
  EXPECT_EQ(s.message, "已提交2层LONG LIMIT，等待成交");
  ASSERT_EQ(s.pending["layers"].size(), 2u);
  EXPECT_EQ(f.binance.requests_to("POST", "/fapi/v1/order").size(), 2u);

  // Both layers fill; the loop protects the position with its own stop and take-profit.
  f.binance.fill_order(text_of(s.pending["layers"][0]["entry"], "orderId"));
  f.binance.fill_order(text_of(s.pending["layers"][1]["entry"], "orderId"));
  f.binance.set_mark_price("BTCUSDT", "2001");
  for (int i = 0; i < 3; ++i) {
    f.advance(3);
    engine.run_pass();
  }
  s = engine.status();
  ASSERT_TRUE(s.position_opened_at);
  std::string stop_id;
  for (const Json& row : f.binance.algo_orders("BTCUSDT")) {
    if (text_of(row, "orderType") == "STOP_MARKET" || text_of(row, "type") == "STOP_MARKET") {
      stop_id = text_of(row, "clientAlgoId");
    }
  }
  ASSERT_EQ(stop_id.rfind("qm", 0), 0u) << f.binance.algo_orders("BTCUSDT").dump();

  // AI4 tightens the stop below the mark.
  engine.update_state([](ExchangeState& st) { st.next_analysis_at = 0; });
  f.advance(3);
  engine.run_pass();
  s = engine.status();
  EXPECT_EQ(s.message.rfind("AI4 MOVE_STOP，", 0), 0u) << s.message;
  std::string moved;
  for (const Json& row : f.binance.algo_orders("BTCUSDT")) {
    if (text_of(row, "clientAlgoId").rfind("qms", 0) == 0) moved = text_of(row, "triggerPrice");
  }
  EXPECT_EQ(decimal::from_json(Json(moved)), decimal::parse("1996"));

  // The moved stop is hit at the venue; the next passes close the trade with its own fills.
  if (rests) {
    f.advance(3);
    engine.run_pass();
  }
  std::string current_stop;
  for (const Json& row : f.binance.algo_orders("BTCUSDT")) {
    if (text_of(row, "clientAlgoId").rfind("qms", 0) == 0) current_stop = text_of(row, "clientAlgoId");
  }
  f.binance.set_book("BTCUSDT", "1995.9", "1996.1");
  f.binance.set_mark_price("BTCUSDT", "1996");
  f.binance.trigger_algo_order(current_stop);
  ASSERT_NE(f.binance.trigger_algo_order(current_stop), 0);
  expect_stopped_out(f, engine);
  const auto events = f.events();
  EXPECT_NE(std::find(events.begin(), events.end(), "entry_submitted"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "move_stop"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "position_finished"), events.end());
  expect_only_own_orders_touched(f);
}

TEST(ExchangeTrading, ATwoLayerLongIsFilledProtectedTightenedAndStoppedOut) { two_layer_long_tightened_and_stopped_out(true); }

TEST(ExchangeTrading, AStopMovedByAi4AndHitBeforeTheNextPassStillClosesTheTradeWithItsResult) {
  two_layer_long_tightened_and_stopped_out(false);
}

TEST(ExchangeTrading, AnOkxLongWithAttachedProtectionIsTightenedAndStoppedOut) {
  ExchangeEngineFixture f{"okx"};
  configure(f);
  f.config.set(keys::pure_ai_multi_position_enabled, false);
  f.config.set(keys::pure_ai_sizing_mode, "auto");
  ExchangeEngine& engine = f.make();
  engine.enable();
  f.ai->enqueue_answer(ai1_answer());
  Json plan = testing::layered_long_plan();
  plan.erase("additional_entries");
  f.ai->enqueue_answer(plan);
  f.ai->enqueue_answer(Json{{"action", "HOLD"}, {"confidence", 70}, {"next_review_minutes", 10}, {"reason", "等待"}});
  f.ai->enqueue_answer(move_stop(1996.0));
  engine.run_pass();

  ExchangeState s = engine.status();
  ASSERT_EQ(s.mode, "ENTRY_PENDING") << s.message;
  EXPECT_EQ(s.message, "已提交1层LONG LIMIT，等待成交");
  const auto placed = f.okx_venue.requests_to("POST", "/api/v5/trade/order");
  ASSERT_EQ(placed.size(), 1u);
  const Json& entry = placed.front().body;
  EXPECT_EQ(text_of(entry, "clOrdId").rfind("qm", 0), 0u);
  ASSERT_TRUE(entry["attachAlgoOrds"].is_array());  // protection travels with the entry
  EXPECT_EQ(decimal::from_json(entry["attachAlgoOrds"][0]["slTriggerPx"]), decimal::parse("1992.5"));

  f.okx_venue.fill_order(s.pending["order_id"].get<std::string>());
  f.okx_venue.set_mark("BTC-USDT-SWAP", "2001");
  for (int i = 0; i < 3; ++i) {
    f.advance(3);
    engine.run_pass();
  }
  ASSERT_TRUE(engine.status().position_opened_at) << engine.status().message;

  engine.update_state([](ExchangeState& st) { st.next_analysis_at = 0; });
  f.advance(3);
  engine.run_pass();
  s = engine.status();
  bool moved = false;
  for (const Json& algo : f.okx_venue.algo_orders()) {
    moved = moved || decimal::from_json(algo["slTriggerPx"]) == decimal::parse("1996");
  }
  EXPECT_TRUE(moved) << f.okx_venue.algo_orders().dump();

  f.advance(3);
  engine.run_pass();
  f.okx_venue.set_mark("BTC-USDT-SWAP", "1995.5");  // the moved stop closes the position
  expect_stopped_out(f, engine);
}

// Polls `done` in real time while the loop thread runs on the fake clock.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

TEST(ExchangeTrading, TheLoopThreadEntersWhileTheTestThreadWorksTheControls) {
  ExchangeEngineFixture f{"binance"};
  configure(f);
  f.ai->enqueue_answer(ai1_answer());
  f.ai->enqueue_answer(testing::layered_long_plan());
  f.ai3->enqueue_answer(Json{{"latest_review", {{"verdict", "计划合理"}}}});
  // The loop's pauses take real time and leave the fake clock alone, so the bars stay fresh.
  ExchangeEngineOptions options;
  options.sleeper = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  ExchangeEngine& engine = f.make(std::move(options), true);
  engine.set_analysis_only(false);
  engine.enable();
  ASSERT_TRUE(eventually([&] { return engine.status().mode == "ENTRY_PENDING"; })) << engine.status().message;
  // Controls and reads from this thread while the loop and the review thread run.
  const bool reviewed = eventually([&] {
    (void)engine.status();
    (void)engine.engine_state();
    (void)engine.cached_orders();
    engine.set_analysis_only(false);
    return std::filesystem::exists(engine.feedback_path());
  });
  EXPECT_TRUE(reviewed);  // the rolling review of the submission wrote its file
  engine.disable();
  EXPECT_FALSE(engine.is_enabled());
  engine.stop();
  EXPECT_EQ(f.binance.requests_to("POST", "/fapi/v1/order").size(), 2u);
  expect_only_own_orders_touched(f);
}

// ---- The stop while an AI call is in flight ---------------------------------------------------------

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Requests of every kind the venue received (reads included).
std::size_t venue_requests(const ExchangeEngineFixture& f) { return f.binance.requests().size(); }

// A loopback AI that answers a valid plan only after 30 s, or never: stop() cuts the request off
// and returns within about 2 s, and the venue hears nothing from the engine after it.
class StopWhileAiThinks : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(AnswerDelays, StopWhileAiThinks, ::testing::Values(30, 3600));

TEST_P(StopWhileAiThinks, StopReturnsAtOnceAndNothingIsSentAfterIt) {
  ExchangeEngineFixture f{"binance"};
  configure(f);
  testing::TraderAiFixture ai(f.temp.path());  // the same sealing-key folder as the account store's
  ai.save_settings(testing::TraderAiMode::kRegular);
  ai.fail(testing::TraderPrompt::kOther,
          testing::FakeAiProvider::slow(ai.provider().success(ai1_answer()), std::chrono::seconds(GetParam())));
  ExchangeEngineOptions options;
  options.ai = std::make_shared<pure_ai::AiClient>(ai.client());
  options.sleeper = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  ExchangeEngine& engine = f.make(std::move(options), true);
  engine.set_analysis_only(false);
  engine.enable();
  // The analysis's own AI1 call is on its way (the end-of-day review may ask the AI beside it).
  const std::string ai1_head = EXCHANGE_AI1_PROMPT().substr(0, 40);
  ASSERT_TRUE(eventually([&] {
    for (const auto& request : ai.requests()) {
      if (request.system_text.starts_with(ai1_head)) return true;
    }
    return false;
  })) << engine.status().message;
  const std::size_t changes = f.order_changes();
  const auto start = std::chrono::steady_clock::now();
  engine.stop();
  EXPECT_LT(seconds_since(start), 2.5);
  const std::size_t after_stop = venue_requests(f);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(venue_requests(f), after_stop);
  EXPECT_EQ(f.order_changes(), changes);
  EXPECT_TRUE(f.binance.requests_to("POST", "/fapi/v1/order").empty());
  std::size_t ai1_calls = 0;
  for (const auto& request : ai.requests()) ai1_calls += request.system_text.starts_with(ai1_head) ? 1 : 0;
  EXPECT_EQ(ai1_calls, 1u) << "no retry after the stop";
}

// An answer that comes back after the stop (a client the stop cannot cut off) is dropped with a
// log line: no order follows it.
TEST(StopWhileAiAnswers, ALateAnswerIsDroppedWithALogLine) {
  ExchangeEngineFixture f{"binance"};
  configure(f);
  testing::CapturedLog log;
  f.logger = log.logger();
  f.ai->enqueue_answer(ai1_answer());
  f.ai->enqueue_answer(testing::layered_long_plan());
  std::atomic<bool> asked{false};
  f.ai->set_on_call([&](std::size_t) {
    asked = true;
    // The model "thinks" until the engine is asked to stop, then answers.
    for (int i = 0; i < 2000 && !request_stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ExchangeEngineOptions options;
  options.sleeper = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  ExchangeEngine& engine = f.make(std::move(options), true);
  engine.set_analysis_only(false);
  engine.enable();
  ASSERT_TRUE(eventually([&] { return asked.load(); })) << engine.status().message;
  const std::size_t changes = f.order_changes();
  const auto start = std::chrono::steady_clock::now();
  engine.stop();
  EXPECT_LT(seconds_since(start), 2.5);
  EXPECT_EQ(f.order_changes(), changes);
  EXPECT_TRUE(f.binance.requests_to("POST", "/fapi/v1/order").empty());
  EXPECT_EQ(f.ai->call_count(), 1u);
  EXPECT_TRUE(log.contains("answer arrived after the stop; dropped")) << log.text();
}

}  // namespace
}  // namespace brightloom

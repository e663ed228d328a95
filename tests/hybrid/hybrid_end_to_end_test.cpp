// The hybrid engine as the application builds it: the real ladder executor (a martingale
// Controller in run-time mode "hybrid") and the real trader executor (a PureAIEngine in scope mode
// "hybrid") on one FakeMt5 with its ladder book and trader broker model, AI1 and AI2 on a loopback
// text model. One refresh runs the whole cycle down to the mailbox; the user's safe exit ends a
// cycle whose AI1 answer is still on its way and closes what the first cycle placed.

#include "brightloom/hybrid/hybrid_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "brightloom/ai/provider_client.h"
#include "brightloom/hybrid/hybrid_prompts.h"
#include "brightloom/runtime/config_keys.h"
#include "support/bar_fixtures.h"
#include "support/captured_log.h"
#include "support/fake_ai_provider.h"
#include "support/hybrid_plans.h"
#include "support/ladder_fixture.h"
#include "support/temp_dir.h"
#include "support/trader_engine.h"

namespace brightloom {
namespace {

using testing::FakeAiFormat;
using testing::FakeAiProvider;

// A ranging market around 2000 whose newest bars end at `now`, as the terminal would publish it.
testing::FakeMarket ranging_market(double now) {
  // Copies one snapshot's quote and bars into the fake terminal's form, so the bid, ask and bars
  // of every frame in kTimeframes agree. Rows are stored under the text key of their timeframe.
  testing::MarketRecipe recipe;
  recipe.now = now;
  const BrokerMarketSnapshot snapshot = testing::market_snapshot(recipe);
  testing::FakeMarket market;
  market.bid = snapshot.bid();
  market.ask = snapshot.ask();
  for (Timeframe frame : kTimeframes) {
    Json rows = Json::array();
    for (const Bar& bar : snapshot.bars(frame)) rows.push_back(bar_to_json(bar));
    market.frame_rows[std::string(timeframe_key(frame))] = std::move(rows);
  }
  return market;
}

class HybridEndToEnd : public ::testing::Test {
 protected:
  HybridEndToEnd() {
    market = ranging_market(ladder_fixture.now());
    auto& service = *ladder_fixture.mt5.service;
    service.set_account(testing::AccountBuilder().pure_ai(
        Json{{"positions", 0}, {"orders", 0}, {"hybrid", {{"positions", 0}, {"orders", 0}}}}));
    service.set_trader_broker_model(true);
    ladder_fixture.market_fixture = market;
    ladder_fixture.set_quote(market.bid, market.ask);

    testing::write_provider_file(root, testing::fake_provider_settings(ai, "sk-end-to-end-0123456789"));
    config->set(keys::time_constraints_enabled, false);
    config->set(keys::dry_run, false);
    config->set(keys::mt5_data_dir, Json(ladder_fixture.mt5.data_dir.string()));
    config->set(keys::hybrid_base_volume, 0.1);
    trader_config->set(keys::mt5_data_dir, Json(ladder_fixture.mt5.data_dir.string()));

    trader = std::make_unique<pure_ai::PureAIEngine>(trader_config, log.logger(), nullptr,
                                                     testing::shared_bridge(ladder_fixture.mt5), "hybrid",
                                                     testing::trader_engine_options(ladder_fixture.mt5, root));
    HybridEngineOptions options;
    options.clock = &ladder_fixture.mt5.clock;
    options.calendar_base_url = "http://127.0.0.1:1";
    auto pause = ladder_fixture.mt5.service->sleeper();
    options.exit_pause = [pause](double seconds) { pause(std::chrono::duration<double>(seconds)); };
    engine = std::make_unique<HybridEngine>(config, log.logger(), testing::shared_bridge(ladder_fixture.mt5), root,
                                            requester(), hybrid_martingale_executor_for(ladder_fixture.controller.get()),
                                            hybrid_trader_executor_for(trader.get()), options);
  }

  HybridRequester requester() {
    return [this](const ProviderRecord& record, std::string_view prompt, const Json& content,
                  const AiRequestOptions& options) {
      if (prompt == HYBRID_AI1_PROMPT) hold_ai1.pass();
      ProviderClientOptions client;
      client.data_root = root;
      client.clock = &ladder_fixture.mt5.clock;
      client.sleeper = [](double) {};
      client.logger = log.logger();
      client.backoff = &backoff;
      client.format_cache = &formats;
      return ProviderClient(std::move(client)).request_json(record, prompt, content, options);
    };
  }

  // AI1's call waits here, heeding no stop, while it is closed: a call that would never end.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool closed = false;
    bool waiting = false;

    void pass() {
      std::unique_lock lock(mutex);
      if (!closed) return;
      waiting = true;
      cv.notify_all();
      cv.wait(lock, [this] { return !closed; });
    }
    void close() {
      std::lock_guard lock(mutex);
      closed = true;
    }
    bool wait_until_waiting() {
      std::unique_lock lock(mutex);
      return cv.wait_for(lock, std::chrono::seconds(30), [this] { return waiting; });
    }
    void open() {
      std::lock_guard lock(mutex);
      closed = false;
      cv.notify_all();
    }
  };

  // AI1 and AI2 of the first cycle: a LONG ladder of two levels at bid - 1 and bid - 2 and a
  // trader STOP add-on above the ask.
  void script_first_cycle() {
    const double bid = market.bid, ask = market.ask;
    ai.set_unrouted(ai.success(ai1_answer()));
    Json ladder = {{"execution", "MARTINGALE_SINGLE"},
                   {"direction", "LONG"},
                   {"confidence", 76},
                   {"reason", "区间下沿分层承接"},
                   {"expires_minutes", 10},
                   {"cancel_if_below", bid - 6.0},
                   {"cancel_if_above", ask + 6.0},
                   {"plan",
                    {{"entries",
                      {{{"side", "LONG"}, {"entry_price", bid - 1.0}, {"reason", "M5前低承接"}},
                       {{"side", "LONG"}, {"entry_price", bid - 2.0}, {"reason", "M15区间下沿"}}}}}}};
    ladder["async_plans"] = Json::array({Json{{"execution", "TRADER"},
                                              {"strategy_kind", "TRADER_BREAKOUT"},
                                              {"direction", "LONG"},
                                              {"entry_type", "STOP"},
                                              {"confidence", 72},
                                              {"reason", "上沿突破跟随"},
                                              {"expires_minutes", 10},
                                              {"plan",
                                               {{"entry_price", ask + 3.0},
                                                {"stop_price", ask - 4.0},
                                                {"take_profit_price", ask + 17.0}}}}});
    ai.route("planning_constraints", ai.success(ladder));
  }

  static Json ai1_answer() {
    return Json{{"regime", "RANGE"},
                {"confidence", 70},
                {"one_way_risk", 20},
                {"summary", "区间轮动"},
                {"range_edge_breakout", {{"direction", "NONE"}, {"structure_confirmed", false}}}};
  }

  // The first cycle places the ladder's two orders and the trader's STOP; the next one is due.
  void trade_first_cycle() {
    script_first_cycle();
    engine->enable();
    const HybridEngineState state = engine->refresh();
    ASSERT_EQ(state.mode, "HYBRID_EXECUTING") << state.message;
    ASSERT_EQ(hybrid_ladder_items(), 2u);
    ASSERT_EQ(trader_items(), 1);
    engine->update_state([](HybridEngineState& s) { s.next_analysis_at = 0.0; });
  }

  // The window's background refresh, started on its own thread; `returned` is ready once it is back.
  std::thread start_window_refresh(std::promise<void>& returned) {
    return std::thread([this, &returned] {
      engine->refresh();
      returned.set_value();
    });
  }

  bool ai_requests_reach(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ai.request_count() < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ai.request_count() >= count;
  }

  // Real time, bounded: the exit runner paces itself on the fake terminal's clock.
  bool exit_completes() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (engine->status().mode != "IDLE" && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return engine->status().mode == "IDLE";
  }

  std::size_t hybrid_ladder_items() const {
    std::size_t n = 0;
    for (const auto& item : ladder_fixture.mt5.service->ladder_items())
      if (item.origin == "hybrid") ++n;
    return n;
  }
  std::int64_t trader_items() const {
    const AccountState account = ladder_fixture.mt5.bridge->read_fresh_state();
    return hybrid_trader_activity(account).positions + hybrid_trader_activity(account).orders;
  }

  // What the finished exit leaves: nothing of either executor at the broker, the status says so,
  // and the quit that follows finds no exit left to save.
  void expect_exit_complete() {
    EXPECT_EQ(hybrid_ladder_items(), 0u) << "the ladder's orders and positions are closed";
    EXPECT_EQ(trader_items(), 0) << "the trader's STOP is withdrawn";
    const HybridEngineState state = engine->status();
    EXPECT_FALSE(state.enabled);
    EXPECT_EQ(state.message, "混合模式已安全退出：混合马丁与交易员的持仓和挂单均已清空，智能交易已关闭");
    EXPECT_FALSE(ladder_fixture.controller->state().exit_active());
    engine->stop();
    EXPECT_EQ(ladder_fixture.fx.sink->count("warning", "Safe exit not finished at stop"), 0u);
  }

  Gate hold_ai1;
  // Must stay the first member: root is initialised from it, and both configs are initialised from
  // root.
  testing::LadderFixture ladder_fixture{"hybrid", 1999.13, 1999.23};
  testing::FakeMarket market;
  testing::ScopedNoProxy no_proxy;
  FakeAiProvider ai{FakeAiFormat::kOpenAiChat};
  std::filesystem::path root = ladder_fixture.fx.root;
  std::shared_ptr<Config> config = std::make_shared<Config>(Config::defaults(root));
  std::shared_ptr<Config> trader_config = std::make_shared<Config>(Config::defaults(root));
  testing::CapturedLog log;
  FailureBackoff backoff;
  FormatCache formats;
  // Declared after everything they point to. Members are destroyed in reverse order, so the engine
  // goes first, then the trader, then the log, caches and ladder fixture.
  std::unique_ptr<pure_ai::PureAIEngine> trader;
  std::unique_ptr<HybridEngine> engine;
};

TEST_F(HybridEndToEnd, OneRefreshPutsALadderLevelAndATraderStopInTheMailbox) {
  script_first_cycle();
  engine->enable();
  const HybridEngineState state = engine->refresh();

  const Json result = state.last_result;
  ASSERT_TRUE(result.is_object());
  ASSERT_EQ(result["regime"], "RANGE") << result["classifier"].dump();
  EXPECT_EQ(result["executed_plan_count"], 2) << result["plan_results"].dump(1);
  EXPECT_EQ(state.mode, "HYBRID_EXECUTING") << state.message;
  EXPECT_EQ(state.message, "混合模式本轮已提交2/2项受保护计划");

  // The ladder takes 70 % and the add-on 30 % of the hybrid base volume 0.1.
  const std::vector<Json> levels = ladder_fixture.commands("martingale_ai_place");
  ASSERT_EQ(levels.size(), 2u);
  for (const Json& command : levels) {
    EXPECT_EQ(command["strategy_origin"], "hybrid") << command.dump();
    EXPECT_EQ(command["entry_type"], "LIMIT");
    EXPECT_DOUBLE_EQ(command["volume"].get<double>(), 0.07);
  }
  const std::vector<Json> entries = ladder_fixture.commands("pure_ai_place");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["strategy_origin"], "hybrid") << entries[0].dump();
  EXPECT_EQ(entries[0]["entry_type"], "STOP_MARKET");
  EXPECT_DOUBLE_EQ(entries[0]["volume"].get<double>(), 0.03);
  EXPECT_EQ(entries[0]["side"], "LONG");
}

// The next cycle's AI1 answer is held (it would come 90 s after the question) when the owner asks
// for the safe exit: the request ends within about a second of the exit, no retry or direct route
// follows, and the ladder's orders and the trader's STOP close while the status says the exit runs.
TEST_F(HybridEndToEnd, TheUsersExitEndsTheHeldAi1RequestAndClosesWhatTheCycleHolds) {
  ASSERT_NO_FATAL_FAILURE(trade_first_cycle());
  ai.set_unrouted(FakeAiProvider::slow(ai.success(ai1_answer()), std::chrono::seconds(90)));
  const std::size_t asked = ai.request_count();
  std::promise<void> returned;
  std::thread window = start_window_refresh(returned);
  ASSERT_TRUE(ai_requests_reach(asked + 1));

  const auto exit_at = std::chrono::steady_clock::now();
  const Json exit = engine->safe_exit(SafeExitRequest{"电脑端手动请求"});
  const bool ended = returned.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - exit_at).count();
  window.join();
  ASSERT_TRUE(ended);
  // Generous: the client polls the stop about once a second.
  EXPECT_LT(took, 5.0) << "the held AI1 request ends with the exit";
  EXPECT_EQ(exit["results"].size(), 2u);

  ASSERT_TRUE(exit_completes()) << engine->status().message;
  for (int pass = 0; pass < 3; ++pass) engine->refresh();
  EXPECT_EQ(ai.request_count(), asked + 1) << "no retry or direct route after the exit";
  EXPECT_FALSE(engine->status().last_result.contains("error")) << "the ended request is no AI failure";
  EXPECT_EQ(ladder_fixture.commands("martingale_ai_place").size(), 2u) << "nothing placed after the exit";
  expect_exit_complete();
}

// The same with the owner's smart_off right after the exit, while the ladder's fixed loss line still
// holds the exit (its filled level is 5.6 below water, the line -5, short of the ladder's own stop):
// the exit becomes immediate and closes at once.
TEST_F(HybridEndToEnd, SmartOffRightAfterTheExitClosesAtOnce) {
  ladder_fixture.fx.config.set(keys::exit_max_floating_loss, -5.0);
  ASSERT_NO_FATAL_FAILURE(trade_first_cycle());
  ladder_fixture.mt5.service->fill_ladder("LONG", 1);
  ladder_fixture.set_quote(market.bid - 1.8, market.ask - 1.8);
  ai.set_unrouted(FakeAiProvider::slow(ai.success(ai1_answer()), std::chrono::seconds(90)));
  const std::size_t asked = ai.request_count();
  std::promise<void> returned;
  std::thread window = start_window_refresh(returned);
  ASSERT_TRUE(ai_requests_reach(asked + 1));

  engine->safe_exit(SafeExitRequest{"电脑端手动请求"});
  const bool ended = returned.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  window.join();
  ASSERT_TRUE(ended);
  // The exit waits on the ladder's loss line and says so.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (engine->status().message.find("AI挂单模式安全退出等待") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  HybridEngineState state = engine->status();
  ASSERT_EQ(state.mode, "WAITING_EXIT") << state.message;
  ASSERT_NE(state.message.find("AI挂单模式安全退出等待"), std::string::npos) << state.message;
  EXPECT_EQ(hybrid_ladder_items(), 2u);

  engine->disable();  // smart_off
  ASSERT_TRUE(exit_completes()) << engine->status().message;
  EXPECT_EQ(ladder_fixture.fx.sink->count("warning", "Safe exit escalated to immediate"), 1u);
  EXPECT_EQ(ai.request_count(), asked + 1) << "no retry or direct route after the exit";
  expect_exit_complete();
}

// AI1's call never ends (it heeds no stop): the exit does not wait behind it. The ladder and the
// trader close and the exit completes while the cycle still waits; the cycle then ends without
// sending its request or handing anything to the executors.
TEST_F(HybridEndToEnd, TheExitNeverWaitsBehindAnAiCall) {
  ASSERT_NO_FATAL_FAILURE(trade_first_cycle());
  hold_ai1.close();
  const std::size_t asked = ai.request_count();
  std::promise<void> returned;
  std::future<void> back = returned.get_future();
  std::thread window = start_window_refresh(returned);
  ASSERT_TRUE(hold_ai1.wait_until_waiting());

  engine->safe_exit(SafeExitRequest{"电脑端手动请求"});
  const bool completed = exit_completes();
  EXPECT_EQ(back.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the cycle still waits on AI1";
  hold_ai1.open();
  window.join();
  ASSERT_TRUE(completed) << engine->status().message;
  EXPECT_EQ(ai.request_count(), asked) << "the request is not sent after the exit";
  EXPECT_EQ(ladder_fixture.commands("martingale_ai_place").size(), 2u);
  EXPECT_EQ(ladder_fixture.commands("pure_ai_place").size(), 1u);
  expect_exit_complete();
}

}  // namespace
}  // namespace brightloom

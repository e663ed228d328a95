// The hybrid engine as the application builds it: the real ladder executor (a martingale
// Controller in run-time mode "hybrid") and the real trader executor (a PureAIEngine in scope mode
// "hybrid") on one FakeMt5 with its ladder book and trader broker model, AI1 and AI2 on a loopback
// text model. One refresh runs the whole cycle down to the mailbox.

#include "brightloom/hybrid/hybrid_engine.h"

#include <gtest/gtest.h>

#include "brightloom/ai/provider_client.h"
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
  // Stamps the market with the ladder fixture's own clock, since the engine and the provider
  // client read that same clock and the bars must end at its present moment.
  HybridEndToEnd() {
    market = ranging_market(ladder_fixture.now());
    auto& service = *ladder_fixture.mt5.service;
    // Both the account-wide and the hybrid counts start at zero, so the cycle begins with no
    // positions or orders.
    service.set_account(testing::AccountBuilder().pure_ai(
        Json{{"positions", 0}, {"orders", 0}, {"hybrid", {{"positions", 0}, {"orders", 0}}}}));
    service.set_trader_broker_model(true);
    ladder_fixture.market_fixture = market;
    // Replaces the quote the fixture was constructed with, so that the plan prices, which the test
    // derives from market.bid and market.ask, fit what the terminal reports.
    ladder_fixture.set_quote(market.bid, market.ask);

    testing::write_provider_file(root, testing::fake_provider_settings(ai, "sk-end-to-end-0123456789"));
    config->set(keys::time_constraints_enabled, false);
    // The test reads real place commands from the mailbox, so a dry run would leave nothing to
    // assert on.
    config->set(keys::dry_run, false);
    // Both configs must name the same terminal directory, because the two executors share one
    // FakeMt5.
    config->set(keys::mt5_data_dir, Json(ladder_fixture.mt5.data_dir.string()));
    // The expected 0.07 and 0.03 lots at the end of the test are shares of this value.
    config->set(keys::hybrid_base_volume, 0.1);
    trader_config->set(keys::mt5_data_dir, Json(ladder_fixture.mt5.data_dir.string()));

    trader = std::make_unique<pure_ai::PureAIEngine>(trader_config, log.logger(), nullptr,
                                                     testing::shared_bridge(ladder_fixture.mt5), "hybrid",
                                                     testing::trader_engine_options(ladder_fixture.mt5, root));
    HybridEngineOptions options;
    options.clock = &ladder_fixture.mt5.clock;
    // Keeps the calendar request on the loopback interface, so the result does not depend on a
    // live news feed.
    options.calendar_base_url = "http://127.0.0.1:1";
    // The executors are built from raw pointers to the controller and the trader, so both must
    // exist before this line and outlive the engine.
    engine = std::make_unique<HybridEngine>(config, log.logger(), testing::shared_bridge(ladder_fixture.mt5), root,
                                            requester(), hybrid_martingale_executor_for(ladder_fixture.controller.get()),
                                            hybrid_trader_executor_for(trader.get()), options);
  }

  // Builds a new ProviderClient for each request, while failure backoff and format cache are
  // passed by pointer and so carry over between requests. The lambda captures this and must not be
  // called after the fixture is gone.
  HybridRequester requester() {
    return [this](const ProviderRecord& record, std::string_view prompt, const Json& content,
                  const AiRequestOptions& options) {
      ProviderClientOptions client;
      client.data_root = root;
      client.clock = &ladder_fixture.mt5.clock;
      // A wait between attempts returns at once, which keeps the test from sleeping.
      client.sleeper = [](double) {};
      client.logger = log.logger();
      client.backoff = &backoff;
      client.format_cache = &formats;
      return ProviderClient(std::move(client)).request_json(record, prompt, content, options);
    };
  }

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
  const double bid = market.bid, ask = market.ask;
  // The default reply plays AI1: a RANGE regime with no edge breakout, given to requests that
  // match no route.
  ai.set_unrouted(ai.success(Json{{"regime", "RANGE"},
                                  {"confidence", 70},
                                  {"one_way_risk", 20},
                                  {"summary", "区间轮动"},
                                  {"range_edge_breakout", {{"direction", "NONE"}, {"structure_confirmed", false}}}}));
  // Plays AI2. Two long limits sit 1 and 2 below the bid, inside cancel bounds placed 6 beyond
  // either side of the quote.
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
  // The add-on risks 7 (ask + 3 down to ask - 4) for a reward of 14 (up to ask + 17), a ratio of
  // 2.00.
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

  engine->enable();
  const HybridEngineState state = engine->refresh();

  const Json result = state.last_result;
  ASSERT_TRUE(result.is_object());
  ASSERT_EQ(result["regime"], "RANGE") << result["classifier"].dump();
  // Counts plans, not orders: the ladder is one plan although it places two levels.
  EXPECT_EQ(result["executed_plan_count"], 2) << result["plan_results"].dump(1);
  EXPECT_EQ(state.mode, "HYBRID_EXECUTING") << state.message;
  EXPECT_EQ(state.message, "混合模式本轮已提交2/2项受保护计划");

  // The ladder takes 70 % and the add-on 30 % of the hybrid base volume 0.1.
  const std::vector<Json> levels = ladder_fixture.commands("martingale_ai_place");
  ASSERT_EQ(levels.size(), 2u);
  for (const Json& command : levels) {
    EXPECT_EQ(command["strategy_origin"], "hybrid") << command.dump();
    EXPECT_EQ(command["entry_type"], "LIMIT");
    // Each level carries the full 0.07; the ladder's share is not divided between the two.
    EXPECT_DOUBLE_EQ(command["volume"].get<double>(), 0.07);
  }
  const std::vector<Json> entries = ladder_fixture.commands("pure_ai_place");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["strategy_origin"], "hybrid") << entries[0].dump();
  // The plan says STOP, but the mailbox command carries STOP_MARKET.
  EXPECT_EQ(entries[0]["entry_type"], "STOP_MARKET");
  EXPECT_DOUBLE_EQ(entries[0]["volume"].get<double>(), 0.03);
  EXPECT_EQ(entries[0]["side"], "LONG");
}

}  // namespace
}  // namespace brightloom

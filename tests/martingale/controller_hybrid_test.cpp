// The hybrid executor's door into the submission against FakeMt5 with the ladder book (hybrid keys on).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_ai_provider.h"
#include "support/ladder_fixture.h"
#include "support/martingale_checks.h"

namespace brightloom::martingale {
namespace {

using testing::LadderController;
using testing::LadderFixture;

Json request(const std::vector<double>& prices = {2348.40, 2346.90, 2345.20}) {
  Json r = LadderFixture::long_plan(prices);
  r["direction"] = "LONG";
  r["direction_mode"] = "one_way";
  r["max_pending_per_side"] = 3;
  r["duration_minutes"] = 10;
  r["confidence"] = 72;
  return r;
}

std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

class HybridTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.fx.config.set(keys::martingale_ai_start_volume, 0.02);
    f.fx.config.set(keys::martingale_ai_direction_mode, "two_way");
    f.fx.config.set(keys::martingale_ai_max_pending_per_side, 5);
    f.fx.config.set(keys::analysis_only, true);
    f.start();
  }
  HybridPendingResult execute(const Json& r) {
    return f.controller->execute_hybrid_pending_plan(r, f.market(), f.venue.read_fresh_state());
  }
  void expect_settings_restored() {
    EXPECT_DOUBLE_EQ(f.fx.config.get(keys::martingale_ai_start_volume), 0.02);
    EXPECT_EQ(f.fx.config.get(keys::martingale_ai_direction_mode), "two_way");
    EXPECT_EQ(f.fx.config.get(keys::martingale_ai_max_pending_per_side), 5);
  }
  std::size_t placed() const { return f.commands("martingale_ai_place").size(); }
  // Clears the ladder so the next request starts from a flat account.
  void flatten() {
    f.venue.cancel_martingale_pending(f.mt5.session(), MartingaleSideRequest{"", "", "hybrid", false});
    f.set_plan(nullptr);
    f.controller->update_state([](RuntimeState& s) { s.mode = "ANALYZING"; });
  }

  LadderFixture f{"hybrid"};
};

TEST(HybridDecision, DurationAndConfidenceComeFromTheRequest) {
  const std::vector<std::tuple<Json, std::int64_t, std::int64_t>> cases = {
      {Json{{"duration_minutes", 45}, {"confidence", 72}}, 10, 72},
      {Json{{"duration_minutes", 0}, {"pending_expiry_minutes", 3}}, 3, 0},
      {Json::object(), 10, 0},
      {Json{{"duration_minutes", "4"}, {"confidence", 66.6}}, 4, 66},
  };
  for (const auto& [r, minutes, confidence] : cases) {
    const Decision decision = detail::_hybrid_pending_decision(r);
    EXPECT_EQ(decision.action, "ALLOW_EA");
    EXPECT_EQ(decision.duration_minutes, minutes) << r.dump();
    EXPECT_EQ(decision.confidence, confidence) << r.dump();
    EXPECT_EQ(decision.reason, "混合模式震荡计划已通过确定性执行校验");
  }
  EXPECT_THROW(detail::_hybrid_pending_decision(Json{{"duration_minutes", "soon"}}), ValueError);
  EXPECT_THROW(detail::_hybrid_pending_decision(Json{{"confidence", "high"}}), ValueError);
}

TEST_F(HybridTest, SubmitsTheLadderAndRestoresTheNarrowedSettings) {
  const HybridPendingResult result = execute(request());
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.mode, "AI_PENDING_ACTIVE");
  ASSERT_TRUE(result.plan.is_object());
  EXPECT_EQ(result.plan["direction_mode"], "one_way");
  const Json& levels = result.plan["sides"]["LONG"]["levels"];
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_DOUBLE_EQ(levels[0]["volume"].get<double>(), 0.02);  // no size_factor: the full start volume
  for (const Json& command : f.commands("martingale_ai_place")) EXPECT_EQ(command["strategy_origin"], "hybrid");
  EXPECT_TRUE(result.execution_feedback.is_array());
  EXPECT_TRUE(testing::martingale_plan_invariants(result.plan, 2350.10, 2350.30));
  expect_settings_restored();
  EXPECT_FALSE(f.fx.config.get(keys::analysis_only));
  EXPECT_EQ(f.fx.config.get(keys::martingale_execution_mode), "ai_pending");

  flatten();
  Json half = request();
  half["size_factor"] = 0.5;
  const HybridPendingResult scaled = execute(half);
  ASSERT_TRUE(scaled.success) << scaled.message;
  EXPECT_DOUBLE_EQ(scaled.plan["sides"]["LONG"]["levels"][0]["volume"].get<double>(), 0.01);
}

TEST_F(HybridTest, TheUsersLevelCapAndDirectionSwitchBoundTheRequest) {
  f.fx.config.set(keys::hybrid_max_pending_per_side, 3);
  f.fx.config.set(keys::hybrid_allow_two_way_martingale, false);
  Json wide = request();
  wide["max_pending_per_side"] = 9;
  wide["direction_mode"] = "two_way";
  const HybridPendingResult result = execute(wide);
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_LE(placed(), 3u);
  EXPECT_EQ(result.plan["direction_mode"], "one_way");
  expect_settings_restored();

  // Five levels and a side cap of 9 asked against a setting of 3: the three nearest go out.
  flatten();
  Json five = request({2348.40, 2346.90, 2345.20, 2343.10, 2341.00});
  five["max_pending_per_side"] = 9;
  five["_hybrid_side_level_caps"] = Json{{"LONG", 9}, {"SHORT", 9}};
  const std::size_t before = placed();
  const HybridPendingResult capped = execute(five);
  ASSERT_TRUE(capped.success) << capped.message;
  EXPECT_EQ(placed() - before, 3u);
  EXPECT_DOUBLE_EQ(capped.plan["sides"]["LONG"]["levels"][2]["price"].get<double>(), 2345.20);
  expect_settings_restored();
}

// The refill of a side after a ladder sent at half size goes out at half size too.
TEST_F(HybridTest, ARefillKeepsTheSizeFactorOfTheLadder) {
  testing::write_provider_file(
      f.fx.root, Json{{"ai_provider_mode", "regular"},
                      {"provider", {{"name", "fake"}, {"base_url", "http://127.0.0.1:9"}, {"model", "m"}, {"api_key", "sk-test"}}}});
  f.fx.config.set(keys::hybrid_allow_two_way_martingale, true);
  f.fx.config.set(keys::high_drawdown_safe_exit, 1000.0);
  const std::vector<double> long_prices = {2348.40, 2346.90, 2345.20};
  Json half = testing::two_way_ladder_plan(long_prices, {2352.10, 2353.70, 2355.60});
  half["direction"] = "BOTH";
  half["direction_mode"] = "two_way";
  half["max_pending_per_side"] = 3;
  half["size_factor"] = 0.5;
  const HybridPendingResult result = execute(half);
  ASSERT_TRUE(result.success) << result.message;
  const Json first_levels = result.plan["sides"]["LONG"]["levels"];
  EXPECT_DOUBLE_EQ(first_levels[0]["volume"].get<double>(), 0.01);

  // LONG finished; its refill is due.
  f.advance(11.0);
  f.venue.cancel_martingale_pending(f.mt5.session(), MartingaleSideRequest{"LONG", "", "hybrid", false});
  Json plan = f.plan();
  plan["sides"].erase("LONG");
  plan["side_retry_at"] = Json{{"LONG", f.now() - 1}};
  f.set_plan(plan);
  f.fx.ai_client->enqueue_answer(LadderFixture::long_plan(long_prices));
  const std::size_t before = placed();
  f.monitor();
  f.controller->wait_for_workers();
  ASSERT_TRUE(f.plan()["sides"].contains("LONG")) << f.state().message;
  const Json refilled = f.plan()["sides"]["LONG"]["levels"];
  ASSERT_EQ(refilled.size(), first_levels.size()) << f.state().message;
  for (std::size_t i = 0; i < refilled.size(); ++i)
    EXPECT_DOUBLE_EQ(refilled[i]["volume"].get<double>(), first_levels[i]["volume"].get<double>()) << i;
  const std::vector<Json> commands = f.commands("martingale_ai_place");
  ASSERT_EQ(commands.size() - before, refilled.size());
  EXPECT_DOUBLE_EQ(commands[before]["volume"].get<double>(), 0.01);
}

TEST_F(HybridTest, ARequestWithoutSizeIsRefusedAfterTheSwitchOn) {
  f.controller->update_state([](RuntimeState& s) { s.smart_enabled = false; });
  for (const Json& factor : {Json(0), Json(""), Json(-1)}) {
    Json r = request();
    r["size_factor"] = factor;
    EXPECT_EQ(error_of([&] { execute(r); }), "混合模式确定性执行校验未批准有效下单手数");
  }
  expect_settings_restored();
  EXPECT_TRUE(f.state().smart_enabled);
  EXPECT_FALSE(f.fx.config.get(keys::analysis_only));
  EXPECT_EQ(placed(), 0u);
}

TEST_F(HybridTest, RefusalsOfTheRequestItself) {
  EXPECT_EQ(error_of([&] { f.controller->execute_hybrid_pending_plan(Json::array(), f.market()); }),
            "混合模式马丁计划不可用");
  EXPECT_EQ(error_of([&] { f.controller->execute_hybrid_pending_plan(request(), std::nullopt); }),
            "混合模式马丁计划不可用");
  AccountState offline = f.venue.read_fresh_state();
  offline.online = false;
  EXPECT_EQ(error_of([&] { f.controller->execute_hybrid_pending_plan(request(), f.market(), offline); }),
            "混合模式执行前桥接账户不可用");
  for (const double percent : {0.0, 60.0}) {
    f.fx.config.set(keys::hybrid_max_risk_pct, percent);
    EXPECT_EQ(error_of([&] { execute(request()); }), "混合模式单计划最大风险必须在0到50%之间");
  }
  f.mt5.service->set_ladder_hybrid_keys(false);
  f.advance(2.0);  // a later heartbeat carries the block without the hybrid keys
  f.fx.config.set(keys::hybrid_max_risk_pct, 2.0);
  EXPECT_EQ(error_of([&] { execute(request()); }), "MT5桥接尚未确认混合订单归属，暂不提交新挂单");
  EXPECT_EQ(placed(), 0u);

  LadderFixture plain;
  plain.start();
  EXPECT_EQ(error_of([&] { plain.controller->execute_hybrid_pending_plan(request(), plain.market()); }),
            "混合模式执行器未就绪");
}

TEST_F(HybridTest, TheGovernorCapNarrowsTheRiskBudgetOnly) {
  for (const auto& [cap, limit, source] :
       {std::tuple{1.5, 15.0, "hybrid_equity_1.5_percent"}, std::tuple{3.0, 20.0, "hybrid_equity_2_percent"}}) {
    Json r = request();
    r["_hybrid_risk_cap_pct"] = cap;
    const HybridPendingResult result = execute(r);
    ASSERT_TRUE(result.success) << result.message;
    EXPECT_DOUBLE_EQ(result.plan["risk_limit"].get<double>(), limit);
    EXPECT_EQ(result.plan["risk_limit_source"], source);
    flatten();
  }
}

TEST_F(HybridTest, AnOwnedLadderOrARollbackLockSubmitsNothing) {
  f.place_owned("LONG", 2347.00, 0.01, "hybrid");
  const std::size_t before = placed();
  const HybridPendingResult monitoring = execute(request());
  EXPECT_TRUE(monitoring.success);
  EXPECT_EQ(monitoring.mode, "AI_PENDING_MONITORING");
  EXPECT_EQ(placed(), before);

  flatten();
  f.controller->update_state([](RuntimeState& s) { s.mode = "SAFETY_LOCK"; });
  const HybridPendingResult locked = execute(request());
  EXPECT_FALSE(locked.success);
  EXPECT_EQ(locked.mode, "SAFETY_LOCK");
  EXPECT_EQ(placed(), before);
  expect_settings_restored();
}

// A venue that runs a hook when the submission reads its final quote, and counts the reads a
// given thread makes.
class HookedVenue final : public MartingaleBridge {
 public:
  explicit HookedVenue(MartingaleBridge& inner) : inner_(inner) {}
  std::function<void()> on_trade_market;
  std::atomic<std::thread::id> watched{};
  std::atomic<int> watched_reads{0};

  AccountState read_state() override {
    count();
    return inner_.read_state();
  }
  AccountState read_fresh_state() override {
    count();
    return inner_.read_fresh_state();
  }
  std::optional<BrokerMarketSnapshot> read_market(const std::string& symbol, double wait) override {
    return inner_.read_market(symbol, wait);
  }
  std::optional<BrokerMarketSnapshot> read_trade_market(const std::string& symbol, double wait) override {
    if (on_trade_market) on_trade_market();
    return inner_.read_trade_market(symbol, wait);
  }
  BridgeAck place_martingale_pending(const std::string& session, const MartingalePendingOrder& order) override {
    return inner_.place_martingale_pending(session, order);
  }
  BridgeAck cancel_martingale_pending(const std::string& session, const MartingaleSideRequest& request) override {
    return inner_.cancel_martingale_pending(session, request);
  }
  BridgeAck close_martingale_side(const std::string& session, const MartingaleSideRequest& request) override {
    return inner_.close_martingale_side(session, request);
  }
  bool supports(BridgeCapability capability) const override { return inner_.supports(capability); }
  BridgeAck sync_martingale_take_profit(const std::string& session, const MartingaleTakeProfitSync& sync) override {
    return inner_.sync_martingale_take_profit(session, sync);
  }
  BridgeAck sync_martingale_stop_loss(const std::string& session, const MartingaleStopLossSync& sync) override {
    return inner_.sync_martingale_stop_loss(session, sync);
  }

 private:
  void count() {
    if (std::this_thread::get_id() == watched.load()) ++watched_reads;
  }
  MartingaleBridge& inner_;
};

class HookedHybridTest : public HybridTest {
 protected:
  void SetUp() override {
    f.controller->wait_for_workers();
    ControllerOptions options = f.fx.options();
    options.clock = &f.mt5.clock;
    options.ai.clock = &f.mt5.clock;
    auto pause = f.mt5.service->sleeper();
    options.sleeper = [pause](double seconds) { pause(std::chrono::duration<double>(seconds)); };
    f.controller = std::make_unique<LadderController>(f.fx.config, f.fx.logger, &hooked, "hybrid", options);
    HybridTest::SetUp();
  }
  // The controller goes before the venue it reads.
  void TearDown() override {
    f.controller->wait_for_workers();
    f.controller.reset();
  }
  HookedVenue hooked{f.venue};
};

TEST_F(HookedHybridTest, ASubmissionThatThrowsHalfWayRestoresTheSettings) {
  hooked.on_trade_market = [] { throw RuntimeError("桥接读取异常"); };
  EXPECT_EQ(error_of([&] { execute(request()); }), "桥接读取异常");
  expect_settings_restored();
  EXPECT_EQ(placed(), 0u);
}

TEST_F(HookedHybridTest, ARefreshWaitsForTheWholeCall) {
  std::thread refresher;
  std::mutex m;
  std::condition_variable started;
  bool running = false;
  bool read_while_held = true;
  hooked.on_trade_market = [&] {
    if (refresher.joinable()) return;
    refresher = std::thread([&] {
      hooked.watched.store(std::this_thread::get_id());
      {
        std::lock_guard guard(m);
        running = true;
        started.notify_one();
      }
      f.controller->refresh();
    });
    std::unique_lock lock(m);
    started.wait(lock, [&] { return running; });
    lock.unlock();
    // Give the refresh a moment to get past the lock if nothing held it.
    for (int i = 0; i < 20 && hooked.watched_reads.load() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    read_while_held = hooked.watched_reads.load() > 0;
  };
  const HybridPendingResult result = execute(request());
  refresher.join();
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_FALSE(read_while_held);
  EXPECT_GT(hooked.watched_reads.load(), 0) << "the refresh ran once the call returned";
}

}  // namespace
}  // namespace brightloom::martingale

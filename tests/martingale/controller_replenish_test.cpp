// The one-side refill of a two-way ladder against FakeMt5 with the ladder book: the LONG side has
// finished (its orders are gone, its retry time has come) while SHORT keeps its orders; the monitor
// pass starts the refill and AI2 answers through the scripted client.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "support/fake_ai_provider.h"
#include "support/ladder_fixture.h"
#include "support/martingale_checks.h"

namespace brightloom::martingale {
namespace {

using testing::AckScript;
using testing::FakeBridgeService;
using testing::LadderFixture;

const std::vector<double> kLong = {2348.40, 2346.90, 2345.20};
const std::vector<double> kShort = {2352.10, 2353.70, 2355.60};

Json two_way_plan() { return testing::two_way_ladder_plan(kLong, kShort); }

class RefillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_provider_file(
        f.fx.root,
        Json{{"ai_provider_mode", "regular"},
             {"provider",
              {{"name", "fake"}, {"base_url", "http://127.0.0.1:9"}, {"model", "m"}, {"api_key", "sk-test"}}}});
    f.fx.config.set(keys::martingale_ai_max_pending_per_side, 4);
    f.fx.config.set(keys::martingale_ai_direction_mode, "two_way");
    f.fx.config.set(keys::high_drawdown_safe_exit, 1000.0);  // no budget trims in these ladders
    f.start();
    f.submit(two_way_plan());
    ASSERT_EQ(f.state().mode, "AI_PENDING_ACTIVE") << f.state().message;
    f.advance(11.0);
  }

  // LONG finished: its orders are gone and its refill is due.
  void finish_long(const std::function<void(Json&)>& change = {}) {
    MartingaleSideRequest request;
    request.side = "LONG";
    f.venue.cancel_martingale_pending(f.mt5.session(), request);
    Json plan = f.plan();
    plan["sides"].erase("LONG");
    plan["side_retry_at"] = Json{{"LONG", f.now() - 1}};
    if (change) change(plan);
    f.set_plan(plan);
  }

  void pass() {
    f.monitor();
    f.controller->wait_for_workers();
  }

  // A LONG refill places one level, the second is refused and so is the rollback's cancel.
  void refill_locked_by_its_rollback() {
    finish_long();
    f.fx.ai_client->enqueue_answer(LadderFixture::long_plan(kLong));
    f.mt5.service->script(AckScript::accept().for_command("martingale_ai_place"));
    f.mt5.service->script(AckScript::reject("价格无效").for_command("martingale_ai_place"));
    f.mt5.service->script(AckScript::reject("撤单超时").for_command("martingale_ai_cancel"));
    pass();
  }

  std::size_t placed_long() const {
    std::size_t n = 0;
    for (const Json& command : f.commands("martingale_ai_place")) n += command.value("side", "") == "LONG";
    return n;
  }

  double retry_in() const { return f.plan()["side_retry_at"]["LONG"].get<double>() - f.now(); }

  LadderFixture f;
};

TEST_F(RefillTest, RefillsTheFinishedSideAloneWithItsOwnPlanId) {
  finish_long();
  f.fx.ai_client->enqueue_answer(LadderFixture::long_plan(kLong));
  const std::size_t before = placed_long();
  pass();
  const Json plan = f.plan();
  ASSERT_TRUE(plan["sides"].contains("LONG")) << f.state().message;
  const Json& side = plan["sides"]["LONG"];
  EXPECT_EQ(side["levels"].size(), 3u);
  EXPECT_EQ(side["execution_plan_id"].get<std::string>().size(), 32u);
  EXPECT_NE(side["execution_plan_id"], plan["plan_id"]);
  EXPECT_TRUE(side.contains("submitted_at"));
  EXPECT_EQ(placed_long() - before, 3u);
  std::size_t own_id = 0;
  for (const Json& command : f.commands("martingale_ai_place"))
    own_id += command.value("plan_id", "") == side["execution_plan_id"].get<std::string>();
  EXPECT_EQ(own_id, 3u);
  EXPECT_EQ(f.state().mode, "AI_PENDING_ACTIVE");
  EXPECT_EQ(f.state().message, "LONG单边止盈后已仅调用AI2，独立补充3层新挂单；另一方向保持原计划");
  EXPECT_EQ(plan["replenishing_sides"], Json::array());
  EXPECT_FALSE(plan["side_retry_at"].contains("LONG"));
  EXPECT_TRUE(plan["sides"].contains("SHORT"));
  EXPECT_TRUE(testing::martingale_plan_invariants(plan, 2350.10, 2350.30));
  const Json content = f.fx.ai_client->calls().back().content;
  EXPECT_EQ(content["target_side"], "LONG");
  EXPECT_EQ(content["martingale_ai_settings"]["direction_mode"], "one_way");
}

TEST_F(RefillTest, NothingStartsWithoutRoomForARefill) {
  const std::vector<std::pair<std::string, std::function<void(Json&)>>> cases = {
      {"one-way plan", [](Json& plan) { plan["direction_mode"] = "one_way"; }},
      {"side still planned", [this](Json& plan) { plan["sides"]["LONG"] = plan["sides"]["SHORT"]; }},
      {"59 s left in the window", [this](Json& plan) { plan["authorization_deadline"] = f.now() + 59; }},
  };
  const Json original = f.plan();
  for (const auto& [name, change] : cases) {
    f.set_plan(original);
    finish_long(change);
    pass();
    EXPECT_EQ(f.fx.ai_client->call_count(), 0u) << name;
    EXPECT_EQ(f.plan().value("replenishing_sides", Json::array()), Json::array()) << name;
  }
}

TEST_F(RefillTest, AnAi2PauseRetriesAfterItsDuration) {
  for (const int minutes : {45, 0})
    f.fx.ai_client->enqueue_answer(
        Json{{"action", "PAUSE_EA"}, {"duration_minutes", minutes}, {"reason", "单边风险偏高"}});
  for (const auto& [delay, words] : {std::pair{1800.0, "30分钟"}, std::pair{300.0, "5分钟"}}) {
    finish_long();
    pass();
    EXPECT_NEAR(retry_in(), delay, 1.0);
    EXPECT_EQ(f.state().message,
              fmt::format("LONG独立补单暂未完成，{}后仅重试该方向：AI2暂不重挂LONG：单边风险偏高", words));
    EXPECT_FALSE(f.plan()["sides"].contains("LONG"));
  }
}

TEST_F(RefillTest, LevelsOfTheOtherSideAreRefused) {
  finish_long();
  Json answer = two_way_plan();
  answer["pending_orders"].erase(answer["pending_orders"].begin(), answer["pending_orders"].begin() + 3);
  f.fx.ai_client->enqueue_answer(answer);
  pass();
  EXPECT_NEAR(retry_in(), 60.0, 1.0);
  EXPECT_NE(f.state().message.find("AI2单侧补单只能返回LONG方向"), std::string::npos) << f.state().message;
  EXPECT_FALSE(f.plan()["sides"].contains("LONG"));
}

TEST_F(RefillTest, ARefusedThirdLevelWithdrawsTheSideAndRetries) {
  finish_long();
  f.fx.ai_client->enqueue_answer(LadderFixture::long_plan({2348.40, 2346.90, 2345.20, 2343.10}));
  const std::size_t cancels = f.commands("martingale_ai_cancel").size();
  f.mt5.service->script(AckScript::accept().for_command("martingale_ai_place"));
  f.mt5.service->script(AckScript::accept().for_command("martingale_ai_place"));
  f.mt5.service->script(AckScript::reject("价格无效").for_command("martingale_ai_place"));
  pass();
  EXPECT_EQ(f.commands("martingale_ai_cancel").size(), cancels + 1);
  EXPECT_FALSE(f.plan()["sides"].contains("LONG"));
  EXPECT_NEAR(retry_in(), 60.0, 1.0);
  EXPECT_NE(f.state().message.find("价格无效"), std::string::npos) << f.state().message;
  for (const auto& item : f.mt5.service->ladder_items()) EXPECT_NE(item.side, "LONG");
}

TEST_F(RefillTest, APlanReplacedWhileSendingIsWithdrawnWithoutRetry) {
  finish_long();
  f.fx.ai_client->enqueue_answer(LadderFixture::long_plan(kLong));
  std::atomic<bool> replaced{false};
  const double newer = f.now() + 5;
  f.mt5.service->on_command("martingale_ai_place", [&](FakeBridgeService&, const Json&, const Json&) {
    if (replaced.exchange(true)) return;
    f.controller->update_state([&](RuntimeState& s) {
      s.martingale_plan["created_at"] = newer;
      s.martingale_plan["side_retry_at"] = Json::object();
    });
  });
  pass();
  const Json plan = f.plan();
  EXPECT_EQ(plan["created_at"], newer) << f.state().message;
  EXPECT_FALSE(plan["sides"].contains("LONG"));
  EXPECT_EQ(plan["side_retry_at"], Json::object());
  EXPECT_EQ(placed_long(), 1u + 3u);  // the first ladder's three, then one before the plan changed
  for (const auto& item : f.mt5.service->ladder_items()) EXPECT_NE(item.side, "LONG");
}

// A level that fills before a later level is refused is closed with the rest of the side; when
// that close is refused too, the placed level stays in the plan under the monitor's care.
TEST_F(RefillTest, AFilledLevelIsClosedOnRollback) {
  for (const bool close_refused : {false, true}) {
    SCOPED_TRACE(close_refused ? "close refused" : "close accepted");
    finish_long();
    f.fx.ai_client->enqueue_answer(LadderFixture::long_plan(kLong));
    std::atomic<int> places{0};
    f.mt5.service->on_command("martingale_ai_place", [&](FakeBridgeService& service, const Json& command, const Json&) {
      if (command.value("side", "") == "LONG" && ++places == 1) service.fill_ladder("LONG", 1);
    });
    f.mt5.service->script(AckScript::accept().for_command("martingale_ai_place"));
    f.mt5.service->script(AckScript::reject("价格无效").for_command("martingale_ai_place"));
    if (close_refused) f.mt5.service->script(AckScript::reject("市场已关闭").for_command("martingale_ai_close_side"));
    const std::size_t closes = f.commands("martingale_ai_close_side").size();
    pass();
    EXPECT_EQ(f.commands("martingale_ai_close_side").size(), closes + 1);
    const Json plan = f.plan();
    if (!close_refused) {
      EXPECT_FALSE(plan["sides"].contains("LONG"));
      EXPECT_NEAR(retry_in(), 60.0, 1.0);
      continue;
    }
    ASSERT_TRUE(plan["sides"].contains("LONG"));
    EXPECT_EQ(plan["sides"]["LONG"]["levels"].size(), 1u);
    EXPECT_EQ(plan["sides"]["LONG"]["target_prices_by_filled_count"].size(), 1u);
    EXPECT_FALSE(plan["side_retry_at"].contains("LONG"));
    EXPECT_EQ(f.state().message, "LONG补单回滚未确认，已将已提交层级纳入计划保护：LONG:部分成交平仓未确认");
    pass();
    EXPECT_TRUE(f.plan()["sides"].contains("LONG")) << "the monitor keeps managing the filled level";
  }
}

TEST_F(RefillTest, AnUnconfirmedWithdrawalAfterThePlanChangedLocks) {
  finish_long();
  f.fx.ai_client->enqueue_answer(LadderFixture::long_plan(kLong));
  std::atomic<bool> replaced{false};
  f.mt5.service->on_command("martingale_ai_place", [&](FakeBridgeService&, const Json&, const Json&) {
    if (replaced.exchange(true)) return;
    f.controller->update_state([&](RuntimeState& s) { s.martingale_plan["created_at"] = 1.0; });
  });
  f.mt5.service->script(AckScript::reject("撤单超时").for_command("martingale_ai_cancel"));
  pass();
  EXPECT_EQ(f.state().mode, "SAFETY_LOCK");
  EXPECT_EQ(f.state().message, "单侧补单回滚未确认，已安全锁定并停止继续下单：LONG:撤单超时；LONG:仍检测到残留挂单");
}

// A refill whose rollback cannot confirm its cancel (one LONG level placed, the second refused,
// the cancel refused too) keeps the level in the plan and locks the controller.
TEST_F(RefillTest, UnderTheRollbackLockTheLadderIsStillProtectedButNothingNewIsPlaced) {
  refill_locked_by_its_rollback();
  ASSERT_EQ(f.state().mode, "SAFETY_LOCK") << f.state().message;
  ASSERT_EQ(f.plan()["sides"]["LONG"]["levels"].size(), 1u);
  const std::size_t places = f.commands("martingale_ai_place").size();

  // The kept LONG level fills; 700 s later the unfilled SHORT side is past its first-fill deadline.
  f.mt5.service->fill_ladder("LONG", 1);
  f.advance(700.0);
  f.controller->refresh();
  f.controller->wait_for_workers();
  EXPECT_EQ(f.state().mode, "SAFETY_LOCK");
  EXPECT_FALSE(f.plan()["sides"].contains("SHORT")) << f.state().message;
  EXPECT_EQ(f.state().message, "SHORT补单已超过计划有效期，已确认撤销SHORT挂单");
  for (const auto& item : f.mt5.service->ladder_items()) EXPECT_NE(item.side, "SHORT");

  // The filled level reaches its one-fill target and is closed, still under the lock.
  const double target = f.plan()["sides"]["LONG"]["target_prices_by_filled_count"][0].get<double>();
  f.set_quote(target + 0.5, target + 0.7);
  const std::size_t closes = f.commands("martingale_ai_close_side").size();
  f.controller->refresh();
  f.controller->wait_for_workers();
  EXPECT_EQ(f.commands("martingale_ai_close_side").size(), closes + 1);
  EXPECT_TRUE(f.plan().is_null());
  EXPECT_EQ(f.state().mode, "SAFETY_LOCK");
  EXPECT_EQ(f.commands("martingale_ai_place").size(), places) << "no refill and no new ladder while locked";

  // Flat on the same account: the next tick lifts the lock.
  f.controller->refresh();
  f.controller->wait_for_workers();
  EXPECT_NE(f.state().mode, "SAFETY_LOCK");
}

TEST_F(RefillTest, TheRollbackLockLiftsOnlyOnTheAccountItWasSetOn) {
  refill_locked_by_its_rollback();
  ASSERT_EQ(f.state().mode, "SAFETY_LOCK") << f.state().message;
  for (const char* side : {"LONG", "SHORT"})
    ASSERT_TRUE(f.venue.cancel_martingale_pending(f.mt5.session(), MartingaleSideRequest{side, "", "martingale", false})
                    .success());
  ASSERT_TRUE(f.mt5.service->ladder_items().empty());

  testing::AccountBuilder other = f.mt5.service->account();
  other.login("62002");
  f.mt5.service->set_account(other);
  f.mt5.service->settle();
  f.controller->_check_submission_safety_lock();
  EXPECT_EQ(f.state().mode, "SAFETY_LOCK") << "login B showing nothing owned proves nothing about A";

  other.login("51001");
  f.mt5.service->set_account(other);
  f.mt5.service->settle();
  f.controller->_check_submission_safety_lock();
  EXPECT_EQ(f.state().mode, "ANALYZING");
}

// With the broker stop switched off the new side is still measured at the stop the rules would
// place, so a budget it does not fit refuses the refill instead of counting it as riskless.
TEST_F(RefillTest, WithTheStopOffTheBudgetStillMeasuresTheSide) {
  f.fx.config.set(keys::martingale_ai_stop_enabled, false);
  finish_long([](Json& plan) { plan["risk_limit"] = 1.0; });
  f.fx.ai_client->enqueue_answer(LadderFixture::long_plan(kLong));
  const std::size_t before = placed_long();
  pass();
  EXPECT_EQ(placed_long(), before);
  EXPECT_NE(f.state().message.find("超过高回撤安全线1.00，未提交补单"), std::string::npos) << f.state().message;
  EXPECT_NEAR(retry_in(), 60.0, 1.0);
}

// Both sides without a broker stop: each is measured at the stop the rules would place, so a limit
// that holds either side alone but not both keeps the refill within it.
TEST_F(RefillTest, WithTheStopOffBothSidesCountAtTheirRuleStops) {
  f.fx.config.set(keys::martingale_ai_stop_enabled, false);
  auto risk_of = [](const Json& side, double stop) {
    double loss = 0.0;
    for (const Json& level : side["levels"])
      loss += std::fabs(level["price"].get<double>() - stop) * level["volume"].get<double>() /
              side["tick_size"].get<double>() * side["tick_value"].get<double>();
    return loss;
  };
  const Json first = f.plan();
  const double long_risk = risk_of(first["sides"]["LONG"], first["sides"]["LONG"]["remote_stop"].get<double>());
  const double short_stop = first["sides"]["SHORT"]["remote_stop"].get<double>();
  const double short_risk = risk_of(first["sides"]["SHORT"], short_stop);
  ASSERT_GT(long_risk, 0.0);
  ASSERT_GT(short_risk, 0.0);
  const double limit = std::max(long_risk, short_risk) + 0.5 * std::min(long_risk, short_risk);
  finish_long([&](Json& plan) {
    plan["risk_limit"] = limit;
    // The surviving side as a stop-off submission leaves it: no broker stop, its rule stop kept.
    Json& survivor = plan["sides"]["SHORT"];
    survivor["remote_stop"] = 0.0;
    survivor["budget_stop"] = short_stop;
    for (Json& level : survivor["levels"]) level["stop_loss"] = 0.0;
  });
  f.fx.ai_client->enqueue_answer(LadderFixture::long_plan(kLong));
  pass();
  const Json plan = f.plan();
  if (plan["sides"].contains("LONG")) {
    const Json& refilled = plan["sides"]["LONG"];
    EXPECT_LE(risk_of(refilled, refilled["budget_stop"].get<double>()) + short_risk, limit + 1e-6) << f.state().message;
  } else {
    EXPECT_NE(f.state().message.find("超过高回撤安全线"), std::string::npos) << f.state().message;
  }
}

TEST_F(RefillTest, NothingIsSentUnderTheRollbackLock) {
  finish_long();
  f.fx.ai_client->enqueue_answer(LadderFixture::long_plan(kLong));
  f.fx.ai_client->set_on_call(
      [&](std::size_t) { f.controller->update_state([](RuntimeState& s) { s.mode = "SAFETY_LOCK"; }); });
  const std::size_t before = placed_long();
  pass();
  EXPECT_EQ(placed_long(), before);
  EXPECT_FALSE(f.plan()["sides"].contains("LONG"));
  EXPECT_EQ(f.state().mode, "SAFETY_LOCK");
}

// A safe exit that starts while the levels go out: the rest is not sent, what went out is withdrawn,
// and the exit keeps its mode.
TEST_F(RefillTest, ASafeExitStopsTheRefillAndKeepsItsMode) {
  finish_long();
  f.fx.ai_client->enqueue_answer(LadderFixture::long_plan(kLong));
  std::atomic<bool> exiting{false};
  f.mt5.service->on_command("martingale_ai_place", [&](FakeBridgeService&, const Json&, const Json&) {
    if (exiting.exchange(true)) return;
    f.controller->update_state([](RuntimeState& s) {
      s.mode = "WAITING_EXIT";
      s.message = "等待浮动盈亏达到退出线";
    });
  });
  const std::size_t before = placed_long();
  pass();
  EXPECT_EQ(placed_long(), before + 1);
  EXPECT_FALSE(f.plan()["sides"].contains("LONG"));
  for (const auto& item : f.mt5.service->ladder_items()) EXPECT_NE(item.side, "LONG");
  EXPECT_EQ(f.state().mode, "WAITING_EXIT");
  EXPECT_EQ(f.state().message, "等待浮动盈亏达到退出线");
}

// Ticks go on while the refill thread works; the refill still lands once.
TEST_F(RefillTest, TicksRunBesideTheRefill) {
  finish_long();
  f.fx.ai_client->enqueue_answer(LadderFixture::long_plan(kLong));
  f.monitor();
  for (int i = 0; i < 5; ++i) f.controller->refresh();
  f.controller->wait_for_workers();
  f.controller->refresh();
  EXPECT_TRUE(f.plan()["sides"].contains("LONG")) << f.state().message;
  EXPECT_EQ(f.fx.ai_client->call_count(), 1u);
}

// Each refill level is on file before it goes out. The quit's stop while the first one is on its
// way keeps it in the plan; a run that ended there (the answer never came) leaves it on file, and
// the next start takes it up as a live side of the plan, managed, with no refill left hanging.
TEST_F(RefillTest, ARefillLevelOnItsWayIsOnFileAndTakenUpAtTheNextStart) {
  finish_long();
  f.fx.ai_client->enqueue_answer(LadderFixture::long_plan(kLong));
  const std::filesystem::path file = f.controller->state_path();
  std::optional<Json> on_file;
  std::thread stopper;
  std::atomic<bool> fired{false};
  f.mt5.service->on_command("martingale_ai_place", [&](FakeBridgeService&, const Json&, const Json&) {
    if (fired.exchange(true)) return;
    on_file = try_read_json(file);
    stopper = std::thread([&] { f.controller->stop(); });
    while (!f.controller->stop_requested()) std::this_thread::yield();
  });
  const std::size_t before = placed_long();
  pass();
  if (stopper.joinable()) stopper.join();
  ASSERT_TRUE(fired.load());
  EXPECT_EQ(placed_long(), before + 1) << "nothing after the stop";

  ASSERT_TRUE(on_file && (*on_file)["martingale_plan"].is_object());
  const Json& saved_plan = (*on_file)["martingale_plan"];
  ASSERT_EQ(saved_plan[std::string(PLAN_REFILL_MARK)]["LONG"]["levels"].size(), 1u) << saved_plan.dump();
  EXPECT_FALSE(saved_plan["sides"].contains("LONG")) << "not a side the monitor acts on while it goes out";

  // The stop kept the level in the plan, and the run left no refill record behind.
  RuntimeState s = f.state();
  ASSERT_TRUE(s.martingale_plan.is_object()) << s.message;
  EXPECT_EQ(s.martingale_plan["sides"]["LONG"]["levels"].size(), 1u) << s.message;
  EXPECT_FALSE(s.martingale_plan.contains(std::string(PLAN_REFILL_MARK)));
  EXPECT_NE(s.mode, "SAFETY_LOCK");

  // A run that ended while the answer was out: the next start finds only what was on file then.
  f.controller.reset();
  write_json_atomic(file, *on_file);
  ControllerOptions options = f.fx.options();
  options.clock = &f.mt5.clock;
  options.ai.clock = &f.mt5.clock;
  auto pause = f.mt5.service->sleeper();
  options.sleeper = [pause](double seconds) { pause(std::chrono::duration<double>(seconds)); };
  f.controller = std::make_unique<testing::LadderController>(f.fx.config, f.fx.logger, &f.venue, "martingale", options);
  s = f.state();
  ASSERT_TRUE(s.martingale_plan.is_object());
  const Json& taken = s.martingale_plan["sides"]["LONG"];
  EXPECT_EQ(taken["levels"].size(), 1u) << s.martingale_plan.dump();
  EXPECT_EQ(taken.value("partially_placed", false), true);
  EXPECT_EQ(s.martingale_plan["sides"]["SHORT"]["levels"].size(), 3u);
  EXPECT_FALSE(s.martingale_plan.contains(std::string(PLAN_REFILL_MARK)));
  EXPECT_EQ(s.martingale_plan["replenishing_sides"], Json::array());

  // Managed: its fill is watched, nothing is withdrawn, nothing locks.
  f.controller->update_state([](RuntimeState& r) { r.next_analysis_at = 4.0e9; });
  f.mt5.service->fill_ladder("LONG", 1);
  f.advance(11.0);
  f.controller->refresh();
  f.controller->wait_for_workers();
  s = f.state();
  EXPECT_NE(s.mode, "SAFETY_LOCK");
  ASSERT_TRUE(s.martingale_plan.is_object()) << s.message;
  EXPECT_EQ(s.martingale_plan["sides"]["LONG"].value("ever_filled", false), true) << s.message;
}

// The plan is replaced (or ends) while a refill sends, and the quit's stop comes on the same level:
// nothing is withdrawn, and the levels that went out are kept on file beside the live plan (in a
// plan of their own when none is left), so the next start takes them up as the plan's LONG side.
struct StopAfterChange {
  const char* name;
  int stop_at;  // the LONG refill level whose send brings the change and the stop
  bool plan_gone;
};
class RefillStopTest : public RefillTest, public ::testing::WithParamInterface<StopAfterChange> {};

TEST_P(RefillStopTest, AStopAfterThePlanChangedKeepsTheSentLevelsOnFile) {
  {
    const StopAfterChange& c = GetParam();
    finish_long();
    f.fx.ai_client->enqueue_answer(LadderFixture::long_plan(kLong));
    const double newer = f.now() + 5;
    std::thread stopper;
    std::atomic<int> sent{0};
    f.mt5.service->on_command("martingale_ai_place", [&](FakeBridgeService&, const Json& command, const Json&) {
      if (command.value("side", "") != "LONG" || ++sent != c.stop_at) return;
      f.controller->update_state([&](RuntimeState& s) {
        if (c.plan_gone) {
          s.martingale_plan = nullptr;
        } else {
          // A newer plan: another generation, without this run's records.
          s.martingale_plan["created_at"] = newer;
          s.martingale_plan.erase(std::string(PLAN_REFILL_MARK));
          s.martingale_plan["replenishing_sides"] = Json::array();
        }
      });
      stopper = std::thread([&] { f.controller->stop(); });
      while (!f.controller->stop_requested()) std::this_thread::yield();
    });
    const std::size_t cancels = f.commands("martingale_ai_cancel").size();
    const std::size_t before = placed_long();
    pass();
    if (stopper.joinable()) stopper.join();
    EXPECT_EQ(placed_long(), before + static_cast<std::size_t>(c.stop_at)) << "nothing after the stop";
    EXPECT_EQ(f.commands("martingale_ai_cancel").size(), cancels);
    EXPECT_NE(f.state().mode, "SAFETY_LOCK");

    const std::optional<Json> saved = try_read_json(f.controller->state_path());
    ASSERT_TRUE(saved && (*saved)["martingale_plan"].is_object()) << f.state().message;
    const Json& on_file = (*saved)["martingale_plan"];
    // Beside the newer plan, for the next start to take up; an ended plan's generation comes back
    // holding only this side.
    const Json& kept = c.plan_gone ? on_file["sides"]["LONG"] : on_file[std::string(PLAN_REFILL_MARK)]["LONG"];
    EXPECT_EQ(kept["levels"].size(), static_cast<std::size_t>(c.stop_at)) << on_file.dump();
    EXPECT_EQ(on_file["created_at"], c.plan_gone ? f.plan()["created_at"] : Json(newer));

    // The next start takes them up as a managed side of the plan.
    f.controller.reset();
    ControllerOptions options = f.fx.options();
    options.clock = &f.mt5.clock;
    options.ai.clock = &f.mt5.clock;
    auto pause = f.mt5.service->sleeper();
    options.sleeper = [pause](double seconds) { pause(std::chrono::duration<double>(seconds)); };
    f.controller = std::make_unique<testing::LadderController>(f.fx.config, f.fx.logger, &f.venue, "martingale", options);
    const RuntimeState s = f.state();
    ASSERT_TRUE(s.martingale_plan.is_object());
    EXPECT_EQ(s.martingale_plan["sides"]["LONG"]["levels"].size(), static_cast<std::size_t>(c.stop_at));
    EXPECT_EQ(s.martingale_plan["sides"]["LONG"].value("partially_placed", false), true);
    EXPECT_EQ(s.martingale_plan["sides"].contains("SHORT"), !c.plan_gone);
  }
}
INSTANTIATE_TEST_SUITE_P(Cases, RefillStopTest,
                         ::testing::Values(StopAfterChange{"replaced_at_the_first_level", 1, false},
                                           StopAfterChange{"replaced_at_the_last_level", 3, false},
                                           StopAfterChange{"ended_at_the_first_level", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brightloom::martingale

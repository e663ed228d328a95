/*
 * Checks how an AI ladder plan turns into broker commands and controller state, against a scripted
 * broker service and a fake AI provider. The early tests call the plan helpers directly; the rest
 * drive a started controller through the fixture and then compare its mode, message and stored
 * plan with the commands that went out. Tests that call the controller's apply or run step
 * themselves first store the AI answer and a fresh account, and usually pass the current analysis
 * epoch. The refusal tests rely on one rule: a ladder goes in whole or is withdrawn, and a
 * withdrawal that cannot be confirmed locks the controller. The last tests cover generated
 * ladders, the worker's busy flag and a submission that overlaps ticks and a disable.
 */
#include "brightloom/martingale/controller_submission.h"

#include <atomic>
#include <cmath>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brightloom/base/trading_clock.h"
#include "support/fake_ai_provider.h"
#include "support/ladder_fixture.h"
#include "support/martingale_checks.h"

namespace brightloom::martingale {
namespace {

using testing::AckScript;
using testing::AccountBuilder;
using testing::LadderFixture;

// LONG limit prices, nearest first, all below the 2350.10 bid used in these tests. The gaps widen
// from 1.50 to 2.50 going down.
const std::vector<double> kFiveLevels = {2348.40, 2346.90, 2345.20, 2343.10, 2340.60};

std::size_t count_commands(const LadderFixture& f, const std::string& name) { return f.commands(name).size(); }

// A zero and a small positive number are treated differently. Zero counts as not given, so the
// next key is used and 7 wins, while 0.5 counts as given and is raised to the 1 minute floor.
// Fractions are cut, not rounded, so 4.9 gives 4, and text that is not a number ends at the same
// 10 as an empty plan.
TEST(SubmissionSteps, ExpiryMinutesFromThePlan) {
  const std::vector<std::pair<Json, std::int64_t>> cases = {
      {Json::object(), 10},
      {Json{{"pending_expiry_minutes", 0.5}}, 1},
      {Json{{"pending_expiry_minutes", 0}, {"expires_minutes", 7}}, 7},
      {Json{{"duration_minutes", 25}}, 10},
      {Json{{"pending_expiry_minutes", "abc"}}, 10},
      {Json{{"pending_expiry_minutes", 4.9}}, 4}};
  for (const auto& [plan, minutes] : cases) EXPECT_EQ(plan_pending_expiry_minutes(plan), minutes) << plan.dump();
}

// Each shutdown phrase is replaced on its own with the same wording. The second input holds two
// such phrases, so the replacement appears twice in the result. Empty text still yields a reason,
// so the status message is not left blank.
TEST(SubmissionSteps, PauseWordingKeepsTheTerminalOpen) {
  EXPECT_EQ(soft_wait_reason("趋势未明，PAUSE_EA will close MT5"), "趋势未明，暂停新挂单，MT5保持开启");
  EXPECT_EQ(soft_wait_reason("建议关闭MT5并停止EA"), "建议暂停新挂单，MT5保持开启并暂停新挂单，MT5保持开启");
  EXPECT_EQ(soft_wait_reason(""), "暂不提交新挂单");
}

TEST(SubmissionSteps, GuardsFillAroundTheQuoteAndNestedOrdersMoveUp) {
  // The orders and guard lines sit one level down under other key names, and the upper line is the
  // text 0, which does not count as a price.
  const Json nested = {{"plan",
                        {{"entries", Json::array({Json{{"side", "LONG"}, {"price", 99.0}}})},
                         {"invalidation_below", 97.0},
                         {"invalidation_above", "0"},
                         {"expected_path", "回踩"}}}};
  // The quote is 100.0/100.2 with a tick of 0.01. The lower line of 97.0 is below the bid and is
  // kept. The upper one has to be derived from the ask: 20 ticks are 0.2, which gives 100.4.
  const Json filled = fill_pending_plan_guards(nested, 100.0, 100.2, 0.01, Json::object());
  EXPECT_EQ(filled["pending_orders"].size(), 1u);
  EXPECT_DOUBLE_EQ(filled["cancel_if_below"].get<double>(), 97.0);
  EXPECT_DOUBLE_EQ(filled["cancel_if_above"].get<double>(), 100.2 + 0.2);  // 20 ticks
  EXPECT_EQ(filled["expected_path"], "回踩");
  EXPECT_EQ(filled["pending_expiry_minutes"], 10);
  // A line on the wrong side of the quote is replaced; an unusable quote leaves the plan alone.
  const Json wrong = {{"pending_orders", Json::array({Json{{"side", "LONG"}, {"entry_price", 99.0}}})},
                      {"cancel_if_below", 100.5}};
  // A lower line of 100.5 is above the bid of 100.0 and would count as already crossed, so it is
  // replaced by the bid less 20 ticks, 99.8.
  EXPECT_DOUBLE_EQ(fill_pending_plan_guards(wrong, 100.0, 100.2, 0.01, Json::object())["cancel_if_below"].get<double>(),
                   100.0 - 0.2);
  EXPECT_EQ(fill_pending_plan_guards(wrong, 0.0, 100.2, 0.01, Json::object()), wrong);
}

// GoogleTest builds a new object for each test, so scripts, command logs and controller state do
// not carry over. The controller is already started when the test body runs; a test that must set
// its config before the start builds its own LadderFixture instead.
class SubmissionTest : public ::testing::Test {
 protected:
  void SetUp() override { f.start(); }
  LadderFixture f;
};

// The plan itself is the usual five level ladder, so the verdict alone is what holds it back. The
// reason inside the message has been through the same rewording as in the pause wording test.
TEST_F(SubmissionTest, PauseVerdictWaitsWithMtFiveOpenAndSendsNothing) {
  f.submit(LadderFixture::long_plan(kFiveLevels), Decision{"PAUSE_EA", 10, "结构不清，PAUSE_EA will close MT5", 60});
  const RuntimeState s = f.state();
  EXPECT_EQ(s.mode, "AI_PENDING_WAIT");
  EXPECT_EQ(s.message, "AI挂单模式暂停新挂单（MT5保持开启）：结构不清，暂停新挂单，MT5保持开启");
  EXPECT_TRUE(f.commands().empty());
  EXPECT_TRUE(s.martingale_plan.is_null());
}

TEST_F(SubmissionTest, NestedEntriesAreSubmittedLikeTopLevelOrders) {
  Json orders = Json::array();
  for (double price : kFiveLevels)
    orders.push_back(Json{{"side", "LONG"}, {"entry_price", price}, {"reason", "结构" + std::to_string(orders.size())}});
  // Only the action is at the top level. Orders and guard lines must be found under the inner plan
  // object for the ladder to go out.
  const Json nested = {{"action", "ALLOW_EA"},
                       {"plan",
                        {{"entries", orders},
                         {"invalidation_below", 2330.0},
                         {"invalidation_above", 2362.0},
                         {"expected_path", "回踩后反弹"}}}};
  f.submit(nested);
  const RuntimeState s = f.state();
  // Stop here if the plan was not accepted, since the reads below need a stored plan. The message
  // is printed because it carries the reason for a refusal.
  ASSERT_EQ(s.mode, "AI_PENDING_ACTIVE") << s.message;
  const Json plan = s.martingale_plan;
  EXPECT_TRUE(testing::martingale_plan_invariants(plan, 2350.10, 2350.30));
  // The number placed is read back and not fixed at five. The same number must then match the
  // place commands sent, the orders the broker holds and half of the lifecycle events.
  const std::size_t placed = plan["submitted_total"].get<std::size_t>();
  EXPECT_GE(placed, 3u);  // the budget may drop remote levels
  EXPECT_EQ(count_commands(f, "martingale_ai_place"), placed);
  EXPECT_DOUBLE_EQ(plan["cancel_if_below"].get<double>(), 2330.0);
  EXPECT_DOUBLE_EQ(plan["cancel_if_above"].get<double>(), 2362.0);
  EXPECT_EQ(plan["expected_path"], "回踩后反弹");
  EXPECT_EQ(plan["pending_expiry_minutes"], 10);  // no expiry keys: 30 minutes bounded to 10
  EXPECT_EQ(plan["cycle_id"], "cycle-1");
  // Every level carried the plan id, its expiry and the side's first target.
  for (const Json& command : f.commands("martingale_ai_place")) {
    EXPECT_EQ(command["plan_id"], plan["plan_id"]);
    EXPECT_EQ(command["entry_type"], "LIMIT");
    EXPECT_DOUBLE_EQ(command["pending_expiry_at"].get<double>(), plan["broker_expiry_at"].get<double>());
    // Index 0 is the target for a single filled level. Nothing has filled when the orders go out,
    // so all of them start with that target.
    EXPECT_DOUBLE_EQ(command["take_profit"].get<double>(),
                     plan["sides"]["LONG"]["target_prices_by_filled_count"][0].get<double>());
  }
  EXPECT_EQ(plan["lifecycle_events"].size(), 2 * placed);
  // The optional must hold a value before the next line dereferences it. Both lines together tie
  // the trading window in the state to the deadline stored in the plan.
  ASSERT_TRUE(s.trading_until);
  EXPECT_DOUBLE_EQ(epoch_seconds(s.trading_until->utc), plan["authorization_deadline"].get<double>());
  EXPECT_EQ(f.mt5.service->ladder_items().size(), placed);
}

// Takes the floor from the expiry helper test through a whole submission, to show that the stored
// plan holds the bounded value and not the 0.5 that was sent.
TEST_F(SubmissionTest, AHalfMinuteExpiryBecomesOneMinute) {
  Json plan = LadderFixture::long_plan(kFiveLevels);
  plan["pending_expiry_minutes"] = 0.5;
  f.submit(plan);
  ASSERT_EQ(f.state().mode, "AI_PENDING_ACTIVE") << f.state().message;
  EXPECT_EQ(f.plan()["pending_expiry_minutes"], 1);
}

// Two levels are below the minimum of three, so the AI is asked to complete the ladder. Its queued
// answer is a pause with a duration of 0, and the wait still comes out as 60 seconds, so a zero
// duration does not lead to an immediate new request.
TEST_F(SubmissionTest, AShortLadderIsCompletedOnceAndAPauseAnswerWaitsAMinute) {
  testing::write_provider_file(
      f.fx.root, Json{{"ai_provider_mode", "regular"},
                      {"provider", {{"name", "fake"}, {"base_url", "http://127.0.0.1:9"}, {"model", "m"}, {"api_key", "sk-test"}}}});
  f.fx.ai_client->enqueue_answer(Json{{"action", "PAUSE_EA"}, {"duration_minutes", 0}, {"reason", "层级不足"}});
  f.submit(LadderFixture::long_plan({2348.40, 2346.90}));  // 2 levels while 5 allowed: at least 3 needed
  const RuntimeState s = f.state();
  EXPECT_EQ(s.mode, "AI_PENDING_WAIT");
  EXPECT_EQ(s.message, "AI2补全挂单计划后决定等待：层级不足");
  EXPECT_DOUBLE_EQ(s.next_analysis_at, f.now() + 60.0);
  // One call shows that the completion is not repeated after the pause answer. It has to be an
  // ASSERT because the next line reads the first recorded call.
  ASSERT_EQ(f.fx.ai_client->call_count(), 1u);
  const Json settings = f.fx.ai_client->calls()[0].content["martingale_ai_settings"];
  EXPECT_EQ(settings["initial_level_cap_per_side"], 0);
  EXPECT_EQ(settings["max_pending_per_side"], 5);
  EXPECT_EQ(settings["minimum_pending_levels_per_side"], 3);
  EXPECT_TRUE(f.commands("martingale_ai_place").empty());
}

TEST_F(SubmissionTest, ANewSessionOnTheSameLoginIsUsedAndAChangedLoginCancels) {
  f.controller->update_state([&](RuntimeState& st) { st.account = f.venue.read_fresh_state(); });
  f.controller->ai().set_last_ai2(LadderFixture::long_plan(kFiveLevels));
  // Taken before the restart and reused in both halves, so each submission starts from market data
  // older than the session it meets at the broker.
  const BrokerMarketSnapshot market = f.market();
  f.mt5.service->restart("session-2");
  f.controller->_apply_ai_pending_plan(market, LadderFixture::allow(30), Json("c"), f.state().analysis_epoch);
  ASSERT_EQ(f.state().mode, "AI_PENDING_ACTIVE") << f.state().message;
  for (const Json& command : f.commands("martingale_ai_place")) EXPECT_EQ(command["bridge_session"], "session-2");
  EXPECT_EQ(f.fx.sink->count("info", "AI-pending bridge session refreshed on unchanged MT5 account"), 1u);

  // Clear the stored plan and the broker's orders from the first half. Otherwise the second
  // submission would meet an existing ladder and not the changed login.
  f.set_plan(nullptr);
  f.venue.cancel_martingale_pending("session-2", {});
  // Store the account while the old login is still in place. The login changes on the next line,
  // so the controller has something to compare the fresh reading with.
  f.controller->update_state([&](RuntimeState& st) { st.account = f.venue.read_fresh_state(); });
  f.mt5.service->set_account(AccountBuilder().login("52002").session("session-3"));
  // The command log still holds the first half's orders, so the check below is against this
  // baseline and not against zero.
  const std::size_t before = f.commands("martingale_ai_place").size();
  f.controller->_apply_ai_pending_plan(market, LadderFixture::allow(30), Json("c"), f.state().analysis_epoch);
  EXPECT_EQ(f.state().mode, "ACCOUNT_SYNC_WAIT");
  EXPECT_EQ(f.state().message, "AI思考期间检测到MT5登录账户改变，整组计划已取消；5秒后按新账户重新分析");
  EXPECT_EQ(f.commands("martingale_ai_place").size(), before);
}

TEST(Submission, SuccessMessageListsTheTargetsByFilledCount) {
  LadderFixture f("martingale", 100.5, 100.6);
  f.fx.config.set(keys::martingale_ai_max_pending_per_side, 2);
  f.fx.config.set(keys::martingale_ai_volume_multiplier, 2.0);
  f.fx.config.set(keys::martingale_ai_single_side_profit_target, 1.0);
  f.start();
  Json plan = LadderFixture::long_plan({100.00, 99.00});
  // These lines lie on either side of this test's 100.5 and 100.6 prices. A line on the wrong side
  // of the quote would be replaced.
  plan["cancel_if_below"] = 97.0;
  plan["cancel_if_above"] = 104.0;
  f.submit(plan);
  EXPECT_EQ(f.state().mode, "AI_PENDING_ACTIVE");
  EXPECT_EQ(f.state().message, "AI挂单计划已提交MT5：共2层；已预计算各成交层数目标价，LONG成交1-2层目标价=[101.0, 99.67]");
}

// ---- All or nothing ---------------------------------------------------------------------------

void refuse_third_level(LadderFixture& f, bool fill_first) {
  // Scripted replies are used up one per place command, in this order: two levels are accepted and
  // the third is refused. With fill_first, one LONG level also fills at the second placement,
  // before the refusal, so the rollback has to deal with a position as well as pending orders.
  f.mt5.service->script(AckScript::accept().for_command("martingale_ai_place"));
  f.mt5.service->script(AckScript::accept().for_command("martingale_ai_place"));
  f.mt5.service->script(AckScript::reject("invalid price").for_command("martingale_ai_place"));
  if (fill_first) {
    // The callback outlives this function, so the counter is held by a shared pointer. A reference
    // to a local int would dangle, and a plain captured int would be counted separately in each
    // copy of the callback.
    auto placed = std::make_shared<int>(0);
    f.mt5.service->on_command("martingale_ai_place", [placed](testing::FakeBridgeService& svc, const Json&, const Json&) {
      if (++*placed == 2) svc.fill_ladder("LONG", 1);
    });
  }
}

// Cancelling removes only pending orders, so the level that filled needs a close command for its
// side as well. The empty broker ladder at the end shows that both took effect. Levels four and
// five are not tried after the refusal.
TEST_F(SubmissionTest, ARefusedLevelWithdrawsTheLadderAndClosesWhatFilled) {
  refuse_third_level(f, true);
  f.submit(LadderFixture::long_plan(kFiveLevels));
  const RuntimeState s = f.state();
  EXPECT_EQ(f.commands("martingale_ai_place").size(), 3u);
  EXPECT_EQ(f.commands("martingale_ai_cancel").size(), 1u);
  ASSERT_EQ(f.commands("martingale_ai_close_side").size(), 1u);
  EXPECT_EQ(f.commands("martingale_ai_close_side")[0]["side"], "LONG");
  EXPECT_TRUE(f.mt5.service->ladder_items().empty());
  EXPECT_EQ(s.mode, "ANALYZING");
  EXPECT_EQ(s.message, "挂单计划未通过最终校验或整组提交失败：invalid price；整组未执行，AI正在重新分析");
  EXPECT_TRUE(s.martingale_plan.is_null());
  EXPECT_EQ(f.fx.sink->count("warning", "AI martingale pending plan rejected: invalid price"), 1u);
}

// The withdrawal itself is refused here, so two orders stay at the broker. Going back to analysis
// could put a second ladder on top of them, which is why the controller locks until a reading
// shows the residue gone. The message joins the first cause, the cancel error and the finding that
// orders remain.
TEST_F(SubmissionTest, AnUnconfirmedWithdrawalLocksUntilTheResidueIsGone) {
  refuse_third_level(f, false);
  f.mt5.service->script(AckScript::reject("cancel refused").for_command("martingale_ai_cancel"));
  f.submit(LadderFixture::long_plan(kFiveLevels));
  RuntimeState s = f.state();
  ASSERT_EQ(s.mode, "SAFETY_LOCK");
  EXPECT_EQ(s.message,
            "整组挂单提交失败且撤单确认异常，已安全锁定并停止继续下单：invalid price；LONG:cancel refused；LONG:仍检测到残留挂单");
  EXPECT_DOUBLE_EQ(s.next_analysis_at, 0.0);

  // Neither a re-enable nor the next ticks start anything while the residue shows.
  f.controller->enable_smart();
  for (int i = 0; i < 2; ++i) {
    s = f.controller->refresh();
    EXPECT_EQ(s.mode, "SAFETY_LOCK");
    EXPECT_FALSE(s.analysis_busy);
  }
  // Calls the apply step directly, past the analysis, with no epoch to mark it stale. The count of
  // three place commands must not grow, so the lock also holds on this path.
  f.controller->_apply_ai_pending_plan(f.market(), LadderFixture::allow(30), nullptr, std::nullopt);
  EXPECT_EQ(f.commands("martingale_ai_place").size(), 3u);

  // Remove the residue through the venue; the scripted refusal was used up by the rollback, so
  // this cancel succeeds. The next refresh sees an empty ladder and releases the lock.
  ASSERT_TRUE(f.venue.cancel_martingale_pending(f.mt5.session(), {}).success());
  f.controller->update_state([](RuntimeState& st) { st.analysis_busy = true; });  // keep the next analysis out of the test
  s = f.controller->refresh();
  EXPECT_EQ(s.mode, "ANALYZING");
  EXPECT_EQ(s.message, "整组挂单回滚残留已确认清空，解除安全锁定并重新分析");
  EXPECT_DOUBLE_EQ(s.next_analysis_at, 0.0);
}

// Two reasons to stop meet here: the session ends during the submission and the cancel is refused.
// The lock has to win, because a plain out of session state would hide orders still at the broker.
TEST_F(SubmissionTest, AnUnconfirmedWithdrawalLocksEvenWhenTheSessionEndedMeanwhile) {
  f.mt5.service->script(AckScript::accept().for_command("martingale_ai_place"));
  auto placed = std::make_shared<int>(0);
  Config* config = &f.fx.config;
  f.mt5.service->on_command("martingale_ai_place", [placed, config](testing::FakeBridgeService&, const Json&, const Json&) {
    if (++*placed == 2) {  // the session closes before the third level goes out
      config->set(keys::trading_start_hour_beijing, 11);
      config->set(keys::trading_end_hour_beijing, 12);
    }
  });
  f.mt5.service->script(AckScript::reject("cancel refused").for_command("martingale_ai_cancel"));
  f.submit(LadderFixture::long_plan(kFiveLevels));
  EXPECT_EQ(f.commands("martingale_ai_place").size(), 2u);
  RuntimeState s = f.state();
  ASSERT_EQ(s.mode, "SAFETY_LOCK") << s.message;
  EXPECT_EQ(s.message, "整组挂单提交失败且撤单确认异常，已安全锁定并停止继续下单：用户已关闭AI挂单执行或切换模式，"
                       "本轮提交已停止；LONG:cancel refused；LONG:仍检测到残留挂单");
  s = f.controller->refresh();  // outside the session the lock stays
  EXPECT_EQ(s.mode, "SAFETY_LOCK");
}

// The disable comes from inside the second placement's callback, so the cut falls at the same
// point on each run without any timing. The third level must see it before being sent, and the two
// accepted orders are withdrawn by one cancel.
TEST_F(SubmissionTest, DisablingAfterTwoLevelsStopsAndWithdrawsThem) {
  auto placed = std::make_shared<int>(0);
  Controller* controller = f.controller.get();
  f.mt5.service->on_command("martingale_ai_place", [placed, controller](testing::FakeBridgeService&, const Json&, const Json&) {
    if (++*placed == 2) controller->disable_smart();
  });
  f.submit(LadderFixture::long_plan(kFiveLevels));
  EXPECT_EQ(f.commands("martingale_ai_place").size(), 2u);
  EXPECT_EQ(f.commands("martingale_ai_cancel").size(), 1u);
  const RuntimeState s = f.state();
  EXPECT_FALSE(s.smart_enabled);
  EXPECT_EQ(s.mode, "WAITING_EXIT");  // the user's exit stays in charge
  EXPECT_TRUE(s.martingale_plan.is_null());
  EXPECT_TRUE(f.mt5.service->ladder_items().empty());
}

// With no epoch there is nothing to compare for staleness, so the disable has to be noticed in
// another way between levels. The outcome at the broker must equal that of the test above.
TEST_F(SubmissionTest, WithoutAnEpochADisableStillStopsTheRestAndWithdraws) {
  auto placed = std::make_shared<int>(0);
  Controller* controller = f.controller.get();
  f.mt5.service->on_command("martingale_ai_place", [placed, controller](testing::FakeBridgeService&, const Json&, const Json&) {
    if (++*placed == 2) controller->disable_smart();
  });
  f.controller->ai().set_last_ai2(LadderFixture::long_plan(kFiveLevels));
  f.controller->update_state([&](RuntimeState& s) { s.account = f.venue.read_fresh_state(); });
  f.controller->_apply_ai_pending_plan(f.market(), LadderFixture::allow(30), nullptr, std::nullopt);
  EXPECT_EQ(f.commands("martingale_ai_place").size(), 2u);
  EXPECT_EQ(f.commands("martingale_ai_cancel").size(), 1u);
  EXPECT_TRUE(f.state().martingale_plan.is_null());
  EXPECT_TRUE(f.mt5.service->ladder_items().empty());
}

// After the refused second level the cancel is still sent, but the account is not read back to
// confirm it. The snapshot with a pending order would turn the result into a lock, so ending in
// ANALYZING shows that the read was skipped.
TEST_F(SubmissionTest, DryRunSkipsTheReconciliationRead) {
  f.fx.config.set(keys::dry_run, true);
  f.mt5.service->script(AckScript::accept().for_command("martingale_ai_place"));
  f.mt5.service->script(AckScript::reject("invalid price").for_command("martingale_ai_place"));
  // The snapshot shows a pending order from now on: a reconciliation would lock.
  f.mt5.service->on_command("martingale_ai_place", [](testing::FakeBridgeService& svc, const Json&, const Json&) {
    svc.set_account(AccountBuilder().martingale_ai(
        testing::martingale_ai_block({0, 1}, {}, 2350.10, 2350.30, std::pair{testing::MartingaleSide{}, testing::MartingaleSide{}})));
  });
  f.submit(LadderFixture::long_plan(kFiveLevels));
  EXPECT_EQ(f.commands("martingale_ai_place").size(), 2u);
  EXPECT_EQ(f.commands("martingale_ai_cancel").size(), 1u);
  EXPECT_TRUE(f.commands("martingale_ai_close_side").empty());
  EXPECT_EQ(f.state().mode, "ANALYZING");
}

// The account block has prices but no order or position counts. Missing counts must not be read as
// zero, or a new ladder could be placed over orders that the account has but did not report.
TEST_F(SubmissionTest, UnreportedOwnedCountsAreNeverAFlatAccount) {
  f.mt5.service->set_ladder_book(false);
  f.mt5.service->set_account(AccountBuilder().martingale_ai(Json{{"bid", 2350.10}, {"ask", 2350.30}}));
  f.submit(LadderFixture::long_plan(kFiveLevels));
  EXPECT_EQ(f.state().mode, "ACCOUNT_SYNC_WAIT");
  EXPECT_EQ(f.state().message, std::string(OWNERSHIP_UNKNOWN_MESSAGE));
  EXPECT_TRUE(f.commands("martingale_ai_place").empty());
}

// Two limits apply. Ten rows go in and the state keeps the newest eight, row2 to row9. A request
// for five returns three of these, oldest first: row7, row8 and row9.
TEST_F(SubmissionTest, ExecutionFeedbackKeepsTheNewestRowsForTheNextRequests) {
  for (int i = 0; i < 10; ++i)
    f.controller->_record_execution_feedback(Json{{"code", "row" + std::to_string(i)}, {"message", "层距过大"}});
  const Json rows = f.controller->recent_execution_feedback(5);  // at most 3
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["code"], "row7");
  EXPECT_EQ(rows[2]["code"], "row9");
  EXPECT_EQ(f.state().execution_feedback.size(), 8u);
}

// ---- Seeded ladders ----------------------------------------------------------------------------

TEST(SubmissionProperties, SeededLaddersKeepTheInvariantsAndTheBudget) {
  int submitted = 0;
  for (std::uint32_t seed = 1; seed <= 14; ++seed) {
    // Seeded per iteration, so a failure can be replayed from the printed seed. The ladder depends
    // on the order of the draws below, and adding or moving one changes what the same seed
    // produces. The engine's numbers are fixed by the C++ standard but the real distribution's are
    // not, so ladders may differ between standard libraries.
    std::mt19937 random(seed);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
    LadderFixture f;
    const bool two_way = random() % 2 == 0;
    const bool stop_on = random() % 3 != 0;
    f.fx.config.set(keys::martingale_ai_direction_mode, two_way ? "two_way" : "one_way");
    f.fx.config.set(keys::martingale_ai_stop_enabled, stop_on);
    f.fx.config.set(keys::martingale_ai_max_pending_per_side, static_cast<std::int64_t>(3 + random() % 4));
    f.start();
    // Seeds 4, 8 and 12 already own a SHORT order. For them nothing new may be sent and the
    // controller must go on monitoring.
    const bool busy = seed % 4 == 0;
    if (busy) f.place_owned("SHORT", 2360.0, 0.01);
    Json orders = Json::array();
    for (const char* side : {"LONG", "SHORT"}) {
      if (!two_way && std::string_view(side) == "SHORT") continue;
      const int count = 1 + static_cast<int>(random() % 6);
      // Start outside the quote, so that LONG entries are below the bid and SHORT entries above
      // the ask. At most five further steps of up to 4.0 follow, so the deepest LONG is 2350.10 -
      // 3.0 - 20.0 = 2327.10 and the highest SHORT 2373.30, both inside the cancel lines of 2326.0
      // and 2374.0.
      double price = std::string_view(side) == "LONG" ? 2350.10 - uniform(0.5, 3.0) : 2350.30 + uniform(0.5, 3.0);
      for (int i = 0; i < count; ++i) {
        orders.push_back(Json{{"side", side}, {"entry_price", std::round(price * 100.0) / 100.0},
                              {"reason", fmt::format("{}结构{}-{}", side, seed, i)}});
        price += (std::string_view(side) == "LONG" ? -1.0 : 1.0) * uniform(1.1, 4.0);
      }
    }
    Json plan = {{"action", "ALLOW_EA"}, {"pending_orders", orders}, {"cancel_if_below", 2326.0},
                 {"cancel_if_above", 2374.0}, {"pending_expiry_minutes", 1 + random() % 10},
                 {"expected_path", "区间往返"}};
    // Counted after the busy order was placed, so only commands from this submission enter the
    // difference.
    const std::size_t before = f.commands("martingale_ai_place").size();
    f.submit(plan);
    const RuntimeState s = f.state();
    if (busy) {
      EXPECT_EQ(f.commands("martingale_ai_place").size(), before) << seed;
      EXPECT_EQ(s.mode, "AI_PENDING_MONITORING") << seed;
      continue;
    }
    // A generated ladder may be turned down, for example for having too few levels, and that is no
    // failure. The minimum after the loop keeps the test from passing with hardly any ladder
    // checked.
    if (s.mode != "AI_PENDING_ACTIVE") continue;
    ++submitted;
    const Json& ladder = s.martingale_plan;
    EXPECT_TRUE(testing::martingale_plan_invariants(ladder, 2350.10, 2350.30)) << seed;
    double loss = 0.0;
    for (const auto& [side, side_plan] : ladder["sides"].items()) {
      // Without a remote stop the levels still have a price at which their loss was budgeted, so
      // the sum below can be checked in both stop modes.
      const double stop = side_plan["remote_stop"].get<double>() > 0 ? side_plan["remote_stop"].get<double>()
                                                                   : side_plan.value("budget_stop", 0.0);
      ASSERT_GT(stop, 0.0) << seed;
      for (const Json& level : side_plan["levels"]) {
        if (stop_on) {
          EXPECT_DOUBLE_EQ(level["stop_loss"].get<double>(), side_plan["remote_stop"].get<double>()) << seed;
        }
        // Loss of one level at its stop, in account money: distance times volume, divided by the
        // tick size and multiplied by the tick value. For instance, 10.0 away with volume 0.01,
        // tick size 0.01 and tick value 1 costs 10. It is summed over both sides, because the
        // limit covers the whole plan.
        loss += std::fabs(level["price"].get<double>() - stop) * level["volume"].get<double>() /
                side_plan["tick_size"].get<double>() * side_plan["tick_value"].get<double>();
      }
    }
    EXPECT_LE(loss, ladder["risk_limit"].get<double>() + 1e-9) << seed;
    EXPECT_EQ(f.commands("martingale_ai_place").size() - before, ladder["submitted_total"].get<std::size_t>()) << seed;
  }
  EXPECT_GE(submitted, 4);
}

// The worker must clear the busy flag and start the rolling review even when the verdict is a
// pause, or later analysis would stay blocked.
TEST_F(SubmissionTest, TheWorkerAlwaysEndsWithTheRollingReviewAndHandsTheBusyFlagBack) {
  f.controller->ai().set_last_ai2(LadderFixture::long_plan(kFiveLevels));
  f.controller->update_state([&](RuntimeState& st) {
    st.account = f.venue.read_fresh_state();
    st.analysis_busy = true;
  });
  const std::int64_t epoch = f.state().analysis_epoch;
  f.controller->_run_ai_pending_submission(f.market(), Decision{"PAUSE_EA", 5, "观望", 50}, Json("c"), epoch);
  EXPECT_EQ(f.controller->rolling_starts.load(), 1);
  EXPECT_FALSE(f.state().analysis_busy);
  EXPECT_EQ(f.state().mode, "AI_PENDING_WAIT");

  // A stale run changes nothing and starts no review.
  f.controller->update_state([](RuntimeState& st) {
    st.analysis_busy = true;
    ++st.analysis_epoch;
  });
  // The epoch was read before the increment above, so this run is out of date. The busy flag now
  // belongs to a newer analysis, and clearing it here would let another one start beside it.
  f.controller->_run_ai_pending_submission(f.market(), LadderFixture::allow(30), Json("c"), epoch);
  EXPECT_EQ(f.controller->rolling_starts.load(), 1);
  EXPECT_TRUE(f.state().analysis_busy);
  EXPECT_TRUE(f.commands("martingale_ai_place").empty());
  f.controller->wait_for_workers();
}

// ---- Threads -----------------------------------------------------------------------------------

TEST_F(SubmissionTest, TheWorkerRunsBesideTicksAndADisable) {
  f.controller->ai().set_last_ai2(LadderFixture::long_plan(kFiveLevels));
  f.controller->update_state([&](RuntimeState& st) {
    st.account = f.venue.read_fresh_state();
    st.analysis_busy = true;
  });
  const BrokerMarketSnapshot market = f.market();
  // Read market and epoch before the thread starts, so the worker gets the values of one analysis
  // and the later disable can make them stale.
  const std::int64_t epoch = f.state().analysis_epoch;
  // The lambda refers to locals of this test, so the thread has to be joined before they go. Keep
  // ASSERT macros out of the stretch up to the join: they return early, and destroying a joinable
  // thread ends the program.
  std::thread worker([&] { f.controller->_run_ai_pending_submission(market, LadderFixture::allow(30), Json("c"), epoch); });
  for (int i = 0; i < 5; ++i) {
    f.controller->refresh();
    (void)f.controller->status_record();
  }
  f.controller->disable_smart();
  // Join first, since the run can start a review at its end; the wait after it then covers the
  // controller's own workers too.
  worker.join();
  f.controller->wait_for_workers();
  for (int i = 0; i < 3; ++i) f.controller->refresh();
  // The disable may land before, during or after the placements, so only results that hold for
  // each of these orders are checked. The refreshes before this give the controller ticks to
  // settle after the exit.
  const RuntimeState s = f.state();
  EXPECT_FALSE(s.smart_enabled);
  EXPECT_FALSE(s.analysis_busy);
  EXPECT_NE(s.mode, "AI_PENDING_ACTIVE");
}

}  // namespace
}  // namespace brightloom::martingale

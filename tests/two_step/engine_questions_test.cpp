/*
 * Runs the engine's questions to the decision service against a fake bridge, a fake service and a
 * controlled clock. A question goes from market data to a context, is cut down for the request,
 * and comes back as a normalized choice with the raw response. While a position question waits,
 * the engine keeps checking the account, and it cancels if the position it asked about has
 * changed. The tests also cover refused market data, the timeout and the stored daily starting
 * balance. The engine must have read an account before a context can be built from it.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/qorv/qorv_client.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/two_step/engine.h"
#include "brightloom/two_step/prompts.h"
#include "support/trade_plans.h"
#include "support/two_step_engine_fixture.h"

namespace brightloom::two_step {
namespace {

namespace fs = std::filesystem;
using testing::AccountBuilder;
using testing::FakeDecisionService;
using testing::FakeMarket;
using testing::qorv_choice_answer;
using testing::two_step_flat;
using testing::two_step_position;
using testing::TwoStepEngineFixture;

// Turns a thrown exception into its message, so the tests can compare the exact text shown to the
// user.
std::string error_of(const std::function<void()>& action) { return testing::error_text<std::exception>(action); }

// The sides passed in become the only criteria sent, so a side that isn't offered can't be chosen
// by the service.
QorvQuestion direction_question(const Json& sides) { return _qorv_choice_question(DIRECTION_INSTRUCTIONS, sides); }
QorvQuestion position_question() {
  return _qorv_choice_question(POSITION_ACTION_INSTRUCTIONS, Json::array({"HOLD", "CLOSE"}));
}

// A held LONG that the engine reviews, with the market served for it.
struct HeldPosition : TwoStepEngineFixture {
  // The account holds one position, and its two-step details describe that same LONG, so the
  // engine sees it as its own.
  HeldPosition()
      : TwoStepEngineFixture(AccountBuilder().positions(1).two_step(two_step_position("LONG", 0.01, 2350, 2351))) {
    mt5.service->set_market(FakeMarket{});
  }
  // The loop's view: the engine enabled and the last online account stored.
  TwoStepEngine& start() {
    TwoStepEngine& e = make();
    e.enable();
    e.refresh();
    return e;
  }
  // Reads the position as the bridge reports it at that moment. Tests that change the position
  // take the context first, so it still describes the one the question was about.
  Json context() { return Json{{"position", mt5.bridge->read_state().two_step}}; }
};

TEST(TwoStepQuestions, ProviderWithoutQorvBlockIsRefusedBeforeAnyRequest) {
  TwoStepEngineFixture f(AccountBuilder().two_step(two_step_flat()), "");
  TwoStepEngine& engine = f.make();
  EXPECT_EQ(engine._provider(), (Json{{"model", "qorv-latest"}}));
  // The message asks the user to set the key, address and model in the general settings.
  EXPECT_EQ(error_of([&] { engine._call("entry", Json::object(), direction_question(Json::array({"LONG"}))); }),
            "请在通用设置中配置Qorv API Key、地址和模型");
  // No request at all may go out, which shows the settings are checked before the network is used.
  EXPECT_EQ(f.qorv.total_request_count(), 0u);
}

TEST(TwoStepQuestions, EntryQuestionCarriesTheEnvelopeBoundedMarketAndOfferedSidesOnly) {
  TwoStepEngineFixture f;
  f.mt5.service->set_market(FakeMarket{});
  // Lower case and a trailing space are deliberate; the choice must still come back as LONG.
  f.qorv.answer(FakeDecisionService::answers(Json{{"direction", qorv_choice_answer("long ")}}));
  TwoStepEngine& engine = f.make();
  engine.run_once();  // binds the scope, stores the account
  auto [market, delta] = engine._market_context();
  EXPECT_EQ(delta["available"], false);  // the order-flow host is down: never stops the question
  // Dereferenced without a check, so run_once has to come first to store an account.
  const AccountState account = *engine.last_account();
  const Json context = engine._common_context(account, TwoStepEngine::_owned(account), market, delta);
  std::vector<std::string> keys;
  for (const auto& [key, value] : context.items()) keys.push_back(key);
  // The order of the keys is pinned too, so moving a field in the context fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "mode", "symbol", "regime_outlook", "micro_regime", "time_utc", "account", "position",
                      "position_risk", "position_progress", "market_structure", "short_structure", "oscillation_shape",
                      "one_way_pressure", "range_reversal", "market", "delta", "news", "recent_two_step_history",
                      "recent_trades", "recent_closed_trade", "goal"}));
  // The key is present with a null value when no position is held, so the shape of the context
  // stays the same.
  EXPECT_EQ(context["position_risk"], nullptr);
  EXPECT_EQ(context["account"]["today_balance_change"], 0.0);
  EXPECT_FALSE(context["market"].contains("recent_ticks"));
  // The context keeps 120 M1 bars while the request below carries 16. The cut is made inside
  // _call, so the caller's context stays whole.
  EXPECT_EQ(context["market"]["m1"].size(), 120u);

  auto [choice, response] = engine._call("entry", context, direction_question(Json::array({"LONG"})));
  EXPECT_EQ(choice, "LONG");
  EXPECT_EQ(response["_role"], "2step_entry");
  ASSERT_EQ(f.qorv.request_count(), 1u);
  const Json body = f.qorv.body();
  EXPECT_EQ(body["questions"]["direction"]["criteria"], (Json{{"LONG", "The long option."}}));
  const Json state = f.qorv.state();
  EXPECT_EQ(state["role"], "2step_entry");
  EXPECT_EQ(state["content"]["prompt"], std::string(ENTRY));
  const Json& sent_market = state["content"]["context"]["market"];
  EXPECT_EQ(sent_market["m1"].size(), 16u);
  EXPECT_EQ(sent_market["m5"].size(), 10u);
  EXPECT_EQ(sent_market["m15"].size(), 6u);
  EXPECT_EQ(sent_market["h1"].size(), 4u);
  EXPECT_FALSE(sent_market.contains("recent_ticks"));
  // The state sent with the question must not contain the service key, neither under its field
  // name nor as text.
  EXPECT_EQ(f.qorv.state_text().find("api_key"), std::string::npos);
  EXPECT_EQ(f.qorv.state_text().find("test-key"), std::string::npos);

  // A reply without the question's answer gives an empty choice.
  f.qorv.answer(FakeDecisionService::answers(Json{{"other", qorv_choice_answer("SHORT")}}));
  // SHORT is offered here, so the empty choice comes from the answer being filed under another
  // question's name and not from its value.
  EXPECT_EQ(engine._call("entry", context, direction_question(Json::array({"LONG", "SHORT"}))).first, "");
}

TEST(TwoStepQuestions, ModelContextCutsEachBarListToItsNewestBars) {
  Json market = Json::object();
  for (const char* frame : {"m1", "m5", "m15", "h1", "h4", "d1"}) {
    market[frame] = Json::array();
    // Each bar is just its index, so the last element shows which end was cut: 16 of 30 leaves 14
    // to 29.
    for (int i = 0; i < 30; ++i) market[frame].push_back(i);
  }
  market["bid"] = 1.0;
  const Json cut = detail::_model_context(Json{{"market", market}, {"mode", "2step"}});
  const std::pair<const char*, int> expected[] = {{"m1", 16}, {"m5", 10}, {"m15", 6}, {"h1", 4}, {"h4", 3}, {"d1", 2}};
  for (const auto& [frame, keep] : expected) {
    ASSERT_EQ(cut["market"][frame].size(), static_cast<std::size_t>(keep)) << frame;
    EXPECT_EQ(cut["market"][frame].back(), 29) << "the forming bar stays";
  }
  const Json without = detail::_model_context(Json{{"market", Json{{"m1", Json::array({1, 2})}}}});
  // Frames that are absent stay absent; the cut doesn't add empty lists for them.
  EXPECT_FALSE(without["market"].contains("m5"));
}

TEST(TwoStepQuestions, MarketOfAnotherSymbolOrStaleBarsIsRefused) {
  {
    TwoStepEngineFixture f;
    FakeMarket other;
    other.symbol = "EURUSD";
    f.mt5.service->publish_market(other);
    TwoStepEngine& engine = f.make();
    // The message says that no valid MT5 data was received for the configured symbol.
    EXPECT_EQ(error_of([&] { engine._market_context(); }), "2step未获得设置品种的有效MT5行情");
  }
  {
    TwoStepEngineFixture f;
    FakeMarket stale;
    stale.latest_bar_age = 150;
    f.mt5.service->set_market(stale);
    TwoStepEngine& engine = f.make();
    // The right symbol isn't enough: bars that are too old are refused as expired, with a
    // different message from the one above.
    EXPECT_EQ(error_of([&] { engine._market_context(); }), "2step行情或报价过期");
  }
}

TEST(TwoStepQuestions, PositionClosedDuringTheWaitCancelsWithinASecond) {
  HeldPosition f;
  // The answer is held back and the gate is never opened in this test, so the wait can end only
  // through the position check.
  f.answer_behind_gate(Json{{"position_action", qorv_choice_answer("CLOSE")}});
  int checks = 0;
  TwoStepEngineOptions options;
  // The hook just counts its calls and returns false, which leaves the wait running.
  options.hooks.monitor_position = [&](TwoStepEngine&, const AccountState&, const Json&) {
    ++checks;
    return false;
  };
  // Built with make and not start, because the options with the hook have to be passed in; enable
  // and refresh follow in the same order as there.
  TwoStepEngine& engine = f.make(options);
  engine.enable();
  engine.refresh();
  const Json context = f.context();
  const double asked_at = f.now();
  // Runs on the fake clock 2.5 seconds into the wait and replaces the account with a flat one, as
  // if the position had been closed elsewhere.
  f.mt5.service->at(asked_at + 2.5, [](testing::FakeBridgeService& service) {
    AccountBuilder account = service.account();
    account.positions(0).two_step(two_step_flat());
    service.set_account(account);
  });
  auto [choice, response] = engine._call("position", context, position_question());
  EXPECT_EQ(choice, "");
  EXPECT_EQ(response, detail::cancelled_answer());
  EXPECT_GE(checks, 1);  // protection ran while the position was still there
  // The close at 2.5 seconds plus a check about once a second gives roughly 3.5, so 4.0 leaves a
  // little slack.
  EXPECT_LE(f.now() - asked_at, 4.0);
  // A cancelled question is followed by a new analysis three seconds later and not after a full
  // interval.
  EXPECT_NEAR(engine.status().next_analysis_at, f.now() + 3.0, 1e-6);
}

TEST(TwoStepQuestions, AnalysisOnlyWaitRunsNoProtectionButStillDropsAnAnswerForAChangedPosition) {
  HeldPosition f;
  f.config.set(keys::analysis_only, Json(true));
  int checks = 0;
  TwoStepEngineOptions options;
  options.hooks.monitor_position = [&](TwoStepEngine&, const AccountState&, const Json&) {
    ++checks;
    return false;
  };
  f.answer_behind_gate(Json{{"position_action", qorv_choice_answer("CLOSE")}});
  TwoStepEngine& engine = f.make(options);
  engine.enable();
  engine.refresh();
  const Json context = f.context();
  const double asked_at = f.now();
  // The position goes flat and the answer is released in the same step, so a valid CLOSE arrives
  // for a position that no longer exists. It has to be dropped even though it was not late.
  f.mt5.service->at(asked_at + 3.5, [&](testing::FakeBridgeService& service) {
    AccountBuilder account = service.account();
    account.positions(0).two_step(two_step_flat());
    service.set_account(account);
    f.gate.open();
  });
  auto [choice, response] = engine._call("position", context, position_question());
  // The wait lasts at least 3.5 seconds, longer than the one in which the hook ran above, so zero
  // calls shows that analysis_only turned it off.
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(choice, "");
  EXPECT_EQ(response, detail::cancelled_answer());
  EXPECT_NEAR(engine.status().next_analysis_at, f.now() + 3.0, 1e-6);
}

TEST(TwoStepQuestions, PositionQuestionTimesOutAfterTwoMinutes) {
  HeldPosition f;
  f.answer_behind_gate(Json{{"position_action", qorv_choice_answer("HOLD")}});
  TwoStepEngine& engine = f.start();
  const double asked_at = f.now();
  // The position never changes and the gate stays shut, so only the time limit can end the wait.
  // The message says the request timed out and will be analysed again.
  EXPECT_EQ(error_of([&] { engine._call("position", f.context(), position_question()); }),
            "2step分析请求超时，将自动重新分析");
  EXPECT_GE(f.now() - asked_at, 120.0);
  EXPECT_LE(f.now() - asked_at, 122.0);
}

TEST(TwoStepQuestions, PositionAnswerIsReturnedWhenThePositionIsUnchanged) {
  HeldPosition f;
  // The answer comes wrapped in quotation marks and in lower case; both are normalized before the
  // choice is returned.
  f.qorv.answer(FakeDecisionService::answers(Json{{"position_action", qorv_choice_answer("\"hold\"")}}));
  TwoStepEngine& engine = f.start();
  auto [choice, response] = engine._call("position", f.context(), position_question());
  EXPECT_EQ(choice, "HOLD");
  EXPECT_EQ(response["_role"], "2step_position");
  EXPECT_EQ(f.qorv.state()["content"]["prompt"], std::string(POSITION));
}

TEST(TwoStepQuestions, DailyAccountTurnsWithTheLoginAndTheUtcDate) {
  TwoStepEngineFixture f(AccountBuilder().balance(1000).equity(990).two_step(two_step_flat()));
  TwoStepEngine& engine = f.make();
  engine.run_once();
  AccountState account = *engine.last_account();
  EXPECT_EQ(engine._daily_account(account)["start_balance"], 1000.0);
  // Compares the whole file text, so the key order and the way numbers are written are part of
  // what is checked.
  EXPECT_EQ(read_text_file(engine.account_path()),
            R"({"date": "2023-11-14", "login": "51001", "start_balance": 1000.0, "start_equity": 990.0})");

  account.balance = 1200;
  EXPECT_EQ(engine._daily_account(account)["start_balance"], 1000.0);  // same day, same login
  // A different login on the same day starts a new record from the current balance, so one
  // account's result isn't measured against another's start.
  account.login = "51002";
  EXPECT_EQ(engine._daily_account(account)["start_balance"], 1200.0);

  f.mt5.clock.set_wall(from_epoch_seconds(1700006400.0));  // 2023-11-15 00:00 UTC
  // The login is still 51002, so only the new UTC date can explain the fresh starting balance.
  account.balance = 1300;
  const Json next_day = engine._daily_account(account);
  EXPECT_EQ(next_day["date"], "2023-11-15");
  EXPECT_EQ(next_day["start_balance"], 1300.0);
  for (const auto& entry : fs::directory_iterator(engine.data_root())) {
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();  // no temporary file left behind
  }
}

}  // namespace
}  // namespace brightloom::two_step

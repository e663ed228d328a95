// The user's safe exit of a live ladder and the controller's stop, on the fake terminal: what the
// controller sends afterwards and what it does with an AI answer that comes too late.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "brightloom/ai/provider_client.h"
#include "brightloom/base/json_file.h"
#include "brightloom/runtime/config_keys.h"
#include "support/fake_ai_provider.h"
#include "support/fake_http_server.h"
#include "support/ladder_fixture.h"

namespace brightloom::martingale {
namespace {

using testing::LadderFixture;

const std::vector<double> kLong = {2348.40, 2346.90, 2345.20};

// A new controller on the fixture's terminal and data folder, as the next start builds it; on
// `client` when given, else on the scripted AI.
void rebuild(LadderFixture& f, std::shared_ptr<AiClient> client = nullptr) {
  f.controller.reset();
  ControllerOptions options = f.fx.options();
  options.clock = &f.mt5.clock;
  options.ai.clock = &f.mt5.clock;
  auto pause = f.mt5.service->sleeper();
  options.sleeper = [pause](double seconds) { pause(std::chrono::duration<double>(seconds)); };
  if (client) options.ai.client = std::move(client);
  f.controller = std::make_unique<testing::LadderController>(f.fx.config, f.fx.logger, &f.venue, "martingale", options);
}

class UserExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.fx.config.set(keys::martingale_ai_max_pending_per_side, 3);
    f.start();
    f.submit(LadderFixture::long_plan(kLong));
    ASSERT_EQ(f.state().mode, "AI_PENDING_ACTIVE") << f.state().message;
    ASSERT_EQ(f.commands("martingale_ai_place").size(), 3u);
    f.advance(11.0);  // past the start grace
  }

  // The router's call for the martingale mode.
  void user_exit() {
    TradingEngine& engine = *f.controller;
    engine.safe_exit({"用户请求安全退出"});
    // An analysis would be due within the minute that follows.
    f.controller->update_state([this](RuntimeState& s) { s.next_analysis_at = f.now() + 30.0; });
  }

  // A minute of refresh ticks, 0.25 s apart.
  void a_minute_of_ticks() {
    for (int tick = 0; tick < 240; ++tick) {
      f.advance(0.25);
      f.controller->refresh();
    }
    f.controller->wait_for_workers();
  }

  void expect_trading_ended() {
    const RuntimeState s = f.state();
    EXPECT_FALSE(s.smart_enabled) << "the user switches trading on again";
    EXPECT_EQ(s.mode, "IDLE");
    EXPECT_TRUE(s.martingale_plan.is_null());
    EXPECT_EQ(s.recent_exit_event.value("status", ""), "EXIT_COMPLETED");
    EXPECT_EQ(f.fx.ai_client->call_count(), 0u);
    EXPECT_EQ(f.commands("martingale_ai_place").size(), 3u) << "no order after the exit";
    EXPECT_TRUE(f.mt5.service->ladder_items().empty());
    EXPECT_EQ(f.fx.sink->count("info", "Safe exit confirmed; smart trading switched off"), 1u);
  }

  LadderFixture f;
};

TEST_F(UserExitTest, TheExitClosesTheLadderAndSwitchesSmartTradingOffOnceConfirmed) {
  user_exit();
  EXPECT_EQ(f.state().mode, "WAITING_EXIT");
  EXPECT_TRUE(f.state().smart_enabled) << "the ladder stays managed while the exit waits";
  a_minute_of_ticks();
  EXPECT_FALSE(f.commands("martingale_ai_close_side").empty());
  expect_trading_ended();
  // The mark that made it the user's exit stays out of what the AI is shown.
  EXPECT_TRUE(f.state().recent_exit_event.value("user_requested", false));
  const std::optional<Json> context = f.controller->_recent_exit_context();
  ASSERT_TRUE(context);
  EXPECT_FALSE(context->contains("user_requested"));
}

TEST_F(UserExitTest, AnExitTheUserAskedBeforeARestartStillEndsTrading) {
  user_exit();
  rebuild(f);
  ASSERT_EQ(f.state().mode, "WAITING_EXIT");
  ASSERT_TRUE(f.state().smart_enabled);
  a_minute_of_ticks();
  expect_trading_ended();
}

TEST_F(UserExitTest, AMonitorPassThatFindsTheLadderEndedKeepsTheExitRequest) {
  user_exit();
  Json plan = f.plan();
  plan["sides"]["LONG"]["first_fill_deadline"] = f.now() - 1;  // the only side expires unfilled
  f.set_plan(plan);
  f.monitor();
  RuntimeState s = f.state();
  ASSERT_EQ(f.commands("martingale_ai_cancel").size(), 1u);
  EXPECT_TRUE(s.martingale_plan.is_null()) << "the ladder is over";
  EXPECT_EQ(s.mode, "WAITING_EXIT") << "but the user's exit request is kept";
  EXPECT_EQ(s.exit_reason, "用户请求安全退出");
  EXPECT_EQ(f.fx.sink->count("info", "the exit request is kept"), 1u);
  a_minute_of_ticks();
  expect_trading_ended();
}

TEST_F(UserExitTest, AnExitAnotherStepStartedBecomesTheUsersWhenTheUserAsksToo) {
  f.controller->request_safe_exit("浮亏达到高风险观察线", false, false);
  user_exit();
  a_minute_of_ticks();
  expect_trading_ended();
}

// A tick that finds the bridge offline waits for it without replacing the exit request.
TEST(UserExitBridge, AnOfflineBridgeKeepsTheExitRequest) {
  testing::ControllerFixture fx;
  fx.config.set(keys::martingale_execution_mode, "ai_pending");
  AccountState account = fx.account();
  account.positions = 1;
  account.martingale_ai["long_positions"] = 1;
  fx.venue.set_account(account);
  auto c = fx.make();
  c->refresh();
  c->update_state([](RuntimeState& s) { s.smart_enabled = true; });
  TradingEngine& engine = *c;
  engine.safe_exit({"用户请求安全退出"});
  account.online = false;
  fx.venue.set_account(account);
  c->refresh();
  EXPECT_EQ(c->state().mode, "WAITING_EXIT");
  EXPECT_EQ(c->state().exit_reason, "用户请求安全退出");
  c->wait_for_workers();
}

// ---- The exit lines count the ladder's own positions -----------------------------------------------

// The position-volume line of 0.1 lot beside the user's two manual positions of 0.10 lot, over a
// minute of ticks 2 s apart: with the ladder's own level below the line nothing starts and the
// ladder keeps its levels; with its own level at the line the exit starts once, closes the ladder
// and is not asked again while the user's positions stay open beside it.
TEST(ExitLines, TheUsersPositionsNeverStartOrRepeatTheLaddersExit) {
  struct Case {
    const char* name;
    double start_volume;
    bool exit;
  };
  for (const Case& c : {Case{"own level below the line", 0.01, false}, Case{"own level at the line", 0.1, true}}) {
    SCOPED_TRACE(c.name);
    LadderFixture f;
    f.fx.config.set(keys::martingale_ai_max_pending_per_side, 3);
    f.fx.config.set(keys::martingale_ai_start_volume, c.start_volume);
    f.fx.config.set(keys::max_single_position_volume_safe_exit, 0.1);
    f.fx.config.set(keys::high_drawdown_safe_exit, 1000.0);  // room for the 0.1 ladder
    f.fx.config.set(keys::martingale_ai_single_side_profit_target, 100.0);  // the filled level stays open
    f.fx.config.set(keys::ai4_enabled, false);
    f.start();
    f.submit(LadderFixture::long_plan(kLong));
    ASSERT_EQ(f.state().mode, "AI_PENDING_ACTIVE") << f.state().message;
    f.advance(11.0);
    f.mt5.service->fill_ladder("LONG", 1);
    f.mt5.service->set_user_positions({0.10, 0.10});
    f.mt5.service->settle();
    ASSERT_DOUBLE_EQ(f.venue.read_fresh_state().largest_position_volume, 0.10);

    for (int tick = 0; tick < 30; ++tick) {
      f.advance(2.0);
      f.controller->refresh();
    }
    f.controller->wait_for_workers();

    EXPECT_EQ(f.fx.sink->count("info", "Safe exit requested"), c.exit ? 1u : 0u);
    EXPECT_EQ(f.fx.sink->count("info", "最大单笔持仓达到安全观察线 0.1 手"), c.exit ? 1u : 0u);
    const AccountState account = f.venue.read_fresh_state();
    EXPECT_EQ(account.positions, c.exit ? 2 : 3) << "the user's two positions stay open";
    if (c.exit) {
      EXPECT_TRUE(f.mt5.service->ladder_items().empty());
      EXPECT_FALSE(f.state().exit_active());
      EXPECT_EQ(f.commands("martingale_ai_close_side").size(), 2u) << "one close of each side, once";
    } else {
      EXPECT_EQ(f.mt5.service->ladder_items().size(), 3u);
      ASSERT_TRUE(f.plan().is_object());
      EXPECT_EQ(f.plan()["sides"]["LONG"]["levels"].size(), 3u);
      EXPECT_TRUE(f.commands("martingale_ai_close_side").empty());
      EXPECT_TRUE(f.commands("martingale_ai_cancel").empty());
      EXPECT_EQ(f.state().mode, "AI_PENDING_ACTIVE") << f.state().message;
    }
  }
}

// Beside a manual 0.10 position of the user's, the ladder's levels of 0.05, 0.10 and 0.20 lot and
// two of its positions: what decides is the ladder's own largest position, whichever of its items
// stand. Its 0.10 and 0.20 positions, once the user closed its nearest 0.05 one by hand, reach the
// 0.2 line and its exit starts once; its first level and a filled continuation add of 0.05 each
// stay below the 0.1 line and nothing starts.
TEST(ExitLines, TheLaddersOwnLargestPositionDecidesWhicheverOfItsItemsStand) {
  struct Case {
    const char* name;
    double line;
    bool continuation_add;
    bool exit;
  };
  for (const Case& c : {Case{"its nearest position closed by hand", 0.2, false, true},
                        Case{"a continuation add filled beside its first level", 0.1, true, false}}) {
    SCOPED_TRACE(c.name);
    LadderFixture f;
    f.fx.config.set(keys::martingale_ai_max_pending_per_side, 3);
    f.fx.config.set(keys::martingale_ai_start_volume, 0.05);
    f.fx.config.set(keys::martingale_ai_volume_multiplier, 2.0);
    f.fx.config.set(keys::max_single_position_volume_safe_exit, c.line);
    f.fx.config.set(keys::high_drawdown_safe_exit, 1000.0);
    f.fx.config.set(keys::martingale_ai_single_side_profit_target, 10000.0);  // the filled levels stay open
    f.fx.config.set(keys::ai4_enabled, false);
    f.start();
    f.submit(LadderFixture::long_plan(kLong));
    ASSERT_EQ(f.state().mode, "AI_PENDING_ACTIVE") << f.state().message;
    ASSERT_EQ(f.plan()["sides"]["LONG"]["levels"][2]["volume"].get<double>(), 0.2);
    f.advance(11.0);
    if (c.continuation_add) {
      // The add went out nearer the quote than the first level, and both filled.
      Json plan = f.plan();
      plan["sides"]["LONG"]["continuation_orders"] =
          Json::array({Json{{"side", "LONG"}, {"entry_price", 2349.50}, {"volume", 0.05}, {"state", "ACKNOWLEDGED"}}});
      f.set_plan(plan);
      f.place_owned("LONG", 2349.50, 0.05);
      f.mt5.service->fill_ladder("LONG", 2);
    } else {
      f.mt5.service->fill_ladder("LONG", 3);
      std::int64_t nearest = 0;
      double nearest_price = 0.0;
      for (const auto& item : f.mt5.service->ladder_items()) {
        if (item.filled && item.price > nearest_price) {
          nearest_price = item.price;
          nearest = item.ticket;
        }
      }
      f.mt5.service->close_ladder_position(nearest);
    }
    f.mt5.service->set_user_positions({0.10});
    f.mt5.service->settle();
    ASSERT_EQ(f.venue.read_fresh_state().positions, 3) << "two of the ladder's and the user's";

    for (int tick = 0; tick < 30; ++tick) {
      f.advance(2.0);
      f.controller->refresh();
    }
    f.controller->wait_for_workers();

    EXPECT_EQ(f.fx.sink->count("info", "Safe exit requested"), c.exit ? 1u : 0u);
    const AccountState account = f.venue.read_fresh_state();
    EXPECT_EQ(account.positions, c.exit ? 1 : 3) << "the user's position stays open";
    if (c.exit) {
      EXPECT_EQ(f.fx.sink->count("info", "最大单笔持仓达到安全观察线 0.2 手"), 1u);
      EXPECT_TRUE(f.mt5.service->ladder_items().empty());
    } else {
      EXPECT_TRUE(f.commands("martingale_ai_close_side").empty());
      EXPECT_EQ(f.state().mode, "AI_PENDING_ACTIVE") << f.state().message;
    }
  }
}

// ---- Stop while an AI answer is on its way -------------------------------------------------------

// Blocks the scripted AI's answers until released (the answer "arrives" then).
struct HeldAnswers {
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false;
  bool released = false;

  void hold() {
    std::unique_lock lock(mutex);
    held = true;
    cv.notify_all();
    cv.wait(lock, [this] { return released; });
  }
  bool wait_until_held() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [this] { return held; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
};

class StopInFlightTest : public ::testing::Test {
 public:
  void SetUp() override {
    f.fx.config.set(keys::martingale_ai_max_pending_per_side, 3);
    const std::filesystem::path provider = testing::write_provider_file(f.fx.root, testing::fake_provider_settings(ai, "sk-test"));
    f.fx.config.set(keys::provider_config, Json(provider.string()));
  }

  // Rebuilds the controller (the provider file is read at construction), optionally on the real
  // provider client over the loopback fake, and starts smart trading with an analysis due.
  void start(bool loopback) {
    std::shared_ptr<AiClient> provider;
    if (loopback) {
      ProviderClientOptions client;
      client.data_root = f.fx.root;
      client.clock = &f.mt5.clock;
      client.backoff = &backoff;
      client.format_cache = &cache;
      client.sleeper = [](double) {};
      provider = std::make_shared<ProviderClient>(client);
    }
    rebuild(f, provider);
    f.start();
    f.controller->update_state([](RuntimeState& s) { s.next_analysis_at = 0.0; });
  }

  // Starts over the loopback provider, whose AI1 answer never comes, and waits for its request.
  void start_with_ai1_that_never_answers() {
    ai.answer(testing::FakeAiProvider::slow(ai.success(ai1()), std::chrono::minutes(10)));
    start(true);
    f.controller->refresh();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ai.requests().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ai.requests().size(), 1u);
  }

  static Json ai1() { return Json{{"trend_risk", 10}, {"martingale_environment", "safe"}}; }
  static Json ai2() {
    Json plan = LadderFixture::long_plan(kLong);
    plan["confidence"] = 80;
    plan["reason"] = "区间下沿";
    return plan;
  }

  LadderFixture f;
  testing::FakeAiProvider ai{testing::FakeAiFormat::kOpenAiChat};
  FailureBackoff backoff;
  FormatCache cache;
};

// The scripted answers, held until released: the analysis waits on its first one. `stop_first`
// stops the controller before the answer "arrives"; returns the orders placed after the release.
std::size_t run_with_held_answer(StopInFlightTest& t, bool stop_first, double* stop_took) {
  auto answers = std::make_shared<HeldAnswers>();
  t.f.fx.ai_client->enqueue_answer(StopInFlightTest::ai1());
  t.f.fx.ai_client->enqueue_answer(StopInFlightTest::ai2());
  t.f.fx.ai_client->set_on_call([answers](std::size_t) { answers->hold(); });
  t.start(false);
  const std::size_t placed_before = t.f.commands("martingale_ai_place").size();
  t.f.controller->refresh();  // starts the analysis, which waits for its first answer
  EXPECT_TRUE(answers->wait_until_held());
  if (stop_first) {
    // A change not yet saved: the stop writes it before it starts waiting for the analysis.
    t.f.controller->update_state([](RuntimeState& s) { s.consecutive_stop_losses = 2; });
    const std::filesystem::path file = t.f.controller->state_path();
    std::atomic<bool> returned{false};
    bool saved_while_waiting = false;
    const auto began = std::chrono::steady_clock::now();
    std::thread stopping([&] {
      t.f.controller->stop();
      returned = true;
    });
    while (!returned && !saved_while_waiting) {
      const auto record = try_read_json(file);
      saved_while_waiting = record && record->value("consecutive_stop_losses", 0) == 2 && !returned;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stopping.join();
    *stop_took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_TRUE(saved_while_waiting) << "the run state is on disk before the bounded wait ends";
  }
  answers->release();  // the answer arrives (after the stop: as if 30 s later)
  t.f.controller->wait_for_workers();
  for (int tick = 0; tick < 8; ++tick) {
    t.f.advance(0.25);
    t.f.controller->refresh();
  }
  t.f.controller->wait_for_workers();
  return t.f.commands("martingale_ai_place").size() - placed_before;
}

TEST_F(StopInFlightTest, WithoutAStopTheHeldAnswersPlaceTheLadder) {
  EXPECT_EQ(run_with_held_answer(*this, false, nullptr), 3u) << f.state().message;
}

TEST_F(StopInFlightTest, ALateAnswerAfterTheStopIsDroppedAndNothingIsSent) {
  double took = 0.0;
  EXPECT_EQ(run_with_held_answer(*this, true, &took), 0u);
  EXPECT_LT(took, 2.0 + 1.5) << "stop() waits at most its bound for the analysis";
  EXPECT_EQ(f.fx.sink->count("warning", "Martingale workers still running at stop"), 1u);
  EXPECT_TRUE(f.state().martingale_plan.is_null());
  EXPECT_EQ(f.fx.sink->count("info", "Martingale AI answer after the engine's stop dropped"), 1u);
  // Nothing starts again: no enable, no new worker.
  f.controller->enable_smart();
  f.controller->refresh();
  f.controller->wait_for_workers();
  EXPECT_EQ(f.fx.sink->count("info", "Smart trading not enabled: the engine was asked to stop"), 1u);
  EXPECT_EQ(f.fx.ai_client->call_count(), 1u);
  EXPECT_TRUE(f.commands("martingale_ai_place").empty());
}

// The loopback provider never answers: the stop ends the request in flight, so the worker is gone
// within the bound and nothing is sent or retried after it.
TEST_F(StopInFlightTest, ARequestThatNeverAnswersEndsWithTheStop) {
  testing::ScopedNoProxy no_proxy;
  ASSERT_NO_FATAL_FAILURE(start_with_ai1_that_never_answers());

  const auto began = std::chrono::steady_clock::now();
  f.controller->stop();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LT(took, 2.0 + 1.5);
  EXPECT_EQ(f.fx.sink->count("warning", "Martingale workers still running at stop"), 0u)
      << "the request in flight ended with the stop";
  f.controller->wait_for_workers();
  EXPECT_EQ(ai.requests().size(), 1u) << "no retry after the stop";
  EXPECT_TRUE(f.commands("martingale_ai_place").empty());
  EXPECT_EQ(f.fx.sink->count("info", "Martingale AI answer after the engine's stop dropped"), 1u);
}

// The quit asks every engine's stop before it waits for any: the ask alone ends the worker's
// request in flight and lets nothing retry.
TEST_F(StopInFlightTest, TheQuitsAskAloneEndsTheWorkersRequest) {
  testing::ScopedNoProxy no_proxy;
  ASSERT_NO_FATAL_FAILURE(start_with_ai1_that_never_answers());

  f.controller->request_stop();
  EXPECT_TRUE(f.controller->wait_for_workers_for(10.0)) << "the request in flight ended with the ask";
  EXPECT_EQ(ai.requests().size(), 1u) << "no retry after the ask";
  EXPECT_TRUE(f.commands("martingale_ai_place").empty());
  f.controller->stop();
}

// ---- The stop while a pass or a submission sends -------------------------------------------------

namespace stop_mid_send {

// Asks the controller's stop from a thread of its own, as the quit does, the first time `command`
// reaches the terminal, and holds the terminal's answer until the stop was asked.
class StopOnCommand {
 public:
  StopOnCommand(LadderFixture& f, const std::string& command) : f_(f) {
    f.mt5.service->on_command(command, [this](testing::FakeBridgeService&, const Json&, const Json&) {
      if (fired_.exchange(true)) return;
      stopper_ = std::thread([this] { f_.controller->stop(); });
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!f_.controller->stop_requested() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (on_fire) on_fire();
    });
  }
  ~StopOnCommand() { join(); }
  void join() {
    if (stopper_.joinable()) stopper_.join();
  }
  bool fired() const { return fired_; }
  std::function<void()> on_fire;

 private:
  LadderFixture& f_;
  std::atomic<bool> fired_{false};
  std::thread stopper_;
};

// The names of the commands the terminal received from the first one named `first` on.
std::vector<std::string> commands_from(const LadderFixture& f, const std::string& first) {
  std::vector<std::string> names;
  bool seen = false;
  for (const Json& command : f.commands()) {
    const std::string name = command.value("command", "");
    seen = seen || name == first;
    if (seen) names.push_back(name);
  }
  return names;
}

// The user's exit of a two-sided ladder closes LONG and then SHORT in one refresh pass, run on a
// plain thread as the window runs it; the quit's stop comes while the LONG close is on its way.
TEST(StopMidSend, AStopWhileThePassClosesTheTwoSidesSendsNothingMore) {
  LadderFixture f;
  f.fx.config.set(keys::martingale_ai_max_pending_per_side, 3);
  f.fx.config.set(keys::martingale_ai_direction_mode, "two_way");
  f.start();
  f.submit(testing::two_way_ladder_plan({2348.43, 2346.91, 2345.17}, {2352.12, 2353.68, 2355.61}));
  ASSERT_EQ(f.state().mode, "AI_PENDING_ACTIVE") << f.state().message;
  f.mt5.service->fill_ladder("LONG", 1);
  f.mt5.service->fill_ladder("SHORT", 1);
  f.advance(11.0);
  TradingEngine& engine = *f.controller;
  engine.safe_exit({"用户请求安全退出", false, true});

  StopOnCommand stop(f, "martingale_ai_close_side");
  std::thread window([&] {
    try {
      f.controller->refresh();
    } catch (const std::exception&) {
    }
  });
  window.join();
  stop.join();
  ASSERT_TRUE(stop.fired());
  // The window's next passes after the stop.
  for (int tick = 0; tick < 8; ++tick) {
    std::thread next([&] {
      f.advance(0.25);
      f.controller->refresh();
    });
    next.join();
  }
  EXPECT_EQ(commands_from(f, "martingale_ai_close_side"), std::vector<std::string>{"martingale_ai_close_side"})
      << "no command after the stop";
  const RuntimeState s = f.state();
  EXPECT_EQ(s.mode, "WAITING_EXIT") << "the exit stays saved for the next start";
  EXPECT_EQ(s.message, std::string(EXIT_SAVED_AT_STOP_MESSAGE) + "用户请求安全退出");
  const std::optional<Json> saved = try_read_json(f.controller->state_path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->value("mode", ""), "WAITING_EXIT");
}

// The quit's stop while the first level of a three-level ladder is on its way, answered or not:
// nothing more is sent, nothing is withdrawn, no safety lock; the level stays in the saved plan as a
// partly placed ladder, and the next start takes it up and manages it.
TEST(StopMidSend, AQuitWhileTheLadderIsPlacedKeepsWhatWentOutInTheSavedPlan) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "answer lost");
    LadderFixture f;
    f.fx.config.set(keys::martingale_ai_max_pending_per_side, 3);
    f.fx.set_active_mode("martingale");
    f.start();
    if (!answered) f.mt5.service->script(testing::AckScript::lost_answer().for_command("martingale_ai_place"));
    const std::filesystem::path file = f.controller->state_path();
    bool saved_before_answer = false;
    StopOnCommand stop(f, "martingale_ai_place");
    stop.on_fire = [&] {
      const auto record = try_read_json(file);
      saved_before_answer = record && loose::member(*record, "martingale_plan").is_object() &&
                            (*record)["martingale_plan"]["sides"]["LONG"]["levels"].size() == 1;
    };
    f.submit(LadderFixture::long_plan(kLong));
    stop.join();
    EXPECT_TRUE(saved_before_answer) << "the level is on file before its answer";
    EXPECT_EQ(commands_from(f, "martingale_ai_place"), std::vector<std::string>{"martingale_ai_place"});

    RuntimeState s = f.state();
    ASSERT_TRUE(s.martingale_plan.is_object()) << s.message;
    EXPECT_EQ(s.mode, "AI_PENDING_ACTIVE");
    EXPECT_TRUE(s.smart_enabled);
    EXPECT_EQ(s.martingale_plan["sides"]["LONG"]["levels"].size(), 1u);
    EXPECT_EQ(s.martingale_plan.value("partially_placed", false), true);
    EXPECT_FALSE(s.martingale_plan.contains(std::string(PLAN_SUBMISSION_MARK)));
    EXPECT_EQ(f.fx.sink->count("warning", "AI martingale pending plan rejected"), 0u);
    const std::optional<Json> saved = try_read_json(file);
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["martingale_plan"], s.martingale_plan);

    // The next start manages the placed level: its fill is watched and protected, nothing locks.
    rebuild(f);
    f.controller->update_state([](RuntimeState& r) { r.next_analysis_at = 4.0e9; });
    s = f.state();
    ASSERT_TRUE(s.martingale_plan.is_object());
    EXPECT_TRUE(s.smart_enabled);
    f.mt5.service->fill_ladder("LONG", 1);
    f.advance(11.0);
    f.controller->refresh();
    f.controller->wait_for_workers();
    s = f.state();
    EXPECT_NE(s.mode, "SAFETY_LOCK");
    ASSERT_TRUE(s.martingale_plan.is_object()) << s.message;
    EXPECT_EQ(s.martingale_plan["sides"]["LONG"].value("ever_filled", false), true) << s.message;
    EXPECT_TRUE(f.commands("martingale_ai_cancel").empty());
  }
}

// A submission whose second level is refused withdraws its LONG side, and the quit's stop comes
// while that cancel is on its way: the cancel is confirmed, the close of what filled is not sent.
// A level that filled before the cancel is still at the broker: it stays in the saved plan and the
// next start manages it. A side with nothing left leaves the plan.
TEST(StopMidSend, AStopDuringTheWithdrawalKeepsAFilledLevelInThePlan) {
  for (const bool filled : {true, false}) {
    SCOPED_TRACE(filled ? "first level filled" : "nothing filled");
    LadderFixture f;
    f.fx.config.set(keys::martingale_ai_max_pending_per_side, 3);
    f.fx.set_active_mode("martingale");
    f.start();
    std::atomic<int> places{0};
    f.mt5.service->on_command("martingale_ai_place", [&](testing::FakeBridgeService& service, const Json&, const Json&) {
      if (++places == 1 && filled) service.fill_ladder("LONG", 1);
    });
    f.mt5.service->script(testing::AckScript::accept().for_command("martingale_ai_place"));
    f.mt5.service->script(testing::AckScript::reject("价格无效").for_command("martingale_ai_place"));
    StopOnCommand stop(f, "martingale_ai_cancel");
    f.submit(LadderFixture::long_plan(kLong));
    stop.join();
    ASSERT_TRUE(stop.fired());
    EXPECT_EQ(commands_from(f, "martingale_ai_cancel"), std::vector<std::string>{"martingale_ai_cancel"})
        << "no command after the stop";

    RuntimeState s = f.state();
    EXPECT_NE(s.mode, "SAFETY_LOCK");
    if (!filled) {
      EXPECT_TRUE(s.martingale_plan.is_null()) << s.martingale_plan.dump();
      continue;
    }
    ASSERT_TRUE(s.martingale_plan.is_object()) << s.message;
    EXPECT_EQ(s.martingale_plan["sides"]["LONG"]["levels"].size(), 1u);
    EXPECT_EQ(s.martingale_plan.value("partially_placed", false), true);
    const std::optional<Json> saved = try_read_json(f.controller->state_path());
    ASSERT_TRUE(saved);
    EXPECT_EQ((*saved)["martingale_plan"], s.martingale_plan);

    rebuild(f);
    f.controller->update_state([](RuntimeState& r) { r.next_analysis_at = 4.0e9; });
    f.advance(11.0);
    f.controller->refresh();
    f.controller->wait_for_workers();
    s = f.state();
    EXPECT_NE(s.mode, "SAFETY_LOCK");
    ASSERT_TRUE(s.martingale_plan.is_object()) << s.message;
    EXPECT_EQ(s.martingale_plan["sides"]["LONG"].value("ever_filled", false), true) << s.message;
  }
}

}  // namespace stop_mid_send

// The user's safe exit ends an AI request on its way as the stop does: the loopback provider never
// answers, the request ends with the exit, and nothing is asked again or placed after it.
TEST_F(StopInFlightTest, TheUsersSafeExitEndsTheRequestOnItsWay) {
  testing::ScopedNoProxy no_proxy;
  ASSERT_NO_FATAL_FAILURE(start_with_ai1_that_never_answers());

  TradingEngine& engine = *f.controller;
  engine.safe_exit({"用户请求安全退出"});
  EXPECT_TRUE(f.controller->wait_for_workers_for(10.0)) << "the request in flight ended with the exit";
  for (int tick = 0; tick < 8; ++tick) {
    f.advance(0.25);
    f.controller->refresh();
  }
  f.controller->wait_for_workers();
  EXPECT_EQ(ai.requests().size(), 1u) << "no retry or direct route after the exit";
  EXPECT_TRUE(f.commands("martingale_ai_place").empty());
  EXPECT_FALSE(f.controller->stop_requested()) << "the engine itself was not stopped";
}

}  // namespace
}  // namespace brightloom::martingale

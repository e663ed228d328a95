// One hybrid analysis cycle on FakeMt5, a loopback text model and the recording executors: the
// short forms, the stops between the slow steps, the gates and the correction, the floor, the
// guard, the hand-off outcomes, the schedule, the error path, the role logs, the market symbol
// and scope checks, and a cycle running while other threads switch the engine.

#include "brightloom/hybrid/hybrid_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "brightloom/ai/provider_client.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/hybrid/hybrid_classifier.h"
#include "brightloom/hybrid/hybrid_cycle_internal.h"
#include "brightloom/hybrid/hybrid_router.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/runtime/scope.h"
#include "support/captured_log.h"
#include "support/fake_ai_provider.h"
#include "support/fake_bridge_service.h"
#include "support/fake_hybrid_executors.h"
#include "support/hybrid_fixtures.h"
#include "support/hybrid_plans.h"
#include "support/temp_dir.h"
#include "support/trader_engine.h"

namespace brightloom {
namespace {

using testing::AccountBuilder;
using testing::CapturedLog;
using testing::FakeAiFormat;
using testing::FakeAiProvider;
using testing::FakeHybridMartingaleExecutor;
using testing::FakeHybridTraderExecutor;
using testing::FakeMt5;
using testing::HybridFixture;
using testing::MartingaleSide;

constexpr const char* kKey = "sk-cycle-test-0123456789";
// Markers of the request bodies: the correction content, the AI2 content; AI1 is unrouted.
constexpr const char* kCorrection = "correction_instruction";
constexpr const char* kAi2 = "planning_constraints";

// Turns a Beijing wall time into epoch seconds, the unit in which analyze_once takes its time and
// reports next_analysis_at. Beijing is UTC+8, so the fixture's 09:34 on 2023-11-15 is 01:34 UTC
// the same day.
double beijing(int year, int month, int day, int hour, int minute = 0) {
  return epoch_seconds(from_beijing(year, month, day, hour, minute));
}

// An account whose bridge publishes both hybrid ownership blocks, `positions` hybrid ladder
// positions on the long side and nothing else.
AccountBuilder hybrid_account(std::int64_t positions = 0, const std::string& login = "51001") {
  // Only the long side receives the position count; the short side stays a default MartingaleSide.
  // A count of 0 therefore describes an account with no hybrid items, while both ownership blocks
  // are still published.
  MartingaleSide hybrid_long;
  hybrid_long.positions = positions;
  return AccountBuilder()
      .login(login)
      .quote(1999.13, 1999.23)
      .martingale_ai(testing::martingale_ai_block({}, {}, 1999.13, 1999.23, std::pair{hybrid_long, MartingaleSide{}}))
      .pure_ai(Json{{"positions", 0}, {"orders", 0}, {"hybrid", {{"positions", 0}, {"orders", 0}}}});
}

// The default AI1 answer: a calm range with no reversal risk given. It is only the model's
// opinion. Under the extreme-risk fixture the result's ai1 still reads EXTREME_RISK although this
// answer says RANGE.
Json ai1_range() {
  return {{"regime", "RANGE"},
          {"confidence", 68},
          {"one_way_risk", 25},
          {"trend_probability", 30},
          {"summary", "区间内双向轮动"},
          {"range_edge_breakout", {{"direction", "NONE"}, {"structure_confirmed", false}}}};
}

// A one-way LONG ladder below the range fixture's quote (1999.13 / 1999.23).
Json long_ladder(const std::string& execution = "MARTINGALE_SINGLE", double confidence = 75) {
  // Both levels, 1998.0 and 1997.0, lie under the bid of 1999.13, so they wait for a fall. The
  // default confidence of 75 gets past the frequency floor; the floor test passes 55 to fall below
  // it.
  return {{"execution", execution},
          {"direction", "LONG"},
          {"confidence", confidence},
          {"reason", "区间下沿分层承接"},
          {"expires_minutes", 10},
          {"plan", {{"entries", testing::ladder_levels("LONG", {1998.0, 1997.0})}}}};
}

// Starts from the one-way ladder and replaces its entries with two LONG levels under the bid and
// two SHORT levels, 2000.5 and 2001.5, over the ask of 1999.23. The direction has to become BOTH
// together with the entries, or the plan would contradict itself.
Json two_way_ladder() {
  Json answer = long_ladder("MARTINGALE_TWO_WAY");
  answer["direction"] = "BOTH";
  Json entries = testing::ladder_levels("LONG", {1998.0, 1997.0});
  for (const Json& level : testing::ladder_levels("SHORT", {2000.5, 2001.5})) entries.push_back(level);
  answer["plan"]["entries"] = entries;
  return answer;
}

// A trader plan of `entry_type` on the LONG side around `price`.
Json trader_plan(const std::string& entry_type, double entry, double stop, double take,
                 const std::string& kind = "", double confidence = 75) {
  Json answer = {{"execution", "TRADER"},
                 {"direction", "LONG"},
                 {"entry_type", entry_type},
                 {"confidence", confidence},
                 {"reason", "结构确认后入场"},
                 {"expires_minutes", 10},
                 {"plan", {{"entry_price", entry}, {"stop_price", stop}, {"take_profit_price", take}}}};
  // Without a kind the key is left out altogether, so the engine sees an answer that lacks
  // strategy_kind rather than one with an empty string.
  if (!kind.empty()) answer["strategy_kind"] = kind;
  return answer;
}

// The correction marker is looked for first, so a content that held both markers would count as
// the correction. A content with neither is AI1, which matches the fixture's use of the unrouted
// answer for AI1.
std::string role_of(const Json& content) {
  if (content.contains(kCorrection)) return "correction";
  if (content.contains(kAi2)) return "ai2";
  return "ai1";
}

// An engine on FakeMt5 at the range fixture's clock (Wednesday 09:34 Beijing), the recording
// executors and a loopback text model that answers AI1, AI2 and the correction by their bodies.
class CycleTest : public ::testing::Test {
 protected:
  // The clock and the provider file are in place before the engine is constructed on the same
  // root. Time constraints are off by default here, so a test about something else cannot be
  // filtered by the hour; the session tests switch them back on.
  CycleTest() {
    set_clock(range.now);
    testing::write_provider_file(root, testing::fake_provider_settings(ai, kKey));
    ai.set_unrouted(ai.success(ai1_range()));
    ai.route(kCorrection, ai.success(Json{{"execution", "WAIT"}, {"reason", "修正后等待"}}));
    ai.route(kAi2, ai.success(Json{{"execution", "WAIT"}, {"reason", "AI2等待"}}));
    config->set(keys::time_constraints_enabled, false);
    HybridEngineOptions options;
    options.clock = &mt5.clock;
    // The calendar and both delta hosts point at a loopback port, so these lookups never leave the
    // machine and a cycle has to run without their data.
    options.calendar_base_url = "http://127.0.0.1:1";
    options.delta_hosts.binance_base_urls = {"http://127.0.0.1:1"};
    options.delta_hosts.hyperliquid_base_url = "http://127.0.0.1:1";
    engine = std::make_unique<HybridEngine>(config, log.logger(), testing::shared_bridge(mt5), root, requester(),
                                            ladder, trader, options);
  }

  // The status is published after the clock has moved, so that the bridge's last status belongs to
  // the new time and not to the one before the jump.
  void set_clock(double at) {
    mt5.clock.set_wall(from_epoch_seconds(at));
    mt5.service->publish_status();
  }
  // Routing the same marker again is how a test changes the answer between two cycles, as the
  // two-way and floor tests do.
  void answer_ai2(const Json& answer) { ai.route(kAi2, ai.success(answer)); }
  void answer_correction(const Json& answer) { ai.route(kCorrection, ai.success(answer)); }
  // Counts over the whole life of the fixture, not per cycle. A test that loops over cases must
  // remember the count before its cycle and compare with that.
  std::size_t requests(const std::string& marker) const { return ai.bodies_with(marker).size(); }
  // AI1 requests carry no marker, so they are what is left after the other two roles: with 3
  // requests, 1 of them AI2 and 1 a correction, the result is 1.
  std::size_t ai1_requests() const { return ai.request_count() - requests(kAi2) - requests(kCorrection); }

  // Passes the fixture's own time as the time of the cycle, so schedule expectations can be
  // written as range.now plus a delay. Tests that run a second cycle at the same time call
  // enable() again before it.
  HybridCycleResult cycle(const HybridFixture& fixture) {
    return engine->analyze_once(fixture.market, std::nullopt, fixture.now, std::nullopt);
  }
  HybridCycleResult cycle() { return cycle(range); }
  HybridEngineState state() const { return engine->status(); }
  Json ai2() const { return engine->last_ai2(); }
  // Resolves the log root through the engine's current scope at the time of the call. After an
  // account change the same cycle id is therefore looked up under the new account.
  std::filesystem::path log_file(const std::string& role, const std::string& cycle_id) const {
    return engine->scope()->log_root() / role / (cycle_id + ".json");
  }

  // Stands between the engine and a real ProviderClient that talks to the loopback model. The hook
  // runs before the content is recorded and sent, so whatever a test does in it has happened by
  // the time the model answers. The lambda captures the fixture, which must outlive the engine.
  HybridRequester requester() {
    return [this](const ProviderRecord& record, std::string_view prompt, const Json& content,
                  const AiRequestOptions& options) {
      if (hook) hook(role_of(content));
      sent.push_back(content);
      ProviderClientOptions client;
      client.data_root = root;
      client.clock = &mt5.clock;
      // Retries do not really sleep, so a failing answer costs the test no waiting time.
      client.sleeper = [](double) {};
      client.logger = log.logger();
      // The client is built anew for each request, so the backoff and the format cache live in the
      // fixture; otherwise what one request learned would be lost to the next.
      client.backoff = &backoff;
      client.format_cache = &formats;
      // Keeps the engine's request options and overrides only the timeout, so that a loopback call
      // that hangs ends after 10 seconds.
      AiRequestOptions wire = options;
      wire.timeout_seconds = 10.0;
      return ProviderClient(std::move(client)).request_json(record, prompt, content, wire);
    };
  }

  // Members are initialised in the order of declaration, and several depend on earlier ones: xdg
  // and root on tmp, config and both executors on root. Moving tmp down would make them read an
  // unconstructed directory.
  testing::TempDir tmp;
  // Sends lookups under XDG_CONFIG_HOME into the temp directory, so the settings of the user who
  // runs the tests neither influence them nor get changed.
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  testing::ScopedNoProxy no_proxy;
  FakeAiProvider ai{FakeAiFormat::kOpenAiChat};
  HybridFixture range = testing::hybrid_range_ladder();
  FakeMt5 mt5{hybrid_account()};
  std::filesystem::path root = tmp.path() / "data";
  std::shared_ptr<Config> config = std::make_shared<Config>(Config::defaults(root));
  CapturedLog log;
  FailureBackoff backoff;
  FormatCache formats;
  // Runs on the cycle's thread before each AI request ("ai1", "ai2" or "correction").
  std::function<void(const std::string& role)> hook;
  std::vector<Json> sent;  // every request's content, oldest first
  std::shared_ptr<FakeHybridMartingaleExecutor> ladder = std::make_shared<FakeHybridMartingaleExecutor>(root);
  std::shared_ptr<FakeHybridTraderExecutor> trader = std::make_shared<FakeHybridTraderExecutor>(root);
  // Declared last and so destroyed first, while the clock, logger, hook and request list that its
  // requester refers to are still alive.
  std::unique_ptr<HybridEngine> engine;
};

// ---- Entry forms ------------------------------------------------------------------------------------

TEST_F(CycleTest, ADisabledEngineCallsNoAiAndTouchesNothing) {
  // state() returns a copy, so `before` keeps the mode from before the call. No enable() has run,
  // which is what makes this the switched-off case.
  const HybridEngineState before = state();
  const Json result = cycle().to_json();
  EXPECT_EQ(result["disabled"], true);
  EXPECT_EQ(result["message"], "混合模式未开启，不调用AI");
  EXPECT_EQ(result["next_analysis_at"], 0.0);
  EXPECT_EQ(ai.request_count(), 0u);
  EXPECT_EQ(state().mode, before.mode);
  EXPECT_TRUE(state().last_result.is_null());
}

// The second call is made from another thread and joined inside the first cycle's AI1 request. If
// it waited for the running cycle, neither could finish, so the test completing at all shows that
// a busy call returns at once.
TEST_F(CycleTest, ASecondCallDuringACycleIsBusyAtOnce) {
  engine->enable();
  Json busy;
  hook = [&](const std::string& role) {
    if (role != "ai1") return;
    std::thread second([&] { busy = engine->analyze_once(range.market, std::nullopt, range.now).to_json(); });
    second.join();
  };
  const HybridCycleResult first = cycle();
  EXPECT_TRUE(first.to_json().contains("cycle_id"));
  EXPECT_EQ(busy["busy"], true);
  EXPECT_EQ(busy["throttled"], true);
  EXPECT_EQ(busy["can_execute"], false);
  // The busy answer gives a retry time at least 60 seconds ahead, so a caller that follows
  // next_analysis_at does not hammer the engine while a cycle runs.
  EXPECT_GE(busy["next_analysis_at"].get<double>(), range.now + 60.0);
  EXPECT_EQ(ai1_requests(), 1u);  // the busy call asked nothing
}

// The second call comes 10 seconds after the first and before the scheduled time. The equal
// cycle_id shows that the stored result is handed back, and the AI1 count of 1 that no new
// analysis ran behind it.
TEST_F(CycleTest, AScheduledCycleIsThrottledWithTheStoredResult) {
  engine->enable();
  const Json first = cycle().to_json();
  const Json throttled = engine->analyze_once(range.market, std::nullopt, range.now + 10.0).to_json();
  EXPECT_EQ(throttled["throttled"], true);
  EXPECT_EQ(throttled["cycle_id"], first["cycle_id"]);
  EXPECT_EQ(throttled["frequency"], "medium");
  EXPECT_EQ(throttled["next_analysis_at"], state().next_analysis_at);
  EXPECT_EQ(ai1_requests(), 1u);
}

TEST_F(CycleTest, OutsideTheHoursTheCycleIsFilteredBeforeAnyAi) {
  config->set(keys::time_constraints_enabled, true);
  // Both the bridge clock and the time argument are set to 07:30, half an hour before the session
  // opens. The expected next analysis is the opening at 08:00 on the same day, not a fixed delay
  // from now.
  set_clock(beijing(2023, 11, 15, 7, 30));
  engine->enable();
  const Json result = engine->analyze_once(range.market, std::nullopt, beijing(2023, 11, 15, 7, 30)).to_json();
  EXPECT_EQ(result["filtered"], true);
  EXPECT_EQ(result["message"], "当前处于休市/时间过滤区间，不调用AI");
  EXPECT_EQ(result["next_analysis_at"], beijing(2023, 11, 15, 8));
  EXPECT_EQ(state().mode, "SESSION_WAIT");
  EXPECT_EQ(ai.request_count(), 0u);
}

// ---- Stops between the slow steps --------------------------------------------------------------------

TEST_F(CycleTest, DisableDuringAi1KeepsAi1AndAsksNoAi2) {
  engine->enable();
  // The disable is finished before the AI1 request goes out, yet the request is still answered. So
  // AI1's answer and its log are kept, and the stop takes effect at the check before AI2.
  hook = [&](const std::string& role) {
    if (role == "ai1") std::thread([&] { engine->disable(); }).join();
  };
  const Json result = cycle().to_json();
  EXPECT_EQ(result["disabled"], true);
  EXPECT_EQ(result["message"], "混合模式已关闭，本轮未继续调用AI或提交订单");
  EXPECT_EQ(requests(kAi2), 0u);
  EXPECT_EQ(state().mode, "IDLE");
  EXPECT_EQ(state().message, "混合模式已关闭");
  EXPECT_EQ(engine->last_ai1()["regime"], "RANGE");
  EXPECT_TRUE(state().last_result.is_null());
  // The AI1 log of the stopped cycle stands.
  const auto files = std::filesystem::directory_iterator(engine->scope()->log_root() / "ai1");
  // A default-constructed directory iterator is the end iterator, so inequality means that the
  // directory holds at least one entry. The file is not named by id here.
  EXPECT_NE(files, std::filesystem::directory_iterator());
}

TEST_F(CycleTest, AFailureAfterADisableLeavesTheSwitchedOffStateAlone) {
  engine->enable();
  // The model's answer is valid JSON but a list, which fails as a plan. Since the engine has been
  // disabled by then, the error may appear only in the returned result; writing it to the state
  // would put a retry mode and time over the IDLE state.
  ai.route(kAi2, ai.model_text("[\"not\", \"a plan\"]"));
  hook = [&](const std::string& role) {
    if (role == "ai2") std::thread([&] { engine->disable(); }).join();
  };
  const Json result = cycle().to_json();
  EXPECT_EQ(result["error"], "AI 服务返回格式无效，系统将在下一轮重试");
  EXPECT_EQ(state().mode, "IDLE");
  EXPECT_EQ(state().message, "混合模式已关闭");
  EXPECT_EQ(state().next_analysis_at, 0.0);
}

// The cycle starts at 23:59 and the hook moves the clock two minutes, to 00:01, while AI1 is
// asked. The time argument still says 23:59, so the check after AI1 must read the clock again.
// Wednesday night resumes on Thursday at 08:00; Friday night runs into the weekend and resumes on
// Monday the 20th at 08:00.
TEST_F(CycleTest, MidnightAfterAi1FiltersTheCycleUntilTheNextSession) {
  config->set(keys::time_constraints_enabled, true);
  struct Case {
    const char* name;
    double start;
    double next;
  } cases[] = {
      {"wednesday", beijing(2023, 11, 15, 23, 59), beijing(2023, 11, 16, 8)},
      {"friday, weekend lock", beijing(2023, 11, 17, 23, 59), beijing(2023, 11, 20, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_clock(c.start);
    engine->enable();
    hook = [&](const std::string& role) {
      if (role == "ai1") mt5.clock.advance(std::chrono::minutes(2));
    };
    const std::size_t ai2_before = requests(kAi2);
    const Json result = engine->analyze_once(range.market, std::nullopt, c.start).to_json();
    EXPECT_EQ(result["filtered"], true);
    EXPECT_EQ(result["message"], "AI1完成后进入时间过滤区间，本轮不继续调用AI2");
    EXPECT_EQ(result["next_analysis_at"], c.next);
    EXPECT_TRUE(result.contains("cycle_id"));
    EXPECT_EQ(state().mode, "SESSION_WAIT");
    EXPECT_EQ(state().next_analysis_at, c.next);
    EXPECT_EQ(requests(kAi2), ai2_before);
    EXPECT_TRUE(std::filesystem::exists(log_file("ai1", result["cycle_id"])));
    EXPECT_TRUE(engine->last_ai1().is_object());
  }
}

// ---- Gates, correction, floor and guard ---------------------------------------------------------------

TEST_F(CycleTest, ExtremeRiskWaitsWithoutACandidateAndTheGuardForbids) {
  engine->enable();
  // The model offers a complete LONG plan, with 3.0 at risk for 6.0 of profit. The WAIT below
  // therefore comes from the engine's handling of the regime and not from a hesitant model.
  answer_ai2(trader_plan("STOP", 2003.0, 2000.0, 2009.0));
  const HybridFixture extreme = testing::hybrid_extreme_risk();
  const Json result = cycle(extreme).to_json();
  EXPECT_EQ(result["regime"], "EXTREME_RISK");
  EXPECT_EQ(result["execution"], "WAIT");
  EXPECT_EQ(result["ai1"]["regime"], "EXTREME_RISK");
  // In other regimes a local candidate may replace a rejected answer. Here that must not happen,
  // or extreme risk would be traded by way of the fallback.
  EXPECT_NE(ai2()["_provider"], "local_protected_fallback");
  EXPECT_EQ(result["ai3"]["allow"], false);
  EXPECT_EQ(result["ai3"]["size_factor"], 0.0);
  EXPECT_EQ(result["ai3"]["reason"], "本轮没有需要提交的可执行计划");
  EXPECT_EQ(state().mode, "HYBRID_WAIT");
  EXPECT_EQ(ladder->requests().size() + trader->requests().size(), 0u);
}

TEST_F(CycleTest, TwoWayLaddersBecomeSingleWhenTheSettingForbidsThem) {
  config->set(keys::hybrid_allow_two_way_martingale, false);
  engine->enable();
  answer_ai2(two_way_ladder());
  cycle();
  EXPECT_EQ(ai2()["execution"], "MARTINGALE_SINGLE");
  // rfind with position 0 can match only at the start, so this is a prefix test: the setting's
  // explanation is put in front and the model's own reason follows it.
  EXPECT_EQ(ai2()["reason"].get<std::string>().rfind("设置不允许双边马丁；", 0), 0u) << ai2()["reason"];

  // A trader plan against the range's preferred ladder is corrected once; the corrected two-way
  // ladder meets the same setting.
  answer_ai2(trader_plan("LIMIT", 1998.5, 1996.0, 2003.0, "TRADER_PULLBACK"));
  answer_correction(two_way_ladder());
  engine->enable();
  cycle();
  // The count covers both cycles, so it also shows that the first one, where a ladder met a route
  // that prefers ladders, asked for no correction.
  EXPECT_EQ(requests(kCorrection), 1u);
  EXPECT_EQ(ai2()["route_correction_attempted"], true);
  EXPECT_EQ(ai2()["execution"], "MARTINGALE_SINGLE");
  EXPECT_EQ(ai2()["reason"].get<std::string>().rfind("设置不允许双边马丁；", 0), 0u) << ai2()["reason"];
}

// A stop while AI1 is thinking: stop() returns within its bound, and the answer that arrives
// afterwards starts no further AI request and hands nothing to either executor.
TEST_F(CycleTest, AStopWhileAiOneIsThinkingDropsTheAnswerAndHandsNothingOn) {
  // The first pass is the control: without a stop the same answers reach the ladder executor, so
  // silence in the second pass means something. The stopped case has to come last because the
  // engine cannot be enabled again after it.
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "not stopped");
    std::mutex mutex;
    std::condition_variable cv;
    bool held = false;
    bool released = false;
    // Holds the cycle's thread inside the AI1 request. `held` tells the test that the request has
    // been reached, and `released` lets it go on; both change under the mutex, so neither wake-up
    // can be missed.
    hook = [&](const std::string& role) {
      if (role != "ai1") return;
      std::unique_lock lock(mutex);
      held = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    };
    answer_ai2(two_way_ladder());
    engine->enable();
    const std::size_t ai2_before = requests(kAi2);
    std::thread thinking([&] { cycle(); });
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return held; }));
    }
    double took = 0.0;
    if (stopped) {
      const auto began = std::chrono::steady_clock::now();
      // The request is still blocked here, so stop() cannot succeed by waiting for the cycle to
      // end. It has to give up within STOP_WAIT_SECONDS; the check below allows 1.5 seconds more
      // for scheduling.
      engine->stop();
      took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    }
    {
      std::lock_guard lock(mutex);
      released = true;
      cv.notify_all();
    }
    thinking.join();
    // The hook refers to this pass's mutex, condition variable and flags. It is cleared once the
    // cycle's thread has been joined and before those locals go away.
    hook = nullptr;
    if (!stopped) {
      ASSERT_EQ(ladder->requests().size(), 1u) << "the same answers hand a ladder on without a stop";
      continue;
    }
    EXPECT_LT(took, HybridEngine::STOP_WAIT_SECONDS + 1.5);
    EXPECT_EQ(requests(kAi2), ai2_before) << "no AI request after the stop";
    // The one request counted here is from the control pass; the stopped pass must leave the
    // number unchanged.
    EXPECT_EQ(ladder->requests().size(), 1u) << "nothing new after the stop";
    EXPECT_TRUE(trader->requests().empty());
    EXPECT_TRUE(log.contains("Hybrid analysis after the engine's stop dropped"));
    EXPECT_FALSE(engine->is_enabled());
    engine->enable();
    EXPECT_FALSE(engine->is_enabled()) << "the stop is final";
  }
}

// The settlement of one correction on the range fixture's route, which prefers a ladder.
TEST(CyclePlanGates, ACorrectionReplacesTheAnswerOnlyWhenItClearsTheRoute) {
  const Config settings = Config::defaults(std::filesystem::temp_directory_path());
  const Json controls = detail::_controls(settings).to_json();
  const Json news = Json::object();
  const HybridFixture range = testing::hybrid_range_ladder();
  HybridClassifyOptions options;
  options.now = range.now;
  Json classification = classify_hybrid_regime(range.market, options);
  // The route is computed from the classification and then stored inside it. This has to come
  // before the gate inputs are built, since the gates find the preferred execution there.
  classification["strategy_route"] = build_hybrid_strategy_route(range.features, classification, Json(5));
  const Json ai1 = ai1_range();
  const detail::HybridGateInputs in{ai1, classification, range.features, news, controls, settings};

  const Json first = trader_plan("LIMIT", 1998.5, 1996.0, 2003.0, "TRADER_PULLBACK");
  // A pullback trader plan against a route that prefers a ladder. The conflict text must not be
  // empty, because the expected reasons below are built from it and would otherwise prove little.
  const std::string conflict = detail::_hybrid_route_conflict(first, "TRADER", in);
  ASSERT_NE(conflict, "");
  // The three WAIT cases start their reason with the first conflict and add why the correction did
  // not help; a correction that repeats the plan names the conflict twice. The ladder case checks
  // other fields, so its reason is left empty.
  struct Case {
    const char* name;
    std::optional<Json> correction;
    std::string execution;
    std::string reason;
  } cases[] = {
      {"no call once stopped", std::nullopt, "WAIT", conflict + "；混合模式已安全等待"},
      {"not an object", Json::array(), "WAIT", conflict + "；AI2修正返回无效，等待下一轮"},
      {"the same conflict", first, "WAIT", conflict + "；修正后仍冲突：" + conflict},
      {"a ladder", long_ladder(), "MARTINGALE_SINGLE", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The settlement edits the answer in place, so each case needs a fresh copy of the first
    // answer.
    Json answer = first;
    EXPECT_EQ(detail::_settle_hybrid_correction(answer, conflict, c.correction, in), c.execution);
    if (c.execution == "WAIT") {
      EXPECT_EQ(answer["reason"], c.reason);
      EXPECT_EQ(answer["entry_type"], "LIMIT");  // the first answer stays
    } else {
      EXPECT_EQ(answer["route_correction_attempted"], true);
      EXPECT_EQ(answer["direction"], "LONG");
      EXPECT_TRUE(answer.contains("martingale_risk_governor"));  // the gates ran on the correction
    }
  }
  // Repeats the case of the unchanged conflict to check that the second conflict is also kept in a
  // field of its own, apart from the reason text.
  Json answer = first;
  detail::_settle_hybrid_correction(answer, conflict, first, in);
  EXPECT_EQ(answer["route_correction_conflict"], conflict);
}

TEST_F(CycleTest, TheFrequencyFloorSparesOnlyAProtectedCandidate) {
  engine->enable();
  answer_ai2(long_ladder("MARTINGALE_SINGLE", 55));
  cycle();
  EXPECT_EQ(ai2()["execution"], "WAIT");
  EXPECT_EQ(ai2()["reason"].get<std::string>().rfind("当前频率要求的信心度门槛未达到；", 0), 0u) << ai2()["reason"];
  EXPECT_TRUE(ladder->requests().empty());

  // Same ladder and same confidence of 55; only _provider and candidate_id are added. That is
  // enough for the floor to leave the plan alone. The single ladder request counted at the end
  // belongs to this cycle, as the first handed on none.
  Json chosen = long_ladder("MARTINGALE_SINGLE", 55);
  chosen["_provider"] = "qorv";
  chosen["candidate_id"] = "ladder-long-1";
  answer_ai2(chosen);
  engine->enable();
  cycle();
  EXPECT_EQ(ai2()["execution"], "MARTINGALE_SINGLE");
  EXPECT_EQ(ladder->requests().size(), 1u);
}

// The gate chain on real classifications of the range and trend fixtures.
TEST(CyclePlanGates, MarketEntriesNeedEvidenceByRegime) {
  const Config settings = Config::defaults(std::filesystem::temp_directory_path());
  const Json controls = detail::_controls(settings).to_json();
  const Json news = Json::object();
  struct Case {
    const char* name;
    HybridFixture fixture;
    std::string prefix;
  } cases[] = {
      {"range", testing::hybrid_range_ladder(), "震荡区市价入场必须有候选区确认或已发布事件确认；"},
      {"trend", testing::hybrid_trend_breakout(), "趋势状态需要突破单或结构回撤Limit计划；"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HybridClassifyOptions options;
    options.now = c.fixture.now;
    Json classification = classify_hybrid_regime(c.fixture.market, options);
    classification["strategy_route"] = build_hybrid_strategy_route(c.fixture.features, classification, Json(5));
    // The same range answer from AI1 is used for the trend fixture too, so the different refusal
    // texts come from the classification and its route, not from AI1.
    const Json ai1 = ai1_range();
    // For the range fixture the middle of 1999.13 and 1999.23 is 1999.18, which gives a stop at
    // 1996.18 and a target at 2005.18. The plan's geometry is sound, and its CANDIDATE_ZONE_MARKET
    // label alone does not count as evidence.
    const double mid = (c.fixture.market.bid() + c.fixture.market.ask()) / 2.0;
    Json answer = trader_plan("MARKET", mid, mid - 3.0, mid + 6.0, "CANDIDATE_ZONE_MARKET");
    const detail::HybridGateInputs in{ai1, classification, c.fixture.features, news, controls, settings};
    EXPECT_EQ(detail::_apply_hybrid_plan_gates(answer, "TRADER", in), "WAIT");
    EXPECT_EQ(answer["reason"], c.prefix + "结构确认后入场");
  }
}

TEST(CyclePlanGates, TheGuardNamesTheFirstReasonItCannotAllow) {
  const HybridFixture range = testing::hybrid_range_ladder();
  HybridClassifyOptions options;
  options.now = range.now;
  Json classification = classify_hybrid_regime(range.market, options);
  classification["strategy_route"] = build_hybrid_strategy_route(range.features, classification, Json(5));
  Json both_sides = long_ladder();
  // Adds a SHORT level while the execution still says MARTINGALE_SINGLE, which is the
  // contradiction the guard has to catch.
  both_sides["plan"]["entries"].push_back(Json{{"side", "SHORT"}, {"entry_price", 2001.0}});
  struct Case {
    const char* name;
    Json answer;
    bool executable;
    double equity;
    bool allow;
    std::string reason;
  } cases[] = {
      {"passes", long_ladder(), true, 1000.0, true, "确定性前置校验通过，执行器将按最新MT5状态继续复核"},
      {"nothing to submit", Json{{"execution", "WAIT"}}, false, 1000.0, false, "本轮没有需要提交的可执行计划"},
      {"no equity", long_ladder(), true, 0.0, false, "MT5账户净值不可用，确定性执行校验未通过"},
      {"a one-way ladder on both sides", both_sides, true, 1000.0, false,
       "单向马丁计划不能同时包含LONG和SHORT层级；执行层不会提交"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json guard = detail::_hybrid_execution_guard(c.answer, loose::text(c.answer["execution"]), c.executable,
                                                       classification, c.equity, "2023-11-15T01:34:05+00:00");
    EXPECT_EQ(guard["allow"], c.allow);
    // The size factor is all or nothing: 1.0 when the guard allows the plan, 0.0 when it refuses.
    // The guard never scales a plan down in these cases.
    EXPECT_EQ(guard["size_factor"], c.allow ? 1.0 : 0.0);
    EXPECT_EQ(guard["reason"], c.reason);
    EXPECT_EQ(guard["model_called"], false);
    // Only the contradictory ladder yields an entry in risk_reasons. A missing plan or missing
    // equity is refused too, but with an empty list, so a reader of the guard must look at allow
    // and reason and not at this list alone.
    EXPECT_EQ(guard["risk_reasons"].size(), c.reason.find("执行层不会提交") != std::string::npos ? 1u : 0u);
  }
}

// Malformed counts are cleaned and not rejected: -2 becomes 0, the text "3" becomes 3, "x" becomes
// 0, and a trader_position that is a number becomes an empty object. The 3 orders that remain are
// enough for has_activity.
TEST(CyclePlanGates, TheActivitySentToTheAisCountsOnlyWholePositiveItems) {
  const Json activity = detail::_active_hybrid_activity(
      Json{{"available", true}, {"positions", -2}, {"orders", "3"}, {"martingale_orders", "x"}, {"trader_position", 5}});
  EXPECT_EQ(activity["positions"], 0);
  EXPECT_EQ(activity["orders"], 3);
  EXPECT_EQ(activity["martingale_orders"], 0);
  EXPECT_EQ(activity["trader_position"], Json::object());
  EXPECT_EQ(activity["has_activity"], true);
  EXPECT_EQ(activity["source"], "fresh_mt5_hybrid_ownership_snapshot");

  // A reason of a single space counts as blank and is filled from the route. Only the first three
  // of the four route reasons are used, which keeps the text short.
  Json wait = {{"execution", "WAIT"}, {"reason", " "}};
  detail::_explain_blank_wait(wait, "WAIT", Json{{"reasons", {"甲", "乙", "丙", "丁"}}});
  EXPECT_EQ(wait["reason"], "确定性策略路由当前等待：甲；乙；丙");
  // The assignment yields `wait` itself, so the function edits the freshly reset object. With no
  // reasons in the route, a general text about insufficient data takes their place.
  detail::_explain_blank_wait(wait = Json{{"execution", "WAIT"}}, "WAIT", Json::object());
  EXPECT_EQ(wait["reason"], "确定性策略路由当前等待：数据或机会证据不足");
}

TEST_F(CycleTest, ARangeMarketPlanWithoutEvidenceFallsBackToALocalCandidate) {
  engine->enable();
  // A market plan at the mid price, 1999.18, which the range gate turns into WAIT for lack of
  // evidence. That WAIT is what opens the way for the local candidate checked below.
  const double mid = (range.market.bid() + range.market.ask()) / 2.0;
  answer_ai2(trader_plan("MARKET", mid, mid - 3.0, mid + 6.0, "CANDIDATE_ZONE_MARKET"));
  const Json result = cycle().to_json();
  EXPECT_EQ(requests(kCorrection), 0u);  // a WAIT has no route conflict
  EXPECT_EQ(ai2()["_provider"], "local_protected_fallback");
  EXPECT_EQ(ai2()["local_candidate_fallback"], true);
  // The test does not fix which execution the candidate carries, only that the result reports the
  // one from the replaced AI2 answer and not the rejected plan.
  EXPECT_EQ(result["execution"], ai2()["execution"]);
}

// ---- Hand-off --------------------------------------------------------------------------------------

TEST_F(CycleTest, AnAllowedLadderIsHandedOffAndScheduled) {
  engine->enable();
  answer_ai2(long_ladder());
  const Json result = cycle().to_json();
  ASSERT_EQ(ladder->requests().size(), 1u);
  EXPECT_EQ(result["ai3"]["allow"], true);
  EXPECT_EQ(result["ai3"]["reason"], "确定性前置校验通过，执行器将按最新MT5状态继续复核");
  EXPECT_EQ(result["ai3"]["review_type"], "deterministic_execution_guard");
  EXPECT_EQ(result["can_execute"], true);
  EXPECT_EQ(result["executed"], true);
  EXPECT_EQ(result["primary_execution"], "MARTINGALE_SINGLE");
  EXPECT_EQ(result["plan_results"].size(), 1u);
  EXPECT_EQ(state().mode, "HYBRID_EXECUTING");
  EXPECT_EQ(state().message, "混合模式本轮已提交1/1项受保护计划");
  EXPECT_EQ(result["next_analysis_at"], range.now + 300.0);  // medium RANGE
  EXPECT_EQ(result["frequency"], "medium");
  EXPECT_EQ(state().runtime.strategy_next_wakeup, range.now + 300.0);
  // The stored result equals the returned one in full, which matters because a throttled call
  // later hands out the stored copy.
  EXPECT_EQ(state().last_result, result);
  EXPECT_EQ(state().runtime.execution, "MARTINGALE_SINGLE");
  EXPECT_TRUE(state().price_alert.is_null());
}

// The executor refuses the plan in both cases; what differs is whether the account already holds
// hybrid items. With one position the cycle counts as managing it and the old failure is cleared.
// On a flat account the refusal becomes the engine's failed state and a failure text remains.
TEST_F(CycleTest, NothingSubmittedBesideHybridItemsIsManagementNotFailure) {
  struct Case {
    const char* name;
    std::int64_t positions;
    std::string mode;
    std::string message;
    bool failure_kept;
  } cases[] = {
      {"with a hybrid position", 1, "HYBRID_EXECUTING", "已有混合模式计划：持仓1，挂单0；本轮不重复挂单，正在管理", false},
      {"flat", 0, "HYBRID_EXECUTION_FAILED", "混合模式本轮计划未提交：执行层拒绝本轮计划，系统将在下一轮重新分析", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mt5.service->set_account(hybrid_account(c.positions));
    // Plants a failure from an earlier round, so the test can tell a state that was actively
    // cleared from one that never held a failure.
    engine->update_state([](HybridEngineState& s) { s.last_execution_failure = "上一轮失败"; });
    engine->enable();
    answer_ai2(long_ladder());
    ladder->refuse_next("scripted refusal");
    const Json result = cycle().to_json();
    EXPECT_EQ(result["executed"], false);
    // The executor's own words, "scripted refusal", do not appear; the result carries a fixed text
    // for the user.
    EXPECT_EQ(result["execution_error"], "执行层拒绝本轮计划，系统将在下一轮重新分析");
    EXPECT_EQ(state().mode, c.mode);
    EXPECT_EQ(state().message, c.message);
    EXPECT_EQ(state().last_execution_failure.empty(), !c.failure_kept);
  }
}

TEST_F(CycleTest, AnalysisOnlyIsReadAgainAtTheHandOff) {
  engine->enable();
  answer_ai2(long_ladder());
  // Analysis-only is switched on during the AI2 request, after the cycle began in trading mode. A
  // value read once at the start would still submit the ladder. The result then lacks the
  // `executed` key altogether, which differs from an `executed` of false.
  hook = [&](const std::string& role) {
    if (role == "ai2") std::thread([&] { engine->set_analysis_only(true); }).join();
  };
  const Json result = cycle().to_json();
  EXPECT_TRUE(ladder->requests().empty());
  EXPECT_FALSE(result.contains("executed"));
  EXPECT_EQ(state().mode, "HYBRID_ANALYSIS_ONLY");
  EXPECT_EQ(state().message, "混合模式分析完成：RANGE / MARTINGALE_SINGLE；当前仅分析，不下单");
}

TEST_F(CycleTest, ASymbolChangedDuringTheCycleCallsNoExecutor) {
  engine->enable();
  answer_ai2(long_ladder());
  // The plan was made for XAUUSDc, and the setting becomes XAUUSD before the hand-off. Even this
  // near match counts as another symbol, and the refusal is reported as one plan result without
  // reaching the executor.
  hook = [&](const std::string& role) {
    if (role == "ai2") config->set(keys::trading_symbol, "XAUUSD");
  };
  const Json result = cycle().to_json();
  EXPECT_TRUE(ladder->requests().empty());
  ASSERT_EQ(result["plan_results"].size(), 1u);
  EXPECT_EQ(result["plan_results"][0]["message"], "计划品种与设置品种不一致，未提交计划");
}

// ---- Schedule ---------------------------------------------------------------------------------------

TEST_F(CycleTest, AnAi2WaitReplacesTheScheduleUnlessTheCadenceIsContinuous) {
  // The answer asks for 30 minutes, which is 1800 seconds. On the medium cadence this replaces the
  // regular delay; on the continuous one the cadence wins.
  struct Case {
    const char* frequency;
    double delay;
  } cases[] = {{"medium", 1800.0}, {"continuous", 60.0}};  // continuous: its 60 s policy delay
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frequency);
    config->set(keys::hybrid_trade_frequency, c.frequency);
    engine->enable();
    answer_ai2(Json{{"execution", "WAIT"}, {"reason", "等待回踩"}, {"wait_minutes", 30}});
    // Under extreme risk no local candidate replaces the waiting answer.
    const Json result = cycle(testing::hybrid_extreme_risk()).to_json();
    EXPECT_EQ(result["execution"], "WAIT") << ai2().dump();
    EXPECT_EQ(result["next_analysis_at"], range.now + c.delay);
  }
}

// ---- Error path and role logs -----------------------------------------------------------------------

TEST_F(CycleTest, AnAi1ListIsAnErrorResultWrittenUnderErrors) {
  engine->enable();
  // A JSON list parses well but is not an AI1 object. The failure must end the cycle before AI2,
  // and the same record must reach the caller, the state and the file under errors.
  ai.set_unrouted(ai.model_text("[1, 2, 3]"));
  const HybridCycleResult result = cycle();
  const Json record = result.to_json();
  EXPECT_EQ(record["error"], "AI 服务返回格式无效，系统将在下一轮重试");
  EXPECT_EQ(record["execution"], "WAIT");
  EXPECT_EQ(state().mode, "HYBRID_AI_SERVICE_WAIT");
  EXPECT_EQ(state().message, record["error"]);
  EXPECT_EQ(state().last_result, record);
  EXPECT_EQ(state().runtime.execution, "WAIT");
  EXPECT_EQ(state().runtime.last_reason, record["error"]);
  EXPECT_EQ(read_json_object(log_file("errors", record["cycle_id"])), record);
  EXPECT_EQ(requests(kAi2), 0u);
}

TEST_F(CycleTest, EachRoleLogCarriesItsInputs) {
  engine->enable();
  answer_ai2(long_ladder());
  const Json result = cycle().to_json();
  const std::string id = result["cycle_id"];
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  const struct {
    // Each later role logs the outputs of the stages before it, so one file is enough to see what
    // a decision rested on. The keys are compared in order, so Json has to keep the order of
    // insertion: sorted keys would put ai1 before classifier.
    const char* role;
    std::vector<std::string> inputs;
    const char* output;
  } logs[] = {{"ai1", {"classifier"}, "ai1"}, {"ai2", {"classifier", "ai1"}, "ai2"}, {"ai3", {"classifier", "ai1", "ai2"}, "ai3"}};
  for (const auto& log : logs) {
    SCOPED_TRACE(log.role);
    const Json record = read_json_object(log_file(log.role, id));
    EXPECT_EQ(record["cycle_id"], id);
    std::vector<std::string> keys;
    for (const auto& item : record["input"].items()) keys.push_back(item.key());
    EXPECT_EQ(keys, log.inputs);
    EXPECT_EQ(record["output"], result[log.output]);
  }
  // AI2 saw AI1, the route and the executor feedback; AI1 saw no feedback.
  const Json ai2_body = ai.bodies_with(kAi2).front();
  EXPECT_NE(ai2_body.dump().find("recent_execution_feedback"), std::string::npos);
  EXPECT_EQ(ai.bodies().front().dump().find("recent_execution_feedback"), std::string::npos);
}

TEST_F(CycleTest, LaterRequestsCarryTheRouteThatAi1Shaped) {
  // AI1's reversal risk reshapes the range's route; AI2 and the correction must not see the first
  // route inside the classifier beside the second.
  Json reversal = ai1_range();
  reversal["reversal_risk"] = 75;
  ai.set_unrouted(ai.success(reversal));
  answer_ai2(trader_plan("LIMIT", 1998.5, 1996.0, 2003.0, "TRADER_PULLBACK"));
  engine->enable();
  cycle();
  // The first content is AI1's, and at least AI2's has to follow, or the loop below would have
  // nothing to check.
  ASSERT_GE(sent.size(), 2u);
  const Json first_route = sent[0]["deterministic_classifier"]["strategy_route"];
  for (std::size_t i = 1; i < sent.size(); ++i) {
    SCOPED_TRACE(role_of(sent[i]));
    EXPECT_EQ(sent[i]["deterministic_classifier"]["strategy_route"], sent[i]["strategy_route"]);
  }
  // Protects the test itself: if AI1's reversal risk stopped changing the route, the comparisons
  // above would pass even with the old route left in the classifier.
  EXPECT_NE(sent[1]["strategy_route"], first_route) << "the fixture no longer reshapes the route";
}

// ---- Market symbol and scope ------------------------------------------------------------------------

TEST_F(CycleTest, AnotherSymbolsMarketIsRefusedBeforeAnyAiCall) {
  engine->enable();
  HybridFixture other = range;
  // Changes only the symbol, so the refusal cannot come from other market data. Passed in
  // directly, the wrong market makes the call throw; the catch below pins the message.
  other.market.fields()["symbol"] = "EURUSD";
  try {
    cycle(other);
    ADD_FAILURE() << "no refusal";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "MT5桥接返回的行情不是设置品种XAUUSDc，本轮不分析");
  }
  EXPECT_EQ(ai.request_count(), 0u);
  EXPECT_TRUE(state().last_result.is_null());
  EXPECT_FALSE(std::filesystem::exists(engine->scope()->log_root() / "ai1"));

  // Read from the bridge, the refusal shows as the bridge line and the next cycle waits its turn.
  testing::FakeMarket eurusd;
  eurusd.symbol = "EURUSD";
  mt5.service->publish_market(eurusd);
  // On this path the engine fetches the market itself, so there is no caller to receive the
  // exception. It becomes a waiting state with a later analysis time, and last_result stays null.
  const HybridEngineState after = engine->refresh();
  EXPECT_EQ(after.mode, "HYBRID_AI_SERVICE_WAIT");
  EXPECT_EQ(after.message, "MT5 桥接状态暂不可用，系统将在下一轮重试");
  EXPECT_GT(after.next_analysis_at, range.now);
  EXPECT_EQ(ai.request_count(), 0u);
  EXPECT_TRUE(after.last_result.is_null());

  // The same symbol in another case is this symbol.
  engine->enable();
  // Case and surrounding spaces are ignored when symbols are compared, so this matches XAUUSDc and
  // the cycle goes on to AI1.
  other.market.fields()["symbol"] = " xauusdc ";
  cycle(other);
  EXPECT_EQ(ai1_requests(), 1u);
}

TEST_F(CycleTest, AnotherAccountOnlineRebindsTheScope) {
  engine->enable();
  cycle();
  // The first account is saved before the bridge reports login 62002, because the scope is
  // replaced during the next cycle. The log check at the end then resolves under the new account.
  const std::string first = engine->scope()->account();
  mt5.service->set_account(hybrid_account(0, "62002"));
  engine->enable();
  const Json result = cycle().to_json();
  const std::string second = engine->scope()->account();
  EXPECT_NE(first, second);
  EXPECT_NE(second.find("62002"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(log_file("ai1", result["cycle_id"])));
}

// ---- Threads ----------------------------------------------------------------------------------------

TEST_F(CycleTest, CyclesRunWhileOtherThreadsSwitchTheEngine) {
  answer_ai2(long_ladder());
  engine->enable();
  // Tells the helper threads to stop. They spin without pausing, so that switches and reads fall
  // at as many points of a cycle as possible.
  std::atomic<bool> done{false};
  std::vector<std::thread> others;
  others.emplace_back([&] {
    while (!done) {
      engine->disable();
      engine->enable();
    }
  });
  // Flips the flag on each turn, so the hand-off may see either value.
  others.emplace_back([&] {
    bool on = false;
    while (!done) engine->set_analysis_only(on = !on);
  });
  // Dumping the JSON walks through all of it, so a copy that still shared data with the running
  // cycle would be likely to show itself here.
  others.emplace_back([&] {
    while (!done) {
      const HybridEngineState copy = engine->status();
      (void)copy.last_result.dump();
      (void)engine->last_ai2().dump();
    }
  });
  for (int i = 0; i < 6; ++i) {
    // Clears the schedule before each round; otherwise the rounds, which lie one second apart,
    // could be answered from the stored result without running a cycle.
    engine->update_state([](HybridEngineState& s) { s.next_analysis_at = 0.0; });
    const Json result = engine->analyze_once(range.market, std::nullopt, range.now + i).to_json();
    // Which form comes back depends on timing: a round may complete, be stopped or find the engine
    // switched off. The test therefore asks only for a well-formed object.
    EXPECT_TRUE(result.is_object());
  }
  done = true;
  // The threads use the engine and locals of this test by reference, so they have to be joined
  // before the final state is read and before any of it is destroyed.
  for (std::thread& thread : others) thread.join();
  const HybridEngineState last = engine->status();
  // Stopped cycles store nothing, so the last result may still be null. If there is one, it must
  // come from a cycle that got its id.
  EXPECT_TRUE(last.last_result.is_null() || last.last_result.contains("cycle_id"));
}

}  // namespace
}  // namespace brightloom

/*
 * Drives the controller's analysis from AI answers and market data to the resulting decision,
 * retry time and journal record. The first tests call the pure functions that read risk out of AI
 * JSON. The cycle tests set a fake venue and clock, queue the AI1 answer before the AI2 answer,
 * run a cycle directly or through refresh, and then inspect the runtime state and the counters of
 * a Controller subclass. The cadence tests add stored cycle rows, which decide whether a soft
 * pause may be promoted. State written by background workers has to be read after those workers
 * finish.
 */
#include "brightloom/martingale/controller_analysis.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/martingale/controller.h"
#include "support/controller_fixture.h"
#include "support/fake_ai_provider.h"
#include "support/fake_binance_public.h"
#include "support/fake_http_server.h"

namespace brightloom::martingale {
namespace {

TEST(AnalysisReadings, NormalizesProbabilities) {
  // Values up to 1 are read as fractions and multiplied by 100, so 0.62 becomes 62 and 1 means
  // certainty, not one percent. Larger values are already percentages and are clamped to 0..100,
  // while text, NaN and null count as 0.
  const std::vector<std::pair<Json, double>> cases = {
      {0.62, 62.0}, {1, 100.0}, {"n/a", 0.0}, {std::numeric_limits<double>::quiet_NaN(), 0.0},
      {150, 100.0}, {-5, 0.0},  {45, 45.0},   {nullptr, 0.0}};
  for (const auto& [value, expected] : cases)
    EXPECT_DOUBLE_EQ(_normalize_probability(value), expected) << value.dump();
}

TEST(AnalysisReadings, CountsOnlyRisesOfThreePointsAboveThirtyFive) {
  std::int64_t count = 0;
  double previous = 0.0;
  std::vector<std::int64_t> counts;
  // The step from 30 to 40 does not count even though it is ten points and ends above 35, so the
  // earlier reading matters too. 40 to 44 gives the first count and 44 to 50 the second.
  for (double p : {30.0, 40.0, 44.0, 50.0}) {
    count = next_large_trend_rising_count(p, previous, count);
    previous = p;
    counts.push_back(count);
  }
  EXPECT_EQ(counts, (std::vector<std::int64_t>{0, 0, 1, 2}));
  // A fall or a flat reading resets the count to 0, whereas a rise of one point is too small to
  // add to it but keeps the 2 already reached.
  EXPECT_EQ(next_large_trend_rising_count(40.0, 50.0, 2), 0);
  EXPECT_EQ(next_large_trend_rising_count(51.0, 50.0, 2), 2);
  EXPECT_EQ(next_large_trend_rising_count(50.0, 50.0, 2), 0);
}

TEST(AnalysisReadings, DirectionalLabelVetoesALadderOnlyWithConfirmedRisk) {
  // The label carries spaces and capitals on purpose, since it must be trimmed and lowercased
  // before matching. With a risk of 50 and a sustained trend of 40 it is not enough to stop a
  // ladder, but the stricter EA rule vetoes on it.
  const Json channel = {{"cycle_position", " Micro_Channel "},
                        {"trend_risk", 50},
                        {"scenario_probabilities", {{"sustained_trend_probability", 40}}}};
  EXPECT_FALSE(_martingale_ai1_one_way_veto(channel).explicit_one_way);
  EXPECT_TRUE(_martingale_ai1_ea_veto(channel).explicit_one_way);
  Json risky = channel;
  // Given as a fraction, so this also shows that the risk is normalised to 65 before it is
  // compared.
  risky["trend_risk"] = 0.65;
  const OneWayVeto veto = _martingale_ai1_one_way_veto(risky);
  EXPECT_TRUE(veto.explicit_one_way);
  EXPECT_DOUBLE_EQ(veto.trend_risk, 65.0);
  // An unsafe environment vetoes by itself, with no probability present.
  EXPECT_TRUE(_martingale_ai1_one_way_veto(Json{{"martingale_environment", "UNSAFE"}}).explicit_one_way);
  // Here the label sits in the nested assessment and the sustained probability of 60 confirms it,
  // although no trend risk is given.
  EXPECT_TRUE(_martingale_ai1_one_way_veto(Json{{"structure_assessment", {{"regime", "spike"}}},
                                                {"scenario_probabilities", {{"sustained_trend_probability", 60}}}})
                  .explicit_one_way);
  EXPECT_FALSE(_martingale_ai1_one_way_veto(Json("not an object")).explicit_one_way);
}

TEST(AnalysisReadings, ForwardRiskCutsLevelsAndFirstVolume) {
  struct Case {
    double probability;
    std::int64_t levels;
    double factor;
    bool applied;
  };
  // The cases sit on the step edges: 39 leaves the five levels alone, 40 removes one and scales
  // the first volume to 0.8, and 55 removes two and scales it to 0.6. The trend risk stays at 10,
  // so the forward probability alone causes the cut.
  for (const Case& c : {Case{39, 5, 1.0, false}, Case{40, 4, 0.8, true}, Case{55, 3, 0.6, true}}) {
    const Json ai1 = {{"trend_risk", 10}, {"scenario_probabilities", {{"next_30m_large_trend_probability", c.probability}}}};
    const Json adjustment = _martingale_pending_forward_risk_adjustment(ai1, 5);
    EXPECT_EQ(adjustment["effective_max_pending_per_side"], c.levels) << c.probability;
    EXPECT_DOUBLE_EQ(adjustment["start_volume_factor"].get<double>(), c.factor);
    EXPECT_EQ(adjustment["applied"], c.applied);
    EXPECT_EQ(adjustment["minimum_pending_levels_per_side"], 3);
    EXPECT_DOUBLE_EQ(adjustment["one_way_probability"].get<double>(), c.probability);
  }
  // The configured limit is forced into 1..100 before use, so 0 becomes 1 and 500 becomes 100.
  EXPECT_EQ(_martingale_pending_forward_risk_adjustment(Json::object(), 0)["configured_max_pending_per_side"], 1);
  EXPECT_EQ(_martingale_pending_forward_risk_adjustment(Json::object(), 500)["configured_max_pending_per_side"], 100);
}

TEST(AnalysisReadings, TrimKeepsTheLevelsNearestTheMarket) {
  Json longs = Json::array();
  Json shorts = Json::array();
  // The prices are out of order so that the result cannot depend on input order. The long side
  // stores its price under entry_price and the short side under price, which covers both accepted
  // keys.
  for (double price : {9.4, 10.0, 9.0, 9.8, 9.2, 9.6}) {
    longs.push_back({{"entry_price", price}});
    shorts.push_back({{"price", price + 1.0}});
  }
  // Long entries wait below the market and short entries above it, so the nearest four are the
  // highest longs and the lowest shorts. The shorts run from 10.0 to 11.0 and lose 10.8 and 11.0.
  // A key other than the two sides is dropped.
  const Json trimmed = _trim_pending_levels_for_forward_risk(Json{{"LONG", longs}, {"SHORT", shorts}, {"BOTH", longs}}, 4);
  std::vector<double> kept_long, kept_short;
  for (const Json& level : trimmed["LONG"]) kept_long.push_back(level["entry_price"].get<double>());
  for (const Json& level : trimmed["SHORT"]) kept_short.push_back(level["price"].get<double>());
  EXPECT_EQ(kept_long, (std::vector<double>{10.0, 9.8, 9.6, 9.4}));
  EXPECT_EQ(kept_short, (std::vector<double>{10.0, 10.2, 10.4, 10.6}));
  EXPECT_FALSE(trimmed.contains("BOTH"));

  Json unreadable = longs;
  // One price that cannot be read leaves distances unknown, so the side keeps all six levels and
  // nothing is cut by guesswork.
  unreadable[2] = Json{{"entry_price", "far"}};
  EXPECT_EQ(_trim_pending_levels_for_forward_risk(Json{{"LONG", unreadable}}, 4)["LONG"].size(), 6u);
  EXPECT_EQ(_trim_pending_levels_for_forward_risk(Json::object(), 4), (Json{{"LONG", Json::array()}, {"SHORT", Json::array()}}));
}

// ---- The cycle ---------------------------------------------------------------------------------

// A venue whose market reads can be made to fail.
class FailingReadVenue final : public MartingaleBridge {
 public:
  // Keeps a reference and not a copy, so the inner venue must outlive this wrapper, and changes a
  // test makes to the inner venue are seen at once.
  explicit FailingReadVenue(testing::FakeVenue& inner) : inner_(inner) {}
  // Atomic because a test sets it on its own thread while a controller worker may be reading the
  // market. Only the two market reads look at it; account reads and orders still go through.
  std::atomic<bool> fail{false};
  AccountState read_state() override { return inner_.read_state(); }
  AccountState read_fresh_state() override { return inner_.read_fresh_state(); }
  std::optional<BrokerMarketSnapshot> read_market(const std::string& symbol, double wait) override {
    if (fail) throw std::runtime_error("mailbox torn");
    return inner_.read_market(symbol, wait);
  }
  std::optional<BrokerMarketSnapshot> read_trade_market(const std::string& symbol, double wait) override {
    if (fail) throw std::runtime_error("mailbox torn");
    return inner_.read_trade_market(symbol, wait);
  }
  BridgeAck place_martingale_pending(const std::string& s, const MartingalePendingOrder& o) override {
    return inner_.place_martingale_pending(s, o);
  }
  BridgeAck cancel_martingale_pending(const std::string& s, const MartingaleSideRequest& r) override {
    return inner_.cancel_martingale_pending(s, r);
  }
  BridgeAck close_martingale_side(const std::string& s, const MartingaleSideRequest& r) override {
    return inner_.close_martingale_side(s, r);
  }

 private:
  testing::FakeVenue& inner_;
};

// Opens protected Controller members to the tests and records side effects without causing them
// where they would leave the process. The counters are atomic because workers may raise them, but
// last_journal is plain Json, so read it only once the cycle that writes it has ended.
class AnalysisController final : public Controller {
 public:
  using Controller::Controller;
  using Controller::_run_analysis;
  using Controller::_martingale_frequency_cycle_eligibility;
  using Controller::_record_martingale_frequency_cycle;
  using Controller::_update_martingale_frequency_cycle;
  using Controller::_martingale_frequency_snapshot;
  using Controller::_schedule_ai_pending_reanalysis;
  using Controller::_ai_pending_final_account_is_usable;
  std::atomic<bool> running{true};
  std::atomic<int> opens{0};
  std::atomic<int> journal_lines{0};
  bool journal_to_disk = false;
  // Runs between the market read and the AI decision, which lets a test change the controller in
  // the middle of a cycle.
  std::function<void()> before_ai;
  Json last_journal;

  std::atomic<bool> armed{false};
  // Being asked about the terminal arms the hook, and the next session test fires it.
  bool _mt5_running() override {
    armed = true;
    return running;
  }
  // The first session test after the market read is the AI layer's permission check.
  bool _in_trading_session() override {
    // The exchange clears the flag in one step, so the hook fires once for an arming even when
    // several threads test the session or the hook itself leads back here.
    if (armed.exchange(false) && before_ai) before_ai();
    return Controller::_in_trading_session();
  }
  // Does not call the base class, so no terminal is started and the count is the only effect.
  void open_mt5() override { ++opens; }
  std::atomic<int> rolling_starts{0};
  void _start_ai3_rolling(const BrokerMarketSnapshot& market, std::optional<std::int64_t> epoch) override {
    ++rolling_starts;
    Controller::_start_ai3_rolling(market, epoch);
  }
  // Keeps the record in memory in every case and passes it to the real journal only when a test
  // asks for a file.
  void _append_analysis_journal(const Json& record) override {
    ++journal_lines;
    last_journal = record;
    if (journal_to_disk) Controller::_append_analysis_journal(record);
  }
};

class AnalysisCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The provider file must be complete enough to load, but the answers come from the queue of
    // the fake AI client.
    provider_path = testing::write_provider_file(
        f.root, Json{{"ai_provider_mode", "regular"},
                     {"provider", {{"name", "fake"}, {"base_url", "http://127.0.0.1:9"}, {"model", "m"}, {"api_key", "sk-test"}}}});
    f.config.set(keys::provider_config, Json(provider_path.string()));
    f.venue.set_account(f.account());
    f.venue.set_market(market());
  }

  BrokerMarketSnapshot market(const std::string& symbol = "XAUUSDc") const {
    BrokerMarketSnapshot snapshot = f.market(symbol);
    // A bar age of five seconds keeps the snapshot from looking stale, so a test that wants old
    // data has to say so.
    snapshot.fields()["latest_bar_age_seconds"] = 5;
    return snapshot;
  }

  // The adjust callback runs after the default options are made and before the controller takes
  // them, which is the moment to swap in another AI client or feed address.
  std::unique_ptr<AnalysisController> make(const std::string& mode,
                                           const std::function<void(ControllerOptions&)>& adjust = {}) {
    f.config.set(keys::martingale_execution_mode, Json(mode));
    ControllerOptions options = f.options();
    if (adjust) adjust(options);
    auto controller = std::make_unique<AnalysisController>(f.config, f.logger, &venue, "martingale", std::move(options));
    // Puts the controller in the state that a scheduled cycle would start from, because many tests
    // call _run_analysis directly. Starting with analysis_busy set also lets them prove that the
    // cycle clears it.
    controller->update_state([&](RuntimeState& s) {
      s.smart_enabled = true;
      s.analysis_busy = true;
      s.account = f.account();
    });
    return controller;
  }

  // The queue is answered in order, so AI1 has to go in first. Swapped answers would feed a
  // trading action to the step that reads risk.
  void answer(Json ai1, Json ai2) {
    f.ai_client->enqueue_answer(std::move(ai1));
    f.ai_client->enqueue_answer(std::move(ai2));
  }

  // Taken from the fake clock, which stands still unless a test advances it, so retry times can be
  // compared exactly.
  double now() const { return epoch_seconds(f.clock.now()); }

  testing::ControllerFixture f;
  // Refers to f.venue and therefore has to be declared after f, so that it is built later and
  // destroyed earlier.
  FailingReadVenue venue{f.venue};
  std::filesystem::path provider_path;
};

TEST_F(AnalysisCycleTest, RefusesAMarketOfAnotherSymbolButIgnoresCase) {
  auto controller = make("ea");
  // Differs from the configured XAUUSDc only by the missing suffix. Prices of another contract
  // must not reach the AI, so the cycle ends before any request is made.
  f.venue.set_market(market("XAUUSD"));
  controller->_run_analysis();
  RuntimeState s = controller->state();
  EXPECT_EQ(s.mode, "DATA_STALE");
  EXPECT_FALSE(s.analysis_busy);
  EXPECT_DOUBLE_EQ(s.next_analysis_at, now() + 60.0);
  EXPECT_EQ(s.message, "MT5桥接当前读取 XAUUSD，但设置为 XAUUSDc；已阻止混用品种分析。请重启新版桥接服务，或只保留目标品种图表。");
  EXPECT_EQ(f.ai_client->call_count(), 0u);

  // The same symbol in lower case is accepted. The retry time set above does not hold this run
  // back, because _run_analysis is called directly and not through the scheduler.
  f.venue.set_market(market("xauusdc"));
  answer(Json{{"trend_risk", 10}}, Json{{"action", "PAUSE_EA"}, {"duration_minutes", 5}, {"reason", "观望"}, {"confidence", 70}});
  controller->_run_analysis();
  EXPECT_GT(f.ai_client->call_count(), 0u);
  EXPECT_EQ(controller->journal_lines, 1);
}

TEST_F(AnalysisCycleTest, ACycleJournalsOneLineInTheReviewerJournal) {
  auto controller = make("ea");
  controller->journal_to_disk = true;
  answer(Json{{"trend_risk", 10}}, Json{{"action", "PAUSE_EA"}, {"duration_minutes", 5}, {"reason", "观望"}, {"confidence", 70}});
  controller->_run_analysis();
  // The file name comes from the trading day, not the calendar date, so it has to be derived from
  // the same clock.
  const auto journal = controller->daily_reviewer().folders().journal_dir / (trading_day_key(f.clock) + ".jsonl");
  std::ifstream in(journal);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  const Json record = Json::parse(line);
  // The record also has an account key, which would come first in alphabetical order, so this
  // holds only while fields keep the order in which they were inserted.
  EXPECT_EQ(record.begin().key(), "time_beijing");
  // The first 19 characters are the date and time down to the second; what remains is six fraction
  // digits and the Beijing offset.
  EXPECT_EQ(record["time_beijing"].get<std::string>().substr(19), ".000000+08:00");
  EXPECT_EQ(record["volatility_snapshot"]["range_expansion_ratio"].is_number(), true);
  EXPECT_EQ(record["account"]["balance"], 1000.0);
  EXPECT_FALSE(std::getline(in, line));
}

TEST_F(AnalysisCycleTest, AFailedReadRetriesInFifteenSeconds) {
  auto controller = make("ea");
  // The read now throws. The cycle has to catch that itself, put the error text in the message,
  // and retry after 15 seconds instead of the 60 used for stale or foreign data.
  venue.fail = true;
  controller->_run_analysis();
  RuntimeState s = controller->state();
  EXPECT_EQ(s.mode, "BRIDGE_WAIT");
  EXPECT_FALSE(s.analysis_busy);
  EXPECT_DOUBLE_EQ(s.next_analysis_at, now() + 15.0);
  EXPECT_EQ(s.message, "读取经纪商行情暂时失败，15秒后自动重试：mailbox torn");
  EXPECT_EQ(f.sink->count("warning", "Broker market read failed before AI analysis: mailbox torn"), 1u);
}

TEST_F(AnalysisCycleTest, AnExternalFeedLaggingMoreThanTheAllowedSecondsIsStale) {
  constexpr std::int64_t kLastM1 = 1699999980;  // the feed's newest M1 candle opens here
  testing::ScopedNoProxy no_proxy;
  testing::FakeBinancePublic feed;
  for (const auto& wanted : ExternalGoldMarket::kFrameRequests) {
    const std::int64_t interval = pure_ai::timeframe_seconds(wanted.frame);
    // Integer division moves the newest candle down to a multiple of its interval. With 300
    // seconds, 1699999980 becomes 1699999800; with 60 it is already aligned and stays.
    feed.set_klines(std::string(binance_interval(wanted.frame)),
                    testing::binance_klines(interval, kLastM1 / interval * interval, 60));
  }
  // 480 seconds is the largest lag still accepted and 481 the first one refused, so the pair fixes
  // the limit as inclusive.
  for (const std::int64_t lag : {480, 481}) {
    SCOPED_TRACE(lag);
    // The lag counts from the last second of the newest M1 candle, 59 after it opens. For 480 the
    // server time is 1699999980 + 59 + 480 = 1700000519 seconds, passed on in milliseconds.
    feed.set_server_time_ms((kLastM1 + 59 + lag) * 1000);
    auto controller = make("ea", [&](ControllerOptions& options) { options.external_market_base_url = feed.base_url(); });
    controller->running = false;  // terminal closed between windows: the cycle runs on the external feed
    // The stale pass makes no AI request and leaves these two answers queued, which does no harm
    // as long as it is the last pass.
    answer(Json{{"trend_risk", 10}}, Json{{"action", "PAUSE_EA"}, {"duration_minutes", 5}, {"reason", "观望"}, {"confidence", 70}});
    // The client is shared by both passes, so the count is compared with its value at the start of
    // the pass and not with zero.
    const std::size_t calls = f.ai_client->call_count();
    controller->_run_analysis();
    controller->wait_for_workers();
    const RuntimeState s = controller->state();
    EXPECT_FALSE(s.analysis_busy);
    if (lag == 480) {
      EXPECT_GT(f.ai_client->call_count(), calls);
      EXPECT_NE(s.mode, "DATA_STALE");
      EXPECT_EQ(loose::text(controller->last_journal["market_source"]).rfind("Binance Futures ", 0), 0u);
      continue;
    }
    EXPECT_EQ(f.ai_client->call_count(), calls);
    EXPECT_EQ(s.mode, "DATA_STALE");
    EXPECT_EQ(s.message, "外部XAUUSDc行情延迟 481 秒，超过允许值，禁止打开MT5；60秒后重试");
    EXPECT_DOUBLE_EQ(s.next_analysis_at, now() + 60.0);
    EXPECT_EQ(f.sink->count("warning", "External gold data stale lag_seconds=481"), 1u);
    EXPECT_EQ(controller->opens, 0);
  }
}

TEST_F(AnalysisCycleTest, AiPendingWithoutALiveQuoteWaitsFiveSeconds) {
  auto controller = make("ai_pending");
  // A missing quote is not an error like a throwing read: the bridge answered with nothing, and
  // the next try follows after only five seconds.
  f.venue.set_market(std::nullopt);
  controller->_run_analysis();
  EXPECT_EQ(controller->state().mode, "BRIDGE_WAIT");
  EXPECT_DOUBLE_EQ(controller->state().next_analysis_at, now() + 5.0);
}

TEST_F(AnalysisCycleTest, RisingLargeTrendPausesAnEmptyLadderAccount) {
  auto controller = make("ai_pending");
  // Two counted rises are already stored. The new 0.62 is read as 62, four points above 58, so
  // this cycle brings the count to three and replaces the AI2 permission with a pause at
  // confidence 100.
  controller->update_state([](RuntimeState& s) {
    s.large_trend_probability = 58.0;
    s.large_trend_rising_count = 2;
  });
  answer(Json{{"trend_risk", 65}, {"scenario_probabilities", {{"next_30m_large_trend_probability", 0.62}}}},
         Json{{"action", "ALLOW_EA"}, {"duration_minutes", 30}, {"reason", "区间"}, {"confidence", 80}});
  controller->_run_analysis();
  controller->wait_for_workers();
  const RuntimeState s = controller->state();
  EXPECT_EQ(s.large_trend_rising_count, 3);
  ASSERT_TRUE(s.latest_decision);
  EXPECT_EQ(*s.latest_decision,
            (Decision{"PAUSE_EA", 2, "未来30分钟单边风险已连续显著上升至62%，当前无持仓，暂停新挂单并在2分钟后复核", 100}));
  EXPECT_DOUBLE_EQ(s.next_analysis_at, now() + 180.0);
  EXPECT_EQ(s.mode, "PLAN_VALIDATING");
  EXPECT_FALSE(s.analysis_busy);  // the hand-off worker gave it back
  EXPECT_EQ(controller->last_journal["final_decision"]["action"], "PAUSE_EA");
  EXPECT_EQ(controller->last_journal["market_symbol"], "XAUUSDc");
}

TEST_F(AnalysisCycleTest, RisingLargeTrendWithOwnExposureExitsSafely) {
  auto controller = make("ai_pending");
  AccountState exposed = f.account();
  // One position of its own is the difference from the empty account above. Stopping new orders
  // would leave it open to the trend, so the outcome is an exit, even though AI2 itself asked for
  // a pause.
  exposed.martingale_ai["long_positions"] = 1;
  controller->update_state([&](RuntimeState& s) {
    s.account = exposed;
    s.large_trend_probability = 58.0;
    s.large_trend_rising_count = 2;
  });
  answer(Json{{"trend_risk", 65}, {"scenario_probabilities", {{"next_30m_large_trend_probability", 62}}}},
         Json{{"action", "PAUSE_EA"}, {"duration_minutes", 10}, {"reason", "观望"}, {"confidence", 60}});
  controller->_run_analysis();
  controller->wait_for_workers();
  EXPECT_EQ(controller->state().latest_decision->action, "SAFE_EXIT");
}

TEST_F(AnalysisCycleTest, EaModeVetoesADirectionalLabelAndQorvShortensTheReview) {
  auto controller = make("ea");
  f.config.set(keys::ai_provider_mode, Json("QORV"));
  // The ladder rule tolerates this label at a risk of 50, but EA mode does not, and the 30 minutes
  // allowed by AI2 are discarded. The provider mode set above then keeps the next review within 60
  // seconds.
  answer(Json{{"cycle_position", "micro_channel"}, {"trend_risk", 50}},
         Json{{"action", "ALLOW_EA"}, {"duration_minutes", 30}, {"reason", "区间"}, {"confidence", 80}});
  controller->_run_analysis();
  const RuntimeState s = controller->state();
  EXPECT_EQ(*s.latest_decision, (Decision{"PAUSE_EA", 0, std::string(ONE_WAY_VETO_REASON), 100}));
  EXPECT_LE(s.next_analysis_at, now() + 60.0);
  EXPECT_EQ(controller->opens, 0);
}

TEST_F(AnalysisCycleTest, EaAuthorisationStartsTheTerminal) {
  auto controller = make("ea");
  // With the terminal closed and the feed unreachable the cycle stops before the AI step, so the
  // answers queued below stay in place for the second run.
  controller->running = false;
  answer(Json{{"trend_risk", 10}}, Json{{"action", "ALLOW_EA"}, {"duration_minutes", 30}, {"reason", "区间"}, {"confidence", 80}});
  // Terminal closed: the cycle needs the external feed, which the closed loopback port denies.
  controller->_run_analysis();
  EXPECT_EQ(controller->state().mode, "ANALYZING");
  EXPECT_DOUBLE_EQ(controller->state().next_analysis_at, now() + 60.0);

  // From here on the market comes from the fake venue, and this run consumes the queued answers.
  controller->running = true;
  controller->_run_analysis();
  const RuntimeState s = controller->state();
  EXPECT_EQ(s.mode, "TRADING");
  EXPECT_EQ(s.message, "允许 EA 运行 30 分钟：" + s.latest_decision->reason);
  EXPECT_TRUE(s.trading_until);
  EXPECT_EQ(controller->opens, 1);
  EXPECT_EQ(controller->rolling_starts, 1);
  // Lets any worker started by the cycle finish while the venue and clock it uses still exist.
  controller->wait_for_workers();
}

TEST_F(AnalysisCycleTest, ADecisionAfterDisableChangesNothing) {
  auto controller = make("ea");
  answer(Json{{"trend_risk", 10}}, Json{{"action", "ALLOW_EA"}, {"duration_minutes", 30}, {"reason", "区间"}, {"confidence", 80}});
  // Smart mode goes off after the market was read but before the decision exists, so permission
  // has to be checked again before anything is stored, journalled or opened.
  controller->before_ai = [&] { controller->disable_smart(); };
  controller->_run_analysis();
  const RuntimeState s = controller->state();
  EXPECT_EQ(controller->journal_lines, 0);
  EXPECT_EQ(controller->rolling_starts, 0);
  EXPECT_FALSE(s.latest_decision);
  EXPECT_NE(s.mode, "TRADING");
  EXPECT_EQ(controller->opens, 0);
}

TEST_F(AnalysisCycleTest, AWorkerOfTheOldScopeLeavesTheNewScopeUntouched) {
  auto controller = make("ea");
  controller->refresh();  // binds the scope of login 51001
  controller->enable_smart();
  // Set by hand because the cycle is called directly below and no scheduler has claimed it.
  controller->update_state([](RuntimeState& s) { s.analysis_busy = true; });
  answer(Json{{"trend_risk", 10}}, Json{{"action", "ALLOW_EA"}, {"duration_minutes", 30}, {"reason", "区间"}, {"confidence", 80}});
  // The account changes while the cycle is running. Smart mode is switched on again for the new
  // account, so the late decision cannot be refused merely because smart mode is off; it has to be
  // recognised as belonging to the old scope.
  controller->before_ai = [&] {
    controller->_activate_scope(f.account("52002"));
    controller->enable_smart();
  };
  const auto journal_before = controller->daily_reviewer().folders().journal_dir;
  // The epoch is read before the call and therefore before the hook switches accounts, so the
  // cycle carries the old value to the end.
  controller->_run_analysis(controller->state().analysis_epoch);
  const RuntimeState s = controller->state();
  // Confirms that the switch took place; without it the checks below could pass for the wrong
  // reason.
  EXPECT_NE(controller->daily_reviewer().folders().journal_dir, journal_before);
  EXPECT_FALSE(s.latest_decision);
  EXPECT_EQ(controller->journal_lines, 0);
  EXPECT_EQ(controller->opens, 0);
  EXPECT_EQ(s.mode, "ANALYZING");
}

TEST_F(AnalysisCycleTest, AnEscapingErrorRetriesAndTheNextTickStartsAgain) {
  auto controller = make("ea");
  // Binds the account scope while the provider file is still readable, so the failure below comes
  // from the analysis alone.
  controller->refresh();
  controller->wait_for_workers();
  // An unreadable provider file makes the AI layer throw instead of deciding.
  {
    // The inner block closes the stream, which writes the text out before a worker opens the file.
    std::ofstream broken(provider_path, std::ios::trunc);
    broken << "{torn";
  }
  controller->enable_smart();
  controller->refresh();
  controller->wait_for_workers();
  RuntimeState s = controller->state();
  EXPECT_EQ(s.mode, "BRIDGE_WAIT");
  EXPECT_FALSE(s.analysis_busy);
  EXPECT_EQ(s.message.rfind(std::string(ANALYSIS_WORKER_RETRY_PREFIX), 0), 0u) << s.message;
  EXPECT_DOUBLE_EQ(s.next_analysis_at, now() + 15.0);
  EXPECT_EQ(f.sink->count("warning", "Martingale analysis worker failed"), 1u);

  // Moves the clock exactly to the retry time, so a time equal to now counts as due. The second
  // warning proves that the failed worker gave the busy flag back, since a flag left set would
  // block every later cycle.
  f.clock.advance(std::chrono::seconds(15));
  controller->refresh();
  controller->wait_for_workers();
  EXPECT_EQ(f.sink->count("warning", "Martingale analysis worker failed"), 2u);
}

// Holds the first AI request on its worker until released; later requests go straight through.
class GatedAiClient final : public AiClient {
 public:
  explicit GatedAiClient(std::shared_ptr<AiClient> inner) : inner_(std::move(inner)) {}

  Json request_json(const ProviderRecord& record, std::string_view prompt, const Json& content,
                    const AiRequestOptions& options) override {
    {
      // Waiting on the condition variable gives up the mutex, so release() and later requests can
      // enter meanwhile. taken_ is never reset, which is why only the first request is held.
      std::unique_lock lock(mutex_);
      if (!taken_) {
        taken_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
    }
    // Called after the lock is gone, so forwarded requests do not block one another here. A held
    // request reaches the answer queue only now and takes whatever is in it after the release.
    return inner_->request_json(record, prompt, content, options);
  }
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    // Bounded, so a worker that never asks the AI fails the test instead of hanging it.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return taken_; });
  }
  // Opens the gate for good. The held request has no timeout, so this must come before waiting for
  // all workers.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<AiClient> inner_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool taken_ = false;
  bool released_ = false;
};

TEST_F(AnalysisCycleTest, AForeignPositionLockVoidsTheWorkerInFlightAndEnableStartsAFreshOne) {
  f.config.set(keys::martingale_venue, Json("exchange"));
  auto gate = std::make_shared<GatedAiClient>(f.ai_client);
  // The gate wraps the shared fake client, so queued answers still reach whichever worker asks
  // first.
  auto controller = make("ea", [&](ControllerOptions& options) { options.ai.client = gate; });
  controller->refresh();  // binds the scope
  controller->enable_smart();
  controller->refresh();  // starts the worker, which waits on its first AI request
  ASSERT_TRUE(gate->wait_until_held());
  ASSERT_TRUE(controller->state().analysis_busy);

  AccountState foreign = f.account();
  foreign.martingale_ai["foreign_positions"] = true;
  f.venue.set_account(foreign);
  // The foreign position turns smart mode off and clears the busy flag while the first worker is
  // still held, so its later result has to be refused by something other than that flag.
  controller->refresh();
  RuntimeState s = controller->state();
  EXPECT_EQ(s.mode, "SAFETY_LOCK");
  EXPECT_FALSE(s.smart_enabled);
  EXPECT_FALSE(s.analysis_busy);

  f.venue.set_account(f.account());
  // Queued while the old worker is stopped in front of the queue, so both answers go to the fresh
  // worker.
  answer(Json{{"trend_risk", 10}}, Json{{"action", "ALLOW_EA"}, {"duration_minutes", 30}, {"reason", "区间"}, {"confidence", 80}});
  controller->enable_smart();
  controller->refresh();
  EXPECT_TRUE(controller->state().analysis_busy);  // a new analysis, although the old worker still runs
  // Polls the busy flag in real time because wait_for_workers would also wait for the worker still
  // held at the gate. The fake clock does not move and could not serve as a deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (controller->state().analysis_busy && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const RuntimeState fresh = controller->state();
  ASSERT_TRUE(fresh.latest_decision);
  EXPECT_EQ(fresh.mode, "TRADING");
  EXPECT_EQ(controller->journal_lines, 1);
  EXPECT_EQ(controller->opens, 1);

  // The old worker's answer arrives last and changes nothing.
  answer(Json{{"trend_risk", 10}}, Json{{"action", "ALLOW_EA"}, {"duration_minutes", 45}, {"reason", "迟到"}, {"confidence", 90}});
  // The late answers are already queued with 45 minutes and confidence 90, unlike the 30 and 80 of
  // the fresh decision, so any part of them that got through would show in the comparisons below.
  gate->release();
  controller->wait_for_workers();
  s = controller->state();
  EXPECT_EQ(*s.latest_decision, *fresh.latest_decision);
  EXPECT_EQ(s.mode, fresh.mode);
  EXPECT_EQ(s.message, fresh.message);
  EXPECT_DOUBLE_EQ(s.next_analysis_at, fresh.next_analysis_at);
  EXPECT_EQ(controller->journal_lines, 1);
  EXPECT_EQ(controller->opens, 1);
  EXPECT_TRUE(s.smart_enabled);
}

// ---- Cadence -------------------------------------------------------------------------------------

Json cycle_row(const std::string& frequency, bool eligible, const std::string& action, const std::string& stage = "soft_wait") {
  // The id is built from three of the arguments, so rows that agree in them share it. A test that
  // updates a row by id needs a row whose combination is unique.
  return Json{{"id", frequency + action + stage}, {"time", 1.0}, {"frequency", frequency}, {"eligible", eligible},
              {"eligibility_reason", "eligible_range_candidate"}, {"ai2_action", action}, {"soft_promoted", false},
              {"stage", stage}};
}

class CadenceTest : public AnalysisCycleTest {
 protected:
  // Fills the history with eligible rows, the first of them authorised and the rest paused: 6 and
  // 2 give two ALLOW_EA rows followed by four PAUSE_EA rows.
  std::unique_ptr<AnalysisController> make_pending(const std::string& frequency, int eligible, int authorised) {
    f.config.set(keys::martingale_ai_trade_frequency, Json(frequency));
    auto controller = make("ai_pending");
    controller->update_state([&](RuntimeState& s) {
      s.martingale_frequency_cycles = Json::array();
      for (int i = 0; i < eligible; ++i)
        s.martingale_frequency_cycles.push_back(cycle_row(frequency, true, i < authorised ? "ALLOW_EA" : "PAUSE_EA"));
    });
    return controller;
  }

  // Two seconds counts as fresh; the parameter lets a test age the quote without touching the bar
  // age.
  BrokerMarketSnapshot fresh_market(double quote_age = 2.0) const {
    BrokerMarketSnapshot snapshot = market();
    snapshot.fields()["quote_age_seconds"] = quote_age;
    return snapshot;
  }

  // Runs a full cycle in which AI2 answers with a mild pause, so an ALLOW_EA in the returned
  // decision can only come from the promotion. Needs a venue that still answers, as it sets the
  // market itself.
  Decision promote_once(AnalysisController& controller, Json scenarios) {
    f.venue.set_market(fresh_market());
    answer(Json{{"trend_risk", 20}, {"scenario_probabilities", std::move(scenarios)}},
           Json{{"action", "PAUSE_EA"}, {"duration_minutes", 5}, {"reason", "观望"}, {"confidence", 66}});
    controller._run_analysis();
    controller.wait_for_workers();
    return *controller.state().latest_decision;
  }

  // Probabilities that allow a promotion when medium cadence is behind. Other cases copy this set
  // and spoil one condition.
  const Json lagging = {{"range_30m_probability", 45},
                        {"next_30m_large_trend_probability", 38},
                        {"probability_one_way_move_over_8_usd_30m", 50},
                        {"two_sided_reversion_probability", 40}};
};

TEST_F(CadenceTest, ALaggingMediumCadencePromotesASoftPauseOnTheRelaxedProfile) {
  auto controller = make_pending("medium", 6, 2);
  const Decision promoted = promote_once(*controller, lagging);
  // Only the action changes; the five minutes and the confidence of 66 are those AI2 gave with its
  // pause.
  EXPECT_EQ(promoted.action, "ALLOW_EA");
  EXPECT_EQ(promoted.duration_minutes, 5);
  EXPECT_EQ(promoted.confidence, 66);
  EXPECT_EQ(controller->last_journal["ai2"]["frequency_soft_pause_promotion"], true);
  // Counted before this cycle adds its own row, hence 6 here against 7 rows in the state
  // afterwards.
  EXPECT_EQ(controller->last_journal["ai2"]["frequency_eligible_cycles_before_cycle"], 6);
  // The promoted cycle was recorded as a new eligible, authorised row.
  const RuntimeState s = controller->state();
  EXPECT_EQ(s.martingale_frequency_cycles.size(), 7u);
  EXPECT_EQ(s.martingale_frequency_cycles.back()["ai2_action"], "ALLOW_EA");
  EXPECT_EQ(s.martingale_frequency_cycles.back()["soft_promoted"], true);
  EXPECT_EQ(s.martingale_frequency_outcomes, (std::vector<int>{1}));
}

TEST_F(CadenceTest, PromotionIsRefusedWhenItsConditionsFail) {
  struct Case {
    std::string name, frequency;
    int eligible;
    Json scenarios;
  };
  Json no_large = lagging;
  // A missing probability must read as the worst case. If it were taken as 0, an incomplete answer
  // would make a promotion easier.
  no_large.erase("next_30m_large_trend_probability");
  for (const Case& c : {Case{"four cycles are not behind target", "medium", 4, lagging},
                        Case{"low never promotes", "low", 6, lagging},
                        Case{"a missing large-trend probability counts as 100", "medium", 6, no_large}}) {
    // None of the rows is authorised, which is further behind than the two in six that led to a
    // promotion above, so a refusal comes from the condition named in the case.
    auto controller = make_pending(c.frequency, c.eligible, 0);
    EXPECT_EQ(promote_once(*controller, c.scenarios).action, "PAUSE_EA") << c.name;
  }
}

TEST_F(CadenceTest, EligibilityReasons) {
  auto controller = make_pending("medium", 0, 0);
  EXPECT_EQ(controller->_martingale_frequency_cycle_eligibility(fresh_market(), {}).second, "eligible_range_candidate");
  // A quote 16 seconds old is too old, and the reason differs from the one for an age that is not
  // a number, tested next.
  EXPECT_EQ(controller->_martingale_frequency_cycle_eligibility(fresh_market(16.0), {}),
            (std::pair<bool, std::string>{false, "market_data_stale"}));
  BrokerMarketSnapshot torn = fresh_market();
  torn.fields()["quote_age_seconds"] = "soon";
  EXPECT_EQ(controller->_martingale_frequency_cycle_eligibility(torn, {}).second, "market_data_invalid");
  // A reading of 65 is enough to make the cycle ineligible even with both flags false.
  EXPECT_EQ(controller->_martingale_frequency_cycle_eligibility(fresh_market(), OneWayVeto{false, 65.0, 0.0, false}).second,
            "confirmed_one_way");
  AccountState pending = f.account();
  // A waiting order counts as exposure just as a filled position does.
  pending.martingale_ai["long_orders"] = 1;
  controller->update_state([&](RuntimeState& s) { s.account = pending; });
  EXPECT_EQ(controller->_martingale_frequency_cycle_eligibility(fresh_market(), {}).second, "existing_exposure");
  // An owned pending order records no cycle, and updating an unknown id changes nothing.
  const MartingaleFrequencyPolicy policy = martingale_frequency_policy(Json("medium"));
  EXPECT_TRUE(controller->_record_martingale_frequency_cycle(Decision{}, policy, false, "existing_exposure").is_null());
  controller->_update_martingale_frequency_cycle("", "submitted_success");
  EXPECT_TRUE(controller->state().martingale_frequency_cycles.empty());
}

TEST_F(CadenceTest, TheSnapshotCountsOnlyEligibleRowsOfTheCurrentFrequency) {
  auto controller = make_pending("medium", 0, 0);
  controller->update_state([](RuntimeState& s) {
    // Two of the four rows must be ignored: one has another frequency and one is not eligible.
    // Both say ALLOW_EA, so counting either would raise the authorised figure.
    s.martingale_frequency_cycles = Json::array({cycle_row("high", true, "ALLOW_EA"), cycle_row("medium", false, "ALLOW_EA"),
                                                 cycle_row("medium", true, "ALLOW_EA", "authorized"),
                                                 cycle_row("medium", true, "PAUSE_EA")});
  });
  const std::string id = loose::text(controller->state().martingale_frequency_cycles[2]["id"]);
  // Submitting moves the row to a later stage but it still counts as authorised. One authorised
  // row out of two eligible ones gives the rate of 0.5.
  controller->_update_martingale_frequency_cycle(id, "submitted_success");
  const Json snapshot = controller->_martingale_frequency_snapshot(martingale_frequency_policy(Json("medium")));
  EXPECT_EQ(snapshot["eligible_count"], 2);
  EXPECT_EQ(snapshot["authorized_count"], 1);
  EXPECT_EQ(snapshot["submitted_count"], 1);
  EXPECT_DOUBLE_EQ(snapshot["authorized_rate"].get<double>(), 0.5);
}

TEST_F(CadenceTest, ARejectedPlanRetriesAfterTheFrequencyDelay) {
  auto controller = make_pending("low", 0, 0);
  controller->_schedule_ai_pending_reanalysis("止损超出预算");
  // Low frequency waits 300 seconds after a rejected plan.
  EXPECT_DOUBLE_EQ(controller->state().next_analysis_at, now() + 300.0);
  EXPECT_EQ(controller->state().message, "止损超出预算；整组未执行，AI正在重新分析");
  EXPECT_EQ(controller->state().mode, "ANALYZING");
  // The frequency stays low, yet this provider mode shortens the wait to 60 seconds. It is written
  // in lower case here and in capitals in an earlier test, so matching ignores case.
  f.config.set(keys::ai_provider_mode, Json("qorv"));
  controller->_schedule_ai_pending_reanalysis("止损超出预算");
  EXPECT_DOUBLE_EQ(controller->state().next_analysis_at, now() + 60.0);
}

TEST_F(CadenceTest, FinalAccountCheck) {
  const AccountState initial = f.account();
  AccountState refreshed = initial;
  refreshed.bridge_session = "session-2";
  AccountState anonymous = initial;
  anonymous.login = "";
  AccountState blank = initial;
  blank.login = " ";
  AccountState other = initial;
  other.login = "99";
  AccountState offline = initial;
  offline.online = false;
  // The copies differ from the initial snapshot in one field. A new bridge session with the same
  // login is still the same account and stays usable. An empty or blank login is reported as
  // missing, not as changed, because without an identity nothing can be compared.
  const std::vector<std::pair<AccountState, std::pair<bool, std::string>>> cases = {
      {initial, {true, "unchanged"}},
      {refreshed, {true, "session_refreshed"}},
      {anonymous, {false, "account_identity_missing"}},
      {blank, {false, "account_identity_missing"}},
      {other, {false, "account_changed"}},
      {offline, {false, "bridge_unavailable"}}};
  for (const auto& [final_snapshot, expected] : cases)
    EXPECT_EQ(AnalysisController::_ai_pending_final_account_is_usable(initial, final_snapshot), expected) << expected.second;
}

}  // namespace
}  // namespace brightloom::martingale

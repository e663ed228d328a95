#include "brightloom/hybrid/hybrid_bundle.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "brightloom/runtime/config_keys.h"
#include "support/fake_bridge_service.h"
#include "support/fake_hybrid_executors.h"
#include "support/hybrid_plans.h"

namespace brightloom {
namespace {

using detail::_fresh_execution_account;
using detail::_hybrid_bundle_shares;
using detail::_hybrid_martingale_profit_targets;
using detail::_martingale_raw_plan;
using detail::_trader_raw_plan;
using detail::plan_identity;
using testing::ladder_levels;
using testing::level_prices;

const char* const kCycle = "0123456789abcdef0123456789abcdef";

// A LIMIT pullback that passes every add-on check of the route below.
Json pullback(double entry, std::string direction = "LONG") {
  const bool long_side = direction == "LONG";
  return {{"execution", "TRADER"},
          {"strategy_kind", "TRADER_PULLBACK"},
          {"direction", direction},
          {"entry_type", "LIMIT"},
          {"entry_price", entry},
          {"stop_price", long_side ? entry - 1.0 : entry + 1.0},
          {"take_profit_price", long_side ? entry + 2.0 : entry - 2.0},
          {"confidence", 70},
          {"reason", "回撤承接"}};
}

Json ladder_answer(Json async_plans = Json::array()) {
  return {{"execution", "MARTINGALE_SINGLE"},
          {"direction", "LONG"},
          {"plan", {{"entries", ladder_levels("LONG", {99.0, 98.0})}}},
          {"confidence", 68},
          {"reason", "区间下沿"},
          {"async_plans", std::move(async_plans)}};
}

Json route() {
  return {{"allowed_strategies", {"MARTINGALE", "TRADER_PULLBACK", "TRADER_BREAKOUT", "HEDGE_STOP", "ANTI_MARTINGALE"}},
          {"preferred_execution", "MARTINGALE"}};
}

Json classification() { return {{"regime", "RANGE"}, {"strategy_route", route()}}; }

std::pair<HybridPlanBundle, Json> normalize(Json& answer, const Config& settings = Config()) {
  return _normalize_hybrid_plan_bundle(answer, route(), kCycle, Json::object(), classification(), Json::object(),
                                       Json::object(), settings);
}

std::vector<std::string> roles(const HybridPlanBundle& bundle) {
  std::vector<std::string> out;
  for (const auto& item : bundle) out.push_back(item.role);
  return out;
}

// ------------------------------------------------------------------------------ bundle building

TEST(HybridPlanBundle, PrimaryAndAddOnsGetCycleIdentifiers) {
  Json answer = ladder_answer({pullback(97.0), pullback(103.0, "SHORT")});
  answer["async_plans"][1]["plan_id"] = "ai2-own";
  const auto [bundle, rejections] = normalize(answer);

  EXPECT_EQ(roles(bundle), (std::vector<std::string>{"primary", "async", "async"}));
  EXPECT_EQ(bundle[0].plan["plan_id"], std::string(kCycle) + "-primary");
  EXPECT_EQ(bundle[0].plan["cycle_id"], kCycle);
  EXPECT_FALSE(bundle[0].plan.contains("async_plans"));
  EXPECT_EQ(bundle[1].plan["plan_id"], std::string(kCycle) + "-async-1");
  EXPECT_EQ(bundle[2].plan["plan_id"], "ai2-own");
  EXPECT_EQ(bundle[2].plan["execution"], "TRADER");
  EXPECT_TRUE(rejections.empty());
  EXPECT_EQ(answer["async_plans"].size(), 2u);
  EXPECT_FALSE(answer.contains("async_plan_rejections"));
}

TEST(HybridPlanBundle, RefusedAddOnsLeaveRowsAndOnlyFourAreJudged) {
  Json bad_quality = pullback(96.0);
  bad_quality["take_profit_price"] = 96.5;  // reward 0.5 against risk 1
  Json ladder = pullback(95.0);
  ladder["execution"] = "MARTINGALE_SINGLE";
  Json answer = ladder_answer({"not an object", ladder, bad_quality, pullback(99.0), pullback(94.0), pullback(93.0)});
  answer["execution"] = "TRADER";  // the primary is itself a pullback at 99
  answer.erase("plan");
  const Json primary = pullback(99.0);
  for (const auto& [key, value] : primary.items()) answer[key] = value;

  const auto [bundle, rejections] = normalize(answer);
  EXPECT_EQ(roles(bundle), std::vector<std::string>{"primary"});
  ASSERT_EQ(rejections.size(), 4u);  // the fifth and sixth entries are never read
  EXPECT_EQ(rejections[0], Json({{"index", 1}, {"reason", "附属计划不是JSON对象"}}));
  EXPECT_EQ(rejections[1], Json({{"index", 2}, {"reason", "附属计划只能是非马丁交易员或反马丁计划"}}));
  EXPECT_EQ(rejections[2]["plan_id"], std::string(kCycle) + "-async-3");
  EXPECT_EQ(rejections[2]["strategy_kind"], "TRADER_PULLBACK");
  EXPECT_NE(rejections[2]["reason"].get<std::string>().find("盈亏比"), std::string::npos);
  EXPECT_EQ(rejections[3]["reason"], "附属计划与本轮已有计划重复");
  EXPECT_EQ(answer["async_plans"], Json::array());
  EXPECT_EQ(answer["async_plan_rejections"], Json({rejections[0], rejections[1], rejections[2]}));
}

TEST(HybridPlanBundle, WaitAnswerKeepsAddOnsAndMissingEntriesCollide) {
  Json no_entry = pullback(97.0);
  no_entry.erase("entry_price");
  no_entry.erase("execution");  // an add-on without execution is a trader plan
  Json answer = ladder_answer({no_entry, no_entry, pullback(97.0)});
  answer["execution"] = "WAIT";
  const auto [bundle, rejections] = normalize(answer);

  EXPECT_EQ(roles(bundle), (std::vector<std::string>{"async", "async"}));
  EXPECT_EQ(bundle[0].plan["execution"], "TRADER");
  ASSERT_EQ(rejections.size(), 1u);
  EXPECT_EQ(rejections[0]["plan_id"], std::string(kCycle) + "-async-2");
  EXPECT_EQ(rejections[0]["reason"], "附属计划与本轮已有计划重复");
}

TEST(HybridPlanBundle, IdentityWritesTheEntryWithEightDecimals) {
  EXPECT_EQ(plan_identity(pullback(100.0), "TRADER"),
            detail::HybridPlanIdentity("TRADER_PULLBACK", "LONG", "100.00000000"));
  Json nested = {{"entry_type", "LIMIT"}, {"plan", {{"direction", "short"}, {"trigger_price", "2350.123456789"}}}};
  EXPECT_EQ(plan_identity(nested, "TRADER"), detail::HybridPlanIdentity("TRADER_PULLBACK", "SHORT", "2350.12345679"));
  Json text_entry = pullback(100.0);
  text_entry["entry_price"] = "abc";
  EXPECT_EQ(std::get<2>(plan_identity(text_entry, "TRADER")), "invalid");
}

// ------------------------------------------------------------------------------ shares

TEST(HybridPlanBundle, SharesSplitTheApprovedFactor) {
  const HybridPlanBundleItem primary{"primary", pullback(99.0)};
  const HybridPlanBundleItem addon{"async", pullback(97.0)};
  const struct {
    HybridPlanBundle bundle;
    Json guard;
    std::vector<double> shares;
  } cases[] = {
      {{primary, addon, addon}, {{"size_factor", 1.0}}, {0.7, 0.15, 0.15}},
      {{primary, addon}, {{"size_factor", 0.5}}, {0.35, 0.15}},
      {{addon, addon}, Json::object(), {0.5, 0.5}},  // no factor: 1
      {{primary}, {{"size_factor", 1.5}}, {1.0}},
      {{primary}, {{"size_factor", ""}}, {0.0}},
      {{primary}, {{"size_factor", "abc"}}, {0.0}},
      {{primary, {"async", nullptr}}, {{"size_factor", 0.8}}, {0.8}},  // an item without a plan is not valid
  };
  for (const auto& c : cases) {
    const std::vector<double> shares = _hybrid_bundle_shares(c.bundle, c.guard);
    ASSERT_EQ(shares.size(), c.shares.size()) << c.guard.dump();
    for (std::size_t i = 0; i < shares.size(); ++i) EXPECT_NEAR(shares[i], c.shares[i], 1e-12) << c.guard.dump();
  }
}

// ------------------------------------------------------------------------------ trader request

TEST(HybridTraderRequest, BuiltFromThePlanBody) {
  Json plan = {{"execution", "TRADER"},
               {"direction", "short"},
               {"entry_price", 1.0},  // ignored: prices come from the body
               {"plan", {{"trigger_price", 2350.5}, {"stop_loss", "2352"}, {"target", 2346.0}}},
               {"cycle_id", std::string(80, 'a')},
               {"_provider", "Qorv"}};
  const Json request = _trader_raw_plan(plan);
  EXPECT_EQ(request["action"], "PLAN_SHORT");
  EXPECT_EQ(request["side"], "SHORT");
  EXPECT_EQ(request["entry_type"], "STOP_MARKET");  // none named
  EXPECT_EQ(request["entry_price"], 2350.5);
  EXPECT_EQ(request["trigger_price"], 2350.5);
  EXPECT_EQ(request["stop_price"], "2352");
  EXPECT_EQ(request["take_profit_price"], 2346.0);
  EXPECT_EQ(request["confidence"], 0);
  EXPECT_EQ(request["reason"], "混合模式趋势计划");
  EXPECT_EQ(request["size_factor"], 1.0);
  EXPECT_EQ(request["cycle_id"], std::string(64, 'a'));
  EXPECT_EQ(request["_provider"], "qorv");

  const struct {
    Json minutes;
    std::int64_t sent;
  } expiries[] = {{0.5, 1}, {0, 10}, {nullptr, 10}, {25, 10}, {"7", 7}};
  for (const auto& e : expiries) {
    Json timed = pullback(100.0);
    timed["expires_minutes"] = e.minutes;
    EXPECT_EQ(_trader_raw_plan(timed)["expires_minutes"], e.sent) << e.minutes.dump();
  }
  Json stop = pullback(100.0);
  stop["entry_type"] = "stop";
  EXPECT_EQ(_trader_raw_plan(stop)["entry_type"], "STOP_MARKET");
  EXPECT_EQ(_trader_raw_plan(stop)["strategy_kind"], "TRADER_BREAKOUT");
}

TEST(HybridTraderRequest, RefusesWithoutDirectionOrPrices) {
  Json sideways = pullback(100.0);
  sideways["direction"] = "UP";
  Json no_stop = pullback(100.0);
  no_stop["stop_price"] = 0;
  for (const auto& [plan, text] :
       {std::pair{sideways, "趋势计划方向无效"}, std::pair{no_stop, "趋势计划缺少入场、止损或止盈"}}) {
    try {
      _trader_raw_plan(plan);
      ADD_FAILURE() << text;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), text);
    }
  }
}

// ------------------------------------------------------------------------------ ladder request

Json market_record(double bid, double ask) { return {{"bid", bid}, {"ask", ask}}; }
Json controls(std::int64_t levels = 5) { return {{"base_volume", 0.02}, {"max_pending_per_side", levels}}; }

Config settings_with_total_stop(bool on) {
  Config settings;
  settings.set(keys::hybrid_martingale_total_stop_enabled, on);
  return settings;
}

TEST(HybridMartingaleRequest, SidesEntriesAndDefaultLines) {
  Json answer = {{"execution", "MARTINGALE_TWO_WAY"},
                 {"direction", "dual"},
                 {"plan",
                  {{"entries",
                    {{{"side", "long"}, {"entry_price", 99.0}},
                     {{"entry_price", 98.0}},                          // no side in a two-way ladder: dropped
                     {{"side", "SHORT"}, {"price", 0}, {"entry", 0}},  // no price: dropped
                     {{"side", "SHORT"}, {"entry", "101.5"}, {"reason", std::string(400, 'x')}}}}}}};
  const Json request = _martingale_raw_plan(answer, market_record(100.0, 100.2), {}, {}, controls(), Config());
  EXPECT_EQ(request["action"], "ALLOW_EA");
  EXPECT_EQ(request["direction"], "BOTH");
  EXPECT_EQ(request["direction_mode"], "two_way");
  EXPECT_EQ(request["start_volume"], 0.02);
  ASSERT_EQ(request["pending_orders"].size(), 2u);
  EXPECT_EQ(request["pending_orders"][0],
            Json({{"side", "LONG"}, {"entry_price", 99.0}, {"reason", "AI识别的结构反应位"}}));
  EXPECT_EQ(request["pending_orders"][1]["entry_price"], "101.5");
  EXPECT_EQ(request["pending_orders"][1]["reason"], std::string(300, 'x'));
  // No lines from AI2 and no timeframe features: the quote +- max(10 x spread, 0.01).
  EXPECT_NEAR(request["cancel_if_below"].get<double>(), 98.0, 1e-9);
  EXPECT_EQ(request["invalidation_below"], request["cancel_if_below"]);
  EXPECT_NEAR(request["cancel_if_above"].get<double>(), 102.2, 1e-9);
  EXPECT_EQ(request["expected_path"], "价格在结构区间内双向轮动");
  EXPECT_EQ(request["reason"], "混合模式识别为震荡");
  EXPECT_EQ(request["duration_minutes"], 10);
  EXPECT_EQ(request["continuation_orders"], Json::array());

  const Json flat = _martingale_raw_plan(answer, market_record(100.0, 100.0), {}, {}, controls(), Config());
  EXPECT_NEAR(flat["cancel_if_below"].get<double>(), 99.99, 1e-9);
  Json with_atr = market_record(100.0, 100.0);
  with_atr["timeframe_features"] = {{"m5", {{"atr14", 1.5}}}};
  EXPECT_NEAR(_martingale_raw_plan(answer, with_atr, {}, {}, controls(), Config())["cancel_if_above"].get<double>(),
              103.0, 1e-9);

  Json buy = {{"execution", "MARTINGALE_SINGLE"},
              {"side", "BUY"},
              {"cancel_if_below", 97.0},
              {"plan", {{"invalidation_above", 104.0}, {"continuation_orders", {{{"side", "LONG"}}}}}},
              {"continuation_orders", Json::array()},
              {"pending_orders", ladder_levels("LONG", {99.0})},
              {"expires_minutes", 0},
              {"duration_minutes", 3.7},
              {"pending_expiry_minutes", 25}};
  const Json one_way = _martingale_raw_plan(buy, market_record(100.0, 100.2), {}, {}, controls(), Config());
  EXPECT_EQ(one_way["direction"], "LONG");
  EXPECT_EQ(one_way["direction_mode"], "one_way");
  EXPECT_EQ(level_prices(one_way["pending_orders"]), std::vector<double>{99.0});
  EXPECT_EQ(one_way["cancel_if_below"], 97.0);
  EXPECT_EQ(one_way["invalidation_above"], 104.0);
  EXPECT_EQ(one_way["continuation_orders"].size(), 1u);  // the plan object's list wins
  EXPECT_EQ(one_way["duration_minutes"], 3);
  EXPECT_EQ(one_way["pending_expiry_minutes"], 10);

  Json sideways = buy;
  sideways.erase("side");
  try {
    _martingale_raw_plan(sideways, market_record(100.0, 100.2), {}, {}, controls(), Config());
    ADD_FAILURE();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "震荡计划方向无效");
  }
}

TEST(HybridMartingaleRequest, GovernorCapsBindUnderTheTotalStop) {
  Json answer = {{"execution", "MARTINGALE_SINGLE"},
                 {"direction", "LONG"},
                 {"pending_orders", ladder_levels("LONG", {99.0, 98.0})},
                 {"martingale_risk_adjustment", {{"applied", true}, {"size_factor", 0.35}}},
                 {"martingale_risk_governor",
                  {{"max_levels_by_side", {{"LONG", 2}}},
                   {"minimum_levels_by_side", {{"LONG", 2}}},
                   {"size_factors_by_side", {{"LONG", 0.6}}},
                   {"effective_max_levels", 2},
                   {"risk_cap_pct", 1.4}}}};
  const Json on =
      _martingale_raw_plan(answer, market_record(100, 100.2), {}, {}, controls(5), settings_with_total_stop(true));
  EXPECT_EQ(on["max_pending_per_side"], 2);
  EXPECT_EQ(on["_hybrid_side_level_caps"], Json({{"LONG", 2}}));
  EXPECT_EQ(on["_hybrid_minimum_levels_by_side"], Json({{"LONG", 1}, {"SHORT", 1}}));
  EXPECT_EQ(on["_hybrid_risk_cap_pct"], 1.4);
  EXPECT_EQ(on["_hybrid_side_size_factors"], Json({{"LONG", 0.6}}));
  EXPECT_EQ(on["size_factor"], 0.35);
  EXPECT_EQ(on["martingale_risk_adjustment"], answer["martingale_risk_adjustment"]);

  const Json off =
      _martingale_raw_plan(answer, market_record(100, 100.2), {}, {}, controls(5), settings_with_total_stop(false));
  EXPECT_EQ(off["_hybrid_minimum_levels_by_side"], Json({{"LONG", 2}}));
  EXPECT_EQ(off["_hybrid_side_level_caps"], Json({{"LONG", 2}}));
  EXPECT_EQ(off["_hybrid_risk_cap_pct"], 1.4);

  // Without a governor record: the configured maximum on both sides and no risk cap.
  answer.erase("martingale_risk_governor");
  const Json bare =
      _martingale_raw_plan(answer, market_record(100, 100.2), {}, {}, controls(3), settings_with_total_stop(true));
  EXPECT_EQ(bare["max_pending_per_side"], 3);
  EXPECT_EQ(bare["_hybrid_side_level_caps"], Json({{"LONG", 3}, {"SHORT", 3}}));
  EXPECT_TRUE(bare["_hybrid_risk_cap_pct"].is_null());
  EXPECT_EQ(bare["martingale_risk_governor"], Json::object());
}

TEST(HybridMartingaleRequest, ProfitTargetsComeFromTheSetting) {
  const struct {
    Json setting;
    double target;
  } cases[] = {{0, 5.0}, {"abc", 5.0}, {-3, 5.0}, {7.1234567, 7.123457}, {5e9, 1'000'000.0}, {0.001, 0.01}};
  for (const auto& c : cases) {
    Config settings;
    settings.set(keys::hybrid_martingale_single_side_profit_target.name, c.setting);
    const Json ai2 = {{"side_profit_targets", {{"LONG", 40}, {"SHORT", 40}}}};
    const auto [targets, policy] = _hybrid_martingale_profit_targets({}, ai2, {}, settings);
    EXPECT_EQ(targets, Json({{"LONG", c.target}, {"SHORT", c.target}})) << c.setting.dump();
    EXPECT_EQ(policy["target_source"], "hybrid_configured_collective_target");
    EXPECT_EQ(policy["ai2_requested_targets_ignored_for_normal_tp"], true);
  }
}

TEST(HybridMartingaleRequest, CarriesTheNarrowedExclusionZone) {
  const Json classifier = {
      {"strategy_route",
       {{"breakout_exclusion_zone",
         {{"armed", true}, {"direction", "SHORT"}, {"lower", 99.0}, {"upper", 101.0}, {"internal_score", 7}}}}}};
  const Json answer = {{"execution", "MARTINGALE_SINGLE"}, {"direction", "LONG"}};
  const Json request = _martingale_raw_plan(answer, market_record(100, 100.2), {}, classifier, controls(), Config());
  EXPECT_EQ(request["breakout_exclusion_zone"],
            Json({{"armed", true}, {"direction", "SHORT"}, {"lower", 99.0}, {"upper", 101.0}}));
  EXPECT_EQ(
      _martingale_raw_plan(answer, market_record(100, 100.2), {}, {}, controls(), Config())["breakout_exclusion_zone"],
      Json::object());
}

// ------------------------------------------------------------------------------ fresh account

AccountState online_account(std::string login = "51001", std::string server = "Demo", std::string session = "s-1") {
  AccountState account;
  account.online = true;
  account.login = std::move(login);
  account.server = std::move(server);
  account.bridge_session = std::move(session);
  return account;
}

TEST(HybridFreshAccount, EveryStopText) {
  const Config settings;
  const AccountState expected = online_account();
  const struct {
    std::function<AccountState()> read;
    std::string error;
  } cases[] = {
      {[]() -> AccountState { throw OSError("mailbox locked"); }, "执行前无法读取最新MT5桥接状态，未提交计划"},
      {[] { return AccountState(); }, "执行前MT5桥接离线，未提交计划"},
      {[] { return online_account("51001", "Demo", " "); }, "执行前MT5账户身份或会话不完整，未提交计划"},
      {[] { return online_account("51002"); }, "MT5登录账户已切换，未提交计划"},
      {[] { return online_account("51001", "Live"); }, "MT5经纪商服务器已切换，未提交计划"},
      {[] { return online_account("51001", "Demo", "s-2"); }, ""},  // a new session of the same account
  };
  for (const auto& c : cases) {
    const HybridBundleContext context{settings, nullptr, nullptr, c.read, Json::object(), nullptr, {}};
    EXPECT_EQ(_fresh_execution_account(context, expected).second, c.error);
  }
  const HybridBundleContext no_bridge{settings, nullptr, nullptr, {}, Json::object(), nullptr, {}};
  const auto [account, error] = _fresh_execution_account(no_bridge, expected);
  EXPECT_EQ(error, "");
  EXPECT_EQ(account, expected);
}

// ------------------------------------------------------------------------------ serial hand-off

// The ladder primary and trader add-ons of one cycle on a FakeMt5 account that publishes the
// hybrid ownership views; the recording executors answer as the real ones do.
class HybridHandOff : public ::testing::Test {
 protected:
  static testing::AccountBuilder hybrid_account(std::string login = "51001") {
    using testing::MartingaleSide;
    return testing::AccountBuilder()
        .login(std::move(login))
        .pure_ai({{"positions", 0}, {"orders", 0}, {"hybrid", {{"positions", 0}, {"orders", 0}}}})
        .martingale_ai(testing::martingale_ai_block(
            {}, {}, 2350.1, 2350.3, std::pair<MartingaleSide, MartingaleSide>{MartingaleSide{}, MartingaleSide{}}));
  }

  void SetUp() override {
    market.fields() = {{"symbol", "XAUUSDc"}, {"bid", 2350.1}, {"ask", 2350.3}};
    account = mt5.bridge->read_fresh_state();
    ASSERT_TRUE(account.online);
  }

  HybridBundleContext context() {
    auto fresh_read = [this] {
      ++reads;
      if (before_read) before_read(reads);
      return mt5.bridge->read_fresh_state();
    };
    return HybridBundleContext{
        settings, &trader, &ladder, fresh_read, Json{{"base_volume", 0.02}, {"max_pending_per_side", 4}}, nullptr, {}};
  }

  HybridBundleOutcome hand_off(const HybridPlanBundle& bundle, const Json& classifier = classification()) {
    return _execute_hybrid_plan_bundle(context(), bundle, guard, market, account, Json::object(), classifier,
                                       Json::object());
  }

  static HybridPlanBundleItem primary_ladder() {
    Json plan = ladder_answer();
    plan.erase("async_plans");
    plan["cycle_id"] = kCycle;
    plan["plan_id"] = std::string(kCycle) + "-primary";
    plan["martingale_risk_adjustment"] = {{"applied", true}, {"size_factor", 0.35}};
    return {"primary", std::move(plan)};
  }
  static HybridPlanBundleItem addon(double entry, int n) {
    Json plan = pullback(entry);
    plan["cycle_id"] = kCycle;
    plan["plan_id"] = std::string(kCycle) + "-async-" + std::to_string(n);
    return {"async", std::move(plan)};
  }

  testing::FakeMt5 mt5{hybrid_account()};
  Config settings;
  testing::FakeHybridTraderExecutor trader{mt5.temp.path()};
  testing::FakeHybridMartingaleExecutor ladder{mt5.temp.path()};
  BrokerMarketSnapshot market;
  AccountState account;
  Json guard = {{"allow", true}, {"size_factor", 1.0}, {"review_type", "deterministic_execution_guard"}};
  int reads = 0;
  std::function<void(int)> before_read;
};

std::vector<double> sizes(const std::vector<Json>& requests) {
  std::vector<double> out;
  for (const Json& request : requests) out.push_back(request["size_factor"].get<double>());
  return out;
}

TEST_F(HybridHandOff, PrimaryAndAddOnsShareTheApprovedSize) {
  const HybridBundleOutcome outcome = hand_off({primary_ladder(), addon(2349.0, 1), addon(2348.0, 2)});

  ASSERT_EQ(ladder.requests().size(), 1u);
  const Json request = ladder.requests()[0];
  EXPECT_EQ(request["size_factor"], 0.35);  // the ladder's own reduction is below its 0.7 share
  EXPECT_EQ(request["start_volume"], 0.02);
  EXPECT_EQ(request["max_pending_per_side"], 4);
  EXPECT_EQ(request["hybrid_lineage"]["strategy_origin"], "hybrid");
  EXPECT_EQ(request["hybrid_lineage"]["cycle_id"], kCycle);
  EXPECT_EQ(sizes(trader.requests()), (std::vector<double>{0.15, 0.15}));
  EXPECT_EQ(trader.requests()[0]["strategy_kind"], "TRADER_PULLBACK");
  EXPECT_EQ(reads, 3);  // one fresh read per plan

  const Json result = outcome.to_json();
  EXPECT_EQ(result["executed"], true);
  EXPECT_EQ(result["executed_plan_count"], 3);
  EXPECT_EQ(result["failed_plan_count"], 0);
  EXPECT_EQ(result["primary_execution"], "MARTINGALE_SINGLE");
  EXPECT_EQ(result["effective_execution"], "MARTINGALE_SINGLE");
  EXPECT_EQ(result["executed_strategy_kinds"], Json({"MARTINGALE", "TRADER_PULLBACK"}));
  EXPECT_EQ(result["primary_plan_submitted"], true);
  EXPECT_EQ(result["message"], "混合模式本轮已提交3/3项受保护计划");
  const Json& first = result["plan_results"][0];
  EXPECT_EQ(first["plan_id"], std::string(kCycle) + "-primary");
  EXPECT_EQ(first["role"], "primary");
  EXPECT_EQ(first["strategy_kind"], "MARTINGALE");
  EXPECT_EQ(first["execution_adapter"], "martingale");
  EXPECT_EQ(first["order_result"]["mode"], "AI_PENDING_ACTIVE");
  EXPECT_EQ(result["plan_results"][2]["execution_adapter"], "trader");
}

TEST_F(HybridHandOff, AddOnsWithoutPrimarySplitEvenly) {
  const Json outcome = hand_off({addon(2349.0, 1), addon(2348.0, 2)}).to_json();
  EXPECT_EQ(sizes(trader.requests()), (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(outcome["primary_execution"], "WAIT");
  EXPECT_EQ(outcome["effective_execution"], "ASYNC_PLANS");
  EXPECT_EQ(outcome["primary_plan_submitted"], false);
  EXPECT_EQ(ladder.count("execute_hybrid_pending_plan"), 0);
}

TEST_F(HybridHandOff, AnEngineSwitchedOffMidHandOffHandsNoFurtherPlan) {
  HybridBundleContext switched = context();
  int asked = 0;
  switched.trading_on = [&] { return ++asked < 2; };  // off after the first plan went out
  const Json outcome = _execute_hybrid_plan_bundle(switched, {primary_ladder(), addon(2349.0, 1), addon(2348.0, 2)},
                                                   guard, market, account, Json::object(), classification(),
                                                   Json::object())
                           .to_json();
  EXPECT_EQ(ladder.requests().size(), 1u);
  EXPECT_TRUE(trader.requests().empty());
  const Json& rows = outcome["plan_results"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1]["executed"], false);
  EXPECT_EQ(rows[1]["message"], "混合模式已关闭，未提交计划");
  EXPECT_EQ(asked, 2);
}

TEST_F(HybridHandOff, AccountChangeStopsTheLaterPlans) {
  before_read = [this](int read) {
    if (read == 2) mt5.service->set_account(hybrid_account("51002"));
  };
  const Json outcome = hand_off({primary_ladder(), addon(2349.0, 1), addon(2348.0, 2)}).to_json();

  EXPECT_EQ(ladder.requests().size(), 1u);
  EXPECT_TRUE(trader.requests().empty());
  const Json& rows = outcome["plan_results"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["executed"], true);
  EXPECT_EQ(rows[1]["executed"], false);
  EXPECT_EQ(rows[1]["message"], "MT5登录账户已切换，未提交计划");
  EXPECT_EQ(rows[2]["message"], "MT5账户状态已变化，未继续提交后续计划");
  EXPECT_FALSE(rows[2].contains("execution_adapter"));
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(outcome["failed_plan_count"], 2);
  EXPECT_EQ(outcome["message"], "混合模式本轮已提交1/3项受保护计划");

  // The same before the first plan: nothing submitted, the first row's text is the message.
  reads = 0;
  before_read = [this](int) { mt5.service->set_account(hybrid_account("51003")); };
  const Json none = hand_off({primary_ladder(), addon(2349.0, 1)}).to_json();
  EXPECT_EQ(none["executed"], false);
  EXPECT_EQ(none["message"], "MT5登录账户已切换，未提交计划");
  EXPECT_EQ(ladder.requests().size(), 1u);
}

TEST_F(HybridHandOff, RefusedLadderDoesNotStopTheAddOns) {
  ladder.refuse_next("MT5桥接尚未确认混合订单归属，暂不提交新挂单");
  const Json outcome = hand_off({primary_ladder(), addon(2349.0, 1), addon(2348.0, 2)}).to_json();

  EXPECT_EQ(trader.requests().size(), 2u);
  const Json& refused = outcome["plan_results"][0];
  EXPECT_EQ(refused["executed"], false);
  EXPECT_EQ(refused["message"], "MT5 桥接状态暂不可用，系统将在下一轮重试");  // the execution wording
  EXPECT_EQ(outcome["executed"], true);
  EXPECT_EQ(outcome["primary_plan_submitted"], false);
  EXPECT_EQ(outcome["effective_execution"], "MARTINGALE_SINGLE");
  EXPECT_EQ(outcome["executed_strategy_kinds"], Json({"TRADER_PULLBACK"}));
  EXPECT_EQ(outcome["message"], "混合模式本轮已提交2/3项受保护计划");
}

TEST_F(HybridHandOff, SettingsReachEachExecutorCopyBeforeEveryPlan) {
  settings.set(keys::pure_ai_min_reward_risk, 1.7);
  settings.set(keys::hybrid_martingale_total_stop_loss, 33.0);
  settings.set(keys::hybrid_base_volume, 0.05);
  settings.set(keys::hybrid_max_risk_pct, 7.0);  // not one of the copied settings
  trader.settings().set(keys::pure_ai_venue, "exchange");
  ladder.settings().set(keys::martingale_execution_mode, "ea");
  ladder.settings().set(keys::martingale_venue, "exchange");
  ladder.settings().set(keys::hybrid_martingale_total_stop_enabled, false);

  // Under the basket stop the governed ladder keeps the governor's caps and risk cap.
  HybridPlanBundleItem governed = primary_ladder();
  governed.plan["martingale_risk_governor"] = {
      {"max_levels_by_side", {{"LONG", 2}}}, {"effective_max_levels", 2}, {"risk_cap_pct", 1.2}};
  hand_off({governed, addon(2349.0, 1)});
  const Json ladder_request = ladder.requests().at(0);
  EXPECT_EQ(ladder_request["_hybrid_risk_cap_pct"], 1.2);
  EXPECT_EQ(ladder_request["_hybrid_side_level_caps"], Json({{"LONG", 2}}));
  EXPECT_EQ(ladder_request["max_pending_per_side"], 2);
  EXPECT_TRUE(ladder.settings().get(keys::hybrid_martingale_total_stop_enabled));
  EXPECT_EQ(trader.settings().get(keys::pure_ai_min_reward_risk), 1.7);
  EXPECT_EQ(trader.settings().get(keys::pure_ai_fixed_volume), 0.05);
  EXPECT_EQ(trader.settings().get(keys::pure_ai_venue), "mt5");
  EXPECT_FALSE(trader.settings().get(keys::analysis_only));
  EXPECT_EQ(ladder.settings().get(keys::hybrid_martingale_total_stop_loss), 33.0);
  EXPECT_EQ(ladder.settings().get(keys::martingale_ai_start_volume), 0.05);
  EXPECT_EQ(ladder.settings().get(keys::martingale_ai_max_pending_per_side), 4);
  EXPECT_EQ(ladder.settings().get(keys::martingale_execution_mode), "ai_pending");
  EXPECT_EQ(ladder.settings().get(keys::martingale_venue), "mt5");
  EXPECT_EQ(ladder.settings().get(keys::hybrid_max_risk_pct), 2.0);

  // A change between hand-offs reaches the executors at the next one.
  settings.set(keys::pure_ai_min_reward_risk, 2.2);
  hand_off({addon(2349.0, 1)});
  EXPECT_EQ(trader.settings().get(keys::pure_ai_min_reward_risk), 2.2);
}

TEST_F(HybridHandOff, PlansOfAnotherSymbolReachNoExecutor) {
  settings.set(keys::trading_symbol, "EURUSD");  // changed while the cycle ran
  const Json outcome = hand_off({primary_ladder(), addon(2349.0, 1)}).to_json();
  EXPECT_TRUE(ladder.calls().empty());
  EXPECT_TRUE(trader.calls().empty());
  EXPECT_EQ(ladder.settings().get(keys::trading_symbol), "XAUUSDc");  // the copies were not touched
  EXPECT_EQ(outcome["executed"], false);
  EXPECT_EQ(outcome["message"], "计划品种与设置品种不一致，未提交计划");
  EXPECT_EQ(outcome["plan_results"][1]["message"], "计划品种与设置品种不一致，未提交计划");

  settings.set(keys::trading_symbol, "XAUUSDc");
  HybridPlanBundleItem other = addon(2349.0, 1);
  other.plan["symbol"] = "EURUSD";
  HybridPlanBundleItem spelled = addon(2348.0, 2);
  spelled.plan["symbol"] = "xauusd";  // the same instrument without the broker's suffix
  HybridPlanBundleItem euro_gold = addon(2347.0, 3);
  euro_gold.plan["symbol"] = "XAUEUR";
  const Json named = hand_off({other, spelled, euro_gold}).to_json();
  EXPECT_EQ(named["plan_results"][0]["message"], "计划品种与设置品种不一致，未提交计划");
  EXPECT_EQ(named["plan_results"][1]["executed"], true);
  EXPECT_EQ(named["plan_results"][2]["message"], "计划品种与设置品种不一致，未提交计划");
  EXPECT_EQ(trader.requests().size(), 1u);
}

TEST_F(HybridHandOff, BundleWithoutValidPlanReachesNobody) {
  const Json outcome = hand_off({{"async", nullptr}}).to_json();
  EXPECT_EQ(outcome, Json({{"executed", false},
                           {"message", "本轮没有通过结构化校验的可执行计划"},
                           {"plan_results", Json::array()},
                           {"primary_execution", "WAIT"},
                           {"effective_execution", "WAIT"},
                           {"executed_strategy_kinds", Json::array()}}));
  EXPECT_EQ(reads, 0);
}

// ------------------------------------------------------------------------------ trader extras

class HybridTraderExtras : public HybridHandOff {
 protected:
  Json execute(const Json& plan, const AccountState& on, const Json& classifier) {
    return detail::_execute(context(), plan, guard, market, on, Json{{"cycle_id", "lineage-cycle"}}, Json::object(),
                            classifier);
  }
  static AccountState with_ladder(Json martingale_ai) {
    AccountState out;
    out.online = true;
    out.login = "51001";
    out.bridge_session = "session-1";
    out.martingale_ai = std::move(martingale_ai);
    return out;
  }
  static Json hedge_plan(std::string direction = "LONG") {
    Json plan = pullback(2351.0, direction);
    plan["strategy_kind"] = "HEDGE_STOP";
    plan["entry_type"] = "STOP";
    plan["expires_minutes"] = 3;
    return plan;
  }
  static Json hedge_route(Json hedge) {
    Json out = classification();
    out["strategy_route"]["hedge_stop"] = std::move(hedge);
    return out;
  }
};

TEST_F(HybridTraderExtras, HedgeStopProtectsOnlyConfirmedOppositeExposure) {
  const AccountState short_ladder = with_ladder({{"hybrid_short_positions", 1}, {"hybrid_short_orders", -4}});
  execute(hedge_plan(), short_ladder,
          hedge_route({{"eligible", true}, {"direction", "LONG"}, {"expiry_minutes", 10}, {"size_factor_cap", 0.5}}));
  execute(hedge_plan(), short_ladder, hedge_route({{"direction", "LONG"}}));
  ASSERT_EQ(trader.requests().size(), 2u);
  const Json request = trader.requests()[0];
  EXPECT_EQ(request["strategy_kind"], "HEDGE_STOP");
  EXPECT_EQ(request["entry_type"], "STOP_MARKET");
  EXPECT_EQ(request["hedge_stop"], true);
  EXPECT_EQ(request["hedge_for_cycle_id"], "lineage-cycle");
  EXPECT_EQ(request["expires_minutes"], 10);
  EXPECT_EQ(request["size_factor_cap"], 0.35);
  EXPECT_EQ(request["size_factor"], 0.35);
  EXPECT_EQ(request["maximum_entries"], 1);
  EXPECT_EQ(trader.requests()[1]["expires_minutes"], 5);  // the plan's 3 minutes, raised to the floor

  const struct {
    Json plan;
    AccountState on;
    Json hedge;
    const char* text;
  } refusals[] = {
      {hedge_plan(),
       with_ladder({{"hybrid_long_positions", 2}, {"hybrid_short_orders", 0}}),
       {{"direction", "LONG"}},
       "突破保险单只能保护MT5已确认的反向混合马丁暴露"},
      {hedge_plan(),
       with_ladder("unreadable"),
       {{"direction", "LONG"}},
       "突破保险单只能保护MT5已确认的反向混合马丁暴露"},
      {hedge_plan("SHORT"), short_ladder, {{"direction", "LONG"}}, "突破保险单方向必须与已确认的短线突破压力一致"},
      {hedge_plan(), short_ladder, Json::object(), "突破保险单方向必须与已确认的短线突破压力一致"},
  };
  for (const auto& r : refusals) {
    try {
      execute(r.plan, r.on, hedge_route(r.hedge));
      ADD_FAILURE() << r.text;
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), r.text);
    }
  }
  EXPECT_EQ(trader.requests().size(), 2u);
}

TEST_F(HybridTraderExtras, AntiMartingaleCarriesItsAuthorisation) {
  Json plan = pullback(2351.0);
  plan["execution"] = "ANTI_MARTINGALE";
  plan["strategy_kind"] = "ANTI_MARTINGALE";
  plan["entry_type"] = "STOP";
  const Json outcome = execute(plan, account, classification());
  EXPECT_EQ(outcome["executed"], true);
  const Json request = trader.requests().at(0);
  EXPECT_EQ(request["anti_martingale_add_on_authorized"], true);
  EXPECT_EQ(request["anti_martingale_max_entries"], 2);
  EXPECT_EQ(request["anti_martingale_add_size_cap"], 0.75);
  EXPECT_EQ(request["size_factor"], 0.75);

  AccountState offline = account;
  offline.online = false;
  EXPECT_THROW(execute(plan, offline, classification()), RuntimeError);
}

}  // namespace
}  // namespace brightloom

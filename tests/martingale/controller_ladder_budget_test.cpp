#include "brightloom/martingale/controller_ladder_budget.h"

#include <gtest/gtest.h>

#include "support/martingale_checks.h"

namespace brightloom::martingale {
namespace {

using brightloom::testing::default_settings;
using brightloom::testing::ladder_refusal;

using namespace detail;

TEST(ExecutionFeedback, NewestEightKeptAndTheNewestThreeShownOldestFirst) {
  Json rows = "not a list";
  for (int i = 1; i <= 9; ++i) record_execution_feedback(rows, Json{{"code", "row" + std::to_string(i)}}, 1000.5 + i);
  record_execution_feedback(rows, "not a record", 2000);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0]["code"], "row2");
  EXPECT_EQ(rows[7]["time"], 1009.5);

  rows.push_back(42);  // not a record: skipped by the reader
  const Json recent = recent_execution_feedback(rows, 10);
  ASSERT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent[0]["code"], "row7");
  EXPECT_EQ(recent[2]["code"], "row9");
  EXPECT_EQ(recent[2]["time"], 1009);  // whole seconds
  EXPECT_EQ(recent_execution_feedback(rows, 0).size(), 1u);
  EXPECT_EQ(recent_execution_feedback(rows, "many").size(), 3u);
  EXPECT_EQ(recent_execution_feedback(Json::object()), Json::array());
}

TEST(ExecutionFeedback, CompactRowsAreBoundedAndComplete) {
  const Json row = {{"time", "1700000000.9"}, {"side", "LONGLONGLONG"}, {"requested_levels", -2},
                    {"kept_levels", "3"},      {"offending_gap", 8.5},     {"message", std::string(300, 'm')},
                    {"raw_ack", "broker text"}};
  const Json compact = compact_execution_feedback(row);
  EXPECT_EQ(compact, (Json{{"time", 1700000000},
                           {"code", "execution_feedback"},
                           {"side", "LONGLONG"},
                           {"requested_levels", 0},
                           {"kept_levels", 3},
                           {"hard_maximum_spacing", nullptr},
                           {"offending_gap", 8.5},
                           {"message", std::string(220, 'm')}}));
  EXPECT_EQ(compact_execution_feedback(Json{{"code", std::string(60, 'c')}})["code"].get<std::string>().size(), 48u);
  EXPECT_TRUE(compact_execution_feedback(3).is_null());
}

TEST(HybridSideLimits, CapsKeepTheQuoteNearestLevels) {
  const Json request = {{"_hybrid_side_level_caps", {{"LONG", 2}, {"SHORT", "x"}}},
                        {"pending_orders",
                         Json::array({Json{{"side", "LONG"}, {"entry_price", 1996}},
                                      Json{{"side", "short"}, {"price", 2004}},
                                      "stray",
                                      Json{{"side", "LONG"}, {"entry_price", 2000}},
                                      Json{{"side", "LONG"}, {"entry", "1998"}},
                                      Json{{"side", "SHORT"}, {"entry_price", 2002}}})},
                        {"other", 1}};
  const Json capped = _apply_hybrid_side_level_caps(request, 5);
  EXPECT_EQ(capped["other"], 1);
  EXPECT_EQ(capped["pending_orders"],
            Json::array({"stray", Json{{"side", "LONG"}, {"entry_price", 2000}}, Json{{"side", "LONG"}, {"entry", "1998"}},
                         Json{{"side", "SHORT"}, {"entry_price", 2002}}, Json{{"side", "short"}, {"price", 2004}}}));

  // An unreadable price keeps AI2's order for that side.
  Json unreadable = request;
  unreadable["pending_orders"][0]["entry_price"] = "low";
  EXPECT_EQ(_apply_hybrid_side_level_caps(unreadable, 5)["pending_orders"][1]["entry_price"], "low");
  EXPECT_EQ(_apply_hybrid_side_level_caps(Json{{"pending_orders", Json::array()}}, 5),
            (Json{{"pending_orders", Json::array()}}));

  const HybridSideLimits limits = _hybrid_side_limits(
      Json{{"_hybrid_minimum_levels_by_side", {{"LONG", 9}, {"SHORT", "?"}}},
           {"_hybrid_side_size_factors", {{"LONG", 0.01}, {"SHORT", 0.5}}}},
      5);
  EXPECT_EQ(limits.minimum_levels["LONG"], 5);   // bounded to the maximum
  EXPECT_EQ(limits.minimum_levels["SHORT"], 3);  // the smallest acceptable ladder of 5
  EXPECT_EQ(limits.size_factors["LONG"], 0.05);
  EXPECT_EQ(limits.size_factors["SHORT"], 0.5);
  EXPECT_EQ(_hybrid_side_limits(nullptr, 4).size_factors["LONG"], 1.0);
}

TEST(HybridSideLimits, ProfitTargetAndTotalStopComeFromTheSettings) {
  Config config = default_settings();
  const Json request = {{"_hybrid_profit_targets", {{"LONG", 20}}}};
  const ProfitTargetChoice hybrid = _hybrid_profit_target_for_side(request, "LONG", 20.0, config, true);
  EXPECT_EQ(hybrid.target, 5.0);
  EXPECT_EQ(hybrid.source, "hybrid_configured_collective_target");
  EXPECT_EQ(hybrid.policy, Json::object());
  config.set(keys::hybrid_martingale_single_side_profit_target, -3);
  EXPECT_EQ(_hybrid_profit_target_for_side(request, "LONG", 20.0, config, true).target, 5.0);

  const ProfitTargetChoice plain = _hybrid_profit_target_for_side(request, "LONG", 20.0, config, false);
  EXPECT_EQ(plain.target, 20.0);
  EXPECT_EQ(plain.source, "configured_default");
  EXPECT_EQ(_hybrid_profit_target_for_side(request, "LONG", "ten", config, false).target, 10.0);
  EXPECT_EQ(_hybrid_profit_target_for_side(request, "LONG", 0.0, config, false).target, 0.01);
  EXPECT_EQ(_hybrid_profit_target_for_side(request, "LONG", 5e6, config, false).target, 1000000.0);

  EXPECT_FALSE(_hybrid_total_stop_settings(config, false).enabled);
  const TotalStopSettings stop = _hybrid_total_stop_settings(config, true);
  EXPECT_TRUE(stop.enabled);
  EXPECT_EQ(stop.amount, 10.0);
  config.set(keys::hybrid_martingale_total_stop_loss, 0);
  EXPECT_FALSE(_hybrid_total_stop_settings(config, true).enabled);
  config.set(keys::hybrid_martingale_total_stop_loss, 5e9);
  EXPECT_EQ(_hybrid_total_stop_settings(config, true).amount, 1000000.0);
}

TEST(LadderBudget, PendingSideRiskReservesLevelOneUnderTheTotalStop) {
  const std::vector<PendingLevel> levels{{"LONG", 100.0, 0.01, 99.0, ""}, {"LONG", 99.5, 0.02, 99.0, ""}};
  EXPECT_NEAR(_pending_side_risk(levels, 0.01, 1.0), 2.0, 1e-9);
  EXPECT_NEAR(_pending_side_risk(levels, 0.01, 1.0, true, 10.0), 1.0, 1e-9);
  EXPECT_EQ(ladder_refusal([&] { _pending_side_risk(levels, 0.01, 1.0, true, 0.0); }), "混合模式马丁总止损金额无效");
  EXPECT_EQ(ladder_refusal([] { _pending_side_risk({}, 0.01, 1.0); }), "挂单层级为空，无法计算计划风险");
}

TEST(LadderBudget, RiskLimitFromTheSafeExitLineOrTheHybridEquityShare) {
  Config config = default_settings();
  config.set(keys::high_drawdown_safe_exit, -80);
  AccountState account;
  account.equity = 1000.0;
  account.balance = 900.0;
  const RiskLimit legacy = _pending_plan_risk_limit(Json{{"_hybrid_execution_risk_pct", 2}}, account, config, false);
  EXPECT_EQ(legacy.limit, 80.0);
  EXPECT_EQ(legacy.source, "legacy_high_drawdown_safe_exit");

  struct Case {
    Json percent;
    double equity, balance;
    double limit;
    std::string source;
  } cases[] = {
      {1.5, 1000, 900, 15.0, "hybrid_equity_1.5_percent"},
      {2, 1000, 900, 20.0, "hybrid_equity_2_percent"},
      {2.0, 1000, 900, 20.0, "hybrid_equity_2_percent"},
      {50, 0, 900, 450.0, "hybrid_equity_50_percent"},  // no equity: the balance
  };
  for (const Case& c : cases) {
    account.equity = c.equity;
    account.balance = c.balance;
    const RiskLimit hybrid =
        _pending_plan_risk_limit(Json{{"_hybrid_execution_risk_pct", c.percent}}, account, config, true);
    EXPECT_DOUBLE_EQ(hybrid.limit, c.limit) << c.percent;
    EXPECT_EQ(hybrid.source, c.source);
  }
  const std::string missing = "混合模式缺少有效账户权益或风险百分比，未提交挂单";
  account.equity = 1000.0;
  for (const Json& percent : {Json(60), Json(0), Json("x"), Json(nullptr)})
    EXPECT_EQ(ladder_refusal([&] { _pending_plan_risk_limit(Json{{"_hybrid_execution_risk_pct", percent}}, account, config, true); }),
              missing)
        << percent;
  account.equity = account.balance = 0.0;
  EXPECT_EQ(ladder_refusal([&] { _pending_plan_risk_limit(Json{{"_hybrid_execution_risk_pct", 2}}, account, config, true); }),
            missing);
  // Without the percentage the hybrid executor falls back to the safe-exit line as well.
  EXPECT_EQ(_pending_plan_risk_limit(Json::object(), account, config, true).limit, 80.0);
  config.set(keys::high_drawdown_safe_exit, 0);
  EXPECT_EQ(ladder_refusal([&] { _pending_plan_risk_limit(Json::object(), account, config, false); }),
            "马丁高回撤安全线必须大于0，未提交挂单");
}

TEST(LadderBudget, SubmissionFailuresBecomeFixedRows) {
  struct Case {
    std::string error;
    std::string code;
  } cases[] = {
      {"bridge timed out", "bridge_submission_unavailable"},
      {"挂单层距过远，超过当前短线结构上限 3", "ladder_spacing_rejected"},
      {"风险预算不足且层距过密", "ladder_risk_budget_rejected"},
      {"完整阶梯理论止损超过风险预算，无法安全缩减", "ladder_risk_budget_rejected"},
      {"Invalid price 1999.71 (retcode 10015)", "broker_price_rejected"},
      {"多单Limit必须低于Bid至少0.3", "plan_validation_rejected"},
      {"经纪商实时报价或最小挂单距离无效", "broker_price_rejected"},
      {"Session_Mismatch", "bridge_submission_unavailable"},
      {"MT5桥接命令超时：abc", "bridge_submission_unavailable"},
      {"something else", "plan_validation_rejected"},
  };
  for (const Case& c : cases) EXPECT_EQ(_submission_failure_feedback(c.error)["code"], c.code) << c.error;

  const Json row = _submission_failure_feedback("  Invalid price 1999.71 from broker-server-7  ", "SHORT_SIDE_X");
  EXPECT_EQ(row, (Json{{"code", "broker_price_rejected"},
                       {"side", "SHORT_SI"},
                       {"message", "最新报价或经纪商最小挂单距离拒绝该计划；下一轮必须基于最新报价重构，不能移动保护价绕过规则"}}));
  EXPECT_EQ(_submission_failure_feedback("x")["message"], SUBMISSION_FAILURE_FALLBACK_MESSAGE);
  EXPECT_EQ(submission_failure_rules().front().code, "ladder_risk_budget_rejected");
}

}  // namespace
}  // namespace brightloom::martingale

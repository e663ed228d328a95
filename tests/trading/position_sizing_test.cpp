/*
 * Checks how a trade's risk percentage and size are derived: confidence gives a scale, the scale
 * bounds the risk, budget settings limit and share that risk, and a reference size caps the
 * volume. The expected values are exact decimals, so a changed rounding or order of operations
 * shows up. Later groups build on earlier ones; the 2.4 % bound at 70 % confidence, for example,
 * is the 0.48 scale times a configured 5 %. The last groups check which past trade counts as a
 * success and which fields the sizing context fills in each mode.
 */
#include "brightloom/trading/position_sizing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "support/trade_plans.h"

namespace brightloom {
namespace {

// Parses from text so that 0.12 is exactly 0.12; going through a double would bring in binary
// rounding and break the equality checks.
Decimal D(const char* text) { return decimal::parse(text); }

// Sets only the mode and the scope. The other limits keep the Config defaults, and several
// expected numbers below depend on those defaults.
Config budget(const char* mode = "ai_dynamic", const char* scope = "per_plan") {
  Config config;
  config.set(keys::pure_ai_auto_budget_mode, mode);
  config.set(keys::pure_ai_risk_scope, scope);
  return config;
}

const auto value_error_of = testing::error_text<ValueError>;

TEST(ConfidenceEnvelope, AnchorsAndReadings) {
  struct Case {
    // Held as Json because confidence may arrive as a number, as text or as something unusable.
    Json confidence;
    Decimal scale;
  };
  // Values from 0 to 1 are fractions, so 0.5 means 50 %, while 30 is already a percentage. At 30
  // the scale is 0.12 + 0.13 * 30 / 55, about 0.1909. Anything above 100 is held at 1, and
  // unreadable or negative input falls to the lowest scale, 0.12, not to zero.
  const std::vector<Case> cases{
      {30, D("0.12") + D("0.13") * decimal::divide(D("30"), D("55"))},
      {60, D("0.315")},
      {70, D("0.48")},
      {80, D("0.68")},
      {1, D("1")},  // exactly 1 is 100 %
      {0.5, D("0.12") + D("0.13") * decimal::divide(D("50"), D("55"))},
      {150, D("1")},
      {"abc", D("0.12")},
      {"nan", D("0.12")},
      {-5, D("0.12")},
  };
  for (const auto& c : cases) EXPECT_EQ(confidence_risk_scale(c.confidence), c.scale) << c.confidence;
  EXPECT_EQ(decimal::format(confidence_risk_scale(30), 6), "0.190909");
  EXPECT_DOUBLE_EQ(normalized_confidence("0.8"), 80.0);
  EXPECT_DOUBLE_EQ(normalized_confidence(nullptr), 0.0);
}

TEST(EffectiveAutoRisk, BoundedByConfiguredRiskAndEnvelope) {
  // The envelope at 70 % is 5 * 0.48 = 2.4, so a requested 2.0 passes unchanged.
  EXPECT_EQ(effective_auto_risk_pct(D("2.0"), D("5"), 70), D("2.0"));
  EXPECT_EQ(effective_auto_risk_pct(D("4.0"), D("5"), 70), D("2.4"));    // the envelope of 70 %
  EXPECT_EQ(effective_auto_risk_pct(D("9"), D("5"), 100), D("5"));       // never above the configured risk
  EXPECT_EQ(effective_auto_risk_pct(std::nullopt, D("5"), 70), D("1.25"));  // a quarter of the configured
  // A requested 0 does not yield 0. The result is the envelope at 30 %, about 0.95, which is lower
  // than the neutral quarter of 1.25.
  EXPECT_EQ(effective_auto_risk_pct(D("0"), D("5"), 30), D("5") * confidence_risk_scale(30));
  EXPECT_EQ(effective_auto_risk_pct(D("2"), D("0"), 70), D("0"));
  // A negative configured risk is held at zero, so no negative percentage reaches the sizing.
  EXPECT_EQ(neutral_reference_risk_pct(D("-1")), D("0"));
}

TEST(BudgetOperations, ModesScopesAndCaps) {
  const Decimal balance = D("1000");
  Config fixed_plan = budget("fixed_amount", "per_plan");
  EXPECT_EQ(risk_budget_limit_pct(fixed_plan, balance), D("2.5"));
  // In fixed mode neither the requested 9 % nor the confidence of 99 matters. The plan's 2.5 % is
  // shared by its three entries.
  EXPECT_EQ(execution_auto_risk_pct(fixed_plan, balance, D("9"), 99, 3), decimal::divide(D("2.5"), 3));

  Config fixed_order = budget("fixed_amount", "per_order");
  EXPECT_EQ(execution_auto_risk_pct(fixed_order, balance, D("9"), 99, 3, true), D("2.5"));
  // With a budget per order, the limit for the whole plan grows with the number of entries, 3 *
  // 2.5 = 7.5.
  EXPECT_EQ(risk_budget_limit_pct(fixed_order, balance, 3), D("7.5"));

  Config dynamic = budget();
  EXPECT_EQ(execution_auto_risk_pct(dynamic, balance, D("2"), 70), D("2"));
  // One request of 2 % covers the plan, so each of two entries gets 1 %.
  EXPECT_EQ(execution_auto_risk_pct(dynamic, balance, D("2"), 70, 2), D("1"));
  EXPECT_EQ(execution_auto_risk_pct(dynamic, balance, D("1"), 70, 2, true), D("1"));
  Config dynamic_order = budget("ai_dynamic", "per_order");
  // The same arguments gave 1 under the per-plan scope just above; here the result is 2, the
  // requested 1 for each of the two entries.
  EXPECT_EQ(execution_auto_risk_pct(dynamic_order, balance, D("1"), 70, 2, true), D("2"));
  EXPECT_TRUE(legacy_dynamic_budget(dynamic));
  EXPECT_FALSE(legacy_dynamic_budget(dynamic_order));

  Config wide = budget("balance_pct", "per_plan");
  wide.set(keys::pure_ai_max_risk_pct, 80);
  wide.set(keys::pure_ai_absolute_max_risk_pct, 100);
  // Neither setting would hold this below 80, yet the result is 50: a fixed ceiling applies on top
  // of the configured limits.
  EXPECT_EQ(risk_budget_limit_pct(wide, balance), D("50"));
  EXPECT_EQ(execution_auto_risk_pct(wide, balance, std::nullopt, 0), D("50"));
  wide.set(keys::pure_ai_risk_scope, "per_order");
  // The ceiling also covers the whole plan, so three entries under the per-order scope still get
  // 50 in total.
  EXPECT_EQ(risk_budget_limit_pct(wide, balance, 3), D("50"));
  EXPECT_EQ(execution_auto_risk_pct(wide, balance, std::nullopt, 0, 4), D("12.5"));  // absolute / entries
}

TEST(BudgetOperations, SettingErrors) {
  EXPECT_EQ(value_error_of([] { auto_budget_mode(budget("kelly")); }), "自动仓位预算方式无效，请重新保存交易员设置");
  EXPECT_EQ(value_error_of([] { per_order_budget(budget("ai_dynamic", "per_day")); }),
            "自动仓位预算范围无效，请重新保存交易员设置");
  // A zero balance is rejected, because the limit is expressed as a percentage of it.
  EXPECT_EQ(value_error_of([] { risk_budget_limit_pct(budget(), D("0")); }), "账户余额与风险预算必须为有限正数");
  Config no_risk = budget();
  // Text that parses to a non-number must raise an error and not slip through comparisons, which
  // are false for NaN.
  no_risk.set(keys::pure_ai_max_risk_pct, "nan");
  EXPECT_EQ(value_error_of([&] { execution_auto_risk_pct(no_risk, D("1000"), D("1"), 70); }),
            "账户余额与风险预算必须为有限正数");
  Config no_amount = budget("fixed_amount");
  no_amount.set(keys::pure_ai_risk_amount, 0);
  EXPECT_EQ(value_error_of([&] { risk_budget_limit_pct(no_amount, D("1000")); }), "固定金额风险预算必须为有限正数");
}

TEST(ReferenceSize, WorkedExampleAndCap) {
  // Balance 10000, 5 %, a typical stop of 3.00 at tick 0.01 and tick loss 1.0: 300 per lot.
  const Decimal reference = reference_position_size(D("10000"), D("5"), D("300"), D("0.01"), D("0.01"), D("100"));
  // The neutral share is a quarter of 5 %, so 1.25 % of 10000 is 125. Divided by 300 per lot that
  // is 0.4166, cut down to the 0.01 step.
  EXPECT_EQ(reference, D("0.41"));
  // The cap lies somewhat above the reference, 0.47 for 0.41, so a moderately larger size is still
  // allowed. The next line shows that a smaller size is not raised.
  EXPECT_EQ(cap_multi_position_size(D("0.9"), reference, D("0.01")), D("0.47"));
  EXPECT_EQ(cap_multi_position_size(D("0.3"), reference, D("0.01")), D("0.3"));
  // A reference below one volume step still permits a single step, so the cap cannot push a valid
  // size to zero.
  EXPECT_EQ(cap_multi_position_size(D("0.3"), D("0.005"), D("0.01")), D("0.01"));
  // A zero reference means there is nothing to compare with, so no cap is applied.
  EXPECT_EQ(cap_multi_position_size(D("0.3"), D("0"), D("0.01")), D("0.3"));
  EXPECT_EQ(reference_position_size(D("10000"), D("5"), D("300"), D("0.01"), D("0.01"), D("0.2")), D("0.2"));
  // The minimum of 0.5 is above the computed 0.41. The result is zero, since rounding up would
  // exceed the neutral risk.
  EXPECT_EQ(reference_position_size(D("10000"), D("5"), D("300"), D("0.01"), D("0.5")), D("0"));
  // A loss per lot of zero returns zero before it can be used as a divisor.
  EXPECT_EQ(reference_position_size(D("10000"), D("5"), D("0"), D("0.01")), D("0"));
}

TEST(LatestSuccessfulReference, NewestNetWinnerOfTheVenueAndSymbol) {
  const Json records = Json::array({
      {{"venue", "mt5"}, {"symbol", "XAUUSDc"}, {"realized_pnl", 12}, {"fees", 1}, {"filled_quantity", 0.05},
       {"account_balance_at_entry", 900}},
      {{"venue", "MT5"}, {"symbol", "xauusdc"}, {"realized_pnl", 3}, {"fees", 3}, {"filled_quantity", 0.2}},
      {{"venue", "binance"}, {"symbol", "XAUUSDc"}, {"realized_pnl", 50}, {"filled_quantity", 1}},
      {{"venue", "mt5"}, {"symbol", "XAUUSDc"}, {"realized_pnl", "bad"}, {"filled_quantity", 1}},
  });
  // Venue and symbol match regardless of case. The last record has an unreadable profit, the third
  // is from another venue, and the second nets 3 - 3 = 0, which is no win. That leaves the first,
  // with 12 - 1 = 11.
  const SuccessfulReference found = latest_successful_reference(records, "mt5", "XAUUSDC");
  EXPECT_EQ(found.volume, D("0.05"));
  EXPECT_EQ(found.balance, D("900"));
  EXPECT_EQ(latest_successful_volume(records), D("1"));  // no filter: the exchange record is newest
  EXPECT_EQ(latest_successful_reference(Json::array(), "mt5").volume, D("0"));
}

TEST(SizingContext, FieldsOfEachMode) {
  SizingContextInputs inputs;
  inputs.current_balance = D("10000");
  inputs.configured_risk_pct = D("5");
  inputs.reference_volume = D("0.41");
  inputs.typical_stop_distance = D("3");
  // Decimals are put into the context as text, which keeps them exact in JSON. A field that does
  // not apply to the mode is null.
  Json automatic = sizing_context(Json::array(), "mt5", "XAUUSDc", inputs);
  EXPECT_EQ(automatic["sizing_mode"], "auto");
  EXPECT_EQ(automatic["user_fixed_volume"], nullptr);
  EXPECT_EQ(automatic["neutral_reference_volume"], "0.41");
  EXPECT_EQ(automatic["neutral_reference_risk_pct"], "1.25");
  // With no past trades this field is an object of zeros, not null.
  EXPECT_EQ(automatic["latest_profitable_trade_for_review_only"], (Json{{"volume", "0"}, {"entry_balance", "0"}}));

  // The mode is accepted in any case and reported in lower case.
  inputs.sizing_mode = "FIXED";
  inputs.fixed_volume = D("0.02");
  Json fixed = sizing_context(Json::array(), "mt5", "XAUUSDc", inputs);
  EXPECT_EQ(fixed["sizing_mode"], "fixed");
  EXPECT_EQ(fixed["user_fixed_volume"], "0.02");
  // The inputs still hold the reference volume and stop distance from the first call, but fixed
  // mode leaves them out. The configured maximum risk is reported in both modes.
  EXPECT_EQ(fixed["neutral_reference_volume"], nullptr);
  EXPECT_EQ(fixed["reference_typical_stop_distance"], nullptr);
  EXPECT_EQ(fixed["configured_max_risk_pct"], "5");
}

}  // namespace
}  // namespace brightloom

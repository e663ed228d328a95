#pragma once
// Position sizing shared by the trader engines: the user's budget settings and the AI's risk
// recommendation and confidence become a bounded risk percentage, and the neutral reference size
// that the AI sees before it plans. The AI proposes; these rules bound its risk by the user's caps.
//
// All quantities are exact decimals built from the text form of their inputs (a setting of 0.1 is
// exactly 0.1). Pure functions of the settings record and plain values; any thread may call them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/decimal.h"
#include "brightloom/base/loose.h"
#include "brightloom/runtime/config.h"

namespace brightloom {

// The share of the configured risk that the neutral reference size and the default recommendation use.
inline const Decimal REFERENCE_RISK_FRACTION{"0.25"};

// "ai_dynamic", "balance_pct" or "fixed_amount"; ValueError("自动仓位预算方式无效，请重新保存交易员设置")
// for anything else.
std::string auto_budget_mode(const Config& config);
// True for the "per_order" scope, false for "per_plan"; ValueError("自动仓位预算范围无效，请重新保存交易员
// 设置") for anything else.
bool per_order_budget(const Config& config);
// The AI-dynamic budget with the per-plan scope (the per-layer dynamic path).
bool legacy_dynamic_budget(const Config& config);

// The risk cap of one plan in percent of `balance` (fixed amounts converted; times the entries
// for "per_order"); never above the absolute cap or 50. ValueError("账户余额与风险预算必须为有限正数")
// for a balance or risk setting that is not a finite positive number, ValueError("固定金额风险预算
// 必须为有限正数") for such a fixed amount.
Decimal risk_budget_limit_pct(const Config& config, const Decimal& balance, std::int64_t entries = 1);
// The risk percent that sizes one entry, by budget mode; never above absolute / entries. Errors as
// risk_budget_limit_pct.
Decimal execution_auto_risk_pct(const Config& config, const Decimal& balance, const std::optional<Decimal>& recommended,
                                const Json& confidence, std::int64_t entries = 1, bool recommendation_divided = false);

// configured x 0.25, or 0 for a configured value not above 0.
Decimal neutral_reference_risk_pct(const Decimal& configured);
// A confidence in percent 0..100: fractions 0..1 scaled by 100; unreadable or non-finite values 0.
double normalized_confidence(const Json& value);
// The envelope 0.12..1.00 of the confidence, linear between the anchors 0/55/65/75/85/100.
Decimal confidence_risk_scale(const Json& confidence);
// The AI's risk bounded by the configured risk and by the envelope of its own confidence; a
// missing recommendation is a quarter of the configured risk.
Decimal effective_auto_risk_pct(const std::optional<Decimal>& recommended, const Decimal& configured,
                                const Json& confidence);

// The neutral reference volume: a quarter of the configured cash risk over the typical loss per
// unit, floored to the step, capped at a positive maximum; 0 below the minimum or on bad inputs.
Decimal reference_position_size(const Decimal& balance, const Decimal& configured_risk_pct,
                                const Decimal& typical_loss_per_unit, const Decimal& step, const Decimal& minimum = 0,
                                const Decimal& maximum = 0);
// A layer's volume capped at 115 % of the reference (floored to the step, at least one step);
// unchanged without a positive reference or step.
Decimal cap_multi_position_size(const Decimal& value, const Decimal& reference_volume, const Decimal& step);

struct SuccessfulReference {
  Decimal volume = 0;
  Decimal balance = 0;
};
// The newest closed record with a net profit and a filled quantity, optionally of one venue and
// symbol (compared without case). For review only; it never limits an order.
SuccessfulReference latest_successful_reference(const Json& records, std::string_view venue = {},
                                                std::string_view symbol = {});
Decimal latest_successful_volume(const Json& records, std::string_view venue = {}, std::string_view symbol = {});

struct SizingContextInputs {
  Decimal current_balance = 0;
  Decimal configured_risk_pct = 0;
  Decimal reference_volume = 0;
  Decimal typical_stop_distance = 0;
  std::string sizing_mode = "auto";
  Decimal fixed_volume = 0;
};
// The `SizingContext` shown to AI1 and AI2 (numbers as decimal text; fields of the other mode null).
Json sizing_context(const Json& records, std::string_view venue, std::string_view symbol,
                    const SizingContextInputs& inputs);

}  // namespace brightloom

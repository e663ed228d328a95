/*
 * Checks a plan's breakout evidence and returns the reasons for refusing it, joined by "；"; an
 * empty string means that every check passed. The scores come first, then the yes/no flags, and a
 * failure doesn't stop the later checks, so the caller gets the full list. The score reader and
 * two of the refusal texts come from the caller.
 */
#include "brightloom/trading/breakout_gate.h"

#include <algorithm>
#include <array>
#include <vector>

namespace brightloom {

std::string breakout_evidence_rejection(const Json& raw_plan, bool scalp, double gate,
                                        const BreakoutEvidenceReading& reading) {
  // An unreadable score becomes 0 and fails the minimums below. The false-breakout limit is a
  // maximum, which 0 would pass, so it tests the optional itself.
  const auto score = [&](const Json& value) { return reading.score(value).value_or(0.0); };
  const Json& confirmation = loose::member(raw_plan, "breakout_confirmation");
  std::vector<std::string> failures;
  const auto confidence = reading.score(loose::member(raw_plan, "confidence"));
  if (!confidence || *confidence < gate) {
    failures.push_back(std::string(reading.confidence_refusal) + loose::general_text(gate) + "%");
  }
  // The floor holds when the gate is low: a gate of 58 needs 60 for a scalp and 55 otherwise, a
  // gate of 70 needs 65 for both.
  if (score(loose::member(raw_plan, "entry_thesis_confidence")) < std::max(scalp ? 60.0 : 55.0, gate - 5)) {
    failures.emplace_back("入场逻辑尚未充分确认");
  }
  if (score(loose::member(raw_plan, "estimated_target_before_stop_probability")) < (scalp ? 60.0 : 55.0)) {
    failures.emplace_back("先到止盈的路径优势不足");
  }
  if (score(loose::member(confirmation, "confirmation_confidence")) < std::max(scalp ? 65.0 : 60.0, gate)) {
    failures.emplace_back("突破确认不足");
  }
  const auto false_breakout = reading.score(loose::member(confirmation, "false_breakout_risk_pct"));
  if (!false_breakout || *false_breakout > (scalp ? 35.0 : 40.0)) failures.emplace_back("假突破风险过高");

  struct Flag {
    const char* key;
    const char* text;  // null: the caller's compression refusal
    bool scalp_only;
  };
  static constexpr std::array<Flag, 5> kFlags{{
      {"pre_breakout_compression_confirmed", nullptr, false},
      {"directional_order_flow_confirmed", "方向订单流未确认", false},
      {"trigger_beyond_structure_and_noise", "触发位未越过结构与噪声缓冲", false},
      {"continuation_expansion_confirmed", "突破后的波动扩张未确认", true},
      {"room_to_next_liquidity_target_confirmed", "突破后到下一流动性目标的空间不足", true},
  }};
  for (const Flag& flag : kFlags) {
    if (flag.scalp_only && !scalp) continue;
    const Json& value = loose::member(confirmation, flag.key);
    // Only a JSON true passes; 1, "true" or a missing flag is a refusal.
    if (value.is_boolean() && value.get<bool>()) continue;
    failures.emplace_back(flag.text ? std::string(flag.text) : std::string(reading.compression_refusal));
  }

  std::string joined;
  for (const std::string& failure : failures) {
    if (!joined.empty()) joined += "；";
    joined += failure;
  }
  return joined;
}

}  // namespace brightloom

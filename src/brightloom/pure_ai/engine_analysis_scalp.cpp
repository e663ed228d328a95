/*
 * Turns the scalp AI's answer into the Chinese status line for the trader. scalp_analysis_status
 * normalises action, side and mode, then picks one of three messages: entering at market, waiting
 * at candidate zones, or no entry for now. The zone message gets its prices from
 * scalp_candidate_zone_text, which gives empty text when it finds no usable zone.
 */
#include "brightloom/pure_ai/engine_analysis_scalp.h"

#include <algorithm>
#include <cmath>

#include "brightloom/base/utf8_text.h"

namespace brightloom::pure_ai {

std::string scalp_candidate_zone_text(const Json& plan, int limit) {
  const Json* candidates = loose::find_member(plan, "entry_candidates");
  // The second name is tried when the first is absent or not an array; an empty entry_candidates
  // array is kept and yields empty text.
  if (!candidates || !candidates->is_array()) candidates = loose::find_member(plan, "candidates");
  if (!candidates || !candidates->is_array()) return {};
  std::string out;
  // The limit is raised to 1 before the cast, since a negative int would turn into a huge size.
  const std::size_t count = std::min<std::size_t>(candidates->size(), static_cast<std::size_t>(std::max(1, limit)));
  for (std::size_t i = 0; i < count; ++i) {
    const Json& candidate = (*candidates)[i];
    const auto centre = loose::number(loose::member(candidate, "entry_price"));
    // A skipped candidate still uses up the limit: with limit 2 and an unreadable first price, one
    // zone is shown.
    if (!centre || !std::isfinite(*centre)) continue;
    std::string zone = loose::general_text(*centre);
    const double radius = std::fabs(loose::finite_or(loose::member(candidate, "zone_radius"), 0.0));
    // Price 2350.5 with radius 1.2 reads "2350.5±1.2"; a zero or unreadable radius leaves the bare
    // price.
    if (radius > 0) zone += "±" + loose::general_text(radius);
    out += (out.empty() ? "" : "、") + zone;
  }
  return out;
}

std::string scalp_analysis_status(const Json& answer) {
  const std::string action = loose::text_or(loose::upper_text(loose::member(answer, "action")), "NO_TRADE");
  std::string side = loose::upper_text(loose::member(answer, "side"));
  if (side.empty()) side = loose::upper_text(loose::member(answer, "first_leg_direction"));
  if (side.empty()) side = "NEUTRAL";
  const std::string shown = side == "LONG"      ? "看涨/做多"
                            : side == "SHORT"   ? "看跌/做空"
                            : side == "NEUTRAL" ? "中性"
                                                : side;
  const double confidence = loose::finite_or(loose::member(answer, "confidence"), 0.0);
  const std::string confidence_text = std::to_string(static_cast<long long>(std::llround(confidence)));
  const std::string mode = loose::upper_text(loose::member(answer, "execution_mode"));
  const bool plan = action == "PLAN_LONG" || action == "PLAN_SHORT";
  // ENTER_NOW needs a PLAN action as well; without one the answer falls through to the no-entry
  // text. The waiting mode below has no such condition.
  if (plan && mode == "ENTER_NOW") {
    return "短线AI1已完成：" + shown + "，置信度" + confidence_text + "%，当前位置合适，正在校验市价入场";
  }
  if (mode == "WAIT_FOR_LOCAL_CONFIRMATION") {
    std::string zones = scalp_candidate_zone_text(answer);
    if (zones.empty()) zones = "等待AI1候选区校验";
    return "短线AI1已完成：" + shown + "，置信度" + confidence_text + "%；候选等待区：" + zones;
  }
  // A missing wait shows as 1 minute and 40 as 15.
  const auto wait = std::clamp<std::int64_t>(loose::integer_or(loose::member(answer, "wait_minutes"), 1), 1, 15);
  std::string reason = loose::trim(loose::text(loose::member(answer, "reason")));
  if (reason.empty()) reason = "当前没有合法的短线优势";
  // The cut counts characters rather than bytes, so a multi-byte Chinese character is not split.
  return "短线AI1已完成：暂不入场，最多" + std::to_string(wait) + "分钟后复核；" + cut_characters(reason, 160);
}

std::string scalp_market_entry_guard(const Json& /*raw_plan*/, const Json& /*context*/, double /*price*/,
                                     std::string_view /*side*/) {
  return {};
}

Json scalp_recent_failure_guard(const Json& /*lifecycles*/, const Json& /*context*/, double /*price*/,
                                std::string_view /*side*/, const Json& /*raw*/) {
  return Json{{"status", "neutral"}, {"blocked", false}, {"instruction", ""}};
}

}  // namespace brightloom::pure_ai

/*
 * Packs one trading day's results and the remembered context into a single JSON object for the
 * review model, copying each part in without checking it, so a null part still appears under its
 * key.
 */
#include "brightloom/trading/trader_review.h"

namespace brightloom {

Json daily_review_input(const std::string& day, const Json& profile, const Json& evidence, const Json& frequency,
                        const Json& fallback, const DailyReviewMemory& memory) {
  Json input = Json::object();
  input["trading_day"] = day;
  input["timeframe_profile"] = profile;
  input["evidence"] = evidence;
  input["frequency_review"] = frequency;
  input["intraday_focus_fallback"] = fallback;
  input["prior_daily_summaries_with_decay"] = memory.prior_summaries;
  input["existing_topic_memory"] = memory.topic_memory;
  input["imported_ai_experience"] = memory.imported_experience;
  input["relevant_shared_knowledge"] = memory.shared_knowledge;
  return input;
}

}  // namespace brightloom

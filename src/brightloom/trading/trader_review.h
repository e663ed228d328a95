#pragma once
// The end-of-day AI3 input record both trader engines hand the model: the same keys in the same
// order, whichever venue the day was traded on. A pure function of its arguments.

#include <string>

#include "brightloom/base/loose.h"

namespace brightloom {

// What the review remembers beyond the day itself; each engine gathers these its own way.
struct DailyReviewMemory {
  Json prior_summaries;      // the newest earlier daily reviews, newest first
  Json topic_memory;         // the scope's topic memory snapshot (an array)
  Json imported_experience;  // the AI3 experience imported into this scope
  Json shared_knowledge;     // the retrieved knowledge chunks
};

// {trading_day, timeframe_profile, evidence, frequency_review, intraday_focus_fallback,
//  prior_daily_summaries_with_decay, existing_topic_memory, imported_ai_experience,
//  relevant_shared_knowledge}
Json daily_review_input(const std::string& day, const Json& profile, const Json& evidence, const Json& frequency,
                        const Json& fallback, const DailyReviewMemory& memory);

}  // namespace brightloom

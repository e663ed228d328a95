// AI3 reviews of the exchange trader: the rolling review after each outcome and the review of one
// whole trading day. Neither touches orders; both write their file whole through a temporary
// sibling, so the analysis on the loop thread reads either the old or the new review.

#include <algorithm>
#include <filesystem>

#include "brightloom/ai/provider_settings.h"
#include "brightloom/base/error_details.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/context/execution_feedback.h"
#include "brightloom/context/frequency_review.h"
#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/exchange/exchange_engine_internal.h"
#include "brightloom/exchange/exchange_engine_profile.h"
#include "brightloom/exchange/exchange_prompts.h"
#include "brightloom/memory/imported_experience.h"
#include "brightloom/trading/trader_review.h"

namespace brightloom {
namespace fs = std::filesystem;
namespace {

// Builds an evidence document from the recorded roles, the trade lifecycles and a locally computed
// frequency review, sends it to the model as "ai3" and stores the normalized answer. The rolling
// path looks at recent records and is guarded by review_running_; the daily path looks at one
// trading day and is guarded by daily_review_lock_, so neither blocks the other. Both ask
// _claim_filter_ai3_review just before the request, and a return or exception before the write
// leaves the previous file in place. State shared with other threads is copied under state_mutex_
// and used after the lock is released.
constexpr const char* FEEDBACK_SCOPE = "completed_ai1_ai2_cycle_for_next_decision";

template <class Items>
Json as_array(const Items& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Without a knowledge base the result is an empty array, so the evidence keeps its key and the
// review still runs.
Json knowledge_for(const std::shared_ptr<KnowledgeBase>& knowledge, const std::string& query, int limit, int characters) {
  Json out = Json::array();
  if (!knowledge) return out;
  for (const auto& chunk : knowledge->retrieve("ai3", query, limit, characters)) out.push_back(chunk.to_json());
  return out;
}

// The callers choose the temporary name: the rolling review swaps the extension for .tmp, the
// daily one appends it.
void write_review(const fs::path& target, const fs::path& temporary, const Json& review) {
  AtomicWriteOptions options;
  options.temp_path = temporary;
  write_json_atomic(target, review, loose::kIndented, options);
}

}  // namespace

// ---- Threads --------------------------------------------------------------------------------------------

void ExchangeEngine::_review_async(const Json& market) {
  // Taken here and released by the review thread: a second request while one runs is dropped.
  if (review_running_.exchange(true)) return;
  // market is captured by value because the caller's reference may be gone before the thread reads
  // it; this is captured as a pointer, so the engine has to outlive the thread.
  start_thread(
      [this, market] {
        try {
          _run_review(market);
        } catch (const std::exception& error) {
          logger_->warn("Exchange AI3 failed: {}", explain_error(error, "交易所AI3滚动复盘"));
        }
        // Sits after the handler so that a failed review clears the flag too; left set, it would
        // make later requests return at the exchange above.
        review_running_.store(false);
      },
      "exchange-ai3");
}

void ExchangeEngine::_daily_review_async(const std::string& day) {
  // Needs no running flag: an overlapping call is turned away by the try_to_lock in _daily_review.
  start_thread([this, day] { _daily_review(day); }, nullptr);
}

Json ExchangeEngine::_frequency_review_for(const std::vector<Json>& orders, const Json& profile,
                                          const std::string& day) const {
  FrequencyReviewOptions options;
  options.clock = &clock_;
  // Entry times and the position's opening time come from the engine's present state even when day
  // is an earlier one; the orders argument and trading_day are what tie the result to day.
  options.entry_times = as_array(entry_times());
  const auto opened = status().position_opened_at;
  options.position_opened_at = opened ? Json(*opened) : Json(nullptr);
  options.mode = "pure_ai_exchange";
  options.trading_day = day;
  return build_frequency_review(orders, profile, options).to_json();
}

// ---- The rolling review ---------------------------------------------------------------------------------

void ExchangeEngine::_run_review(const Json& market) {
  try {
    const auto bound = binding();
    const fs::path target = feedback_path();
    if (!bound || !bound->api || target.empty()) return;
    const Json profile = detail::_profile(config_, bound->symbol).to_json();
    const std::string today = trading_day_key(clock_.now());

    Json closed = Json::array();
    // Stays null when no trade is open, so the evidence states that explicitly instead of lacking
    // the key.
    Json active = nullptr;
    with_lifecycle([&](TradeLifecycleJournal& journal) {
      closed = as_array(journal.recent(20));
      if (auto record = journal.active()) active = *record;
    });
    ExecutionFeedbackOptions feedback_options;
    feedback_options.venue = bound->api->name();
    feedback_options.symbol = bound->symbol;
    feedback_options.profile = loose::text(loose::member(profile, "key"));
    feedback_options.clock = &clock_;
    Json fallback;
    {
      std::lock_guard guard(state_mutex_);
      fallback = intraday_fallback_;
    }
    // Counts from the whole day's orders, while the evidence below asks for just 30 recent ones.
    // On a day with 45 orders the frequency review is still given the full day.
    const Json frequency = _frequency_review_for(_day_records("orders", today), profile, today);

    Json evidence = Json::object();
    evidence["ai1"] = as_array(_recent("ai1", 12, true));
    evidence["ai2"] = as_array(_recent("ai2", 12, true));
    evidence["ai4"] = as_array(_recent("ai4", 30, true));
    evidence["orders"] = as_array(_recent("orders", 30, true));
    evidence["current_market"] = market;
    evidence["recent_direction_context"] = _recent_direction_context();
    evidence["relevant_shared_knowledge"] =
        knowledge_for(knowledge_, bound->symbol + " review loss attribution forecast decision", 2, 2000);
    evidence["completed_trade_lifecycles"] = closed;
    evidence["active_trade_lifecycle"] = active;
    evidence["deterministic_execution_feedback"] =
        build_execution_feedback(_recent("orders", 40), _recent("ai1", 12), feedback_options).to_json();
    // The fallback is optional evidence: when none is set the key is left out, unlike
    // active_trade_lifecycle, which is sent as null.
    if (!fallback.is_null()) evidence["intraday_focus_fallback"] = fallback;
    evidence["frequency_review"] = frequency;
    evidence["timeframe_profile"] = profile;
    evidence["imported_ai_experience"] = load_imported_experience(account_data(), "ai3");

    // Asked after the evidence is complete, so a pass that returned or threw while collecting has
    // not made a claim.
    if (!_claim_filter_ai3_review()) return;
    const Json answer = _ask_ai(EXCHANGE_AI3_PROMPT(), evidence, EXCHANGE_AI3_TIMEOUT_SECONDS, "ai3");
    if (is_skipped_request(answer)) return;
    Json review = normalize_frequency_feedback(answer, frequency);
    // Set after the answer arrives, so the local time and scope replace whatever the model put
    // under these keys.
    review["review_time_utc"] = utc_iso_text(clock_.now());
    review["feedback_scope"] = FEEDBACK_SCOPE;
    // replace_extension changes the path it is called on, hence the copy: target review.json stays
    // as it is and the temporary becomes review.tmp.
    write_review(target, fs::path(target).replace_extension(".tmp"), review);
    _record_ai("ai3", review, evidence);
    _save();
  } catch (const std::exception& error) {
    logger_->warn("Exchange AI3 failed: {}", explain_error(error, "交易所AI3滚动复盘"));
  }
}

// ---- The review of one trading day ----------------------------------------------------------------------

void ExchangeEngine::_daily_review(const std::string& day) {
  // Held until the method returns, the model request included. A second call returns at once
  // instead of queueing a repeat of the same work.
  std::unique_lock gate(daily_review_lock_, std::try_to_lock);
  if (!gate.owns_lock()) return;
  try {
    const auto bound = binding();
    const auto log_folder = account_log();
    if (!bound || !log_folder) return;
    const Json profile = detail::_profile(config_, bound->symbol).to_json();
    const fs::path folder = *log_folder / "ai3" / "daily";
    fs::create_directories(folder);

    Json lifecycles = Json::array();
    with_lifecycle([&](TradeLifecycleJournal& journal) { lifecycles = as_array(journal.for_trading_day(day)); });
    const std::vector<Json> orders = _day_records("orders", day);
    const Json frequency = _frequency_review_for(orders, profile, day);
    Json evidence = Json::object();
    for (const char* role : {"ai1", "ai2", "ai4"}) evidence[role] = as_array(_day_records(role, day));
    evidence["orders"] = as_array(orders);
    evidence["completed_trade_lifecycles"] = lifecycles;
    evidence["frequency_review"] = frequency;

    std::vector<fs::path> files = exchange_engine_detail::files_with_extension(folder, ".json");
    // Newest first, provided the day keys used as file names sort in date order. A review already
    // written for this same day is among the candidates.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.filename() > b.filename(); });
    Json prior = Json::array();
    for (const fs::path& file : files) {
      // The limit counts reviews that could be read, not files tried: with seven files and the
      // second unreadable, files 1, 3, 4, 5 and 6 are used.
      if (prior.size() >= 5) break;
      if (auto review = try_read_json(file)) prior.push_back(*review);
    }
    std::shared_ptr<TopicMemory> topics;
    Json fallback;
    {
      std::lock_guard guard(state_mutex_);
      // Copying the shared pointer keeps the topic memory alive for the update after the model
      // answers, without holding state_mutex_ during the request.
      topics = topic_memory_;
      fallback = intraday_fallback_;
    }

    const DailyReviewMemory memory{
        prior, topics ? as_array(topics->snapshot()) : Json::array(), load_imported_experience(account_data(), "ai3"),
        knowledge_for(knowledge_, "daily review errors successes calibration", 2, 2200)};
    const Json input = daily_review_input(day, profile, evidence, frequency, fallback, memory);

    if (!_claim_filter_ai3_review()) return;
    const Json answer = _ask_ai(EXCHANGE_AI3_DAILY_PROMPT(), input, EXCHANGE_AI3_DAILY_TIMEOUT_SECONDS, "ai3");
    if (is_skipped_request(answer)) return;
    Json review = normalize_frequency_feedback(answer, frequency);
    // A reference given by the model is kept; otherwise one is derived from the measured frequency
    // and the model's own adjustment for the next cycle.
    if (!review.contains("next_day_frequency_reference")) {
      review["next_day_frequency_reference"] =
          daily_frequency_reference(frequency, loose::member(review, "next_cycle_frequency_adjustment"));
    }
    if (!review.contains("trading_day")) review["trading_day"] = day;
    if (topics) {
      // Runs once an answer exists, so a skipped request leaves the topic memory unchanged. The
      // updated topics are stored inside the review itself.
      review["cumulative_topic_memory"] = as_array(topics->update(day, loose::member(review, "calibration_topics")));
    }
    write_review(folder / (day + ".json"), folder / (day + ".json.tmp"), review);
    // Recorded with a short kind marker in place of the evidence, which the rolling review passes
    // in full.
    _record_ai("ai3", review, Json{{"kind", "daily"}});
  } catch (const std::exception& error) {
    logger_->warn("Exchange AI3 daily failed: {}", explain_error(error, "交易所AI3日终复盘"));
  }
}

}  // namespace brightloom

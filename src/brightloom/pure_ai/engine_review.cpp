// The two AI3 reviews of the trader engine: the rolling review after each finished outcome
// (latest_ai3.json) and the end-of-day review of one trading day (ai3/daily/<day>.json), each on
// a worker of its own. Both are advisory: nothing here changes settings, thresholds or orders.

#include <pthread.h>

#include <algorithm>

#include "brightloom/ai/provider_settings.h"
#include "brightloom/base/error_details.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/context/execution_feedback.h"
#include "brightloom/context/frequency_review.h"
#include "brightloom/memory/imported_experience.h"
#include "brightloom/pure_ai/engine.h"
#include "brightloom/pure_ai/market_context.h"
#include "brightloom/pure_ai/prompts.h"
#include "brightloom/trading/trader_review.h"

namespace brightloom::pure_ai {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kRollingQuery = "rolling review loss attribution prediction decision execution";
constexpr std::string_view kDailyQuery = "daily review errors successes calibration";
constexpr std::string_view kFeedbackScope = "completed_ai1_ai2_cycle_for_next_decision";
constexpr std::size_t kDailyPriors = 5;
constexpr std::size_t kDailyLifecycles = 200;

Json knowledge_json(const std::vector<KnowledgeChunk>& chunks) {
  Json out = Json::array();
  for (const KnowledgeChunk& chunk : chunks) out.push_back(chunk.to_json());
  return out;
}

// The newest `limit` daily files (descending name), parsed; a file that cannot be read is left out.
Json prior_daily_reviews(const fs::path& folder, std::size_t limit) {
  std::vector<fs::path> files;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".json" && it->is_regular_file(error)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() > b.filename(); });
  if (files.size() > limit) files.resize(limit);
  Json out = Json::array();
  for (const fs::path& file : files) {
    if (auto review = try_read_json(file)) out.push_back(std::move(*review));
  }
  return out;
}

// How the engine's fills are measured against its cadence (`day` empty: the current trading day).
FrequencyReviewOptions cadence_options(const PureAIState& state, const std::vector<double>& entry_times,
                                       const Clock& clock, const std::string& day = {}) {
  FrequencyReviewOptions cadence;
  cadence.clock = &clock;
  cadence.entry_times = Json(entry_times);
  cadence.position_opened_at = state.position_opened_at ? Json(*state.position_opened_at) : Json(nullptr);
  cadence.mode = "pure_ai_mt5";
  cadence.trading_day = day;
  return cadence;
}

// Starts `body` on a worker named `name` unless the review behind `gate` runs already. The gate is
// released by the worker when the body ends.
void start_review(std::binary_semaphore& gate, std::thread& worker, const char* name, const LoggerPtr& logger,
                  StopFlag stop, std::function<void()> body) {
  if (!gate.try_acquire()) return;
  if (worker.joinable()) worker.join();  // its gate is free: the last run is ending
  try {
    worker = std::thread([&gate, name, stop = std::move(stop), body = std::move(body)] {
      pthread_setname_np(pthread_self(), name);
      {
        const ScopedRequestStop scope(stop);
        body();
      }
      gate.release();
    });
  } catch (const std::exception& error) {
    gate.release();
    logger->warn("Pure AI3 review not started: {}", error.what());
  }
}

}  // namespace

// ---- Workers ------------------------------------------------------------------------------------

void PureAIEngine::_review_async() {
  std::lock_guard guard(review_threads_mutex_);
  if (!running_ || stop_source_.stop_requested()) return;
  start_review(review_lock, review_thread_, "pure-ai3", logger_, stop_source_.flag(), [this] { _run_review(); });
}

void PureAIEngine::_daily_review_async(const std::string& day) {
  {
    std::lock_guard guard(review_threads_mutex_);
    if (!running_ || stop_source_.stop_requested()) return;
    start_review(daily_review_lock, daily_review_thread_, "pure-ai3-daily", logger_, stop_source_.flag(),
                 [this, day] { _run_daily_review(day); });
  }
  // The day counts as done once started: saved with the scope's run state, a restart leaves it.
  _save();
}

void PureAIEngine::join_reviews() {
  // Joined outside review_threads_mutex_: a worker may be waiting for lock_ held by a thread that
  // is about to start a review (safe_close), and that start takes the mutex. review_join_mutex_
  // keeps a second caller waiting until the workers the first one took are joined.
  std::lock_guard joining(review_join_mutex_);
  std::vector<std::thread> workers;
  {
    std::lock_guard guard(review_threads_mutex_);
    for (std::thread* worker : {&review_thread_, &daily_review_thread_}) {
      if (worker->joinable() && worker->get_id() != std::this_thread::get_id()) workers.push_back(std::move(*worker));
    }
  }
  for (std::thread& worker : workers) worker.join();
}

bool PureAIEngine::join_reviews_until(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard joining(review_join_mutex_);
  bool all = true;
  for (auto [worker, gate] : {std::pair{&review_thread_, &review_lock}, std::pair{&daily_review_thread_, &daily_review_lock}}) {
    std::thread taken;
    {
      std::lock_guard guard(review_threads_mutex_);
      if (!worker->joinable() || worker->get_id() == std::this_thread::get_id()) continue;
      taken = std::move(*worker);
    }
    // The worker frees its gate as its last step.
    bool ended = false;
    for (;;) {
      if (gate->try_acquire()) {
        gate->release();
        ended = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended) {
      taken.join();
    } else {
      all = false;
      // No review starts after the stop, so the slot is still free: the destructor joins it.
      std::lock_guard guard(review_threads_mutex_);
      *worker = std::move(taken);
    }
  }
  return all;
}

void PureAIEngine::_run_review() {
  try {
    run_review_body();
  } catch (...) {
    logger_->warn("Pure AI3 review failed: {}", explain_error(std::current_exception(), "AI3滚动复盘"));
  }
}

void PureAIEngine::_run_daily_review(const std::string& day) {
  try {
    run_daily_review_body(day);
  } catch (...) {
    logger_->warn("Pure AI3 daily review failed: {}", explain_error(std::current_exception(), "AI3日终复盘"));
  }
}

// ---- Rolling review -----------------------------------------------------------------------------

void PureAIEngine::run_review_body() {
  // The feedback goes to the scope whose records were read, even if the binding moves meanwhile.
  const fs::path feedback_path = data_root() / "latest_ai3.json";
  const Json profile = _profile();
  const std::string profile_key = loose::text(loose::member(profile, "key"));
  const std::string symbol = config_->get(keys::trading_symbol);
  const PureAIState state = status();

  Json evidence = Json::object();
  evidence["ai1"] = Json(_recent("ai1", 12, true));
  evidence["ai2"] = Json(_recent("ai2", 12, true));
  evidence["ai4"] = Json(_recent("ai4", 30, true));
  evidence["orders"] = Json(_recent("orders", 30, true));
  {
    std::lock_guard journal(journal_mutex_);
    evidence["completed_trade_lifecycles"] = Json(lifecycle_->recent(20));
    const auto active = lifecycle_->active();
    evidence["active_trade_lifecycle"] = active ? *active : Json(nullptr);
  }
  evidence["recent_direction_context"] = _recent_direction_context();
  ExecutionFeedbackOptions feedback_options;
  feedback_options.venue = "mt5";
  feedback_options.symbol = symbol;
  feedback_options.profile = profile_key;
  feedback_options.clock = &clock_;
  evidence["deterministic_execution_feedback"] =
      build_execution_feedback(_recent("orders", 40), _recent("ai1", 12), feedback_options).to_json();
  Json fallback;
  {
    std::lock_guard guard(state_mutex_);
    fallback = _intraday_fallback;
  }
  if (!fallback.is_null()) evidence["intraday_focus_fallback"] = fallback;
  evidence["relevant_shared_knowledge"] = knowledge_json(preferences_->retrieve("ai3", kRollingQuery, 2, 2000));
  evidence["current_subsequent_mt5_market"] = detail::_review_market(detail::_context(_execution_market(), clock_));
  const FrequencyReviewOptions cadence = cadence_options(state, entry_times(), clock_);
  const Json frequency =
      build_frequency_review(_day_records("orders", trading_day_key(clock_.now())), profile, cadence).to_json();
  evidence["frequency_review"] = frequency;
  evidence["timeframe_profile"] = profile;
  evidence["imported_ai_experience"] = load_effective_experience(data_root(), "mt5", symbol, profile_key, "ai3");

  if (!running_ || !_claim_filter_ai3_review()) return;
  Json answer = ai_->request(AI3_ROLLING_PROMPT, evidence, AI3_ROLLING_TIMEOUT_SECONDS, "ai3");
  if (is_skipped_request(answer) || _answer_dropped_after_stop("AI3 rolling review")) return;
  answer = normalize_frequency_feedback(std::move(answer), frequency);
  answer["review_time"] = utc_iso_micro_text(clock_.now());
  answer["feedback_scope"] = kFeedbackScope;
  write_json_atomic(feedback_path, answer);
  _log("ai3", Json{{"kind", "rolling"}, {"output", answer}});
  const std::string answered_at = beijing_iso_text(clock_.now());
  set_state([&](PureAIState& s) {
    s.last_ai["ai3"] = answer;
    s.last_ai_times["ai3"] = answered_at;
  });
  _save();
}

// ---- End-of-day review --------------------------------------------------------------------------

void PureAIEngine::run_daily_review_body(const std::string& day) {
  // The day names the file: only a real calendar date may.
  if (!parse_iso_date(day)) throw ValueError("复盘交易日无效：" + day);
  const fs::path folder = log_root() / "ai3" / "daily";
  const Json profile = _profile();
  const std::string profile_key = loose::text(loose::member(profile, "key"));
  const PureAIState state = status();

  const FrequencyReviewOptions cadence = cadence_options(state, entry_times(), clock_, day);
  const Json frequency = build_frequency_review(_day_records("orders", day), profile, cadence).to_json();

  Json evidence = Json::object();
  for (const char* category : {"ai1", "ai2", "ai4", "orders"})
    evidence[category] = Json(_day_records(category, day, true));
  {
    std::lock_guard journal(journal_mutex_);
    evidence["completed_trade_lifecycles"] = Json(lifecycle_->for_trading_day(day, kDailyLifecycles));
  }
  evidence["frequency_review"] = frequency;
  fs::create_directories(folder);
  Json fallback;
  {
    std::lock_guard guard(state_mutex_);
    fallback = _intraday_fallback;
  }
  const std::shared_ptr<TopicMemory> topics = topic_memory();

  const DailyReviewMemory memory{
      prior_daily_reviews(folder, kDailyPriors), Json(topics->snapshot()),
      load_effective_experience(data_root(), "mt5", config_->get(keys::trading_symbol), profile_key, "ai3"),
      knowledge_json(preferences_->retrieve("ai3", kDailyQuery, 2, 2200))};
  const Json input = daily_review_input(day, profile, evidence, frequency, fallback, memory);

  if (!running_ || !_claim_filter_ai3_review()) return;
  Json answer = ai_->request(AI3_DAILY_PROMPT, input, AI3_DAILY_TIMEOUT_SECONDS, "ai3");
  if (is_skipped_request(answer) || _answer_dropped_after_stop("AI3 daily review")) return;
  answer = normalize_frequency_feedback(std::move(answer), frequency);
  if (!loose::truthy(loose::member(answer, "next_day_frequency_reference"))) {
    answer["next_day_frequency_reference"] =
        daily_frequency_reference(frequency, loose::member(answer, "next_cycle_frequency_adjustment"));
  }
  answer["cumulative_topic_memory"] = Json(topics->update(day, loose::member(answer, "calibration_topics")));
  write_json_atomic(folder / (day + ".json"), answer);
  _log("ai3", Json{{"kind", "daily"}, {"output", answer}});
}

}  // namespace brightloom::pure_ai

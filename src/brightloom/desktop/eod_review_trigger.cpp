/*
 * Decides on each call whether a review is due, and runs one when it is. The conditions in
 * maybe_run go from plain state checks to the handled key and retry time. Only then is the curve
 * reduced to a digest and passed to run_review through a worker. run_review writes its outcome
 * into last_key_ or next_attempt_at_, which the next maybe_run reads, so a finished day is skipped
 * and a failed one waits.
 */
#include "brightloom/desktop/eod_review_trigger.h"

#include <algorithm>

#include "brightloom/base/trading_clock.h"

namespace brightloom {

Json CurveSummary::to_json() const {
  auto value = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"points", points},
              {"max_balance_equity_gap", max_balance_equity_gap},
              {"start_balance", value(start_balance)},
              {"end_balance", value(end_balance)},
              {"min_equity", value(min_equity)}};
}

CurveSummary summarise_curve(const CurvePoints& points) {
  CurveSummary summary;
  summary.points = static_cast<std::int64_t>(points.size());
  // An empty curve leaves the three optionals unset; to_json writes them as null, so no data stays
  // distinct from a zero balance.
  if (points.empty()) return summary;
  summary.start_balance = points.front().balance;
  summary.end_balance = points.back().balance;
  double min_equity = points.front().equity;
  for (const auto& point : points) {
    summary.max_balance_equity_gap = std::max(summary.max_balance_equity_gap, point.gap());
    min_equity = std::min(min_equity, point.equity);
  }
  summary.min_equity = min_equity;
  return summary;
}

EodReviewTrigger::EodReviewTrigger(const Clock& clock, LoggerPtr logger, WorkerStart start_worker)
    : clock_(clock), logger_(std::move(logger)), start_worker_(std::move(start_worker)) {}

EodReviewTrigger::~EodReviewTrigger() { join(); }

void EodReviewTrigger::join() {
  if (worker_.joinable()) worker_.join();
}

std::string EodReviewTrigger::last_key() const {
  std::lock_guard lock(mutex_);
  return last_key_;
}

double EodReviewTrigger::next_attempt_at() const {
  std::lock_guard lock(mutex_);
  return next_attempt_at_;
}

bool EodReviewTrigger::maybe_run(std::string_view active_mode, const Json& record, const ReviewTarget& target,
                                 const CurvePoints& curve) {
  if (active_mode != "martingale") return false;
  const Moment now_moment = clock_.now();
  const double now = epoch_seconds(now_moment);
  if (!loose::truthy(loose::member(record, "smart_enabled")) || loose::truthy(loose::member(record, "analysis_busy"))) {
    return false;
  }
  if (to_beijing(now_moment).hour < TRADING_DAY_ROLLOVER_HOUR) return false;
  const double completed = loose::finite_or(loose::member(record, "analysis_completed_at"), 0.0);
  // With now at 10000, a completion at 9820 passes and one at 9821 is still too fresh. The next
  // analysis must be unset or beyond 10120; a time already past also blocks, since that analysis
  // is due.
  if (completed <= 0 || now - completed < 180) return false;
  const double next = loose::finite_or(loose::member(record, "next_analysis_at"), 0.0);
  if (next != 0 && next <= now + 120) return false;
  const TradingDate today = trading_day_date(now_moment);
  // Going through sys_days carries the subtraction over month ends: trading day 2026-08-01 gives
  // 2026-07-31.
  const std::string day = iso_date_text(TradingDate{std::chrono::sys_days{today} - std::chrono::days{1}});
  if (day < FIRST_REVIEWED_TRADING_DAY) return false;  // ISO dates order as text
  // The directory is part of the key, so the same day becomes eligible again when daily_dir
  // changes.
  const std::string key = target.daily_dir.string() + "|" + day;
  {
    std::lock_guard lock(mutex_);
    if (key == last_key_ || busy_.load()) return false;
    if (now < next_attempt_at_) return false;
  }
  const Json digest = summarise_curve(curve).to_json();
  // Set before the start because start_worker_ may run the work inline; setting it afterwards
  // would overwrite the clearing in run_review and block later reviews. The lock is already
  // released for the same reason, as run_review takes it.
  busy_ = true;
  join();  // the previous worker has finished: busy was cleared
  // Captured by value, since the worker can outlive the caller's arguments.
  auto work = [this, day, digest, key, target] { run_review(day, digest, key, target); };
  if (start_worker_) {
    start_worker_(std::move(work));
  } else {
    // Assigning to a std::thread that is still joinable terminates the process, so the join has to
    // come first.
    worker_ = std::thread(std::move(work));
  }
  return true;
}

void EodReviewTrigger::run_review(const std::string& day, const Json& digest, const std::string& key,
                                  const ReviewTarget& target) {
  auto mark_handled = [this, &key] {
    std::lock_guard lock(mutex_);
    last_key_ = key;
  };
  // Without a claim function the answer is yes in session and no outside it. A missing session
  // check counts as in session, and an exception counts as a refusal.
  auto gate = [&]() -> bool {
    try {
      if (target.in_trading_session && !target.in_trading_session()) {
        // Outside the trading hours one claim per key: a refusal ends the day's attempts too.
        mark_handled();
        return target.claim_filter_review ? target.claim_filter_review() : false;
      }
      return target.claim_filter_review ? target.claim_filter_review() : true;
    } catch (...) {
      return false;
    }
  };
  try {
    std::optional<std::filesystem::path> file = target.run ? target.run(day, digest, gate) : std::nullopt;
    std::error_code ec;
    // The error_code overload does not throw on a file system error; such an error counts as no
    // file and leads to a retry.
    if (file && std::filesystem::exists(*file, ec)) {
      std::lock_guard lock(mutex_);
      last_key_ = key;
      next_attempt_at_ = 0.0;
    } else {
      {
        std::lock_guard lock(mutex_);
        next_attempt_at_ = epoch_seconds(clock_.now()) + REVIEW_RETRY_SECONDS;
      }
      if (logger_) logger_->warn("AI3 daily review not generated for {}; retrying after 10 minutes", day);
    }
  } catch (const std::exception& error) {
    {
      std::lock_guard lock(mutex_);
      next_attempt_at_ = epoch_seconds(clock_.now()) + REVIEW_RETRY_SECONDS;
    }
    if (logger_) logger_->error("AI3 daily review failed for {}; retrying after 10 minutes: {}", day, error.what());
  } catch (...) {
    std::lock_guard lock(mutex_);
    next_attempt_at_ = epoch_seconds(clock_.now()) + REVIEW_RETRY_SECONDS;
  }
  // Cleared last, so a maybe_run that sees the trigger idle also sees the stored key or retry
  // time.
  busy_ = false;
}

}  // namespace brightloom

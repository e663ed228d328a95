#pragma once
// The end-of-day AI3 review of the MT5 martingale path: once per trading day (from 06:00 Beijing)
// the previous trading day is handed to the controller's reviewer with a digest of the account
// curve, on a worker thread. A day without a file is retried after ten minutes; outside the
// trading hours the controller's claim decides, and a refused claim ends that day's attempts.
//
// Threads: `maybe_run` runs on the UI thread; the review runs on the worker the trigger starts.
// The busy flag is set before the worker starts and cleared by it; the handled key and the
// next-attempt time sit under a lock.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "brightloom/base/clock.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"
#include "brightloom/desktop/curve_store.h"

namespace brightloom {

// Trading days before this one are never reviewed.
inline constexpr std::string_view FIRST_REVIEWED_TRADING_DAY = "2026-07-13";
inline constexpr double REVIEW_RETRY_SECONDS = 600.0;

// The curve digest handed to the reviewer: all points of the current store.
struct CurveSummary {
  std::int64_t points = 0;
  double max_balance_equity_gap = 0.0;
  std::optional<double> start_balance;
  std::optional<double> end_balance;
  std::optional<double> min_equity;

  Json to_json() const;
};
CurveSummary summarise_curve(const CurvePoints& points);

// What the trigger needs of the MT5 martingale controller and its reviewer.
struct ReviewTarget {
  std::filesystem::path daily_dir;
  // The reviewer's `run` (day, digest, request gate) → the day's file, or none.
  std::function<std::optional<std::filesystem::path>(const std::string&, const Json&, const std::function<bool()>&)> run;
  std::function<bool()> in_trading_session;  // empty: the controller offers none
  std::function<bool()> claim_filter_review; // empty: the controller offers none
};

class EodReviewTrigger {
 public:
  // `start_worker` runs the review; by default on a new detached-on-destruction thread that the
  // destructor joins.
  using WorkerStart = std::function<void(std::function<void()>)>;
  explicit EodReviewTrigger(const Clock& clock = system_clock(), LoggerPtr logger = nullptr, WorkerStart start_worker = {});
  ~EodReviewTrigger();
  EodReviewTrigger(const EodReviewTrigger&) = delete;
  EodReviewTrigger& operator=(const EodReviewTrigger&) = delete;

  // One decision with the controller's state record (`smart_enabled`, `analysis_busy`,
  // `analysis_completed_at`, `next_analysis_at`); true when a review was started.
  bool maybe_run(std::string_view active_mode, const Json& controller_record, const ReviewTarget& target,
                 const CurvePoints& curve);

  bool busy() const { return busy_.load(); }
  std::string last_key() const;
  double next_attempt_at() const;
  // Waits for a running review (tests and shutdown).
  void join();

 private:
  void run_review(const std::string& day, const Json& digest, const std::string& key, const ReviewTarget& target);

  const Clock& clock_;
  LoggerPtr logger_;
  WorkerStart start_worker_;
  std::atomic<bool> busy_{false};
  mutable std::mutex mutex_;
  std::string last_key_;
  double next_attempt_at_ = 0.0;
  std::thread worker_;
};

}  // namespace brightloom

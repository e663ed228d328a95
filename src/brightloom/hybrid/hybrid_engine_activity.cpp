// The broker-confirmed view of hybrid-owned activity, the upkeep of both executors and the display
// copy of their AI4 reviews.
#include <array>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "brightloom/hybrid/hybrid_engine.h"

namespace brightloom {

namespace {

// Ownership of the hybrid ladders counts as published only when all ten names are found in
// `martingale_ai`. The first four are also the counts that `_bridge_hybrid_activity` sums; the
// other six are tested for presence only.
constexpr std::array<std::string_view, 10> kHybridLadderKeys = {
    "hybrid_long_positions",  "hybrid_short_positions", "hybrid_long_orders",
    "hybrid_short_orders",    "hybrid_long_profit",     "hybrid_short_profit",
    "hybrid_long_volume",     "hybrid_short_volume",    "hybrid_long_weighted_open_price",
    "hybrid_short_weighted_open_price"};

constexpr std::array<std::string_view, 5> kTraderPositionKeys = {"floating_profit", "stop_loss", "entry_price",
                                                                 "current_price", "take_profit"};

// A missing or unreadable count reads as 0 and a negative one is raised to 0, so -2 gives 0 and
// the sums built on it stay non-negative.
std::int64_t count_of(const Json& object, std::string_view key) {
  const std::int64_t value = loose::integer_or(loose::member(object, key), 0);
  return value > 0 ? value : 0;
}

// The zero counts left in this record mean "unknown", not "flat", so callers must test `available`
// before they use them.
HybridActivity unavailable(std::string_view reason) {
  HybridActivity out;
  out.available = false;
  out.reason = std::string(reason);
  return out;
}

// Must pass before anything is counted: `count_of` turns a missing key into 0, so an account
// without these keys would otherwise look like one with no hybrid positions.
bool publishes_hybrid_ownership(const AccountState& account) {
  if (!account.martingale_ai.is_object()) return false;
  for (std::string_view key : kHybridLadderKeys) {
    if (!loose::find_member(account.martingale_ai, key)) return false;
  }
  return loose::member(account.pure_ai, "hybrid").is_object();
}

// The trader's position record, or an empty object unless the side and all five numbers read.
Json trader_position_of(const Json& hybrid) {
  const std::string side = loose::upper(loose::text(loose::member(hybrid, "side")));
  Json out = Json::object();
  out["side"] = side;
  for (std::string_view key : kTraderPositionKeys) {
    const Json& raw = loose::member(hybrid, key);
    // Null stands for 0.0, so a position without a stop loss still gives a record. A value that is
    // present but not a number empties the whole record.
    if (raw.is_null()) {
      out[std::string(key)] = 0.0;
      continue;
    }
    const std::optional<double> value = loose::number(raw);
    if (!value) return Json::object();
    out[std::string(key)] = *value;
  }
  if (side != "LONG" && side != "SHORT") return Json::object();
  return out;
}

// Epoch seconds of an ISO-8601 text; 0 when it does not read.
double iso_seconds(const Json& value) {
  // The fallback 0 makes a review without a readable time rank as the oldest in `update_ai4_copy`.
  if (!value.is_string()) return 0.0;
  const auto moment = parse_iso_moment(value.get<std::string>());
  return moment ? epoch_seconds(*moment) : 0.0;
}

// The newest modification time among the JSON files of `folder`; 0 without any.
double newest_json_time(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  // The error_code overloads keep file system failures from throwing; a folder that cannot be
  // listed ends the scan with what was found so far.
  std::error_code error;
  double newest = 0.0;
  if (folder.empty() || !fs::is_directory(folder, error)) return 0.0;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() != ".json" || !it->is_regular_file(error)) continue;
    const fs::file_time_type written = it->last_write_time(error);
    // A file whose time cannot be read, for instance one deleted during the scan, is passed over
    // without ending the scan.
    if (error) {
      error.clear();
      continue;
    }
    // The file clock may count from another epoch, so the time is moved to the system clock before
    // it is compared with times from `iso_seconds`.
    const double seconds = epoch_seconds(std::chrono::time_point_cast<Clock::WallTime::duration>(
        std::chrono::file_clock::to_sys(written)));
    if (seconds > newest) newest = seconds;
  }
  return newest;
}

}  // namespace

HybridActivity HybridEngine::_bridge_hybrid_activity() {
  // Without both executors the engine can own nothing, so zero counts are reported as confirmed
  // and the bridge is not read.
  if (!execution_available_) {
    HybridActivity out;
    out.available = true;
    return out;
  }
  std::optional<AccountState> account;
  if (bridge_) {
    try {
      account = bridge_->read_fresh_state();
    } catch (const std::exception&) {
      account.reset();
    }
  }
  {
    // Taken only after the bridge read, because `mutex_` is not held across bridge calls. A failed
    // read stores no account, so an older one is not mistaken for the latest.
    std::lock_guard lock(mutex_);
    _last_account = account;
  }
  if (!account || !account->online) return unavailable(hybrid_messages::SYNC_WAIT_UNCONFIRMED);
  if (!publishes_hybrid_ownership(*account)) return unavailable(hybrid_messages::SYNC_WAIT_NO_OWNERSHIP);

  const Json& ladders = account->martingale_ai;
  const Json& trader = loose::member(account->pure_ai, "hybrid");
  HybridActivity out;
  out.available = true;
  // Both sides are added up first: 2 long and 1 short ladder positions with 1 trader position give
  // 3, 1 and a total of 4.
  out.martingale_positions = count_of(ladders, "hybrid_long_positions") + count_of(ladders, "hybrid_short_positions");
  out.martingale_orders = count_of(ladders, "hybrid_long_orders") + count_of(ladders, "hybrid_short_orders");
  out.trader_positions = count_of(trader, "positions");
  out.trader_orders = count_of(trader, "orders");
  out.positions = out.martingale_positions + out.trader_positions;
  out.orders = out.martingale_orders + out.trader_orders;
  if (out.trader_positions > 0) out.trader_position = trader_position_of(trader);
  return out;
}

// Executors are refreshed only on a confirmed account. Their upkeep may change orders, so the
// activity is read from the bridge again at the end and that second record is returned.
HybridActivity HybridEngine::_refresh_execution_adapters() {
  const HybridActivity activity = _bridge_hybrid_activity();
  if (!activity.available || !execution_available_) return activity;
  // Each executor has its own try block, so a failure in the ladder upkeep is logged and the
  // trader upkeep still runs.
  try {
    martingale_executor_->refresh();
  } catch (const std::exception& error) {
    logger_->warn("Hybrid martingale lifecycle refresh failed: {}", error.what());
  }
  try {
    trader_executor_->refresh_hybrid();
  } catch (const std::exception& error) {
    logger_->warn("Hybrid trader lifecycle refresh failed: {}", error.what());
  }
  update_ai4_copy();
  return _bridge_hybrid_activity();
}

// Collects one candidate review per executor without holding `mutex_`, since those are executor
// and file calls, then picks the newer one under the lock.
void HybridEngine::update_ai4_copy() {
  struct Candidate {
    Json review;
    double time = 0.0;
  };
  std::optional<Candidate> trader;
  bool clear_trader_copy = false;
  if (trader_executor_) {
    try {
      const HybridTraderAi4 latest = trader_executor_->last_ai4();
      if (latest.review.is_object() && !latest.review.empty()) {
        const Json& own_stamp = loose::member(latest.review, "_generated_at");
        const Json stamp = latest.time.is_string() ? latest.time : own_stamp;
        Candidate candidate{latest.review, iso_seconds(stamp)};
        candidate.review["_generated_at"] = stamp;
        candidate.review["_hybrid_source"] = std::string(TRADER_AI4_SOURCE);
        trader = std::move(candidate);
      } else {
        // Set only when the executor answered without a review; if the call throws, the flag stays
        // false and the displayed copy is kept.
        clear_trader_copy = true;
      }
    } catch (const std::exception& error) {
      logger_->warn("Hybrid trader AI4 copy skipped: {}", error.what());
    }
  }
  std::optional<Candidate> ladder;
  if (martingale_executor_) {
    try {
      Json review = martingale_executor_->last_ai4();
      if (review.is_object() && !review.empty()) {
        // The ladder review is dated by the newest JSON file in its log folder. Without such a
        // file its time is 0 and any stamp it carries is left alone.
        const double written = newest_json_time(martingale_executor_->ai4_log_dir());
        if (written > 0.0) review["_generated_at"] = utc_iso_text(from_epoch_seconds(written));
        review["_hybrid_source"] = std::string(MARTINGALE_AI4_SOURCE);
        ladder = Candidate{std::move(review), written};
      }
    } catch (const std::exception& error) {
      logger_->warn("Hybrid martingale AI4 copy skipped: {}", error.what());
    }
  }

  std::lock_guard lock(mutex_);
  // Removes the copy only if it came from the trader, so a ladder review on display survives an
  // empty trader answer.
  if (clear_trader_copy && loose::text(loose::member(last_ai4_, "_hybrid_source")) == TRADER_AI4_SOURCE) {
    last_ai4_ = nullptr;
  }
  // Equal times favour the trader, also when both are 0. With no candidate at all the previous
  // copy stays, unless it was just cleared.
  if (trader && (!ladder || trader->time >= ladder->time)) {
    last_ai4_ = std::move(trader->review);
  } else if (ladder) {
    last_ai4_ = std::move(ladder->review);
  }
}

}  // namespace brightloom

#pragma once
// The pure pieces of the live ladder monitor: the bounds it keeps on stored lifetimes, the
// take-profit back-off, the breakout-exclusion reading and the cleaning of the hybrid lifecycle
// file. The monitor pass itself is a Controller operation (controller_monitor*.cpp) that runs on the
// refresh tick under the controller lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/loose.h"
#include "brightloom/bridge/bridge.h"

namespace brightloom::martingale {

inline constexpr std::size_t LIFECYCLE_LIST_LIMIT = 100;
inline constexpr double TP_SYNC_SUCCESS_HOLD_SECONDS = 30.0;

// The side plan of "LONG" or "SHORT" inside a plan being changed, or null when it has none.
Json* mutable_plan_side(Json& plan, std::string_view side);

// The stop command of `management`'s side with its origin and dry-run flag.
MartingaleStopLossSync stop_loss_command(const MartingaleSideRequest& management, const std::string& symbol,
                                         double stop_loss);

// A stored lifetime as whole minutes within 1..10; nullopt when the value is missing, zero or
// unreadable (the caller decides what stands in for it).
std::optional<std::int64_t> bounded_expiry_minutes(const Json& value);

// Seconds before an unchanged take-profit is re-sent after `failures` (1..6) failures in a row:
// 5, 10, 20, 40, 60, 60.
double tp_failure_backoff(int failures);

// The BreakoutExclusionState of a zone for a plan created at `created_at`, on the quote bid/ask,
// at `now`: {active false} when unusable, {active false, expired true} past its life.
Json breakout_exclusion_state(const Json& zone, double created_at, double bid, double ask, double now);

// The hybrid lifecycle file's object cleaned at every depth: credential-like keys ("token",
// "secret", "api_key", "password", "authorization", any case) dropped, lists cut to their last 100
// elements, non-finite numbers written as their text.
Json clean_lifecycle_record(const Json& record);

// The plan id as a file-name part: trimmed and cut to 96 characters; nullopt when empty or when it
// holds anything but letters, digits, "-" and "_".
std::optional<std::string> lifecycle_file_id(const Json& id);

}  // namespace brightloom::martingale

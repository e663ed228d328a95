#pragma once
// The martingale engine's verdict for one analysis cycle: trade for a while (ALLOW_EA), stay out
// (PAUSE_EA) or leave at once (SAFE_EXIT), with bounded duration and confidence.
//
// AI2 answers with a loose JSON object; `normalize_ai_decision` turns it into a `Decision` and the
// rest of the engine only sees that record. A Decision is a plain value: copy it to share it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"

namespace brightloom::martingale {

inline constexpr std::string_view ALLOW_EA = "ALLOW_EA";
inline constexpr std::string_view PAUSE_EA = "PAUSE_EA";
inline constexpr std::string_view SAFE_EXIT = "SAFE_EXIT";
inline constexpr std::string_view DECISION_NO_REASON = "AI did not provide a reason";
inline constexpr std::int64_t MAX_DECISION_MINUTES = 180;
inline constexpr std::int64_t MIN_ALLOW_MINUTES = 10;
inline constexpr std::size_t DECISION_REASON_CHARS = 1000;

struct Decision {
  std::string action = std::string(PAUSE_EA);
  std::int64_t duration_minutes = 0;
  std::string reason;
  std::int64_t confidence = 0;  // 0..100

  bool allow_trading() const { return action == ALLOW_EA; }
  // {action, duration_minutes, reason, confidence}
  Json to_json() const;
  bool operator==(const Decision&) const = default;
};

// The parsed AI2 answer as a bounded Decision. Throws ValueError for a duration that is neither a
// number nor whole-number text (30.5 as text, "soon", a list) and for a confidence that is not
// finite; callers treat that as a failed answer. Other odd values fall back to their defaults.
Decision normalize_ai_decision(const Json& raw);

// A moment with the UTC offset of the local zone at that moment (from the C library, so TZ rules).
struct LocalTimestamp {
  Clock::WallTime utc;
  std::chrono::seconds utc_offset{0};
  // "YYYY-MM-DDTHH:MM:SS.ffffff+HH:MM" in local time.
  std::string iso_text() const;
  bool operator==(const LocalTimestamp&) const = default;
};
LocalTimestamp local_timestamp(Clock::WallTime moment);

// The end of the trading window of an authorising decision: now + duration, in the local zone;
// nullopt for PAUSE_EA and SAFE_EXIT.
std::optional<LocalTimestamp> expiry_for(const Decision& decision, const Clock& clock = system_clock());

}  // namespace brightloom::martingale

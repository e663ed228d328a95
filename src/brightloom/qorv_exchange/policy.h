#pragma once
// The fixed timing policy of the decision-service exchange engine and the two checks between raw
// exchange bars and every decision: which bars are closed and fresh enough to use, and whether the
// market is in a high-volatility state.
//
// Markets are JSON records shaped like an exchange market snapshot: `timeframes` maps a frame key
// to rows in time order, each with `time` (epoch second at which the bar opens), `open`, `high`,
// `low`, `close` and, on OKX, `confirmed`. Everything here is pure and safe from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/loose.h"

namespace brightloom::qorv_exchange {

// Review interval of a working entry or a position, and the engine's default wait.
inline constexpr std::int64_t REVIEW_SECONDS = 300;
// Longest lifetime of an entry order, counted from the intent's submission.
inline constexpr std::int64_t MAX_PENDING_SECONDS = 3600;
// Bar length of each timeframe key in seconds; a key without one (such as "w1") is not listed.
inline const std::map<std::string, std::int64_t, std::less<>> FRAME_SECONDS = {
    {"m1", 60}, {"m5", 300}, {"m15", 900}, {"h1", 3600}, {"h4", 14400}, {"d1", 86400}};

// "position" for the key position, "swing" for every other key.
std::string analysis_profile(std::string_view profile);

// A lifetime in minutes as a whole number cut toward zero, within 1..60; anything that is no
// finite number (text, null, NaN) gives 60.
std::int64_t pending_minutes(const Json& value = Json(60));

// A copy of `market` whose `timeframes` hold only the closed bars of each known frame, and whose
// `unavailable_closed_timeframes` lists, in the market's order, the frames without a closed bar
// that closed at most max(120, bar length) seconds before `now`. Frames without a bar length are
// dropped unchecked. Raises ExchangeAPIError "Invalid exchange candle timestamp" or "Duplicate or
// unordered exchange candle timestamps" for a bad time in any known frame, forming bars included.
// `now` defaults to the wall clock.
Json closed_market(const Json& market, std::optional<double> now = std::nullopt);

// The volatility state of the h1 or m15 frame from its closed bars: {state (UNKNOWN, LOW, MODERATE,
// HIGH), high_volatility, frame} and, when known, percentile, expansion_ratio, history_samples.
// Short, gapped, invalid or degenerate evidence is UNKNOWN. A row missing time, high, low or close,
// or one that does not read as a number, raises ValueError; closed_market's errors pass through.
Json volatility_evidence(const Json& market, std::string_view frame, std::optional<double> now = std::nullopt);

}  // namespace brightloom::qorv_exchange

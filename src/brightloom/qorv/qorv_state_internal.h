#pragma once
// The stages of the state text, for the decision-service client, the planner and the tests; other
// subsystems build a QorvState.

#include <cstddef>
#include <string>
#include <string_view>

#include "brightloom/qorv/qorv_state.h"

namespace brightloom {

// Largest state text sent, in UTF-8 bytes.
inline constexpr std::size_t _QORV_STATE_MAX_BYTES = 49152;

// The state text: stage one when its compact text has at most `max_bytes` bytes, else stage two
// when that fits, else stage three whatever its size. Compact JSON (no blanks), non-ASCII kept.
std::string _serialize_qorv_state(const Json& state, std::size_t max_bytes = _QORV_STATE_MAX_BYTES);

// The short rows offered as `candidate_catalog`: for the first 24 candidates, in order,
// {candidate_id, side, entry_type, execution, strategy_kind, entry_price, stop_price,
// take_profit_price, expires_minutes, pending_levels, summary}.
Json _qorv_candidate_catalog(const Json& candidates);

// The state's `content` when that is an object, else the state itself when it is an object, else
// an empty object: accepts both an envelope and a bare content.
Json _qorv_content(const Json& state);

// Stage one: depth 7, first 80 entries per object (credential entries dropped, not replaced),
// last 24 items per array, first 1200 characters per text.
Json _bounded_qorv_state(const Json& value);

// A compact copy: values at `depth` 5 or deeper, and every value after `node_budget` values were
// visited, become "[trimmed]"; objects keep their first `object_limit` entries (exact credential
// names dropped), arrays their last `list_limit` items, texts their first `string_limit`
// characters.
Json _compact_qorv_value(const Json& value, int depth = 0, std::size_t string_limit = 480,
                         std::size_t list_limit = 12, std::size_t object_limit = 36, int node_budget = 3000);

// The short form of a market snapshot: quote, regime evidence, symbol rules, a few features and
// the last bars per timeframe found under `timeframes`, and a few key zones. Not an object: {}.
Json _compact_qorv_market(const Json& market);

// The short form of a two-step context: its decision keys compacted and the last bars of its
// market. Not an object: {}.
Json _compact_two_step_context(const Json& context);

}  // namespace brightloom

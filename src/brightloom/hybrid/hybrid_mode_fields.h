#pragma once
// Lenient field readers shared by the hybrid modules. The hybrid records arrive from the feature
// snapshot, the classifier, AI answers and the bridge, whose shapes and types the engine does not
// control; these readers give every absent or malformed value its default instead of throwing.
//
// Conventions: a *number* is finite (absent, non-numeric and infinite values give the default); a
// *percent* scales 0..1 by 100 and holds the result within 0..100; a *record* or *list* that is not
// one reads as an empty one; a *flag* is the value's truthiness. Pure and thread-safe.

#include <string>
#include <string_view>

#include "brightloom/base/loose.h"

namespace brightloom::hybrid_fields {

inline constexpr std::string_view kLong = "LONG";
inline constexpr std::string_view kShort = "SHORT";
inline constexpr std::string_view kNone = "NONE";

// The value when it is an object, else a shared empty object.
const Json& as_record(const Json& value);
// The member when it is an object (an array), else a shared empty object (array).
const Json& record_of(const Json& parent, std::string_view key);
const Json& list_of(const Json& parent, std::string_view key);
// The member as a finite number, else `fallback`.
double number_of(const Json& parent, std::string_view key, double fallback = 0.0);
// loose::percent of the member.
double percent_of(const Json& parent, std::string_view key, double fallback = 0.0);
// Truthiness of the member (absent is false).
bool flag_of(const Json& parent, std::string_view key);
// Upper-case text of the member; `fallback` when it is absent or falsy (null, "", 0, false).
std::string upper_of(const Json& parent, std::string_view key, std::string_view fallback);

// Limits to 0..100.
double clamp_percent(double value);
// Round half to even at `digits` decimals.
inline double rounded(double value, int digits) { return loose::round_half_even(value, digits); }

// The frame `name` ("m1", "m5", ...) of a feature snapshot's `timeframes`; an empty object when absent.
const Json& frame_of(const Json& summary, std::string_view name);
// A frame is present when it is not empty.
inline bool frame_present(const Json& frame) { return frame.is_object() && !frame.empty(); }
// Nearest support, nearest resistance or significant volume zones non-empty.
bool has_structure(const Json& frame);
// `directional_efficiency` when non-zero, else the `close_path_efficiency` of its `regime` record,
// else 0 (`prefer_regime` swaps the order of the two).
double frame_efficiency(const Json& frame, bool prefer_regime = false);

inline bool is_side(std::string_view direction) { return direction == kLong || direction == kShort; }
// "SHORT" for "LONG" and back; empty text for anything else.
std::string opposite_side(std::string_view direction);

}  // namespace brightloom::hybrid_fields

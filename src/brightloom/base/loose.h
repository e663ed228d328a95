#pragma once
// Lenient readings of JSON values whose types the system does not control (settings, AI answers,
// snapshots), and the JSON writing styles of its files, prompts and wire bodies.
//
// Every conversion here is pure, never throws on content, and is safe to call from any thread.
// Callers that need a conversion with a default use these functions rather than their own, so the
// same text reads the same way everywhere and serialised sizes come out identical.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace brightloom {

// Key order matters wherever JSON reaches a file, a prompt or a wire body.
using Json = nlohmann::ordered_json;

namespace loose {

// Truthiness: null, false, 0, 0.0, "" and empty arrays/objects are false; everything else
// (NaN included) is true.
bool truthy(const Json& value);

// A finite or non-finite double from a number, a boolean (1/0) or a numeric text (trimmed;
// "nan", "inf", "1e3" accepted). Anything else gives nullopt.
std::optional<double> number(const Json& value);
// number(value) or `fallback` when it cannot be read.
double number_or(const Json& value, double fallback);
// number(value) when it is finite, else `fallback`.
double finite_or(const Json& value, double fallback);
bool is_finite(double value);

// An integer from an integer, a boolean, an integral text ("12", " -3 ") or, when
// `allow_fraction`, any finite number or numeric text truncated toward zero.
std::optional<std::int64_t> integer(const Json& value, bool allow_fraction = true);
std::int64_t integer_or(const Json& value, std::int64_t fallback, bool allow_fraction = true);

// The member `key` of an object; a null value when `value` is not an object or lacks the key.
const Json& member(const Json& value, std::string_view key);

// Text of a value: a string as it is, null as "", a number in its shortest form, a boolean as
// "true"/"false", arrays and objects in compact JSON.
std::string text(const Json& value);
// text(value) with blanks trimmed at both ends; `fallback` when that is empty.
std::string text_or(const Json& value, std::string_view fallback);
std::string trim(std::string_view text);
std::string lower(std::string_view text);  // ASCII letters only
std::string upper(std::string_view text);  // ASCII letters only
// upper(trim(text(value))): the reading of codes such as directions, regimes and actions.
std::string upper_text(const Json& value);

// The member `key` of `object`, or nullptr when `object` is not an object or lacks the key
// (member() gives a null value instead).
const Json* find_member(const Json& object, std::string_view key);

// Room for `count` more members in `object` (made an object when null). A growing object list
// copies every member, nested values and all, because its keys are const; an object that takes
// new keys beside large values reserves first. Nothing for any other value.
void reserve_members(Json& object, std::size_t count);
// A copy of `value` that, when it is an object, has room for `count` more members: the copy to
// which a caller adds keys.
Json copy_with_room(const Json& value, std::size_t count);

// Percent-encodes every byte except A-Z a-z 0-9 "-._~"; a blank becomes "%20", or "+" in the
// form encoding of query strings (`space_as_plus`).
std::string percent_encode(std::string_view text, bool space_as_plus = false);

// Percentages of AI answers and evidence: a finite number within 0..1 inclusive is a fraction
// and is scaled by 100 (so exactly 1 is 100 %), then the result is held within 0..100. A value
// that does not read as a finite number gives `fallback` unchanged.
double percent(const Json& value, double fallback = 0.0);
// The same rule on a number already read: 0..1 scaled by 100, then held within 0..100 (NaN stays
// NaN).
double percent_of(double value);
// The same without scaling fractions (0.8 stays 0.8 %), for the readers that take numbers as
// already given in percent.
double bounded_percent(const Json& value, double fallback = 0.0);

// Rounds to `digits` decimals, ties to even, judged on the double's exact binary value
// (so 2.675 -> 2.67, 0.125 -> 0.12). Non-finite values pass through.
double round_half_even(double value, int digits = 0);

// Shortest text that reads back as the same double: "1.0", "0.1", "1e-05", "1e+16", "-0.0".
// Non-finite values give "NaN", "Infinity", "-Infinity".
std::string number_text(double value);

// General number form for messages: at most six significant digits, no trailing zeros, an
// exponent only for very large or small values ("8", "0.3", "99.6667", "1e-07"); "nan", "inf".
std::string general_text(double value);

// How many decimals a tick or volume step has: the step written with 10 decimals, trailing zeros
// removed (0.01 -> 2, 0.25 -> 2, 1 -> 0, 0.00001 -> 5). Non-finite steps give 0.
int step_decimals(double step);

// How a style writes NaN and the infinities, which strict JSON cannot hold.
enum class NonFinite {
  kNull,      // null: wire bodies and every file read by other programs
  kLiterals,  // the bare tokens NaN, Infinity, -Infinity, which parse_json reads back
  kRefuse,    // dump throws ValueError: files that must keep every value
};

// JSON writing styles.
struct DumpStyle {
  int indent = -1;                  // < 0: one line
  std::string_view item_separator;  // between items
  std::string_view key_separator;   // between a key and its value
  bool ensure_ascii = false;        // escape non-ASCII as \uXXXX (surrogate pairs above U+FFFF)
  bool sort_keys = false;           // keys in byte order instead of insertion order
  NonFinite non_finite = NonFinite::kNull;
};
// Indent 2, "," at line ends and ": " after keys: state files.
inline constexpr DumpStyle kIndented{2, ",", ": ", false, false};
// No blanks at all: envelopes, journals, wire bodies.
inline constexpr DumpStyle kCompact{-1, ",", ":", false, false};
// One line with ", " and ": ": markers and prompt fragments.
inline constexpr DumpStyle kSpaced{-1, ", ", ": ", false, false};

// Serialises `value` in `style`. Floats use number_text; non-finite floats as the style says.
// Throws ValueError for text that is not UTF-8 and for a non-finite float under kRefuse.
std::string dump(const Json& value, const DumpStyle& style = kCompact);

inline std::string dump_indented(const Json& value) { return dump(value, kIndented); }
inline std::string dump_compact(const Json& value) { return dump(value, kCompact); }
inline std::string dump_spaced(const Json& value) { return dump(value, kSpaced); }
inline std::string dump_ascii(const Json& value, DumpStyle style = kCompact) {
  style.ensure_ascii = true;
  return dump(value, style);
}

}  // namespace loose
}  // namespace brightloom

#pragma once
// How the hybrid engine reads an AI2 answer: the plan body, the field lookup that treats empty
// text and zero as absent, the entry type, direction and declared strategy kind, and the ladder
// entries. Every reader is pure, never throws on content and reads anything malformed as absent.

#include <initializer_list>
#include <string>
#include <string_view>

#include "brightloom/base/loose.h"

namespace brightloom::detail {

// The answer's `plan` when that is an object, else the answer itself (an empty object when the
// answer is not one).
const Json& _plan_body(const Json& answer);
// The answer's `plan` when that is an object, else a shared empty object.
const Json& _plan_object(const Json& answer);

// Whether a looked-up value counts: present and not null, "", 0 or "0" (false reads as 0).
bool _plan_value_present(const Json& value);
// The first of `keys` on `record` whose value counts, else `fallback`.
Json _plan_value(const Json& record, std::initializer_list<std::string_view> keys, const Json& fallback = nullptr);
// _plan_value on the answer, else on its plan body.
Json _plan_value_on_answer(const Json& answer, std::initializer_list<std::string_view> keys);
// Upper-case trimmed text of _plan_value_on_answer; "" when none counts.
std::string _plan_upper(const Json& answer, std::initializer_list<std::string_view> keys);

// The plan's entry type in upper case, "STOP" read as "STOP_MARKET"; "" when none.
std::string _plan_entry_type(const Json& answer);
// The plan's direction (`direction`, else `side`) in upper case; "" when none.
std::string _plan_direction(const Json& answer);
// The declared `strategy_kind` in upper case; "" when none.
std::string _plan_declared_kind(const Json& answer);
// The answer's `execution` in upper case, or `execution` when that is given; "" when neither.
std::string _plan_execution(const Json& answer, std::string_view execution = {});

// Ladder levels of the route and guard tests: the plan object's `entries` when a list, else the
// answer's `pending_orders` when a list, else null.
const Json& _ladder_entries(const Json& answer);
// A level's price: the first of `entry_price`, `price`, `entry` that counts; null when none.
Json _level_price(const Json& level);

}  // namespace brightloom::detail

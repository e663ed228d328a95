#pragma once
// The endpoint, question and answer helpers of the decision-service client, for the planner and the
// tests; other subsystems call request_qorv_decisions.

#include <string>
#include <string_view>

#include "brightloom/qorv/qorv_client.h"

namespace brightloom {

// The full endpoint URL of a base URL: a path ending in /ulvaneone unchanged, /v1 gets
// /ulvaneone, any other path /v1/ulvaneone; an empty base URL gives the built-in endpoint.
std::string _qorv_endpoint(std::string_view base_url);

// {"type": "choice", "instructions", "criteria"}: each option once, in order, described as
// "The {option in lower case, underscores as blanks} option.".
QorvQuestion _qorv_choice_question(std::string_view instructions, const Json& options);

// {"type": "score", "instructions", "criteria": the levels in the order given}.
QorvQuestion _qorv_score_question(std::string_view instructions, const Json& levels);

// `questions` unchanged, or ProviderError "[Qorv请求格式错误] ..." (no diagnostics) for the first
// malformed entry: not a non-empty object, an entry not an object, an unknown type, empty
// instructions, a score without non-empty levels, a choice without non-empty options, a noul
// with criteria.
const Json& _validate_qorv_questions(const Json& questions);

// Answer readers. `answers` is the reply's `answers` object.
// The answer object under `name`, or {} when there is none.
QorvAnswer _qorv_answer(const Json& answers, std::string_view name);

// The answer's `choice`, normalised like a pasted provider value; absent, null, false, zero or
// empty gives `fallback`. Letter case is kept.
std::string _qorv_choice(const Json& answers, std::string_view name, std::string_view fallback);

// 0..100: a level index over probabilities of at least two levels, else score/value/confidence as
// a percentage or fraction, else the probability of yes/true/high, else `fallback`.
double _qorv_score(const Json& answers, std::string_view name, double fallback = 50);

// The raw score or value (a level index), else `fallback`.
double _qorv_score_index(const Json& answers, std::string_view name, double fallback = 0);

// A finite number of `value` with 0..1 read as a fraction (x 100), held within 0..100.
double _qorv_number(const Json& value, double fallback = 0);

// `value` as a finite number, else `fallback`; no scaling.
double _qorv_finite_number(const Json& value, double fallback = 0);

}  // namespace brightloom

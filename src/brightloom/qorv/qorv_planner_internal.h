#pragma once
// The questions and answer mapping behind qorv_role_decision, for the tests; other subsystems call
// qorv_role_decision or install_qorv_route.

#include <array>
#include <string_view>

#include "brightloom/qorv/qorv_planner.h"

namespace brightloom {

// Score levels sent as the criteria of score questions, lowest first.
inline constexpr std::array<std::string_view, 5> _QORV_PROBABILITY_LEVELS = {
    "0-20 percent; very unlikely", "21-40 percent; unlikely", "41-60 percent; uncertain or balanced",
    "61-80 percent; likely", "81-100 percent; very likely"};

inline constexpr std::array<std::string_view, 5> _QORV_CONFIDENCE_LEVELS = {
    "Very low confidence; the evidence is missing or contradictory",
    "Low confidence; only weak or partial evidence is available",
    "Medium confidence; the evidence is mixed but usable",
    "High confidence; multiple independent signals agree",
    "Very high confidence; strong and consistent evidence agrees"};

inline constexpr std::array<std::string_view, 5> _QORV_RECOVERY_MINUTE_LEVELS = {
    "1-5 minutes", "6-15 minutes", "16-30 minutes", "31-60 minutes", "61-180 minutes"};

// The typed questions of `role` (lower case: ai1/market/classifier, ai2, ai4; any other counts as
// ai1) about `content`, whose option lists name the identifiers of `candidates`. `scope` is the
// record's scope (lower case).
Json _qorv_questions(std::string_view role, const Json& content, const QorvCatalogue& candidates = {},
                     std::string_view scope = "");

// The ladder depth per side that AI1 may report: {"LONG": n, "SHORT": n}, each within
// 1..configured maximum (the controls' max_pending_per_side, 5 by default, within 1..100) and
// capped by the route's max_levels_by_side.
Json _qorv_martingale_level_limits(const Json& content);

// The role's result record from the service's `reply` (request_qorv_decisions). `provider` is the
// decision-service record (its `_scope` is read), `role` the asking role (ai1 when empty), `state`
// the role's AI input or an envelope with a `content` object.
Json _qorv_role_result(const ProviderRecord& provider, std::string_view role, const Json& state, const Json& reply);

}  // namespace brightloom

#pragma once
// The decision-service path of the AI roles ai1 (also "market", "classifier"), ai2 and ai4 of the
// martingale, trader and hybrid engines.
//
// Instead of a text prompt the path builds the role's local candidate catalogue
// (qorv_candidates.h), asks the role's fixed typed questions about the role's AI input, sends them
// with the bounded state (qorv_state.h) through the client (qorv_client.h), and maps the answers
// onto the record the engine expects from a text model for that role:
//   ai1  RegimeAssessment;
//   ai2  QorvPlanChoice (a copy of the chosen catalogue row) or a refusal (action "NO_TRADE");
//   ai4  ClosingAssessment for a martingale closing request, else QorvManagementChoice.
// The service chooses and scores; every price in a result comes from the local catalogue or the
// caller's content, never from the service. Every result carries `_provider` "qorv" and the
// service's whole reply under `_raw_decisions`. Missing, malformed or out-of-list answers never
// fail the mapping: every reading has a default, and ai2 ends in a refusal, not an error, when no
// legal candidate remains.
//
// Everything here is pure apart from the one network call of `qorv_role_decision`; any thread
// may call any function.

#include <array>
#include <string>
#include <string_view>

#include "brightloom/base/loose.h"
#include "brightloom/ai/provider_client.h"
#include "brightloom/ai/provider_settings.h"
#include "brightloom/qorv/qorv_candidates.h"
#include "brightloom/qorv/qorv_client.h"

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

// The AI1 market assessment: regime, confidence and the risk/probability scores (0..100),
// preferred_execution, preferred_order_type, first_leg_direction, martingale_max_levels,
// candidate_zone, range_edge_breakout, evidence lists, invalidation, summary.
using RegimeAssessment = Json;
// The AI2 choice: a copy of the chosen QorvCandidate with execution, direction, candidate_id, the
// three scores and reason set, plus the marks local_candidate_fallback, async_candidate_promoted,
// provider_pause_overridden where they apply, async_plans (hybrid) and action, pending_orders,
// pending_expiry_minutes (martingale). A refusal instead carries execution PAUSE_EA or SAFE_EXIT
// and action "NO_TRADE".
using QorvPlanChoice = Json;
// The AI4 management choice: a copy of the chosen management row with the answer's readings.
using QorvManagementChoice = Json;
// The AI4 recovery assessment of a martingale closing request.
using ClosingAssessment = Json;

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

// The mappings behind _qorv_role_result; `answers` readings come from `reply`["answers"].
RegimeAssessment qorv_regime_assessment(const Json& content, const Json& reply, std::string_view scope);
Json qorv_plan_choice(const Json& content, const Json& reply, std::string_view scope);
ClosingAssessment qorv_closing_assessment(const Json& content, const Json& reply);
QorvManagementChoice qorv_management_choice(const Json& content, const Json& reply, std::string_view scope);

// The whole decision-service path for one role: catalogue, state {role, content,
// candidate_catalog}, questions, one request (time-out, display_only and direct_connection from
// `options`) and the mapped result. `client` null: the default client (real network, real clock).
// Throws what the client throws (ProviderError); nothing is mapped after a failed call.
Json qorv_role_decision(const ProviderRecord& record, std::string_view role, std::string_view scope, const Json& content,
                        const AiRequestOptions& options, const QorvClient* client = nullptr);

// Installs qorv_role_decision (default client) as the provider client's decision-service path
// (set_decision_service_route); the launcher calls it once at start-up.
void install_qorv_route();

}  // namespace brightloom

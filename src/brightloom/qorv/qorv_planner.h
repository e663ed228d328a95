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

#include <string>
#include <string_view>

#include "brightloom/ai/provider_client.h"
#include "brightloom/ai/provider_settings.h"
#include "brightloom/base/loose.h"
#include "brightloom/qorv/qorv_candidates.h"
#include "brightloom/qorv/qorv_client.h"

namespace brightloom {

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

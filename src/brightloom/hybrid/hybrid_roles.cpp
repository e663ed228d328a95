/*
 * Runs one AI request per role, builds part of the evidence that goes into such requests and
 * stores per-cycle records. A role call resolves its provider from the current settings, lends the
 * imported experience into the payload, sends the request and, on failure, tries a locally
 * computed answer before letting the exception go on. That answer comes from the deterministic
 * route already in the payload: AI1's is assembled field by field, AI2's is copied from a
 * catalogue row. The evidence and feedback functions turn missing sources into replacement records
 * or empty lists, so a cycle can go on without them, while the log writer throws on bad arguments.
 * The injected context is completed once in the constructor and only read afterwards.
 */
#include "brightloom/hybrid/hybrid_roles.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brightloom/ai/provider_error.h"
#include "brightloom/ai/provider_settings.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/hybrid/hybrid_member_loan.h"
#include "brightloom/hybrid/hybrid_mode_fields.h"
#include "brightloom/hybrid/hybrid_prompts.h"
#include "brightloom/market/delta.h"
#include "brightloom/memory/imported_experience.h"
#include "brightloom/qorv/qorv_candidates.h"

namespace brightloom {
namespace fs = std::filesystem;
namespace hf = hybrid_fields;

namespace {

// Fields that must hold more than whitespace before a request is sent; _call_on tests them in this
// order.
constexpr std::array<std::string_view, 3> kRecordFields = {"base_url", "model", "api_key"};
// The closed set of folder names _write_role_log accepts. The role becomes a path component, so a
// new log folder has to be added here as well.
constexpr std::array<std::string_view, 4> kLogRoles = {HYBRID_LOG_AI1, HYBRID_LOG_AI2, HYBRID_LOG_AI3,
                                                       HYBRID_LOG_ERRORS};
constexpr std::array<int, 5> kTransientStatuses = {429, 500, 502, 503, 504};
// AI1's stand-in preference when the route's own preference is not allowed.
constexpr std::array<std::string_view, 6> kAi1FallbackOrder = {
    "TRADER_BREAKOUT", "TRADER_PULLBACK", "CANDIDATE_ZONE_MARKET", "MARTINGALE", "HEDGE_STOP", "ANTI_MARTINGALE"};
// AI2's wanted candidate kinds after the route's preference.
constexpr std::array<std::string_view, 8> kAi2FallbackKinds = {
    "DIRECT_MARKET",         "TRADER_BREAKOUT", "TRADER_PULLBACK", "CANDIDATE_ZONE_PULLBACK",
    "CANDIDATE_ZONE_MARKET", "HEDGE_STOP",      "ANTI_MARTINGALE", "MARTINGALE"};

bool blank(const Json& value) { return loose::trim(loose::text(value)).empty(); }

std::vector<std::string> upper_list(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) out.push_back(loose::upper_text(item));
  return out;
}

bool listed(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The route of an AI2 payload: its own strategy_route, else the classifier's.
const Json& payload_route(const Json& content) {
  // An empty strategy_route counts as absent, so the classifier's route is used then too.
  const Json& own = hf::record_of(content, "strategy_route");
  if (!own.empty()) return own;
  return hf::record_of(hf::record_of(content, "deterministic_classifier"), "strategy_route");
}

// The value, or `fallback` when it is absent, null, empty or 0.
Json value_or(const Json& record, std::string_view key, Json fallback) {
  const Json& value = loose::member(record, key);
  return loose::truthy(value) ? value : fallback;
}

Json ai1_fallback(const Json& content, const std::string& reason, const Json& diagnostics) {
  const Json& classifier = hf::record_of(content, "deterministic_classifier");
  const Json& route = hf::record_of(classifier, "strategy_route");
  const std::string regime = hf::upper_of(classifier, "regime", "TRANSITION");
  const std::vector<std::string> allowed = upper_list(hf::list_of(route, "allowed_strategies"));
  std::string preferred = "WAIT";
  // Under EXTREME_RISK the preference stays WAIT, whatever the route prefers or allows.
  if (regime != "EXTREME_RISK") {
    const std::string route_preferred = hf::upper_of(route, "preferred_execution", "");
    if (!route_preferred.empty() && listed(allowed, route_preferred)) {
      preferred = route_preferred;
    } else {
      // The order of kAi1FallbackOrder decides, not that of the route's list: with MARTINGALE and
      // TRADER_PULLBACK allowed, in either order, the result is TRADER_PULLBACK. If none of the
      // six is allowed, WAIT remains.
      for (std::string_view kind : kAi1FallbackOrder) {
        if (listed(allowed, kind)) {
          preferred = std::string(kind);
          break;
        }
      }
    }
  }
  // One route value fills trend_probability, one_way_risk and continuation_risk, so a
  // continuation_risk of 70 shows up as 70 in all three.
  const double continuation = hf::number_of(route, "continuation_risk", 50.0);
  // martingale_score is read twice with different defaults: when it is absent, range_probability
  // becomes 50 but mean_reversion_probability becomes 0.
  const double martingale_score_range = hf::number_of(route, "martingale_score", 50.0);
  const Json& levels = loose::member(route, "max_levels_by_side");

  Json answer = Json::object();
  answer["regime"] = regime;
  answer["confidence"] = 50;
  answer["trend_probability"] = continuation;
  answer["range_probability"] = martingale_score_range;
  answer["one_way_risk"] = continuation;
  answer["continuation_risk"] = continuation;
  answer["reversal_risk"] = hf::number_of(route, "reversal_risk", 50.0);
  answer["breakout_probability"] = hf::number_of(route, "trader_breakout_score", 0.0);
  answer["mean_reversion_probability"] = hf::number_of(route, "martingale_score", 0.0);
  answer["preferred_execution"] = preferred;
  // Only the two stop-entry kinds name an order type; the other preferences, WAIT included, leave
  // it at WAIT.
  answer["preferred_order_type"] = preferred == "HEDGE_STOP" || preferred == "TRADER_BREAKOUT" ? "STOP_MARKET" : "WAIT";
  answer["first_leg_direction"] = "NEUTRAL";
  answer["martingale_max_levels"] = levels.is_object() ? levels : Json::object();
  answer["candidate_zone"] = Json::object();
  answer["range_edge_breakout"] = Json::object();
  answer["supporting_evidence"] = Json::array({reason});
  answer["contrary_evidence"] = Json::array({std::string(HYBRID_QORV_FALLBACK_CONTRARY)});
  answer["invalidation"] = std::string(HYBRID_QORV_FALLBACK_INVALIDATION);
  answer["summary"] = reason;
  answer["_provider"] = std::string(HYBRID_QORV_FALLBACK_PROVIDER);
  answer["_fallback"] = true;
  answer["_fallback_diagnostics"] = diagnostics;
  return answer;
}

// A one-line description of a failure for the log: only what the whitelist lets through.
std::string failure_summary(const Json& diagnostics) {
  if (diagnostics.empty()) return "no provider diagnostics";
  return loose::dump_spaced(diagnostics);
}

// Letters, digits, "-" and "_" only: without dots or separators the cycle id cannot change the
// folder or extension of the log path. The explicit ASCII ranges keep the test independent of the
// locale.
bool safe_file_stem(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

HybridRequester default_hybrid_requester() {
  return [](const ProviderRecord& record, std::string_view prompt, const Json& content,
            const AiRequestOptions& options) { return request_json(record, prompt, content, options); };
}

// Requester, logger and clock get defaults here, so later code uses them without a null test. The
// other callbacks may stay empty and are tested where they are called.
HybridRoleCaller::HybridRoleCaller(HybridRoleContext context) : context_(std::move(context)) {
  if (!context_.config) throw ValueError("HybridRoleCaller needs the settings record");
  if (!context_.requester) context_.requester = default_hybrid_requester();
  if (!context_.logger) context_.logger = application_logger();
  if (!context_.clock) context_.clock = &system_clock();
}

// Works on a private copy with room for one more member, the experience _call_on lends into it.
// Null content becomes an empty object.
Json HybridRoleCaller::_call(std::string_view role, std::string_view prompt, const Json& content) const {
  Json payload = content.is_null() ? Json::object() : loose::copy_with_room(content, 1);
  return _call_on(role, prompt, payload);
}

Json HybridRoleCaller::_call_on(std::string_view role_in, std::string_view prompt, Json& content) const {
  const std::string role = loose::lower(loose::trim(role_in));
  // Loaded again for each call, so a changed provider setting takes effect with the next request.
  const ProviderSettings settings = load_provider_settings(context_.config->get(keys::provider_config), context_.root);
  ProviderRecord record = provider_for_role(settings, role, HYBRID_ROLE_SCOPE);
  for (std::string_view field : kRecordFields) {
    if (blank(loose::member(record, field))) throw ProviderError(loose::upper(role) + " API配置不完整");
  }
  record["request_attempts"] = 1;

  std::string_view sent_prompt = prompt;
  if (role == "ai2" && _provider_mode(settings) == "hybrid") sent_prompt = HYBRID_AI2_COMPACT_PROMPT;

  // Null content is replaced by a local object instead of being converted in place, which leaves
  // the caller's null as it was. `empty` is declared before the loan so that it outlives it.
  Json empty;
  if (content.is_null()) empty = Json::object();
  Json& payload = content.is_null() ? empty : content;
  // Declared outside the if and before the try so that the loan lasts through the request and the
  // catch block. Its destructor ends it on return as well as on a throw; a narrower scope would
  // take the experience out before the request is sent.
  std::optional<detail::MemberLoan> experience;
  if (payload.is_object() && context_.scope) {
    if (const std::optional<ScopePaths> scope = context_.scope()) {
      experience.emplace(payload);
      experience->put("imported_ai_experience",
                      load_effective_experience(scope->data_root(), "mt5", context_.config->get(keys::trading_symbol),
                                                scope->profile(), role));
    }
  }

  AiRequestOptions options;
  options.timeout_seconds = HYBRID_ROLE_TIMEOUT_SECONDS;
  options.display_only = false;
  try {
    return context_.requester(record, sent_prompt, payload, options);
  } catch (const std::exception& failure) {
    const Json diagnostics = detail::_safe_provider_failure_diagnostics(failure);
    if (std::optional<Json> fallback = detail::_qorv_transient_fallback(role, payload, failure)) {
      context_.logger->warn("Hybrid {} decision service briefly unavailable ({}); answered locally for this cycle",
                            role, failure_summary(diagnostics));
      return std::move(*fallback);
    }
    context_.logger->warn("Hybrid {} request failed ({})", role, failure_summary(diagnostics));
    throw;
  }
}

Json HybridRoleCaller::_compact_market(const BrokerMarketSnapshot& market) const {
  return detail::_compact_market(market, clock());
}

std::optional<MarketFeatureSnapshot> HybridRoleCaller::_market_features(const BrokerMarketSnapshot& market) const {
  return _market_features(market, clock());
}

std::optional<MarketFeatureSnapshot> HybridRoleCaller::_market_features(const BrokerMarketSnapshot& market,
                                                                        const Clock& clock) const {
  // One timeframe with bars is enough to try the summary.
  bool has_bars = false;
  for (Timeframe frame : kTimeframes) has_bars = has_bars || market.has_bars(frame);
  if (!has_bars) return std::nullopt;
  try {
    return summarize_market(market, clock);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json HybridRoleCaller::_enrich_order_flow(const BrokerMarketSnapshot& market) const {
  auto unavailable = [](std::string_view source, std::string_view reason) {
    return Json{{"source", std::string(source)}, {"available", false}, {"reason", std::string(reason)}};
  };
  // A missing callback and one that answers false mean the same: no bridge. This is settled before
  // the feed is asked for.
  if (!context_.bridge_available || !context_.bridge_available()) {
    return unavailable("unavailable", ORDER_FLOW_NO_BRIDGE_REASON);
  }
  std::shared_ptr<pure_ai::DeltaFeed> feed;
  // A failing lookup is treated like a missing feed and gives the no-market record below.
  try {
    if (context_.order_flow) feed = context_.order_flow();
  } catch (const std::exception&) {
    feed = nullptr;
  }
  if (!feed || feed->symbol().empty() || feed->symbol() == pure_ai::UNAVAILABLE_DELTA_SYMBOL) {
    return unavailable("unavailable", ORDER_FLOW_NO_MARKET_REASON);
  }
  // Taken before the feed is called, so the failure records can still name their source.
  const std::string source = feed->symbol();

  // Only recent bars go out: MT5 prices stay authoritative, the feed adds Delta and volume.
  BrokerMarketSnapshot bounded;
  const pure_ai::FrameBars frames[] = {{Timeframe::kM1, HYBRID_FLOW_M1_BARS},
                                       {Timeframe::kM5, HYBRID_FLOW_M5_BARS},
                                       {Timeframe::kM15, HYBRID_FLOW_M15_BARS},
                                       {Timeframe::kH1, HYBRID_FLOW_H1_BARS}};
  pure_ai::keep_recent_bars(market, frames, bounded);

  Json flow;
  try {
    flow = feed->enrich(bounded);
  } catch (const std::exception& failure) {
    return Json{{"source", source},
                {"available", false},
                {"error", cut_characters(failure.what(), ORDER_FLOW_ERROR_CHARACTERS)},
                {"usage", std::string(ORDER_FLOW_FAILURE_USAGE)}};
  } catch (...) {
    return Json{{"source", source},
                {"available", false},
                {"error", "unknown order-flow failure"},
                {"usage", std::string(ORDER_FLOW_FAILURE_USAGE)}};
  }
  if (!flow.is_object()) return unavailable(source, ORDER_FLOW_INVALID_REASON);
  detail::make_member_room(flow, 2);  // available and reason

  // Negative or unreadable counts add 0, so one bad timeframe cannot cancel another's bars: 40, -5
  // and a missing count give 40.
  std::int64_t aligned = 0;
  for (const auto& [name, entry] : hf::record_of(flow, "timeframes").items()) {
    if (entry.is_object())
      aligned += std::max<std::int64_t>(0, loose::integer_or(loose::member(entry, "aligned_bars"), 0));
  }
  // Fills a gap only: an `available` the feed set itself is kept, even with no aligned bars. The
  // reason is handled separately and is added at zero aligned bars unless the feed gave one.
  if (loose::member(flow, "available").is_null()) flow["available"] = aligned > 0;
  if (aligned == 0 && !loose::truthy(loose::member(flow, "reason"))) {
    flow["reason"] = std::string(ORDER_FLOW_NOT_ALIGNED_REASON);
  }
  return flow;
}

Json HybridRoleCaller::_recent_execution_feedback() const {
  Json out = Json::array();
  if (!context_.execution_feedback) return out;
  Json rows;
  try {
    rows = context_.execution_feedback(HYBRID_FEEDBACK_ROWS);
  } catch (...) {
    return out;
  }
  if (!rows.is_array()) return out;
  // Non-objects are dropped before the cut, so they do not use up one of the three places. The
  // pointers refer into `rows`, which must stay unchanged until the copies are made.
  std::vector<const Json*> objects;
  for (const Json& row : rows) {
    if (row.is_object()) objects.push_back(&row);
  }
  // The comparison keeps the unsigned subtraction from wrapping with fewer than three rows. Five
  // objects give a start of 2 and copy indexes 2, 3 and 4.
  const std::size_t from = objects.size() > HYBRID_FEEDBACK_ROWS ? objects.size() - HYBRID_FEEDBACK_ROWS : 0;
  for (std::size_t i = from; i < objects.size(); ++i) out.push_back(*objects[i]);
  return out;
}

// Both arguments are checked before the scope is touched, so a rejected call neither binds the
// unbound scope nor writes a file.
void HybridRoleCaller::_write_role_log(std::string_view role, std::string_view cycle_id, const Json& record) const {
  if (std::find(kLogRoles.begin(), kLogRoles.end(), role) == kLogRoles.end()) {
    throw ValueError(fmt::format("unknown hybrid role log folder: {}", role));
  }
  if (!safe_file_stem(cycle_id)) throw ValueError("hybrid role log needs a file-name-safe cycle id");
  std::optional<ScopePaths> scope = context_.scope ? context_.scope() : std::nullopt;
  if (!scope) {
    if (!context_.bind_unbound_scope) throw ValueError("hybrid role log without a bound scope");
    scope = context_.bind_unbound_scope();
  }
  const fs::path target = scope->log_root() / std::string(role) / (std::string(cycle_id) + ".json");
  AtomicWriteOptions options;
  options.tidy_siblings = false;  // one new file per cycle
  write_json_atomic(target, record, loose::kIndented, options);
}

namespace detail {

std::optional<Json> _qorv_transient_fallback(std::string_view role_in, const Json& content,
                                             const std::exception& failure) {
  try {
    const Json diagnostics = _safe_provider_failure_diagnostics(failure);
    if (loose::text(loose::member(diagnostics, "provider")) != "qorv") return std::nullopt;
    const std::optional<std::int64_t> status = loose::integer(loose::member(diagnostics, "http_status"), false);
    const std::string error_class = loose::text(loose::member(diagnostics, "error_class"));
    const bool transient_status =
        status && std::find(kTransientStatuses.begin(), kTransientStatuses.end(), *status) != kTransientStatuses.end();
    if (!transient_status && error_class != "network" && error_class != "timeout") return std::nullopt;
    // The status goes into the reason text when there is one, otherwise the error class: "503", or
    // "timeout" for a request that got no status.
    const std::string cause = status ? std::to_string(*status) : error_class;

    const std::string role = loose::lower(loose::trim(role_in));
    const Json& payload = hf::as_record(content);
    if (role == "ai1") {
      return ai1_fallback(payload, fmt::format("Qorv暂时异常（{}），使用本周期确定性路由进行受保护分析", cause),
                          diagnostics);
    }
    if (role == "ai2") {
      return _qorv_ai2_fallback(payload, build_candidates_for_role("ai2", payload, HYBRID_SCOPE),
                                fmt::format("Qorv暂时异常（{}），使用本周期本地受保护候选", cause), diagnostics);
    }
  } catch (const std::exception&) {
    // The stand-in is best effort: without it the original failure goes on to the cycle.
  }
  return std::nullopt;
}

std::optional<Json> _qorv_ai2_fallback(const Json& content, const QorvCatalogue& catalogue, std::string_view reason,
                                       const Json& diagnostics) {
  const Json& route = payload_route(content);
  const std::vector<std::string> allowed = upper_list(hf::list_of(route, "allowed_strategies"));
  // The route's preference may come up again among the fixed kinds; that is harmless, because a
  // kind that matched nothing the first time matches nothing the second. An empty preference is
  // skipped in the loop.
  std::vector<std::string> wanted{hf::upper_of(route, "preferred_execution", "")};
  wanted.insert(wanted.end(), kAi2FallbackKinds.begin(), kAi2FallbackKinds.end());

  const Json* chosen = nullptr;
  for (const std::string& kind : wanted) {
    if (kind.empty() || (!allowed.empty() && !listed(allowed, kind))) continue;
    // Kinds form the outer loop, so a more wanted kind beats an earlier row: with TRADER_PULLBACK
    // preferred and allowed, its row wins over a DIRECT_MARKET row placed before it.
    for (const QorvCandidate& candidate : catalogue) {
      if (!candidate.is_object()) continue;
      const bool same_kind = loose::upper_text(loose::member(candidate, "strategy_kind")) == kind;
      // For MARTINGALE, a row also fits when its execution starts with that word, whatever its
      // strategy_kind says.
      const bool ladder =
          kind == "MARTINGALE" && loose::upper_text(loose::member(candidate, "execution")).starts_with("MARTINGALE");
      if (same_kind || ladder) {
        chosen = &candidate;
        break;
      }
    }
    if (chosen) break;
  }
  if (!chosen) return std::nullopt;

  // A full copy, so the row's other fields go out unchanged and the catalogue is not modified by
  // the overrides below.
  Json answer = *chosen;
  // Absent, 0 or non-finite confidence counts as 50, and the cap of 55 applies afterwards: 80
  // becomes 55, 40 stays 40, 0 becomes 50.
  const double confidence = loose::finite_or(value_or(*chosen, "confidence", 50), 50.0);
  answer["execution"] = value_or(*chosen, "execution", "TRADER");
  answer["action"] = value_or(*chosen, "action", "ALLOW_EA");
  answer["confidence"] = std::min(55.0, confidence);
  answer["estimated_fill_probability"] = value_or(*chosen, "estimated_fill_probability", 45);
  answer["estimated_target_before_stop_probability"] =
      value_or(*chosen, "estimated_target_before_stop_probability", 55);
  answer["reason"] = std::string(reason);
  answer["_provider"] = std::string(HYBRID_QORV_FALLBACK_PROVIDER);
  answer["_fallback"] = true;
  answer["_fallback_diagnostics"] = diagnostics;
  return answer;
}

}  // namespace detail
}  // namespace brightloom

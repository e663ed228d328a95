/*
 * Takes an account snapshot through one analysis cycle and ends either in a recorded wait, an
 * armed confirmation watch or a call to submit. The stages run in a fixed order and hand data on
 * through the cycle's own fields: the guards settle account, market, symbol and profile, the
 * evidence stage builds the AI1 input, the refresh builds the AI2 input, and the plan stages
 * rewrite raw_plan. A stage that returns false has ended the cycle. Progress is published through
 * set_state followed by _save, while an unusable market or an offline bridge is raised as a
 * RuntimeError.
 */
#include "brightloom/pure_ai/engine_analysis.h"

#include <algorithm>
#include <cmath>

#include "brightloom/ai/provider_settings.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/context/execution_feedback.h"
#include "brightloom/context/frequency.h"
#include "brightloom/market/regime_outlook.h"
#include "brightloom/market/trader_volatility.h"
#include "brightloom/memory/imported_experience.h"
#include "brightloom/pure_ai/engine_analysis_internal.h"
#include "brightloom/pure_ai/engine_analysis_scalp.h"
#include "brightloom/pure_ai/market_context.h"
#include "brightloom/pure_ai/prompts.h"
#include "brightloom/pure_ai/validation.h"
#include "brightloom/runtime/scope.h"

namespace brightloom::pure_ai {
namespace {

// A count that is absent from the pure state reads as 0, so an account showing 1 position with
// nothing recorded compares as 1 against 0 and is treated as out of sync.
std::int64_t owned(const Json& pure, const char* key) { return loose::integer_or(loose::member(pure, key), 0); }

Json as_array(const std::vector<Json>& items) {
  Json out = Json::array();
  for (const Json& item : items) out.push_back(item);
  return out;
}

Json chunks_json(const std::vector<KnowledgeChunk>& chunks) {
  Json out = Json::array();
  for (const KnowledgeChunk& chunk : chunks) out.push_back(chunk.to_json());
  return out;
}

// The comparison ignores letter case. Whatever is not one of the two plan actions, a missing
// action included, counts as having no direction.
bool is_trade_action(const Json& plan) {
  const std::string action = loose::upper_text(loose::member(plan, "action"));
  return action == "PLAN_LONG" || action == "PLAN_SHORT";
}

bool waits_for_confirmation(const Json& plan) {
  return loose::upper_text(loose::member(plan, "execution_mode")) == "WAIT_FOR_LOCAL_CONFIRMATION";
}

// Only null and blank text count as missing. Text that is not a number still counts as present, so
// this is no check of the price itself.
bool price_missing(const Json& plan, const char* key) {
  const Json& value = loose::member(plan, key);
  return value.is_null() || loose::trim(loose::text(value)).empty();
}

// The mid of a context record as an exact decimal.
Decimal context_mid(const Json& context) {
  // Working in decimals keeps the sum exact: a bid of 2400.10 and an ask of 2400.30 give 2400.20.
  // If either quote fails to parse the function throws, so a returned mid also proves that both
  // quotes can be read.
  const auto bid = decimal::from_json(loose::member(context, "bid"));
  const auto ask = decimal::from_json(loose::member(context, "ask"));
  if (!bid || !ask) throw KeyError("行情缺少买卖报价");
  return (*bid + *ask) / 2;
}

}  // namespace

void PureAIEngine::_analyze(const AccountState& account) {
  // A supplied analyze hook replaces the whole cycle; none of the stages below run then.
  if (options_.analyze) return options_.analyze(account);
  AnalysisCycle(*this).run(account);
}

// ---- The checked market read ---------------------------------------------------------------------

BrokerMarketSnapshot PureAIEngine::_execution_market(double wait_seconds, double max_age_seconds) {
  const std::string symbol = loose::trim(config_->get(keys::trading_symbol));
  auto market = bridge_->read_market(symbol, wait_seconds);
  if (!market) throw RuntimeError("未读取到" + symbol + "的MT5行情");
  const std::string actual = market->symbol();
  // The symbol is checked before the bar age, and case is ignored. Callers can therefore rely on a
  // returned snapshot belonging to the currently configured symbol.
  if (loose::lower(loose::trim(actual)) != loose::lower(symbol)) {
    throw RuntimeError("MT5桥接品种不一致：设置为" + symbol + "，实际读取" + (actual.empty() ? "未知" : actual) +
                       "；已阻止使用错误品种数据");
  }
  // A snapshot without a bar age is given 999999 seconds, so it fails an ordinary age limit
  // instead of passing as fresh.
  const std::int64_t age = loose::integer_or(market->field("latest_bar_age_seconds"), 999999);
  if (static_cast<double>(age) > max_age_seconds) {
    throw RuntimeError(actual + "行情未更新，最新K线距今" + std::to_string(age) + "秒");
  }
  return std::move(*market);
}

// The context and decision price come from the caller, and the market is read again only for its
// symbol rules. That read goes through _execution_market, so this can throw on a stale or
// mismatched market as well as return no plan.
std::optional<Json> PureAIEngine::_mandatory_market_fallback(const Json& raw_plan, const Json& context,
                                                             const Decimal& decision_price, const Json& profile) {
  const Json rules = detail::_symbol_rules(_execution_market(0.0));
  const Json& tick = loose::member(rules, "tick_size");
  // The point size stands in only when tick_size is null: null with a point of 0.01 gives 0.01. A
  // value that is not a finite number ends as 0.0.
  const double tick_size = loose::finite_or(tick.is_null() ? loose::member(rules, "point") : tick, 0.0);
  // This is the answer published in the engine state, which ask_ai1 has already replaced with the
  // current cycle's by the time the plan stages call here.
  const Json latest_ai1 = loose::member(status().last_ai, "ai1");
  const std::string profile_key = loose::text(loose::member(profile, "key"));
  FallbackInput input{latest_ai1, context, decision_price, profile_key, tick_size,
                      Json(config_->get(keys::pure_ai_min_reward_risk))};
  return mandatory_market_fallback(raw_plan, input);
}

// ---- Scope memories ----------------------------------------------------------------------------------

std::shared_ptr<TopicMemory> PureAIEngine::topic_memory() {
  const std::filesystem::path path = data_root() / "ai3_topic_memory.json";
  std::lock_guard guard(analysis_memory_mutex_);
  // A changed data root gets a new memory object instead of redirecting the old one. Callers that
  // still hold the earlier shared pointer keep a valid object bound to the earlier path.
  if (!topic_memory_ || topic_memory_->path() != path) topic_memory_ = std::make_shared<TopicMemory>(path, &clock_);
  return topic_memory_;
}

IntradayFocus& PureAIEngine::intraday_focus() {
  const std::filesystem::path folder = log_root();
  const std::string symbol = config_->get(keys::trading_symbol);
  std::lock_guard guard(analysis_memory_mutex_);
  // The object is created once and then re-scoped in place when the log folder changes. It must
  // not be replaced, because callers hold a plain reference to it across several calls.
  if (!intraday_focus_) {
    intraday_focus_ = std::make_unique<IntradayFocus>(folder, symbol, "MT5 Broker", clock_, logger_);
  } else if (intraday_focus_root_ != folder) {
    intraday_focus_->set_scope(folder, symbol, std::string("MT5 Broker"));
  }
  intraday_focus_root_ = folder;
  return *intraday_focus_;
}

// Built on first use and then kept, so the cache path and base URL in force at that moment stay in
// use for later snapshots.
EventContext& PureAIEngine::event_context() {
  if (!event_context_) {
    const std::filesystem::path cache = economic_calendar_cache_path(root_);
    event_context_ = options_.calendar_base_url.empty()
                         ? std::make_unique<EventContext>(cache, clock_)
                         : std::make_unique<EventContext>(cache, clock_, options_.calendar_base_url);
  }
  return *event_context_;
}

// ---- The cycle ----------------------------------------------------------------------------------------

void PureAIEngine::AnalysisCycle::run(const AccountState& given) {
  if (!guards(given)) return;
  evidence();
  if (!ask_ai1()) return;
  refresh_market();
  if (!ask_ai2()) return;
  if (!settings_and_previews()) return;
  if (!local_confirmation()) return;
  submit();
}

// Ends a cycle with a reason and a retry time. The time is taken before the state is changed, so a
// retry of 60 seconds requested at 1000 is stored as 1060.
void PureAIEngine::AnalysisCycle::set_wait(const std::string& mode, const std::string& message, double retry_seconds) {
  const double at = e.now() + retry_seconds;
  e.set_state([&](PureAIState& s) {
    s.mode = mode;
    s.message = message;
    s.next_analysis_at = at;
  });
  e._save();
}

// Inside the session this changes nothing. Outside it, the next analysis is set to the start of
// the next session, and the caller must stop the cycle on false.
bool PureAIEngine::AnalysisCycle::in_session(const char* message) {
  if (e._in_trading_session()) return true;
  const double next = epoch_seconds(e._next_session_start());
  e.set_state([&](PureAIState& s) {
    s.mode = "SESSION_WAIT";
    s.next_analysis_at = next;
    s.message = message;
  });
  e._save();
  return false;
}

// An answer that is not an object becomes an empty one, so later lookups find missing members
// instead of a wrong type. Used as a plan, such an answer has no action and is handled as one
// without direction.
Json PureAIEngine::AnalysisCycle::stamped(Json answer, const std::string& role) const {
  if (!answer.is_object()) answer = Json::object();
  answer["_decision_role"] = role;
  answer["_decision_time"] = beijing_iso_text(e.clock_.now());
  answer["_timeframe_profile"] = profile_key;
  return answer;
}

// Stage 1: nothing is asked of the AIs while an order stands, the account is not in sync, the
// market is wrong or stale, or the fill frequency holds.
bool PureAIEngine::AnalysisCycle::guards(const AccountState& given) {
  const Json pending = e.status().pending;
  // Only an order that has not expired blocks the cycle; an expired one falls through to a new
  // analysis.
  if (pending.is_object() && !e._pending_expired(pending)) {
    double next = 0.0;
    // The first usable time wins, with the review time ahead of the expiry. If next_review_at is
    // null and expires_at is 5000, the next analysis is set to 5000; with neither, it stays 0.
    for (const char* key : {"next_review_at", "expires_at"}) {
      const Json& value = loose::member(pending, key);
      if (loose::truthy(value)) {
        next = loose::finite_or(value, 0.0);
        break;
      }
    }
    e.set_state([&](PureAIState& s) {
      s.mode = "ENTRY_PENDING";
      s.next_analysis_at = next;
      s.message = "已有有效挂单，继续监测失效线和原始到期时间；不会覆盖挂单重新开仓分析";
    });
    e._save();
    return false;
  }

  account = given;
  // The newer reading replaces the given account only when it is online. Otherwise the given one
  // is kept, and the online check further down decides whether the cycle can go on.
  const AccountState fresh = e.bridge_->read_fresh_state();
  if (fresh.online) {
    account = fresh;
    std::lock_guard guard(e.state_mutex_);
    e._last_account = fresh;
  }
  e._activate_scope(account);

  profile = e._profile();
  decision_profile_record = decision_profile(profile);
  profile_key = loose::text(loose::member(profile, "key"));
  profile_name = loose::text(loose::member(profile, "name"));
  scalp = profile_key == "scalp";
  // Taken before any request is sent and compared again after each answer, so that an answer
  // produced under settings that have since changed can be dropped.
  signature = e._analysis_policy_signature();
  sizing_fingerprint = e._entry_budget_settings();
  e.set_state([&](PureAIState& s) {
    s.mode = "ANALYZING";
    s.message = scalp ? "短线AI1正在独立分析MT5行情；短线不调用AI2" : "AI1/AI2正在分析MT5行情";
  });
  e._save();

  if (!account.online) throw RuntimeError("MT5桥接离线");
  // The negated form also catches a balance that is NaN, which a test for zero or less would let
  // through.
  if (!(account.balance > 0)) {
    set_wait("ACCOUNT_SYNC_WAIT", "账户余额快照尚未同步，系统将在1分钟后重试", 60.0);
    return false;
  }
  const Json pure = PureAIEngine::_pure_state(account);
  // The counts must match exactly in both directions. Two positions on the account against one
  // recorded waits, and so does one against two, because either way the snapshot and the engine's
  // own records disagree.
  if (account.positions != owned(pure, "positions") || account.orders != owned(pure, "orders")) {
    set_wait("ACCOUNT_SYNC_WAIT", "MT5账户快照显示存在非交易员模式仓位或挂单，等待账户状态确认；不会生成新计划", 5.0);
    return false;
  }

  const std::string setting = loose::trim(e.config_->get(keys::trading_symbol));
  auto snapshot = e.bridge_->read_market(setting, 3.0);
  if (!snapshot) throw RuntimeError("未读取到" + setting + "的MT5行情；请确认经纪商提供该品种且桥接服务正在运行");
  market = std::move(*snapshot);
  symbol = market.symbol();
  if (loose::lower(symbol) != loose::lower(setting)) {
    // A broker suffix is accepted only for this one setting and only on a flat account. With
    // XAUUSD configured, XAUUSDm passes because rfind at position 0 matches just the start of the
    // name; GOLD does not, and neither does XAUUSDm while a position or order is open.
    const bool adoptable = loose::upper(setting) == "XAUUSD" && loose::upper(symbol).rfind("XAUUSD", 0) == 0 &&
                           account.positions == 0 && account.orders == 0;
    if (!adoptable) {
      throw RuntimeError("MT5桥接当前品种与设置不一致：设置为 " + setting + "，桥接读取到 " + symbol +
                         "。新版桥接会自动读取设置品种；若仍出现此提示，请重新安装并重启桥接服务，或只保留 " + setting + " 图表。");
    }
    e._adopt_broker_symbol(symbol);
    // The adoption is this cycle's own change, not the user's: the answers stay valid.
    signature = e._analysis_policy_signature();
  }
  // A missing age reads as 999 seconds and is therefore rejected like a stale one. An age of
  // exactly 120 still passes.
  if (loose::finite_or(market.field("latest_bar_age_seconds"), 999.0) > 120.0) {
    throw RuntimeError(symbol + "的MT5最新K线已超过120秒未更新；若该品种此时应交易，请检查经纪商是否周末开放、品种是否已订阅以及桥接服务是否已刷新");
  }
  const double allowed = e._next_entry_allowed();
  if (e.now() < allowed) {
    e.set_state([&](PureAIState& s) {
      s.next_analysis_at = allowed;
      s.mode = "FREQUENCY_WAIT";
      s.message = "真实成交频率限制，等待下一次允许入场";
    });
    e._save();
    return false;
  }
  return true;
}

// Context comes first because the structure map, the flow zones and the sizing are all derived
// from it, and delta must already be set. Rebuilding them together keeps the AI2 input from mixing
// values of two different snapshots.
void PureAIEngine::AnalysisCycle::rebuild_live_context(const BrokerMarketSnapshot& live, const char* usage) {
  context = detail::_context(live, e.clock_);
  structure = build_market_structure_map(context);
  context["market_structure_map"] = structure.to_json();
  context["regime_outlook"] = assess_regime_outlook(live, delta, e.clock_).to_json();
  context["regime_outlook_usage"] = usage;
  flow_zones = e._significant_order_flow_zones(context, delta);
  context["significant_order_flow_zones"] = flow_zones;
  sizing_context = detail::_position_sizing_context(*e.config_, context, live.field("symbol_rules"), account, profile,
                                                    learning_lifecycles());
  // On the first call live refers to market itself, making this a self-assignment; market must
  // therefore not be changed earlier in the function.
  market = live;
}

// The records are copied while the journal lock is held, so the caller can work on the result
// without it.
Json PureAIEngine::AnalysisCycle::learning_lifecycles() const {
  Json closed = Json::array();
  std::lock_guard journal(e.journal_mutex_);
  for (const auto& record : e.lifecycle_->recent(20)) closed.push_back(record);
  return closed;
}

// Stage 2: the deterministic evidence and the scope's memory, then the AI1 input.
void PureAIEngine::AnalysisCycle::evidence() {
  feedback = e._latest_feedback();
  preferences = e._preferences();
  ExecutionFeedbackOptions feedback_options;
  feedback_options.venue = "mt5";
  feedback_options.symbol = symbol;
  feedback_options.profile = profile_key;
  feedback_options.clock = &e.clock_;
  execution_feedback = build_execution_feedback(e._recent("orders", 12), e._recent("ai1", 6, true), feedback_options)
                           .to_json();
  topics = as_array(e.topic_memory()->snapshot(scalp ? 4 : 6));
  calendar = e.event_context().snapshot().to_json();
  daily = as_array(e._daily_history(scalp ? 2 : 3));
  // Must come before the context is rebuilt, since both the regime outlook and the flow zones read
  // delta.
  delta = detail::_compact_delta(e._safe_delta(detail::_market_for_delta(market, profile)), profile);
  rebuild_live_context(market, FIRST_REGIME_OUTLOOK_USAGE.data());
  // An empty issue text means the order flow is usable, and the fallback is then null. The null is
  // stored as well, which clears a fallback left by an earlier cycle.
  flow_issue = PureAIEngine::_flow_issue(delta, profile_key);
  const Json fallback = flow_issue.empty() ? Json(nullptr) : Json(e.intraday_focus().fallback(flow_issue));
  {
    std::lock_guard guard(e.state_mutex_);
    e._intraday_fallback = fallback;
  }

  instrument = instrument_context(symbol);
  user_settings = e._user_trading_settings(profile);
  readiness = e._execution_readiness(account, PureAIEngine::_pure_state(account), market.fields());
  Json failure_guards = Json::object();
  // In other profiles the guards stay an empty object, so the AI1 input has the same keys whatever
  // the profile.
  if (scalp) {
    const Decimal mid = context_mid(context);
    const Json closed = learning_lifecycles();
    for (const char* side : {"LONG", "SHORT"}) {
      failure_guards[side] = scalp_recent_failure_guard(closed, context, decimal::to_double(mid), side, nullptr, e.now());
    }
  }
  imported_ai1 = load_effective_experience(e.data_root(), "mt5", symbol, profile_key, "ai1");
  const std::string query = ai1_knowledge_query(base_asset(symbol), profile_name);
  Json knowledge = chunks_json(e.preferences_->retrieve("ai1", query, scalp ? 2 : 3, scalp ? 2200 : 2600));

  ai1_input = Json::object();
  // A growing object copies its members, the market with them: room for all eighteen keys.
  loose::reserve_members(ai1_input, 18);
  ai1_input["instrument_context"] = instrument;
  ai1_input["timeframe_profile"] = decision_profile_record;
  ai1_input["user_trading_settings"] = user_settings;
  ai1_input["position_sizing_context"] = sizing_context;
  ai1_input["deterministic_execution_feedback"] = execution_feedback;
  ai1_input["recent_failed_location_guards"] = failure_guards;
  ai1_input["mt5_market"] = detail::_forecast_context(context, profile);
  ai1_input["mt5_execution_readiness"] = readiness;
  ai1_input["external_time_aligned_order_flow"] = delta;
  ai1_input["intraday_focus_fallback"] = fallback;
  ai1_input["previous_observation_to_verify"] = e._observation_memory();
  ai1_input["time_and_news_context"] = calendar;
  ai1_input["ai3_feedback"] = detail::_compact_feedback(feedback);
  ai1_input["cumulative_ai3_topic_memory"] = topics;
  ai1_input["imported_ai_experience"] = imported_ai1;
  ai1_input["prior_daily_summaries_with_decay"] = daily;
  ai1_input["assistant_preferences"] = preferences;
  ai1_input["relevant_shared_knowledge"] = knowledge;
}

// Stage 3: the session gate, AI1 and, in the direct scalp profile, the marker that AI2 is not asked.
bool PureAIEngine::AnalysisCycle::ask_ai1() {
  // Checked again here because gathering the evidence takes time and the session may have closed
  // meanwhile.
  if (!in_session("分析准备期间进入时间过滤，已停止本轮AI请求；交易时段自动恢复")) return false;
  const Json answer = e.ai_->request(scalp ? SCALP_AI1_EXECUTION_PROMPT : AI1_PROMPT, ai1_input, 120.0, "ai1");
  if (e._answer_dropped_after_stop("AI1")) return false;
  // A skipped request is no forecast, so the cycle leaves before the previous AI1 answer in the
  // state is overwritten.
  if (is_skipped_request(answer)) {
    set_wait("WAITING", "当前AI设置未发出AI1请求，1分钟后重新分析：" + loose::text(loose::member(answer, "reason")), 60.0);
    return false;
  }
  ai1_time = e.now();
  const std::string time_text = beijing_iso_text(e.clock_.now());
  ai1 = stamped(answer, "AI1");
  e.set_state([&](PureAIState& s) {
    s.last_ai["ai1"] = ai1;
    s.last_ai_times["ai1"] = time_text;
  });
  e._log("ai1", Json{{"input", ai1_input}, {"output", ai1}});
  ai1_qorv = loose::upper_text(loose::member(ai1, "_provider")) == "QORV";
  // A decision-service AI1 answer in the scalp profile is a forecast, so AI2 still plans.
  direct_scalp = scalp && !ai1_qorv;
  // This comes after the answer is stored and logged, so a stale answer remains visible in the
  // state and the log even though no plan is made from it.
  if (e._discard_stale_analysis(signature)) return false;
  if (direct_scalp) {
    // The marker takes the place of an AI2 answer from an earlier cycle, which would otherwise
    // appear beside the new AI1 forecast as if the two belonged together.
    const Json marker{{"状态", "短线模式不调用AI2，AI1直接负责预测与入场决策"},
                      {"_decision_role", "NOT_CALLED_SCALP"},
                      {"_decision_time", ai1["_decision_time"]}};
    const std::string message = scalp_analysis_status(ai1);
    e.set_state([&](PureAIState& s) {
      s.last_ai["ai2"] = marker;
      s.last_ai_times["ai2"] = time_text;
      s.message = message;
    });
    e._save();
  }
  return true;
}

// Stage 4: today's focus zones, the refreshed market and the AI2 input.
void PureAIEngine::AnalysisCycle::refresh_market() {
  const double mid = decimal::to_double(context_mid(context));
  IntradayFocus& focus = e.intraday_focus();
  focus.update_session_vwap(market.m1(), mid);
  // When the order flow has an issue, an empty list is passed instead of the flow zones, so the
  // focus zones are not built on them.
  Json zones = focus_zones(ai1, context, flow_issue.empty() ? flow_zones : Json::array());
  for (const Json& zone : previous_session_vwap_zone(context, e.clock_.now())) zones.push_back(zone);
  focus.update(zones, mid);
  Json fallback;
  {
    std::lock_guard guard(e.state_mutex_);
    fallback = e._intraday_fallback;
  }
  // The fallback from the evidence stage predates the zones just added, so it is computed again.
  // The state lock is released during that computation and taken only to store the result.
  if (!fallback.is_null()) {
    fallback = focus.fallback(flow_issue);
    std::lock_guard guard(e.state_mutex_);
    e._intraday_fallback = fallback;
  }

  // The direct scalp profile skips the refresh: its plan is the AI1 answer, which was made against
  // the context already held.
  if (!direct_scalp) {
    const BrokerMarketSnapshot live = e._execution_market(0.0);
    // _execution_market checks against the current setting, which can change while AI1 is
    // answering. A snapshot for another symbol than this cycle's is ignored and the earlier
    // context stays.
    if (loose::lower(live.symbol()) == loose::lower(symbol)) rebuild_live_context(live, SECOND_REGIME_OUTLOOK_USAGE.data());
  }

  const Decimal live_mid = context_mid(context);
  // Both values can be dereferenced below without a check, because context_mid has just thrown if
  // either quote could not be parsed.
  const auto bid = decimal::from_json(context["bid"]);
  const auto ask = decimal::from_json(context["ask"]);
  // The larger quote minus the smaller, so crossed quotes still give a spread that is not
  // negative.
  const Decimal spread = *ask >= *bid ? Decimal(*ask - *bid) : Decimal(*bid - *ask);
  guard_floor = pending_guard_noise_floor(context, profile_key);
  // Layers are spaced at half the stop floor: a floor of 3.0 gives 1.5.
  layer_spacing = adaptive_distance_floors(context, profile_key, live_mid, spread, guard_floor).stop_floor / 2;
  budget = analysis_risk_budget(Json(account.balance), Json(e.config_->get(keys::pure_ai_max_risk_pct)));
  const Json constraints = analysis_constraints(ConstraintInputs{user_settings, decision_profile_record, profile,
                                                                 guard_floor, budget, account.currency,
                                                                 loose::member(sizing_context, "neutral_reference_volume")});

  Json recent_pending = Json::array();
  {
    std::lock_guard guard(e.state_mutex_);
    const auto& rows = e.recent_pending_lifecycle_;
    // Starts at the third row from the end: five rows begin at index 2, while two rows begin at 0.
    // Testing the size first avoids wrapping the unsigned subtraction.
    for (std::size_t i = rows.size() > 3 ? rows.size() - 3 : 0; i < rows.size(); ++i) recent_pending.push_back(rows[i]);
  }
  ai2_input = Json::object();
  // Seventeen keys are set unconditionally and one more may follow, so twenty leaves a little
  // room. Raise it when adding keys beyond that.
  loose::reserve_members(ai2_input, 20);
  ai2_input["instrument_context"] = instrument;
  ai2_input["market"] = detail::_decision_context(context, profile);
  ai2_input["ai1"] = detail::_compact_ai1_for_execution(ai1);
  ai2_input["account"] = Json{{"balance", account.balance},
                              {"equity", account.equity},
                              {"currency", account.currency},
                              {"mt5_execution_readiness", readiness},
                              {"position_sizing_context", sizing_context}};
  ai2_input["deterministic_execution_feedback"] = execution_feedback;
  ai2_input["constraints"] = constraints;
  ai2_input["intraday_focus_fallback"] = fallback;
  ai2_input["previous_ai2_decision_memory"] = e._decision_memory();
  ai2_input["recent_direction_context"] = e._recent_direction_context();
  ai2_input["time_and_news_context"] = calendar;
  ai2_input["ai3_feedback"] = detail::_compact_feedback(feedback);
  ai2_input["cumulative_ai3_topic_memory"] = topics;
  ai2_input["prior_daily_summaries_with_decay"] = daily;
  ai2_input["assistant_preferences"] = preferences;
  ai2_input["imported_ai_experience"] = load_effective_experience(e.data_root(), "mt5", symbol, profile_key, "ai2");
  ai2_input["recent_pending_lifecycle"] = recent_pending;
  ai2_input["relevant_shared_knowledge"] =
      chunks_json(e.preferences_->retrieve("ai2", ai2_knowledge_query(symbol, profile_key, ai1), 3, 2600));
  // The volatility is optional evidence and is added only when it is both fresh and LOW. A failure
  // here must not cost the cycle, which can plan without it.
  if (ai1_qorv && !e.hybrid_) {
    try {
      const ExecutionVolatility volatility = execution_volatility(market, e.clock_);
      if (volatility.fresh && volatility.state == "LOW") ai2_input["trader_market_volatility"] = volatility.to_json();
    } catch (const std::exception&) {
      // Without a judgement the key stays out.
    }
  }
}

// Stage 5: AI2 (or the direct scalp AI1 answer as the plan), calibration and the stale check.
bool PureAIEngine::AnalysisCycle::ask_ai2() {
  // The plan is a copy, so changing its role leaves ai1 with the role it was stamped with.
  if (direct_scalp) {
    raw_plan = ai1;
    raw_plan["_decision_role"] = "AI1_SCALP_DIRECT";
  } else {
    if (!in_session("AI1完成后进入时间过滤，已跳过AI2；交易时段自动恢复")) return false;
    const Json answer = e.ai_->request(AI2_PROMPT, ai2_input, 120.0, "ai2");
    if (e._answer_dropped_after_stop("AI2")) return false;
    if (is_skipped_request(answer)) {
      set_wait("WAITING", "当前AI设置未发出AI2请求，1分钟后重新分析：" + loose::text(loose::member(answer, "reason")), 60.0);
      return false;
    }
    raw_plan = stamped(answer, "AI2");
    const std::string time_text = beijing_iso_text(e.clock_.now());
    e.set_state([&](PureAIState& s) {
      s.last_ai["ai2"] = raw_plan;
      s.last_ai_times["ai2"] = time_text;
    });
    e._log("ai2", Json{{"input", ai2_input}, {"output", raw_plan}});
  }
  // Runs after the AI2 answer has been stored and logged. The stored answer keeps the confidence
  // as given, while last_plan receives the calibrated one.
  PureAIEngine::_calibrate_plan_confidence(raw_plan);
  qorv_trader = ai1_qorv && loose::upper_text(loose::member(raw_plan, "_provider")) == "QORV";
  if (e._discard_stale_analysis(signature)) return false;
  raw_plan["_decision_time"] = beijing_iso_text(e.clock_.now());
  raw_plan["_timeframe_profile"] = profile_key;
  e.set_state([&](PureAIState& s) { s.last_plan = raw_plan; });
  {
    std::lock_guard guard(e.state_mutex_);
    e._session_has_analysis = true;
  }
  return true;
}

// Stage 6: the user's entry switches, the analysis-only preview and the every-analysis fallback.
bool PureAIEngine::AnalysisCycle::settings_and_previews() {
  analysis_only = e.config_->get(keys::analysis_only);
  // The entry switches matter only if an order could follow. A plan waiting for confirmation has
  // to pass twice, for its own entry type and for MARKET.
  if (!analysis_only) {
    if (e._entry_settings_wait(loose::text(loose::member(raw_plan, "entry_type")))) return false;
    if (waits_for_confirmation(raw_plan) && e._entry_settings_wait("MARKET")) return false;
  }
  decision_price = context_mid(context);
  // A PLAN_LONG that waits for confirmation also counts as having no direction, because it gives
  // nothing to enter on yet. The fallbacks below may therefore replace it.
  const bool no_direction = !is_trade_action(raw_plan) || waits_for_confirmation(raw_plan);
  if (analysis_only && (no_direction || price_missing(raw_plan, "entry_price") || price_missing(raw_plan, "stop_price") ||
                        price_missing(raw_plan, "take_profit_price"))) {
    // The directional fallback is tried first and the neutral preview only if that yields nothing.
    // If both fail, the plan stays as the AI gave it.
    if (auto fallback = e._mandatory_market_fallback(raw_plan, context, decision_price, profile)) {
      const std::string reason = loose::trim(loose::text(loose::member(raw_plan, "reason")));
      (*fallback)["_preview_only"] = true;
      (*fallback)["reason"] = "只看分析预览：" + (reason.empty() ? std::string("AI选择等待，展示当前方向的保护价格") : reason);
      raw_plan = *fallback;
    } else if (auto preview = neutral_preview(raw_plan, context, decision_price, profile_key, detail::_symbol_rules(market))) {
      raw_plan = *preview;
    }
  }
  const bool every_analysis = loose::truthy(loose::member(loose::member(profile, "trade_frequency"), "must_plan_each_valid_analysis"));
  // A replacement made here no longer waits for the AI to choose a direction. If no fallback can
  // be formed, a waiting plan is left intact for the confirmation stage.
  if (every_analysis && !analysis_only && no_direction) {
    if (auto fallback = e._mandatory_market_fallback(raw_plan, context, decision_price, profile)) {
      (*fallback)["_execution_status"] = "mandatory_frequency_fallback";
      raw_plan = *fallback;
    }
  }
  e.set_state([&](PureAIState& s) { s.last_plan = raw_plan; });
  // Checked a second time because a fallback may have brought in an entry type other than the one
  // tested above.
  if (!analysis_only && e._entry_settings_wait(loose::text(loose::member(raw_plan, "entry_type")))) return false;
  return true;
}

// Stage 7: a plan that waits for a local confirmation arms the watch and never becomes an order
// here.
bool PureAIEngine::AnalysisCycle::local_confirmation() {
  if (!waits_for_confirmation(raw_plan)) return true;
  if (analysis_only) {
    std::string zones = scalp_candidate_zone_text(raw_plan);
    if (zones.empty()) zones = "未形成有效区间";
    // Clears a watch armed by an earlier cycle, since analysis-only mode must not react to a
    // trigger.
    e.set_state([](PureAIState& s) { s.scalp_trigger = nullptr; });
    set_wait("ANALYSIS_ONLY", "只看分析｜" + profile_name + "候选反应区：" + zones + "；不会监测触发或下单", 60.0);
    e._review_async();
    return false;
  }
  try {
    // The zones are checked against a new reading, because the cycle's context may be older than
    // the AI2 answer. Only a validation error is turned into a wait here; a stale or mismatched
    // market leaves the function as an exception.
    const BrokerMarketSnapshot live = e._execution_market(0.0);
    const Json live_context = detail::_context(live, e.clock_);
    e._arm_scalp_trigger(raw_plan, live_context, context_mid(live_context));
  } catch (const PlanValidationError& error) {
    set_wait("PLAN_REJECTED", profile_name + "候选区校验未通过，按最新行情重新分析，不强制追价：" + error.what(), 60.0);
    e._log("orders", Json{{"event", "scalp_confirmation_plan_rejected"},
                          {"plan", raw_plan},
                          {"error", error.what()},
                          {"retry_seconds", 60}});
    e._review_async();
    return false;
  }
  const PureAIState after = e.status();
  // A mode other than ANALYZING means that arming has already recorded its own outcome, which must
  // not be overwritten.
  if (after.scalp_trigger.is_null() && after.mode == "ANALYZING") {
    // No watch came up: wait a minute rather than asking the AIs again at once.
    set_wait("PLAN_REJECTED", profile_name + "候选区未能启动本地确认监测，1分钟后重新分析", 60.0);
  }
  // Returned whether or not the watch was armed, so submit is not reached with a plan that is
  // still waiting.
  return false;
}

}  // namespace brightloom::pure_ai

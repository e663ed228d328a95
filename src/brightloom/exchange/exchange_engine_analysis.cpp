// The exchange trader's analysis cycle: fresh venue data, AI1 then AI2 (AI1 alone under scalp),
// calibration, the every-analysis fallback, the analysis-only preview, the validation chain and the
// outcome. The execution stage that follows a validated plan is in exchange_engine_submission.cpp.

#include <algorithm>
#include <cmath>

#include "brightloom/base/errors.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/context/execution_feedback.h"
#include "brightloom/context/frequency.h"
#include "brightloom/context/intraday_focus.h"
#include "brightloom/exchange/exchange_engine_analysis_internal.h"
#include "brightloom/exchange/exchange_engine_market_context.h"
#include "brightloom/exchange/exchange_prompts.h"
#include "brightloom/memory/imported_experience.h"
#include "brightloom/pure_ai/engine_analysis.h"
#include "brightloom/pure_ai/engine_analysis_scalp.h"
#include "brightloom/pure_ai/engine_plan_checks.h"
#include "brightloom/pure_ai/engine_submission.h"
#include "brightloom/pure_ai/validation.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/runtime/scope.h"

namespace brightloom {
namespace {

// Limit in seconds on the age of the newest bar. Both venue reads compare with a strict
// greater-than, so a bar aged exactly 120 seconds still passes and one aged 121 throws.
constexpr double STALE_BAR_SECONDS = 120.0;
// The leading space matters: prepare() appends this text straight after the profile key, and
// without it the key and the first topic would fuse into one search term.
constexpr const char* AI1_KNOWLEDGE_TOPICS = " 行情演化 结构 流动性 订单流 显著区 趋势 回撤 震荡 突破 假突破 反转";
constexpr const char* EXCHANGE_AI2_KNOWLEDGE_CONCEPTS = "入场 LIMIT STOP 确认 失效 止损 止盈 手续费 趋势 回撤 突破 假突破 显著区";

Json chunks_json(const std::vector<KnowledgeChunk>& chunks) {
  Json out = Json::array();
  for (const KnowledgeChunk& chunk : chunks) out.push_back(chunk.to_json());
  return out;
}

// Takes a container of anything a Json array can hold. An empty container gives an empty array
// rather than null, so the AI input keeps a list under that key.
template <class Items>
Json as_array(const Items& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

bool waits_for_confirmation(const Json& plan) {
  return loose::upper_text(loose::member(plan, "execution_mode")) == "WAIT_FOR_LOCAL_CONFIRMATION";
}

// The comparison ignores case, and whatever is not one of the two plan actions counts as no trade,
// including an action the AI left out.
bool is_trade_action(const Json& plan) {
  const std::string action = loose::upper_text(loose::member(plan, "action"));
  return action == "PLAN_LONG" || action == "PLAN_SHORT";
}

// Tests presence only: null or blank text is missing, while a malformed price counts as present
// and is left for validate() to turn down.
bool price_missing(const Json& plan, const char* key) {
  const Json& value = loose::member(plan, key);
  return value.is_null() || loose::trim(loose::text(value)).empty();
}

// Picks the candle frame whose ATR sets protective distances. A key not listed here falls through
// to m5.
const char* atr_frame(std::string_view profile_key) {
  if (profile_key == "scalp") return "m1";
  if (profile_key == "swing") return "m15";
  if (profile_key == "position") return "h1";
  return "m5";
}

// The first-leg direction of the plan, else of the AI1 answer; empty when neither says LONG/SHORT.
std::string plan_direction(const Json& plan, const Json& ai1) {
  // The plan has priority; the AI1 answer is consulted only when the plan gives neither LONG nor
  // SHORT, for instance when it chose to wait.
  std::string direction = forecast_direction(plan);
  if (direction != "LONG" && direction != "SHORT") direction = forecast_direction(ai1);
  if (direction != "LONG" && direction != "SHORT") return {};
  return direction;
}

// max(ATR of the profile frame x factor, spread); nothing on unreadable values.
std::optional<Decimal> base_distance(const Json& compact, std::string_view profile_key, const Decimal& factor) {
  const Json& atr_value =
      loose::member(loose::member(loose::member(compact, "timeframe_features"), atr_frame(profile_key)), "atr14");
  // A missing ATR counts as zero, which leaves the spread alone to set the distance. An ATR that
  // is there but cannot be read makes the whole result empty instead.
  const std::optional<Decimal> atr = atr_value.is_null() ? std::optional<Decimal>(0) : decimal::from_json(atr_value);
  const auto bid = decimal::from_json(loose::member(compact, "bid"));
  const auto ask = decimal::from_json(loose::member(compact, "ask"));
  if (!atr || !bid || !ask) return std::nullopt;
  // Taken as an absolute difference, so a crossed quote cannot produce a negative spread.
  const Decimal spread = *ask >= *bid ? Decimal(*ask - *bid) : Decimal(*bid - *ask);
  // With an ATR of 10, a factor of 0.75 and a spread of 2 the distance is max(7.5, 2) = 7.5. With
  // a spread of 9 it would be 9, so a stop is not placed inside the spread.
  return std::max(Decimal(*atr * factor), spread);
}

std::string decimal_text(double value) { return decimal::format(decimal::from_double(value)); }

}  // namespace

// ---- Static operations ---------------------------------------------------------------------------------

void ExchangeEngine::_calibrate_plan_confidence(Json& plan) { pure_ai::calibrate_plan_confidence(plan); }

// Builds a complete protected market plan from a direction and live volatility, for cycles that
// have to end in a plan. It returns nothing without a direction or a positive distance, and
// choose_plan() then keeps the AI's own plan. The result is a new record, so fields of the old
// plan that are not copied here are gone.
std::optional<Json> ExchangeEngine::_mandatory_market_fallback(const Json& plan, const Json& ai1, const Json& compact,
                                                               const Decimal& decision_price, const Json& profile) {
  const std::string direction = plan_direction(plan, ai1);
  if (direction.empty()) return std::nullopt;
  const std::string key = loose::text(loose::member(profile, "key"));
  try {
    const auto base = base_distance(compact, key, decimal::parse(key == "scalp" ? "0.75" : "1"));
    // A zero distance would put stop and target on the entry price itself, so no plan is offered.
    if (!base || *base <= 0) return std::nullopt;
    const bool long_side = direction == "LONG";
    // The target sits nearer than the stop. Under scalp with an ATR of 4 and a small spread the
    // stop distance is 3 and the target distance 2.7, so a long at 100 gets a stop at 97 and a
    // target at 102.7.
    const Decimal target_distance = *base * decimal::parse("0.9");
    const Decimal stop = long_side ? Decimal(decision_price - *base) : Decimal(decision_price + *base);
    const Decimal target = long_side ? Decimal(decision_price + target_distance) : Decimal(decision_price - target_distance);
    const Json& confidence = loose::member(plan, "confidence");
    const Json& ai1_confidence = loose::member(ai1, "confidence");
    // The headline confidence is the plan's own, then AI1's, then 0, so the field is filled even
    // when neither answer gave one.
    const Json headline = !confidence.is_null() ? confidence : !ai1_confidence.is_null() ? ai1_confidence : Json(0);
    // The two detailed confidences fall back to the plan's headline and then to 0, without
    // consulting AI1.
    const auto own_or_confidence = [&](const char* name) {
      const Json& value = loose::member(plan, name);
      return !value.is_null() ? value : !confidence.is_null() ? confidence : Json(0);
    };
    const Json& risk = loose::member(plan, "recommended_risk_pct_total_balance");
    // The execution mode written here differs from the confirmation mode, so local_confirmation()
    // lets this plan through to validate(). It gets no exemption there and must pass the same
    // chain as an AI plan.
    return Json{{"action", long_side ? "PLAN_LONG" : "PLAN_SHORT"},
                {"side", direction},
                {"entry_type", "MARKET"},
                {"entry_price", decimal::to_double(decision_price)},
                {"stop_price", decimal::to_double(stop)},
                {"take_profit_price", decimal::to_double(target)},
                {"confidence", headline},
                {"entry_thesis_confidence", own_or_confidence("entry_thesis_confidence")},
                {"take_profit_reach_confidence", own_or_confidence("take_profit_reach_confidence")},
                {"recommended_risk_pct_total_balance", risk.is_null() ? Json(0) : risk},
                {"execution_mode", "DIRECT_MARKET_FALLBACK"},
                {"reason", "每次分析必下单：沿用最新方向，以实时波动生成受保护市价计划"}};
  } catch (const std::exception&) {
    // A decimal that fails to parse or compute costs only the fallback; the cycle carries on with
    // the plan it had.
    return std::nullopt;
  }
}

// Decides by keywords whether a plan was held back because its stop sits too near the price.
// reject_plan() uses the answer to choose the scalp retry time.
bool ExchangeEngine::_is_stop_distance_wait(const Json& plan) {
  if (!plan.is_object()) return false;
  std::string text;
  for (const char* key : {"reason", "thesis", "cancellation_condition", "validation_error"}) {
    // The space keeps the last word of one field from joining the first word of the next and
    // forming a false match.
    if (key != std::string_view("reason")) text += ' ';
    const Json& value = loose::member(plan, key);
    if (!value.is_null()) text += loose::text(value);
  }
  text = loose::lower(text);
  const auto any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
  };
  // Both groups must match. "The stop loss is too tight" qualifies, while "target too close" names
  // no stop and "stop loss missing" names no distance problem.
  return any({"止损", "stop loss", "stop-loss", " stop ", "sl "}) &&
         any({"过紧", "太近", "距离不足", "噪声", "inside noise", "too tight", "too close", "normal volatility"});
}

// Each call creates its own cycle object, so the plan, market and inputs of one run do not leak
// into the next. What must outlast the run goes into the engine state.
void ExchangeEngine::_analyze() { AnalysisCycle(*this).run(); }

// ---- The cycle ----------------------------------------------------------------------------------------

void ExchangeEngine::AnalysisCycle::run() {
  // The stages run strictly in this order because each reads fields filled by earlier ones:
  // validate(), for example, needs the layer spacing and guard floor from ask_ai1(). The first
  // false stops the run before execute(). Exceptions are not caught here and pass to the caller of
  // _analyze().
  if (!prepare() || !ask_ai1() || !ask_ai2() || !choose_plan() || !local_confirmation() || !validate() || !outcome()) {
    return;
  }
  execute();
}

// Shared ending for cycles that place no order. It sets mode, message and next analysis time in
// one state update, then saves. With review set, it also hands the current compact market to the
// background review.
void ExchangeEngine::AnalysisCycle::end_wait(const std::string& mode, const std::string& message, double retry_seconds,
                                             bool review) {
  const double at = e.now() + retry_seconds;
  e.set_state([&](ExchangeState& s) {
    s.mode = mode;
    s.message = message;
    s.next_analysis_at = at;
  });
  e._save();
  if (review) e._review_async(compact);
}

// Returns true inside the trading session. Outside it, parks the engine until the next session
// start and returns false, which the calling stage passes on to end the run. It is called before
// each AI request because preparation and AI1 both take time.
bool ExchangeEngine::AnalysisCycle::session_gate(const char* message) {
  if (e._in_trading_session()) return true;
  const double next = epoch_seconds(e._next_session_start());
  e.set_state([&](ExchangeState& s) {
    s.mode = "SESSION_WAIT";
    s.next_analysis_at = next;
    s.message = message;
  });
  e._save();
  return false;
}

// Limits are read from the configuration when the plan is checked, not when the cycle started. The
// profile minimum is a constant 0 here and does not come from the profile.
Json ExchangeEngine::AnalysisCycle::thresholds() const {
  const Config& c = e.config_;
  return Json{{"market_min_confidence", c.get(keys::pure_ai_market_min_confidence)},
              {"pending_min_confidence", c.get(keys::pure_ai_pending_min_confidence)},
              {"stop_min_confidence", c.get(keys::pure_ai_stop_min_confidence)},
              {"profile_min_confidence", 0},
              {"minimum_reward_risk", c.get(keys::pure_ai_min_reward_risk)},
              {"maker_fee_pct", c.get(keys::pure_ai_exchange_maker_fee_pct)},
              {"taker_fee_pct", c.get(keys::pure_ai_exchange_taker_fee_pct)}};
}

// Replaces market, compact and structure together, so later checks do not mix two reads. The order
// matters: the zones are attached first so that the structure map is built from a record that
// already holds them, and the record is published once both are in.
void ExchangeEngine::AnalysisCycle::build_market(const ExchangeMarketSnapshot& snapshot) {
  market = snapshot;
  compact = detail::_compact_market(market, profile, e.clock_);
  compact["significant_order_flow_zones"] = detail::_significant_order_flow_zones(compact);
  structure = build_market_structure_map(compact);
  compact["market_structure_map"] = structure.to_json();
  e.set_last_compact_market(compact);
}

// Needs the current compact market and a loaded balance, so it must run after both and again
// whenever the market is rebuilt. It includes up to 20 recent lifecycle records.
void ExchangeEngine::AnalysisCycle::rebuild_sizing_context() {
  Json closed = Json::array();
  e.with_lifecycle([&](TradeLifecycleJournal& journal) {
    for (const auto& record : journal.recent(20)) closed.push_back(record);
  });
  sizing_context = detail::_position_sizing_context(e.config_, *bound->executor, compact, balance, profile, closed);
}

// Steps 1-9: profile, market, frequency gate, evidence, the common block and the AI1 input.
bool ExchangeEngine::AnalysisCycle::prepare() {
  // One binding is held for the whole run. Later stages dereference its api and executor without
  // checking again, so this test must stay ahead of them.
  bound = e.binding();
  if (!bound || !bound->api || !bound->executor) throw RuntimeError("交易所账户未绑定");
  profile = detail::_profile(e.config_, bound->symbol);
  profile_record = profile.to_json();
  ai_profile = decision_profile(profile_record);
  scalp = profile.key == "scalp";
  analysis_only = e.config_.get(keys::analysis_only);
  // The duty to produce a plan on each analysis is dropped in analysis-only mode, where no order
  // may follow.
  every_analysis = profile.trade_frequency.must_plan_each_valid_analysis && !analysis_only;
  // Keeps the previous outcome's message before the next update overwrites it with the progress
  // text. Messages from IDLE and ANALYZING are skipped because they are not results.
  e.set_state([](ExchangeState& s) {
    if (!s.message.empty() && s.mode != "IDLE" && s.mode != "ANALYZING") s.last_result_message = s.message;
  });
  // Captured before the first AI request, so that ask_ai1() and choose_plan() can hand it to
  // _discard_stale_analysis() and drop an answer made under settings that no longer apply.
  signature = e._analysis_policy_signature();
  budget_settings = e._entry_budget_settings();

  e.set_state([&](ExchangeState& s) {
    s.mode = "ANALYZING";
    s.message = scalp ? "短线AI1正在独立分析交易所行情；短线不调用AI2" : "AI1/AI2正在分析交易所行情";
  });
  e._save();

  ExchangeMarketSnapshot first = bound->api->market(bound->symbol);
  if (e.distiller_) e.distiller_->_distill_user_knowledge_async(e._in_trading_session());
  if (first.latest_bar_age_seconds > STALE_BAR_SECONDS) throw RuntimeError("交易所行情过期");

  const double allowed = e._next_entry_allowed();
  const double current = e.now();
  // This gate stands ahead of the balance read and both AI requests, so a cycle that could not
  // enter anyway spends nothing on them.
  if (current < allowed) {
    // For display only: the fraction is cut off and the minimum is 1, so 12.7 seconds shows as 12
    // and 0.4 as 1. The next analysis uses the exact allowed time.
    const auto seconds = std::max<std::int64_t>(1, static_cast<std::int64_t>(allowed - current));
    const std::string message = "本轮未分析：交易频率硬限制仍生效，距下一次允许入场约" + std::to_string(seconds) +
                                "秒；每次分析完必下单不会绕过账户风险、最小间隔或每小时上限";
    e.set_state([&](ExchangeState& s) {
      s.mode = "FREQUENCY_WAIT";
      s.message = message;
      s.last_result_message = message;
      s.next_analysis_at = allowed;
    });
    e._save();
    return false;
  }

  build_market(first);
  flow_issue = detail::_flow_issue(compact, profile);
  std::shared_ptr<IntradayFocus> focus;
  std::shared_ptr<TopicMemory> topics;
  {
    // The pointers are copied under the lock and used after it is released. The shared ownership
    // keeps the objects alive if the engine swaps them meanwhile, and the lock is not held during
    // their work.
    std::lock_guard guard(e.state_mutex_);
    focus = e.intraday_focus_;
    topics = e.topic_memory_;
  }
  Json fallback = nullptr;
  // A focus fallback is built only when the order flow has a reported issue. Otherwise the null
  // stored below clears the one from an earlier cycle, and ask_ai1() reads that null as "not
  // active".
  if (!flow_issue.empty() && focus) fallback = focus->fallback(flow_issue);
  {
    std::lock_guard guard(e.state_mutex_);
    e.intraday_fallback_ = fallback;
  }

  balance = bound->api->balance(bound->settlement_currency);
  feedback = e._feedback();
  ExecutionFeedbackOptions feedback_options;
  feedback_options.venue = bound->api->name();
  feedback_options.symbol = bound->symbol;
  feedback_options.profile = profile.key;
  feedback_options.clock = &e.clock_;
  const Json execution_feedback =
      build_execution_feedback(e._recent("orders", 40), e._recent("ai1", 12, true), feedback_options).to_json();
  user_settings = detail::_user_trading_settings(e.config_, profile, bound->api->name(), bound->symbol,
                                                 bound->settlement_currency);
  rebuild_sizing_context();
  // Filled per side for scalp only; the other profiles send an empty object under the same key.
  Json failure_guards = Json::object();
  if (scalp) {
    Json closed = Json::array();
    e.with_lifecycle([&](TradeLifecycleJournal& journal) {
      for (const auto& record : journal.recent(20)) closed.push_back(record);
    });
    const double mid = (market.bid + market.ask) / 2.0;
    for (const char* side : {"LONG", "SHORT"}) {
      failure_guards[side] = pure_ai::scalp_recent_failure_guard(closed, compact, mid, side);
    }
  }

  // Context shared by both AI inputs. prepare() copies it into the AI1 input, and ask_ai1()
  // updates several entries before copying it into the AI2 input, so a later change to this object
  // does not reach an input already built.
  common = Json::object();
  common["instrument_context"] = instrument_context(bound->symbol);
  common["position_sizing_context"] = sizing_context;
  common["deterministic_execution_feedback"] = execution_feedback;
  common["recent_failed_location_guards"] = failure_guards;
  common["time_and_news_context"] = e.events_ ? e.events_->snapshot().to_json() : Json(nullptr);
  // Scalp gets smaller context: 2 daily summaries instead of 5, 4 memory topics instead of 6, and
  // below that 2 knowledge chunks instead of 3.
  common["prior_daily_summaries_with_decay"] = as_array(e._daily_history(scalp ? 2 : 5));
  common["cumulative_ai3_topic_memory"] = topics ? as_array(topics->snapshot(scalp ? 4 : 6)) : Json::array();
  common["imported_ai_experience"] = load_imported_experience(e.account_data(), "ai1");
  common["assistant_preferences"] = as_array(e._preferences());
  common["intraday_focus_fallback"] = fallback;
  common["ai3_feedback"] = feedback;

  const std::string query = bound->symbol + " " + profile.key + AI1_KNOWLEDGE_TOPICS;
  ai1_input = Json::object();
  ai1_input["exchange_market"] = compact;
  ai1_input["timeframe_profile"] = ai_profile;
  ai1_input["user_trading_settings"] = user_settings;
  ai1_input["previous_observation_to_verify"] = detail::_observation_memory(e.status().last_plan);
  ai1_input["relevant_shared_knowledge"] =
      e.knowledge_ ? chunks_json(e.knowledge_->retrieve("ai1", query, scalp ? 2 : 3, scalp ? 2200 : 3000)) : Json::array();
  for (const auto& [key, value] : common.items()) ai1_input[key] = value;

  // Checked last, since the reads above take time and the session may have closed meanwhile. A
  // closed session ends the run before an AI request is made.
  return session_gate("分析准备期间进入时间过滤，已停止本轮AI请求；交易时段自动恢复");
}

// Steps 10-16: AI1, the scalp marker, today's focus zones, the second market read, the AI2 input.
bool ExchangeEngine::AnalysisCycle::ask_ai1() {
  const std::string& prompt = scalp ? EXCHANGE_SCALP_AI1_EXECUTION_PROMPT() : EXCHANGE_AI1_PROMPT();
  ai1 = e._ask_ai(prompt, ai1_input, EXCHANGE_ANALYSIS_TIMEOUT_SECONDS, "ai1");
  // An answer that is not an object becomes an empty one, so the field lookups below find nothing
  // instead of failing on the type.
  if (!ai1.is_object()) ai1 = Json::object();
  // Recorded before the stale check, so an answer that is then discarded still leaves a trace.
  e._record_ai("ai1", ai1, ai1_input);
  if (e._discard_stale_analysis(signature)) return false;

  if (scalp) {
    const Json times = e.status().last_ai_times;
    const Json at = loose::member(times, "ai1");
    // Fills the AI2 slot with a marker carrying AI1's time, so the state does not show an AI2
    // answer from an earlier cycle beside the new AI1 one.
    const Json marker{{"状态", "短线模式不调用AI2，AI1直接负责预测与入场决策"},
                      {"_decision_role", "NOT_CALLED_SCALP"},
                      {"_decision_time", at}};
    const std::string message = pure_ai::scalp_analysis_status(ai1);
    e.set_state([&](ExchangeState& s) {
      s.last_ai["ai2"] = marker;
      s.last_ai_times["ai2"] = at;
      s.message = message;
    });
    e._save();
  }

  std::shared_ptr<IntradayFocus> focus;
  {
    std::lock_guard guard(e.state_mutex_);
    focus = e.intraday_focus_;
  }
  if (focus) {
    const double mid = (market.bid + market.ask) / 2.0;
    focus->update_session_vwap(loose::member(loose::member(compact, "timeframes"), "m1"), mid);
    // When the order flow has an issue, its zones are withheld and the focus list is built from
    // AI1 and the compact market without them.
    Json zones = focus_zones(ai1, compact,
                             flow_issue.empty() ? loose::member(compact, "significant_order_flow_zones") : Json::array());
    for (const Json& zone : previous_session_vwap_zone(compact, e.clock_.now())) zones.push_back(zone);
    focus->update(zones, mid);
    bool active = false;
    {
      std::lock_guard guard(e.state_mutex_);
      active = !e.intraday_fallback_.is_null();
    }
    // The focus zones have just changed, so an active fallback is computed again. The new one
    // replaces the entry in the common block, which is how it reaches AI2.
    if (active) {
      Json fresh = focus->fallback(flow_issue);
      common["intraday_focus_fallback"] = fresh;
      std::lock_guard guard(e.state_mutex_);
      e.intraday_fallback_ = fresh;
    }
  }
  // Replaces the experience loaded for AI1; the common block is about to be copied into the AI2
  // input.
  common["imported_ai_experience"] = load_imported_experience(e.account_data(), "ai2");

  // AI1 takes time, so AI2 decides on a second read with sizing context to match. Scalp keeps the
  // first read, because there AI1's answer is itself the plan. The balance is not fetched again.
  if (!scalp) {
    ExchangeMarketSnapshot second = bound->api->market(bound->symbol);
    if (second.latest_bar_age_seconds > STALE_BAR_SECONDS) throw RuntimeError("AI1完成后交易所行情已过期");
    build_market(second);
    rebuild_sizing_context();
    common["position_sizing_context"] = sizing_context;
  }

  const auto bid = decimal::from_json(loose::member(compact, "bid")).value_or(Decimal(0));
  const auto ask = decimal::from_json(loose::member(compact, "ask")).value_or(Decimal(0));
  live_spread = ask >= bid ? Decimal(ask - bid) : Decimal(bid - ask);
  // Computed for scalp too, because validate() uses the guard floor and the spacing below
  // whichever AI wrote the plan.
  guard_floor = pure_ai::pending_guard_noise_floor(compact, profile.key);
  const Decimal mid = decimal::from_double((market.bid + market.ask) / 2.0);
  // Layers are spaced at half the adaptive stop floor: a floor of 8 gives a spacing of 4. The
  // floor takes in spread, guard floor and both fees.
  layer_spacing = pure_ai::adaptive_distance_floors(compact, profile.key, mid, live_spread, guard_floor,
                                                    e.config_.get(keys::pure_ai_exchange_maker_fee_pct),
                                                    e.config_.get(keys::pure_ai_exchange_taker_fee_pct))
                      .stop_floor /
                  2;

  Json constraints = Json::object();
  // User settings go in first, so an assignment below wins where the names coincide.
  for (const auto& [key, value] : user_settings.items()) constraints[key] = value;
  constraints["reward_risk_policy"] =
      "First derive market-based entry/TP/SL; afterward calculate fee-adjusted reward/risk and reject if below the "
      "user minimum. Never shape levels to fit the ratio.";
  constraints["timeframe_weights"] = profile.timeframe_weights;
  constraints["minimum_entry_quality"] = profile.minimum_entry_quality;
  constraints["price_horizon_instruction"] = profile.price_horizon_instruction;
  constraints["minimum_pending_minutes"] = 1;
  constraints["maximum_pending_minutes"] = profile.max_pending_minutes;
  constraints["maximum_holding_minutes"] = profile.max_holding_minutes;
  constraints["minimum_no_trade_review_minutes"] = profile.min_no_trade_review_minutes.value_or(1);
  constraints["maximum_no_trade_review_minutes"] = profile.max_no_trade_review_minutes;
  constraints["pending_guard_minimum_boundary_distance"] = decimal::format(guard_floor);
  constraints["pending_guard_distance_timeframe"] = pure_ai::pending_guard_distance_timeframe(profile.key);
  constraints["pending_guard_rule"] = pure_ai::PENDING_GUARD_RULE;
  // This list only informs AI2. validate() enforces the one in the user settings, so a change to a
  // venue's entry types has to be made in both places.
  constraints["supported_entry_types"] = bound->api->name() == "okx" ? Json::array({"LIMIT", "MARKET"})
                                                                     : Json::array({"LIMIT", "MARKET", "STOP_MARKET"});
  constraints["stop_market_minimum_confidence"] = loose::member(user_settings, "stop_min_confidence");
  // Tells AI2 that waiting is not accepted when the pending threshold is 0 or lower; outcome()
  // rejects a non-trade answer under the same condition.
  constraints["zero_confidence_execution_required"] = e.config_.get(keys::pure_ai_pending_min_confidence) <= 0;

  const std::string query =
      pure_ai::ai2_knowledge_query(bound->symbol, profile.key, ai1, EXCHANGE_AI2_KNOWLEDGE_CONCEPTS);
  const ExchangeState now_state = e.status();
  ai2_input = Json::object();
  ai2_input["exchange_market"] = compact;
  ai2_input["timeframe_profile"] = ai_profile;
  ai2_input["account"] = Json{{"currency", balance.currency},
                              {"balance", balance.balance},
                              {"equity", balance.equity},
                              {"available", balance.available},
                              {"unrealized", balance.unrealized}};
  ai2_input["constraints"] = constraints;
  ai2_input["current_ai1"] = ai1;
  ai2_input["ai3_feedback"] = feedback;
  ai2_input["recent_direction_context"] = e._recent_direction_context();
  ai2_input["previous_ai2_decision"] = now_state.last_plan;
  ai2_input["previous_observation_to_verify"] = detail::_observation_memory(now_state.last_plan);
  ai2_input["relevant_shared_knowledge"] =
      e.knowledge_ ? chunks_json(e.knowledge_->retrieve("ai2", query, 4, 3400)) : Json::array();
  for (const auto& [key, value] : common.items()) {
    if (key != "ai3_feedback") ai2_input[key] = value;
  }
  ai2_input["ai3_feedback"] = feedback;
  return true;
}

// Steps 17-18: the plan record (AI2, or the scalp AI1 answer) and its calibration.
bool ExchangeEngine::AnalysisCycle::ask_ai2() {
  if (scalp) {
    // The plan is a copy, so the role mark and the calibration below leave the AI1 answer as it
    // was for the direction checks in validate().
    plan = ai1;
    plan["_decision_role"] = "AI1_SCALP_DIRECT";
  } else {
    // AI1 may have run past the end of the session, so the gate is asked again before a second
    // request.
    if (!session_gate("AI1完成后进入时间过滤，已跳过AI2；交易时段自动恢复")) return false;
    plan = e._ask_ai(EXCHANGE_AI2_PROMPT(), ai2_input, EXCHANGE_ANALYSIS_TIMEOUT_SECONDS, "ai2");
    if (!plan.is_object()) plan = Json::object();
    e._record_ai("ai2", plan, ai2_input);
  }
  // Runs before the fallback and the validation read confidences, so both work with calibrated
  // values.
  ExchangeEngine::_calibrate_plan_confidence(plan);
  return true;
}

// Steps 19-22: the entry-type gate, the every-analysis fallback, the stale check and the preview.
bool ExchangeEngine::AnalysisCycle::choose_plan() {
  const bool confirmation = waits_for_confirmation(plan);
  std::string chosen = loose::upper_text(loose::member(plan, "entry_type"));
  // A trade without an entry type is gated as LIMIT, and a plan waiting for confirmation as MARKET
  // whatever type it names. Analysis-only skips the gate.
  if (chosen.empty() && is_trade_action(plan)) chosen = "LIMIT";
  if (confirmation) chosen = "MARKET";
  if (!analysis_only && e._entry_disabled(chosen, plan)) return false;

  decision_price = decimal::from_double((market.bid + market.ask) / 2.0);
  // Under the every-analysis duty a wait, and also a plan waiting for confirmation, is replaced by
  // a market plan. If no fallback can be built, the AI's plan goes on unchanged.
  if (every_analysis && (!is_trade_action(plan) || confirmation)) {
    if (auto fallback = ExchangeEngine::_mandatory_market_fallback(plan, ai1, compact, decision_price, profile_record)) {
      (*fallback)["_execution_status"] = "mandatory_frequency_fallback";
      plan = *fallback;
      // The first gate judged the replaced plan's entry type, so the new one has to be checked as
      // MARKET.
      if (e._entry_disabled("MARKET", plan)) return false;
    }
  }

  // Second stale check, made before the plan is stamped and published as the last plan.
  if (e._discard_stale_analysis(signature)) return false;
  plan["_decision_time"] = beijing_iso_text(e.clock_.now());
  plan["_timeframe_profile"] = profile.key;
  e.set_state([&](ExchangeState& s) { s.last_plan = plan; });

  // Analysis-only still shows prices when the AI gave none or chose to wait. Stop and target lie
  // one base distance either side of the price: at 100 with a distance of 4 a long shows 96 and
  // 104. The execution mode is kept, so a plan waiting for confirmation still ends in
  // local_confirmation().
  if (analysis_only && (!is_trade_action(plan) || waits_for_confirmation(plan) || price_missing(plan, "entry_price") ||
                        price_missing(plan, "stop_price") || price_missing(plan, "take_profit_price"))) {
    const std::string direction = plan_direction(plan, ai1);
    const auto base = base_distance(compact, profile.key, Decimal(1));
    if (!direction.empty() && base && *base > 0) {
      const bool long_side = direction == "LONG";
      const std::string reason = loose::trim(loose::text(loose::member(plan, "reason")));
      Json preview = plan;
      preview["action"] = long_side ? "PLAN_LONG" : "PLAN_SHORT";
      preview["side"] = direction;
      preview["entry_type"] = "PREVIEW";
      preview["entry_price"] = decimal::to_double(decision_price);
      preview["stop_price"] = decimal::to_double(long_side ? Decimal(decision_price - *base) : Decimal(decision_price + *base));
      preview["take_profit_price"] =
          decimal::to_double(long_side ? Decimal(decision_price + *base) : Decimal(decision_price - *base));
      if (loose::member(plan, "confidence").is_null()) preview["confidence"] = 0;
      preview["_preview_only"] = true;
      preview["reason"] = "只看分析预览：" + (reason.empty() ? std::string("AI选择等待，展示当前保护价格") : reason);
      plan = std::move(preview);
    }
  }
  e.set_state([&](ExchangeState& s) { s.last_plan = plan; });
  return true;
}

// Step 23: a plan that waits for a local confirmation arms the watch and is never an order here.
bool ExchangeEngine::AnalysisCycle::local_confirmation() {
  if (!waits_for_confirmation(plan)) return true;
  if (analysis_only) {
    const int normal = std::max(1, profile.normal_review_minutes);
    const auto wanted = loose::integer(loose::member(plan, "wait_minutes"), false);
    // The wait stays between 1 and the normal review time. With a normal of 3, a wanted 10 becomes
    // 3, 0 becomes 1, and a missing value becomes 3. Raising the normal to at least 1 above keeps
    // the clamp bounds in order.
    const auto minutes = std::clamp<std::int64_t>(wanted.value_or(normal), 1, normal);
    std::string zones = pure_ai::scalp_candidate_zone_text(plan);
    if (zones.empty()) zones = "未形成有效区间";
    // Clears a trigger that may still be armed, since this mode does not watch for one.
    e.set_state([](ExchangeState& s) { s.scalp_trigger = nullptr; });
    end_wait("ANALYSIS_ONLY", "只看分析：" + profile.name + "候选反应区：" + zones + "；不会监测触发或下单",
             static_cast<double>(minutes) * 60.0);
    return false;
  }
  const ExchangeBookQuote quote = bound->api->book_quote(bound->symbol);
  // Only bid and ask are refreshed, on a copy. The candidate zones are checked against the price
  // of this moment, while compact keeps the quote the AI saw.
  Json live = compact;
  live["bid"] = quote.bid;
  live["ask"] = quote.ask;
  const Decimal live_mid = decimal::from_double((quote.bid + quote.ask) / 2.0);
  e.set_last_compact_market(live);
  try {
    // Only a plan validation error is turned into a retry here; other exceptions leave the cycle.
    e._arm_scalp_trigger(plan, live, live_mid);
  } catch (const pure_ai::PlanValidationError& error) {
    const int retry = scalp ? 60 : 120;
    e._log("orders", Json{{"event", "scalp_confirmation_plan_rejected"},
                          {"plan", plan},
                          {"error", error.what()},
                          {"retry_seconds", retry}});
    end_wait("PLAN_REJECTED", profile.name + "候选区校验未通过，按最新行情重新分析，不强制转为市价：" + error.what(),
             retry, false);
  }
  // Armed or rejected, the run ends here, so a plan waiting for confirmation does not reach
  // validate() or execute().
  return false;
}

// Logs the fault first, then picks the retry time: 60 seconds in analysis-only, otherwise the
// profile's own minutes, or 5 when that is zero or negative. Scalp overrides the profile value.
void ExchangeEngine::AnalysisCycle::reject_plan(const std::string& error) {
  e._log("orders", Json{{"event", "plan_validation_rejected"}, {"plan", plan}, {"error", error}});
  if (analysis_only) {
    end_wait("ANALYSIS_ONLY", "只看分析：本轮计划仅供预览，未执行交易；" + error, 60.0);
    return;
  }
  std::int64_t minutes = profile.rejected_retry_minutes > 0 ? profile.rejected_retry_minutes : 5;
  if (scalp) {
    Json tested = plan;
    if (tested.is_object()) tested["validation_error"] = error;
    // A stop too near the price waits 5 minutes under scalp, other faults 1. The error is added to
    // a copy so that its wording takes part in the match without changing the plan.
    minutes = ExchangeEngine::_is_stop_distance_wait(tested) ? 5 : 1;
  }
  end_wait("PLAN_REJECTED",
           source() + "计划格式或结构监控信息无效，程序未下单，" + std::to_string(minutes) + "分钟后重新分析：" + error,
           static_cast<double>(minutes) * 60.0);
}

// Step 24: the validation chain; any plan fault becomes a visible rejection with its retry time.
bool ExchangeEngine::AnalysisCycle::validate() {
  try {
    trade = pure_ai::parse_trade_plan(plan, decision_price);
    // Several layers are built only when multiple positions are enabled and the profile is not
    // scalp. The first layer then becomes the trade that the checks below work on.
    layers = pure_ai::build_trade_layers(*trade, decision_price, e._multi_enabled() && !scalp, Json(e._max_positions()),
                                         layer_spacing);
    if (!layers.empty()) trade = layers.front();
    if (trade->is_trade()) {
      if (!analysis_only) {
        // Each layer carries its own entry type, so one type allowed for the plan does not clear
        // the rest.
        for (const auto& layer : layers) {
          if (layer.is_trade() && e._entry_disabled(layer.entry_type, plan)) return false;
        }
      }
      std::vector<std::string> supported;
      for (const Json& type : loose::member(user_settings, "supported_entry_types")) supported.push_back(loose::text(type));
      if (std::find(supported.begin(), supported.end(), trade->entry_type) == supported.end()) {
        std::string joined;
        for (const auto& type : supported) joined += (joined.empty() ? "" : ",") + type;
        throw pure_ai::PlanValidationError("当前交易场所不支持" + trade->entry_type + "入场；本场所仅支持" + joined);
      }
    }
    if (profile.key == "short") pure_ai::enforce_short_first_leg(ai1, *trade, 0);
    pure_ai::enforce_profile_direction_consistency(ai1, plan, *trade, profile.key);
    if (trade->is_trade()) {
      bound->executor->normalize_prices(*trade);
      // The first layer is sized and checked with the prices it is sent with.
      if (!layers.empty()) layers.front() = *trade;
      // Writes the normalized prices back before the rules run, so the published plan agrees with
      // the trade that was checked.
      pure_ai::write_plan_prices(plan, *trade);
      e._validate_plan_rules(*trade, thresholds());
      // MARKET and STOP_MARKET entries are held back while a key zone blocks their side; LIMIT
      // entries skip this test.
      if (trade->entry_type != "LIMIT") {
        if (const auto block = entry_structure_block(structure, trade->side)) {
          throw pure_ai::PlanValidationError("关键区接触尚未确认，暂不延续" + trade->side + "：" + block->zone.state + " @ " +
                                             decimal_text(block->zone.price) + "；需要" + block->required_evidence);
        }
      }
      // An entry without its own price is placed at the decision price for the regional block
      // check.
      const double entry = decimal::to_double(trade->entry_price.value_or(decision_price));
      if (const auto block = ai3_temporary_block(feedback, structure, trade->side, entry)) {
        throw pure_ai::PlanValidationError("AI3最近两笔独立生命周期在同一区域发现重复" + trade->side +
                                           "失效，本轮暂缓同侧入场；解除条件：" + block->required_evidence);
      }
      if (e._rules_protection_enabled() && trade->entry_type != "MARKET") {
        // The entry price is dereferenced without a test, so a trade that is not MARKET must carry
        // one by this point. The normalized bounds are copied into the plan below so that the
        // published record shows them.
        guard = pure_ai::normalize_pending_guard(plan, decision_price, *trade->entry_price, guard_floor, true);
        plan["pending_expected_path"] = guard["expected_path"];
        plan["pending_invalidation"] = Json{{"cancel_if_below", guard["cancel_if_below"]},
                                            {"cancel_if_above", guard["cancel_if_above"]},
                                            {"lower_reason", guard["lower_reason"]},
                                            {"upper_reason", guard["upper_reason"]}};
      }
    }
  } catch (const pure_ai::EntryTypeDisabled&) {
    // Handlers are tried in order, so this one must stay first: a disabled entry type leaves the
    // chain as an exception instead of becoming a rejection with a retry time.
    throw;
  } catch (const ValueError& error) {
    reject_plan(error.what());
    return false;
  } catch (const KeyError& error) {
    reject_plan(error.what());
    return false;
  } catch (const TypeError& error) {
    reject_plan(error.what());
    return false;
  } catch (const Json::exception& error) {
    reject_plan(error.what());
    return false;
  }
  // Reached only when the chain passes. After a rejection the state keeps the plan as
  // choose_plan() stored it, without the edits made here.
  e.set_state([&](ExchangeState& s) { s.last_plan = plan; });
  return true;
}

// The outcomes of a passed chain: not executable, a timed wait, analysis-only, or execution.
bool ExchangeEngine::AnalysisCycle::outcome() {
  const std::int64_t minimum_review = profile.min_no_trade_review_minutes.value_or(1);
  const auto review_minutes = [&] {
    // The smallest of three limits, then raised to the profile minimum, which wins over them. With
    // limits 30, 15 and 20 and a minimum of 5 the wait is 15; with a plan expiry of 2 it is 5.
    std::int64_t wait = std::min<std::int64_t>({trade->expires_minutes, profile.max_wait_minutes,
                                                profile.max_no_trade_review_minutes});
    return std::max(wait, minimum_review);
  };
  if (!trade->is_trade()) {
    // A zero pending threshold means the user expects an order from each answer, so a wait counts
    // as a rejection and is retried after 15 seconds. Scalp is exempt.
    if (!scalp && e.config_.get(keys::pure_ai_pending_min_confidence) <= 0) {
      end_wait("PLAN_REJECTED", "用户将Limit挂单置信度设为0%，但AI2未返回可执行计划；保持安全不猜价格，15秒后重新分析", 15.0);
      return false;
    }
    const std::int64_t wait = review_minutes();
    const double until = e.now() + static_cast<double>(wait) * 60.0;
    std::string message = source() + "等待" + std::to_string(wait) + "分钟";
    Json alert = nullptr;
    // An alert needs both a price and a direction. It expires after the same number of minutes as
    // the wait, when the regular review is due anyway.
    if (trade->alert_price && !trade->alert_direction.empty()) {
      alert = Json{{"price", decimal::to_double(*trade->alert_price)},
                   {"direction", trade->alert_direction},
                   {"reason", trade->alert_reason},
                   {"expires_at", until}};
      message += "，价格到" + decimal::format(*trade->alert_price) + "提前复核";
    }
    message += "：" + trade->reason;
    // Set before end_wait(), so the alert is already in the state when that call saves it.
    if (!alert.is_null()) e.set_state([&](ExchangeState& s) { s.price_alert = alert; });
    end_wait("WAITING", message, static_cast<double>(wait) * 60.0);
    return false;
  }
  // Last stop for analysis-only: a fully validated plan is reported with its prices and goes no
  // further.
  if (analysis_only) {
    const std::int64_t review = review_minutes();
    end_wait("ANALYSIS_ONLY",
             "只看分析：" + source() + "计划" + trade->side + " " + trade->entry_type + " 入场" +
                 decimal::format(trade->entry_price.value_or(Decimal(0))) + " SL" +
                 decimal::format(trade->stop_price.value_or(Decimal(0))) + " TP" +
                 decimal::format(trade->take_profit_price.value_or(Decimal(0))),
             static_cast<double>(review) * 60.0);
    return false;
  }
  // The only way to reach execute(): a validated trade outside analysis-only mode.
  return true;
}

}  // namespace brightloom

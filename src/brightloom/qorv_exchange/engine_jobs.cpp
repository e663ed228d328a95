// Analysis jobs: each runs on its own "isolated-exchange-qorv" worker with values captured at its
// start, asks Qorv about locally built candidates and leaves its result in a FIFO queue; only the
// loop thread applies a result, and only while the job is still current and its context unchanged.

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "brightloom/base/errors.h"
#include "brightloom/base/hashing.h"
#include "brightloom/exchange/exchange_engine_profile.h"
#include "brightloom/qorv_exchange/engine.h"
#include "brightloom/qorv_exchange/planner.h"
#include "brightloom/qorv_exchange/policy.h"
#include "brightloom/runtime/config_keys.h"

namespace brightloom::qorv_exchange {

namespace {

// Counted from the job's start on the monotonic clock and shared by the venue and Qorv calls of
// one worker. It lies 30 seconds below kJobMaximumAge, so a job that spends its whole budget can
// still queue its result before _recover_job gives it up.
constexpr double kJobBudgetSeconds = 150.0;
// Applied twice: _recover_job measures it on the monotonic clock for a job still current,
// _drain_result on the wall clock for a finished answer.
constexpr double kJobMaximumAge = 180.0;
// Ceiling for a single request; an entry job may make two of them within its one budget.
constexpr double kQorvCallMaximum = 30.0;

// NaN and infinity count as missing too, so callers can compare and subtract without a further
// check.
double finite_or(const Json& value, double fallback) {
  const auto number = loose::number(value);
  return number && std::isfinite(*number) ? *number : fallback;
}

// Reads a field that goes by two names. Null and the empty string fall through to the second name,
// while a zero under the first name is kept. The result is a reference, so the row must outlive
// its use.
const Json& first_of(const Json& row, const char* key, const char* other) {
  const Json& value = loose::member(row, key);
  return value.is_null() || (value.is_string() && value.get<std::string>().empty()) ? loose::member(row, other) : value;
}

// Limits what goes to Qorv to the named fields; anything else in a trade or order row stays out of
// the request.
Json cut(const Json& row, std::initializer_list<const char*> keys) {
  Json out = Json::object();
  for (const char* key : keys) out[key] = loose::member(row, key);
  return out;
}

}  // namespace

// ---- Management candidates -----------------------------------------------------------------------------------

std::vector<Json> management_candidates(const Json& position, const std::vector<Json>& orders, const Json& market,
                                        const ExchangeRules& rules, const LimitExchangeExecutor& executor,
                                        std::string_view analysis, std::optional<double> now) {
  std::vector<Json> out;
  const bool is_long = position_amount(position) > 0;
  const Decimal bid = number(loose::member(market, "bid"));
  const Decimal ask = number(loose::member(market, "ask"));
  const Decimal tick = tick_size(rules);
  const std::vector<Json> stops = executor._protective(orders, "s");
  if (stops.empty()) return out;  // without an own stop only HOLD is offered
  std::optional<Decimal> stop;
  // Several own stops may rest at once; the tightest one counts, the highest for a long and the
  // lowest for a short. A long with stops at 95 and 97 is measured from 97, so no proposal below
  // can loosen the protection already in place.
  for (const Json& row : stops) {
    const Decimal trigger = number(first_of(row, "stopPrice", "slTriggerPx"));
    if (!stop || (is_long ? trigger > *stop : trigger < *stop)) stop = trigger;
  }
  const Decimal entry = number(first_of(position, "entryPrice", "avgPx"));
  // Price distance that pays one maker and one taker fee. An entry at 100 with rates adding up to
  // 0.0007 gives 0.07.
  const Decimal fee_distance = entry * (executor.maker_fee() + executor.taker_fee());
  const std::string frame = analysis == "position" ? "h1" : "m15";
  const Json closed = closed_market(market, now);
  const Json rows = loose::member(loose::member(closed, "timeframes"), frame);
  std::optional<Decimal> atr;
  // Each of the 14 true ranges needs the close of the bar before it, hence 15 rows. With fewer,
  // atr stays empty and no stop move is offered, only EXIT_LIMIT.
  if (rows.is_array() && rows.size() >= 15) {
    Decimal total = 0;
    for (std::size_t i = rows.size() - 14; i < rows.size(); ++i) {
      const Decimal high = number(rows[i]["high"]);
      const Decimal low = number(rows[i]["low"]);
      const Decimal previous = number(rows[i - 1]["close"]);
      Decimal range = high - low;
      // A gap from the previous close widens the range. With high 105, low 102 and previous close
      // 100 the values are 3, 5 and 2, so the bar counts as 5.
      range = std::max(range, Decimal(abs(high - previous)));
      range = std::max(range, Decimal(abs(low - previous)));
      total += range;
    }
    atr = decimal::divide(total, Decimal(14));
  }
  // Room kept between a new stop and the quote: the largest of two spreads, three ticks and 0.4
  // ATR. With bid 100, ask 100.1, tick 0.1 and ATR 2 these are 0.2, 0.3 and 0.8, so the buffer is
  // 0.8.
  Decimal buffer = std::max(Decimal((ask - bid) * 2), Decimal(tick * 3));
  if (atr) buffer = std::max(buffer, Decimal(*atr * Decimal("0.4")));
  // Accepts a stop only if it is strictly tighter than the present one and more than the buffer
  // away from the quote. For a long with stop 95, bid 100 and buffer 0.8, the price must lie
  // between 95 and 99.2, both ends excluded; a short mirrors this above the ask.
  const auto inside = [&](const Decimal& price) {
    return is_long ? (*stop < price && price < bid - buffer) : (ask + buffer < price && price < *stop);
  };
  if (atr) {
    // Break-even stop: the entry moved to the profit side by the fee distance. For a long entered
    // at 100 with fees of 0.07 and a buffer of 0.8, it passes inside() only once the bid is above
    // 100.87.
    const Decimal proposed = is_long ? snap(entry + fee_distance, tick, true) : snap(entry - fee_distance, tick, false);
    if (inside(proposed)) {
      out.push_back(Json{{"candidate_id", "PROTECT"}, {"action", "MOVE_STOP"}, {"new_price", decimal::format(proposed)}});
    }
    Json recent = Json::array();
    // Takes at most the last 30 closed bars. The size test comes first because the subtraction is
    // unsigned and would wrap on a shorter list.
    for (std::size_t i = rows.size() > 30 ? rows.size() - 30 : 0; i < rows.size(); ++i) recent.push_back(rows[i]);
    const StructuralLevels levels = structural_levels(recent);
    std::optional<Decimal> best;
    // Places the stop one buffer beyond a swing level, below lows for a long and above highs for a
    // short, and keeps the tightest that is allowed. With stop 95, bid 100, buffer 0.8 and lows at
    // 96 and 98, the candidates are 95.2 and 97.2, and 97.2 wins.
    for (const Decimal& level : is_long ? levels.lows : levels.highs) {
      const Decimal candidate = is_long ? Decimal(level - buffer) : Decimal(level + buffer);
      if (!inside(candidate)) continue;
      if (!best || (is_long ? candidate > *best : candidate < *best)) best = candidate;
    }
    if (best) {
      const Decimal snapped = snap(*best, tick, !is_long);
      // Rounding to the tick can push a price onto or past a limit it met before, so the snapped
      // value is tested again.
      if (inside(snapped)) {
        out.push_back(Json{{"candidate_id", "TRAIL_STRUCTURE"},
                           {"action", "MOVE_STOP"},
                           {"new_price", decimal::format(snapped)},
                           {"structure_frame", frame}});
      }
    }
  }
  // Quotes the far side of the spread, the ask for a long and the bid for a short, so the exit
  // does not cross it. It needs an own stop but no ATR.
  out.push_back(Json{{"candidate_id", "EXIT_LIMIT"},
                     {"action", "MOVE_TP"},
                     {"new_price", decimal::format(is_long ? ask : bid)}});
  return out;
}

std::vector<Json> ExchangeEngine::_management_candidates(const Json& position, const std::vector<Json>& orders,
                                                         const Json& market, const ExchangeRules& rules,
                                                         const LimitExchangeExecutor* executor) {
  // The local shared pointer keeps the engine's executor alive while the raw pointer is in use. A
  // caller's own executor takes precedence, and with neither the list is empty.
  const auto bound = bound_executor();
  if (!executor) executor = bound.get();
  if (!executor) return {};
  return management_candidates(position, orders, market, rules, *executor,
                               analysis_profile(loose::text(_profile()["analysis_profile"])), now());
}

// ---- The worker -------------------------------------------------------------------------------------------

// Everything a worker reads, taken on the loop thread when the job starts.
struct ExchangeEngine::JobInput {
  // Random for each job. A queued result is applied only if this still equals job_.
  std::string identity;
  std::string kind;
  // Client id of the intent held at the start, empty if there was none. A review answer is dropped
  // if the intent has changed by the time it is drained.
  std::string pending_id;
  // Policy fingerprint at the start; _drain_result compares it with a fresh one and discards the
  // answer on a difference.
  std::vector<std::string> signature;
  // Shared ownership of these three keeps them alive for the worker, even if the engine lets go of
  // its binding during the job.
  std::shared_ptr<ExchangeAPI> api;
  std::shared_ptr<ExchangeQorvClient> qorv;
  std::shared_ptr<LimitExchangeExecutor> executor;
  std::string symbol;
  ExchangeRules rules;
  Json profile;
  // Drives the compact market sent to Qorv; the engine's own profile overrides parts of the
  // configured one in _start_job.
  ExchangeTimeframeProfile compact_profile;
  std::string analysis;  // "swing" or "position"
  Json plan = Json::object();
  // Null without a pending intent; review_work then reports an age or remaining time of zero.
  Json submitted_at = nullptr;
  Json expires_at = nullptr;
  bool cancel_requested = false;
  Json position_opened_at = nullptr;
  double minimum_reward_risk = 1.0;
  double maker_fee_pct = 0.0;
  double taker_fee_pct = 0.0;
  std::vector<Json> recent;
  // The wall time dates the answer in _drain_result, while the monotonic time sets the request
  // budget and the timeout in _recover_job.
  double started_wall = 0.0;
  double started_monotonic = 0.0;
  // Null stands for no position.
  Json position = nullptr;
  std::vector<Json> orders;
  bool startup_test = false;
  std::string demo_family;  // empty: both immediate families are switched off
  // Borrowed from the engine, as is the clock, so the worker has to end before the engine's
  // members go away. Null gives a null news context.
  EventContext* events = nullptr;
  const Clock* clock = nullptr;
};

namespace {

using JobInput = ExchangeEngine::JobInput;

// The analysis market (fresh quote, closed bars, no m1/m5) and its compact form.
std::pair<Json, Json> analysis_markets(const JobInput& in, double now) {
  // The snapshot supplies the bars, but its bid and ask are replaced by the executor's live quote.
  // The raw form takes them as doubles for the compact market; the record gets decimal text, so
  // planning does not start from rounded binary values.
  ExchangeMarketSnapshot raw = in.api->market(in.symbol);
  const LiveQuote quote = in.executor->live_quote();
  raw.bid = decimal::to_double(quote.bid);
  raw.ask = decimal::to_double(quote.ask);
  raw.timeframes.erase("m1");
  raw.timeframes.erase("m5");
  Json record = market_json(raw);
  record["bid"] = decimal::format(quote.bid);
  record["ask"] = decimal::format(quote.ask);
  Json market = closed_market(record, now);
  // Keeps only the raw bars whose times survived in the closed market, so the compact form is
  // built from the same bars the planner sees. A frame missing from the closed market loses all
  // its bars.
  for (auto& [frame, bars] : raw.timeframes) {
    std::set<std::int64_t> closed;
    for (const Json& row : loose::member(loose::member(market, "timeframes"), frame)) {
      closed.insert(row.value("time", std::int64_t{0}));
    }
    std::erase_if(bars, [&](const ExchangeBar& bar) { return !closed.count(bar.time); });
  }
  Json compact = detail::_compact_market(raw, in.compact_profile, *in.clock);
  // Removed from the compact form as well, so short frames cannot reach Qorv even if compaction
  // adds entries for them.
  if (compact.contains("timeframes") && compact["timeframes"].is_object()) {
    compact["timeframes"].erase("m1");
    compact["timeframes"].erase("m5");
  }
  compact["unavailable_closed_timeframes"] = loose::member(market, "unavailable_closed_timeframes");
  return {std::move(market), std::move(compact)};
}

Json base_content(const JobInput& in, const Json& compact) {
  Json feedback = Json::array();
  for (const Json& trade : in.recent) {
    feedback.push_back(cut(trade, {"planned_order_direction", "entry_type", "realized_pnl", "fees", "close_reason"}));
  }
  // One row with a delta in any frame is enough to mark order flow as available. The missing_means
  // entry tells Qorv not to read an absent delta as zero.
  bool flow = false;
  for (const auto& [frame, rows] : loose::member(compact, "timeframes").items()) {
    for (const Json& row : rows) flow = flow || !loose::member(row, "delta").is_null();
  }
  Json content = Json::object();
  content["market"] = compact;
  content["timeframe_profile"] = in.analysis;
  content["primary_analysis_timeframe"] = in.analysis == "position" ? "H1" : "M15";
  content["recent_execution_feedback"] = std::move(feedback);
  content["owned_order_state"] = Json{{"positions", in.position.is_null() ? 0 : 1}, {"orders", in.orders.size()}};
  content["time_and_news_context"] = in.events ? in.events->snapshot().to_json() : Json(nullptr);
  content["order_flow"] = Json{{"available", flow}, {"missing_means", "unknown"}};
  return content;
}

Json entry_work(const JobInput& in, const Json& market, const Json& compact, Json content, double now) {
  // The planner gets the full market plus the features computed for the compact form. This copy
  // also travels back in the result, where its bid becomes the job's market_bid.
  Json planning = market;
  planning["timeframe_features"] = loose::member(compact, "timeframe_features");
  Json result;
  Json ai1 = Json::object();
  Json diagnostics;
  // A startup test makes no Qorv request: the first demo candidate becomes the decision. The
  // exceptions here are caught in run_worker and reach the loop thread as a queued error, so no
  // order follows from them.
  if (in.startup_test) {
    if (in.demo_family.empty()) throw ExchangeAPIError("允许的即时测试类型已关闭，未发送订单");
    const auto demo = build_demo_candidates(planning, in.rules, in.analysis, in.minimum_reward_risk, in.maker_fee_pct,
                                            in.taker_fee_pct, in.demo_family, now);
    if (demo.empty()) throw ExchangeAPIError("模拟测试无法构造有效保护价格，未发送订单");
    ai1 = Json{{"demo_execution_test", true}};
    result = demo.front().to_json();
    result["confidence"] = 0;
    result["reason"] = "用户确认的模拟盘单次执行测试，非AI交易信号";
    diagnostics = Json{{"reason", "explicit_demo_execution_test"}, {"entry_type", in.demo_family}};
  } else {
    CandidateDiagnostics found;
    const auto built = build_candidates(planning, in.rules, in.analysis, in.minimum_reward_risk, in.maker_fee_pct,
                                        in.taker_fee_pct, now, &found);
    diagnostics = found.to_json();
    content["candidate_diagnostics"] = diagnostics;
    std::vector<Json> candidates;
    for (const ExchangeCandidate& candidate : built) candidates.push_back(candidate.to_json());
    // With nothing to choose from, Qorv is not asked. _wait_kind and the reason pass through the
    // queue to _drain_result, which uses them for its 300-second wait.
    if (candidates.empty()) {
      result = Json{{"action", "NO_TRADE"},
                    {"_wait_kind", "CANDIDATES_EMPTY"},
                    {"reason", "候选为空：" + (found.reason.empty() ? std::string("unknown") : found.reason)}};
    } else {
      // Two steps: ai1 judges the content without any candidates, then its answer is added to the
      // content and ai2 chooses among the candidates. Swapping them would leave ai2 without that
      // judgement.
      ai1 = in.qorv->request("ai1", content, {}, _request_timeout(*in.api, kQorvCallMaximum));
      content["ai1"] = ai1;
      result = in.qorv->request("ai2", content, candidates, _request_timeout(*in.api, kQorvCallMaximum));
    }
  }
  return Json{{"result", result},         {"ai1", ai1},
              {"market", planning},       {"started_at", in.started_wall},
              {"diagnostics", diagnostics}, {"startup_test", in.startup_test}};
}

Json review_work(const JobInput& in, const Json& market, Json content, double now) {
  // HOLD is offered first for both review kinds, so the choice is never empty even when no stop
  // move qualifies.
  std::vector<Json> candidates{Json{{"candidate_id", "HOLD"}, {"action", "HOLD"}}};
  if (in.kind == "pending") {
    candidates.push_back(Json{{"candidate_id", "CANCEL"}, {"action", "CANCEL_PENDING"}});
    const std::optional<double> submitted = loose::number(in.submitted_at);
    // Both spans are clamped at zero. An order submitted at 1000 and expiring at 1500 shows, at
    // 1600, an age of 600 seconds and 0 remaining.
    const std::optional<double> expires = loose::number(in.expires_at);
    content["pending_lifecycle"] =
        Json{{"submitted_at", in.submitted_at},
             {"expires_at", in.expires_at},
             {"cancel_requested", in.cancel_requested},
             {"age_seconds", submitted ? std::max(0.0, now - *submitted) : 0.0},
             {"remaining_seconds", expires ? std::max(0.0, *expires - now) : 0.0},
             {"review_seconds", REVIEW_SECONDS},
             {"review_does_not_expire_order", true},
             {"invalidation_low", loose::member(in.plan, "invalidation_low")},
             {"invalidation_high", loose::member(in.plan, "invalidation_high")}};
  } else {
    // Rebuilds the moves from the market just fetched but from the position and orders captured at
    // the start; _drain_result reads the venue again before acting on one.
    for (Json& move : management_candidates(in.position, in.orders, market, in.rules, *in.executor, in.analysis, now)) {
      candidates.push_back(std::move(move));
    }
    content["position"] = in.position;
  }
  Json protection = Json::array();
  // At most four orders are described, each by its type, side and price fields under either
  // naming.
  for (std::size_t i = 0; i < in.orders.size() && i < 4; ++i) {
    protection.push_back(cut(in.orders[i], {"type", "ordType", "side", "stopPrice", "slTriggerPx", "price", "px"}));
  }
  const std::optional<double> opened = loose::number(in.position_opened_at);
  content["account_exposure"] = Json{{"position", in.position.is_null() ? Json::object() : in.position},
                                     {"original_plan", in.plan},
                                     {"holding_seconds", opened ? std::max(0.0, now - *opened) : 0.0},
                                     {"maximum_holding_minutes", loose::member(in.profile, "max_holding_minutes")},
                                     {"protection", std::move(protection)}};
  // Reviews need only this one request. The returned object has no ai1 entry, so the loop thread
  // records ai4 alone.
  const Json result = in.qorv->request("ai4", content, candidates, _request_timeout(*in.api, kQorvCallMaximum));
  return Json{{"result", result}, {"market", market}, {"started_at", in.started_wall}};
}

}  // namespace

// Thread body of a job. It turns success and failure alike into one AnalysisJobResult, because an
// exception that left the thread function would terminate the process.
void ExchangeEngine::run_worker(const std::shared_ptr<const JobInput>& input) {
  const JobInput& in = *input;
  // The engine's stop ends this job's venue and decision-service requests within about a second.
  ScopedRequestStop stop_scope(stop_source_);
  AnalysisJobResult out{in.identity, in.signature, in.kind, in.pending_id, nullptr, nullptr};
  try {
    // Time already lost since the start is taken off: a worker that gets here after 2 seconds has
    // 148 left. The floor of one millisecond keeps the budget positive. The budget object stays in
    // scope for the requests below.
    const double left = std::max(0.001, in.started_monotonic + kJobBudgetSeconds - monotonic_seconds(*in.clock));
    auto budget = exchange_request_budget(*in.api, left);
    // Read once, so bar closing, planning and order ages in this job refer to the same moment.
    const double now = epoch_seconds(in.clock->now());
    const auto [market, compact] = analysis_markets(in, now);
    Json content = base_content(in, compact);
    out.data = in.kind == "entry" ? entry_work(in, market, compact, std::move(content), now)
                                  : review_work(in, market, std::move(content), now);
    out.data["started_monotonic"] = in.started_monotonic;
  } catch (...) {
    // Clears whatever was assigned before the failure, so a result carries either data or an
    // error.
    out.data = nullptr;
    out.error = std::current_exception();
  }
  // Checked after the work, since a stop may arrive during a request; a finished answer is then
  // logged and not queued.
  if (stopping()) {
    logger_->info("Dropping the {} analysis that ended after the engine's stop{}", in.kind,
                  out.data.is_null() ? "" : " (its decision-service answer is not acted on)");
    return;
  }
  push_result(std::move(out));
}

void ExchangeEngine::push_result(AnalysisJobResult result) {
  std::lock_guard guard(results_mutex_);
  results_.push_back(std::move(result));
}

// ---- Start, recovery and draining on the loop thread -------------------------------------------------------

bool ExchangeEngine::job_running() const {
  // A non-empty job_ means the job is current, not that its thread runs: the thread may have ended
  // with its result still queued, or a timed-out one may still run after job_ was cleared.
  std::lock_guard guard(iso_mutex_);
  return !job_.empty();
}

std::string ExchangeEngine::current_job_kind() const {
  std::lock_guard guard(iso_mutex_);
  return job_.empty() ? std::string() : job_kind_;
}

// Joins and removes the finished threads and counts the rest, including those whose job was
// already given up. The done flag is the last thing a thread sets, so the join under the lock is
// brief.
std::size_t ExchangeEngine::live_workers() {
  std::lock_guard guard(workers_mutex_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!it->second.done->load()) {
      ++it;
      continue;
    }
    it->second.thread.join();
    it = workers_.erase(it);
  }
  return workers_.size();
}

std::size_t ExchangeEngine::queued_results() const {
  std::lock_guard guard(results_mutex_);
  return results_.size();
}

// Moves the threads out under the lock and joins them after releasing it, so other users of the
// map are not held up. It blocks until each worker has ended.
void ExchangeEngine::join_workers() {
  std::map<std::string, Worker> workers;
  {
    std::lock_guard guard(workers_mutex_);
    workers.swap(workers_);
  }
  for (auto& [identity, worker] : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

void ExchangeEngine::_start_job(const std::string& kind, const Json& position, const std::vector<Json>& orders) {
  // One job is current at a time. Starting another would overwrite job_ and make the first answer
  // unusable.
  if (job_running()) return;
  // A timed-out job frees job_ but not its thread, so threads can pile up behind slow requests.
  // Two still alive block a third until one ends.
  if (live_workers() >= 2) {
    const std::string note = exposure_note();
    _wait(note.empty() ? std::string("正在回收超时分析连接；已有持仓保护继续，每60秒复核")
                       : "正在回收超时分析连接；" + note + "，每60秒复核",
          60, "ANALYSIS_RECOVERY");
    return;
  }
  // Without a complete binding the start is skipped silently and no state changes.
  const auto bound = isolated_binding();
  if (!bound || !bound->api || !bound->executor || !bound->qorv) return;
  auto in = std::make_shared<JobInput>();
  in->identity = random_hex32();
  in->kind = kind;
  in->signature = _analysis_policy_signature();
  in->api = bound->api;
  in->qorv = bound->qorv;
  in->executor = bound->executor;
  in->symbol = bound->symbol;
  in->rules = bound->executor->rules();
  in->profile = _profile();
  in->analysis = analysis_profile(loose::text(in->profile["analysis_profile"]));
  // Starts from the configured profile for the symbol, then takes over the engine's values so that
  // the compact market matches the analysis kind used for planning.
  in->compact_profile = brightloom::detail::_profile(config_, bound->symbol);
  in->compact_profile.key = in->analysis;
  in->compact_profile.name = loose::text(in->profile["name"]);
  in->compact_profile.minimum_decision_timeframe = loose::text(in->profile["minimum_decision_timeframe"]);
  in->compact_profile.risk_distance_timeframe = loose::text(in->profile["risk_distance_timeframe"]);
  in->compact_profile.timeframe_weights = in->profile["timeframe_weights"];
  in->compact_profile.price_horizon_instruction = loose::text(in->profile["price_horizon_instruction"]);
  in->compact_profile.max_pending_minutes = 60;
  in->compact_profile.max_holding_minutes = in->profile.value("max_holding_minutes", 240);
  const ExchangeState state = status();
  // Without an intent object the pending id stays empty and the plan an empty object. Only a JSON
  // true counts as a cancel request; a missing or differently typed value does not.
  if (state.pending.is_object()) {
    in->pending_id = loose::text(loose::member(state.pending, "client_id"));
    in->plan = loose::member(state.pending, "plan");
    in->submitted_at = loose::member(state.pending, "submitted_at");
    in->expires_at = loose::member(state.pending, "expires_at");
    in->cancel_requested = loose::member(state.pending, "cancel_requested") == true;
  }
  if (state.position_opened_at) in->position_opened_at = *state.position_opened_at;
  in->minimum_reward_risk = config_.get(keys::pure_ai_min_reward_risk);
  in->maker_fee_pct = config_.get(keys::pure_ai_exchange_maker_fee_pct);
  in->taker_fee_pct = config_.get(keys::pure_ai_exchange_taker_fee_pct);
  in->started_wall = now();
  in->started_monotonic = monotonic();
  in->position = position;
  in->orders = orders;
  in->events = events_.get();
  in->clock = &clock_;
  // The test applies to entry jobs only and is used up here: exchange clears the flag even if the
  // environment check below rejects it, so a rejected test does not repeat by itself.
  if (kind == "entry" && startup_test_armed_.exchange(false)) {
    // Both the account and the API must be on the test side; either one failing ends the start
    // before a job is registered.
    if (!bound->demo_account || !bound->api->testnet()) {
      _wait("测试环境不匹配，未发送测试订单", 60, "TEST_REJECTED");
      return;
    }
    in->startup_test = true;
    // MARKET is preferred and LIMIT is the fallback. If both are disabled the family stays empty
    // and entry_work refuses the test.
    if (_entry_disabled_reason("MARKET").empty()) {
      in->demo_family = "MARKET";
    } else if (_entry_disabled_reason("LIMIT").empty()) {
      in->demo_family = "LIMIT";
    }
  }
  // Read here, so the worker gets a finished copy of the recent trades and does not touch the
  // journal.
  with_isolated_lifecycle([&](TradeLifecycleJournal& journal) { in->recent = journal.recent(5); });
  {
    // The three fields change under one lock, so another thread never sees a new identity with the
    // old kind or start time.
    std::lock_guard guard(iso_mutex_);
    job_ = in->identity;
    job_kind_ = kind;
    job_started_ = in->started_monotonic;
  }
  if (kind == "entry") update_state([](ExchangeState& s) { s.mode = "ANALYZING"; });
  // Shared by the thread and its map entry, which lets live_workers test for the end without
  // blocking.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Held from the thread's creation until it is in the map, so join_workers cannot run in between
  // and miss it.
  std::lock_guard guard(workers_mutex_);
  std::thread worker([this, input = std::shared_ptr<const JobInput>(in), done] {
    // Linux allows 15 characters plus the terminator and rejects longer names, hence the cut.
    pthread_setname_np(pthread_self(), std::string(kWorkerName).substr(0, 15).c_str());
    run_worker(input);
    done->store(true);
  });
  workers_.emplace(in->identity, Worker{std::move(worker), std::move(done)});
}

void ExchangeEngine::_recover_job() {
  std::string dropped_kind;
  bool dropped = false;
  std::string current;
  {
    std::lock_guard guard(iso_mutex_);
    // Gives up the job, not its thread: clearing job_ makes a late answer unusable and lets a new
    // job start, while the worker runs on until live_workers collects it. A job started at 1000 is
    // dropped once the clock passes 1180.
    if (!job_.empty() && monotonic() - job_started_ > kJobMaximumAge) {
      dropped = true;
      dropped_kind = job_kind_;
      job_.clear();
      job_kind_.clear();
    }
    // Read after a possible clear and in the same locked section, so the purge below also removes
    // a result of the job just dropped.
    current = job_;
  }
  if (dropped) {
    logger_->warn("Discarding timed-out exchange analysis kind={}", dropped_kind);
    const std::string note = exposure_note();
    _wait(note.empty() ? std::string("分析超时，旧结论作废；重新核对行情，已有订单保护继续")
                       : "分析超时，旧结论作废；重新核对行情，" + note,
          30, "ANALYSIS_RECOVERY");
  }
  // Discards results from the front until one belongs to the current job. With no current job the
  // queue is emptied.
  std::lock_guard guard(results_mutex_);
  while (!results_.empty() && (current.empty() || results_.front().identity != current)) results_.pop_front();
}

void ExchangeEngine::_drain_result(const std::vector<Json>& positions, const std::vector<Json>& orders) {
  AnalysisJobResult result;
  {
    // Takes one result per call and holds the lock only for the removal, so workers can push while
    // the answer is applied.
    std::lock_guard guard(results_mutex_);
    if (results_.empty()) return;
    result = std::move(results_.front());
    results_.pop_front();
  }
  {
    std::lock_guard guard(iso_mutex_);
    // A result from an abandoned job is already off the queue and vanishes here; the current job
    // keeps its claim.
    if (job_.empty() || result.identity != job_) return;
    // Cleared before the checks below, so whichever way this method returns or throws, a new job
    // can start.
    job_.clear();
    job_kind_.clear();
  }
  if (stopping()) {
    logger_->info("Dropping the {} analysis result that arrived after the engine's stop", result.kind);
    return;
  }
  // The answer was formed under the policy captured at the start. A changed signature, a disabled
  // engine or a closed session voids it, and this is tested before errors so that an outdated
  // failure is not reported either.
  if (result.signature != _analysis_policy_signature() || !status().enabled ||
      !std::as_const(*this)._in_trading_session()) {
    _wait("分析期间状态已变化，丢弃过期结论后重新核对", 15, "WAITING");
    return;
  }
  if (result.error) {
    try {
      std::rethrow_exception(result.error);
    } catch (const ExchangeRateLimitError&) {
      // Rate limiting is passed on to the caller instead of becoming an ordinary 60-second wait.
      // This handler must stay ahead of the std::exception one, or it might never be reached.
      throw;
    } catch (const std::exception& error) {
      _wait(std::string("Qorv分析暂未完成，稍后重试：") + error.what(), 60, "WAITING");
    } catch (...) {
      _wait("Qorv分析暂未完成，稍后重试：unknown error", 60, "WAITING");
    }
    return;
  }
  const Json& data = result.data;
  // A missing or unusable start time becomes 0, which makes the answer look very old and discards
  // it.
  if (now() - finite_or(loose::member(data, "started_at"), 0.0) > kJobMaximumAge) {
    _wait("分析已超过计划时效，重新读取行情", 15, "STALE_ANALYSIS");
    return;
  }
  const bool entry = result.kind == "entry";
  const Json& decision = data["result"];
  const Json& diagnostics = loose::member(data, "diagnostics");
  const Json metadata{{"isolated_qorv_exchange", true},
                      {"candidate_diagnostics", diagnostics.is_null() ? Json::object() : diagnostics}};
  const Json& ai1 = loose::member(data, "ai1");
  // An ai1 object is absent from reviews and empty when there were no candidates, so nothing is
  // recorded for it then.
  if (entry && ai1.is_object() && !ai1.empty()) _record_ai("ai1", ai1, metadata);
  _record_ai(entry ? "ai2" : "ai4", decision, metadata);

  if (entry) {
    update_state([&](ExchangeState& s) { s.last_plan = decision; });
    // A position, order or intent that appeared during the analysis blocks the entry. The decision
    // stays recorded and visible as last_plan.
    if (!positions.empty() || !orders.empty() || !status().pending.is_null()) return;
    if (loose::text(loose::member(decision, "action")) == "NO_TRADE") {
      std::string kind = loose::text(loose::member(decision, "_wait_kind"));
      std::string reason = loose::text(loose::member(decision, "reason"));
      _wait(reason.empty() ? std::string("Qorv选择等待") : reason, 300, kind.empty() ? std::string("QORV_WAIT") : kind);
      return;
    }
    const std::string type = loose::text(loose::member(decision, "entry_type"));
    // Tested again here because the family may have been switched off since the candidates were
    // built.
    if (const std::string refused = _entry_disabled_reason(type); !refused.empty()) {
      _wait("Qorv选择" + type + "；" + refused + "；5分钟后重新分析", 300, "EXECUTION_TYPE_REJECTED");
      return;
    }
    // Comes after the recording, so analysis-only mode still shows the decision and stops short of
    // the order.
    if (config_.get(keys::analysis_only)) {
      _wait("仅分析已完成，本轮不发送交易指令", 300, "ANALYSIS_ONLY");
      return;
    }
    EntryJobData job;
    job.startup_test = loose::member(data, "startup_test") == true;
    job.ai1 = ai1;
    job.market_bid = finite_or(loose::member(loose::member(data, "market"), "bid"), 0.0);
    job.started_monotonic = finite_or(loose::member(data, "started_monotonic"), 0.0);
    _place_limit(decision, job);
    return;
  }

  // Fixed before the venue calls below, so their duration does not delay the next review.
  const double review_at = now() + REVIEW_SECONDS;
  if (config_.get(keys::analysis_only)) {
    update_state([&](ExchangeState& s) { s.next_analysis_at = review_at; });
    _save();
    return;
  }
  // Pending and position reviews alike must still concern the intent they started with; otherwise
  // the method leaves without moving the next review time.
  Json pending = intent();
  if (!pending.is_object() || loose::text(loose::member(pending, "client_id")) != result.pending_id) return;
  const auto executor = bound_executor();
  if (!executor) return;
  // The venue is read again for reviews; the positions and orders passed in serve only the entry
  // branch.
  const VenueSnapshot fresh = executor->snapshot();
  const std::string action = loose::upper(loose::text(loose::member(decision, "action")));
  if (result.kind == "pending") {
    bool listed = false;
    for (const Json& row : fresh.second) listed = listed || client_id(row) == result.pending_id;
    // Cancels only while there is no position and the entry is still listed. The request is stored
    // in the intent before the call, so a cancel that fails midway leaves its mark.
    if (fresh.first.empty() && listed && action == "CANCEL_PENDING") {
      pending["cancel_requested"] = true;
      set_intent(pending);
      executor->cancel_pending_entries(pending);
    }
    // A fill or a vanished entry is left to the next step, which protects or reconciles it.
    std::lock_guard guard(iso_mutex_);
    next_snapshot_ = 0.0;
  } else if (!fresh.first.empty() && (action == "MOVE_STOP" || action == "MOVE_TP") &&
             pending.value("own_closed", false) != true) {
    // Settles how much of the position is the program's own. The intent is stored afterwards even
    // if the move is then refused.
    const OwnPosition owner = _protection_owner(fresh.first, fresh.second, pending);
    set_intent(pending);
    // A move needs confirmed ownership, no surplus volume and a position that has not ended; one
    // failing condition leaves the orders untouched.
    if (owner.confirmed && !owner.surplus() && !owner.ended) {
      _apply_management(owner.position, fresh.second, decision);
    } else {
      // The user's volume beside the own part is never managed; the own stop stays as placed.
      logger_->info("AI4 {} not applied: the position is not wholly the program's", action);
    }
  }
  // Also reached after HOLD and after a refused move, so each of these waits a full review
  // interval.
  update_state([&](ExchangeState& s) { s.next_analysis_at = review_at; });
  _save();
}

}  // namespace brightloom::qorv_exchange

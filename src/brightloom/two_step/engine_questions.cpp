// The two questions to the decision service: provider block, market and order flow, the shared
// context with the daily account baseline, the question envelope and the cancellable wait of the
// position question.

#include <pthread.h>

#include <array>
#include <chrono>
#include <thread>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/market/micro_regime.h"
#include "brightloom/market/regime_outlook.h"
#include "brightloom/qorv/qorv_client.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/runtime/secret_store.h"
#include "brightloom/two_step/engine.h"
#include "brightloom/two_step/engine_evidence.h"
#include "brightloom/two_step/prompts.h"

namespace brightloom::two_step {

namespace {

constexpr std::string_view kMissingKey = "请在通用设置中配置Qorv API Key、地址和模型";
constexpr std::string_view kTimeout = "2step分析请求超时，将自动重新分析";
constexpr std::string_view kGoal =
    "Seek a positive daily result when evidence supports it, but do not force a trade; preserve capital and do not "
    "claim daily profit is guaranteed.";
constexpr double kRequestTimeoutSeconds = 35.0;
// Bounds the whole wait for a position answer, apart from the timeout handed to the client for the
// request.
constexpr double kPositionWaitSeconds = 120.0;
constexpr double kChangedPositionDelay = 3.0;
constexpr double kMarketWaitSeconds = 3.0;
constexpr double kMaximumBarAgeSeconds = 120.0;

// Number of newest bars per timeframe that go into a question; timeframes not listed here are sent
// as they are.
constexpr std::array<std::pair<std::string_view, std::size_t>, 6> kBarCuts = {
    {{"m1", 16}, {"m5", 10}, {"m15", 6}, {"h1", 4}, {"h4", 3}, {"d1", 2}}};

// Only the type name reaches the context as a failure reason, not the exception's message.
std::string failure_class(const std::exception& exc) {
  if (const auto* error = dynamic_cast<const Error*>(&exc)) return std::string(error->type_name());
  return "Exception";
}

double member_number(const Json& record, std::string_view key) {
  return loose::finite_or(loose::member(record, key), 0.0);
}

std::string utc_date_text(Moment moment) { return utc_iso_text(moment).substr(0, 10); }

}  // namespace

namespace detail {

// Keeps the shape of a normal response, with no answers in it; the `cancelled` flag tells a
// withdrawn question from an answered one.
Json cancelled_answer() { return Json{{"answers", Json::object()}, {"cancelled", true}}; }

// Works on a copy, so the caller's context keeps its full bar history while the question carries
// the short one.
Json _model_context(const TwoStepContext& context) {
  Json model = context;
  Json* market = model.is_object() && model.contains("market") ? &model["market"] : nullptr;
  if (market == nullptr || !market->is_object()) return model;
  for (const auto& [frame, keep] : kBarCuts) {
    auto bars = market->find(std::string(frame));
    if (bars == market->end() || !bars->is_array() || bars->size() <= keep) continue;
    Json cut = Json::array();
    // Copies from the end of the array, where the newest bars are: of 60 M1 bars, indexes 44 to 59
    // remain.
    for (std::size_t i = bars->size() - keep; i < bars->size(); ++i) cut.push_back((*bars)[i]);
    *bars = std::move(cut);
  }
  return model;
}

}  // namespace detail

Json TwoStepEngine::_provider() const {
  const Json file = load_secret_json(config_.get(keys::provider_config));
  const Json& block = loose::member(loose::member(file, "provider"), "qorv");
  Json provider = block.is_object() ? block : Json::object();
  // The default applies only when the key is absent; a model that is present but empty is passed
  // on unchanged.
  if (!provider.contains("model")) provider["model"] = "qorv-latest";
  return provider;
}

// Market data is mandatory and order flow is optional: a missing, foreign or stale snapshot
// throws, while a failing delta feed only yields a record marked unavailable.
std::pair<BrokerMarketSnapshot, Json> TwoStepEngine::_market_context() {
  const std::string symbol = loose::trim(config_.get(keys::trading_symbol));
  const std::optional<BrokerMarketSnapshot> market = bridge_.read_market(symbol, kMarketWaitSeconds);
  if (!market || loose::lower(market->symbol()) != loose::lower(symbol)) {
    throw RuntimeError("2step未获得设置品种的有效MT5行情");
  }
  // A snapshot without a bar age counts as 999 s old and is therefore refused as stale.
  const double bar_age = market->number("latest_bar_age_seconds").value_or(999.0);
  if (bar_age > kMaximumBarAgeSeconds || !detail::_quote_usable(*market)) throw RuntimeError("2step行情或报价过期");
  Json delta;
  try {
    delta = delta_->enrich(*market);
    if (!delta.is_object()) delta = Json{{"available", false}, {"reason", "feed returned no data"}};
  } catch (const std::exception& exc) {
    delta = Json{{"available", false}, {"reason", failure_class(exc)}};
  }
  return {*market, delta};
}

// The baseline is whatever the account shows at the first call of a UTC day or after a change of
// login, not the value at midnight. The daily changes in the context are differences from it, so a
// deposit made later counts as well: start 1000, now 1012.50, change 12.50.
Json TwoStepEngine::_daily_account(const AccountState& account) {
  const std::filesystem::path path = account_path();
  const std::string today = utc_date_text(clock_.now());
  Json baseline = read_json_object(path);
  if (loose::text(loose::member(baseline, "date")) != today || loose::text(loose::member(baseline, "login")) != account.login) {
    baseline = Json{{"date", today},
                    {"login", account.login},
                    {"start_balance", account.balance},
                    {"start_equity", account.equity}};
    _atomic_json(path, baseline);
  }
  return baseline;
}

Json TwoStepEngine::_position_plan_on_file(const TwoStepActivity& owned) const {
  const std::string identifier = loose::text(loose::member(owned, "position_identifier"));
  if (identifier.empty()) return nullptr;
  const std::optional<Json> plan = try_read_json(position_plan_path());
  // The identifiers must match, otherwise the peak and first profit of an earlier position would
  // be reported for the current one.
  if (!plan || !plan->is_object() || loose::text(loose::member(*plan, "position_identifier")) != identifier) {
    return nullptr;
  }
  return *plan;
}

TwoStepContext TwoStepEngine::_common_context(const AccountState& account, const TwoStepActivity& owned,
                                              const BrokerMarketSnapshot& market, const Json& delta) {
  const Json baseline = _daily_account(account);
  const bool holding = loose::integer_or(loose::member(owned, "positions"), 0) > 0;
  const Json recent_trades = _recent_trades(5);
  const Json& last_closed = loose::member(owned, "last_closed");
  // The fallback to the last entry of the recent trades feeds only the range reversal below.
  Json closed_trade = nullptr;
  if (last_closed.is_object()) {
    closed_trade = last_closed;
  } else if (recent_trades.is_array() && !recent_trades.empty()) {
    closed_trade = recent_trades.back();
  }

  // Stays null while flat and also while a held position has no matching plan, so null does not
  // prove that there is no position.
  Json position_progress = nullptr;
  if (holding) {
    const Json plan = _position_plan_on_file(owned);
    if (plan.is_object()) {
      position_progress = Json::object();
      for (const char* key : {"peak_favorable_distance", "peak_seen_at", "first_profit_at", "progress_recorded_at"}) {
        position_progress[key] = loose::member(plan, key);
      }
    }
  }

  Json market_record = market.to_json();
  // The raw ticks are left out of the record only; the assessments below receive the snapshot
  // itself.
  market_record.erase("recent_ticks");
  std::string symbol = market.symbol();
  if (symbol.empty()) symbol = config_.get(keys::trading_symbol);

  TwoStepContext context = Json::object();
  context["mode"] = "2step";
  context["symbol"] = symbol;
  context["regime_outlook"] = assess_regime_outlook(market, delta, clock_).to_json();
  context["micro_regime"] = assess_micro_regime(market).to_json();
  context["time_utc"] = detail::event_time_text(clock_.now());
  context["account"] = Json{{"currency", account.currency},
                            {"balance", account.balance},
                            {"equity", account.equity},
                            {"floating_pnl", member_number(owned, "floating_profit")},
                            {"today_balance_change", account.balance - member_number(baseline, "start_balance")},
                            {"today_equity_change", account.equity - member_number(baseline, "start_equity")},
                            {"two_step_positions", loose::integer_or(loose::member(owned, "positions"), 0)},
                            {"two_step_orders", loose::integer_or(loose::member(owned, "orders"), 0)}};
  context["position"] = owned;
  context["position_risk"] = holding ? detail::_position_evidence(owned, market) : Json(nullptr);
  context["position_progress"] = position_progress;
  context["market_structure"] = detail::_market_structure(market);
  context["short_structure"] = detail::_short_structure(market);
  context["oscillation_shape"] = detail::_oscillation_shape(market);
  context["one_way_pressure"] = detail::_one_way_pressure(market);
  context["range_reversal"] = detail::_m1_range_reversal(market, closed_trade);
  context["market"] = std::move(market_record);
  context["delta"] = delta;
  context["news"] = event_context_->snapshot().to_json();
  context["recent_two_step_history"] = _recent_history(12);
  context["recent_trades"] = recent_trades;
  // Carries no fallback trade, unlike the range reversal input.
  // _same_side_loss_without_new_evidence reads this key, so with null here it raises no objection.
  context["recent_closed_trade"] = last_closed.is_object() ? last_closed : Json(nullptr);
  context["goal"] = kGoal;
  return context;
}

// Returns the normalised choice together with the raw response, so that callers can also see a
// cancellation. A missing API key throws before any request is built.
std::pair<std::string, Json> TwoStepEngine::_call(std::string_view role, const TwoStepContext& context,
                                                 const QorvQuestion& question) {
  const Json provider = _provider();
  if (loose::trim(loose::text(loose::member(provider, "api_key"))).empty()) throw RuntimeError(std::string(kMissingKey));
  const bool entry = role == "entry";
  const std::string role_text = "2step_" + std::string(role);
  // _request_with_protection reads the position back from content.context.position, so this
  // nesting must stay in step with it.
  const Json envelope{{"role", role_text},
                      {"content", Json{{"prompt", std::string(entry ? ENTRY : POSITION)},
                                       {"context", detail::_model_context(context)}}}};
  const std::string key = entry ? "direction" : "position_action";
  const Json response = _request_with_protection(provider, role, envelope, Json{{key, question}});
  // Trimming and upper-casing let callers compare with fixed words; an absent answer falls back to
  // an empty choice.
  const std::string choice = loose::upper(loose::trim(_qorv_choice(loose::member(response, "answers"), key, "")));
  return {choice, response};
}

// The entry question blocks the calling thread. The position question, while the engine is
// enabled, goes to a detached thread, and the caller polls for its answer while watching the
// position.
Json TwoStepEngine::_request_with_protection(const Json& provider, std::string_view role, const Json& state,
                                             const Json& questions) {
  const std::string role_text = "2step_" + std::string(role);
  QorvCallOptions call;
  call.timeout_seconds = kRequestTimeoutSeconds;
  if (role != "position" || !enabled()) return qorv_.request(provider, role_text, state, questions, call);

  // The position question runs beside the worker so that protection keeps its one-second rhythm.
  auto slot = std::make_shared<ProviderSlot>();
  // The thread holds only copies and the shared slot, so it may end after the engine is gone; the
  // engine's stop cuts its request short.
  std::thread([slot, client = qorv_, provider, role_text, state, questions, call, stop = stop_source_.flag()] {
    // Linux allows 15 characters for a thread name; this one has 14.
    pthread_setname_np(pthread_self(), "2step-provider");
    const ScopedRequestStop scope(stop);
    Json response;
    std::exception_ptr error;
    try {
      response = client.request(provider, role_text, state, questions, call);
    } catch (...) {
      // An exception leaving a detached thread would terminate the process, so it is stored here
      // and rethrown by the waiting thread.
      error = std::current_exception();
    }
    {
      // Response, error and `done` change under one lock, so a waiter that sees `done` also sees
      // the complete result.
      std::lock_guard guard(slot->mutex);
      slot->response = std::move(response);
      slot->error = error;
      slot->done = true;
    }
    slot->cv.notify_all();
  }).detach();

  const Json& content = loose::member(state, "content");
  const Json position = loose::member(loose::member(content, "context"), "position");
  {
    std::lock_guard guard(lock_);
    waiting_slot_ = slot;
  }
  // The account as known before the wait is the reference for spotting a changed position. Without
  // it the wait neither compares nor monitors.
  const std::optional<AccountState> account = last_account();
  try {
    Json answer = wait_for_position_answer(slot, position, account);
    // The lock is taken only after the wait is over; holding it during the wait would block its
    // other users for up to two minutes.
    std::lock_guard guard(lock_);
    waiting_slot_.reset();
    return answer;
  } catch (...) {
    std::lock_guard guard(lock_);
    waiting_slot_.reset();
    throw;
  }
}

// Ends in one of four ways: the provider's response, a cancelled answer, a timeout exception, or
// the provider's own exception rethrown in this thread.
Json TwoStepEngine::wait_for_position_answer(const std::shared_ptr<ProviderSlot>& slot, const Json& position,
                                             const std::optional<AccountState>& account) {
  // The deadline uses the monotonic clock, so adjusting the system time neither shortens nor
  // extends it.
  const auto deadline = clock_.monotonic() + std::chrono::duration_cast<Clock::SteadyTime::duration>(
                                                 std::chrono::duration<double>(kPositionWaitSeconds));
  const auto cancelled_by_change = [&] {
    // An answer about a position that has since changed is of no use, so it is dropped and a new
    // analysis is scheduled three seconds ahead.
    set_next_analysis_in(kChangedPositionDelay);
    return detail::cancelled_answer();
  };
  // With an injected pause the real wait only lets the provider thread finish; the pause then
  // moves the test's clock by the step.
  const std::chrono::duration<double> real_step(options_.sleeper ? 0.01 : 1.0);
  const auto step = [&] {
    std::unique_lock wait(slot->mutex);
    slot->cv.wait_for(wait, real_step, [&] { return slot->done || slot->wake; });
    // Clearing the flag makes a wake-up end one pause only; left set, it would turn the loop into
    // a busy one.
    slot->wake = false;
    if (slot->done || !options_.sleeper || !running()) return slot->done;
    // The mutex is released during the pause because the provider thread needs it to store its
    // result.
    wait.unlock();
    options_.sleeper(1.0);
    wait.lock();
    return slot->done;
  };
  while (true) {
    const bool done = step();
    if (done) break;
    if (!running() || !enabled()) return detail::cancelled_answer();
    if (clock_.monotonic() >= deadline) throw RuntimeError(std::string(kTimeout));
    // In these cases the loop only waits; stop, disabling and deadline have already been checked
    // above and still apply.
    if (!account || config_.get(keys::analysis_only) || _is_weekend_closed()) continue;
    const AccountState fresh = bridge_.read_fresh_state();
    if (!_same_position(*account, fresh, position)) return cancelled_by_change();
    // Monitoring uses the same state that has just been compared, so it acts on the position the
    // question was about.
    _monitor_position(fresh, _owned(fresh));
  }

  // A finished request leaves the loop before any check, so stop, deadline and position are tested
  // again here. The position may have closed during the last step, and an answer that arrives
  // after the deadline is discarded.
  if (!running() || !enabled()) return detail::cancelled_answer();
  if (clock_.monotonic() >= deadline) throw RuntimeError(std::string(kTimeout));
  if (account && !_same_position(*account, bridge_.read_fresh_state(), position)) return cancelled_by_change();
  std::lock_guard wait(slot->mutex);
  // The stored error comes last on purpose of order: a request that failed while the engine was
  // stopping is reported as cancelled, not as a failure.
  if (slot->error) std::rethrow_exception(slot->error);
  return slot->response;
}

}  // namespace brightloom::two_step

// The martingale analysis cycle: market read, AI1/AI2, local vetoes, schedule and outcome; and the
// AI1 readings that the ladder submission shares with it.

#include "brightloom/martingale/controller_analysis.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "brightloom/base/error_details.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/context/frequency.h"
#include "brightloom/market/delta.h"
#include "brightloom/market/market_features.h"
#include "brightloom/martingale/controller.h"
#include "brightloom/martingale/martingale_ai_pending.h"
#include "brightloom/runtime/scope.h"

namespace brightloom::martingale {
namespace {

// The static object lives for the whole program, so callers can hold the returned reference where
// a temporary would dangle.
const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

// Yields the member only when it is an object, otherwise the shared empty one, so nested lookups
// can be chained without checking each level. The result refers into the argument, which must
// outlive it.
const Json& object_member(const Json& value, std::string_view key) {
  const Json& empty = empty_object();
  const Json& found = loose::member(value, key);
  return found.is_object() ? found : empty;
}

// A non-blank cycle_position wins even when it is no known label; structure_assessment.regime is
// consulted only when the first is blank after trimming. The result is lower case, as
// directional_label needs.
std::string regime_of(const Json& ai1) {
  std::string regime = loose::trim(loose::text(loose::member(ai1, "cycle_position")));
  if (regime.empty()) regime = loose::trim(loose::text(loose::member(object_member(ai1, "structure_assessment"), "regime")));
  return loose::lower(regime);
}

// Compares exactly, so it relies on the trimmed, lower-case text from regime_of; an empty regime
// is not directional.
bool directional_label(const std::string& regime) {
  return regime == "spike" || regime == "extreme_tr" || regime == "trending_tr" || regime == "micro_channel";
}

// Fills the readings both veto rules share and leaves explicit_one_way for the caller to decide.
OneWayVeto risk_readings(const Json& ai1) {
  const Json& scenarios = object_member(ai1, "scenario_probabilities");
  OneWayVeto veto;
  veto.trend_risk = _normalize_probability(loose::member(ai1, "trend_risk"));
  veto.sustained = _normalize_probability(loose::member(scenarios, "sustained_trend_probability"));
  veto.pretrend = loose::truthy(loose::member(ai1, "pretrend_warning"));
  return veto;
}

// Brings a configured or computed level count into 1 to 100: 0 and -4 become 1, 250 becomes 100.
std::int64_t clamp_levels(const Json& value) {
  std::int64_t levels = loose::integer_or(value, 0);
  if (levels == 0) levels = 1;
  return std::clamp<std::int64_t>(levels, 1, 100);
}

// The first key holding a non-null value decides. If that value is not readable as a number the
// result is empty, and the later keys are not tried.
std::optional<double> level_price(const Json& level) {
  for (const char* key : {"entry_price", "price", "entry"}) {
    const Json* found = loose::find_member(level, key);
    if (found && !found->is_null()) return loose::number(*found);
  }
  return std::nullopt;
}

// "YYYY-MM-DDTHH:MM:SS.ffffff+08:00".
std::string beijing_micro_text(Moment moment) {
  std::string text = beijing_iso_text(moment);
  // Position 19 is just past "YYYY-MM-DDTHH:MM:SS", so the six-digit fraction lands between the
  // seconds and the zone offset.
  text.insert(19, fmt::format(".{:06d}", to_beijing(moment).microsecond));
  return text;
}

}  // namespace

// Puts a reading on the percent scale that the thresholds in this file, such as 35, 55 and 65, are
// written in.
double _normalize_probability(const Json& value) { return loose::percent(value, 0.0); }

// Veto used in ai_pending mode. A directional label alone is not enough here: "spike" with trend
// risk 50 and sustained 40 passes, while the same label with sustained 60 vetoes. An "unsafe"
// environment vetoes on its own, and a pretrend warning needs both readings at their thresholds.
OneWayVeto _martingale_ai1_one_way_veto(const Json& ai1) {
  const Json& record = ai1.is_object() ? ai1 : empty_object();
  OneWayVeto veto = risk_readings(record);
  const std::string environment = loose::lower(loose::trim(loose::text(loose::member(record, "martingale_environment"))));
  const bool confirmed = veto.trend_risk >= 65.0 || veto.sustained >= 60.0;
  veto.explicit_one_way = environment == "unsafe" || (directional_label(regime_of(record)) && confirmed) ||
                          (veto.pretrend && veto.trend_risk >= 65.0 && veto.sustained >= 60.0);
  return veto;
}

// Veto used in ea mode, stricter than the pending one: a directional label vetoes by itself,
// whatever the probabilities say. An answer that is not an object is read as an empty record.
OneWayVeto _martingale_ai1_ea_veto(const Json& ai1) {
  const Json& record = ai1.is_object() ? ai1 : empty_object();
  OneWayVeto veto = risk_readings(record);
  const std::string environment = loose::lower(loose::text(loose::member(record, "martingale_environment")));
  veto.explicit_one_way = directional_label(regime_of(record)) || environment == "unsafe" ||
                          (veto.pretrend && veto.trend_risk >= 65.0 && veto.sustained >= 60.0);
  return veto;
}

// Counts clear rises of the 30-minute probability between consecutive cycles. Readings of 30, 40,
// 44, 46, 50 give 0, 1, 1, 2 from the second on: 40 only enters the zone, 44 gains 4, 46 gains too
// little and holds the count, 50 gains 4 again.
std::int64_t next_large_trend_rising_count(double p, double previous, std::int64_t count) {
  if (p < 35.0) return 0;
  // Any flat or falling reading throws the streak away, as does a previous reading below 35, so a
  // jump from 20 to 70 still starts at 0.
  if (previous < 35.0 || p <= previous) return 0;
  if (p >= previous + 3.0) return count + 1;
  return count;
}

// Turns AI1's probabilities into a smaller ladder and first lot in two steps, at 40 and at 55. It
// only computes the figures; _trim_pending_levels_for_forward_risk does the cutting, given the
// effective maximum.
Json _martingale_pending_forward_risk_adjustment(const Json& ai1, const Json& configured_max) {
  const std::int64_t maximum = clamp_levels(configured_max);
  const std::int64_t minimum = minimum_pending_levels(maximum);
  const Json& record = ai1.is_object() ? ai1 : empty_object();
  const Json& scenarios = object_member(record, "scenario_probabilities");
  const double trend_risk = _normalize_probability(loose::member(record, "trend_risk"));
  const double sustained = _normalize_probability(loose::member(scenarios, "sustained_trend_probability"));
  const double large = _normalize_probability(loose::member(scenarios, "next_30m_large_trend_probability"));
  // The worst of the three decides, with no averaging: 20, 30 and 58 give 58 and so the strongest
  // reduction.
  const double probability = std::max({trend_risk, sustained, large});
  std::int64_t effective = maximum;
  double factor = 1.0;
  std::string reason = "AI1未来单边概率未触发额外缩减";
  if (probability >= 55.0) {
    effective = minimum;
    factor = 0.6;
    reason = "AI1预测未来单边概率较高，保留最少结构层并降低首层手数";
  } else if (probability >= 40.0) {
    // Drops one level but never goes below the minimum: with a maximum of 5 and a minimum of 2
    // this gives 4, and with both at 2 it stays 2.
    effective = std::max(minimum, maximum - 1);
    factor = 0.8;
    reason = "AI1预测未来单边概率上升，减少最远追加层并降低首层手数";
  }
  // The volume factor alone can make this true: when maximum and minimum are equal no level is
  // removed, yet a factor of 0.8 or 0.6 still counts as applied.
  return Json{{"applied", effective < maximum || factor < 1.0},
              {"one_way_probability", loose::round_half_even(probability, 2)},
              {"probability_components",
               {{"trend_risk", trend_risk},
                {"sustained_trend_probability", sustained},
                {"next_30m_large_trend_probability", large}}},
              {"configured_max_pending_per_side", maximum},
              {"effective_max_pending_per_side", effective},
              {"minimum_pending_levels_per_side", minimum},
              {"start_volume_factor", factor},
              {"reason", reason}};
}

// Returns an object with both LONG and SHORT present; a side that is missing or not an array
// becomes an empty array. Input is copied, not changed.
Json _trim_pending_levels_for_forward_risk(const Json& levels_by_side, const Json& effective_max) {
  const std::int64_t cap = clamp_levels(effective_max);
  Json trimmed = Json::object();
  for (const char* side : {"LONG", "SHORT"}) {
    const Json& found = loose::member(levels_by_side, side);
    Json levels = found.is_array() ? found : Json::array();
    // A side within the cap keeps its incoming order; only a side that is cut comes out sorted by
    // price.
    if (static_cast<std::int64_t>(levels.size()) > cap) {
      std::vector<std::pair<double, Json>> priced;
      bool readable = true;
      for (const Json& level : levels) {
        // One level without a finite price leaves the whole side as it came, since the far end of
        // the ladder cannot be told. Screening out NaN also matters for the sort, whose comparison
        // needs a consistent order.
        const std::optional<double> price = level_price(level);
        if (!price || !std::isfinite(*price)) {
          readable = false;
          break;
        }
        priced.emplace_back(*price, level);
      }
      if (readable) {
        const bool is_long = std::string_view(side) == "LONG";
        // LONG keeps the highest prices and SHORT the lowest, dropping the far end of each ladder.
        // LONG levels at 2010, 2000 and 2005 with a cap of 2 leave 2010 and 2005. Equal prices
        // keep their incoming order.
        std::stable_sort(priced.begin(), priced.end(), [is_long](const auto& a, const auto& b) {
          return is_long ? a.first > b.first : a.first < b.first;
        });
        levels = Json::array();
        for (std::int64_t i = 0; i < cap; ++i) levels.push_back(priced[static_cast<std::size_t>(i)].second);
      }
    }
    trimmed[side] = std::move(levels);
  }
  return trimmed;
}

// ---- The cycle -----------------------------------------------------------------------------------

void Controller::_run_analysis_cycle(std::int64_t epoch) {
  // Failures are routed to fail_analysis_worker so that analysis_busy is cleared and a retry is
  // scheduled; otherwise a throw in the middle of a cycle would leave the flag set.
  try {
    _run_analysis(epoch);
  } catch (const std::exception& error) {
    fail_analysis_worker(epoch, explain_error(error));
  } catch (...) {
    fail_analysis_worker(epoch, explain_error(std::current_exception()));
  }
}

void Controller::fail_analysis_worker(std::int64_t epoch, const std::string& detail) {
  // During a stop an exception is an expected way for the work to end, so no retry is scheduled
  // and the state is left alone.
  if (stop_source_.stop_requested()) {
    logger_->info("Martingale analysis ended by the engine's stop; its outcome is dropped: {}", detail);
    return;
  }
  logger_->warn("Martingale analysis worker failed: {}", detail);
  Section section(*this);
  // If the epoch has moved on, another run owns the busy flag and schedule, and this late failure
  // must not overwrite them.
  if (!(state_.smart_enabled && state_.analysis_epoch == epoch)) return;
  state_.analysis_busy = false;
  state_.next_analysis_at = now_seconds() + 15.0;
  state_.mode = std::string(MODE_BRIDGE_WAIT);
  state_.message = std::string(ANALYSIS_WORKER_RETRY_PREFIX) + detail;
}

// Passing no epoch skips the currency test, but smart mode or analysis-only must still be on.
void Controller::_start_ai3_rolling(const BrokerMarketSnapshot& market, std::optional<std::int64_t> epoch) {
  Section section(*this);
  if (epoch && !_analysis_epoch_is_current(*epoch)) return;
  if (!state_.smart_enabled && !config_.get(keys::analysis_only)) return;
  // The market is copied and the analysis id is read now, on the calling thread, so the review
  // stays tied to this cycle even if another analysis begins before the worker runs.
  start_worker("martingale-ai3-rolling", [this, market, analysis_id = ai_->active_analysis_id()] {
    daily_reviewer_->run_rolling(market, analysis_id, [this] { return _claim_filter_ai3_review(); });
  });
}

void Controller::_append_analysis_journal(const Json& record) { daily_reviewer_->append_decision(record); }

void Controller::_start_ai_pending_submission(const BrokerMarketSnapshot& market, const Decision& decision,
                                              const Json& cycle_id, std::int64_t epoch) {
  // Everything is captured by value because the caller's market and decision are locals that may
  // be gone before the worker uses them.
  start_worker("martingale-ai-pending-submit", [this, market, decision, cycle_id, epoch] {
    _run_ai_pending_submission(market, decision, cycle_id, epoch);
  });
}

// One cycle on a worker thread. The epoch acts as a ticket: it is fixed at the start and compared
// again after the slow steps, and a mismatch means the run ends without publishing anything. With
// no epoch given, the current one is adopted.
void Controller::_run_analysis(std::optional<std::int64_t> requested_epoch) {
  const std::int64_t epoch = requested_epoch ? *requested_epoch : state().analysis_epoch;
  const std::string symbol = trading_symbol();
  const std::string mode = execution_mode();
  const bool ai_pending = mode == "ai_pending";
  using Seconds = std::chrono::duration<double>;
  auto elapsed_since = [this](Clock::SteadyTime start) { return Seconds(clock_->monotonic() - start).count(); };

  // Ends the cycle with a retry, only while this run is still current.
  auto retry = [&](std::string_view retry_mode, double delay, std::string message) {
    Section section(*this);
    // Tested inside the Section, together with the writes that depend on it, so the check and the
    // update belong to one step.
    if (!(state_.smart_enabled && state_.analysis_epoch == epoch)) return;
    state_.analysis_busy = false;
    state_.next_analysis_at = now_seconds() + delay;
    state_.mode = std::string(retry_mode);
    state_.message = std::move(message);
  };

  if (!_analysis_epoch_is_current(epoch)) return;
  if (!_in_trading_session()) {
    Section section(*this);
    if (!(state_.smart_enabled && state_.analysis_epoch == epoch)) return;
    state_.analysis_busy = false;
    state_.mode = std::string(_weekend_locked() ? MODE_WEEKEND_LOCK : MODE_OUT_OF_SESSION);
    // The next run is set for the session start instead of a fixed delay, so no AI request is
    // spent while trading is closed.
    state_.next_analysis_at = epoch_seconds(_next_session_start());
    state_.message = "时间过滤已生效，跳过本轮AI请求；到达下一交易时段后自动恢复";
    return;
  }
  _set_analysis_progress(epoch, fmt::format("正在读取 {} 经纪商实时行情", symbol));

  const bool mt5_open = _mt5_running();
  const AccountState account = state().account;
  std::optional<BrokerMarketSnapshot> market;
  const auto read_started = clock_->monotonic();
  // With the terminal closed or the account offline, market stays empty and the checks below
  // choose between a retry and the external feed. A read that throws does not fall through to that
  // feed; it ends the cycle with a 15-second retry.
  if (mt5_open && account.online) {
    try {
      market = ai_pending ? bridge_->read_trade_market(symbol, 3.0) : bridge_->read_market(symbol, 3.0);
    } catch (const std::exception& error) {
      logger_->warn("Broker market read failed before AI analysis: {}", error.what());
      retry(MODE_BRIDGE_WAIT, 15.0, std::string(MARKET_READ_RETRY_PREFIX) + error.what());
      return;
    }
  }
  logger_->info("Martingale analysis market-read completed symbol={} elapsed={:.2f}s available={}", symbol,
                elapsed_since(read_started), market ? "True" : "False");

  if (ai_pending && !market) {
    retry(MODE_BRIDGE_WAIT, 5.0, fmt::format("正在同步 {} 经纪商实时Bid/Ask；MT5保持开启，就绪后自动分析", symbol));
    return;
  }
  // Compared without regard to case. A chart on another instrument must stop the cycle here,
  // because everything after this point treats the snapshot as the configured symbol.
  if (market && loose::lower(market->symbol()) != loose::lower(symbol)) {
    const std::string actual = market->symbol().empty() ? std::string("未知") : market->symbol();
    retry(MODE_DATA_STALE, 60.0,
          fmt::format("MT5桥接当前读取 {}，但设置为 {}；已阻止混用品种分析。请重启新版桥接服务，或只保留目标品种图表。",
                      actual, symbol));
    return;
  }
  // A missing age reads as 999999 and so counts as stale. Exactly 600 seconds is still accepted.
  if (market && loose::number(market->field("latest_bar_age_seconds")).value_or(999999.0) > 600.0) {
    logger_->info("Broker market data is stale; trying mapped external market");
    market.reset();
  }

  // Must be taken before the fallback fills market, as it later tells a broker snapshot from an
  // external one.
  const bool broker_market = market.has_value();
  if (!market) {
    const std::shared_ptr<ExternalGoldMarket> feed = external_market();
    std::optional<ExternalGoldSnapshot> external;
    if (feed) external = feed->snapshot();
    if (!external) {
      retry(MODE_ANALYZING, 60.0, fmt::format("{}行情暂不可用，60秒后重试；MT5保持当前状态", symbol));
      return;
    }
    const std::int64_t lag = feed->lag_seconds(*external);
    // A lag equal to the limit passes; only a greater one ends the cycle.
    if (lag > config_.get(keys::external_market_max_lag_seconds)) {
      retry(MODE_DATA_STALE, 60.0, fmt::format("外部{}行情延迟 {} 秒，超过允许值，禁止打开MT5；60秒后重试", symbol, lag));
      logger_->warn("External gold data stale lag_seconds={}", lag);
      return;
    }
    // The external snapshot goes through JSON and the parser to become the same type as a broker
    // read, so the rest of the cycle needs no second path. Its source name is then stored for the
    // AI context and the journal.
    MarketParser parser;
    market = parser.parse(loose::dump_compact(external->to_json()));
    market->fields()["source"] = external->source;
  }

  const std::shared_ptr<pure_ai::DeltaFeed> flow = order_flow();
  if (broker_market && flow && flow->symbol() != pure_ai::UNAVAILABLE_DELTA_SYMBOL) {
    _set_analysis_progress(epoch, "正在整理经纪商行情、结构与订单流");
    const auto flow_started = clock_->monotonic();
    BrokerMarketSnapshot recent = *market;
    // The windows widen with the timeframe: 60 M1 bars cover one hour, 24 M5 two, 12 M15 three and
    // 4 H1 four. Only the copy is shortened; market keeps its full bars for the analysis.
    const pure_ai::FrameBars frames[] = {
        {Timeframe::kM1, 60}, {Timeframe::kM5, 24}, {Timeframe::kM15, 12}, {Timeframe::kH1, 4}};
    pure_ai::keep_recent_bars(*market, frames, recent);
    Json enriched;
    try {
      enriched = flow->enrich(recent);
    } catch (const std::exception& error) {
      // Order flow is an extra, so a failure is written into the snapshot as unavailable and the
      // cycle goes on with prices alone.
      enriched = Json{{"source", loose::member(order_flow_context(symbol), "source")},
                      {"available", false},
                      {"error", error.what()},
                      {"usage", "MT5_prices_remain_authoritative_order_flow_temporarily_unavailable"}};
    }
    market->fields()["external_time_aligned_order_flow"] = std::move(enriched);
    logger_->info("Martingale analysis order-flow enrichment completed symbol={} elapsed={:.2f}s", symbol,
                  elapsed_since(flow_started));
  }

  if (!_analysis_epoch_is_current(epoch)) return;
  const std::optional<Json> recent_exit = _recent_exit_context();
  const MartingaleFrequencyPolicy policy = martingale_frequency_policy(config_.get(keys::martingale_ai_trade_frequency));
  const SymbolRules rules = market->symbol_rules();
  const double drawdown_line = std::fabs(config_.get(keys::high_drawdown_safe_exit));
  // The sign of the setting does not matter: -50 and 50 both give a budget of 50. A value that is
  // not finite becomes 0.
  const double budget = loose::round_half_even(std::isfinite(drawdown_line) ? drawdown_line : 0.0, 8);
  const double tick = rules.tick_size > 0.0 ? rules.tick_size : rules.point;
  // The larger of the broker's stop level and two ticks. With 20 points of 0.01 and a tick of 0.01
  // it is 0.20; with a stop level of 0 it is 0.02.
  const double broker_distance = std::max(rules.stops_level_points * rules.point, 2.0 * tick);
  const std::int64_t max_per_side = config_.get(keys::martingale_ai_max_pending_per_side);
  Json distance_policy = nullptr;
  try {
    // The spacing policy gets 0.01 in place of a tick or point that is not positive, while
    // broker_distance above keeps the raw values.
    const double policy_tick = tick > 0.0 ? tick : 0.01;
    const double point = rules.point > 0.0 ? rules.point : 0.01;
    distance_policy = adaptive_spacing_policy(symbol, *market, policy_tick,
                                              std::max(rules.stops_level_points * point, 2.0 * policy_tick))
                          .to_json();
  } catch (const std::exception& error) {
    distance_policy = Json{{"available", false}, {"error", error.what()}};
  }
  const std::string currency = account.currency;
  // A copy from before the AI call, so the context reports the previous cycle's probability,
  // rising count and stop-loss streak.
  RuntimeState before = state();
  // The budget appears as amount, max_loss_at_stop and maximum_loss, all from one variable; keep
  // them together, as they tell the AI one limit in three places.
  Json settings = {
      {"trade_frequency", config_.get(keys::martingale_ai_trade_frequency)},
      {"frequency_policy", policy.to_json()},
      {"frequency_observability", _martingale_frequency_snapshot(policy)},
      {"execution_mode", config_.get(keys::martingale_execution_mode)},
      {"direction_mode", config_.get(keys::martingale_ai_direction_mode)},
      {"max_pending_per_side", max_per_side},
      {"minimum_pending_levels_per_side", minimum_pending_levels(std::clamp<std::int64_t>(max_per_side, 1, 100))},
      {"start_volume", config_.get(keys::martingale_ai_start_volume)},
      {"volume_multiplier", config_.get(keys::martingale_ai_volume_multiplier)},
      {"single_side_profit_target", config_.get(keys::martingale_ai_single_side_profit_target)},
      {"execution_risk_budget",
       {{"amount", budget},
        {"currency", currency},
        {"source", "martingale_high_drawdown_safe_exit"},
        {"scope", "whole_idea"},
        {"includes_all_layers", true},
        {"includes_spread_slippage", true},
        {"max_loss_at_stop", budget}}},
      {"stop_constraints",
       {{"maximum_loss", budget},
        {"minimum_broker_distance", broker_distance},
        {"instruction", "先在该预算和经纪商最小距离内选择共同止损；完整阶梯总损失不得超过预算，不要输出范围外止损等待执行层修复"}}},
      {"remote_stop_enabled", config_.get(keys::martingale_ai_stop_enabled)},
      {"distance_policy", distance_policy}};
  const Json market_source = market->field("source").is_null() ? Json(MARTINGALE_EXECUTION_SOURCE) : market->field("source");
  Json probability_context = {{"previous_next_30m_large_trend_probability", before.large_trend_probability},
                              {"previous_rising_count", before.large_trend_rising_count},
                              {"minutes_since_last_review_expected", policy.normal_review_minutes},
                              {"market_source", market_source},
                              {"recent_exit_event", recent_exit ? *recent_exit : Json(nullptr)},
                              {"consecutive_stop_losses", before.consecutive_stop_losses},
                              {"martingale_ai_settings", settings}};
  _set_analysis_progress(epoch, "行情已就绪，正在启动 AI1 市场分析");

  AnalyzeRequest request;
  request.market = *market;
  request.mt5_open = mt5_open;
  if (mt5_open && account.online) request.account = account;
  request.probability_context = std::move(probability_context);
  request.progress_callback = [this, epoch](const std::string& message) { _set_analysis_progress(epoch, message); };
  // Lets the analyzer ask, while it works, whether another request still makes sense: not after a
  // stop, an epoch change or the end of the session.
  request.request_allowed = [this, epoch] {
    return !stop_source_.stop_requested() && _analysis_epoch_is_current(epoch) && _in_trading_session();
  };
  const auto ai_started = clock_->monotonic();
  // No Section is held during this long call, so settings and state may change meanwhile; that is
  // why the stop and the epoch are tested again afterwards.
  Decision decision = ai_->analyze(request);
  if (stop_source_.stop_requested()) {
    logger_->info("Martingale AI answer after the engine's stop dropped; nothing acted on (action={})", decision.action);
    return;
  }
  logger_->info("Martingale two-AI analysis completed symbol={} elapsed={:.2f}s action={}", symbol,
                elapsed_since(ai_started), decision.action);

  if (!_analysis_epoch_is_current(epoch)) return;
  Json features = Json::object();
  Json outlook = Json::object();
  // If the summary fails, features and outlook stay empty: the local one-way check then does not
  // fire and the journal gets its default volatility figures.
  try {
    features = summarize_market(*market, *clock_);
    outlook = object_member(features, "forward_market_outlook");
  } catch (const std::exception&) {
    features = Json::object();
  }
  const Json ai1 = ai_->last_ai1();
  const Json fallback = ai_->intraday_fallback();

  // Held until the method returns, so decision, schedule and mode are published together. Helpers
  // called below, such as _start_ai3_rolling, open a Section of their own on this thread.
  Section section(*this);
  if (!(state_.smart_enabled && state_.analysis_epoch == epoch)) return;

  const double p =
      _normalize_probability(loose::member(object_member(ai1, "scenario_probabilities"), "next_30m_large_trend_probability"));
  // The count needs the previous probability, so it has to be updated before the next statement
  // overwrites that value.
  state_.large_trend_rising_count =
      next_large_trend_rising_count(p, state_.large_trend_probability, state_.large_trend_rising_count);
  state_.large_trend_probability = p;

  OneWayVeto veto;
  if (mode == "ai_pending") veto = _martingale_ai1_one_way_veto(ai1);
  if (mode == "ea") veto = _martingale_ai1_ea_veto(ai1);
  // Only a permission is turned into a pause; a pause or exit from the AI stands. Duration 0 makes
  // the schedule below use the normal review interval.
  if (veto.explicit_one_way && decision.action == ALLOW_EA)
    decision = Decision{std::string(PAUSE_EA), 0, std::string(ONE_WAY_VETO_REASON), 100};
  if (policy.continuous_mode && state_.consecutive_stop_losses >= 3 && decision.action == ALLOW_EA)
    decision = Decision{std::string(PAUSE_EA), 0, std::string(STOP_LOSS_STREAK_REASON), 100};

  // Placed after the vetoes, which it receives, and before the local checks, so whatever it
  // returns can still be overruled by them.
  decision = _promote_frequency_eligible_pending_pause(decision, *market, policy, veto);
  const bool corroborated = veto.explicit_one_way || veto.trend_risk >= 65.0 || veto.sustained >= 60.0 || veto.pretrend;
  bool exposure = state_.account.positions + state_.account.orders > 0;
  if (ai_pending) {
    // In this mode the account-wide total is replaced by these two counts, so other trades on the
    // account do not by themselves call for an exit.
    const auto [positions, orders] =
        _ai_pending_owned_activity(state_.account.online ? std::optional(state_.account) : std::nullopt);
    exposure = positions + orders > 0;
  }
  // Outside ai_pending, a running terminal is treated like open exposure, even with no position or
  // order yet.
  const bool ea_live = _mt5_running() && !ai_pending;

  // Local evidence can overrule only a permission. With exposure or a live terminal the answer is
  // an exit, otherwise a pause asking for review in 2 minutes.
  if ((ai_pending || mode == "ea") && decision.action == ALLOW_EA &&
      loose::truthy(loose::member(outlook, "confirmed_one_way"))) {
    const std::string strength = loose::text(loose::member(outlook, "one_way_risk_strength"));
    decision = exposure || ea_live
                   ? Decision{std::string(SAFE_EXIT), 0,
                              fmt::format("本地多周期证据已确认单边扩张（风险强度{}），提前进入安全退出", strength), 100}
                   : Decision{std::string(PAUSE_EA), 2,
                              fmt::format("本地多周期证据已确认单边扩张（风险强度{}），暂停新马丁计划并快速复核", strength), 100};
  }
  // Unlike the check above, this overrides any action in any mode. After a reading below 35, the
  // series 45, 50, 55, 60 reaches count 3 on the last one and fires, provided AI1's other readings
  // corroborate it.
  if (p >= 60.0 && state_.large_trend_rising_count >= 3 && corroborated) {
    decision = exposure || ea_live
                   ? Decision{std::string(SAFE_EXIT), 0,
                              fmt::format("未来30分钟单边风险已连续显著上升至{:.0f}%，并得到结构或趋势证据确认，提前进入安全退出", p), 100}
                   : Decision{std::string(PAUSE_EA), 2,
                              fmt::format("未来30分钟单边风险已连续显著上升至{:.0f}%，当前无持仓，暂停新挂单并在2分钟后复核", p), 100};
  }

  const auto [eligible, eligibility_reason] = _martingale_frequency_cycle_eligibility(*market, veto);
  // Recorded after all overrides, so the cycle carries the final decision. The id goes on to the
  // pending submission.
  const Json cycle_id = _record_martingale_frequency_cycle(decision, policy, eligible, eligibility_reason);
  state_.latest_decision = decision;
  const Json ai2 = ai_->last_ai2();

  // These references point into features, which must not be changed before the journal record is
  // built.
  const Json& m1_frame = object_member(object_member(features, "timeframes"), "m1");
  const Json& m5_frame = object_member(object_member(features, "timeframes"), "m5");
  const Json& micro = object_member(object_member(features, "martingale_micro_regime"), "30m");
  Json account_record = nullptr;
  if (state_.account.online)
    account_record = Json{{"balance", state_.account.balance},
                          {"equity", state_.account.equity},
                          {"floating_profit", state_.account.floating_profit}};
  const Json journal = {
      {"time_beijing", beijing_micro_text(clock_->now())},
      {"market_source", market_source},
      {"market_symbol", market->symbol()},
      {"mt5_open_before_decision", mt5_open},
      {"ai1", ai1},
      {"ai2", ai2},
      {"intraday_focus_fallback", fallback},
      {"final_decision",
       {{"action", decision.action},
        {"duration_minutes", decision.duration_minutes},
        {"confidence", decision.confidence},
        {"reason", decision.reason}}},
      {"account", account_record},
      {"recent_exit_event", recent_exit ? *recent_exit : Json(nullptr)},
      {"volatility_snapshot",
       {{"m1_atr14", loose::number_or(loose::member(m1_frame, "atr14"), 0.0)},
        {"m1_range_mean_100", loose::number_or(loose::member(m1_frame, "range_mean_100"), 0.0)},
        {"m5_atr14", loose::number_or(loose::member(m5_frame, "atr14"), 0.0)},
        {"range_expansion_ratio", loose::number_or(loose::member(micro, "recent_range_expansion_ratio"), 1.0)}}}};
  // A failed write is only logged, because the schedule and the decision below must still take
  // effect.
  try {
    _append_analysis_journal(journal);
  } catch (const std::exception& error) {
    logger_->warn("Could not append analysis journal: {}", error.what());
  }

  std::int64_t minutes = policy.normal_review_minutes;
  if (decision.action == PAUSE_EA) {
    const std::int64_t asked = decision.duration_minutes > 0 ? decision.duration_minutes : policy.normal_review_minutes;
    // A pause length is held within the policy's limits, including the 2 minutes set above: with
    // limits of 3 and 10, 2 becomes 3 and 30 becomes 10. The inner max keeps the upper bound from
    // falling below the lower one, which std::clamp does not allow.
    minutes = std::clamp<std::int64_t>(asked, policy.pause_review_min_minutes,
                                       std::max(policy.pause_review_min_minutes, policy.pause_review_max_minutes));
  }
  // Applied after the clamp, so in this provider mode the one-minute cap beats the policy's
  // minimum.
  if (loose::lower(loose::trim(config_.get(keys::ai_provider_mode))) == "qorv") minutes = std::min<std::int64_t>(minutes, 1);
  const double now = now_seconds();
  // A default for every outcome; the out-of-session branch and a failed submission start replace
  // it below.
  state_.next_analysis_at = now + static_cast<double>(minutes) * 60.0;
  state_.analysis_busy = false;
  state_.analysis_completed_at = now;

  // The first matching branch wins. Analysis-only comes first so that no decision can open the
  // terminal, submit orders or request an exit.
  if (config_.get(keys::analysis_only)) {
    state_.trading_until.reset();
    state_.mode = std::string(MODE_ANALYSIS_ONLY);
    state_.message = fmt::format("只看分析｜AI2决策：{}，{}分钟，置信度{:.0f}%｜{}", decision.action,
                                 decision.duration_minutes, static_cast<double>(decision.confidence), decision.reason);
    _start_ai3_rolling(*market, epoch);
  } else if (!_in_trading_session()) {
    // The AI call may have run past the session end, so the session is tested again and an earlier
    // trading window is withdrawn.
    state_.trading_until.reset();
    state_.mode = std::string(_weekend_locked() ? MODE_WEEKEND_LOCK : MODE_OUT_OF_SESSION);
    state_.next_analysis_at = epoch_seconds(_next_session_start());
    state_.message = "AI分析完成时已超出允许时段，忽略本次授权且不打开MT5";
    _start_ai3_rolling(*market, epoch);
  } else if (state_.exit_active()) {
    // Mode and trading window are left as they are, since they belong to the exit in progress.
    state_.message = "退出流程进行中，忽略新的AI授权结果";
    _start_ai3_rolling(*market, epoch);
  } else if (state_.observation_until) {
    state_.mode = std::string(MODE_OBSERVING);
    // Characters 11 to 18 of the ISO text are the HH:MM:SS part.
    state_.message = fmt::format("高浮亏退出后观察中，AI继续分析但MT5保持关闭，截止 {}",
                                 state_.observation_until->iso_text().substr(11, 8));
    _start_ai3_rolling(*market, epoch);
  } else if (ai_pending) {
    // Set back to busy because the plan is still being checked and submitted in the background.
    // This is the one branch that does not start the AI3 review itself.
    state_.analysis_busy = true;
    state_.mode = std::string(MODE_PLAN_VALIDATING);
    state_.message = "AI2决策完成，正在后台校验并提交可执行挂单计划";
    try {
      _start_ai_pending_submission(*market, decision, cycle_id, epoch);
    } catch (const std::exception& error) {
      logger_->warn("Martingale analysis worker failed: {}", explain_error(error));
      // With no worker started, nothing would follow up on the busy flag, so it is cleared here
      // with the same 15-second retry as a failed analysis.
      state_.analysis_busy = false;
      state_.next_analysis_at = now + 15.0;
      state_.mode = std::string(MODE_BRIDGE_WAIT);
      state_.message = std::string(ANALYSIS_WORKER_RETRY_PREFIX) + explain_error(error);
    }
  } else if (decision.action == ALLOW_EA) {
    // Opening comes before the window is set, so if it throws no new trading time has been
    // granted.
    open_mt5();
    state_.trading_until = expiry_for(decision, *clock_);
    state_.mode = std::string(MODE_TRADING);
    state_.message = fmt::format("允许 EA 运行 {} 分钟：{}", decision.duration_minutes, decision.reason);
    _start_ai3_rolling(*market, epoch);
  } else if (_mt5_running()) {
    // The review first: the exit voids this cycle's epoch.
    _start_ai3_rolling(*market, epoch);
    // Reached by a pause as well as an exit: outside ai_pending, a running terminal is closed down
    // whenever the final action is not a permission.
    request_safe_exit(decision.reason, false, true);
  } else {
    state_.mode = std::string(MODE_PAUSED);
    state_.trading_until.reset();
    state_.message = fmt::format("当前不适合运行EA，MT5保持关闭；{}分钟后复查：{}", minutes, decision.reason);
    _start_ai3_rolling(*market, epoch);
  }
}

}  // namespace brightloom::martingale

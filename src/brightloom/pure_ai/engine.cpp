#include "brightloom/pure_ai/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <set>

#include "brightloom/base/error_details.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/context/frequency.h"
#include "brightloom/context/hybrid_frequency.h"
#include "brightloom/market/trader_volatility.h"
#include "brightloom/platform/processes.h"
#include "brightloom/pure_ai/engine_pending_internal.h"
#include "brightloom/pure_ai/market_context.h"
#include "brightloom/pure_ai/order_policy.h"
#include "brightloom/pure_ai/validation.h"
#include "brightloom/runtime/scope.h"
#include "brightloom/trading/entry_frequency.h"

namespace brightloom::pure_ai {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRoleFolders[] = {"ai1", "ai2", "ai3", "ai4", "orders"};
constexpr const char* kLegacyDataFiles[] = {"runtime.json", "latest_ai3.json", "ai3_topic_memory.json"};

std::int64_t count(const Json& pure, const char* key) { return loose::integer_or(loose::member(pure, key), 0); }

// The first value that is present and not empty (null, "" and 0 count as absent).
Json first_of(std::initializer_list<Json> values) {
  for (const Json& value : values) {
    if (loose::truthy(value)) return value;
  }
  return nullptr;
}

std::string upper_trim(const Json& value) { return loose::upper(loose::trim(loose::text(value))); }

std::string stamp_text(Moment moment) {
  const BeijingTime t = to_beijing(moment);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d%02u%02u_%02d%02d%02d_%06d", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.microsecond);
  return buffer;
}

std::vector<fs::path> files_with_extension(const fs::path& folder, std::string_view extension) {
  std::vector<fs::path> out;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == extension && it->is_regular_file(error)) out.push_back(it->path());
  }
  return out;
}

// An identity of a fill: absent, empty, 0 and "0" mean none.
std::string identity_of(const Json& record, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const std::string text = loose::trim(loose::text(loose::member(record, key)));
    if (!text.empty() && text != "0") return text;
  }
  return {};
}

}  // namespace

// ---- Construction --------------------------------------------------------------------------------

PureAIEngine::PureAIEngine(std::shared_ptr<Config> config, LoggerPtr logger, std::shared_ptr<KnowledgeBase> preferences,
                           std::shared_ptr<Mt5Bridge> bridge, std::string scope_mode, PureAIEngineOptions options)
    : config_(std::move(config)),
      logger_(logger ? std::move(logger) : application_logger()),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : system_clock()) {
  if (!config_) throw ValueError("交易员引擎缺少设置");
  hybrid_ = loose::lower(loose::trim(scope_mode)) == "hybrid";
  scope_mode_ = hybrid_ ? "hybrid" : "pure_mt5";
  if (hybrid_) {
    config_->set(keys::pure_ai_auto_budget_mode, "ai_dynamic");
    config_->set(keys::pure_ai_risk_amount, 25.0);
    config_->set(keys::pure_ai_risk_scope, "per_plan");
  }
  const fs::path provider_config = config_->get(keys::provider_config);
  root_ = !options_.root.empty() ? options_.root : provider_config.parent_path().parent_path();
  preferences_ = preferences ? std::move(preferences) : std::make_shared<KnowledgeBase>(root_);
  bridge_ = bridge ? std::move(bridge) : std::make_shared<Mt5Bridge>(config_->get(keys::mt5_data_dir));
  ai_ = options_.ai ? options_.ai : std::make_shared<AiClient>(provider_config);
  legacy_data_root_ = root_ / "data" / "pure_ai";
  legacy_log_root_ = root_ / "log_mode2";
  const std::string symbol = config_->get(keys::trading_symbol);
  if (hybrid_) {
    const ScopePaths unbound(root_, "hybrid", symbol, std::string(kUnboundAccount),
                             normalize_hybrid_frequency(config_->get(keys::hybrid_trade_frequency)));
    data_root_ = unbound.data_root();
    log_root_ = unbound.log_root();
  } else {
    data_root_ = legacy_data_root_;
    log_root_ = legacy_log_root_;
  }
  delta_ = delta_feed_for(symbol, clock_, options_.delta_hosts);
  fs::create_directories(data_root_);
  for (const char* role : kRoleFolders) fs::create_directories(log_root_ / role);
  lifecycle_ = std::make_unique<TradeLifecycleJournal>(data_root_, log_root_,
                                                       LifecycleJournalEnvironment{&clock_, logger_, nullptr});
  // The last session's state is loaded before the terminal is read.
  if (auto remembered = remembered_mt5_account(root_)) _activate_scope(*remembered);
  if (options_.start_loop) thread_ = std::thread([this] { loop(); });
}

PureAIEngine::~PureAIEngine() { stop(); }

double PureAIEngine::now() const { return epoch_seconds(clock_.now()); }

void PureAIEngine::pause(double seconds) const {
  const std::chrono::duration<double> duration(seconds);
  if (options_.sleep) {
    options_.sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

void PureAIEngine::set_state(const std::function<void(PureAIState&)>& change) {
  std::lock_guard guard(state_mutex_);
  change(state_);
}

void PureAIEngine::update_state(const std::function<void(PureAIState&)>& change) { set_state(change); }

void PureAIEngine::set_entry_times(std::vector<double> stamps) {
  std::lock_guard guard(state_mutex_);
  entry_times_ = std::move(stamps);
}

void PureAIEngine::with_lifecycle(const std::function<void(TradeLifecycleJournal&)>& use) {
  std::lock_guard journal(journal_mutex_);
  use(*lifecycle_);
}

PureAIState PureAIEngine::status() const {
  std::lock_guard guard(state_mutex_);
  return state_;
}

std::string PureAIEngine::scope_identity() const {
  std::lock_guard guard(state_mutex_);
  return _scope_identity;
}
fs::path PureAIEngine::data_root() const {
  std::lock_guard guard(state_mutex_);
  return data_root_;
}
fs::path PureAIEngine::log_root() const {
  std::lock_guard guard(state_mutex_);
  return log_root_;
}
fs::path PureAIEngine::runtime_path() const { return data_root() / "runtime.json"; }
std::optional<AccountState> PureAIEngine::last_account() const {
  std::lock_guard guard(state_mutex_);
  return _last_account;
}
std::shared_ptr<DeltaFeed> PureAIEngine::delta() const {
  std::lock_guard guard(state_mutex_);
  return delta_;
}
std::vector<double> PureAIEngine::entry_times() const {
  std::lock_guard guard(state_mutex_);
  return entry_times_;
}

// ---- Scope -----------------------------------------------------------------------------------------

void PureAIEngine::_activate_scope(const AccountState& account) {
  if (!account.online || loose::trim(account.login).empty()) return;
  remember_mt5_account(root_, account, clock_);
  const std::string account_key = mt5_account_key(account);
  struct Target {
    std::string symbol, profile;
    ScopePaths scope;
    std::string identity;
  };
  auto target = [&] {
    const std::string profile = hybrid_ ? normalize_hybrid_frequency(config_->get(keys::hybrid_trade_frequency))
                                        : loose::text_or(Json(config_->get(keys::pure_ai_timeframe_profile)), "short");
    const std::string symbol = config_->get(keys::trading_symbol);
    ScopePaths scope(root_, scope_mode_, symbol, account_key, profile);
    std::string identity = scope.symbol_key() + "|" + account_key + "|" + profile;
    return Target{symbol, profile, std::move(scope), std::move(identity)};
  };
  if (scope_identity() == target().identity) return;

  std::lock_guard control(lock_);
  // Settings read before the lock may be stale by now; binding them would park the state in the
  // wrong scope.
  const Target bound = target();
  const std::string& symbol = bound.symbol;
  const std::string& profile = bound.profile;
  const ScopePaths& scope = bound.scope;
  const std::string& identity = bound.identity;
  const ScopePaths legacy(root_, "pure_mt5", symbol, account_key);
  if (scope_identity() == identity) return;
  if (!scope_identity().empty()) _save();
  scope.ensure();
  const fs::path data_root = scope.data_root();
  const fs::path log_root = scope.log_root();
  if (!hybrid_) {
    const std::string group = "pure_mt5_profile_" + scope.symbol_key() + "_" + account_key;
    if (claim_legacy_scope(root_, group, profile)) {
      copy_legacy_tree_once(legacy.log_root(), log_root);
      for (const char* name : kLegacyDataFiles) copy_legacy_file_once(legacy.data_root() / name, data_root / name);
    }
    if (base_asset(symbol) == "XAU" && claim_legacy_scope(root_, "pure_mt5", identity)) {
      for (const char* role : kRoleFolders) copy_legacy_tree_once(legacy_log_root_ / role, log_root / role);
      for (const char* name : kLegacyDataFiles) copy_legacy_file_once(legacy_data_root_ / name, data_root / name);
    }
  }
  for (const char* role : kRoleFolders) fs::create_directories(log_root / role);
  {
    std::lock_guard journal(journal_mutex_);
    lifecycle_->rebind(data_root, log_root);
  }
  auto delta = delta_feed_for(symbol, clock_, options_.delta_hosts);
  {
    std::lock_guard guard(state_mutex_);
    data_root_ = data_root;
    log_root_ = log_root;
    delta_ = std::move(delta);
    _intraday_fallback = nullptr;
    state_ = PureAIState{};
    entry_times_.clear();
    recent_pending_lifecycle_.clear();
    _last_feedback_used.clear();
    last_daily_day_.clear();
    _session_has_analysis = false;
    _scope_identity = identity;
  }
  _load();
  logger_->info("Pure AI scope selected symbol={} account={} order_flow={}", symbol, account_key,
                loose::text(order_flow_context(symbol)["source"]));
}

std::vector<std::string> PureAIEngine::_analysis_policy_signature() const {
  const Json profile = _profile();
  return {loose::text(profile["key"]), loose::text(profile["trade_frequency"]["mode"]),
          loose::lower(config_->get(keys::trading_symbol))};
}

bool PureAIEngine::_discard_stale_analysis(const std::vector<std::string>& signature) {
  if (signature == _analysis_policy_signature()) return false;
  set_state([](PureAIState& s) {
    s.last_plan = nullptr;
    s.price_alert = nullptr;
    s.scalp_trigger = nullptr;
    s.mode = "ANALYZING";
    s.next_analysis_at = 0.0;
    s.message = "分析期间设置已改变，旧计划已丢弃，正在按新时间框架和交易频率重新分析";
  });
  _save();
  return true;
}

// ---- Owned activity ----------------------------------------------------------------------------------

Json PureAIEngine::_pure_state(const AccountState& account) {
  return account.pure_ai.is_object() ? account.pure_ai : Json::object();
}

Json PureAIEngine::_hybrid_pure_state(const AccountState& account) {
  const Json pure = _pure_state(account);
  Json hybrid = pure.contains("hybrid") && pure["hybrid"].is_object() ? pure["hybrid"] : Json{{"positions", 0}, {"orders", 0}};
  for (const char* key : {"broker_time", "utc_time"}) {
    if (!hybrid.contains(key) && pure.contains(key)) hybrid[key] = pure[key];
  }
  return hybrid;
}

Json PureAIEngine::_state_for_origin(const AccountState& account, std::string_view strategy_origin) {
  if (loose::lower(loose::trim(strategy_origin)) == "hybrid") return _hybrid_pure_state(account);
  return _pure_state(account);
}

Json PureAIEngine::_ack_state_for_origin(const BridgeAck& ack, std::string_view strategy_origin) {
  const Json pure = ack.get("pure_ai");
  const Json empty{{"positions", 0}, {"orders", 0}};
  if (!pure.is_object()) return empty;
  if (loose::lower(loose::trim(strategy_origin)) == "hybrid") {
    return pure.contains("hybrid") && pure["hybrid"].is_object() ? pure["hybrid"] : empty;
  }
  return pure;
}

// ---- Commands and gates ----------------------------------------------------------------------------------

BridgeAck PureAIEngine::_command(const std::string& command, const AccountState& account, Json arguments) {
  if (!arguments.is_object()) arguments = Json::object();
  std::optional<Json> expected;
  if (arguments.contains("_entry_budget_settings")) {
    expected = arguments["_entry_budget_settings"];
    arguments.erase("_entry_budget_settings");
  }
  const bool trader_entry = command.rfind("pure_ai_place", 0) == 0 &&
                            loose::lower(loose::trim(loose::text(loose::member(arguments, "strategy_origin")))) != "hybrid" &&
                            !hybrid_;
  const bool analysis_only = config_->get(keys::analysis_only);
  // A settings refusal, so layers already at the broker are kept and tracked instead of rolled
  // back with commands that analysis-only would refuse as well.
  if (analysis_only && trader_entry) throw EntryTypeDisabled("只看分析模式已开启，未提交等待中的计划");
  if (analysis_only) throw RuntimeError("只看分析模式禁止执行MT5交易命令");
  if (trader_entry) {
    const std::string reason = _entry_disabled_reason(loose::text_or(loose::member(arguments, "entry_type"), "MARKET"));
    if (!reason.empty()) throw EntryTypeDisabled(reason);
    const Json current = _entry_budget_settings();
    if ((expected ? *expected : current) != current) {
      throw EntryTypeDisabled("仓位预算设置已变化，未提交旧手数计划；下一轮按新设置计算");
    }
  }
  return bridge_->execute(command, account.bridge_session, arguments);
}

BridgeAck PureAIEngine::_command_for_origin(const std::string& command, const AccountState& account,
                                            std::string_view strategy_origin, Json arguments) {
  if (!arguments.is_object()) arguments = Json::object();
  if (!strategy_origin.empty()) arguments["strategy_origin"] = std::string(strategy_origin);
  return _command(command, account, std::move(arguments));
}

std::string PureAIEngine::_ack_error(const BridgeAck& ack) { return ack.reason("MT5桥接拒绝命令"); }

BridgeAck PureAIEngine::_judge_place_timeout(const TimeoutError& timeout, const AccountState& account, double sent_at,
                                             std::string_view origin, std::int64_t items_before, const Json& pure_before) {
  // Published after the command was written: only such a snapshot can show that it was not placed.
  const auto newer = [&](const AccountState& fresh) {
    if (!fresh.online) return false;
    if (fresh.timestamp > 0) return static_cast<double>(fresh.timestamp) > std::floor(sent_at);
    return static_cast<double>(fresh.heartbeat_revision) / 1e9 > sent_at;
  };
  const auto items = [](const Json& owned) {
    return std::max<std::int64_t>(0, count(owned, "positions")) + std::max<std::int64_t>(0, count(owned, "orders"));
  };
  const std::string what = timeout.what();
  AccountState fresh = bridge_->read_fresh_state();
  for (double waited = 0.0; !newer(fresh) && waited < Mt5Bridge::COMMAND_HEARTBEAT_TIMEOUT; waited += 0.5) {
    pause(0.5);
    fresh = bridge_->read_fresh_state();
  }
  const bool same_login = fresh.login == account.login && fresh.server == account.server;
  const bool hybrid = loose::lower(loose::trim(origin)) == "hybrid";
  const Json owned = _state_for_origin(fresh, origin);
  // The hybrid part must carry its counts to prove an order; the trader block reads missing ones as 0.
  const bool readable = !hybrid || pending_detail::usable_owned(owned);
  if (fresh.online && pending_detail::same_account(account, fresh) && readable && items(owned) > items_before) {
    Json pure = _pure_state(fresh);
    if (hybrid) pure["hybrid"] = owned;
    return BridgeAck(Json{{"success", true},
                          {"error", ""},
                          {"confirmed_by", "fresh_snapshot_after_timeout"},
                          {"timeout_error", what},
                          {"pure_ai", pure}});
  }
  if (newer(fresh) && (!same_login || pending_detail::same_account(account, fresh))) throw timeout;
  _log("orders", Json{{"event", "entry_unconfirmed_after_timeout"}, {"timeout_error", what},
                      {"strategy_origin", std::string(origin)}});
  return BridgeAck(Json{{"success", true},
                        {"error", ""},
                        {"requires_reconcile", true},
                        {"submission_state", "ACCEPTED_RECONCILE"},
                        {"confirmed_by", "unconfirmed_after_timeout"},
                        {"timeout_error", what},
                        {"pure_ai", pure_before}});
}

Json PureAIEngine::_entry_budget_settings() const {
  Json out = Json::array();
  for (std::string_view key : {keys::pure_ai_sizing_mode.name, keys::pure_ai_fixed_volume.name,
                                keys::pure_ai_max_risk_pct.name, keys::pure_ai_absolute_max_risk_pct.name,
                                keys::pure_ai_auto_budget_mode.name, keys::pure_ai_risk_amount.name,
                                keys::pure_ai_risk_scope.name}) {
    out.push_back(config_->text(key));
  }
  return out;
}

std::string PureAIEngine::_entry_disabled_reason(const std::string& entry_type) {
  if (hybrid_) return {};
  const std::string kind = loose::upper(loose::trim(entry_type));
  bool high = false;
  if (kind == "STOP" || kind == "STOP_LIMIT" || kind == "STOP_MARKET") {
    try {
      if (auto market = bridge_->read_market(config_->get(keys::trading_symbol), 0.0)) {
        high = execution_volatility(*market, now()).high_volatility;
      }
    } catch (const std::exception&) {
      high = false;  // an unreadable market is not high volatility
    }
  }
  return disabled_entry_reason(*config_, entry_type, high);
}

bool PureAIEngine::_entry_settings_wait(const std::string& entry_type, const std::string& reason) {
  if (hybrid_) return false;
  const std::string text = reason.empty() ? _entry_disabled_reason(entry_type) : reason;
  if (text.empty()) return false;
  const double at = now() + 60.0;
  set_state([&](PureAIState& s) {
    s.scalp_trigger = nullptr;
    s.mode = "SETTINGS_WAIT";
    s.message = text;
    s.next_analysis_at = at;
  });
  _log("orders", Json{{"event", "entry_disabled_by_settings"}, {"entry_type", entry_type}, {"reason", text}});
  _save();
  return true;
}

bool PureAIEngine::_multi_enabled() const { return config_->get(keys::pure_ai_multi_position_enabled); }

int PureAIEngine::_max_positions() const {
  return static_cast<int>(std::clamp<std::int64_t>(config_->get(keys::pure_ai_max_positions), 1, 5));
}

Json PureAIEngine::_execution_readiness(const AccountState& account, const Json& pure, const Json& market) const {
  const double bid = loose::finite_or(loose::member(market, "bid"), 0.0);
  const double ask = loose::finite_or(loose::member(market, "ask"), 0.0);
  const Json& age = loose::member(market, "quote_age_seconds");
  const bool quote_ready = bid > 0 && ask >= bid && loose::finite_or(age.is_null() ? Json(999) : age, 999.0) <= 5.0;
  const bool bridge_ready = account.online && !loose::trim(account.bridge_session).empty();
  const auto positions = count(pure, "positions");
  const auto orders = count(pure, "orders");
  const bool clean = account.positions == positions && account.orders == orders && positions == 0 && orders == 0;
  Json out = Json::object();
  out["status"] = bridge_ready && clean && quote_ready ? "VERIFIED_FLAT_READY" : "NOT_READY";
  out["verified_by"] = "MT5 bridge and deterministic controller";
  out["verified_at_epoch"] = static_cast<std::int64_t>(now());
  out["bridge_online"] = account.online;
  out["bridge_session_present"] = !loose::trim(account.bridge_session).empty();
  out["account_snapshot_timestamp"] = account.timestamp;
  out["account_positions"] = account.positions;
  out["account_active_orders"] = account.orders;
  out["pure_ai_positions"] = positions;
  out["pure_ai_active_orders"] = orders;
  out["quote_ready"] = quote_ready;
  out["bid"] = bid;
  out["ask"] = ask;
  out["controller_submits_broker_side_stop_and_take_profit"] = true;
  out["controller_rechecks_live_quote_account_exposure_and_broker_rules_before_submission"] = true;
  out["terminal_order_history_required_for_new_plan"] = false;
  out["instruction"] =
      "This is runtime authority. Do not claim account, active-order, protection, or lifecycle data is missing when "
      "status is VERIFIED_FLAT_READY. AI analyzes market and returns a plan; the controller owns final submission and "
      "protection verification.";
  return out;
}

Json PureAIEngine::_safe_delta(const BrokerMarketSnapshot& market) {
  const auto feed = delta();
  if (!feed || feed->symbol() == UNAVAILABLE_DELTA_SYMBOL) {
    return Json{{"source", "External order flow"},
                {"available", false},
                {"symbol", nullptr},
                {"usage", "no_compatible_delta_symbol_mt5_prices_only"}};
  }
  try {
    return feed->enrich(market);
  } catch (const std::exception& error) {
    return Json{{"source", loose::member(order_flow_context(config_->get(keys::trading_symbol)), "source")},
                {"available", false},
                {"error", error.what()},
                {"usage", "no_delta_fallback_mt5_prices_only"}};
  }
}

std::string PureAIEngine::_flow_issue(const Json& flow, std::string_view profile_key) {
  if (!flow.is_object() || (flow.contains("available") && !loose::truthy(flow["available"]))) {
    return loose::text_or(loose::member(flow, "error"), "实时订单流连接中断");
  }
  std::vector<const char*> frames;
  if (profile_key == "scalp") {
    frames = {"m1", "m5"};
  } else if (profile_key == "short") {
    frames = {"m5", "m15"};
  } else if (profile_key == "swing") {
    frames = {"m15", "h1"};
  } else if (profile_key == "position") {
    frames = {"h1"};
  } else {
    frames = {"m5"};
  }
  std::string missing;
  for (const char* frame : frames) {
    const Json& bars = loose::member(loose::member(loose::member(flow, "timeframes"), frame), "bars");
    if (!bars.is_array() || bars.empty()) missing += (missing.empty() ? "" : ",") + std::string(frame);
  }
  return missing.empty() ? std::string() : "实时订单流缺少时间框架：" + missing;
}

std::optional<Json> PureAIEngine::_adaptive_exit_signal(const Json& pure, const std::string& profile_key) {
  try {
    std::lock_guard journal(journal_mutex_);
    const auto active = lifecycle_->active();
    std::string profile = active ? loose::text(loose::member(*active, "profile")) : "";
    if (profile.empty()) profile = profile_key;
    const auto market = bridge_->read_market(config_->get(keys::trading_symbol), 0.0);
    BrokerMarketSnapshot snapshot = market ? *market : BrokerMarketSnapshot{};
    const Timeframe frame = profile == "scalp" ? Timeframe::kM1 : profile == "swing" ? Timeframe::kM15
                            : profile == "position"                 ? Timeframe::kH1
                                                                    : Timeframe::kM5;
    const BarSeries& bars = snapshot.bars(frame);
    const std::size_t start = bars.size() > 16 ? bars.size() - 16 : 0;
    std::vector<double> ranges;
    std::optional<double> previous_close;
    for (std::size_t i = start; i < bars.size(); ++i) {
      const Bar& bar = bars[i];
      if (!std::isfinite(bar.high) || !std::isfinite(bar.low) || !std::isfinite(bar.close)) continue;
      double range = bar.high - bar.low;
      if (previous_close) {
        range = std::max({range, std::fabs(bar.high - *previous_close), std::fabs(bar.low - *previous_close)});
      }
      ranges.push_back(range);
      previous_close = bar.close;
    }
    double atr = 0.0;
    if (!ranges.empty()) {
      const std::size_t from = ranges.size() > 14 ? ranges.size() - 14 : 0;
      for (std::size_t i = from; i < ranges.size(); ++i) atr += ranges[i];
      atr /= static_cast<double>(ranges.size() - from);
    }
    const double bid = loose::finite_or(snapshot.field("bid"), 0.0);
    const double ask = loose::finite_or(snapshot.field("ask"), 0.0);
    const bool long_side = upper_trim(loose::member(pure, "side")) == "LONG";
    double price = long_side ? bid : ask;
    if (!(price > 0)) price = loose::finite_or(loose::member(pure, "current_price"), 0.0);
    const SymbolRules rules = SymbolRules::from_json(snapshot.field("symbol_rules"));
    AdaptiveExitInputs inputs;
    inputs.profile = profile;
    inputs.current_price = price;
    inputs.take_profit = loose::finite_or(loose::member(pure, "take_profit"), 0.0);
    inputs.atr = atr;
    inputs.spread = std::fabs(ask - bid);
    inputs.tick_size = rules.tick_size > 0 ? rules.tick_size : rules.point;
    inputs.recent_ranges.assign(ranges.size() > 10 ? ranges.end() - 10 : ranges.begin(), ranges.end());
    inputs.current_stop = loose::finite_or(loose::member(pure, "stop_loss"), 0.0);
    inputs.minimum_stop_distance = rules.stops_level_points * rules.point;
    if (auto profit = loose::number(loose::member(pure, "floating_profit"))) inputs.net_profit = *profit;
    inputs.now = now();
    return lifecycle_->adaptive_exit_signal(inputs);
  } catch (const std::exception& error) {
    logger_->debug("Adaptive position exit check skipped: {}", explain_error(error, "MT5盈利保护"));
    return std::nullopt;
  }
}

bool PureAIEngine::_apply_position_rules(const AccountState& account, const Json& pure) {
  const double price = loose::finite_or(first_of({loose::member(pure, "current_price"), loose::member(pure, "entry_price")}), 0.0);
  {
    std::lock_guard journal(journal_mutex_);
    lifecycle_->observe_price(price, now(), false);
  }
  const Json profile = _profile();
  const std::string profile_key = loose::text(profile["key"]);
  if (auto signal = _adaptive_exit_signal(pure, profile_key)) {
    const std::string action = loose::text_or(Json(upper_trim((*signal)["action"])), "MARKET_CLOSE");
    if (action == "MOVE_STOP") {
      const Json new_stop = (*signal)["new_stop_price"];
      const std::string command = count(pure, "positions") > 1 ? "pure_ai_modify_all" : "pure_ai_modify";
      const BridgeAck ack = _command(command, account,
                                     Json{{"ticket", loose::integer_or(loose::member(pure, "position_ticket"), 0)},
                                          {"symbol", config_->get(keys::trading_symbol)},
                                          {"stop_loss", loose::finite_or(new_stop, 0.0)},
                                          {"take_profit", loose::finite_or(loose::member(pure, "take_profit"), 0.0)}});
      if (!ack.success()) throw RuntimeError("自适应盈利保护止损修改失败，原保护保持不变：" + _ack_error(ack));
      {
        std::lock_guard journal(journal_mutex_);
        lifecycle_->profit_lock_applied(loose::finite_or(new_stop, 0.0),
                                        loose::finite_or((*signal)["progress_pct"], 0.0));
      }
      _log("orders", Json{{"event", "adaptive_profit_stop_moved"}, {"signal", *signal}, {"ack", ack.record()}});
      const std::string message = "已按" + loose::text(profile["name"]) + "持仓进度将止损移入盈利区 " +
                                  loose::text(new_stop) + "，原止盈保持不变";
      set_state([&](PureAIState& s) { s.message = message; });
      _save();
      return true;
    }
    _log("orders", Json{{"event", "adaptive_rule_exit"}, {"signal", *signal}});
    {
      std::lock_guard journal(journal_mutex_);
      lifecycle_->exit_signal_observed(*signal);
    }
    safe_close(false, loose::text_or((*signal)["reason"], "adaptive_rule_exit"));
    return true;
  }
  const std::optional<double> opened = status().position_opened_at;
  const double since = opened ? *opened : _mt5_position_time(pure);
  if (now() - since >= max_holding_minutes(profile_key) * 60.0) {
    safe_close(false, std::nullopt);
    return true;
  }
  return false;
}

void PureAIEngine::_open_mt5() {
  const fs::path executable = config_->get(keys::mt5_executable);
  std::error_code error;
  if (executable.empty() || !fs::is_regular_file(executable, error)) {
    throw FileNotFoundError("找不到文件：" + executable.string());
  }
  if (options_.launch_terminal) {
    options_.launch_terminal(executable);
  } else {
    platform::start_detached(executable);
  }
}

AccountState PureAIEngine::_wait_bridge() {
  const auto start = clock_.monotonic();
  while (true) {
    AccountState account = bridge_->read_state();
    if (account.online) {
      std::lock_guard guard(state_mutex_);
      _last_account = account;
      return account;
    }
    const double waited = std::chrono::duration<double>(clock_.monotonic() - start).count();
    if (waited >= BRIDGE_WAIT_SECONDS) throw RuntimeError("MT5桥接未上线");
    pause(BRIDGE_POLL_SECONDS);
  }
}

// ---- Fills ----------------------------------------------------------------------------------------------

double PureAIEngine::_mt5_position_time(const Json& pure, std::optional<double> at) const {
  Mt5TimestampOptions options;
  options.broker_time = loose::member(pure, "broker_time");
  options.utc_time = loose::member(pure, "utc_time");
  options.now = at ? *at : now();
  options.clock = &clock_;
  return normalize_mt5_timestamp(loose::member(pure, "position_time"), options);
}

void PureAIEngine::_record_fill(const Json& pure) {
  const double fill_time = _mt5_position_time(pure);
  const Json last_plan = status().last_plan;
  {
    std::lock_guard journal(journal_mutex_);
    auto active = lifecycle_->active();
    if (active && active->contains("filled_timestamp")) lifecycle_->reconcile_fill_timestamp(fill_time);
    active = lifecycle_->active();
    if (!active || !active->contains("filled_timestamp")) {
      const Json broker_id = first_of({loose::member(pure, "position_identifier"), loose::member(pure, "position_ticket")});
      const std::string side = loose::text(first_of({loose::member(pure, "side"), loose::member(last_plan, "side")}));
      const double price =
          loose::finite_or(first_of({loose::member(pure, "entry_price"), loose::member(last_plan, "entry_price")}), 0.0);
      FillDetails details;
      details.filled_at = fill_time;
      details.broker_id = broker_id;
      if (loose::finite_or(loose::member(pure, "volume"), 0.0) != 0.0) details.quantity = pure["volume"];
      lifecycle_->filled(side, price, details);
      const auto after = lifecycle_->active();
      _log("orders", Json{{"event", "entry_filled"},
                          {"trade_id", after ? loose::member(*after, "trade_id") : Json(nullptr)},
                          {"broker_position_id", broker_id.is_null() ? Json(nullptr) : Json(loose::text(broker_id))},
                          {"filled_timestamp", fill_time},
                          {"side", side},
                          {"entry_price", price}});
    }
  }
  _reconcile_entry_times();
  _save();
}

bool PureAIEngine::_record_added_fill(const Json& pure, const std::string& side, double own_price, double own_volume,
                                     std::optional<double> filled_at, const Json& layer_index) {
  std::lock_guard journal(journal_mutex_);
  const auto active = lifecycle_->active();
  if (!active) return false;
  const double previous_quantity = loose::finite_or(loose::member(*active, "filled_quantity"), 0.0);
  const double previous_price = loose::finite_or(loose::member(*active, "fill_price"), 0.0);
  const double aggregate = loose::finite_or(loose::member(pure, "entry_price"), own_price);
  const double total = loose::finite_or(loose::member(pure, "volume"), previous_quantity + own_volume);
  double price = own_price;
  if (previous_quantity > 0 && total > previous_quantity && own_volume > 0) {
    price = (aggregate * total - previous_price * previous_quantity) / own_volume;
  }
  Json broker_id = loose::member(pure, "position_identifier");
  if (!loose::truthy(broker_id)) broker_id = loose::member(pure, "position_ticket");
  lifecycle_->add_fill(side, price, FillDetails{filled_at, broker_id, Json(own_volume), layer_index});
  return true;
}

std::vector<double> PureAIEngine::_reconcile_entry_times(std::optional<double> at) {
  const double current = at ? *at : now();
  auto counts = [&](double stamp) { return std::isfinite(stamp) && stamp >= current - 3600.0 && stamp <= current + 60.0; };
  const fs::path logs = scope_identity().empty() ? fs::path() : log_root();
  if (logs.empty()) {
    std::lock_guard guard(state_mutex_);
    std::vector<double> kept;
    for (double stamp : entry_times_) {
      if (counts(stamp)) kept.push_back(stamp);
    }
    entry_times_ = kept;
    return kept;
  }
  std::set<std::string> seen;
  std::vector<double> fills;
  auto take_lifecycle = [&](const Json& record) {
    const auto stamp = loose::number(loose::member(record, "filled_timestamp"));
    if (!stamp || !counts(*stamp)) return;
    const std::string identity = identity_of(record, {"broker_position_id", "trade_id"});
    if (!identity.empty() && !seen.insert(identity).second) return;
    fills.push_back(*stamp);
  };
  for (const fs::path& file : files_with_extension(logs / "lifecycle", ".json")) {
    if (auto record = try_read_json(file); record && record->is_object()) take_lifecycle(*record);
  }
  {
    std::lock_guard journal(journal_mutex_);
    if (auto active = lifecycle_->active()) take_lifecycle(*active);
  }
  for (const fs::path& file : files_with_extension(logs / "orders", ".txt")) {
    const auto record = try_read_json(file);
    if (!record || !record->is_object() || loose::lower(loose::text(loose::member(*record, "event"))) != "entry_filled") {
      continue;
    }
    std::optional<double> stamp;
    for (const char* key : {"filled_timestamp", "time_beijing", "time", "timestamp"}) {
      const Json& value = loose::member(*record, key);
      if (value.is_null()) continue;
      if (value.is_number()) {
        stamp = value.get<double>();
      } else if (auto moment = parse_iso_moment(loose::text(value))) {
        stamp = epoch_seconds(*moment);
      }
      break;
    }
    if (!stamp || !counts(*stamp)) continue;
    const std::string identity =
        identity_of(*record, {"broker_position_id", "position_identifier", "position_ticket", "trade_id"});
    if (!identity.empty() && seen.count(identity)) continue;
    if (std::any_of(fills.begin(), fills.end(), [&](double f) { return std::fabs(f - *stamp) <= 2.0; })) continue;
    if (!identity.empty()) seen.insert(identity);
    fills.push_back(*stamp);
  }
  std::sort(fills.begin(), fills.end());
  std::lock_guard guard(state_mutex_);
  entry_times_ = fills;
  return fills;
}

double PureAIEngine::_next_entry_allowed() { return next_entry_allowed_at(_reconcile_entry_times(), *config_); }

std::optional<TradeLifecycleRecord> PureAIEngine::_finish_lifecycle(const Json& pure, const std::string& fallback_reason) {
  std::lock_guard journal(journal_mutex_);
  const auto active = lifecycle_->active();
  if (!active) return std::nullopt;
  Json details = loose::member(pure, "last_closed").is_object() ? pure["last_closed"] : Json::object();
  const std::string record_id = identity_of(*active, {"broker_position_id"});
  const std::string details_id = identity_of(details, {"position_identifier"});
  if (!details.empty() && !record_id.empty() && !details_id.empty() && record_id != details_id) details = Json::object();
  std::string reason = loose::trim(loose::text(loose::member(details, "deal_reason")));
  if (reason.empty()) reason = loose::trim(loose::text(loose::member(*active, "close_requested_reason")));
  if (reason.empty()) reason = fallback_reason;
  CloseDetails close;
  close.exit_price = first_of({loose::member(details, "exit_price"), loose::member(pure, "current_price")});
  close.realized_pnl = loose::member(details, "realized_pnl");
  if (!details.empty()) {
    close.fees = loose::finite_or(loose::member(details, "commission"), 0.0) + loose::finite_or(loose::member(details, "fee"), 0.0);
    close.broker = details;
  }
  return lifecycle_->close(reason, close);
}

// ---- Persistence and logs --------------------------------------------------------------------------------

void PureAIEngine::_log(const std::string& category, const Json& payload) {
  const Moment at = clock_.now();
  Json record = Json::object();
  record["time_beijing"] = beijing_iso_text(at);
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) record[key] = value;
  }
  try {
    const fs::path folder = log_root() / category;
    fs::create_directories(folder);
    const std::string bytes = loose::dump_indented(record);
    const std::string stamp = stamp_text(at);
    // Names repeat when the clock does; a taken name gets a counter so no record replaces another.
    for (int attempt = 0;; ++attempt) {
      const fs::path path = folder / (stamp + (attempt ? "_" + std::to_string(attempt) : std::string()) + ".txt");
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        if (errno == EEXIST && attempt < 10000) continue;
        throw_os_error(errno, "无法写入日志：" + path.string());
      }
      std::size_t written = 0;
      while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
          if (errno == EINTR) continue;
          const int err = errno;
          ::close(fd);
          throw_os_error(err, "无法写入日志：" + path.string());
        }
        written += static_cast<std::size_t>(n);
      }
      ::close(fd);
      return;
    }
  } catch (const std::exception& error) {
    _warn_persistence_failure("analysis_log", error);
  }
}

void PureAIEngine::_warn_persistence_failure(const std::string& category, const std::exception& error) {
  const double at = std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
  {
    std::lock_guard guard(state_mutex_);
    auto it = warning_times_.find(category);
    if (it != warning_times_.end() && at - it->second < PERSISTENCE_WARNING_SECONDS) return;
    warning_times_[category] = at;
  }
  logger_->warn("Trader {} persistence deferred; broker management continues: {}", category, error.what());
}

Json PureAIEngine::_compact_review_record(const Json& record) {
  if (!record.is_object()) return Json::object();
  auto reduce = [](const Json& source, std::initializer_list<const char*> keys, std::size_t limit) {
    Json out = Json::object();
    for (const char* key : keys) {
      if (!source.contains(key)) continue;
      const Json& value = source[key];
      out[key] = value.is_string() ? Json(cut_characters(value.get<std::string>(), limit)) : value;
    }
    return out;
  };
  Json out = Json::object();
  for (const char* key : {"time_beijing", "event", "kind", "review_type"}) {
    if (record.contains(key)) out[key] = record[key];
  }
  if (record.contains("output") && record["output"].is_object()) {
    out["output"] = reduce(record["output"],
                           {"action", "side", "confidence", "summary", "reason", "thesis", "evidence", "counter_evidence",
                            "entry_type", "entry_price", "trigger_price", "stop_price", "take_profit_price",
                            "wait_minutes", "expires_minutes", "estimated_fill_probability",
                            "estimated_target_before_stop_probability", "expected_path_alignment",
                            "path_divergence_signals"},
                           1200);
  }
  if (record.contains("plan") && record["plan"].is_object()) {
    out["plan"] = reduce(record["plan"],
                         {"action", "side", "entry_type", "entry_price", "trigger_price", "stop_price",
                          "take_profit_price", "expires_minutes", "wait_minutes", "confidence", "reason", "thesis"},
                         900);
  }
  if (record.contains("ack") && record["ack"].is_object()) {
    out["ack"] = reduce(record["ack"], {"success", "error", "retcode", "retcode_description", "pure_ai"}, SIZE_MAX);
  }
  const Json& input = loose::member(record, "input");
  const Json& market = loose::member(input, "market").is_object() ? input["market"] : loose::member(input, "mt5_market");
  if (market.is_object()) {
    Json snapshot = Json::object();
    for (const char* key : {"source", "symbol", "bid", "ask", "latest_bar_age_seconds"}) snapshot[key] = loose::member(market, key);
    out["market_snapshot"] = snapshot;
  }
  return out;
}

std::vector<Json> PureAIEngine::_recent(const std::string& category, std::size_t limit, bool compact) const {
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (const fs::path& file : files_with_extension(log_root() / category, ".txt")) {
    std::error_code error;
    files.emplace_back(fs::last_write_time(file, error), file);
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Json> out;
  for (std::size_t i = 0; i < files.size() && out.size() < limit; ++i) {
    if (auto record = try_read_json(files[i].second)) out.push_back(compact ? _compact_review_record(*record) : *record);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<Json> PureAIEngine::_day_records(const std::string& category, const std::string& day, bool compact) const {
  const TradingDayPrefixes prefixes = trading_day_filename_prefixes(day);
  std::set<fs::path> names;
  for (const fs::path& file : files_with_extension(log_root() / category, ".txt")) {
    const std::string name = file.filename().string();
    if (name.rfind(prefixes.start + "_", 0) == 0 || name.rfind(prefixes.end + "_", 0) == 0) names.insert(file);
  }
  std::vector<Json> out;
  for (const fs::path& file : names) {
    if (auto record = try_read_json(file); record && record_belongs_to_trading_day(*record, day)) {
      out.push_back(compact ? _compact_review_record(*record) : *record);
    }
  }
  if (out.size() > 80) out.erase(out.begin(), out.end() - 80);
  return out;
}

bool PureAIEngine::_save() {
  Json record;
  fs::path path;
  {
    std::lock_guard guard(state_mutex_);
    record = runtime_record(state_, entry_times_, recent_pending_lifecycle_, _last_filter_ai3_key);
    path = data_root_ / "runtime.json";
  }
  std::lock_guard write(_runtime_write_lock);
  try {
    AtomicWriteOptions options;
    options.temp_path = unique_temp_sibling(path);
    options.rename_attempts = 3;
    write_file_atomic_if_changed(path, loose::dump_indented(record), options);
    return true;
  } catch (const std::exception& error) {
    _warn_persistence_failure("runtime", error);
    return false;
  }
}

void PureAIEngine::_load() {
  const fs::path path = runtime_path();
  if (auto record = try_read_json(path); record && record->is_object()) {
    const RuntimeExtras extras = runtime_extras(*record);
    std::lock_guard guard(state_mutex_);
    state_.restore(*record);
    if (extras.entry_times) entry_times_ = *extras.entry_times;
    if (extras.recent_pending_lifecycle) recent_pending_lifecycle_ = *extras.recent_pending_lifecycle;
    if (extras.last_filter_ai3_key) _last_filter_ai3_key = *extras.last_filter_ai3_key;
  }
  // A mode file that cannot be read must not leave an engine showing itself on while its loop idles.
  if (!_is_active_mode()) set_state([](PureAIState& s) { s.enabled = false; });
}

bool PureAIEngine::_is_active_mode() const {
  const auto record = try_read_json(root_ / "data" / "active_mode.json");
  if (!record || !record->is_object()) return false;
  return loose::text(loose::member(*record, "active_mode")) == active_mode_name();
}

namespace {
bool weekend_filter_applies(const Config& config) {
  return config.get(keys::weekend_filter_enabled) &&
         !loose::truthy(instrument_context(config.get(keys::trading_symbol))["is_24x7_candidate"]);
}
}  // namespace

bool PureAIEngine::_in_trading_session() const {
  if (!config_->get(keys::time_constraints_enabled)) return true;
  const Moment at = clock_.now();
  if (weekend_filter_applies(*config_) && traditional_weekend_locked(at)) return false;
  return hour_window_open(at, config_->get(keys::trading_start_hour_beijing), config_->get(keys::trading_end_hour_beijing));
}

Moment PureAIEngine::_next_session_start() const {
  const Moment at = clock_.now();
  if (_in_trading_session()) return at;
  return next_allowed_session_time(at, config_->get(keys::trading_start_hour_beijing),
                                   config_->get(keys::trading_end_hour_beijing), weekend_filter_applies(*config_));
}

bool PureAIEngine::_claim_filter_ai3_review() {
  if (_in_trading_session()) return true;
  std::string next = "unknown";
  try {
    next = beijing_iso_text(std::chrono::time_point_cast<std::chrono::seconds>(_next_session_start()));
  } catch (const std::exception&) {
    next = "unknown";
  }
  std::lock_guard control(lock_);
  const std::string key = scope_identity() + "|" + next;
  {
    std::lock_guard guard(state_mutex_);
    if (key == _last_filter_ai3_key) return false;
    _last_filter_ai3_key = key;
  }
  _save();
  return true;
}

// ---- AI-input pieces -----------------------------------------------------------------------------------

namespace {

std::string cut(const Json& value, std::size_t limit) {
  return cut_characters(trim_text_space(loose::text(value)), limit);
}

}  // namespace

Json PureAIEngine::_user_trading_settings(const Json& profile) const {
  const std::string key = loose::text_or(loose::member(profile, "key"), "short");
  Json frequency = loose::member(profile, "trade_frequency").is_object()
                       ? profile["trade_frequency"]
                       : trade_frequency_policy(config_->get(keys::pure_ai_trade_frequency), key).to_json();
  frequency.erase("target_trades_per_day");
  Json out = Json::object();
  out["analysis_only"] = config_->get(keys::analysis_only);
  out["symbol"] = config_->get(keys::trading_symbol);
  out["account_currency"] = config_->get(keys::account_currency);
  out["sizing_mode"] = config_->get(keys::pure_ai_sizing_mode);
  out["fixed_volume"] = config_->get(keys::pure_ai_fixed_volume);
  out["max_risk_pct"] = std::clamp(config_->get(keys::pure_ai_max_risk_pct), 0.1, 50.0);
  out["absolute_max_risk_pct"] = 50;
  out["market_min_confidence"] = std::clamp(config_->get(keys::pure_ai_market_min_confidence), 0.0, 100.0);
  const double limit_gate = std::clamp(config_->get(keys::pure_ai_pending_min_confidence), 0.0, 100.0);
  out["limit_min_confidence"] = limit_gate;
  out["stop_min_confidence"] = std::clamp(config_->get(keys::pure_ai_stop_min_confidence), 0.0, 100.0);
  out["pending_min_confidence"] = limit_gate;
  out["pending_confidence_policy"] =
      "LIMIT and STOP thresholds are independent user gates. Lower values admit more otherwise-valid setups, but "
      "never remove structure, protection or profile-quality requirements. Longer profiles must still wait for "
      "higher-quality locations and must not use M1-sized TP/SL.";
  out["supported_entry_types"] =
      key == "scalp" ? Json::array({"MARKET", "STOP_MARKET"}) : Json::array({"MARKET", "LIMIT", "STOP_MARKET"});
  out["minimum_reward_risk"] = decimal::to_double(normalize_reward_risk(config_->get(keys::pure_ai_min_reward_risk.name)));
  out["trade_frequency"] = frequency;
  out["frequency_limit_enabled"] = true;
  out["maximum_entries_per_hour"] = loose::member(frequency, "maximum_entries_per_hour");
  out["time_constraints_enabled"] = config_->get(keys::time_constraints_enabled);
  out["weekend_filter_enabled"] = config_->get(keys::weekend_filter_enabled);
  out["trading_hours_beijing"] =
      Json::array({config_->get(keys::trading_start_hour_beijing), config_->get(keys::trading_end_hour_beijing)});
  out["selected_profile"] = key;
  out["pure_ai_multi_position_enabled"] = _multi_enabled();
  out["pure_ai_max_positions"] = _max_positions();
  return out;
}

Json PureAIEngine::_observation_memory() const {
  const Json plan = status().last_plan;
  if (!plan.is_object() || upper_trim(loose::member(plan, "action")) != "NO_TRADE") return nullptr;
  Json out = Json::object();
  for (const char* key : {"_decision_time", "_timeframe_profile", "wait_minutes"}) {
    if (plan.contains(key) && !plan[key].is_null()) out[key] = plan[key];
  }
  out["reason"] = cut(loose::member(plan, "reason"), 420);
  const Json& observation = loose::member(plan, "observation_plan");
  if (observation.is_array()) {
    Json items = Json::array();
    for (const Json& item : observation) {
      if (items.size() >= 5) break;
      if (loose::truthy(item)) items.push_back(cut(item, 220));
    }
    if (!items.empty()) out["observation_plan"] = items;
  } else if (loose::truthy(observation)) {
    out["observation_plan"] = cut(observation, 420);
  }
  const Json& alert = loose::member(plan, "price_alert");
  if (alert.is_object()) {
    Json kept = Json::object();
    for (const auto& [key, value] : alert.items()) {
      if (!loose::truthy(value)) continue;
      kept[key] = value.is_string() ? Json(cut(value, 240)) : value;
    }
    if (!kept.empty()) out["price_alert"] = kept;
  }
  return out;
}

Json PureAIEngine::_decision_memory() const {
  const Json plan = status().last_plan;
  if (!plan.is_object()) return nullptr;
  Json out = Json::object();
  for (const char* key : {"action", "side", "entry_type", "entry_price", "trigger_price", "stop_price",
                          "take_profit_price", "wait_minutes", "expires_minutes", "confidence", "thesis", "reason",
                          "cancellation_condition", "price_alert"}) {
    if (!plan.contains(key)) continue;
    const std::string_view name(key);
    out[key] = name == "thesis" || name == "reason" || name == "cancellation_condition" ? Json(cut(plan[key], 520))
                                                                                        : plan[key];
  }
  Json contract = Json::object();
  contract["prior_action"] = loose::member(plan, "action");
  contract["prior_side"] = loose::member(plan, "side");
  contract["prior_market_path"] = cut(loose::member(plan, "current_market_path_summary"), 480);
  contract["prior_next_path"] = cut(loose::member(plan, "most_likely_next_path"), 480);
  contract["prior_thesis"] = cut(loose::member(plan, "thesis"), 520);
  const Json observation = _observation_memory();
  if (observation.is_object()) contract["review_contract"] = loose::member(observation, "observation_plan");
  if (loose::member(plan, "pending_expected_path").is_object()) contract["prior_pending_path"] = plan["pending_expected_path"];
  if (loose::member(plan, "pending_invalidation").is_object()) contract["prior_invalidation"] = plan["pending_invalidation"];
  contract["usage_rule"] =
      "First verify this prior contract against fresh broker prices. Preserve it when still valid; explicitly name "
      "the new evidence when invalidating it.";
  Json kept = Json::object();
  for (const auto& [key, value] : contract.items()) {
    if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) continue;
    kept[key] = value;
  }
  out["continuity_contract"] = kept;
  return out;
}

Json PureAIEngine::_latest_feedback() {
  const auto review = try_read_json(data_root() / "latest_ai3.json");
  if (!review || !review->is_object()) return nullptr;
  const std::string time = loose::trim(loose::text(loose::member(*review, "review_time")));
  // A review time without a zone is UTC.
  const bool zoned = time.size() > 10 && (time.back() == 'Z' || time.find('+', 10) != std::string::npos ||
                                          time.find('-', 10) != std::string::npos);
  const auto moment = parse_iso_moment(zoned ? time : time + "+00:00");
  if (time.empty() || !moment) return nullptr;
  const double age_minutes = (now() - epoch_seconds(*moment)) / 60.0;
  if (age_minutes < 0 || age_minutes > 180) return nullptr;
  std::lock_guard guard(state_mutex_);
  if (time == _last_feedback_used) return nullptr;
  _last_feedback_used = time;
  return *review;
}

std::vector<Json> PureAIEngine::_daily_history(std::size_t limit) const {
  static constexpr double kWeights[] = {1.0, 0.6, 0.35, 0.2, 0.1};
  std::vector<fs::path> files = files_with_extension(log_root() / "ai3" / "daily", ".json");
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.filename() > b.filename(); });
  std::vector<Json> out;
  for (std::size_t i = 0; i < files.size() && i < std::min<std::size_t>(limit, 5); ++i) {
    const auto review = try_read_json(files[i]);
    if (!review || !review->is_object()) continue;  // a damaged file keeps its place in the weights
    Json row = Json::object();
    row["trading_day"] = loose::truthy(loose::member(*review, "trading_day")) ? (*review)["trading_day"]
                                                                             : Json(files[i].stem().string());
    for (const char* key : {"grade", "next_day_reference", "next_day_frequency_reference", "serious_problems", "strengths"}) {
      row[key] = loose::member(*review, key);
    }
    row["recency_weight"] = kWeights[i];
    row["usage_rule"] = "Advisory only; current MT5 evidence dominates and weights do not accumulate.";
    out.push_back(row);
  }
  return out;
}

Json PureAIEngine::_significant_order_flow_zones(const Json& context, const Json& flow, std::size_t max_zones) const {
  const double at = now();
  const std::string source_name = loose::trim(loose::text(loose::member(flow, "source")));
  const std::string source = "MT5 price + time-aligned " + (source_name.empty() ? std::string("external") : source_name) +
                             " taker Delta";
  std::vector<Json> zones;
  for (const char* frame : {"m1", "m5", "m15"}) {
    const Json& bars = loose::member(loose::member(context, "timeframes"), frame);
    const Json& flow_bars = loose::member(loose::member(loose::member(flow, "timeframes"), frame), "bars");
    if (!bars.is_array() || !flow_bars.is_array() || bars.size() < 3) continue;
    std::map<std::int64_t, Json> by_time;
    for (const Json& row : flow_bars) {
      if (auto t = loose::integer(loose::member(row, "mt5_bar_time"))) by_time[*t] = row;
    }
    auto delta_of = [](const Json& row) {
      const Json& external = loose::member(row, "external_delta");
      return loose::finite_or(external.is_null() ? loose::member(row, "binance_delta") : external, 0.0);
    };
    const std::size_t candidates = bars.size() - 2;  // the newest two bars have not played out yet
    std::vector<double> magnitudes;
    for (std::size_t i = 0; i < candidates; ++i) {
      const auto t = loose::integer(loose::member(bars[i], "time"));
      if (t && by_time.count(*t)) magnitudes.push_back(std::fabs(delta_of(by_time[*t])));
    }
    if (magnitudes.size() < 10) continue;
    std::sort(magnitudes.begin(), magnitudes.end());
    const std::size_t n = magnitudes.size();
    const std::size_t high_at = static_cast<std::size_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(n * 0.85) - 1));
    const double threshold = std::max(magnitudes[high_at], 3.0 * magnitudes[n / 2]);
    const double atr = loose::finite_or(loose::member(loose::member(loose::member(context, "timeframe_features"), frame), "atr14"), 0.0);
    for (std::size_t i = 0; i < candidates; ++i) {
      const Json& bar = bars[i];
      const auto t = loose::integer(loose::member(bar, "time"));
      if (!t || !by_time.count(*t)) continue;
      const Json& row = by_time[*t];
      const double delta = delta_of(row);
      const double magnitude = std::fabs(delta);
      if (magnitude < threshold || !(magnitude > 0)) continue;
      const double close = loose::finite_or(loose::member(bar, "close"), 0.0);
      const double high = loose::finite_or(loose::member(bar, "high"), close);
      const double low = loose::finite_or(loose::member(bar, "low"), close);
      const std::size_t last = std::min(i + 3, bars.size() - 1);
      const double result = loose::finite_or(loose::member(bars[last], "close"), close) - close;
      const bool follow = ((delta > 0 && result > 0) || (delta < 0 && result < 0)) &&
                          std::fabs(result) >= std::max(0.2 * atr, 0.05);
      const double centre = (high + low + close) / 3.0;
      const double half = std::max({0.15 * atr, 0.35 * (high - low), 0.05});
      Json zone = Json::object();
      zone["zone_low"] = loose::round_half_even(centre - half, 4);
      zone["zone_high"] = loose::round_half_even(centre + half, 4);
      zone["event_time"] = bar["time"];
      zone["timeframe"] = frame;
      zone["aggressive_side"] = delta > 0 ? "buy" : "sell";
      zone["delta_magnitude"] = loose::round_half_even(magnitude, 4);
      zone["delta_ratio"] = loose::round_half_even(loose::finite_or(loose::member(row, "delta_ratio"), 0.0), 4);
      zone["subsequent_price_result"] = loose::round_half_even(result, 4);
      zone["event_interpretation"] = follow ? "initiative_follow_through" : "possible_absorption_or_trapped_aggression";
      zone["source"] = source;
      zone["age_minutes"] = loose::round_half_even(std::max(0.0, (at - static_cast<double>(*t)) / 60.0), 1);
      zones.push_back(std::move(zone));
    }
  }
  std::stable_sort(zones.begin(), zones.end(), [](const Json& a, const Json& b) {
    const double ma = a["delta_magnitude"].get<double>(), mb = b["delta_magnitude"].get<double>();
    if (ma != mb) return ma > mb;
    return a["age_minutes"].get<double>() < b["age_minutes"].get<double>();
  });
  Json out = Json::array();
  for (std::size_t i = 0; i < zones.size() && i < max_zones; ++i) out.push_back(zones[i]);
  return out;
}

Json PureAIEngine::_preferences() const {
  Json all = Json::array();
  try {
    for (const char* role : {"ai1", "ai2", "ai3", "ai4"}) {
      for (const auto& preference : preferences_->active_scoped_preferences(role, "pure_ai")) {
        all.push_back(preference);
      }
    }
  } catch (const std::exception&) {
    return Json::array();
  }
  Json out = Json::array();
  for (std::size_t i = all.size() > 8 ? all.size() - 8 : 0; i < all.size(); ++i) out.push_back(all[i]);
  return out;
}

Json PureAIEngine::_recent_direction_context() const {
  return build_direction_context(_recent("ai2", 6, true), _recent("orders", 12)).to_json();
}

std::string PureAIEngine::_breakout_rejection(const Json& raw_plan, const TradePlan& plan) const {
  const ProfileThresholds gates = effective_profile_thresholds(
      config_->get(keys::pure_ai_timeframe_profile), Json(config_->get(keys::pure_ai_market_min_confidence)),
      Json(config_->get(keys::pure_ai_pending_min_confidence)), Json(config_->get(keys::pure_ai_stop_min_confidence)));
  const std::string profile_key = loose::text(_profile()["key"]);
  return breakout_rejection(raw_plan, plan, BreakoutGateInput{profile_key, gates.stop, hybrid_});
}

// ---- The common engine surface ----------------------------------------------------------------------

EngineState PureAIEngine::engine_state() const {
  Json attributes = Json::object();
  std::optional<AccountState> account;
  {
    std::lock_guard guard(state_mutex_);
    attributes["log_root"] = log_root_.string();
    attributes["data_root"] = data_root_.string();
    account = _last_account;
  }
  if (account) attributes["last_account"] = account_state_to_json(*account);
  return engine_state_from_record(status().to_json(), "enabled", std::move(attributes));
}

bool PureAIEngine::is_enabled() const {
  std::lock_guard guard(state_mutex_);
  return state_.enabled;
}

void PureAIEngine::switch_off() {
  std::lock_guard guard(state_mutex_);
  state_.enabled = false;
}

Json PureAIEngine::safe_exit(const SafeExitRequest& request) {
  // The hybrid instance owns only what carries the hybrid origin, never the trader mode's items.
  return safe_close(true, request.reason.empty() ? std::nullopt : std::optional<std::string>(request.reason),
                    hybrid_ ? "hybrid" : "");
}

EngineState PureAIEngine::refresh_step() { return engine_state(); }

Json PureAIEngine::open_venue() {
  _open_mt5();
  return nullptr;
}

bool PureAIEngine::save_state() { return _save(); }

void PureAIEngine::_adopt_broker_symbol(const std::string& symbol) {
  detail::_adopt_broker_symbol(*config_, root_, symbol, logger_);
}

// ---- Controls ---------------------------------------------------------------------------------------------

void PureAIEngine::enable() {
  std::lock_guard control(lock_);
  if (loose::lower(loose::trim(loose::text_or(Json(config_->get(keys::pure_ai_venue)), "mt5"))) != "mt5") {
    throw RuntimeError("交易所执行器尚未完成启动自检，已安全阻止开启；不会误用MT5执行");
  }
  _open_mt5();
  const AccountState account = _wait_bridge();
  _activate_scope(account);
  if (status().safety_locked) {
    const auto [unlocked, reason] = _reconcile_safety_lock(account);
    if (status().safety_locked) throw RuntimeError("交易员模式仍处于安全锁定：" + reason);
  }
  const Json pure = _pure_state(account);
  const auto positions = count(pure, "positions");
  const auto orders = count(pure, "orders");
  if (!_multi_enabled() && (positions > 1 || orders > 1)) {
    throw RuntimeError("检测到多个交易员模式仓位或挂单；关闭多仓位时已拒绝启动");
  }
  if (account.positions != positions || account.orders != orders) {
    throw RuntimeError("账户存在手工单、马丁EA或其他程序的仓位/挂单；交易员模式要求独占交易账户");
  }
  const bool analysis_only = config_->get(keys::analysis_only);
  set_state([&](PureAIState& s) {
    s.enabled = true;
    s.mode = "ANALYZING";
    s.next_analysis_at = 0.0;
    s.message = analysis_only ? "只看分析已开启：MT5保持运行，但不会下单" : "交易员模式智能交易已开启，立即分析";
  });
  _save();
}

void PureAIEngine::disable() {
  std::lock_guard control(lock_);
  set_state([](PureAIState& s) {
    s.enabled = false;
    s.scalp_trigger = nullptr;
  });
  AccountState account = bridge_->read_fresh_state();
  if (!account.online) account = bridge_->read_state();
  const Json pure = _pure_state(account);
  const auto positions = count(pure, "positions");
  const auto orders = count(pure, "orders");
  set_state([&](PureAIState& s) {
    if (account.online && positions == 0 && orders == 0) {
      s.pending = nullptr;
      s.position_opened_at.reset();
      s.price_alert = nullptr;
      s.scalp_trigger = nullptr;
      s.last_plan = nullptr;
      s.next_analysis_at = 0.0;
    }
    s.mode = positions > 0 ? "MONITORING_POSITION" : orders > 0 ? "MONITORING_ORDER" : "IDLE";
    s.message = positions > 0 || orders > 0 ? "已停止新交易；已有交易员模式仓位/挂单仍由保护单和AI4管理"
                                            : "交易员模式智能交易已关闭，当前没有Quillmarsh持仓或挂单";
  });
  _save();
}

void PureAIEngine::set_analysis_only(bool enabled) {
  std::lock_guard control(lock_);
  config_->set(keys::analysis_only, enabled);
  set_state([&](PureAIState& s) {
    if (enabled) s.scalp_trigger = nullptr;
    s.mode = enabled ? "ANALYSIS_ONLY" : s.enabled ? "ANALYZING" : "IDLE";
    s.message = enabled ? "只看分析已开启：MT5可获取行情，但所有下单、改单和平仓命令均被禁止" : "只看分析已关闭：恢复正常执行逻辑";
    s.next_analysis_at = 0.0;
  });
  _save();
}

void PureAIEngine::switch_timeframe_profile(const std::string& profile) {
  std::lock_guard control(lock_);
  const AccountState account = bridge_->read_state();
  const Json pure = _pure_state(account);
  if (count(pure, "positions") > 0 || count(pure, "orders") > 0 || !status().pending.is_null()) {
    throw RuntimeError("交易员模式仍有持仓或挂单，请先结束该笔交易再切换时间框架");
  }
  config_->set(keys::pure_ai_timeframe_profile, profile);
  _activate_scope(account);
  const std::string name = timeframe_profile_name(timeframe_profile_key(Json(profile)));
  {
    std::lock_guard guard(state_mutex_);
    state_.last_plan = nullptr;
    state_.price_alert = nullptr;
    state_.scalp_trigger = nullptr;
    state_.pending = nullptr;
    state_.last_ai = Json::object();
    state_.last_ai_times = Json::object();
    _session_has_analysis = false;
    state_.next_analysis_at = 0.0;
    state_.mode = state_.enabled ? "ANALYZING" : "IDLE";
    state_.message = "已切换为" + name + "，上一时间框架策略已清除，将重新分析";
  }
  _save();
}

void PureAIEngine::apply_frequency_change() {
  std::lock_guard control(lock_);
  const PureAIState current = status();
  if (!current.enabled || !current.pending.is_null() || !current.scalp_trigger.is_null() || current.position_opened_at) {
    return;
  }
  const std::string label = loose::text(_profile()["trade_frequency"]["label"]);
  set_state([&](PureAIState& s) {
    s.price_alert = nullptr;
    s.next_analysis_at = 0.0;
    s.mode = "ANALYZING";
    s.message = "交易频率已切换为" + label + "，正在按当前时间框架重新分析";
  });
  _save();
}

void PureAIEngine::stop() {
  {
    std::lock_guard guard(stop_mutex_);
    running_ = false;
  }
  stop_signal_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  {
    std::lock_guard guard(distiller_mutex_);
    if (distiller_.joinable() && distiller_.get_id() != std::this_thread::get_id()) distiller_.join();
  }
  join_reviews();
}

Json PureAIEngine::safe_close(bool disable_engine, std::optional<std::string> close_reason,
                              const std::string& strategy_origin) {
  std::lock_guard control(lock_);
  const bool keep_enabled = status().enabled && !disable_engine;
  const AccountState account = _wait_bridge();
  const Json before = _state_for_origin(account, strategy_origin);
  const std::string reason = close_reason ? *close_reason : disable_engine ? "manual_safe_close" : "ai_or_max_holding_close";
  std::string request_id;
  {
    std::lock_guard journal(journal_mutex_);
    request_id = lifecycle_->bridge_request("close", Json{{"reason", reason}, {"strategy_origin", strategy_origin}});
  }
  // A refused close leaves this mode unsaved until the next save.
  set_state([&](PureAIState& s) {
    if (disable_engine) s.enabled = false;
    s.mode = "EXITING";
  });
  const BridgeAck ack = _command_for_origin("pure_ai_close", account, strategy_origin);
  {
    std::lock_guard journal(journal_mutex_);
    lifecycle_->bridge_ack("close", ack.record(), request_id);
  }
  if (!ack.success()) throw RuntimeError(_ack_error(ack));

  const AccountState fresh = bridge_->read_fresh_state();
  if (!fresh.online) {
    const std::string detail = explain_error(OSError("MT5桥接未上线"), "MT5平仓复核");
    const double at = now() + 10.0;
    set_state([&](PureAIState& s) {
      s.mode = "EXIT_SYNC";
      s.next_analysis_at = at;
      s.message = "平仓命令已获桥接确认，正在等待MT5最终状态复核，10秒后重试：" + detail;
    });
    _save();
    return ack.record();
  }
  const Json verified = _state_for_origin(fresh, strategy_origin);
  if (count(verified, "positions") > 0 || count(verified, "orders") > 0) {
    const double at = now() + 10.0;
    set_state([&](PureAIState& s) {
      s.mode = "EXIT_SYNC";
      s.next_analysis_at = at;
      s.message = "平仓命令已获桥接确认，但MT5仍报告本策略持仓或挂单；保留生命周期并在10秒后复核";
    });
    _save();
    return ack.record();
  }
  const auto closed = _finish_lifecycle(verified.empty() ? before : verified, reason);
  const bool in_session = keep_enabled && _in_trading_session();
  const double next_start = keep_enabled && !in_session ? epoch_seconds(_next_session_start()) : 0.0;
  set_state([&](PureAIState& s) {
    s.mode = "IDLE";
    s.pending = nullptr;
    s.scalp_trigger = nullptr;
    s.position_opened_at.reset();
    s.safety_locked = false;
    s.message = "交易员模式仓位与挂单已清理；MT5保持开启";
    if (keep_enabled) {
      s.enabled = true;
      if (in_session) {
        s.mode = "ANALYZING";
        s.next_analysis_at = 0.0;
        s.message = "本笔交易已结束，智能交易保持开启，立即准备下一轮分析";
      } else {
        s.mode = "SESSION_WAIT";
        s.next_analysis_at = next_start;
        s.message = "本笔交易已结束，智能交易保持开启；当前处于时间过滤区间，届时自动恢复分析";
      }
    } else {
      s.next_analysis_at = 0.0;
      s.message = "交易员模式仓位与挂单已清理，MT5保持开启，智能交易已人工关闭";
    }
  });
  _save();
  if (closed && !disable_engine) _review_async();
  return ack.record();
}

void PureAIEngine::clear_display_history() {
  const AccountState account = bridge_->read_state();
  const Json pure = _pure_state(account);
  if (count(pure, "positions") > 0 || count(pure, "orders") > 0) {
    throw RuntimeError("MT5仍有交易员模式持仓或挂单，只能清除历史显示，不能隐藏真实交易状态");
  }
  {
    std::lock_guard guard(state_mutex_);
    state_.last_plan = nullptr;
    state_.scalp_trigger = nullptr;
    state_.last_ai = Json::object();
    state_.last_ai_times = Json::object();
    recent_pending_lifecycle_.clear();
    _session_has_analysis = false;
    if (!state_.enabled) {
      state_.mode = "IDLE";
      state_.message = "本次界面历史状态已清除；日志文件仍保留";
    }
  }
  _save();
}

void PureAIEngine::reschedule_analysis() {
  std::lock_guard control(lock_);
  {
    std::lock_guard guard(state_mutex_);
    state_.next_analysis_at = 0.0;
    if (state_.enabled) state_.mode = "ANALYZING";
  }
  _save();
}

void PureAIEngine::reset_retry_state() {
  std::lock_guard control(lock_);
  {
    std::lock_guard guard(state_mutex_);
    state_.pending = nullptr;
    state_.position_opened_at.reset();
    state_.price_alert = nullptr;
    state_.next_analysis_at = 0.0;
    if (!state_.safety_locked) state_.mode = state_.enabled ? "ANALYZING" : "IDLE";
    _flat_confirmations = 0;
    _execution_sync_until = 0.0;
  }
  _save();
}

void PureAIEngine::clear_memory_state() {
  std::lock_guard control(lock_);
  {
    std::lock_guard guard(state_mutex_);
    state_.last_plan = nullptr;
    state_.last_ai = Json::object();
    state_.last_ai_times = Json::object();
    state_.price_alert = nullptr;
    state_.next_analysis_at = 0.0;
    entry_times_.clear();
    recent_pending_lifecycle_.clear();
    _intraday_fallback = nullptr;
    _flat_confirmations = 0;
    _execution_sync_until = 0.0;
    _last_feedback_used.clear();
    _session_has_analysis = false;
  }
  _save();
}

TraderDisplayStatus PureAIEngine::display_status(const std::optional<AccountState>& given) {
  AccountState account;
  if (given) {
    account = *given;
  } else if (auto last = last_account()) {
    account = *last;
  } else {
    account = bridge_->read_state();
  }
  const double at = now();
  PureAIState s;
  bool session_has_analysis = false;
  {
    std::lock_guard guard(state_mutex_);
    s = state_;
    session_has_analysis = _session_has_analysis;
  }
  const Json pure = _pure_state(account);
  const bool positions = count(pure, "positions") > 0;
  const bool orders = count(pure, "orders") > 0;
  const bool show_history =
      session_has_analysis || positions || orders || !s.pending.is_null() || !s.scalp_trigger.is_null();
  const Json plan = show_history && s.last_plan.is_object() ? s.last_plan : Json::object();
  auto seconds_until = [&](const Json& value) {
    const double target = loose::finite_or(value, 0.0);
    return static_cast<std::int64_t>(std::max(0.0, target - at));
  };
  Json out = Json::object();
  out["mode"] = s.mode;
  out["reason"] = s.message;
  out["action"] = loose::text(loose::member(plan, "action"));
  out["entry_type"] = loose::text(loose::member(plan, "entry_type"));
  out["next_seconds"] = s.next_analysis_at == 0.0 ? 0 : static_cast<std::int64_t>(std::max(0.0, s.next_analysis_at - at));
  out["show_history"] = show_history;
  if (positions) {
    out["kind"] = "position";
    out["side"] = loose::member(pure, "side");
    out["entry_price"] = loose::member(pure, "entry_price");
    out["current_price"] = loose::member(pure, "current_price");
    out["stop_loss"] = loose::member(pure, "stop_loss");
    out["take_profit"] = loose::member(pure, "take_profit");
    out["floating_profit"] = loose::member(pure, "floating_profit");
    const double opened = s.position_opened_at ? *s.position_opened_at : _mt5_position_time(pure, at);
    const double holding = max_holding_minutes(loose::text(_profile()["key"])) * 60.0;
    out["remaining_seconds"] = static_cast<std::int64_t>(std::max(0.0, holding - (at - opened)));
  } else if (orders) {
    const std::string order_type = loose::upper(loose::text(loose::member(pure, "order_type")));
    out["kind"] = "pending";
    out["entry_type"] = order_type.find("LIMIT") != std::string::npos  ? Json("LIMIT")
                        : order_type.find("STOP") != std::string::npos ? Json("STOP_MARKET")
                                                                       : out["entry_type"];
    out["side"] = first_of({loose::member(pure, "side"), loose::member(plan, "side")});
    out["entry_price"] = first_of({loose::member(pure, "order_price"), loose::member(plan, "entry_price"),
                                   loose::member(plan, "trigger_price")});
    out["stop_loss"] = first_of({loose::member(pure, "stop_loss"), loose::member(plan, "stop_price")});
    out["take_profit"] = first_of({loose::member(pure, "take_profit"), loose::member(plan, "take_profit_price")});
    out["remaining_seconds"] = s.pending.is_object() ? seconds_until(s.pending["expires_at"]) : 0;
  } else if (s.pending.is_object()) {
    const Json record_plan = s.pending.contains("plan") && s.pending["plan"].is_object() ? s.pending["plan"] : plan;
    out["kind"] = "pending_sync";
    out["entry_type"] = loose::text(loose::member(record_plan, "entry_type"));
    out["side"] = loose::member(record_plan, "side");
    out["entry_price"] = first_of({loose::member(record_plan, "entry_price"), loose::member(record_plan, "trigger_price")});
    out["stop_loss"] = loose::member(record_plan, "stop_price");
    out["take_profit"] = loose::member(record_plan, "take_profit_price");
    out["remaining_seconds"] = seconds_until(s.pending["expires_at"]);
    static const std::set<std::string> keep{"ENTRY_SYNC", "ERROR_WAIT", "BRIDGE_WAIT", "SAFETY_LOCK", "SAFETY_WAIT"};
    if (!keep.count(s.mode)) out["reason"] = "MT5当前未报告持仓或挂单，正在复核订单实际状态，暂不进行挂单AI4判断";
  } else if (s.scalp_trigger.is_object()) {
    out["kind"] = "scalp_confirmation";
    out["side"] = loose::member(s.scalp_trigger, "side");
    out["entry_type"] = "本地确认后市价";
    Json waiting = Json::object();
    for (const Json& candidate : loose::member(s.scalp_trigger, "candidates")) {
      if (loose::text(loose::member(candidate, "status")) == "WAITING") {
        waiting = candidate;
        break;
      }
    }
    out["entry_price"] = loose::member(waiting, "entry_price");
    out["stop_loss"] = loose::member(waiting, "stop_price");
    out["take_profit"] = loose::member(waiting, "take_profit_price");
    out["remaining_seconds"] = seconds_until(s.scalp_trigger["expires_at"]);
  } else {
    out["kind"] = s.mode == "WAITING" || s.mode == "FREQUENCY_WAIT" ? "waiting" : "flat";
  }
  return out;
}

// ---- Safety lock -------------------------------------------------------------------------------------------

std::pair<bool, std::string> PureAIEngine::_reconcile_safety_lock(const AccountState& account) {
  if (!status().safety_locked) return {false, "未锁定"};
  auto show = [&](const std::string& message) {
    bool changed = false;
    set_state([&](PureAIState& s) {
      if (s.mode != "SAFETY_LOCK" || s.message != message) {
        s.mode = "SAFETY_LOCK";
        s.message = message;
        changed = true;
      }
    });
    if (changed) _save();
  };
  if (!account.online) {
    show("安全锁定：MT5桥接离线，无法确认仓位与挂单是否已清空");
    return {false, "MT5桥接离线，无法完成安全复核"};
  }
  // The hybrid executor owns only the hybrid part of the trader's items.
  const Json pure = hybrid_ ? _hybrid_pure_state(account) : _pure_state(account);
  const auto positions = count(pure, "positions");
  const auto orders = count(pure, "orders");
  if (account.positions == positions && account.orders == orders && positions + orders == 1) {
    if (orders == 1) {
      _recover_pending_from_mt5(pure, false, hybrid_ ? "hybrid" : "");
    } else {
      const double opened = _mt5_position_time(pure);
      set_state([&](PureAIState& s) {
        s.position_opened_at = opened;
        s.pending = nullptr;
        s.mode = "POSITION_OPEN";
        s.message = "已从MT5恢复交易员模式持仓管理";
        s.next_analysis_at = 0.0;
      });
    }
    set_state([](PureAIState& s) { s.safety_locked = false; });
    _save();
    logger_->warn("Recovered bridge-identified pure AI trade and cleared stale safety lock");
    return {true, "已恢复交易员模式交易状态"};
  }
  if (account.positions == 0 && account.orders == 0 && positions == 0 && orders == 0) {
    const std::string retry = std::to_string(_safety_retry_minutes());
    set_state([&](PureAIState& s) {
      s.safety_locked = false;
      s.pending = nullptr;
      s.position_opened_at.reset();
      s.mode = s.enabled ? "ANALYZING" : "IDLE";
      s.next_analysis_at = 0.0;
      s.message = s.enabled ? retry + "分钟安全暂停结束，自检确认MT5账户可交易，正在自动重新分析" : "安全自检通过：MT5仓位与挂单均为0";
    });
    logger_->info("Pure AI safety lock auto-cleared after flat-account verification");
    _save();
    return {true, "安全锁定已自动解除"};
  }
  std::vector<std::string> parts;
  if (account.positions) parts.push_back("MT5仍有" + std::to_string(account.positions) + "个仓位");
  if (account.orders) parts.push_back("MT5仍有" + std::to_string(account.orders) + "个挂单");
  if (positions) parts.push_back("其中交易员模式仓位" + std::to_string(positions) + "个");
  if (orders) parts.push_back("其中交易员模式挂单" + std::to_string(orders) + "个");
  std::string reason;
  for (const auto& part : parts) reason += (reason.empty() ? "" : "，") + part;
  if (reason.empty()) reason = "账户状态尚未确认";
  show("安全锁定未解除：" + reason + "。清空后保持桥接在线，程序会自动复核");
  return {false, reason};
}

void PureAIEngine::_recover_pending_from_mt5(const Json& pure, bool save, const std::string& strategy_origin) {
  const double at = now();
  Json plan = status().last_plan.is_object() ? status().last_plan : Json::object();
  const std::string order_type = loose::upper(loose::text(loose::member(pure, "order_type")));
  std::string entry_type = order_type.find("LIMIT") != std::string::npos  ? "LIMIT"
                           : order_type.find("STOP") != std::string::npos ? "STOP_MARKET"
                                                                          : loose::text(loose::member(plan, "entry_type"));
  if (entry_type.empty()) entry_type = "LIMIT";
  const std::string side = loose::text(first_of({loose::member(pure, "side"), loose::member(plan, "side")}));
  const Json entry = first_of({loose::member(pure, "order_price"), loose::member(plan, "entry_price"),
                               loose::member(plan, "trigger_price")});
  plan["action"] = side == "LONG" ? "PLAN_LONG" : "PLAN_SHORT";
  plan["side"] = side;
  plan["entry_type"] = entry_type;
  plan["entry_price"] = entry.is_null() ? Json(0) : entry;
  if (entry_type == "STOP_MARKET") plan["trigger_price"] = plan["entry_price"];
  const Json stop = first_of({loose::member(pure, "stop_loss"), loose::member(plan, "stop_price")});
  plan["stop_price"] = stop.is_null() ? Json(0) : stop;
  const Json take = first_of({loose::member(pure, "take_profit"), loose::member(plan, "take_profit_price")});
  plan["take_profit_price"] = take.is_null() ? Json(0) : take;
  if (!loose::truthy(loose::member(plan, "reason"))) plan["reason"] = "从MT5桥接恢复现有交易员模式挂单";
  const std::int64_t wait_minutes = std::clamp<std::int64_t>(
      loose::integer_or(first_of({loose::member(plan, "expires_minutes"), loose::member(plan, "wait_minutes")}), 10), 1, 10);

  Mt5TimestampOptions stamp_options;
  stamp_options.broker_time = loose::member(pure, "broker_time");
  stamp_options.utc_time = loose::member(pure, "utc_time");
  stamp_options.now = at;
  stamp_options.clock = &clock_;
  const double setup = normalize_mt5_timestamp(loose::member(pure, "order_time"), stamp_options);

  const double expiration = loose::finite_or(loose::member(pure, "order_expiration"), 0.0);
  std::optional<double> broker_expiry;
  double expiry = setup + wait_minutes * 60.0;
  if (expiration > 0) {
    double offset = 0.0;
    const double broker_time = loose::finite_or(loose::member(pure, "broker_time"), 0.0);
    const double utc_time = loose::finite_or(loose::member(pure, "utc_time"), 0.0);
    if (broker_time > 0 && utc_time > 0 && std::fabs(broker_time - utc_time) <= 50400.0) {
      offset = broker_time - utc_time;
    } else {
      const double lead = loose::finite_or(loose::member(pure, "order_time"), 0.0) - at;
      if (lead > 60.0) {
        const double hours = std::round(lead / 3600.0);
        if (hours >= 1 && hours <= 14 && std::fabs(lead - hours * 3600.0) <= 900.0) offset = hours * 3600.0;
      }
    }
    broker_expiry = expiration - offset;
    expiry = *broker_expiry;
  }
  // A rebuilt order is never trusted for more than ten minutes past its setup.
  expiry = std::min(expiry, setup + 600.0);
  const bool hybrid = loose::lower(loose::trim(strategy_origin)) == "hybrid";
  const double review_minutes = hybrid ? std::min<double>(15.0, static_cast<double>(wait_minutes)) : 1.0;

  Json guard = nullptr;
  const Json& invalidation = loose::member(plan, "pending_invalidation");
  if (invalidation.is_object() && invalidation.contains("cancel_if_below") && invalidation.contains("cancel_if_above")) {
    try {
      const double below = loose::finite_or(invalidation["cancel_if_below"], NAN);
      const double above = loose::finite_or(invalidation["cancel_if_above"], NAN);
      const double entry_value = loose::finite_or(plan["entry_price"], NAN);
      if (std::isfinite(below) && std::isfinite(above) && std::isfinite(entry_value)) {
        guard = normalize_pending_guard(plan, decimal::from_double((below + above) / 2.0),
                                        decimal::from_double(entry_value));
      }
    } catch (const std::exception&) {
      guard = nullptr;  // a refused or unreadable band leaves the order without one
    }
  }
  if (!strategy_origin.empty()) plan["strategy_origin"] = strategy_origin;
  const Json ticket = loose::member(pure, "order_ticket");
  Json pending = Json::object();
  pending["submitted_at"] = setup;
  pending["expires_at"] = expiry;
  pending["hard_expires_at"] = expiry;
  pending["broker_expiry_at"] = broker_expiry ? Json(*broker_expiry) : Json(nullptr);
  pending["next_review_at"] = at + review_minutes * 60.0;
  pending["ticket"] = ticket;
  pending["extension_count"] = 0;
  pending["plan"] = plan;
  pending["pending_guard"] = guard;
  pending["recovered_from_mt5"] = true;
  pending["hybrid"] = hybrid;
  {
    std::lock_guard state_guard(state_mutex_);
    state_.last_plan = plan;
    state_.pending = pending;
    state_.safety_locked = false;
    state_.mode = "ENTRY_PENDING";
    state_.message = "已从MT5恢复交易员模式挂单 #" + loose::text(ticket) + "，继续按原计划管理";
    state_.next_analysis_at = pending["next_review_at"].get<double>();
    _flat_confirmations = 0;
    _session_has_analysis = true;
  }
  _log("orders", Json{{"event", "pending_recovered_from_mt5"}, {"pure_ai", pure}, {"plan", plan}});
  if (save) _save();
}

}  // namespace brightloom::pure_ai

/*
 * Binds, starts, switches and stops the isolated exchange trader and carries out manual closes.
 * _load_selected reads the settings, publishes a binding with an API client and points files and
 * journal at a scope; _prepare_executor later swaps in a copy of that binding with a verified
 * executor, without which a manual close is refused. Controls that change the account, the profile
 * or a position hold lock_ while they act, and the getters return copies taken under iso_mutex_.
 * The order intent lives in the shared state's pending field, so code here edits a copy and writes
 * it back. Stopping has a fixed order: request, base stop, last protection pass, bounded wait for
 * workers.
 */
#include "brightloom/qorv_exchange/engine.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "brightloom/base/errors.h"
#include "brightloom/base/hashing.h"
#include "brightloom/exchange/exchange_engine_profile.h"
#include "brightloom/pure_ai/order_policy.h"
#include "brightloom/qorv_exchange/planner.h"
#include "brightloom/qorv_exchange/policy.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/runtime/scope.h"

namespace brightloom::qorv_exchange {
namespace fs = std::filesystem;

namespace {

// Added to the log, data and curve folders of a scope, which keeps the isolated trader's files
// apart from those of the base trader on the same account and symbol.
constexpr const char* kIsolatedFolder = "qorv_limit";
constexpr const char* kRoleFolders[] = {"ai1", "ai2", "ai3", "ai4", "orders"};
constexpr const char* kIdleMessage = "交易所已配置，开启后后台验证合约与账户";
constexpr const char* kDisabledMessage = "智能交易已关闭，已有订单和服务器端保护保留";

std::string lower(std::string_view text) { return loose::lower(text); }

}  // namespace

// The frame names become the keys of `timeframes`; a frame without bars still appears, with an
// empty array, so a reader can tell it from a frame that was not delivered.
Json market_json(const ExchangeMarketSnapshot& market) {
  Json frames = Json::object();
  for (const auto& [frame, bars] : market.timeframes) {
    Json rows = Json::array();
    for (const ExchangeBar& bar : bars) rows.push_back(exchange_bar_json(bar));
    frames[frame] = std::move(rows);
  }
  return Json{{"source", market.source}, {"symbol", market.symbol}, {"bid", market.bid},
              {"ask", market.ask},       {"timeframes", std::move(frames)}};
}

Json display_balance(const ExchangeBalance& balance, const std::string& currency) {
  return Json{{"currency", balance.currency.empty() ? currency : balance.currency},
              {"balance", balance.balance},
              {"equity", balance.equity},
              {"available", balance.available},
              {"unrealized", balance.unrealized}};
}

// Action, side, entry type and the three prices must be present, or the field lookup raises with
// the missing key's name. Trigger, confidence, risk and lifetime are optional and get the defaults
// set below.
pure_ai::TradePlan plan_from_record(const Json& plan) {
  if (!plan.is_object()) throw ValueError("Exchange plan must be an object");
  auto field = [&](const char* key) -> const Json& {
    if (!plan.contains(key)) throw ValueError(std::string("Exchange plan is missing ") + key);
    return plan.at(key);
  };
  pure_ai::TradePlan out;
  out.action = loose::text(field("action"));
  out.side = loose::text(field("side"));
  out.entry_type = loose::text(field("entry_type"));
  out.entry_price = number(field("entry_price"));
  out.stop_price = number(field("stop_price"));
  out.take_profit_price = number(field("take_profit_price"));
  // Other entry types keep the default trigger price. A null, absent or blank trigger falls back
  // to the entry price: entry_price "100" with trigger_price " " gives 100, while trigger_price
  // "101" gives 101.
  if (out.entry_type == "STOP_MARKET") {
    const Json trigger = plan.value("trigger_price", Json(nullptr));
    const bool empty = trigger.is_null() || (trigger.is_string() && loose::trim(trigger.get<std::string>()).empty());
    out.trigger_price = number(empty ? plan.at("entry_price") : trigger);
  }
  // A confidence that is absent or not a number becomes 0.0 with confidence_given false, so
  // callers can tell it from a stated 0.
  const Json confidence = plan.value("confidence", Json(nullptr));
  out.confidence = confidence.is_number() ? confidence.get<double>() : 0.0;
  out.confidence_given = confidence.is_number();
  const Json risk = plan.value("recommended_risk_pct", Json(nullptr));
  out.recommended_risk_pct = risk.is_null() ? Decimal(0) : number(risk);
  out.expires_minutes = pending_minutes(plan.value("pending_minutes", Json(60)));
  return out;
}

// ---- Construction ----------------------------------------------------------------------------------

ExchangeEngine::ExchangeEngine(fs::path root, Config& config, LoggerPtr logger, ExchangeAccountStore& accounts,
                               ExchangeEngineOptions options)
    : brightloom::ExchangeEngine(std::move(root), config, std::move(logger), accounts, std::move(options)),
      context_epoch_(random_hex32()) {}

// Runs at most once per engine, although both an explicit stop() and the destructor lead here:
// exchange(true) lets the first caller through. The isolation test comes first, so a call in
// another mode does not use up that one pass.
void ExchangeEngine::protect_before_exit() {
  if (!isolated_ || exit_protection_done_.exchange(true)) return;
  // Judged again once the lock is held: a safe close under way may end the own part meanwhile.
  const auto ruled_out = [this](const Json& pending) {
    // Nothing is left to protect when the intent is not this program's, when its stop is known to
    // cover it, or when its own part has been closed. Unknown cover does not count as covered and
    // lets the pass go on.
    return !owns_intent(pending) || cover() == Cover::covered || pending.value("own_closed", false) == true;
  };
  const auto executor = bound_executor();
  if (!executor || ruled_out(intent())) return;
  // Its own stop, ended by a watchdog at the bound: the engine's stop does not apply to this pass.
  StopSource exit_stop;
  std::mutex wait_mutex;
  std::condition_variable wake;
  bool finished = false;
  std::thread watchdog([&] {
    // The predicate is checked before and after each wait, so a finish signalled before this
    // thread gets here is not lost. Only when five seconds pass without it is the stop requested,
    // which ends the requests of the protection pass.
    std::unique_lock wait(wait_mutex);
    if (!wake.wait_for(wait, std::chrono::seconds(5), [&] { return finished; })) exit_stop.request_stop();
  });
  {
    ScopedRequestStop scope(exit_stop);
    try {
      // Polls for lock_ instead of blocking on it, because a control may hold it through venue
      // calls. Giving up raises, and the handler below turns that into a warning, so shutdown goes
      // on.
      std::unique_lock control(lock_, std::defer_lock);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!control.try_lock()) {
        if (std::chrono::steady_clock::now() >= until) throw ExchangeAPIError("engine busy at exit");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // The intent is read again because the first read was made without lock_ and another pass
      // may have changed it since.
      const Json pending = intent();
      if (!ruled_out(pending) && protect_on_evidence(*executor, pending)) {
        logger_->info("Own position protected before exit");
      }
    } catch (const std::exception& error) {
      logger_->warn("Own position protection before exit not confirmed: {}", error.what());
    }
  }
  {
    // The flag is set under the watchdog's mutex and before the notify, so the thread wakes now
    // rather than at its limit. The join has to follow: destroying a std::thread that is still
    // joinable ends the process.
    std::lock_guard wait(wait_mutex);
    finished = true;
  }
  wake.notify_all();
  watchdog.join();
}

ExchangeEngine::~ExchangeEngine() {
  stop();
  join_workers();  // what stop() left: their requests end within about a second of the stop
}

void ExchangeEngine::request_stop() noexcept {
  stop_source_.request_stop();
  brightloom::ExchangeEngine::request_stop();
}

// The stop request goes out first so that running requests end while the base engine shuts down.
// The protection pass comes after the base stop and uses its own stop source, since this engine's
// is already set by then.
void ExchangeEngine::stop() {
  const auto started = std::chrono::steady_clock::now();
  request_stop();
  brightloom::ExchangeEngine::stop();
  protect_before_exit();
  // Workers whose requests are being cut short end within about a second; stop() itself does not
  // wait past its bound, the destructor joins whatever is still ending.
  const auto until = started + std::chrono::milliseconds(1500);
  // The limit counts from the start of stop(), so time spent in the base stop and the protection
  // pass uses it up. If those took 1.6 s, this loop does not run at all.
  while (std::chrono::steady_clock::now() < until) {
    std::size_t alive = 0;
    {
      std::lock_guard guard(workers_mutex_);
      for (auto& [identity, worker] : workers_) alive += worker.done->load() ? 0 : 1;
    }
    if (alive == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)live_workers();  // joins the finished ones
}

double ExchangeEngine::monotonic() const { return monotonic_seconds(clock_); }

// Reads the setting as it is now, while isolated_ holds the mode that was last loaded. The two
// differ after the setting is changed and before the next load, which enable() uses to refuse.
bool ExchangeEngine::_wants_isolated() const { return lower(config_.get(keys::ai_provider_mode)) == "qorv"; }

// The epoch is part of the analysis signature, so a signature taken before a renewal does not
// match one taken after it, even when every setting is the same.
void ExchangeEngine::renew_epoch() {
  std::lock_guard guard(epoch_mutex_);
  context_epoch_ = random_hex32();
}

std::string ExchangeEngine::context_epoch() const {
  std::lock_guard guard(epoch_mutex_);
  return context_epoch_;
}

bool ExchangeEngine::demo_account() const {
  auto bound = isolated_binding();
  return bound && bound->demo_account;
}

// The returned pointer keeps this binding, its client and its executor alive for the caller even
// if a rebind replaces it meanwhile. Read it once per operation; two calls may return different
// accounts.
std::shared_ptr<IsolatedBinding> ExchangeEngine::isolated_binding() const {
  std::lock_guard guard(iso_mutex_);
  return iso_binding_;
}

std::shared_ptr<LimitExchangeExecutor> ExchangeEngine::bound_executor() const {
  auto bound = isolated_binding();
  return bound ? bound->executor : nullptr;
}

fs::path ExchangeEngine::isolated_data() const {
  std::lock_guard guard(iso_mutex_);
  return iso_data_;
}

std::optional<fs::path> ExchangeEngine::isolated_log() const {
  std::lock_guard guard(iso_mutex_);
  return iso_log_;
}

std::optional<fs::path> ExchangeEngine::account_log() const {
  if (!isolated_) return brightloom::ExchangeEngine::account_log();
  return isolated_log();
}

// Account and symbol are written first and the payload's keys over them, so a payload that has its
// own "symbol" keeps it. A payload that is not an object adds nothing, and the record holds just
// those two fields.
void ExchangeEngine::_log(const std::string& role, const Json& payload) {
  if (!isolated_) return brightloom::ExchangeEngine::_log(role, payload);
  const auto bound = isolated_binding();
  Json named = Json::object();
  named["account_id"] = bound ? bound->account_id : std::string();
  named["symbol"] = bound ? bound->symbol : std::string();
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) named[key] = value;
  }
  brightloom::ExchangeEngine::_log(role, named);
}

int ExchangeEngine::network_failures() const {
  std::lock_guard guard(iso_mutex_);
  return network_failures_;
}

double ExchangeEngine::network_retry_at() const {
  std::lock_guard guard(iso_mutex_);
  return network_retry_at_;
}

// The journal's mutex is held for the whole of `use`, so the reference must not be kept after it
// returns. The mutex is recursive, which lets `use` come back here on the same thread.
void ExchangeEngine::with_isolated_lifecycle(const std::function<void(TradeLifecycleJournal&)>& use) {
  std::lock_guard journal(iso_journal_mutex_);
  if (iso_lifecycle_) use(*iso_lifecycle_);
}

// Returns a copy. A change to it is lost unless it is handed back through set_intent.
Json ExchangeEngine::intent() const { return status().pending; }

void ExchangeEngine::set_intent(Json intent) {
  update_state([&](ExchangeState& s) { s.pending = std::move(intent); });
}

// Forgets which job is current but does not end its worker: the thread stays in workers_ and must
// still be joined.
void ExchangeEngine::drop_job() {
  std::lock_guard guard(iso_mutex_);
  job_.clear();
  job_kind_.clear();
}

// Callers that already hold the old binding can go on using it; only new lookups find none. The
// lifecycle journal stays bound, and _bind_profile_scope later moves it to the new folders.
void ExchangeEngine::clear_isolated_binding() {
  std::lock_guard guard(iso_mutex_);
  iso_binding_.reset();
  iso_log_.reset();
  iso_data_.clear();
  volatility_cache_.reset();
  iso_positions_.clear();
  iso_orders_.clear();
  iso_balance_ = Json::object();
}

void ExchangeEngine::cache_rows(const std::vector<Json>& positions, const std::vector<Json>& orders) {
  std::lock_guard guard(iso_mutex_);
  iso_positions_ = positions;
  iso_orders_ = orders;
}

// ---- Binding ---------------------------------------------------------------------------------------------

void ExchangeEngine::_load_selected() {
  // The mode is fixed here first, since _bind_profile_scope, _profile and the other overrides
  // below branch on isolated_ rather than on the setting.
  isolated_ = _wants_isolated();
  renew_epoch();
  startup_test_armed_ = false;
  {
    // What was known about the previous account must not carry over. Cover goes back to unknown,
    // so no status can claim protection for the new account before its position has been read.
    std::lock_guard guard(iso_mutex_);
    job_.clear();
    job_kind_.clear();
    pending_deadline_.reset();
    network_retry_at_ = 0.0;
    next_snapshot_ = 0.0;
    cover_ = Cover::unknown;
    last_held_.clear();
    left_without_drop_.clear();
  }
  reset_ledger();
  if (!isolated_) {
    clear_isolated_binding();
    brightloom::ExchangeEngine::_load_selected();
    return;
  }
  clear_isolated_binding();
  {
    std::lock_guard guard(iso_mutex_);
    next_balance_refresh_ = 0.0;
  }
  const std::string account_id = loose::trim(config_.get(keys::pure_ai_exchange_account_id));
  const std::string symbol = loose::upper(loose::trim(config_.get(keys::pure_ai_exchange_symbol)));
  // With no account or symbol chosen, or an account that is not found, the engine stays isolated
  // but unbound: enable() then raises and the getters return empty values.
  if (account_id.empty() || symbol.empty()) return;
  const auto account = accounts_.get(account_id, true);
  if (!account) return;
  auto bound = std::make_shared<IsolatedBinding>();
  bound->account_id = account_id;
  bound->symbol = symbol;
  bound->exchange = account->exchange;
  bound->demo_account = account->testnet;
  bound->api = std::shared_ptr<ExchangeAPI>(create_exchange_api(*account, options_.okx, options_.binance));
  bound->qorv = std::make_shared<ExchangeQorvClient>(config_.get(keys::provider_config), root_);
  {
    // The binding has to be published before _bind_profile_scope, which takes the symbol from it
    // to build the folders. Its executor is still null here, because building one needs venue
    // calls.
    std::lock_guard guard(iso_mutex_);
    iso_binding_ = bound;
  }
  _bind_profile_scope(*account);
  update_state([](ExchangeState& s) {
    s.mode = "IDLE";
    s.message = kIdleMessage;
  });
}

// Symbol, account and profile key together select the folders, so changing one of them changes the
// files in use. The folders are created before the journal is opened on them and before _load()
// runs.
void ExchangeEngine::_bind_profile_scope(const ExchangeAccountRecord& account) {
  if (!isolated_) {
    brightloom::ExchangeEngine::_bind_profile_scope(account);
    return;
  }
  const auto bound = isolated_binding();
  const std::string symbol =
      bound ? bound->symbol : loose::upper(loose::trim(config_.get(keys::pure_ai_exchange_symbol)));
  const std::string profile = loose::text(_profile()["key"]);
  const ScopePaths scope(root_, "exchange", symbol, exchange_account_key(account.account_id), profile);
  const fs::path log = scope.log_root() / kIsolatedFolder;
  const fs::path data = scope.data_root() / kIsolatedFolder;
  fs::create_directories(data);
  for (const char* role : kRoleFolders) fs::create_directories(log / role);
  {
    std::lock_guard journal(iso_journal_mutex_);
    // The first bind creates the journal and later ones move the same object, under the mutex that
    // with_isolated_lifecycle holds, so no user sees it halfway between two scopes.
    if (!iso_lifecycle_) {
      iso_lifecycle_ = std::make_unique<TradeLifecycleJournal>(data, log, LifecycleJournalEnvironment{&clock_, logger_, nullptr});
    } else {
      iso_lifecycle_->rebind(data, log);
    }
  }
  {
    std::lock_guard guard(iso_mutex_);
    iso_log_ = log;
    iso_data_ = data;
  }
  _load();
  // Smart trading is off after every start or rebind; an intent on file is still reconciled.
  update_state([](ExchangeState& s) { s.enabled = false; });
}

// Can be called on every pass: it returns at once when the binding has an executor. Otherwise it
// builds and validates one without holding iso_mutex_, and a failure raises and leaves the binding
// as it was, so a later call tries again.
void ExchangeEngine::_prepare_executor() {
  auto bound = isolated_binding();
  if (!bound || !bound->api) throw ExchangeAPIError("请先选择交易所账户和可交易的线性永续品种");
  if (bound->executor) return;
  LimitExecutorOptions options;
  options.profile = loose::text(_profile()["key"]);
  options.maker_fee_pct = config_.get(keys::pure_ai_exchange_maker_fee_pct);
  options.taker_fee_pct = config_.get(keys::pure_ai_exchange_taker_fee_pct);
  options.clock = &clock_;
  options.sleeper = options_.executor_sleeper;
  auto executor = std::make_shared<LimitExchangeExecutor>(*bound->api, bound->api->name(), bound->symbol,
                                                          bound->account_id, options);
  executor->validate_instrument();
  const Json raw = executor->rules().raw;
  std::string currency;
  // The first key with a non-blank value wins. With no marginAsset and settleCcy "usdt", the
  // binding gets "USDT" and quoteAsset is not looked at. Without a currency the executor is not
  // published.
  for (const char* key : {"marginAsset", "settleCcy", "quoteAsset"}) {
    currency = loose::trim(loose::text(loose::member(raw, key)));
    if (!currency.empty()) break;
  }
  if (currency.empty()) throw ExchangeAPIError("未确认所选合约的结算币种");
  // Installed before the executor is published, so no order can go out through the binding
  // unrecorded. The callback holds a bare pointer to this engine, so the executor must not send
  // after the engine is gone.
  executor->set_send_recorder([this](const LimitExchangeExecutor::OwnSend& send, LimitExchangeExecutor::SendStage stage,
                                     const Json& answer) { record_own_send(send, stage, answer); });
  // A copy is extended rather than the published binding changed, because other threads read their
  // binding without a lock.
  auto next = std::make_shared<IsolatedBinding>(*bound);
  next->executor = std::move(executor);
  next->settlement_currency = loose::upper(currency);
  std::lock_guard guard(iso_mutex_);
  // The account may have been switched during validation. If the binding is no longer the one this
  // call started from, the new executor is dropped instead of replacing the newer account's
  // binding.
  if (iso_binding_ == bound) iso_binding_ = std::move(next);
}

// ---- Profile, gates and signature ------------------------------------------------------------------------

Json ExchangeEngine::_profile() const {
  // Starts from the base profile and overrides the analysis fields. "position" works on H1 and
  // every other key on M15 as "swing"; the key itself is unchanged, so "scalp" and "short" share
  // this analysis but keep separate folders.
  Json profile = brightloom::ExchangeEngine::_profile();
  if (!isolated_) return profile;
  const bool position = loose::text(profile["key"]) == "position";
  const std::string frame = position ? "H1" : "M15";
  profile["analysis_profile"] = position ? "position" : "swing";
  profile["name"] = frame;
  profile["minimum_decision_timeframe"] = frame;
  profile["risk_distance_timeframe"] = position ? "h1" : "m15";
  profile["timeframe_weights"] =
      position ? Json{{"h1", "entry-structure"}, {"h4", "highest-direction"}, {"d1", "major-context"}}
               : Json{{"m15", "entry-structure"}, {"h1", "higher-direction"}, {"h4", "highest-regime"}, {"d1", "major-context"}};
  profile["review_seconds"] = REVIEW_SECONDS;
  profile["maximum_pending_minutes"] = 60;
  profile["max_pending_minutes"] = 60;
  // Sets a floor of 240 minutes: 90 becomes 240 and 600 stays 600. A missing or non-numeric value
  // counts as 0 and also becomes 240.
  profile["max_holding_minutes"] = static_cast<int>(std::max(loose::number(profile.value("max_holding_minutes", Json(0))).value_or(0.0), 240.0));
  profile["price_horizon_instruction"] =
      "Use closed " + frame +
      " structure for entry and SL/TP. Give higher-timeframe direction more weight; missing data is unknown. "
      "Small-timeframe fluctuations alone do not overturn the thesis. Compare LIMIT, MARKET and STOP without family "
      "priority.";
  return profile;
}

// Collects the values an analysis depends on, so that a change in any of them gives a different
// signature. Vectors compare element by element, so the order has to be the same on every call.
std::vector<std::string> ExchangeEngine::_analysis_policy_signature() const {
  std::vector<std::string> signature = brightloom::ExchangeEngine::_analysis_policy_signature();
  if (!isolated_) return signature;
  signature.push_back(context_epoch());
  for (const std::string& item : _entry_budget_settings()) signature.push_back(item);
  for (const char* key :
       {"ai_provider_mode", "pure_ai_venue", "pure_ai_exchange_account_id", "pure_ai_exchange_symbol",
        "pure_ai_min_reward_risk", "pure_ai_pending_min_confidence", "pure_ai_market_min_confidence",
        "pure_ai_stop_min_confidence", "pure_ai_exchange_maker_fee_pct", "pure_ai_exchange_taker_fee_pct",
        "pure_ai_disable_limit", "pure_ai_disable_market", "pure_ai_disable_stop",
        "pure_ai_stop_allow_high_volatility"}) {
    signature.push_back(config_.text(key));
  }
  return signature;
}

// Asks the policy in steps to avoid venue calls. An entry that is allowed, is not a STOP_MARKET,
// or stays disabled even under high volatility is answered from the settings alone. Only a stop
// entry that high volatility would permit needs market evidence, and any failure to get it keeps
// the entry disabled.
std::string ExchangeEngine::_entry_disabled_reason(const std::string& entry_type) {
  if (!isolated_) return brightloom::ExchangeEngine::_entry_disabled_reason(entry_type);
  if (entry_type != "LIMIT" && entry_type != "MARKET" && entry_type != "STOP_MARKET") return "该交易所入场类型不受支持";
  const std::string reason = pure_ai::disabled_entry_reason(config_, entry_type);
  if (reason.empty() || entry_type != "STOP_MARKET" ||
      !pure_ai::disabled_entry_reason(config_, entry_type, true).empty()) {
    return reason;
  }
  try {
    const auto bound = isolated_binding();
    if (!bound || !bound->api || !bound->executor) return reason;
    std::optional<ExchangeMarketSnapshot> market;
    {
      std::lock_guard guard(iso_mutex_);
      // A snapshot is reused for under ten seconds and only for the same client object and symbol:
      // one taken at 100.0 serves at 109.5 but not at 110.0. Comparing the client also rules out
      // data from before a rebind.
      if (volatility_cache_ && volatility_cache_->api == bound->api && volatility_cache_->symbol == bound->symbol &&
          monotonic() - volatility_cache_->at < 10.0) {
        market = volatility_cache_->market;
      }
    }
    if (!market) {
      market = bound->api->market(bound->symbol);
      if (loose::upper(market->symbol) != bound->symbol) return reason;
      std::lock_guard guard(iso_mutex_);
      volatility_cache_ = VolatilityCache{bound->api, bound->symbol, monotonic(), *market};
    }
    // Called even when the snapshot came from the cache, and its return value is not used: if it
    // raises, the handler below keeps the stop entry disabled.
    bound->executor->live_quote();
    const std::string frame = loose::text(_profile()["analysis_profile"]) == "position" ? "h1" : "m15";
    const Json evidence = volatility_evidence(market_json(*market), frame, now());
    return pure_ai::disabled_entry_reason(config_, entry_type, evidence.value("high_volatility", false) == true);
  } catch (const std::exception&) {
    return reason;
  }
}

// ---- Controls ----------------------------------------------------------------------------------------------

void ExchangeEngine::enable() {
  if (!isolated_) return brightloom::ExchangeEngine::enable();
  // Nothing is asked of the venue here, so enabling also works while the network is down; the
  // checks cover only the binding and the mode.
  std::lock_guard control(lock_);
  const auto bound = isolated_binding();
  if (!bound || !bound->api) throw RuntimeError("请先选择交易所账户和可交易的线性永续品种");
  if (!_wants_isolated()) throw RuntimeError("AI运行模式已变化，请保存设置后重新开启");
  update_state([](ExchangeState& s) {
    s.enabled = true;
    s.safety_locked = false;
    s.next_analysis_at = 0.0;
    s.mode = "CONNECTING";
    s.message = "已开启，后台核验交易所；网络恢复后自动继续，尚未发送订单";
  });
  {
    // Clears a retry time left by earlier failures, so the first pass after enabling does not wait
    // for it.
    std::lock_guard guard(iso_mutex_);
    network_retry_at_ = 0.0;
    next_snapshot_ = 0.0;
  }
  _save();
}

void ExchangeEngine::disable() {
  if (!isolated_) return brightloom::ExchangeEngine::disable();
  // The flag, epoch and job change before lock_ is tried, so they take effect even while a long
  // pass holds it. If the lock is not free within 100 ms, the status text and the save below are
  // left to that pass.
  update_state([](ExchangeState& s) { s.enabled = false; });
  startup_test_armed_ = false;
  renew_epoch();
  drop_job();
  std::unique_lock control(lock_, std::defer_lock);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (!control.try_lock()) {
    if (std::chrono::steady_clock::now() >= until) return;  // the running pass shows IDLE when it ends
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  finish_disabled_cycle();
}

void ExchangeEngine::finish_disabled_cycle() {
  // Both values are gathered before update_state, whose callback runs under the state lock.
  // iso_mutex_ comes before that lock in the lock order, and intent() needs the state lock itself.
  const std::string note = exposure_note();
  const bool unsettled = unproven() && intent().is_object();
  update_state([&](ExchangeState& s) {
    s.mode = "IDLE";
    s.message = note.empty() ? std::string(kDisabledMessage) : "智能交易已关闭；" + note;
    if (unsettled) s.message += std::string("；") + kUnprovenNote;
  });
  _save();
}

void ExchangeEngine::reconfigure() {
  if (!isolated_) return brightloom::ExchangeEngine::reconfigure();
  std::lock_guard control(lock_);
  const ExchangeState state = status();
  // The local state is checked first because it costs no request. The venue is asked next, since
  // it may hold positions or orders the state knows nothing of; if either read raises, the old
  // account stays bound.
  if (state.enabled || !state.pending.is_null() || state.position_opened_at) {
    throw RuntimeError("订单意图尚未核对结束，不能切换交易账户");
  }
  if (const auto bound = isolated_binding(); bound && bound->api) {
    auto budget = exchange_request_budget(*bound->api, 30.0);
    if (!bound->api->live_positions(bound->symbol).empty() || !bound->api->live_orders(bound->symbol).empty()) {
      throw RuntimeError("交易所账户有持仓或挂单，不能切换");
    }
  }
  clear_isolated_binding();
  update_state([](ExchangeState& s) { s = ExchangeState{}; });
  set_entry_times({});
  _load_selected();
}

void ExchangeEngine::switch_timeframe_profile(const std::string& profile) {
  if (!isolated_) return brightloom::ExchangeEngine::switch_timeframe_profile(profile);
  std::lock_guard control(lock_);
  bool busy = false;
  // Without an executor the venue is not asked and only the saved state decides whether a trade is
  // still open.
  if (const auto bound = isolated_binding(); bound && bound->executor) {
    auto budget = exchange_request_budget(*bound->api, 30.0);
    const auto [positions, orders] = bound->executor->snapshot();
    busy = !positions.empty() || !orders.empty();
  }
  const ExchangeState before = status();
  if (busy || !before.pending.is_null() || before.position_opened_at) {
    throw RuntimeError("请先结束已有交易，再切换交易周期");
  }
  if (profile != "scalp" && profile != "short" && profile != "swing" && profile != "position") {
    throw ValueError("Unknown exchange timeframe profile");
  }
  // Saves the old profile's record while the state still holds it, before the setting changes and
  // the state is cleared.
  _save();
  config_.set(keys::pure_ai_timeframe_profile, profile);
  update_state([](ExchangeState& s) { s = ExchangeState{}; });
  set_entry_times({});
  _load_selected();
  // Loading a scope always turns trading off, so the earlier enabled flag is put back here. A
  // switch while trading is on therefore continues under the new profile.
  update_state([&](ExchangeState& s) {
    s.enabled = before.enabled;
    s.next_analysis_at = 0.0;
  });
  _save();
}

// Ownership is judged by the client id's beginning: the executor's prefix followed by "e". With
// prefix "ab", "abe7" is owned, while "abs7" and an id typed by a user are not. Without an
// executor nothing counts as owned.
bool ExchangeEngine::owns_intent(const Json& intent) const {
  const auto executor = bound_executor();
  if (!executor || !intent.is_object()) return false;
  const std::string id = loose::text(loose::member(intent, "client_id"));
  return id.rfind(executor->prefix() + "e", 0) == 0;
}

// Cancels the program's pending entry, then closes only its own part of a position. It raises
// before touching any order if the executor is missing or the intent is not the program's.
Json ExchangeEngine::safe_close(bool disable_engine, std::optional<std::string> close_reason) {
  if (!isolated_) return brightloom::ExchangeEngine::safe_close(disable_engine, std::move(close_reason));
  const auto bound = isolated_binding();
  if (!bound || !bound->executor) throw ExchangeAPIError("交易所连接尚未核验，无法确认可安全退出的本策略订单");
  std::lock_guard control(lock_);
  auto budget = exchange_request_budget(*bound->api, 30.0);
  Json pending = intent();
  if (!owns_intent(pending)) throw ExchangeAPIError("缺少本策略的订单归属，不操作其他持仓");
  if (disable_engine) update_state([](ExchangeState& s) { s.enabled = false; });
  // The cancel request is stored in the intent before the cancel is sent, so it stays recorded
  // even if that call raises.
  pending["cancel_requested"] = true;
  set_intent(pending);
  bound->executor->cancel_pending_entries(pending);
  const auto [positions, orders] = bound->executor->snapshot();
  Json result = Json::object();
  // An own part already marked closed is not closed again: what the venue still holds is then the
  // user's.
  if (!positions.empty() && pending.value("own_closed", false) != true) {
    // Ownership first; the close reads the own part again right before it sends, so volume the
    // user added or a side the user flipped meanwhile stays open.
    (void)_protection_owner(positions, orders, pending);
    // _protection_owner takes the intent by reference and may change it, so the result is written
    // back before the close starts.
    set_intent(pending);
    const std::string side = loose::upper(loose::text(loose::member(loose::member(pending, "plan"), "side")));
    result = bound->executor->close_all(
        close_reason ? *close_reason : std::string("用户请求安全退出"), std::nullopt,
        [this](const Json& position, const std::vector<Json>& rows) { return own_now(position, rows); }, side);
    if (result.value("side_flipped", false) == true) {
      _log("orders", Json{{"event", "close_skipped_side_flipped"}, {"result", result}});
    }
    if (result.value("own_closed", false) == true) {
      // Reads the intent afresh, because writing back the older copy would undo changes made to it
      // during the close.
      pending = intent();
      pending["own_closed"] = true;
      set_intent(pending);
    }
    if (result.value("awaiting_confirmation", false) == true) {
      _log("orders", Json{{"event", "close_awaiting_confirmation"}, {"result", result}});
      Json now_pending = intent();
      const auto [now_positions, now_orders] = bound->executor->snapshot();
      std::string message = kExitOrderAwaitingConfirmation;
      if (!now_positions.empty()) {
        const OwnPosition owner = _protection_owner(now_positions, now_orders, now_pending);
        set_intent(now_pending);
        // With no own part left, the text depends on the size seen: held 3 against proven 5 points
        // to an exit that filled, while held 5 against 5 means an exit left the book unread. If
        // own volume remains, an unknown close is named before an unknown stop or take-profit.
        message = owner.own <= 0        ? exit_awaiting_text(owner)
                  : owner.close_unknown ? kCloseAwaitingConfirmation
                                        : kExitOrderAwaitingConfirmation;
      }
      update_state([&](ExchangeState& s) { s.message = message; });
    }
  }
  _save();
  {
    // Resets the snapshot time so the next pass need not wait out the usual interval to see the
    // result.
    std::lock_guard guard(iso_mutex_);
    next_snapshot_ = 0.0;
  }
  return result;
}

void ExchangeEngine::start_demo_smoke_test() {
  std::lock_guard control(lock_);
  if (!isolated_ || !demo_account()) throw RuntimeError("单次链路测试只适用于纯Qorv交易员的测试网/模拟盘账户");
  // The single test needs a clean start: trading off, no intent and no open position, so that it
  // cannot mix with an existing trade.
  const ExchangeState state = status();
  if (state.enabled || !state.pending.is_null() || state.position_opened_at) {
    throw RuntimeError("请先关闭智能交易并结束已有订单，再启动单次测试");
  }
  if (config_.get(keys::analysis_only)) throw RuntimeError("当前为仅分析模式，不发送测试订单");
  if (!_in_trading_session()) throw RuntimeError("当前不在设置允许的交易时段，请先调整交易时段再测试");
  // One of the two immediate entry types is enough. The test is refused only when both are
  // disabled, and it does not override those switches.
  if (!_entry_disabled_reason("MARKET").empty() && !_entry_disabled_reason("LIMIT").empty()) {
    throw RuntimeError("即时测试需要允许市价或LIMIT入场；不会绕过类型开关发送突破单");
  }
  // enable() takes lock_ again on this thread, so lock_ has to be a recursive mutex. The test is
  // armed only afterwards, so an enable() that raises leaves it unarmed, and the message set below
  // replaces the one from enable().
  enable();
  startup_test_armed_ = true;
  update_state([](ExchangeState& s) {
    s.next_analysis_at = 0.0;
    s.message = "模拟盘单次执行测试已开启：按预算立即尝试一笔市价单（关闭市价时用IOC限价），核验SL/TP";
  });
  _save();
}

fs::path ExchangeEngine::curve_path(const std::string& currency) {
  // Read once, so a mode change during the call cannot mix the base trader's path with the
  // isolated one.
  const bool iso = isolated_;
  std::string symbol;
  std::string account;
  if (iso) {
    const auto bound = isolated_binding();
    symbol = bound ? bound->symbol : std::string();
    account = bound ? bound->account_id : std::string();
  } else {
    symbol = this->symbol();
    account = this->account_id();
  }
  if (symbol.empty()) symbol = loose::upper(loose::trim(config_.get(keys::pure_ai_exchange_symbol)));
  if (account.empty()) account = loose::trim(config_.get(keys::pure_ai_exchange_account_id));
  const std::string profile = loose::text(_profile()["key"]);
  const ScopePaths scope(root_, "exchange", symbol, exchange_account_key(account), iso ? profile : std::string());
  const fs::path folder = scope.curve_path().parent_path();
  // The currency is lowered, so "USDT" and "usdt" name the same file, account_curve_usdt.csv.
  // While isolated it goes into a subfolder per profile, which keeps the curves of two profiles
  // apart.
  const std::string name = "account_curve_" + lower(currency) + ".csv";
  if (!iso) return folder / name;
  return folder / kIsolatedFolder / "profiles" / safe_component(profile, "short", 20) / name;
}

EngineState ExchangeEngine::engine_state() const {
  EngineState out = brightloom::ExchangeEngine::engine_state();
  if (!isolated_) return out;
  const auto bound = isolated_binding();
  out.attributes["symbol"] = bound ? bound->symbol : std::string();
  out.attributes["account_id"] = bound ? bound->account_id : std::string();
  out.attributes["settlement_currency"] = bound && !bound->settlement_currency.empty() ? bound->settlement_currency
                                                                                        : std::string("USDT");
  const auto log = isolated_log();
  out.attributes["log_root"] = log ? Json(log->string()) : Json(nullptr);
  const fs::path data = isolated_data();
  out.attributes["data_root"] = data.empty() ? Json(nullptr) : Json(data.string());
  out.attributes["isolated"] = true;
  out.attributes["demo_account"] = bound && bound->demo_account;
  out.attributes["connected"] = bound && bound->api && bound->executor;
  // Locked only here because the getters called above take the same non-recursive mutex; taking it
  // earlier would deadlock. The three cached values are then copied together.
  std::lock_guard guard(iso_mutex_);
  out.attributes["cached_positions"] = iso_positions_;
  out.attributes["cached_orders"] = iso_orders_;
  out.attributes["cached_balance"] = iso_balance_;
  return out;
}

Json ExchangeEngine::open_venue() {
  if (!isolated_) return brightloom::ExchangeEngine::open_venue();
  const auto bound = isolated_binding();
  if (!bound || !bound->api) throw RuntimeError("请先配置交易所账户");
  // The settlement currency is known only after an executor has been verified. Until then the
  // balance is asked for in USDT, so the window can connect before the first trading pass.
  const std::string currency = bound->settlement_currency.empty() ? std::string("USDT") : bound->settlement_currency;
  auto budget = exchange_request_budget(*bound->api, 30.0);
  const ExchangeBalance balance = bound->api->balance(currency);
  const std::vector<Json> positions = bound->api->positions(bound->symbol);
  const std::vector<Json> orders = bound->api->orders(bound->symbol);
  const Json shown = display_balance(balance, currency);
  {
    // All three venue reads finish before the lock is taken. If one of them raises, the cached
    // rows and balance keep their former values together.
    std::lock_guard guard(iso_mutex_);
    iso_balance_ = shown;
    iso_positions_ = positions;
    iso_orders_ = orders;
  }
  update_state([&](ExchangeState& s) { s.message = "交易所API连接成功：" + bound->symbol + " / " + currency; });
  return shown;
}

std::optional<OwnedActivity> ExchangeEngine::exchange_activity() {
  if (!isolated_) return brightloom::ExchangeEngine::exchange_activity();
  const auto bound = isolated_binding();
  // No binding gives an empty optional rather than zero counts, so a caller can tell "not known"
  // from an account without positions and orders.
  if (!bound || !bound->api) return std::nullopt;
  OwnedActivity activity;
  activity.positions = static_cast<std::int64_t>(bound->api->live_positions(bound->symbol).size());
  activity.orders = static_cast<std::int64_t>(bound->api->live_orders(bound->symbol).size());
  return activity;
}

}  // namespace brightloom::qorv_exchange

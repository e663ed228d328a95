/*
 * Binds one exchange account and symbol to a trading engine and carries the user's controls over
 * it, from switching on and off to closing a trade, changing the profile and shutting down. A
 * binding holds the venue client and its executor; it is built aside, published under the state
 * mutex and copied out by whoever uses it, so venue calls run without that mutex. Controls that
 * change the trading cycle are serialised by a separate lock, edit the shared state briefly and
 * then save it. Background work runs on a loop thread and short-lived helper threads, and the
 * shutdown signals all of them before it joins them.
 */
#include "brightloom/exchange/exchange_engine.h"

#include <pthread.h>

#include <utility>

#include "brightloom/base/error_details.h"
#include "brightloom/base/errors.h"
#include "brightloom/exchange/exchange_display.h"
#include "brightloom/exchange/exchange_engine_profile.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/runtime/scope.h"
#include "brightloom/trading/trader_state.h"

namespace brightloom {
namespace fs = std::filesystem;

namespace {

// Created below the log folder of each bound profile.
constexpr const char* kRoleFolders[] = {"ai1", "ai2", "ai3", "ai4", "orders"};

Json balance_json(const ExchangeBalance& balance) {
  return Json{{"currency", balance.currency},
              {"balance", balance.balance},
              {"equity", balance.equity},
              {"available", balance.available},
              {"unrealized", balance.unrealized}};
}

Json rules_json(const ExchangeRules& rules) {
  return Json{{"raw", rules.raw},
              {"filters", rules.filters},
              {"tick_size", rules.tick_size},
              {"lot_size", rules.lot_size},
              {"min_size", rules.min_size},
              {"contract_value", rules.contract_value}};
}

// An id from the account store used as a folder name of the oldest layout: only a plain name.
bool plain_component(const std::string& id) {
  // Joining a path with an id that starts with "/" would replace the root, and ".." would climb
  // out of it. Such ids skip the copy from the oldest layout.
  return !id.empty() && id != "." && id != ".." && id.find_first_of("/\\") == std::string::npos;
}

}  // namespace

// ---- Construction ----------------------------------------------------------------------------------

ExchangeEngine::ExchangeEngine(fs::path root, Config& config, LoggerPtr logger, ExchangeAccountStore& accounts,
                               ExchangeEngineOptions options)
    : root_(std::move(root)),
      config_(config),
      logger_(logger ? std::move(logger) : application_logger()),
      accounts_(accounts),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : system_clock()) {
  // A client passed in the options replaces the one built from the settings. This has to be in
  // place before the distiller below is made, since its callback uses both ai_ and knowledge_.
  ai_ = options_.ai ? options_.ai
                    : std::make_shared<pure_ai::AiClient>(config_.get(keys::provider_config), nullptr, root_);
  KnowledgeBaseOptions knowledge;
  knowledge.clock = &clock_;
  knowledge_ = std::make_shared<KnowledgeBase>(root_, knowledge);
  events_ = std::make_unique<EventContext>(root_ / "data" / "economic_calendar_cache.json", clock_,
                                           options_.calendar_base_url.empty() ? std::string(CALENDAR_FEED_BASE_URL)
                                                                              : options_.calendar_base_url);
  distiller_ = std::make_unique<KnowledgeDistiller>(
      [this] {
        return knowledge_->distill_new_user_documents([this](std::string_view prompt, const Json& content, double timeout) {
          ScopedRequestStop scope(stop_source_);  // the distiller's thread ends its request with the engine
          return ai_->request(prompt, content, timeout);
        });
      },
      logger_, clock_);
}

// The threads and callbacks capture this, so they must have ended before the members go.
ExchangeEngine::~ExchangeEngine() { stop(); }

// A failed binding does not prevent the loop from starting, so the engine can be bound later
// through reconfigure(). A second call adds no second loop while the first is still joinable, and
// after stop() the cleared running_ flag keeps a new one from starting.
void ExchangeEngine::start() {
  try {
    _load_selected();
  } catch (const std::exception& error) {
    // The program starts without the venue; the user sees why and rebinds by saving the settings.
    const std::string detail = explain_exchange_error(error, "交易所账户");
    logger_->warn("Exchange account binding failed: {}", detail);
    clear_binding();
    set_state([&](ExchangeState& s) {
      s.mode = "IDLE";
      s.message = detail;
    });
  }
  if (!options_.do_not_start && !loop_thread_.joinable() && running_) {
    {
      std::lock_guard wait(wake_mutex_);
      // Reset before the thread exists, so the wait in stop() cannot take an older value for the
      // end of this loop.
      loop_done_ = false;
    }
    loop_thread_ = std::thread([this] {
      // Linux allows 15 characters plus the terminator here, and this name uses all 15; a longer
      // one would be rejected and not set.
      pthread_setname_np(pthread_self(), "exchange-engine");
      {
        ScopedRequestStop scope(stop_source_);
        loop();
      }
      // Set under wake_mutex_ and then announced, which is what the timed wait in stop() looks
      // for. The request scope above has already closed by then.
      std::lock_guard wait(wake_mutex_);
      loop_done_ = true;
      wake_.notify_all();
    });
  }
}

std::unique_ptr<ExchangeEngine> make_exchange_engine(fs::path root, Config& config, LoggerPtr logger,
                                                     ExchangeAccountStore& accounts, ExchangeEngineOptions options) {
  // Construction and start are separate steps, so the loop thread and the executor's callbacks
  // capture an engine that is fully built and already at its final heap address.
  auto engine = std::make_unique<ExchangeEngine>(std::move(root), config, std::move(logger), accounts, std::move(options));
  engine->start();
  return engine;
}

double ExchangeEngine::now() const { return epoch_seconds(clock_.now()); }

// Returns at once for a zero or negative time and after the stop. A sleeper from the options
// replaces the wait completely, in which case stop() cannot cut it short from here.
void ExchangeEngine::pause(double seconds) {
  if (seconds <= 0 || !running_) return;
  if (options_.sleeper) {
    options_.sleeper(seconds);
    return;
  }
  std::unique_lock wait(wake_mutex_);
  // The predicate keeps other notifications from ending the pause early; only the cleared running_
  // flag or the elapsed time does.
  wake_.wait_for(wait, std::chrono::duration<double>(seconds), [this] { return !running_.load(); });
}

// The name is kept as a bare pointer and read on the new thread, so it must outlive the call, as a
// string literal does.
void ExchangeEngine::start_thread(std::function<void()> body, const char* name) {
  std::lock_guard guard(threads_mutex_);
  // Checked under threads_mutex_, the mutex join_threads() takes to empty the list. As stop()
  // clears the flag first, a thread is either listed in time to be joined or never started.
  if (!running_) return;
  // Clears out finished threads on each call so the list does not grow. The join is short because
  // the done flag is the last thing a body sets.
  std::erase_if(threads_, [](ReviewThread& item) {
    if (!item.done->load()) return false;
    item.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The stop flag is captured by value, and the scope around the body ties its requests to the
  // engine's stop.
  std::thread thread([body = std::move(body), name, done, stop = stop_source_.flag()] {
    if (name) pthread_setname_np(pthread_self(), name);
    {
      ScopedRequestStop scope(stop);
      body();
    }
    done->store(true);
  });
  threads_.push_back(ReviewThread{std::move(thread), done});
}

void ExchangeEngine::join_threads() {
  std::vector<ReviewThread> threads;
  {
    std::lock_guard guard(threads_mutex_);
    // Taken out under the mutex and joined without it, since a thread that is still finishing may
    // call start_thread() and would otherwise block against this join.
    threads.swap(threads_);
  }
  for (ReviewThread& item : threads) {
    if (!item.thread.joinable()) continue;
    // A thread cannot join itself, so when the stop comes from one of the helper threads that one
    // is detached.
    if (item.thread.get_id() == std::this_thread::get_id()) {
      item.thread.detach();
    } else {
      item.thread.join();
    }
  }
}

// ---- Accessors -----------------------------------------------------------------------------------------

std::shared_ptr<ExchangeBinding> ExchangeEngine::binding() const {
  // Copies the shared pointer, so the caller keeps the client and executor alive through slow
  // venue calls even if clear_binding() resets the member meanwhile. Take it once per operation;
  // two calls may return different bindings.
  std::lock_guard guard(state_mutex_);
  return binding_;
}

// The change runs with state_mutex_ held. It should stay short and must not call status(),
// symbol() or another accessor that takes the same mutex.
void ExchangeEngine::set_state(const std::function<void(ExchangeState&)>& change) {
  std::lock_guard guard(state_mutex_);
  change(state_);
}

void ExchangeEngine::update_state(const std::function<void(ExchangeState&)>& change) { set_state(change); }

void ExchangeEngine::set_entry_times(std::vector<double> stamps) {
  std::lock_guard guard(state_mutex_);
  extras_.entry_times = std::move(stamps);
}

void ExchangeEngine::set_last_compact_market(Json market) {
  std::lock_guard guard(state_mutex_);
  last_compact_market_ = std::move(market);
}

Json ExchangeEngine::last_compact_market() const {
  std::lock_guard guard(state_mutex_);
  return last_compact_market_;
}

// Runs the callback under the journal's own mutex. Before the first successful binding there is no
// journal, and the callback is skipped without notice.
void ExchangeEngine::with_lifecycle(const std::function<void(TradeLifecycleJournal&)>& use) {
  std::lock_guard journal(journal_mutex_);
  if (lifecycle_) use(*lifecycle_);
}

ExchangeState ExchangeEngine::status() const {
  std::lock_guard guard(state_mutex_);
  return state_;
}

std::shared_ptr<ExchangeAPI> ExchangeEngine::api() const {
  auto bound = binding();
  return bound ? bound->api : nullptr;
}
std::shared_ptr<ExchangeExecutor> ExchangeEngine::executor() const {
  auto bound = binding();
  return bound ? bound->executor : nullptr;
}
std::string ExchangeEngine::account_id() const {
  auto bound = binding();
  return bound ? bound->account_id : std::string();
}
std::string ExchangeEngine::symbol() const {
  auto bound = binding();
  return bound ? bound->symbol : std::string();
}
// Falls back to USDT while nothing is bound, so an answer of "USDT" does not prove that an account
// is present.
std::string ExchangeEngine::settlement_currency() const {
  auto bound = binding();
  return bound ? bound->settlement_currency : std::string("USDT");
}
std::vector<Json> ExchangeEngine::cached_positions() const {
  std::lock_guard guard(state_mutex_);
  return cached_positions_;
}
std::vector<Json> ExchangeEngine::cached_orders() const {
  std::lock_guard guard(state_mutex_);
  return cached_orders_;
}
Json ExchangeEngine::cached_balance() const {
  std::lock_guard guard(state_mutex_);
  return cached_balance_;
}
std::vector<double> ExchangeEngine::entry_times() const {
  std::lock_guard guard(state_mutex_);
  return extras_.entry_times;
}
std::vector<std::string> ExchangeEngine::owned_order_ids() const {
  std::lock_guard guard(state_mutex_);
  return extras_.owned_order_ids;
}
std::optional<fs::path> ExchangeEngine::account_log() const {
  std::lock_guard guard(state_mutex_);
  return account_log_;
}
fs::path ExchangeEngine::account_data() const {
  std::lock_guard guard(state_mutex_);
  return account_data_;
}
// Empty until a data folder has been bound, as with feedback_path(); callers have to test for that
// before opening the file.
fs::path ExchangeEngine::runtime_path() const {
  std::lock_guard guard(state_mutex_);
  return account_data_.empty() ? fs::path() : account_data_ / "runtime.json";
}
fs::path ExchangeEngine::feedback_path() const {
  std::lock_guard guard(state_mutex_);
  return account_data_.empty() ? fs::path() : account_data_ / "latest_ai3.json";
}
std::string ExchangeEngine::last_daily_day() const {
  std::lock_guard guard(state_mutex_);
  return last_daily_day_;
}

// For callers that must carry on when the disk fails: the error is logged and swallowed.
// save_state() does the same but reports the outcome.
void ExchangeEngine::save_logged() {
  try {
    _save();
  } catch (const std::exception& error) {
    logger_->warn("Exchange runtime save failed: {}", error.what());
  }
}

// ---- Binding ---------------------------------------------------------------------------------------------

void ExchangeEngine::clear_binding() {
  std::lock_guard guard(state_mutex_);
  binding_.reset();
  account_log_.reset();
  intraday_focus_.reset();
  intraday_fallback_ = nullptr;
  volatility_snapshot_.reset();
}

void ExchangeEngine::_load_selected() {
  const std::string account_id = loose::trim(config_.get(keys::pure_ai_exchange_account_id));
  const std::string symbol = loose::trim(config_.get(keys::pure_ai_exchange_symbol));
  // An empty selection or an account that is no longer stored is no error: the method returns and
  // the engine stays as it was, without a new binding.
  if (account_id.empty() || symbol.empty()) return;
  const auto account = accounts_.get(account_id, true);
  if (!account) return;
  // Filled in completely before it is published below, so no other thread sees a binding with a
  // client but no executor.
  auto bound = std::make_shared<ExchangeBinding>();
  bound->account_id = account_id;
  bound->symbol = symbol;
  bound->exchange = account->exchange;
  bound->api = std::shared_ptr<ExchangeAPI>(create_exchange_api(*account, options_.okx, options_.binance));
  ExchangeExecutorOptions executor_options;
  executor_options.clock = &clock_;
  executor_options.sleeper = options_.executor_sleeper;
  // These callbacks run inside the executor and report back to the engine: placed order ids are
  // remembered, and each order is noted before and after it is sent.
  executor_options.on_order_placed = [this](const std::string& order_id, const std::string& role) {
    _remember_order_id(order_id);
    _note_pass_order(role);
  };
  executor_options.own_view = [this](const Json& position) -> std::optional<protection::OwnView> {
    return _own_view(position);
  };
  executor_options.before_send = [this](const protection::LedgerOrder& order) { _before_send(order); };
  executor_options.after_send = [this](const std::string& client_id, const std::string& order_id, const Json* answer,
                                       bool refused) { _after_send(client_id, order_id, answer, refused); };
  executor_options.own_side = [this] { return _own_side(); };
  // The executor works on the client owned by the same binding, which keeps the two together for
  // as long as the binding is held.
  bound->executor =
      std::make_shared<ExchangeExecutor>(*bound->api, account->exchange, symbol, account_id, executor_options);
  bound->settlement_currency = bound->api->settlement_currency(symbol);
  {
    std::lock_guard guard(state_mutex_);
    binding_ = bound;
  }
  // Must follow the publication above, because the scope is built from symbol(), which reads the
  // published binding.
  _bind_profile_scope(*account);
}

// Points the engine at the log and data folders of one account, symbol and profile, brings over
// files from older layouts, and then loads the saved state. It runs at binding and again on each
// profile switch.
void ExchangeEngine::_bind_profile_scope(const ExchangeAccountRecord& account) {
  std::string profile = loose::trim(config_.get(keys::pure_ai_timeframe_profile));
  if (profile.empty()) profile = "short";
  const std::string symbol = this->symbol();
  const std::string account_key = exchange_account_key(account.account_id);
  const ScopePaths scope(root_, "exchange", symbol, account_key, profile);
  scope.ensure();
  const ScopePaths profileless(root_, "exchange", symbol, account_key);
  const fs::path log = scope.log_root();
  const fs::path data = scope.data_root();
  {
    std::lock_guard guard(state_mutex_);
    account_log_ = log;
  }
  // Older folders did not separate profiles, so their files may go to one profile only. The trees
  // are copied only when this profile obtains the claim; without it, several profiles could each
  // inherit the same open trade.
  const bool owns_profileless =
      claim_legacy_scope(root_, "exchange_profile_" + scope.symbol_key() + "_" + account_key, profile);
  if (owns_profileless) copy_legacy_tree_once(profileless.log_root(), log);
  for (const char* role : kRoleFolders) fs::create_directories(log / role);
  // Older files are in place before the journal reads the folder, so a copied open trade is loaded.
  if (owns_profileless) copy_legacy_tree_once(profileless.data_root(), data);
  // The oldest folder was named by the account alone, so its claim records symbol, account and
  // profile together.
  const bool owns_oldest = claim_legacy_scope(root_, "exchange_" + account.account_id,
                                              scope.symbol_key() + "|" + account_key + "|" + profile);
  if (owns_oldest && plain_component(account.account_id)) {
    copy_legacy_tree_once(log_root() / account.account_id, log);
    copy_legacy_tree_once(data_root() / account.account_id, data);
  }
  fs::create_directories(data);
  {
    // The journal object is made once and pointed at the new folders afterwards. Doing that under
    // journal_mutex_ keeps with_lifecycle() from writing halfway through the change.
    std::lock_guard journal(journal_mutex_);
    if (!lifecycle_) {
      lifecycle_ = std::make_unique<TradeLifecycleJournal>(data, log, LifecycleJournalEnvironment{&clock_, logger_, nullptr});
    } else {
      lifecycle_->rebind(data, log);
    }
  }
  // Built outside the state mutex, since these constructors receive paths and may take time, and
  // then put in place together with the data folder.
  auto focus = std::make_shared<IntradayFocus>(log, symbol, account.exchange, clock_, logger_);
  auto topics = std::make_shared<TopicMemory>(data / "ai3_topic_memory.json", &clock_);
  {
    std::lock_guard guard(state_mutex_);
    account_data_ = data;
    intraday_focus_ = focus;
    intraday_fallback_ = nullptr;
    last_feedback_used_.clear();
    topic_memory_ = topics;
  }
  // Comes last because the saved state is found through account_data_, which was set just above.
  _load();
}

// ---- Controls ----------------------------------------------------------------------------------------------

void ExchangeEngine::reconfigure() {
  // Asks the venue itself and not the cached lists, so a position opened since the last pass still
  // blocks the change. If one of those reads throws, the old binding and state remain untouched.
  std::lock_guard control(lock_);
  if (status().enabled) throw RuntimeError("交易所账户运行或有仓位挂单时不能切换");
  if (auto bound = binding(); bound && bound->api) {
    if (!bound->api->live_positions(bound->symbol).empty() || !bound->api->live_orders(bound->symbol).empty()) {
      throw RuntimeError("交易所账户运行或有仓位挂单时不能切换");
    }
  }
  clear_binding();
  {
    std::lock_guard guard(state_mutex_);
    state_ = ExchangeState{};
    extras_ = ExchangeRuntimeExtras{};
    last_daily_day_.clear();
    account_data_.clear();
    runtime_damaged_ = false;
  }
  // Unlike in start(), an error here goes to the caller, with the old state already cleared.
  _load_selected();
}

// Switches trading on after reading the rules, positions and orders afresh. All venue calls come
// before the first state change, so a failed read leaves the engine as it was.
void ExchangeEngine::enable() {
  std::lock_guard control(lock_);
  const auto bound = binding();
  if (!bound || !bound->api || !bound->executor) throw RuntimeError("请先在设置中选择并测试交易所账户和品种");
  // The cache is emptied first so the executor gets the venue's present tick and lot sizes and not
  // an earlier answer.
  bound->api->clear_rules_cache(bound->symbol);
  bound->executor->set_rules(bound->api->rules(bound->symbol));
  const std::vector<Json> positions = bound->api->live_positions(bound->symbol);
  const std::vector<Json> orders = bound->api->live_orders(bound->symbol);
  // The engine follows a single net position; two rows mean the account holds both directions at
  // once, which it cannot attribute.
  if (positions.size() > 1) throw RuntimeError("检测到多个方向持仓，要求单向单仓模式");
  const bool managed = _has_managed_trade_context();
  {
    std::lock_guard guard(state_mutex_);
    cached_positions_ = positions;
    cached_orders_ = orders;
    state_.safety_locked = false;
    state_.enabled = true;
    // The engine is switched on in each of these cases, and only the mode differs. A foreign
    // position is tested before orders, so an account with both waits for the position first.
    if (!positions.empty() && !managed) {
      state_.mode = "EXTERNAL_POSITION_WAIT";
      state_.message = "检测到非本软件管理的同品种持仓；不会平仓、改单或叠加仓位，持仓结束后自动恢复分析";
    } else if (!orders.empty() && state_.pending.is_null()) {
      state_.mode = "EXTERNAL_ORDER_WAIT";
      state_.message = "检测到非本软件管理或无法可靠归属的挂单；不会撤单或接管，挂单结束后自动恢复分析";
    } else {
      state_.mode = "ANALYZING";
      state_.message = "交易员模式 · 交易所已开启，立即分析";
    }
    // Zero lies in the past for an epoch time, so the next analysis is due at once.
    state_.next_analysis_at = 0.0;
  }
  _save();
}

void ExchangeEngine::disable() {
  std::lock_guard control(lock_);
  // Entries are stopped before the venue is asked, so they stay off even when the reads below
  // fail. Nothing is cancelled or closed by this method.
  set_state([](ExchangeState& s) { stop_new_entries(s); });
  std::vector<Json> positions;
  std::vector<Json> orders;
  // Stays true without a position, because the warning about a missing stop only makes sense for
  // an open one.
  bool protected_position = true;
  if (const auto bound = binding(); bound && bound->api) {
    positions = bound->api->live_positions(bound->symbol);
    orders = bound->api->live_orders(bound->symbol);
    // The status names server-side protection only while a stop stands on the venue (the
    // program's own or the user's).
    if (!positions.empty()) {
      protected_position = false;
      for (const Json& row : orders) {
        // A stop of any kind; a conditional take-profit alone is no stop (OKX rows with a stop
        // trigger read as STOP_MARKET).
        const std::string type = loose::upper_text(loose::member(row, "type"));
        // A substring test accepts "STOP", "STOP_MARKET" and "TRAILING_STOP_MARKET" alike, while
        // "TAKE_PROFIT_MARKET" does not contain the word. One matching order is enough.
        protected_position = protected_position || type.find("STOP") != std::string::npos;
      }
    }
  }
  {
    std::lock_guard guard(state_mutex_);
    cached_positions_ = positions;
    cached_orders_ = orders;
    state_.mode = !positions.empty() ? "MONITORING_POSITION" : !orders.empty() ? "MONITORING_ORDER" : "IDLE";
    state_.message = protected_position ? "智能交易已关闭：已有仓位和挂单保留，交易所服务器端止盈止损继续生效"
                                        : "智能交易已关闭：已有仓位和挂单保留；该持仓在交易所没有本程序的止损，请自行确认保护";
  }
  _save();
}

// Ends the program's own trade and clears its state. The order matters: note what was active,
// refresh the own share, refuse a foreign position, close at the venue, finish the journal entry,
// and only then reset the state and save.
Json ExchangeEngine::safe_close(bool disable_engine, std::optional<std::string> close_reason) {
  std::lock_guard control(lock_);
  const auto bound = binding();
  if (!bound || !bound->executor) throw RuntimeError("交易所执行器未初始化");
  bool cycle_active = false;
  bool stays_on = false;
  {
    std::lock_guard guard(state_mutex_);
    // Read before enabled is cleared two lines down; otherwise a safe exit would look as if no
    // cycle had been running. Clearing the flag ahead of the venue calls keeps the engine off even
    // when the close fails.
    cycle_active = state_.enabled || !state_.pending.is_null() || state_.position_opened_at.has_value();
    stays_on = state_.enabled && !disable_engine;
    if (disable_engine) state_.enabled = false;
  }
  // The own part as the venue shows it right now: a stop that fired since the last pass is an exit.
  std::vector<Json> positions;
  try {
    // The stamp is taken one millisecond back and before the request, so it never lies later than
    // the answer it describes.
    const double at = now() - 0.001;
    positions = bound->api->live_positions(bound->symbol);
    _refresh_own(positions, at, bound->api->live_orders(bound->symbol));
  } catch (const std::exception& error) {
    // A failed refresh is only logged, so the close still goes ahead on what was known before.
    logger_->warn("Exchange own part not read again before the close: {}", error.what());
  }
  // Without a trade of its own the position on the symbol is the user's: it is never closed.
  if (!_has_managed_trade_context() && !bound->api->live_positions(bound->symbol).empty()) {
    throw RuntimeError("检测到非本软件管理的同品种持仓；不会平仓、改单或叠加仓位，持仓结束后自动恢复分析");
  }
  // Two wordings of one cause: this sentence goes to the executor, and the short code below goes
  // to the journal. A reason given by the caller is used for both.
  const std::string executor_reason = close_reason ? *close_reason
                                      : disable_engine ? "用户请求安全退出"
                                                       : "AI或最长持仓规则结束本笔交易";
  // An incomplete submission whose rollback failed is closed as that rollback would have.
  const bool rollback_owed = loose::truthy(loose::member(own_protection(), "close_owed"));
  // If the close throws, the lines below do not run, so the pending plan and the opening time
  // survive and the trade is still tracked for another try.
  Json result =
      rollback_owed ? close_sent_layers(executor_reason) : bound->executor->close_all(executor_reason, cycle_active);
  const std::string lifecycle_reason = close_reason ? *close_reason
                                       : disable_engine ? "manual_safe_close"
                                                        : "ai_or_max_holding_close";
  // Called before the state is reset, while the pending plan and opening time are still there.
  const auto finished = _finish_lifecycle(lifecycle_reason);
  {
    std::lock_guard guard(state_mutex_);
    state_.pending = nullptr;
    state_.scalp_trigger = nullptr;
    state_.position_opened_at.reset();
    state_.next_analysis_at = 0.0;
    if (stays_on) {
      state_.mode = "ANALYZING";
      state_.message = "本笔交易已结束，智能交易保持开启，立即准备下一轮分析";
    } else {
      state_.mode = "IDLE";
      state_.message = "交易所仓位与挂单已清理，智能交易已人工关闭";
    }
    // The close found nothing of the program's to send for (the side flipped): say so.
    if (const std::string note = loose::text(loose::member(result, "message")); !note.empty()) {
      state_.message = note + "；" + state_.message;
    }
  }
  _log("orders", Json{{"event", "safe_close"},
                      {"disable_engine", disable_engine},
                      {"result", result},
                      {"lifecycle", finished ? *finished : Json(nullptr)}});
  _save();
  // A review follows only when the journal really finished a trade and the engine was not asked to
  // switch off.
  if (finished && !disable_engine) {
    _review_async(Json{{"source", bound->api->name()}, {"symbol", bound->symbol}, {"event", "position_finished"}});
  }
  return result;
}

// Checks the connection by reading balance, positions and orders. The cached copies change only
// after all three have succeeded, and it uses the ordinary reads, not the live ones the controls
// rely on.
ExchangeBalance ExchangeEngine::connect() {
  const auto bound = binding();
  if (!bound || !bound->api) throw RuntimeError("请先配置交易所账户");
  const ExchangeBalance balance = bound->api->balance(bound->settlement_currency);
  const std::vector<Json> positions = bound->api->positions(bound->symbol);
  const std::vector<Json> orders = bound->api->orders(bound->symbol);
  std::lock_guard guard(state_mutex_);
  cached_balance_ = balance_json(balance);
  cached_positions_ = positions;
  cached_orders_ = orders;
  state_.message = "交易所API连接成功：" + bound->symbol + " / " + bound->settlement_currency;
  return balance;
}

// The sequence is signal, wake, join the loop, join the helpers, then stop the distiller.
// Repeating it is harmless for the threads here, since joined threads are no longer joinable and
// the helper list is empty.
void ExchangeEngine::stop() {
  // The stop first: nothing the threads would send from here on leaves, and their requests end.
  stop_source_.request_stop();
  running_ = false;
  {
    // An empty critical section on purpose. Without it, the flag could change just after pause()
    // has tested it and before it sleeps, and the notification would be lost until the full pause
    // had passed.
    std::lock_guard wait(wake_mutex_);
  }
  wake_.notify_all();
  if (loop_thread_.joinable() && loop_thread_.get_id() != std::this_thread::get_id()) {
    std::unique_lock wait(wake_mutex_);
    // The two seconds only decide whether the delay is logged; the join below waits for as long as
    // the loop needs.
    if (!wake_.wait_for(wait, std::chrono::seconds(2), [this] { return loop_done_; })) {
      logger_->warn("Exchange engine loop still ending 2 s after the stop; its requests are cut off, waiting for it");
    }
    // Released before the join, because the loop thread takes this mutex to set loop_done_ and
    // could not finish while it is held here.
    wait.unlock();
    loop_thread_.join();
  }
  join_threads();
  if (distiller_) distiller_->stop();
}

// The stop is tested on both sides of the request, as it may arrive while the model is answering.
// A late answer raises RequestStoppedError, so the caller cannot turn it into an order.
Json ExchangeEngine::_ask_ai(std::string_view prompt, const Json& input, double timeout_seconds, std::string_view role) {
  throw_if_request_stopped("exchange engine stopped before the AI request");
  Json answer = ai_->request(prompt, input, timeout_seconds, role);
  if (stop_source_.stop_requested()) {
    logger_->warn("Exchange engine {} answer arrived after the stop; dropped, nothing is acted on", role);
    throw RequestStoppedError("exchange " + std::string(role) + " answer after the stop");
  }
  return answer;
}

void ExchangeEngine::set_analysis_only(bool enabled) {
  config_.set(keys::analysis_only, enabled);
  set_state([&](ExchangeState& s) {
    // A waiting trigger is dropped on entering analysis-only mode, so it is not left over to act
    // on.
    if (enabled) s.scalp_trigger = nullptr;
    s.next_analysis_at = 0.0;
  });
  _save();
}

// Refuses while anything is open or pending, then starts the new profile with its own folders and
// saved state. Only the on/off switch is carried over.
void ExchangeEngine::switch_timeframe_profile(const std::string& profile) {
  std::lock_guard control(lock_);
  const auto bound = binding();
  std::vector<Json> positions;
  std::vector<Json> orders;
  if (bound && bound->api) {
    positions = bound->api->live_positions(bound->symbol);
    orders = bound->api->live_orders(bound->symbol);
  }
  const ExchangeState before = status();
  if (!positions.empty() || !orders.empty() || !before.pending.is_null()) {
    throw RuntimeError("交易所仍有持仓或挂单，请先结束该笔交易再切换时间框架");
  }
  // Written before the setting changes, so the old profile's folder keeps its last state for a
  // later return.
  _save();
  config_.set(keys::pure_ai_timeframe_profile, profile);
  std::optional<ExchangeAccountRecord> account;
  if (bound) account = accounts_.get(bound->account_id, true);
  {
    std::lock_guard guard(state_mutex_);
    state_ = ExchangeState{};
    state_.enabled = before.enabled;
    extras_.entry_times.clear();
    last_daily_day_.clear();
    runtime_damaged_ = false;
  }
  // Loads the new profile's saved state over the one just reset, which is why enabled is set once
  // more below; the saved file could hold another value.
  if (account) _bind_profile_scope(*account);
  // Fetched before the mutex is taken, because _profile() goes through symbol(), which locks
  // state_mutex_ itself.
  const std::string name = loose::text(_profile()["name"]);
  {
    std::lock_guard guard(state_mutex_);
    state_.enabled = before.enabled;
    clear_for_profile_switch(state_, name);
  }
  _save();
}

void ExchangeEngine::apply_frequency_change() {
  std::lock_guard control(lock_);
  {
    std::lock_guard guard(state_mutex_);
    // When the change does not apply to the present state, the method ends here with nothing
    // altered or saved.
    if (!frequency_change_applies(state_, !cached_positions_.empty())) return;
  }
  // Read outside set_state() for the same locking reason as the profile name in a profile switch.
  const std::string label = loose::text(loose::member(_profile()["trade_frequency"], "label"));
  set_state([&](ExchangeState& s) { restart_for_frequency(s, label); });
  _save();
}

void ExchangeEngine::reschedule_analysis() {
  std::lock_guard control(lock_);
  set_state([](ExchangeState& s) { schedule_analysis_now(s); });
  _save();
}

// Forgets the plans, answers and alerts but leaves enabled as it is, so an engine that was on
// stays on and analyses afresh. The trade journal and the files on disk other than the saved
// runtime state are not touched here.
void ExchangeEngine::reset_ai_memory() {
  std::lock_guard control(lock_);
  {
    std::lock_guard guard(state_mutex_);
    state_.last_plan = nullptr;
    state_.pending = nullptr;
    state_.last_ai = Json::object();
    state_.last_ai_times = Json::object();
    state_.price_alert = nullptr;
    state_.next_analysis_at = 0.0;
    state_.mode = "IDLE";
    state_.message = "AI经验已重置，等待从当前市场重新分析";
    extras_.entry_times.clear();
    intraday_fallback_ = nullptr;
  }
  _save();
}

bool ExchangeEngine::save_state() {
  try {
    _save();
    return true;
  } catch (const std::exception& error) {
    logger_->warn("Exchange runtime save failed: {}", error.what());
    return false;
  }
}

// ---- The common engine surface ----------------------------------------------------------------------------

EngineState ExchangeEngine::engine_state() const {
  // status() and binding() each lock state_mutex_, so both are called before the guard further
  // down.
  const ExchangeState state = status();
  const auto bound = binding();
  Json attributes = Json::object();
  attributes["symbol"] = bound ? bound->symbol : std::string();
  attributes["account_id"] = bound ? bound->account_id : std::string();
  attributes["settlement_currency"] = bound ? bound->settlement_currency : std::string("USDT");
  attributes["rules"] = bound && bound->executor ? rules_json(bound->executor->rules()) : Json(nullptr);
  // Means that a client and an executor exist, not that the venue has answered a request.
  attributes["connected"] = bound && bound->api && bound->executor;
  {
    std::lock_guard guard(state_mutex_);
    attributes["cached_positions"] = cached_positions_;
    attributes["cached_orders"] = cached_orders_;
    attributes["cached_balance"] = cached_balance_;
    attributes["log_root"] = account_log_ ? Json(account_log_->string()) : Json(nullptr);
    attributes["data_root"] = account_data_.empty() ? Json(nullptr) : Json(account_data_.string());
  }
  EngineState out;
  out.mode = state.mode;
  out.message = state.message;
  out.enabled = state.enabled;
  out.record = state.to_json();
  out.attributes = attributes;
  return out;
}

bool ExchangeEngine::is_enabled() const { return status().enabled; }

// Clears the flag in memory only: no venue call, no save and no wait for the control lock, so it
// returns quickly even while a close is running.
void ExchangeEngine::switch_off() {
  set_state([](ExchangeState& s) { s.enabled = false; });
}

Json ExchangeEngine::safe_exit(const SafeExitRequest& /*request*/) { return safe_close(); }

Json ExchangeEngine::open_venue() { return balance_json(connect()); }

Json ExchangeEngine::display_status(const std::optional<AccountState>& /*snapshot*/) {
  const ExchangeState state = status();
  return Json{{"mode", state.mode}, {"message", state.message}};
}

// No value means that nothing is bound, while two zeros mean the venue reports neither positions
// nor orders. A failed read throws, so it cannot be mistaken for an empty account.
std::optional<OwnedActivity> ExchangeEngine::exchange_activity() {
  const auto bound = binding();
  if (!bound || !bound->api) return std::nullopt;
  OwnedActivity activity;
  activity.positions = static_cast<std::int64_t>(bound->api->live_positions(bound->symbol).size());
  activity.orders = static_cast<std::int64_t>(bound->api->live_orders(bound->symbol).size());
  return activity;
}

// Takes state_mutex_ through symbol(), so it must not be called with that mutex held.
Json ExchangeEngine::_profile() const { return detail::_profile(config_, symbol()).to_json(); }

}  // namespace brightloom

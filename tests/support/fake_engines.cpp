/*
 * Simulates trading engines for tests by keeping each engine's state in a JSON record and
 * scripting what its operations do. An operation normally goes through enter, which logs the call,
 * then applies a scripted hold, action and failure in that order; only then does the operation
 * change the record or settings and return a scripted answer or its default. Subclasses supply
 * their starting record and override hooks that the base runs with its lock held. The exchange
 * engines read small fake clients, and the hybrid engine passes stops and exits on to two
 * executors. A final set wires all engines to shared or separate settings.
 */
#include "support/fake_engines.h"

#include <atomic>
#include <utility>

#include "brightloom/base/errors.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/exchange/exchange_api.h"
#include "support/temp_dir.h"

namespace brightloom::testing {

namespace {
// Shared by all engines, so calls on different engines can be put in order by number. Numbers
// start at 1, which leaves 0 free to mean that no stop was requested.
std::atomic<std::uint64_t> call_sequence{0};

Json safe_exit_arguments(const SafeExitRequest& request) {
  return Json{{"reason", request.reason}, {"adaptive", request.adaptive}, {"immediate", request.immediate}};
}

// The martingale controllers record the request and let their later refresh steps carry it out.
void enter_waiting_exit(Json& record, const SafeExitRequest& request) {
  // The enable key is left as it was, unlike in the default safe exit, so the engine still reads
  // as enabled while it waits.
  record["mode"] = "WAITING_EXIT";
  record["safe_exit_request"] = safe_exit_arguments(request);
}
}  // namespace

// ---- CallGate ---------------------------------------------------------------------------------------

void CallGate::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

bool CallGate::wait_entered(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate also covers a call that arrived before this wait began. The result is false if
  // the limit runs out first.
  return changed_.wait_for(lock, limit, [this] { return entered_; });
}

bool CallGate::entered() const {
  std::lock_guard lock(mutex_);
  return entered_;
}

// Marks the call as arrived before blocking, so wait_entered can return while the call is still
// held. If release came first, the wait ends at once. There is no time limit: a gate that is not
// released blocks the calling thread for good.
void CallGate::pass() {
  std::unique_lock lock(mutex_);
  entered_ = true;
  // Both sides wait on the same condition variable, so notify_all is used; waking just one waiter
  // could pick the wrong one.
  changed_.notify_all();
  changed_.wait(lock, [this] { return released_; });
}

// ---- FakeEngine -------------------------------------------------------------------------------------

FakeEngine::FakeEngine(std::string kind, Config& settings, std::string enable_key, Json initial_state)
    : kind_(std::move(kind)), settings_(settings), enable_key_(std::move(enable_key)) {
  record_ = Json::object();
  record_[enable_key_] = false;
  record_["mode"] = "IDLE";
  record_["message"] = "";
  // Applied last, so a subclass's starting values override the defaults above, such as its own
  // message.
  for (auto& [key, value] : initial_state.items()) record_[key] = value;
}

// Merges by key: fields not named keep their values. It bypasses enter, so a test can set up state
// without adding to the call log or using up a scripted failure.
void FakeEngine::set_state(const Json& fields) {
  std::lock_guard lock(mutex_);
  for (auto& [key, value] : fields.items()) record_[key] = value;
}

Json FakeEngine::record() const {
  std::lock_guard lock(mutex_);
  return record_;
}

std::string FakeEngine::mode() const { return loose::text(loose::member(record(), "mode")); }

std::string FakeEngine::message() const { return loose::text(loose::member(record(), "message")); }

void FakeEngine::set_enabled(bool on) { set_state(Json{{enable_key_, on}}); }

// Kept apart from the record: these values show up in engine_state, not in record().
void FakeEngine::set_attributes(const Json& fields) {
  std::lock_guard lock(mutex_);
  for (auto& [key, value] : fields.items()) attributes_[key] = value;
}

// Each queued message fails one call, oldest first. Two messages for "enable" make the next two
// enable calls throw, and the third goes through unless a permanent failure is set.
FakeEngine& FakeEngine::fail(const std::string& operation, std::string message) {
  std::lock_guard lock(mutex_);
  failures_[operation].push_back(std::move(message));
  return *this;
}

FakeEngine& FakeEngine::fail_always(const std::string& operation, std::string message) {
  std::lock_guard lock(mutex_);
  permanent_failures_[operation] = std::move(message);
  return *this;
}

// Holds, actions and scripted answers stay in place; only failures are dropped.
FakeEngine& FakeEngine::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
  permanent_failures_.clear();
  return *this;
}

// Unlike a queued failure, an answer is not used up: it is returned until another replaces it. It
// affects only operations that look it up through answer_or, and does not stop their changes to
// the record.
FakeEngine& FakeEngine::answer(const std::string& operation, Json result) {
  std::lock_guard lock(mutex_);
  answers_[operation] = std::move(result);
  return *this;
}

// Holds one future call of the operation; several holds apply to successive calls in order. The
// gate is shared with the queue, so it stays alive for the caller after enter removes it. The
// caller has to release it to let the held call finish.
std::shared_ptr<CallGate> FakeEngine::hold(const std::string& operation) {
  auto gate = std::make_shared<CallGate>();
  std::lock_guard lock(mutex_);
  gates_[operation].push_back(gate);
  return gate;
}

// The action runs once, inside a later call of the operation, on the thread making that call.
FakeEngine& FakeEngine::then(const std::string& operation, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  actions_[operation].push_back(std::move(action));
  return *this;
}

std::vector<EngineCall> FakeEngine::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeEngine::operations() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& call : calls_) names.push_back(call.operation);
  return names;
}

std::size_t FakeEngine::count(std::string_view operation) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& call : calls_) n += call.operation == operation ? 1 : 0;
  return n;
}

std::optional<EngineCall> FakeEngine::last_call(std::string_view operation) const {
  std::lock_guard lock(mutex_);
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
    if (it->operation == operation) return *it;
  }
  return std::nullopt;
}

// Sequence numbers keep rising, so calls made afterwards still compare correctly with those of
// other engines.
void FakeEngine::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// Common entry of the scripted operations. The lock is taken three times in short blocks rather
// than once, because the hold and the action must run without it: otherwise a test could not read
// the record during a held call.
void FakeEngine::enter(const std::string& operation, Json arguments) {
  std::shared_ptr<CallGate> gate;
  std::optional<std::string> failure;
  {
    std::lock_guard lock(mutex_);
    // Logged before the hold and the failure, so a call that is blocked or about to throw is
    // already visible in calls().
    calls_.push_back({operation, std::move(arguments), std::this_thread::get_id(), ++call_sequence});
    if (auto it = gates_.find(operation); it != gates_.end() && !it->second.empty()) {
      gate = it->second.front();
      it->second.pop_front();
    }
  }
  // Held calls wait outside the lock, as a slow bridge or exchange call would.
  if (gate) gate->pass();
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    if (auto it = actions_.find(operation); it != actions_.end() && !it->second.empty()) {
      action = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  // Runs unlocked, after the hold is released and before the operation changes anything, so it can
  // stage an event that lands in the middle of a call.
  if (action) action();
  {
    std::lock_guard lock(mutex_);
    // Looked up after the action, so an action can script a failure for the very call it runs in.
    // A queued failure wins over a permanent one, which applies once the queue is empty.
    if (auto it = failures_.find(operation); it != failures_.end() && !it->second.empty()) {
      failure = it->second.front();
      it->second.pop_front();
    } else if (auto permanent = permanent_failures_.find(operation); permanent != permanent_failures_.end()) {
      failure = permanent->second;
    }
  }
  // Thrown before the caller touches the record, so a failed operation generally leaves the state
  // as it was.
  if (failure) throw RuntimeError(*failure);
}

// Takes the lock itself, yet hooks such as on_safe_exit call it while the base already holds it,
// so mutex_ has to allow the same thread to lock it again.
Json FakeEngine::answer_or(const std::string& operation, Json fallback) const {
  std::lock_guard lock(mutex_);
  if (auto it = answers_.find(operation); it != answers_.end()) return it->second;
  return fallback;
}

// Shortcut for operations outside the common interface: log and script the call, then return the
// scripted answer or the fallback. Callers make their own state changes afterwards, so a scripted
// failure skips those too.
Json FakeEngine::extra(const std::string& operation, Json arguments, Json fallback) {
  enter(operation, std::move(arguments));
  return answer_or(operation, std::move(fallback));
}

EngineState FakeEngine::engine_state() const {
  std::lock_guard lock(mutex_);
  return engine_state_from_record(record_, enable_key_, attributes_);
}

bool FakeEngine::is_enabled() const {
  std::lock_guard lock(mutex_);
  return loose::truthy(loose::member(record_, enable_key_));
}

void FakeEngine::enable() {
  enter("enable");
  // Taken after enter, which may block on a gate, and held through the hook so readers don't see a
  // half-updated record.
  std::lock_guard lock(mutex_);
  on_enable(record_);
}

void FakeEngine::disable() {
  enter("disable");
  std::lock_guard lock(mutex_);
  on_disable(record_);
}

// Clears the switch alone; mode and message keep their values, whereas disable also runs the hook
// that resets them.
void FakeEngine::switch_off() {
  enter("switch_off");
  std::lock_guard lock(mutex_);
  record_[enable_key_] = false;
}

void FakeEngine::set_analysis_only(bool on) {
  enter("set_analysis_only", on);
  // Goes to the settings rather than the record, and is not reached if the call was scripted to
  // fail.
  settings_.set(keys::analysis_only, on);
}

Json FakeEngine::safe_exit(const SafeExitRequest& request) {
  enter("safe_exit", safe_exit_arguments(request));
  std::lock_guard lock(mutex_);
  return on_safe_exit(record_, request);
}

// Takes no trading step: the state changes only if the test scripts an action or sets fields
// itself.
EngineState FakeEngine::refresh_step() {
  enter("refresh_step");
  return engine_state();
}

Json FakeEngine::open_venue() {
  enter("open_venue");
  return on_open_venue();
}

// Does not go through enter, so it is missing from calls() and cannot be held or made to fail,
// which would break noexcept.
void FakeEngine::request_stop() noexcept {
  stop_source_.request_stop();
  std::uint64_t unset = 0;
  // Stores a number only while the field is still 0, so repeated requests keep the position of the
  // first. If the counter stands at 7, the first request stores 8; a second one advances the
  // counter but leaves 8 in place.
  stop_requested_at_.compare_exchange_strong(unset, ++call_sequence);
}

void FakeEngine::stop() {
  enter("stop");
  std::lock_guard lock(mutex_);
  on_stop(record_);
}

Json FakeEngine::display_status(const std::optional<AccountState>& snapshot) {
  // A missing snapshot is logged as null, so a test can tell it from a supplied account.
  enter("display_status", snapshot ? account_state_to_json(*snapshot) : Json(nullptr));
  std::lock_guard lock(mutex_);
  return answer_or("display_status", Json{{"mode", record_["mode"]}, {"message", record_["message"]}});
}

void FakeEngine::on_enable(Json& record) {
  record[enable_key_] = true;
  record["mode"] = "ANALYZING";
  record["message"] = "智能交易已开启，正在分析";
  record["next_analysis_at"] = 0;
}

void FakeEngine::on_disable(Json& record) {
  record[enable_key_] = false;
  record["mode"] = "IDLE";
  record["message"] = "智能交易已关闭";
}

// Switches off at once, as if nothing were left to close. The martingale engines override this to
// stay in a waiting state instead.
Json FakeEngine::on_safe_exit(Json& record, const SafeExitRequest&) {
  record[enable_key_] = false;
  record["mode"] = "IDLE";
  return answer_or("safe_exit", Json{{"success", true}});
}

Json FakeEngine::on_open_venue() { return answer_or("open_venue", nullptr); }

void FakeEngine::on_stop(Json&) {}

// ---- The MT5 martingale controller ---------------------------------------------------------------------

FakeMartingaleController::FakeMartingaleController(Config& settings, Mt5Bridge& bridge)
    : FakeEngine("martingale", settings, "smart_enabled",
                 Json{{"mode", "IDLE"}, {"message", "马丁模式未启动"}, {"mt5_open", false}, {"account", nullptr},
                      {"latest_decision", nullptr}, {"trading_until", 0}, {"next_analysis_at", 0},
                      {"analysis_busy", false}, {"large_trend_probability", 0}, {"large_trend_rising_count", 0},
                      {"martingale_plan", nullptr}}),
      bridge_(bridge) {}

Json FakeMartingaleController::on_safe_exit(Json& record, const SafeExitRequest& request) {
  enter_waiting_exit(record, request);
  // The default answer is null rather than a success object, since the exit has only been
  // requested at this point.
  return answer_or("safe_exit", nullptr);
}

void FakeMartingaleController::set_ai4_enabled(bool on) {
  extra("set_ai4_enabled", on, nullptr);
  // Set after extra returns, so a scripted failure leaves the setting unchanged.
  settings().set(keys::ai4_enabled, on);
}

void FakeMartingaleController::_activate_scope(const AccountState& account) {
  extra("_activate_scope", account_state_to_json(account), nullptr);
}

bool FakeMartingaleController::_in_trading_session() {
  // Open by default. Scripting an answer of false closes the session for every later call until
  // the answer is replaced.
  return loose::truthy(extra("_in_trading_session", nullptr, true));
}

bool FakeMartingaleController::_claim_filter_ai3_review() {
  return loose::truthy(extra("_claim_filter_ai3_review", nullptr, true));
}

void FakeMartingaleController::reset_ai_memory() {
  extra("reset_ai_memory", nullptr, nullptr);
  // The enable switch is not touched, so an engine that was on stays on with mode IDLE and its
  // next analysis due at 0.
  set_state(Json{{"latest_decision", nullptr}, {"mode", "IDLE"}, {"next_analysis_at", 0}});
}

bool FakeMartingaleController::save_state() { return loose::truthy(extra("save_state", nullptr, true)); }

// ---- The MT5 trader ------------------------------------------------------------------------------------

FakeTraderEngine::FakeTraderEngine(Config& settings, Mt5Bridge& bridge)
    : FakeEngine("pure_ai", settings, "enabled",
                 Json{{"mode", "IDLE"}, {"message", "交易员模式未启动"}, {"next_analysis_at", 0}, {"last_plan", nullptr},
                      {"last_ai", Json::object()}, {"last_ai_times", Json::object()}, {"pending", nullptr},
                      {"position_opened_at", nullptr}, {"price_alert", nullptr}, {"safety_locked", false}}),
      bridge_(bridge) {}

void FakeTraderEngine::switch_timeframe_profile(const std::string& profile) {
  extra("switch_timeframe_profile", profile, nullptr);
  settings().set(keys::pure_ai_timeframe_profile, profile);
}

void FakeTraderEngine::apply_frequency_change() { extra("apply_frequency_change", nullptr, nullptr); }

void FakeTraderEngine::_activate_scope(const AccountState& account) {
  extra("_activate_scope", account_state_to_json(account), nullptr);
}

bool FakeTraderEngine::_in_trading_session() { return loose::truthy(extra("_in_trading_session", nullptr, true)); }

void FakeTraderEngine::_adopt_broker_symbol(const std::string& symbol) {
  extra("_adopt_broker_symbol", symbol, nullptr);
  // The adopted symbol is written to this engine's settings, where anything sharing that Config
  // sees it.
  settings().set(keys::trading_symbol, symbol);
}

void FakeTraderEngine::clear_display_history() {
  extra("clear_display_history", nullptr, nullptr);
  set_state(Json{{"last_plan", nullptr}, {"last_ai", Json::object()}, {"last_ai_times", Json::object()}});
}

void FakeTraderEngine::reschedule_analysis() {
  extra("reschedule_analysis", nullptr, nullptr);
  set_state(Json{{"next_analysis_at", 0}});
  // A disabled engine keeps its mode; only an enabled one moves to ANALYZING.
  if (is_enabled()) set_state(Json{{"mode", "ANALYZING"}});
}

void FakeTraderEngine::reset_retry_state() {
  extra("reset_retry_state", nullptr, nullptr);
  set_state(Json{{"pending", nullptr}, {"position_opened_at", nullptr}, {"price_alert", nullptr},
                 {"next_analysis_at", 0}});
  // A safety lock survives the reset: while it is set, mode stays as it was. Otherwise mode
  // follows the switch, ANALYZING when enabled and IDLE when not.
  if (!loose::truthy(loose::member(record(), "safety_locked"))) {
    set_state(Json{{"mode", is_enabled() ? "ANALYZING" : "IDLE"}});
  }
}

void FakeTraderEngine::reset_ai_memory() {
  extra("reset_ai_memory", nullptr, nullptr);
  // Unlike reset_retry_state, this goes to IDLE whatever the switch or the safety lock says, and
  // leaves position_opened_at and price_alert alone.
  set_state(Json{{"last_plan", nullptr}, {"last_ai", Json::object()}, {"last_ai_times", Json::object()},
                 {"pending", nullptr}, {"next_analysis_at", 0}, {"mode", "IDLE"}});
}

bool FakeTraderEngine::save_state() { return loose::truthy(extra("save_state", nullptr, true)); }

// ---- The exchange trader -------------------------------------------------------------------------------

void FakeExchangeClient::set_connected(bool on) {
  std::lock_guard lock(mutex_);
  connected_ = on;
}

bool FakeExchangeClient::connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

void FakeExchangeClient::set_positions(Json rows) {
  std::lock_guard lock(mutex_);
  positions_ = std::move(rows);
}

void FakeExchangeClient::set_orders(Json rows) {
  std::lock_guard lock(mutex_);
  orders_ = std::move(rows);
}

void FakeExchangeClient::fail_reads(std::string message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

// Expects the caller to hold mutex_. The read is counted before the failure is raised, so reads()
// includes failed attempts. Scripted failure lasts until the message is set back to empty.
void FakeExchangeClient::check() const {
  ++reads_;
  if (!failure_.empty()) throw ExchangeAPIError(failure_, "binance");
}

Json FakeExchangeClient::positions() const {
  std::lock_guard lock(mutex_);
  check();
  return positions_;
}

Json FakeExchangeClient::orders() const {
  std::lock_guard lock(mutex_);
  check();
  return orders_;
}

std::size_t FakeExchangeClient::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

FakeExchangeTrader::FakeExchangeTrader(Config& settings)
    : FakeEngine("exchange", settings, "enabled",
                 Json{{"mode", "IDLE"}, {"message", "交易所模式未启动"}, {"next_analysis_at", 0},
                      {"last_result_message", ""}, {"last_plan", nullptr}, {"last_ai", Json::object()},
                      {"last_ai_times", Json::object()}, {"pending", nullptr}, {"position_opened_at", nullptr},
                      {"safety_locked", false}, {"price_alert", nullptr}, {"scalp_trigger", nullptr}}) {}

std::optional<OwnedActivity> FakeExchangeTrader::exchange_activity() {
  enter("exchange_activity");
  // No connection gives no value, which differs from a connected account with zero positions and
  // zero orders. With two position rows and one order row the result is 2 and 1. A scripted read
  // failure passes through to the caller.
  if (!client_.connected()) return std::nullopt;
  return OwnedActivity{static_cast<std::int64_t>(client_.positions().size()),
                       static_cast<std::int64_t>(client_.orders().size())};
}

void FakeExchangeTrader::switch_timeframe_profile(const std::string& profile) {
  extra("switch_timeframe_profile", profile, nullptr);
  settings().set(keys::pure_ai_timeframe_profile, profile);
}

void FakeExchangeTrader::apply_frequency_change() { extra("apply_frequency_change", nullptr, nullptr); }

void FakeExchangeTrader::reconfigure(const Config*) { extra("reconfigure", nullptr, nullptr); }

std::filesystem::path FakeExchangeTrader::curve_path(const std::string& currency) {
  // The scripted answer is taken as text, and the default is a relative file name that ignores the
  // currency.
  return loose::text(extra("curve_path", currency, "account_curve.csv"));
}

Json FakeExchangeTrader::_profile() {
  // The fallback is built from the current setting, so it follows switch_timeframe_profile without
  // any scripting.
  return extra("_profile", nullptr, Json{{"key", settings().get(keys::pure_ai_timeframe_profile)}});
}

void FakeExchangeTrader::start_demo_smoke_test() { extra("start_demo_smoke_test", nullptr, nullptr); }

bool FakeExchangeTrader::_in_trading_session() { return loose::truthy(extra("_in_trading_session", nullptr, true)); }

bool FakeExchangeTrader::save_state() { return loose::truthy(extra("save_state", nullptr, true)); }

void FakeExchangeTrader::reschedule_analysis() {
  extra("reschedule_analysis", nullptr, nullptr);
  set_state(Json{{"next_analysis_at", 0}});
  if (is_enabled()) set_state(Json{{"mode", "ANALYZING"}});
}

void FakeExchangeTrader::disable() {
  // Done before the base call, so the engine reads as disabled while that call is held, and stays
  // disabled if it throws.
  set_state(Json{{"enabled", false}, {"scalp_trigger", nullptr}});
  FakeEngine::disable();
}

void FakeExchangeTrader::on_disable(Json& record) {
  // The results are dropped; the reads matter because they are counted and can throw. On a
  // scripted read failure, mode and message keep their old values although the switch is already
  // off.
  client_.positions();
  client_.orders();
  record["mode"] = "IDLE";
  record["message"] = "智能交易已关闭：已有仓位和挂单保留，交易所服务器端止盈止损继续生效";
}

Json FakeExchangeTrader::on_open_venue() {
  // Checked before the scripted answer, so an answer for open_venue has no effect until the client
  // is connected.
  if (!client_.connected()) throw RuntimeError("请先配置交易所账户");
  return answer_or("open_venue", Json{{"balance", 1000.0}, {"equity", 1000.0}, {"currency", "USDT"}});
}

// ---- The exchange martingale controller ------------------------------------------------------------------

FakeExchangeBridge::FakeExchangeBridge() { set_activity(0, 0); }

void FakeExchangeBridge::set_present(bool on) {
  std::lock_guard lock(mutex_);
  present_ = on;
}

bool FakeExchangeBridge::present() const {
  std::lock_guard lock(mutex_);
  return present_;
}

void FakeExchangeBridge::set_account(AccountState account) {
  std::lock_guard lock(mutex_);
  account_ = std::move(account);
}

// Builds a whole new account, so it replaces anything given earlier through set_account, not just
// the two counts.
void FakeExchangeBridge::set_activity(std::int64_t positions, std::int64_t orders, bool online) {
  AccountState account;
  account.online = online;
  account.login = "exchange-account";
  account.server = "binance";
  account.currency = "USDT";
  account.positions = positions;
  account.orders = orders;
  set_account(std::move(account));
}

void FakeExchangeBridge::fail_reads(std::string message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

// Counts the attempt first, so failed reads are included. It does not look at present_; the engine
// checks that before calling.
AccountState FakeExchangeBridge::read_fresh_state() const {
  std::lock_guard lock(mutex_);
  ++reads_;
  if (!failure_.empty()) throw ExchangeAPIError(failure_, "binance");
  return account_;
}

std::size_t FakeExchangeBridge::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

FakeExchangeMartingale::FakeExchangeMartingale(Config& settings)
    : FakeEngine("martingale_exchange", settings, "smart_enabled",
                 Json{{"mode", "IDLE"}, {"message", "交易所马丁未启动"}, {"mt5_open", false}, {"account", nullptr},
                      {"latest_decision", nullptr}, {"next_analysis_at", 0}, {"analysis_busy", false},
                      {"martingale_plan", nullptr}}) {}

std::optional<AccountState> FakeExchangeMartingale::read_exchange_fresh_state() {
  enter("read_exchange_fresh_state");
  // No bridge gives no value and no read is counted. A bridge whose account is offline still
  // returns a state, with online false.
  if (!exchange_bridge_.present()) return std::nullopt;
  return exchange_bridge_.read_fresh_state();
}

void FakeExchangeMartingale::reconfigure(const Config*) { extra("reconfigure", nullptr, nullptr); }

void FakeExchangeMartingale::_activate_scope(const AccountState& account) {
  extra("_activate_scope", account_state_to_json(account), nullptr);
}

bool FakeExchangeMartingale::_in_trading_session() {
  return loose::truthy(extra("_in_trading_session", nullptr, true));
}

bool FakeExchangeMartingale::save_state() { return loose::truthy(extra("save_state", nullptr, true)); }

Json FakeExchangeMartingale::on_safe_exit(Json& record, const SafeExitRequest& request) {
  enter_waiting_exit(record, request);
  return answer_or("safe_exit", nullptr);
}

Json FakeExchangeMartingale::on_open_venue() {
  std::lock_guard lock(mutex_);
  // Opening the venue is what makes the bridge present, so later fresh-state reads return an
  // account. A scripted failure of open_venue happens earlier and leaves the bridge as it was.
  exchange_bridge_.set_present(true);
  return answer_or("open_venue", nullptr);
}

// Only the switch is cleared; mode stays, so a WAITING_EXIT state is still visible after a stop.
void FakeExchangeMartingale::on_stop(Json& record) { record["smart_enabled"] = false; }

// ---- The hybrid engine ----------------------------------------------------------------------------------

FakeHybridEngine::FakeHybridEngine(Config& settings, Mt5Bridge& bridge, TradingEngine* martingale_executor,
                                   TradingEngine* trader_executor)
    : FakeEngine("hybrid", settings, "enabled",
                 Json{{"mode", "IDLE"}, {"message", "混合模式未启动"}, {"next_analysis_at", 0},
                      {"analysis_only", martingale_executor == nullptr || trader_executor == nullptr},
                      {"last_result", nullptr},
                      {"runtime", Json{{"regime", ""}, {"execution", ""}, {"strategy_state", Json::object()}}}}),
      bridge_(bridge),
      martingale_executor_(martingale_executor),
      trader_executor_(trader_executor) {}

// A value set by the test wins; otherwise both executors must be present. With one executor
// missing, the result is false unless overridden.
bool FakeHybridEngine::execution_available() const {
  std::lock_guard lock(mutex_);
  if (execution_available_) return *execution_available_;
  return martingale_executor_ != nullptr && trader_executor_ != nullptr;
}

void FakeHybridEngine::set_execution_available(bool on) {
  std::lock_guard lock(mutex_);
  execution_available_ = on;
}

bool FakeHybridEngine::_in_trading_session() { return loose::truthy(extra("_in_trading_session", nullptr, true)); }

void FakeHybridEngine::reset_ai_memory() {
  extra("reset_ai_memory", nullptr, nullptr);
  set_state(Json{{"last_result", nullptr}, {"next_analysis_at", 0}, {"message", ""}});
}

void FakeHybridEngine::set_analysis_only(bool on) {
  enter("set_analysis_only", on);
  // Without execution the flag is forced on: asking for false while an executor is missing still
  // records true. The result goes to the record, not to the settings as in the base.
  set_state(Json{{"analysis_only", on || !execution_available()}});
}

void FakeHybridEngine::on_enable(Json& record) {
  record["enabled"] = true;
  record["mode"] = "HYBRID_ANALYZING";
  record["message"] = "混合模式正在分析";
  record["next_analysis_at"] = 0;
}

// The hybrid switches itself off first. If that call is scripted to fail, the exception leaves
// before the executors are reached.
void FakeHybridEngine::disable() {
  FakeEngine::disable();
  disable_executors();
}

void FakeHybridEngine::request_stop() noexcept {
  // The hybrid's own stop is marked first, so its sequence number comes before those that this
  // call gives the executors.
  FakeEngine::request_stop();
  if (martingale_executor_) martingale_executor_->request_stop();
  if (trader_executor_) trader_executor_->request_stop();
}

// The executors get disable here, not stop, so their call logs show a disable entry for each stop
// of the hybrid.
void FakeHybridEngine::stop() {
  FakeEngine::stop();
  disable_executors();
}

void FakeHybridEngine::on_disable(Json& record) {
  record["enabled"] = false;
  record["mode"] = "IDLE";
  record["message"] = "混合模式已关闭";
}

void FakeHybridEngine::disable_executors() {
  // Outside this engine's lock, so a held executor call leaves the hybrid state readable; as the
  // real engine, an executor's failure here is only logged.
  try {
    // Each executor has its own try block, so a failure in the first does not keep the second from
    // being disabled.
    if (martingale_executor_) martingale_executor_->disable();
  } catch (const std::exception&) {
  }
  try {
    if (trader_executor_) trader_executor_->disable();
  } catch (const std::exception&) {
  }
}

Json FakeHybridEngine::on_safe_exit(Json& record, const SafeExitRequest&) {
  on_disable(record);
  // The null result goes unused: safe_exit builds the reply from the executors' answers.
  return Json();
}

Json FakeHybridEngine::safe_exit(const SafeExitRequest& request) {
  // As the real engine: switched off first, then each executor asked, one's failure not stopping the other.
  FakeEngine::safe_exit(request);
  Json results = Json::array();
  // The order is fixed, martingale then trader, and a missing executor adds no entry, so positions
  // in results shift when one is absent. If the first throws "x" and the second succeeds by
  // default, results holds {"success": false, "error": "x"} followed by {"success": true}.
  for (TradingEngine* executor : {martingale_executor_, trader_executor_}) {
    if (!executor) continue;
    try {
      results.push_back(executor->safe_exit(request));
    } catch (const std::exception& error) {
      results.push_back(Json{{"success", false}, {"error", error.what()}});
    }
  }
  return Json{{"action", "SAFE_EXIT"}, {"reason", request.reason}, {"results", std::move(results)}};
}

// Throws whatever answer is scripted, but the base has already logged the open_venue call.
Json FakeHybridEngine::on_open_venue() { throw RuntimeError("混合模式没有自己的交易端"); }

void FakeHybridEngine::on_stop(Json& record) { on_disable(record); }

// ---- The two-step engine -------------------------------------------------------------------------------

FakeTwoStepEngine::FakeTwoStepEngine(Config& settings, Mt5Bridge& bridge)
    : FakeEngine("two_step", settings, "enabled",
                 Json{{"mode", "IDLE"}, {"message", "2step模式未启动"}, {"next_analysis_at", 0}, {"last_plan", nullptr},
                      {"last_ai", Json::object()}}),
      bridge_(bridge) {}

void FakeTwoStepEngine::on_disable(Json& record) {
  record["enabled"] = false;
  record["mode"] = "IDLE";
  record["message"] = "2step已停止；现有仓位继续由券商SL/TP保护，不自动平仓";
}

Json FakeTwoStepEngine::on_open_venue() { throw RuntimeError("2step模式没有自己的交易端"); }

// Stopping leaves the same record as disabling, but is logged as a stop call.
void FakeTwoStepEngine::on_stop(Json& record) { on_disable(record); }

// ---- The set ------------------------------------------------------------------------------------------

FakeEngineSet::FakeEngineSet(FakeMt5& mt5, const std::filesystem::path& data_root)
    : root(data_root),
      config(Config::defaults(data_root)),
      exchange_martingale_config(config),
      hybrid_martingale_config(config),
      hybrid_trader_config(config),
      martingale(config, *mt5.bridge),
      pure_ai(config, *mt5.bridge),
      exchange(config),
      martingale_exchange(exchange_martingale_config),
      hybrid_martingale(hybrid_martingale_config, *mt5.bridge),
      hybrid_trader(hybrid_trader_config, *mt5.bridge),
      hybrid(config, *mt5.bridge, &hybrid_martingale, &hybrid_trader),
      two_step(config, *mt5.bridge) {
  // Set on the Config objects of these two martingale engines only; the main config is not written
  // here.
  exchange_martingale_config.set(keys::martingale_execution_mode, "ai_pending");
  hybrid_martingale_config.set(keys::martingale_execution_mode, "ai_pending");
  install_mt5();
}

// Can be called again to switch between present and absent. Passing false points the settings at a
// folder that is not created here; files from an earlier install stay on disk.
void FakeEngineSet::install_mt5(bool installed) {
  const std::filesystem::path folder = root / "fake_mt5";
  if (installed) {
    std::filesystem::create_directories(folder / "data" / "MQL5");
    std::filesystem::create_directories(folder / "data" / "config");
    write_file(folder / "terminal64.exe", "");
  }
  const std::filesystem::path executable = installed ? folder / "terminal64.exe" : folder / "missing" / "terminal64.exe";
  const std::filesystem::path data_dir = installed ? folder / "data" : folder / "missing";
  // The hybrid executors have their own Config objects, so each needs the paths too. The exchange
  // martingale settings are left out.
  for (Config* settings : {&config, &hybrid_martingale_config, &hybrid_trader_config}) {
    settings->set(keys::mt5_executable, executable.string());
    settings->set(keys::mt5_data_dir, data_dir.string());
  }
}

// The pointers refer to members of this set, so they are valid only while it lives.
std::vector<FakeEngine*> FakeEngineSet::all() {
  return {&martingale, &pure_ai, &exchange, &martingale_exchange, &hybrid_martingale, &hybrid_trader, &hybrid, &two_step};
}

}  // namespace brightloom::testing

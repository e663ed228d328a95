/*
 * Wires the engine together and gives other threads consistent access to its state. The
 * constructor hands the role layer callbacks into this object, so roles read the scope and
 * order-flow feed at call time instead of from a snapshot. Readers take copies under mutex_, while
 * calls into the executors are made outside it. A running cycle is cut off through still_current,
 * which fails once switch_off has changed the generation or the flag.
 */
#include "brightloom/hybrid/hybrid_engine.h"

#include <utility>

#include "brightloom/base/errors.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/runtime/config_keys.h"

namespace brightloom {

namespace {

// A non-empty root wins unchanged. Otherwise two parent steps are taken: a provider_config of
// D/private/p.json gives D/private, then D.
std::filesystem::path data_folder_of(const Config& config, std::filesystem::path root) {
  if (!root.empty()) return root;
  // The provider file lies in `private` of the data folder.
  return config.get(keys::provider_config).parent_path().parent_path();
}

}  // namespace

// Initialisation follows the declaration order in the class, and several members depend on it:
// root_ dereferences config_, so config must not be null; execution_available_ reads both executor
// pointers after they were moved in; clock_ reads options before options_ takes it over.
HybridEngine::HybridEngine(std::shared_ptr<Config> config, LoggerPtr logger, std::shared_ptr<Mt5Bridge> bridge,
                           std::filesystem::path root, HybridRequester requester,
                           std::shared_ptr<HybridMartingaleExecutor> martingale_executor,
                           std::shared_ptr<HybridTraderExecutor> trader_executor, HybridEngineOptions options)
    : config_(std::move(config)),
      logger_(logger ? std::move(logger) : application_logger()),
      bridge_(std::move(bridge)),
      root_(data_folder_of(*config_, std::move(root))),
      requester_(requester ? std::move(requester) : default_hybrid_requester()),
      martingale_executor_(std::move(martingale_executor)),
      trader_executor_(std::move(trader_executor)),
      execution_available_(martingale_executor_ != nullptr && trader_executor_ != nullptr),
      clock_(options.clock ? *options.clock : system_clock()),
      options_(std::move(options)),
      state_(clock_) {
  // Closed until enable(): an executor only takes plans while hybrid trading is on.
  if (trader_executor_) trader_executor_->set_plans_allowed(false);
  event_context_ = std::make_unique<EventContext>(
      root_ / "data" / "economic_calendar_cache.json", clock_,
      options_.calendar_base_url.empty() ? std::string(CALENDAR_FEED_BASE_URL) : options_.calendar_base_url);

  // The callbacks capture this, which holds because the engine owns roles_. scope() and
  // order_flow() lock the non-recursive mutex_, so calling these callbacks with mutex_ held would
  // deadlock.
  HybridRoleContext roles;
  roles.config = config_.get();
  roles.root = root_;
  roles.requester = requester_;
  roles.scope = [this] { return scope(); };
  roles.bind_unbound_scope = [this] { return set_scope(); };
  roles.logger = logger_;
  roles.clock = &clock_;
  roles.bridge_available = [this] { return bridge_ != nullptr; };
  roles.order_flow = [this] { return order_flow(); };
  // Without a ladder executor the callback stays empty, so it must be tested before use.
  if (martingale_executor_) {
    roles.execution_feedback = [this](std::size_t limit) {
      return martingale_executor_->recent_execution_feedback(static_cast<int>(limit));
    };
  }
  roles_ = std::make_unique<HybridRoleCaller>(std::move(roles));
}

HybridEngine::~HybridEngine() {
  // A runner still driving an exit ends with the engine: it must not outlive what it ticks.
  supersede_exit_runner();
  // Joining comes second: until exit_wanted_ is cleared, the runner loops for as long as the
  // broker shows items standing, and the join would wait with it.
  join_exit_runner();
}

double HybridEngine::now() const { return epoch_seconds(clock_.now()); }

bool HybridEngine::still_current(std::int64_t generation) const {
  // Tested before the lock and apart from the generation, so a stop ends the cycle even while the
  // engine still counts as enabled. The exchange lets one caller log the drop, however many
  // arrive.
  if (stop_source_.stop_requested()) {
    // A cycle that reaches its next step after the stop ends there; whatever its AI said is dropped.
    if (!stop_drop_logged_.exchange(true))
      logger_->info("Hybrid analysis after the engine's stop dropped; nothing is handed to the executors");
    return false;
  }
  // Both tests are needed. If a cycle began at generation 4 and the engine was switched off and
  // enabled again, the flag is true once more, but the generation has moved past 4 and the old
  // cycle stays out.
  std::lock_guard lock(mutex_);
  return state_.enabled && _analysis_generation.load() == generation;
}

HybridEngineState HybridEngine::status() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<ScopePaths> HybridEngine::scope() const {
  std::lock_guard lock(mutex_);
  return scope_;
}

Json HybridEngine::last_ai1() const {
  std::lock_guard lock(mutex_);
  return last_ai1_;
}

Json HybridEngine::last_ai2() const {
  std::lock_guard lock(mutex_);
  return last_ai2_;
}

Json HybridEngine::last_ai3() const {
  std::lock_guard lock(mutex_);
  return last_ai3_;
}

Json HybridEngine::last_ai4() const {
  std::lock_guard lock(mutex_);
  return last_ai4_;
}

std::shared_ptr<pure_ai::DeltaFeed> HybridEngine::order_flow() const {
  // The trader's feed is asked for before mutex_ is taken, since no executor call may run under
  // it.
  if (trader_executor_) {
    if (auto feed = trader_executor_->delta()) return feed;
  }
  const std::string symbol = config_->get(keys::trading_symbol);
  std::lock_guard lock(mutex_);
  // A changed symbol replaces the cached feed; a caller still holding the old shared_ptr keeps
  // that one alive.
  if (!order_flow_ || order_flow_symbol_ != symbol) {
    order_flow_ = pure_ai::delta_feed_for(symbol, clock_, options_.delta_hosts);
    order_flow_symbol_ = symbol;
  }
  return order_flow_;
}

std::optional<AccountState> HybridEngine::last_account() const {
  std::lock_guard lock(mutex_);
  return _last_account;
}

// ---- The common engine surface ------------------------------------------------------------------

EngineState HybridEngine::engine_state() const {
  Json attributes = Json::object();
  Json record;
  {
    // One lock covers the record and the attributes, so they describe the same moment.
    std::lock_guard lock(mutex_);
    record = state_.to_json();
    attributes["execution_available"] = execution_available_;
    // Until a scope is bound the key is left out altogether, whereas last_account is present as
    // null.
    if (scope_) {
      attributes["scope"] = Json{{"log_root", scope_->log_root().string()},
                                 {"data_root", scope_->data_root().string()},
                                 {"journal_root", scope_->journal_root().string()},
                                 {"curve_path", scope_->curve_path().string()}};
    }
    attributes["last_ai1"] = last_ai1_;
    attributes["last_ai2"] = last_ai2_;
    attributes["last_ai3"] = last_ai3_;
    attributes["last_ai4"] = last_ai4_;
    attributes["last_account"] = _last_account ? account_state_to_json(*_last_account) : Json(nullptr);
  }
  return engine_state_from_record(std::move(record), "enabled", std::move(attributes));
}

bool HybridEngine::is_enabled() const {
  std::lock_guard lock(mutex_);
  return state_.enabled;
}

// Requests already under way are not ended here, unlike in safe_exit; a running cycle finds out at
// its next still_current test.
void HybridEngine::switch_off() {
  {
    std::lock_guard lock(mutex_);
    // Changed under the same lock as the flag, so still_current never sees one without the other.
    ++_analysis_generation;
    state_.enabled = false;
    // Off shows as off: the same idle state as a disable, not a new engine's "not analysed yet".
    state_.mode = std::string(hybrid_modes::IDLE);
    state_.message = std::string(hybrid_messages::DISABLED);
  }
  if (trader_executor_) trader_executor_->set_plans_allowed(false);
}

EngineState HybridEngine::refresh_step() {
  // The copy refresh returns is dropped. engine_state locks anew, so it can already include a
  // change made by another thread in between.
  refresh();
  return engine_state();
}

Json HybridEngine::open_venue() { throw RuntimeError("混合模式没有自己的交易端"); }

Json HybridEngine::display_status(const std::optional<AccountState>&) {
  std::lock_guard lock(mutex_);
  return Json{{"mode", state_.mode}, {"message", state_.message}};
}

Mt5Bridge& HybridEngine::mt5_bridge() {
  if (!bridge_) throw RuntimeError("混合模式缺少行情桥接");
  return *bridge_;
}

// Null when there is no ladder executor; exit_step tests for that before reading the ladder's
// message.
TradingEngine* HybridEngine::martingale_executor() {
  return martingale_executor_ ? martingale_executor_->engine() : nullptr;
}

TradingEngine* HybridEngine::trader_executor() { return trader_executor_ ? trader_executor_->engine() : nullptr; }

// Leaves the enabled flag, mode, generation, scope and last account alone. A cycle running during
// the reset therefore still passes still_current.
void HybridEngine::reset_ai_memory() {
  std::lock_guard lock(mutex_);
  state_.last_result = nullptr;
  state_.price_alert = nullptr;
  state_.next_analysis_at = 0.0;
  state_.last_filter_ai3_key.clear();
  state_.message = std::string(hybrid_messages::NOT_ANALYZED);
  last_ai1_ = nullptr;
  last_ai2_ = nullptr;
  last_ai3_ = nullptr;
  last_ai4_ = nullptr;
}

}  // namespace brightloom

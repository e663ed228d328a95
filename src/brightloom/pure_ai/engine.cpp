/*
 * Builds the trader engine and ties its mutable parts to one combination of account, symbol and
 * profile. The constructor chooses starting folders and services, then _activate_scope saves the
 * old scope, swaps folders, journal, order-flow feed and in-memory state together, and loads the
 * new scope's runtime.json. The remaining methods read or persist that bound state: role logs are
 * written one file per record and read back for reviews, while _save and _load carry the run state
 * across restarts. Shared fields are copied out under state_mutex_, so file work happens on
 * snapshots. The session checks at the end decide when trading is open and when a closed period
 * may still have one review.
 */
#include "brightloom/pure_ai/engine.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/context/hybrid_frequency.h"
#include "brightloom/pure_ai/engine_internal.h"
#include "brightloom/pure_ai/market_context.h"
#include "brightloom/runtime/scope.h"
#include "brightloom/trading/trader_state.h"

namespace brightloom::pure_ai {
namespace fs = std::filesystem;

namespace engine_detail {

// The first value that is present and not empty (null, "" and 0 count as absent).
Json first_of(std::initializer_list<Json> values) {
  for (const Json& value : values) {
    if (loose::truthy(value)) return value;
  }
  return nullptr;
}

// Errors go into the error code instead of being thrown, so a missing folder simply gives an empty
// list. Directory order is unspecified, and callers that need an order must sort the result.
std::vector<fs::path> files_with_extension(const fs::path& folder, std::string_view extension) {
  std::vector<fs::path> out;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == extension && it->is_regular_file(error)) out.push_back(it->path());
  }
  return out;
}

}  // namespace engine_detail

using engine_detail::files_with_extension;

namespace {

constexpr const char* kRoleFolders[] = {"ai1", "ai2", "ai3", "ai4", "orders"};
// Run-state files carried over from the older folder layouts when a scope is first bound; the role
// logs are copied separately as whole folders.
constexpr const char* kLegacyDataFiles[] = {"runtime.json", "latest_ai3.json", "ai3_topic_memory.json"};

// File-name stamp in Beijing time with microseconds: 5 March 2024, 14:07:09.000123 becomes
// 20240305_140709_000123. The fixed width makes name order equal time order, and _day_records
// depends on both that order and the leading date.
std::string stamp_text(Moment moment) {
  const BeijingTime t = to_beijing(moment);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d%02u%02u_%02d%02d%02d_%06d", t.year, t.month, t.day, t.hour, t.minute,
                t.second, t.microsecond);
  return buffer;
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
  // Case and surrounding blanks do not matter. Any other text, the empty default included, selects
  // the trader mode.
  hybrid_ = loose::lower(loose::trim(scope_mode)) == "hybrid";
  scope_mode_ = hybrid_ ? "hybrid" : "pure_mt5";
  // These values are written into the Config object itself, so everyone else holding the same
  // shared Config sees them as well.
  if (hybrid_) {
    config_->set(keys::pure_ai_auto_budget_mode, "ai_dynamic");
    config_->set(keys::pure_ai_risk_amount, 25.0);
    config_->set(keys::pure_ai_risk_scope, "per_plan");
  }
  const fs::path provider_config = config_->get(keys::provider_config);
  // Two levels up from the settings file: with /app/config/provider.json the root is /app. An
  // explicit root in the options wins.
  root_ = !options_.root.empty() ? options_.root : provider_config.parent_path().parent_path();
  preferences_ = preferences ? std::move(preferences) : std::make_shared<KnowledgeBase>(root_);
  bridge_ = bridge ? std::move(bridge) : std::make_shared<Mt5Bridge>(config_->get(keys::mt5_data_dir));
  ai_ = options_.ai ? options_.ai : std::make_shared<AiClient>(provider_config);
  legacy_data_root_ = root_ / "data" / "pure_ai";
  legacy_log_root_ = root_ / "log_mode2";
  const std::string symbol = config_->get(keys::trading_symbol);
  // No account is bound yet. The hybrid instance starts in folders keyed by a placeholder account,
  // which keeps its early files apart from the trader mode's; the trader mode starts in its older
  // shared folders until _activate_scope moves it.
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
  // Started last, because the loop uses members built above it. It also means that an exception
  // thrown earlier in the constructor leaves no running thread behind.
  if (options_.start_loop) thread_ = std::thread([this] { loop(); });
}

// Every worker must be joined before the members go, since destroying a joinable std::thread
// terminates the process. The thread id checks are there because a thread cannot join itself.
PureAIEngine::~PureAIEngine() {
  stop();
  // A worker that outlived stop()'s bound still uses this engine; its requests end soon after the stop.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  {
    // Held across the join so that no new distiller can be assigned to the thread object in the
    // meantime.
    std::lock_guard guard(distiller_mutex_);
    if (distiller_.joinable() && distiller_.get_id() != std::this_thread::get_id()) distiller_.join();
  }
  join_reviews();
}

bool PureAIEngine::_answer_dropped_after_stop(std::string_view role) const {
  if (!stop_source_.stop_requested() && !request_stop_requested()) return false;
  logger_->info("Pure AI {} answer dropped: the engine was stopped", role);
  return true;
}

double PureAIEngine::now() const { return epoch_seconds(clock_.now()); }

void PureAIEngine::pause(double seconds) const {
  const std::chrono::duration<double> duration(seconds);
  if (options_.sleep) {
    options_.sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

// The callback runs with state_mutex_ held, and that mutex is not recursive. It must therefore not
// call status(), data_root(), _save() or anything else that takes the same lock, or the thread
// deadlocks.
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
// The returned shared pointer keeps the feed alive for its user even if a scope change replaces
// delta_ right afterwards.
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
  // Without a login there is no account key to build folders from, so the present binding stays as
  // it is.
  if (!account.online || loose::trim(account.login).empty()) return;
  // Done before the identity comparison, so the account is remembered even when the scope is
  // unchanged. The constructor reads it back at the next start to load that scope before the
  // terminal answers.
  remember_mt5_account(root_, account, clock_);
  const std::string account_key = mt5_account_key(account);
  struct Target {
    std::string symbol, profile;
    ScopePaths scope;
    std::string identity;
  };
  // A function rather than a value because it is evaluated twice, once for the quick check and
  // again under the lock. The identity joins symbol key, account key and profile with bars; a
  // change in one of them means a different scope.
  auto target = [&] {
    const std::string profile = hybrid_ ? normalize_hybrid_frequency(config_->get(keys::hybrid_trade_frequency))
                                        : loose::text_or(Json(config_->get(keys::pure_ai_timeframe_profile)), "short");
    const std::string symbol = config_->get(keys::trading_symbol);
    ScopePaths scope(root_, scope_mode_, symbol, account_key, profile);
    std::string identity = scope.symbol_key() + "|" + account_key + "|" + profile;
    return Target{symbol, profile, std::move(scope), std::move(identity)};
  };
  // The common case, an unchanged scope, returns here without waiting for lock_, which other
  // operations may hold for many seconds.
  if (scope_identity() == target().identity) return;

  std::lock_guard control(lock_);
  // Settings read before the lock may be stale by now; binding them would park the state in the
  // wrong scope.
  const Target bound = target();
  const std::string& symbol = bound.symbol;
  const std::string& profile = bound.profile;
  const ScopePaths& scope = bound.scope;
  const std::string& identity = bound.identity;
  // The same symbol and account but without a profile part: the older layout that serves as a copy
  // source below.
  const ScopePaths legacy(root_, "pure_mt5", symbol, account_key);
  // Another thread may have bound this very scope while this one waited for the lock; going on
  // would reset its state for nothing.
  if (scope_identity() == identity) return;
  // The outgoing state must be written while data_root_ still points at its own folder. On the
  // first binding the identity is empty and there is no earlier scope to save.
  if (!scope_identity().empty()) _save();
  scope.ensure();
  const fs::path data_root = scope.data_root();
  const fs::path log_root = scope.log_root();
  // Older files are brought in before _load runs, so a copied runtime.json is picked up by this
  // same binding. The group name holds symbol and account but no profile; the profile is passed as
  // the claimant, and the copy is made only if the claim succeeds.
  if (!hybrid_) {
    const std::string group = "pure_mt5_profile_" + scope.symbol_key() + "_" + account_key;
    if (claim_legacy_scope(root_, group, profile)) {
      copy_legacy_tree_once(legacy.log_root(), log_root);
      for (const char* name : kLegacyDataFiles) copy_legacy_file_once(legacy.data_root() / name, data_root / name);
    }
    // The oldest folders carry neither symbol nor account in their path, so they are offered only
    // to a symbol whose base asset is XAU, and only after a claim by the full scope identity.
    if (base_asset(symbol) == "XAU" && claim_legacy_scope(root_, "pure_mt5", identity)) {
      for (const char* role : kRoleFolders) copy_legacy_tree_once(legacy_log_root_ / role, log_root / role);
      for (const char* name : kLegacyDataFiles) copy_legacy_file_once(legacy_data_root_ / name, data_root / name);
    }
  }
  for (const char* role : kRoleFolders) fs::create_directories(log_root / role);
  {
    // The journal lock is released before state_mutex_ is taken below, which keeps the two from
    // being nested here.
    std::lock_guard journal(journal_mutex_);
    lifecycle_->rebind(data_root, log_root);
  }
  auto delta = delta_feed_for(symbol, clock_, options_.delta_hosts);
  {
    // Folders, feed, state and identity change in one locked step, so a reader cannot see the new
    // folder with the old scope's state. Everything is reset first because _load overwrites only
    // what the new file contains. _last_filter_ai3_key may stay: its text begins with the scope
    // identity and so cannot match in another scope.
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
  // Must follow the block above: it takes state_mutex_ itself and finds its file through the new
  // data_root_.
  _load();
  logger_->info("Pure AI scope selected symbol={} account={} order_flow={}", symbol, account_key,
                loose::text(order_flow_context(symbol)["source"]));
}

std::vector<std::string> PureAIEngine::_analysis_policy_signature() const {
  const Json profile = _profile();
  return {loose::text(profile["key"]), loose::text(profile["trade_frequency"]["mode"]),
          loose::lower(config_->get(keys::trading_symbol))};
}

// The caller passes the signature it took when its analysis began. If profile, trade frequency or
// symbol changed since, the result belongs to settings that no longer apply; it is dropped and the
// answer is true, telling the caller to give up.
bool PureAIEngine::_discard_stale_analysis(const std::vector<std::string>& signature) {
  if (signature == _analysis_policy_signature()) return false;
  set_state([](PureAIState& s) { discard_overtaken_analysis(s); });
  _save();
  return true;
}

// ---- Owned activity ----------------------------------------------------------------------------------

Json PureAIEngine::_pure_state(const AccountState& account) {
  return account.pure_ai.is_object() ? account.pure_ai : Json::object();
}

Json PureAIEngine::_hybrid_pure_state(const AccountState& account) {
  const Json pure = _pure_state(account);
  // A missing hybrid part counts as nothing owned. Falling back to the whole record would make the
  // hybrid mode take the trader mode's positions for its own.
  Json hybrid = pure.contains("hybrid") && pure["hybrid"].is_object() ? pure["hybrid"] : Json{{"positions", 0}, {"orders", 0}};
  // The time stamps may stand only on the parent record, so they are copied down, without
  // replacing any the hybrid part already has.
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
  // Used when the acknowledgement carries no usable part for the origin, so callers can read the
  // counts without checking first.
  const Json empty{{"positions", 0}, {"orders", 0}};
  if (!pure.is_object()) return empty;
  if (loose::lower(loose::trim(strategy_origin)) == "hybrid") {
    return pure.contains("hybrid") && pure["hybrid"].is_object() ? pure["hybrid"] : empty;
  }
  return pure;
}

// ---- Persistence and logs --------------------------------------------------------------------------------

void PureAIEngine::_log(const std::string& category, const Json& payload) {
  const Moment at = clock_.now();
  Json record = Json::object();
  record["time_beijing"] = beijing_iso_text(at);
  // Payload keys are written after the time, so a payload with its own time_beijing replaces the
  // one set above. A payload that is not an object leaves a record with the time alone.
  if (payload.is_object()) {
    for (const auto& [key, value] : payload.items()) record[key] = value;
  }
  // A full disk or a missing right must not break the trading step that wanted to log, so every
  // standard exception ends here as a throttled warning.
  try {
    const fs::path folder = log_root() / category;
    fs::create_directories(folder);
    const std::string bytes = loose::dump_indented(record);
    const std::string stamp = stamp_text(at);
    // Names repeat when the clock does; a taken name gets a counter so no record replaces another.
    for (int attempt = 0;; ++attempt) {
      const fs::path path = folder / (stamp + (attempt ? "_" + std::to_string(attempt) : std::string()) + ".txt");
      // O_EXCL makes the test for a free name and the creation one atomic step, so two threads
      // with the same stamp cannot share a file. The second gets 20240305_140709_000123_1.txt, and
      // the numbering gives up after 10000.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) {
        if (errno == EEXIST && attempt < 10000) continue;
        throw_os_error(errno, "无法写入日志：" + path.string());
      }
      std::size_t written = 0;
      // write may accept fewer bytes than offered, so the loop continues from the count reached;
      // an interrupted call is simply repeated.
      while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
          if (errno == EINTR) continue;
          // Saved first because close may overwrite errno.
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
  // Monotonic time, so a corrected wall clock can neither silence nor flood the warnings. Each
  // category has its own limit: after a warning at 100 s, one at 130 s is dropped and one at 160 s
  // is logged.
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
  // Copies only the listed keys that exist. The limit cuts strings by characters; numbers, arrays
  // and objects are taken whole.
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
  // SIZE_MAX leaves the texts uncut, so a broker error stays complete.
  if (record.contains("ack") && record["ack"].is_object()) {
    out["ack"] = reduce(record["ack"], {"success", "error", "retcode", "retcode_description", "pure_ai"}, SIZE_MAX);
  }
  const Json& input = loose::member(record, "input");
  // Records name their market part in one of two ways; input.market is preferred when it is an
  // object, otherwise mt5_market is tried.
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
    // If the time cannot be read, the call yields the smallest possible time, which sorts the file
    // last instead of failing the whole listing.
    files.emplace_back(fs::last_write_time(file, error), file);
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<Json> out;
  // A file that cannot be parsed does not use up the limit. With a limit of 3 and a broken newest
  // file, the second to fourth newest are returned.
  for (std::size_t i = 0; i < files.size() && out.size() < limit; ++i) {
    if (auto record = try_read_json(files[i].second)) out.push_back(compact ? _compact_review_record(*record) : *record);
  }
  // Chosen newest first, but handed out oldest first.
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<Json> PureAIEngine::_day_records(const std::string& category, const std::string& day, bool compact) const {
  const TradingDayPrefixes prefixes = trading_day_filename_prefixes(day);
  // The set orders the paths by name, and since names start with the time stamp, this is the order
  // of logging.
  std::set<fs::path> names;
  for (const fs::path& file : files_with_extension(log_root() / category, ".txt")) {
    const std::string name = file.filename().string();
    // A trading day may touch two calendar dates, so both prefixes are accepted. This is only a
    // cheap filter that avoids parsing other days; the record itself decides below whether it
    // belongs.
    if (name.rfind(prefixes.start + "_", 0) == 0 || name.rfind(prefixes.end + "_", 0) == 0) names.insert(file);
  }
  std::vector<Json> out;
  for (const fs::path& file : names) {
    if (auto record = try_read_json(file); record && record_belongs_to_trading_day(*record, day)) {
      out.push_back(compact ? _compact_review_record(*record) : *record);
    }
  }
  // Keeps the latest 80: of 100 records the first 20 are dropped.
  if (out.size() > 80) out.erase(out.begin(), out.end() - 80);
  return out;
}

bool PureAIEngine::_save() {
  Json record;
  fs::path path;
  {
    // State and path are taken under the same lock, so a scope change in between cannot send one
    // scope's state into another's folder.
    std::lock_guard guard(state_mutex_);
    record = runtime_record(state_, entry_times_, recent_pending_lifecycle_, _last_filter_ai3_key, last_daily_day_);
    path = data_root_ / "runtime.json";
  }
  std::lock_guard write(_runtime_write_lock);
  try {
    AtomicWriteOptions options;
    // A separate temporary name for this write, placed beside the target so that the final rename
    // stays within one folder.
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
  // A missing or unreadable file changes nothing, so after a scope change the fresh defaults
  // remain.
  if (auto record = try_read_json(path); record && record->is_object()) {
    const RuntimeExtras extras = runtime_extras(*record);
    std::lock_guard guard(state_mutex_);
    state_.restore(*record);
    // Each extra is optional: a record without the key leaves the current value in place.
    if (extras.entry_times) entry_times_ = *extras.entry_times;
    if (extras.recent_pending_lifecycle) recent_pending_lifecycle_ = *extras.recent_pending_lifecycle;
    if (extras.last_filter_ai3_key) _last_filter_ai3_key = *extras.last_filter_ai3_key;
    if (extras.last_daily_day) last_daily_day_ = *extras.last_daily_day;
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
// The weekend lock concerns only instruments that pause at weekends; a symbol marked as a
// round-the-clock candidate is exempt even with the setting on.
bool weekend_filter_applies(const Config& config) {
  return config.get(keys::weekend_filter_enabled) &&
         !loose::truthy(instrument_context(config.get(keys::trading_symbol))["is_24x7_candidate"]);
}
}  // namespace

bool PureAIEngine::_in_trading_session() const {
  // With time limits switched off, the weekend lock is skipped too, not just the hour window.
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

// During the session every call is granted. Outside it, one call per scope and upcoming session
// start gets true, and later calls in that closed period get false.
bool PureAIEngine::_claim_filter_ai3_review() {
  if (_in_trading_session()) return true;
  std::string next = "unknown";
  try {
    // Whole seconds keep fractions out of the text that becomes part of the key.
    next = beijing_iso_text(std::chrono::time_point_cast<std::chrono::seconds>(_next_session_start()));
  } catch (const std::exception&) {
    // If no next start can be worked out, the fixed word still forms a key, so repeated calls are
    // refused rather than all granted.
    next = "unknown";
  }
  std::lock_guard control(lock_);
  const std::string key = scope_identity() + "|" + next;
  {
    // Comparing and storing under one lock lets only one of two simultaneous callers win.
    std::lock_guard guard(state_mutex_);
    if (key == _last_filter_ai3_key) return false;
    _last_filter_ai3_key = key;
  }
  // The key is part of the run-state file, so a restart in the same closed period does not grant a
  // second review.
  _save();
  return true;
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
  // Converted after the lock is released, on the copy. The status() call below also needs to be
  // outside that block, because it takes the same non-recursive mutex.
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

bool PureAIEngine::save_state() { return _save(); }

void PureAIEngine::_adopt_broker_symbol(const std::string& symbol) {
  // The qualifier is needed: inside this method the bare name would find the method itself, not
  // the helper.
  detail::_adopt_broker_symbol(*config_, root_, symbol, logger_);
}

}  // namespace brightloom::pure_ai

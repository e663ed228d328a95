/*
 * Runs the AI requests of the martingale controller and keeps their latest answers. analyze sends
 * a market document to AI1, feeds that answer to AI2 and turns the reply into a Decision; the
 * ladder, protection and closing methods each make one further request and return its answer. Each
 * successful request replaces the matching last answer and leaves a JSON record in the folder of
 * its role, from which set_scope can restore it. mutex_ guards the shared answers, folders, stores
 * and symbol, and no request or record write runs while it is held.
 */
#include "brightloom/martingale/ai.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/context/hybrid_frequency.h"
#include "brightloom/market/market_features.h"
#include "brightloom/martingale/ai_documents.h"
#include "brightloom/martingale/ai_feedback.h"
#include "brightloom/martingale/ai_prompts.h"
#include "brightloom/memory/imported_experience.h"
#include "brightloom/runtime/scope.h"

namespace brightloom::martingale {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kScope = "martingale";
// Both limits are in seconds and replace the default timeout of request for the two AI4 reviews of
// open ladders.
constexpr double kPendingReviewTimeout = 90.0;
constexpr double kProtectionTimeout = 75.0;

// An empty result is how the callers recognise a provider without a usable key.
std::string api_key_of(const ProviderRecord& record) { return normalize_provider_value(record.value("api_key", Json())); }

// Tolerates any JSON type: a non-object or an absent key gives the fallback. A key stored as null
// counts as present and returns null, so callers that need an object still check the type.
Json member(const Json& object, std::string_view key, Json fallback = nullptr) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it == object.end() ? fallback : *it;
}

Json chunks_json(const std::vector<KnowledgeChunk>& chunks) {
  Json out = Json::array();
  for (const auto& chunk : chunks) out.push_back(chunk.to_json());
  return out;
}

Json list_json(const std::vector<Json>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Every part has a fixed width, so file names built from the id sort by time. Microsecond 42, for
// instance, is written as 000042, and ids made within the same second still differ.
std::string analysis_id_at(Moment moment) {
  const BeijingTime t = to_beijing(moment);
  return fmt::format("{:04d}{:02d}{:02d}_{:02d}{:02d}{:02d}_{:06d}", t.year, t.month, t.day, t.hour, t.minute,
                     t.second, t.microsecond);
}

// Uses the monotonic clock, so an adjustment of the wall clock during a request does not distort
// the elapsed time.
double seconds_since(const Clock& clock, Clock::SteadyTime start) {
  return std::chrono::duration<double>(clock.monotonic() - start).count();
}

// The first JSON object of `folder`, newest first, that holds a usable answer.
std::optional<Json> newest_output(const fs::path& folder) {
  // The error-code overloads keep a missing or unreadable folder from throwing; it simply means
  // there is no earlier answer.
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return std::nullopt;
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->path().extension() != ".json") continue;
    std::error_code time_error;
    const auto modified = fs::last_write_time(it->path(), time_error);
    if (!time_error) files.emplace_back(modified, it->path());
  }
  // The order comes from the modification time, not the name, because some records carry a suffix
  // after the analysis id.
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [modified, path] : files) {
    const auto record = try_read_json(path);
    if (!record || !record->is_object()) continue;
    // Records written by failed_analysis carry this status, so after a failure the search goes on
    // to the last answer that did arrive.
    if (loose::upper(loose::text(member(*record, "status"))) == "ERROR") continue;
    const Json output = member(*record, "output");
    // An object under "output" is the answer itself; without one, the whole record is taken as the
    // answer. An empty object is passed over in favour of an older file.
    const Json& value = output.is_object() ? output : *record;
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::string market_source(const BrokerMarketSnapshot& market) {
  const std::string source = loose::text(market.field("source"));
  return source.empty() ? std::string(MARTINGALE_EXECUTION_SOURCE) : source;
}

// Falls back from bid to ask to the close of the last M1 bar, and returns 0 when none is usable. A
// bid of 0 or NaN fails the comparison and moves on to the ask.
double current_price(const BrokerMarketSnapshot& market) {
  if (market.bid() > 0) return market.bid();
  if (market.ask() > 0) return market.ask();
  if (!market.m1().empty() && std::isfinite(market.m1().back().close)) return market.m1().back().close;
  return 0.0;
}

}  // namespace

// The root is two levels above the provider file, so root/config/file.json gives root. Members are
// initialised in their declaration order, and root_ reads provider_config_, which therefore has to
// be declared before it. A clock passed in the options is kept as a plain pointer and must outlive
// the controller. Any scope mode other than "hybrid", ignoring case and surrounding space, becomes
// "martingale".
AiController::AiController(fs::path provider_config, MartingaleBridge* bridge, LoggerPtr logger,
                           std::string execution_symbol, std::string scope_mode, AiControllerOptions options)
    : provider_config_(std::move(provider_config)),
      root_(provider_config_.parent_path().parent_path()),
      bridge_(bridge),
      logger_(logger ? std::move(logger) : application_logger()),
      scope_mode_(loose::lower(loose::trim(scope_mode)) == "hybrid" ? "hybrid" : "martingale"),
      clock_(options.clock ? options.clock : &system_clock()),
      client_(options.client),
      execution_symbol_(std::move(execution_symbol)) {
  // A client passed in the options is shared as it is; only a default one gets this root, clock
  // and logger.
  if (!client_) {
    ProviderClientOptions client_options;
    client_options.data_root = root_;
    client_options.clock = clock_;
    client_options.logger = logger_;
    client_ = std::make_shared<ProviderClient>(std::move(client_options));
  }
  const fs::path cache = root_ / "data" / "economic_calendar_cache.json";
  event_context_ = options.calendar_base_url.empty()
                       ? std::make_unique<EventContext>(cache, *clock_)
                       : std::make_unique<EventContext>(cache, *clock_, options.calendar_base_url);
  // The knowledge base follows the controller's clock unless the caller chose another, so both see
  // the same time under a substituted clock.
  if (!options.knowledge.clock) options.knowledge.clock = clock_;
  knowledge_ = std::make_unique<KnowledgeBase>(root_, options.knowledge);

  fs::path log_root;
  fs::path data_root;
  fs::path topic_file;
  // Hybrid mode starts in an "unbound" scope of medium frequency until set_scope names the real
  // folders. The other mode keeps its files directly under the root, with its own name for the
  // topic file.
  if (scope_mode_ == "hybrid") {
    const ScopePaths scope(root_, "hybrid", execution_symbol_, "unbound", normalize_hybrid_frequency("medium"));
    scope.ensure();
    log_root = scope.log_root();
    data_root = scope.data_root();
    topic_file = data_root / "ai3_topic_memory.json";
  } else {
    log_root = root_ / "log_mode1";
    data_root = root_ / "data";
    topic_file = data_root / "mode1_ai3_topic_memory.json";
  }
  balance_history_ = std::make_shared<BalanceHistory>(data_root / BALANCE_HISTORY_FILE, 6, *clock_);
  topic_memory_ = std::make_shared<TopicMemory>(topic_file, clock_);
  intraday_focus_ = std::make_unique<IntradayFocus>(log_root, execution_symbol_, std::string(MARTINGALE_EXECUTION_SOURCE),
                                                    *clock_, logger_);
  // Construction creates the folders but does not read earlier answers back; only set_scope does
  // that.
  bind_folders(log_root);
}

// Creates the three role folders first and swaps folders_ last, so a failure throws with the
// previous folders still in use and readers do not see a path that has yet to be created.
void AiController::bind_folders(const fs::path& log_root) {
  Folders folders{log_root, log_root / "ai1", log_root / "ai2", log_root / "ai4"};
  for (const fs::path& folder : {folders.ai1, folders.ai2, folders.ai4}) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw_os_error(error.value(), "无法创建AI日志目录：" + folder.string());
  }
  std::lock_guard lock(mutex_);
  folders_ = std::move(folders);
}

// Moves logs, stores and remembered answers to another scope. A folder that cannot be created
// throws before the stores or answers change. The symbol is read from the controller, so
// set_execution_symbol has to come first when both change.
void AiController::set_scope(const fs::path& log_root, const fs::path& data_root) {
  std::error_code error;
  fs::create_directories(data_root, error);
  if (error) throw_os_error(error.value(), "无法创建范围数据目录：" + data_root.string());
  // New store objects are made instead of redirecting the old ones: an analysis already running
  // holds its own shared pointers and finishes with the stores it started with.
  auto history = std::make_shared<BalanceHistory>(data_root / BALANCE_HISTORY_FILE, 6, *clock_);
  auto topics = std::make_shared<TopicMemory>(data_root / "ai3_topic_memory.json", clock_);
  bind_folders(log_root);
  std::string symbol;
  {
    std::lock_guard lock(mutex_);
    balance_history_ = std::move(history);
    topic_memory_ = std::move(topics);
    // The stored fallback was derived from the previous scope's focus data, so it is dropped along
    // with that scope.
    intraday_fallback_ = nullptr;
    // Copied directly because execution_symbol() would lock mutex_ again while this block holds
    // it.
    symbol = execution_symbol_;
  }
  intraday_focus_->set_scope(log_root, symbol, std::string(MARTINGALE_EXECUTION_SOURCE));
  _restore_latest_outputs(folders());
}

// Searches the folders before taking the lock, so slow disk reads do not hold up the getters. A
// role without a usable record keeps the value it had; clear_last_outputs is what blanks them.
void AiController::_restore_latest_outputs(const Folders& folders) {
  auto ai1 = newest_output(folders.ai1);
  auto ai2 = newest_output(folders.ai2);
  auto ai4 = newest_output(folders.ai4);
  std::lock_guard lock(mutex_);
  if (ai1) last_ai1_ = std::move(*ai1);
  if (ai2) last_ai2_ = std::move(*ai2);
  if (ai4) last_ai4_ = std::move(*ai4);
}

ProviderSettings AiController::load_settings() const { return load_provider_settings(provider_config_, root_); }

std::string AiController::new_analysis_id() const { return analysis_id_at(clock().now()); }

std::string AiController::beijing_now_text() const { return beijing_iso_text(clock().now()); }

// The id becomes the file name, so writing the same id to the same folder again replaces the
// earlier record. Callers that write several records for one analysis add a suffix. fields is
// taken by value, which lets its members be moved out without touching the caller's document.
void AiController::write_log_record(const fs::path& folder, const std::string& id, Json fields) const {
  Json record = Json::object();
  record["time_beijing"] = beijing_now_text();
  for (auto& [key, value] : fields.items()) record[key] = std::move(value);
  // Records of one id can be written at once (both sides' protection in one second): each writer
  // needs its own temporary file, or one renames the other's half-written bytes.
  AtomicWriteOptions options;
  options.tidy_siblings = false;  // one new file per analysis
  write_json_atomic(folder / (id + ".json"), record, loose::kIndented, options);
}

// Works on a copy of the provider record, so the key set here does not reach the caller's
// settings. A record that is not an object is replaced by an empty one, and a null client sends
// the call through request_json instead.
Json AiController::_request(const ProviderRecord& provider, std::string_view api_key, std::string_view prompt,
                            const Json& content, double timeout, AiClient* client) {
  ProviderRecord record = provider.is_object() ? provider : ProviderRecord::object();
  record["api_key"] = std::string(api_key);
  // The client takes the content read-only, so the caller's document stays as it was without a copy.
  AiRequestOptions options;
  options.timeout_seconds = timeout;
  if (client) return client->request_json(record, prompt, content, options);
  return request_json(record, prompt, content, options);
}

Json AiController::request(const ProviderRecord& provider, std::string_view api_key, std::string_view prompt,
                           const Json& content, double timeout) {
  return _request(provider, api_key, prompt, content, timeout, client_.get());
}

// ---- analyze -------------------------------------------------------------------------------------

Decision AiController::analyze(const AnalyzeRequest& request) {
  // The caller's snapshot wins; a missing or empty one is replaced by a read from the bridge. With
  // no bridge, or nothing to read, the result is a pause and no request is made.
  std::optional<BrokerMarketSnapshot> market = request.market;
  if (!market || market->fields().empty()) market = bridge_ ? bridge_->read_market() : std::nullopt;
  if (!market || market->fields().empty()) return Decision{std::string(PAUSE_EA), 0, std::string(NO_MARKET_REASON), 0};

  const ProviderSettings settings = load_settings();
  const ProviderRecord ai1_provider = provider_for_role(settings, "ai1", kScope);
  // Only the AI1 key is checked before any work starts. The AI2 key is checked after AI1 has
  // answered, and its absence goes through failed_analysis instead of this early pause.
  const std::string ai1_key = api_key_of(ai1_provider);
  if (ai1_key.empty()) return Decision{std::string(PAUSE_EA), 0, std::string(NO_AI1_KEY_REASON), 0};

  // Folders, stores and symbol are fetched once, so a set_scope during the long requests cannot
  // split this analysis between two scopes.
  const Folders dirs = folders();
  const std::shared_ptr<BalanceHistory> history = balance_history();
  const std::shared_ptr<TopicMemory> topics = topic_memory();
  const std::string symbol = execution_symbol();
  const Moment now = clock().now();

  Json snapshot_features = summarize_market(*market, clock());
  // The AI1 document takes the snapshot whole; the analysis keeps only what it reads afterwards.
  const Json features = retained_features(snapshot_features);

  const Json flow = market->field("external_time_aligned_order_flow");
  const Json delta = flow.is_object() ? flow : Json::object();
  const std::string issue = order_flow_issue(delta);
  // A fallback is prepared only when order_flow_issue reports a problem. Usable order flow stores
  // null, which also removes the fallback of an earlier cycle.
  Json fallback = issue.empty() ? Json(nullptr) : intraday_focus_->fallback(issue);
  {
    std::lock_guard lock(mutex_);
    intraday_fallback_ = fallback;
  }

  const std::string source = market_source(*market);
  const std::string market_symbol = market->symbol();
  Ai1Context context;
  context.intraday_fallback = fallback;
  // The configured symbol takes precedence, and the market's own name serves only when none is
  // set.
  context.instrument_context = instrument_context(symbol.empty() ? market_symbol : symbol);
  context.probability_context = request.probability_context;
  context.calibration_feedback = read_ai3_calibration_feedback(dirs.log_root, source, market_symbol, now);
  context.daily_digests = read_ai3_daily_digests(dirs.log_root, 3, now);
  context.time_and_news = event_context_->snapshot().to_json();
  // Only an online account adds its balance to the history, so a stale figure from a lost
  // connection does not become the base of the next comparison.
  if (request.account && request.account->online) {
    context.balance_change = history->update_and_compare(request.account->balance, request.account->currency);
  } else {
    context.balance_change = Json{{"direction", "unavailable"}};
  }
  context.topic_memory = list_json(topics->snapshot(6));
  // The experience folder is found through the topic file, so it follows the scope whose stores
  // this analysis holds.
  context.imported_experience = load_imported_experience(topics->path().parent_path(), "ai1");
  const Json ai1_query = {{"symbol", market->field("symbol")}, {"source", market->field("source")},
                          {"horizon", "market_regime"}};
  context.shared_knowledge = chunks_json(knowledge_->retrieve("ai1", loose::dump_spaced(ai1_query), 2, 2400));
  context.user_preferences = list_json(knowledge_->active_scoped_preferences("ai1", kScope));
  const Json ai1_document = build_ai1_document(std::move(snapshot_features), context);

  const std::string analysis_id = new_analysis_id();
  {
    std::lock_guard lock(mutex_);
    // The id stays in place after the analysis ends, and the ladder and AI4 review methods use it
    // as a prefix, which ties their records to the analysis they followed.
    active_analysis_id_ = analysis_id;
  }
  auto progress = [&](const char* text) {
    if (request.progress_callback) request.progress_callback(text);
  };

  try {
    // Asked again before each of the two requests, because permission can be withdrawn while an
    // earlier step runs. Without a callback the request goes ahead.
    if (request.request_allowed && !request.request_allowed()) {
      return Decision{std::string(PAUSE_EA), 0, std::string(SKIPPED_BEFORE_AI1), 0};
    }
    {
      std::lock_guard lock(mutex_);
      // failed_analysis reads this stage to choose the folder. Everything that throws from here
      // until the stage changes to "ai2" is recorded as an AI1 failure, including the preparation
      // of the AI2 document.
      active_stage_ = "ai1";
    }
    progress("正在请求 AI1 研判市场结构、震荡与单边风险");
    const auto ai1_started = clock().monotonic();
    Json ai1 = normalize_ai1_answer(this->request(ai1_provider, ai1_key, MARKET_PROMPT, ai1_document));
    logger_->info("AI1 request completed symbol={} analysis_id={} elapsed={:.2f}s", symbol, analysis_id,
                  seconds_since(clock(), ai1_started));
    {
      std::lock_guard lock(mutex_);
      // Published at once, so the answer stays available even if a later step of the cycle throws.
      // It is stored again below with the note added.
      last_ai1_ = ai1;
    }

    const double price = current_price(*market);
    // Order flow with a reported issue contributes no zones; the focus is then built from the AI1
    // answer, the local features and the previous session's VWAP zone.
    const Json flow_zones = issue.empty() ? time_aligned_delta_zones(*market, delta) : Json::array();
    intraday_focus_->update_session_vwap(market->m1(), price);
    Json zones = focus_zones(ai1, features, flow_zones);
    for (const Json& zone : previous_session_vwap_zone(*market, now)) zones.push_back(zone);
    intraday_focus_->update(zones, price);
    if (!issue.empty()) {
      // The fallback sent to AI1 was made before this cycle's zones and prices reached the focus.
      // It is rebuilt here, after the update, and put into the context that AI2 receives, so the
      // two roles can see different fallbacks in one cycle.
      fallback = intraday_focus_->fallback(issue);
      std::lock_guard lock(mutex_);
      intraday_fallback_ = fallback;
    }
    context.intraday_fallback = fallback;

    // Only an object can take the extra key. From here on the note travels with the answer into
    // the record, the shared state and the AI2 document.
    if (ai1.is_object()) ai1["_local_features_note"] = LOCAL_FEATURES_NOTE;
    {
      std::lock_guard lock(mutex_);
      last_ai1_ = ai1;
    }
    const Json history_block = member(features, "fixed_horizon_history");
    // Stores the input parts needed to judge the answer later, such as bar times and ages, instead
    // of the whole AI1 document.
    write_log_record(dirs.ai1, analysis_id,
                     Json{{"analysis_id", analysis_id},
                          {"market_source", market->field("source")},
                          {"market_symbol", market->field("symbol")},
                          {"mt5_open", request.mt5_open},
                          {"input_context",
                           {{"fixed_horizon_history", history_block},
                            {"consolidated_key_zones", member(features, "consolidated_key_zones")},
                            {"market_time_normalization", market->field("time_normalization")},
                            {"latest_bar_time_utc", market->field("latest_bar_time_utc")},
                            {"latest_bar_time_beijing", market->field("latest_bar_time_beijing")},
                            {"latest_bar_age_seconds", market->field("latest_bar_age_seconds")},
                            {"quote_age_seconds", market->field("quote_age_seconds")}}},
                          {"output", ai1}});
    const std::string summary = loose::text(member(ai1, "summary"));
    logger_->info(
        "AI1 symbol={} cycle={} env={} confidence={} range={} trend={} breakout={} spike={} liquidity={} pretrend={} "
        "summary={}",
        symbol, loose::text(member(ai1, "cycle_position")), loose::text(member(ai1, "martingale_environment")),
        loose::text(member(ai1, "diagnosis_confidence")), loose::text(member(ai1, "range_score")),
        loose::text(member(ai1, "trend_risk")), loose::text(member(ai1, "breakout_risk")),
        loose::text(member(ai1, "spike_risk")), loose::text(member(ai1, "liquidity_risk")),
        loose::text(member(ai1, "pretrend_warning")), cut_characters(summary, 300));

    const Json exposure = account_exposure(request.account);
    const Json ai2_query = {{"ai1_summary", summary}, {"exposure", exposure}};
    Ai2Inputs inputs;
    // These three are plain pointers to locals of this function, so inputs must not outlive the
    // call or be kept by later work.
    inputs.market = &*market;
    inputs.features = &features;
    inputs.context = &context;
    inputs.execution_symbol = symbol;
    inputs.mt5_open = request.mt5_open;
    inputs.ai1_record = ai1;
    inputs.account_exposure = exposure;
    inputs.imported_experience = load_imported_experience(topics->path().parent_path(), "ai2");
    inputs.shared_knowledge = chunks_json(knowledge_->retrieve("ai2", loose::dump_spaced(ai2_query), 2, 2400));
    inputs.user_preferences = list_json(knowledge_->active_scoped_preferences("ai2", kScope));
    const Json ai2_document = build_ai2_document(inputs);

    {
      std::lock_guard lock(mutex_);
      // Set before the key check, so that a missing AI2 key is recorded in the AI2 folder.
      active_stage_ = "ai2";
    }
    const ProviderRecord ai2_provider = provider_for_role(settings, "ai2", kScope);
    const std::string ai2_key = api_key_of(ai2_provider);
    if (ai2_key.empty()) throw RuntimeError(std::string(AI2_KEY_MISSING));

    progress("AI1 已完成，正在请求 AI2 制定本轮执行决策");
    // Stopping here still leaves the AI1 answer published and logged, while the last AI2 answer
    // stays as it was.
    if (request.request_allowed && !request.request_allowed()) {
      return Decision{std::string(PAUSE_EA), 0, std::string(SKIPPED_BEFORE_AI2), 0};
    }
    const auto ai2_started = clock().monotonic();
    const Json ai2 = this->request(ai2_provider, ai2_key, CONTROL_PROMPT, ai2_document);
    logger_->info("AI2 request completed symbol={} analysis_id={} elapsed={:.2f}s", symbol, analysis_id,
                  seconds_since(clock(), ai2_started));
    {
      std::lock_guard lock(mutex_);
      // The shared state and the record keep the answer as received. Normalising, the duration
      // limits and the combined reason affect only the returned Decision.
      last_ai2_ = ai2;
    }

    Decision decision = normalize_ai_decision(ai2);
    write_log_record(dirs.ai2, analysis_id,
                     Json{{"analysis_id", analysis_id},
                          {"market_source", market->field("source")},
                          {"market_symbol", market->field("symbol")},
                          {"mt5_open", request.mt5_open},
                          {"ai1_summary", summary},
                          {"market_time_normalization", market->field("time_normalization")},
                          {"latest_bar_time_utc", market->field("latest_bar_time_utc")},
                          {"latest_bar_time_beijing", market->field("latest_bar_time_beijing")},
                          {"latest_bar_age_seconds", market->field("latest_bar_age_seconds")},
                          {"output", ai2}});
    // The limits apply only to permission to trade: a shorter duration is raised to
    // MIN_ALLOW_MINUTES and a longer one cut to MAX_DECISION_MINUTES. Other actions keep the
    // duration they came with.
    if (decision.allow_trading()) {
      decision.duration_minutes = std::clamp<std::int64_t>(decision.duration_minutes, MIN_ALLOW_MINUTES,
                                                           MAX_DECISION_MINUTES);
    }
    // The reason joins both roles, with a fixed "analysis complete" text standing in for an empty
    // AI1 summary.
    decision.reason = "AI1：" + (summary.empty() ? std::string("分析完成") : summary) + "；AI2：" + decision.reason;
    logger_->info("AI2 control decision symbol={} action={} duration={} reason={}", symbol, decision.action,
                  decision.duration_minutes, decision.reason);
    return decision;
  } catch (const std::exception& error) {
    return failed_analysis(error, request.mt5_open, dirs);
  }
}

// Turns an exception from analyze into a decision, so analyze still returns normally. The last AI2
// answer becomes an ERROR object whichever stage failed, so complete_martingale_pending_plan would
// then send that as its authorization and not an older approval. The message is cut to 500
// characters in memory and 1000 in the record; the log line and the Decision carry it whole.
Decision AiController::failed_analysis(const std::exception& error, bool mt5_open, const Folders& dirs) {
  const std::string message = error.what();
  std::string stage;
  std::string id;
  {
    std::lock_guard lock(mutex_);
    last_ai2_ = Json{{"action", "ERROR"}, {"reason", cut_characters(message, 500)}};
    stage = active_stage_;
    id = active_analysis_id_;
  }
  if (id.empty()) id = new_analysis_id();
  try {
    // Any stage other than "ai1", an empty one included, is recorded in the AI2 folder.
    write_log_record(stage == "ai1" ? dirs.ai1 : dirs.ai2, id,
                     Json{{"analysis_id", id},
                          {"stage", stage.empty() ? std::string("unknown") : stage},
                          {"status", "ERROR"},
                          {"error", cut_characters(message, 1000)}});
  } catch (const std::exception&) {
    // The decision below still reaches the controller; a lost error record is not worth more.
  }
  logger_->warn("Two-AI analysis failed: {}", message);
  // With mt5_open set the answer is SAFE_EXIT; otherwise pausing is enough.
  return Decision{std::string(mt5_open ? SAFE_EXIT : PAUSE_EA), 0, "AI分析失败：" + message, 0};
}

// ---- AI2 ladder requests -------------------------------------------------------------------------

Json AiController::complete_martingale_pending_plan(const BrokerMarketSnapshot& market, const Json& settings) {
  // Settings are loaded again for each request, so this call does not depend on the provider
  // record an earlier analysis used. A missing key throws here, and the caller has to handle it,
  // since the catch in analyze does not cover this method.
  const ProviderRecord provider = provider_for_role(load_settings(), "ai2", kScope);
  const std::string key = api_key_of(provider);
  if (key.empty()) throw RuntimeError(std::string(AI2_KEY_MISSING));
  const std::string symbol = execution_symbol();
  const Json distance = market.field("distance_policy");
  Json content = Json::object();
  content["instrument_context"] = instrument_context(symbol.empty() ? market.symbol() : symbol);
  content["broker_market"] = broker_market_block(market, 80, 48, 24, false);
  // Both values come from the shared state, so an analysis, a restore or set_last_ai2 has to
  // precede this call for AI2 to see a diagnosis and an authorization.
  content["current_ai1"] = last_ai1();
  content["authorization"] = last_ai2();
  content["martingale_ai_settings"] = settings;
  content["distance_policy"] = distance.is_object() ? distance : Json::object();
  content["setting_scope"] = MARTINGALE_SETTING_SCOPE;

  const Json answer = this->request(provider, key, MARTINGALE_PENDING_PLAN_PROMPT, content);
  const Folders dirs = folders();
  const std::string analysis_id = active_analysis_id();
  {
    std::lock_guard lock(mutex_);
    // The plan now takes the place of the control answer, so last_ai2 returns the plan from here
    // on. The suffix on the record below keeps the control answer's own file intact.
    last_ai2_ = answer;
  }
  write_log_record(dirs.ai2, analysis_id + "_pending_plan",
                   Json{{"analysis_id", analysis_id}, {"stage", "ai2_pending_plan_completion"}, {"output", answer}});
  return answer;
}

Json AiController::replenish_martingale_side(const BrokerMarketSnapshot& market, const std::string& side,
                                             const Json& current_plan, const Json& settings) {
  const ProviderRecord provider = provider_for_role(load_settings(), "ai2", kScope);
  const std::string key = api_key_of(provider);
  if (key.empty()) throw RuntimeError(std::string(AI2_KEY_MISSING));
  // The side is accepted in any letter case, and anything but LONG or SHORT throws before a
  // request is spent.
  const std::string target = loose::upper(side);
  if (target != "LONG" && target != "SHORT") throw ValueError(std::string(INVALID_REFILL_SIDE));

  const std::string symbol = execution_symbol();
  const Json distance = market.field("distance_policy");
  Json content = Json::object();
  content["instrument_context"] = instrument_context(symbol.empty() ? market.symbol() : symbol);
  content["target_side"] = target;
  content["broker_market"] = broker_market_block(market, 80, 48, 24, true);
  content["surviving_plan"] = current_plan;
  content["martingale_ai_settings"] = settings;
  content["distance_policy"] = distance.is_object() ? distance : Json::object();
  content["setting_scope"] = MARTINGALE_SETTING_SCOPE;

  const Json answer = this->request(provider, key, MARTINGALE_SIDE_REPLENISH_PROMPT, content);
  const Folders dirs = folders();
  std::string analysis_id = active_analysis_id();
  // A refill can come before any analysis in this process; it then gets an id of its own.
  if (analysis_id.empty()) analysis_id = new_analysis_id();
  {
    std::lock_guard lock(mutex_);
    last_ai2_ = answer;
  }
  // Side and whole second are part of the name, so repeated refills under one analysis keep
  // separate records, and a LONG and a SHORT refill in the same second do not collide.
  const auto epoch = static_cast<long long>(std::floor(epoch_seconds(clock().now())));
  write_log_record(dirs.ai2, fmt::format("{}_replenish_{}_{}", analysis_id, loose::lower(target), epoch),
                   Json{{"analysis_id", analysis_id},
                        {"stage", "ai2_single_side_replenishment"},
                        {"target_side", target},
                        {"output", answer}});
  return answer;
}

// ---- AI4 requests --------------------------------------------------------------------------------

Json AiController::review_martingale_pending_plan(const BrokerMarketSnapshot& market, const Json& plan) {
  const ProviderRecord provider = provider_for_role(load_settings(), "ai4", kScope);
  const std::string key = api_key_of(provider);
  if (key.empty()) throw RuntimeError(std::string(AI4_KEY_MISSING));
  // Read once before the request, so the ages sent to AI4 and the record name refer to the same
  // moment, however long the answer takes.
  const double now = epoch_seconds(clock().now());
  const std::string symbol = execution_symbol();

  Json history = member(plan, "one_way_risk_history");
  Json last_six = Json::array();
  if (history.is_array()) {
    // Copies the newest six entries in their order: with 9 entries it starts at index 3, with 4 at
    // index 0. The size test comes first because an unsigned 4 - 6 would wrap to a huge index.
    for (std::size_t i = history.size() > 6 ? history.size() - 6 : 0; i < history.size(); ++i) {
      last_six.push_back(history[i]);
    }
  }
  const Json breaches = member(plan, "boundary_breach_sides");
  const Json lineage = member(plan, "hybrid_lineage");
  Json original = Json::object();
  // Only these fields of the plan reach the prompt. Absent ones become null, except that the
  // rising count defaults to 0 and empty breach data to an empty object.
  original["expected_path"] = member(plan, "expected_path");
  original["cancel_if_below"] = member(plan, "cancel_if_below");
  original["cancel_if_above"] = member(plan, "cancel_if_above");
  original["sides"] = member(plan, "sides");
  original["one_way_risk_history"] = last_six;
  original["one_way_rising_count"] = member(plan, "one_way_rising_count", 0);
  original["boundary_breach_sides"] = loose::truthy(breaches) ? breaches : Json::object();
  original["hybrid_lineage"] = lineage.is_object() ? lineage : Json(nullptr);

  // A plan without a creation time counts as created now, giving age 0. One without a deadline
  // gets 0, which leaves no remaining minutes.
  const double created = loose::finite_or(member(plan, "created_at"), now);
  const double deadline = loose::finite_or(member(plan, "first_fill_deadline"), 0.0);
  const Json owned = member(plan, "owned_order_state");

  Json content = Json::object();
  content["setting_scope"] = MARTINGALE_SETTING_SCOPE;
  content["owned_order_state"] = owned.is_object() ? owned : Json::object();
  content["instrument_context"] = instrument_context(symbol.empty() ? market.symbol() : symbol);
  content["broker_market"] = broker_market_block(market, 60, 36, 16, true);
  content["original_ai2_plan"] = original;
  // Seconds become minutes with one decimal, floored at zero. A plan created 150 s ago with a
  // deadline 450 s ahead gives an age of 2.5 and 7.5 minutes remaining; a deadline already passed
  // gives 0 and not a negative number.
  content["pending_lifecycle"] = Json{
      {"age_minutes", loose::round_half_even(std::max(0.0, now - created) / 60.0, 1)},
      {"remaining_first_fill_minutes", loose::round_half_even(std::max(0.0, deadline - now) / 60.0, 1)}};

  const Json answer = this->request(provider, key, MARTINGALE_PENDING_REVIEW_PROMPT, content, kPendingReviewTimeout);
  const Folders dirs = folders();
  const std::string analysis_id = active_analysis_id();
  {
    std::lock_guard lock(mutex_);
    last_ai4_ = answer;
  }
  write_log_record(dirs.ai4, fmt::format("{}_pending_review_{}", analysis_id, static_cast<long long>(std::floor(now))),
                   Json{{"analysis_id", analysis_id}, {"stage", "ai4_martingale_pending_review"}, {"output", answer}});
  return answer;
}

Json AiController::review_martingale_position_protection(const BrokerMarketSnapshot& market,
                                                         const Json& position_context) {
  const ProviderRecord provider = provider_for_role(load_settings(), "ai4", kScope);
  const std::string key = api_key_of(provider);
  if (key.empty()) throw RuntimeError(std::string(AI4_KEY_MISSING));
  // This time names the record, while the stamp added to the answer is read after the request. The
  // two differ by the duration of the call.
  const double now = epoch_seconds(clock().now());
  const std::string symbol = execution_symbol();

  Json content = Json::object();
  content["setting_scope"] = PROTECTION_SETTING_SCOPE;
  content["instrument_context"] = instrument_context(symbol.empty() ? market.symbol() : symbol);
  content["broker_market"] = broker_market_block(market, 80, 48, 24, true);
  content["position_context"] = position_context;

  Json answer = this->request(provider, key, MARTINGALE_POSITION_PROTECTION_PROMPT, content, kProtectionTimeout);
  // Only an object can carry the stamp; any other answer is stored and returned as it came.
  if (answer.is_object()) answer["_generated_at"] = utc_iso_text(clock().now());
  const Folders dirs = folders();
  std::string analysis_id = active_analysis_id();
  if (analysis_id.empty()) analysis_id = new_analysis_id();
  {
    std::lock_guard lock(mutex_);
    // Shared by the pending review, the protection review and the closing assessment, so last_ai4
    // returns whichever finished last.
    last_ai4_ = answer;
  }
  write_log_record(dirs.ai4,
                   fmt::format("{}_position_protection_{}", analysis_id, static_cast<long long>(std::floor(now))),
                   Json{{"analysis_id", analysis_id}, {"stage", "ai4_martingale_position_protection"}, {"output", answer}});
  return answer;
}

Json AiController::analyze_closing(const BrokerMarketSnapshot& market, const AccountState& account,
                                   double timeout_seconds, double recovery_target) {
  const ProviderRecord provider = provider_for_role(load_settings(), "ai4", kScope);
  const std::string key = api_key_of(provider);
  if (key.empty()) throw RuntimeError(std::string(NO_AI1_KEY_REASON));
  // A closing assessment gets its own id and leaves active_analysis_id_ alone, so later ladder
  // records still point to the analysis they belong to.
  const std::string record_id = new_analysis_id();
  const std::string symbol = execution_symbol();
  const Folders dirs = folders();
  const Moment now = clock().now();

  const Json exposure = account_exposure(account);
  const auto feedback = read_ai3_calibration_feedback(dirs.log_root, MARTINGALE_EXECUTION_SOURCE, symbol, now);
  Json content = Json::object();
  content["instrument_context"] = instrument_context(symbol.empty() ? market.symbol() : symbol);
  content["analysis_source"] = market.field("source");
  content["analysis_symbol"] = market.field("symbol");
  content["market"] = closing_market(summarize_market(market, clock()));
  content["intraday_focus_fallback"] = intraday_fallback();
  content["account_exposure"] = exposure;
  content["owned_order_state"] = Json{{"positions", account.positions}, {"orders", account.orders}};
  content["configured_recovery_target"] = recovery_target;
  content["important_commercial_override"] = closing_override_text(recovery_target);
  // Without calibration feedback the first two entries are null, while the daily summaries are
  // read independently and sent either way.
  content["ai4_retrospective_feedback"] =
      Json{{"rolling_overly_conservative_calls", feedback ? member(*feedback, "overly_conservative_calls") : Json()},
           {"rolling_modification_suggestions", feedback ? member(*feedback, "modification_suggestions") : Json()},
           {"daily_summary_history", read_ai3_daily_digests(dirs.log_root, 5, now)},
           {"usage_rule", AI4_RETROSPECTIVE_USAGE}};
  content["relevant_shared_knowledge"] = chunks_json(knowledge_->retrieve("ai4", loose::dump_spaced(exposure), 2, 1800));
  content["ai5_user_preferences"] = list_json(knowledge_->active_scoped_preferences("ai4", kScope));

  // Whole seconds with a minimum of one: 12.9 becomes 12, and 0.4 becomes 1. A NaN also ends up as
  // 1, because max keeps its first argument when the comparison fails.
  const double timeout = std::max(1.0, std::floor(timeout_seconds));
  // Unlike the other AI4 methods, this one normalises the reply against market, account and target
  // first, so the shared state, the record and the caller all get the normalised form.
  Json answer = normalize_closing_assessment(this->request(provider, key, CLOSING_PROMPT, content, timeout), market,
                                             account, recovery_target);
  {
    std::lock_guard lock(mutex_);
    last_ai4_ = answer;
  }
  write_log_record(dirs.ai4, record_id, Json{{"analysis_id", record_id}, {"output", answer}});
  logger_->info("AI4 closing assessment source={} symbol={} target={} recovery_probability={:.1f}",
                loose::text(answer["source"]), loose::text(answer["symbol"]), general_number(recovery_target),
                loose::finite_or(answer["recovery_to_minus_60_probability"], 0.0));
  return answer;
}

// ---- shared state --------------------------------------------------------------------------------

AiController::Folders AiController::folders() const {
  // Returns all paths in one copy, so they belong to the same scope even if set_scope runs right
  // afterwards.
  std::lock_guard lock(mutex_);
  return folders_;
}
std::shared_ptr<BalanceHistory> AiController::balance_history() const {
  // The copied pointer keeps the store alive for the caller after set_scope has replaced it.
  std::lock_guard lock(mutex_);
  return balance_history_;
}
std::shared_ptr<TopicMemory> AiController::topic_memory() const {
  std::lock_guard lock(mutex_);
  return topic_memory_;
}
Json AiController::last_ai1() const {
  // Returns a copy, so the caller can read it without the lock while another request publishes a
  // new answer.
  std::lock_guard lock(mutex_);
  return last_ai1_;
}
Json AiController::last_ai2() const {
  std::lock_guard lock(mutex_);
  return last_ai2_;
}
Json AiController::last_ai4() const {
  std::lock_guard lock(mutex_);
  return last_ai4_;
}
// Lets the caller replace what complete_martingale_pending_plan will send as its authorization.
void AiController::set_last_ai2(Json record) {
  std::lock_guard lock(mutex_);
  last_ai2_ = std::move(record);
}
// Blanks only the answers in memory; the records on disk remain, so a later set_scope to the same
// folders can bring them back.
void AiController::clear_last_outputs() {
  std::lock_guard lock(mutex_);
  last_ai1_ = nullptr;
  last_ai2_ = nullptr;
  last_ai4_ = nullptr;
}
Json AiController::intraday_fallback() const {
  std::lock_guard lock(mutex_);
  return intraday_fallback_;
}
std::string AiController::active_analysis_id() const {
  std::lock_guard lock(mutex_);
  return active_analysis_id_;
}
std::string AiController::active_stage() const {
  std::lock_guard lock(mutex_);
  return active_stage_;
}
fs::path AiController::log_root() const { return folders().log_root; }
// Each of these getters takes its own copy, so paths from two calls can come from different scopes
// if set_scope runs in between; folders() gives a consistent set.
fs::path AiController::ai1_log_dir() const { return folders().ai1; }
fs::path AiController::ai2_log_dir() const { return folders().ai2; }
fs::path AiController::ai4_log_dir() const { return folders().ai4; }
fs::path AiController::topic_memory_path() const { return topic_memory()->path(); }
std::string AiController::execution_symbol() const {
  std::lock_guard lock(mutex_);
  return execution_symbol_;
}
// Changes only the stored name. intraday_focus_ keeps the symbol it was given until the next
// set_scope passes the new one on.
void AiController::set_execution_symbol(std::string symbol) {
  std::lock_guard lock(mutex_);
  execution_symbol_ = std::move(symbol);
}

}  // namespace brightloom::martingale

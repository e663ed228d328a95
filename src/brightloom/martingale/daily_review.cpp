// DailyReviewer: folders, scope binding and the decision journal.

#include "brightloom/martingale/daily_review.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "brightloom/ai/provider_client.h"
#include "brightloom/ai/provider_settings.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/context/frequency_review.h"
#include "brightloom/martingale/ai.h"
#include "brightloom/martingale/ai_prompts.h"
#include "brightloom/memory/imported_experience.h"
#include "brightloom/memory/knowledge_base.h"
#include "brightloom/memory/topic_memory.h"
#include "brightloom/runtime/scope.h"

namespace brightloom::martingale {
namespace fs = std::filesystem;

namespace {

// Gives the constructor a place to write before set_scope() binds an account. Hybrid mode takes
// its paths from a placeholder scope, the other mode uses fixed folders under the root, and both
// share one account curve file.
DailyReviewer::Folders unbound_folders(const fs::path& root, const std::string& scope_mode) {
  DailyReviewer::Folders folders;
  if (scope_mode == "hybrid") {
    const ScopePaths scope(root, "hybrid", "XAUUSD", "unbound", "medium");
    folders.journal_dir = scope.journal_root();
    folders.review_dir = scope.log_root() / "ai3";
    folders.topic_memory_path = scope.data_root() / "ai3_topic_memory.json";
  } else {
    folders.journal_dir = root / "analysis_journal_mode1";
    folders.review_dir = root / "log_mode1" / "ai3";
    folders.topic_memory_path = root / "data" / "mode1_ai3_topic_memory.json";
  }
  folders.curve_path = root / "data" / "mt5_account_curve.csv";
  return folders;
}

// Seven records are read, but at most four are audited, and the newest one is not among them.
constexpr std::size_t kRollingRecords = 7;
constexpr std::size_t kRollingAudits = 4;
constexpr double kAi3Timeout = 120.0;
constexpr std::string_view kRollingSkipped = "AI3 rolling validation skipped because a previous run is still active";

// A missing or unreadable folder gives an empty list. The files read this way begin with their
// date or time, so sorting by name also sorts them by age.
std::vector<std::string> sorted_names(const fs::path& dir, std::string_view suffix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test comes first because comparing from a position past the start of a shorter
    // name would throw.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Blank lines and a trailing carriage return are dropped; a file that cannot be opened gives no
// lines.
std::vector<std::string> file_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!loose::trim(line).empty()) lines.push_back(line);
  }
  return lines;
}

std::optional<Json> parse_record(const std::string& line) {
  try {
    Json value = parse_json(line);
    // Valid JSON that is not an object, such as a bare number, is refused like a torn line.
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;  // a line torn by a crash
}

// The newest `limit` journal records, oldest first.
std::vector<Json> recent_records(const fs::path& journal_dir, std::size_t limit) {
  // Walks the files and their lines from the end, so only as many day files are opened as the
  // limit needs. Lines that do not parse do not count towards it.
  std::vector<Json> newest_first;
  std::vector<std::string> names = sorted_names(journal_dir, ".jsonl");
  for (auto name = names.rbegin(); name != names.rend() && newest_first.size() < limit; ++name) {
    const std::vector<std::string> lines = file_lines(journal_dir / *name);
    for (auto line = lines.rbegin(); line != lines.rend() && newest_first.size() < limit; ++line)
      if (auto record = parse_record(*line)) newest_first.push_back(std::move(*record));
  }
  return {newest_first.rbegin(), newest_first.rend()};
}

struct CurvePoint {
  Moment time;
  double balance = 0, equity = 0;
  std::string currency;
};

// Every comma separates cells; quotes have no special meaning here.
std::vector<std::string> split_csv(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, ',')) cells.push_back(loose::trim(cell));
  // getline reports no empty cell after a final comma, so it is added here: "a,b," gives three
  // cells, the last one empty.
  if (!line.empty() && line.back() == ',') cells.emplace_back();
  return cells;
}

std::optional<Moment> parse_curve_time(const std::string& text) {
  int y, mo, d, h, mi, se;
  char tail;
  // The extra %c catches trailing text. "2024.05.06 14:30:00" fills six fields and passes, the
  // same text with a "Z" behind it fills seven and fails, and a time without seconds fills only
  // five.
  if (std::sscanf(text.c_str(), "%4d.%2d.%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &se, &tail) != 6) return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return from_beijing(y, mo, d, h, mi, se);
}

// Columns are found by header name, so their order is free. Without a time, balance or equity
// column the curve is empty; currency is optional.
std::vector<CurvePoint> load_curve(const fs::path& path) {
  std::vector<CurvePoint> points;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  if (!std::getline(in, line)) return points;
  line = valid_utf8(line);
  // A byte order mark would otherwise stick to the first header name and hide that column.
  if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::vector<std::string> header = split_csv(line);
  auto column = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < header.size(); ++i)
      if (header[i] == name) return i;
    return std::nullopt;
  };
  const auto time_col = column("time"), balance_col = column("balance"), equity_col = column("equity"),
             currency_col = column("currency");
  if (!time_col || !balance_col || !equity_col) return points;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> cells = split_csv(valid_utf8(line));
    // A short row reads as empty text here instead of indexing past its end.
    auto cell = [&](std::size_t i) { return i < cells.size() ? cells[i] : std::string(); };
    const auto time = parse_curve_time(cell(*time_col));
    const auto balance = loose::number(Json(cell(*balance_col)));
    const auto equity = loose::number(Json(cell(*equity_col)));
    // One unusable row is skipped and the rest of the curve is kept.
    if (!time || !balance || !equity) continue;
    points.push_back({*time, *balance, *equity, currency_col ? loose::upper(cell(*currency_col)) : std::string()});
  }
  // account_outcome() takes the first and last points as the start and end of a window, so the
  // points must be in time order. The stable sort keeps file order for equal times.
  std::stable_sort(points.begin(), points.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  return points;
}

// The trigger time is used only when the completion time is missing or does not parse.
std::optional<Moment> event_time(const Json& event) {
  for (const char* key : {"completion_time_beijing", "trigger_time_beijing"}) {
    const std::string text = loose::text(loose::member(event, key));
    if (!text.empty())
      if (auto moment = parse_iso_moment(text)) return moment;
  }
  return std::nullopt;
}

// Exit events keyed by their completion (else trigger) time; a later record's copy wins.
std::vector<Json> unique_exit_events(const std::vector<Json>& records) {
  // Records arrive oldest first, so overwriting keeps the latest copy. The map also orders the
  // events by their time text, which is the order account_outcome() searches them in.
  std::map<std::string, Json> by_key;
  for (const Json& record : records) {
    const Json& event = loose::member(record, "recent_exit_event");
    if (!event.is_object()) continue;
    std::string key = loose::text(loose::member(event, "completion_time_beijing"));
    if (key.empty()) key = loose::text(loose::member(event, "trigger_time_beijing"));
    if (!key.empty()) by_key[key] = event;
  }
  std::vector<Json> events;
  for (auto& [key, event] : by_key) events.push_back(std::move(event));
  return events;
}

Json rounded(double value, int digits) { return loose::round_half_even(value, digits); }

// Measures what the account did while one decision was in force. The window starts at the decision
// and ends at the earliest of its planned duration, the next decision and the completion of an
// exit.
Json account_outcome(const Json& record, Moment start, const Json* next, const std::vector<CurvePoint>& curve,
                     const std::vector<Json>& exits) {
  // The final decision's duration is preferred, then AI2's own.
  Json duration = loose::member(loose::member(record, "final_decision"), "duration_minutes");
  if (!loose::number(duration)) duration = loose::member(loose::member(record, "ai2"), "duration_minutes");
  // A duration of 5 becomes 10 minutes, 240 becomes 180, and a missing one counts as 10.
  const double minutes = std::clamp(loose::number(duration).value_or(10.0), 10.0, 180.0);
  Moment end = start + std::chrono::duration_cast<Moment::duration>(std::chrono::duration<double>(minutes * 60.0));
  // A decision at 10:00 planned for 60 minutes ends at 10:20 if the next one came then. A next
  // time that does not parse or is not later than the start is ignored.
  if (next) {
    const auto next_time = parse_iso_moment(loose::text(loose::member(*next, "time_beijing")));
    if (next_time && *next_time > start) end = std::min(end, *next_time);
  }
  // Captures the end by reference, so moving the end later also narrows this test. Both edges
  // belong to the window.
  auto in_window = [&](Moment t) { return t >= start && t <= end; };
  Json exit = nullptr;
  for (const Json& event : exits)
    if (auto t = event_time(event); t && in_window(*t)) {
      exit = event;
      break;
    }
  // The record's own exit event is kept even when it lies outside the window; it is then reported
  // as context only.
  if (exit.is_null() && loose::member(record, "recent_exit_event").is_object()) exit = record["recent_exit_event"];
  bool exit_in_window = false;
  if (!exit.is_null()) {
    // Only a completion inside the window ties the exit to this decision. An event known just by
    // its trigger time does not shorten the window.
    const auto completion = parse_iso_moment(loose::text(loose::member(exit, "completion_time_beijing")));
    if (completion && in_window(*completion)) {
      exit_in_window = true;
      end = *completion;
    }
  }
  // The points are collected after the end is settled, so nothing from after the exit's completion
  // enters the figures.
  std::vector<const CurvePoint*> points;
  for (const CurvePoint& point : curve)
    if (in_window(point.time)) points.push_back(&point);

  Json outcome = Json::object();
  outcome["window_start_beijing"] = beijing_iso_text(start);
  outcome["window_end_beijing"] = beijing_iso_text(end);
  outcome["planned_duration_minutes"] = minutes;
  outcome["curve_points"] = points.size();
  outcome["curve_evidence_status"] = points.empty() ? "missing" : "available";
  outcome["exit_event_occurred_in_window"] = exit_in_window;
  std::string currency;
  if (!points.empty()) {
    currency = !points.back()->currency.empty() ? points.back()->currency : points.front()->currency;
    if (currency.empty()) currency = "UNKNOWN";
    // The gap compares balance and equity at the same point, while the drawdown compares equity
    // with the highest balance so far. Balance/equity pairs of 1000/1000, 1020/1010 and 990/970
    // give a minimum equity of 970, a gap of 20 and a drawdown of 50.
    double min_equity = points.front()->equity, gap = 0, peak = points.front()->balance, drawdown = 0;
    for (const CurvePoint* point : points) {
      min_equity = std::min(min_equity, point->equity);
      gap = std::max(gap, point->balance - point->equity);
      peak = std::max(peak, point->balance);
      drawdown = std::max(drawdown, peak - point->equity);
    }
    outcome["currency"] = currency;
    outcome["balance_start"] = rounded(points.front()->balance, 2);
    outcome["balance_end"] = rounded(points.back()->balance, 2);
    // The change runs between the first and last curve points inside the window, not between its
    // exact edges. A single point gives zero.
    outcome["realized_balance_change"] = rounded(points.back()->balance - points.front()->balance, 2);
    outcome["minimum_equity"] = rounded(min_equity, 2);
    outcome["maximum_balance_equity_gap"] = rounded(gap, 2);
    outcome["maximum_drawdown_from_peak_balance"] = rounded(drawdown, 2);
  }
  if (!exit.is_null()) {
    Json context = Json::object();
    // The label tells the model whether this exit may be held against the decision or is only
    // background.
    context["relationship"] =
        exit_in_window ? "occurred_in_this_decision_window" : "context_only_not_attributable_to_this_decision";
    for (const char* key : {"trigger_time_beijing", "completion_time_beijing", "trigger_reason",
                            "trigger_floating_profit", "trigger_position_layers", "trigger_largest_position_volume",
                            "trigger_total_position_volume", "actual_realized_loss"})
      context[key] = loose::member(exit, key);
    context["currency"] = currency.empty() ? "USC" : currency;
    outcome["recent_exit_context"] = std::move(context);
  }
  return outcome;
}

// The journal names a broker market without a source by the execution source; read it the same way.
Json market_source_of(const BrokerMarketSnapshot& market) {
  const Json source = market.field("source");
  return source.is_null() ? Json(MARTINGALE_EXECUTION_SOURCE) : source;
}

// Compares AI1's predicted moves with the M1 bars that followed and adds the account outcome.
// Gives nothing for a different feed or symbol, an unreadable time, an empty series or when no
// horizon has fully passed.
std::optional<Json> forecast_audit(const Json& record, const Json* next, const BrokerMarketSnapshot& market,
                                   const std::vector<CurvePoint>& curve, const std::vector<Json>& exits) {
  const std::string source = loose::text(loose::member(record, "market_source"));
  const std::string symbol = loose::upper_text(loose::member(record, "market_symbol"));
  // Evidence of another feed or symbol is never mixed into an audit.
  if (source.empty() || symbol.empty() || source != loose::text(market_source_of(market)) ||
      symbol != loose::upper(market.symbol()))
    return std::nullopt;
  const auto start = parse_iso_moment(loose::text(loose::member(record, "time_beijing")));
  const BarSeries& bars = market.m1();
  if (!start || bars.empty()) return std::nullopt;
  const double start_s = epoch_seconds(*start);
  // The last bar is taken as the newest, so the series has to be in time order.
  const std::int64_t newest = bars.back().time;
  const Json& ai1 = loose::member(record, "ai1");
  Json realized = Json::object();
  bool any_complete = false;
  // Each horizon is measured on its own. For an analysis at 10:00 with the newest bar at 10:40,
  // the 15 and 30 minute items are complete and the 60 minute item covers only the bars so far.
  for (int horizon : {15, 30, 60}) {
    const double end_s = start_s + horizon * 60.0;
    std::vector<const Bar*> window;
    for (const Bar& bar : bars)
      if (bar.time >= start_s && bar.time <= std::min(end_s, static_cast<double>(newest))) window.push_back(&bar);
    // One bar is too little to measure, so such a horizon is left out of the result.
    if (window.size() < 2) continue;
    // The close of the first bar stands in when its open is not a finite number.
    const double open = loose::is_finite(window.front()->open) ? window.front()->open : window.front()->close;
    double high = window.front()->high, low = window.front()->low;
    for (const Bar* bar : window) {
      high = std::max(high, bar->high);
      low = std::min(low, bar->low);
    }
    const bool complete = static_cast<double>(newest) >= end_s;
    any_complete = any_complete || complete;
    const std::string suffix = std::to_string(horizon) + "m";
    Json item = Json::object();
    item["complete"] = complete;
    item["bars_observed"] = window.size();
    item["actual_range_width_usd"] = rounded(high - low, 4);
    // The larger distance from the open, up or down. With open 2000, high 2004, low 1997 and last
    // close 1999, the range is 7, the one-way move 4 and the net displacement -1.
    item["actual_max_one_way_move_usd"] = rounded(std::max(high - open, open - low), 4);
    item["actual_net_displacement_usd"] = rounded(window.back()->close - open, 4);
    for (const char* name : {"range_width", "max_one_way_move"}) {
      // Builds names such as "expected_range_width_usd_15m". A missing prediction is written as
      // null, so the key is present either way.
      const Json& predicted = loose::member(ai1, std::string("expected_") + name + "_usd_" + suffix);
      item[std::string("predicted_") + name + "_usd"] = predicted.is_null() ? Json() : predicted;
    }
    realized[suffix] = std::move(item);
  }
  // Partial horizons are useful only beside a complete one; alone they would judge a forecast too
  // early.
  if (!any_complete) return std::nullopt;
  Json audit = Json::object();
  audit["analysis_time_beijing"] = loose::member(record, "time_beijing");
  audit["market_source"] = loose::member(record, "market_source");
  audit["market_symbol"] = loose::member(record, "market_symbol");
  audit["realized_data_source"] = market_source_of(market);
  audit["realized_data_symbol"] = market.symbol();
  audit["ai1_summary"] = loose::member(ai1, "summary");
  audit["ai1_forward_risk"] = loose::member(ai1, "forward_risk_assessment");
  const Json& probabilities = loose::member(ai1, "scenario_probabilities");
  audit["ai1_probabilities"] = probabilities.is_null() ? Json::object() : probabilities;
  audit["ai2_decision"] = loose::member(record, "ai2");
  audit["final_decision"] = loose::member(record, "final_decision");
  audit["realized"] = std::move(realized);
  audit["account_outcome"] = account_outcome(record, *start, next, curve, exits);
  return audit;
}

std::string compact_time_text(Moment moment) {
  // "YYYY-MM-DDTHH:MM:SS+08:00" -> "YYYYMMDD_HHMMSS"
  const std::string iso = beijing_iso_text(moment);
  std::string out;
  // The first 19 characters end just before the zone offset, which keeps it out of the file name.
  for (std::size_t i = 0; i < 19 && i < iso.size(); ++i) {
    if (iso[i] == 'T') out.push_back('_');
    else if (iso[i] != '-' && iso[i] != ':') out.push_back(iso[i]);
  }
  return out;
}

Json chunk_list(const std::vector<KnowledgeChunk>& chunks) {
  Json out = Json::array();
  for (const auto& chunk : chunks) out.push_back(chunk.to_json());
  return out;
}

Json json_list(const std::vector<Json>& items) { return Json(items); }

// The shared knowledge and user preferences AI3 sees; empty without a knowledge base.
void add_knowledge(Json& content, const KnowledgeBase* knowledge, std::string_view query, int max_chars) {
  // At most two chunks are asked for, with the caller's limit on characters.
  content["relevant_shared_knowledge"] = knowledge ? chunk_list(knowledge->retrieve("ai3", query, 2, max_chars)) : Json::array();
  content["ai5_user_preferences"] =
      knowledge ? json_list(knowledge->active_scoped_preferences("ai3", "martingale")) : Json::array();
}

// These caps bound how much of a day and of earlier days goes into one request.
constexpr std::size_t kDayDecisions = 80;
constexpr std::size_t kDayRollingFiles = 30;
constexpr std::size_t kPriorSummaries = 3;
constexpr double kRecencyWeights[] = {1.0, 0.6, 0.35, 0.2, 0.1};

// The start belongs to the day and the end does not, so a moment on the border counts for one day
// only. An unreadable time is in no day.
bool time_in(const Json& value, const TradingDayBounds& bounds) {
  const auto moment = parse_iso_moment(loose::text(value));
  return moment && *moment >= bounds.start && *moment < bounds.end;
}

// Any read or parse failure gives nothing, so one damaged review file does not stop the daily run.
std::optional<Json> read_json_with_bom(const fs::path& path) {
  try {
    std::string text = read_text_file(path);
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    Json value = parse_json(text);
    if (value.is_object()) return value;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// A value that is not an array becomes an empty array, so the shape of the request stays the same
// whatever an earlier answer held.
Json first_items(const Json& value, std::size_t count) {
  Json out = Json::array();
  if (!value.is_array()) return out;
  for (std::size_t i = 0; i < value.size() && i < count; ++i) out.push_back(value[i]);
  return out;
}

// Keeps the tail in its original order, so callers must pass the items oldest first.
template <typename T>
std::vector<T> last_items(std::vector<T> items, std::size_t count) {
  if (items.size() > count) items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(count));
  return items;
}

// Condenses an earlier daily summary into a few short lists, so that old reviews inform the new
// one without filling the request.
Json prior_summary(const Json& summary, const std::string& day, std::size_t rank) {
  const Json& calibration = loose::member(summary, "next_day_calibration");
  const std::string bias = loose::text(loose::member(calibration, "risk_bias"));
  return Json{{"source_trading_day", day},
              {"recency_rank", rank},
              {"recency_weight", kRecencyWeights[std::min<std::size_t>(rank, 5) - 1]},
              {"overall_grade", loose::member(summary, "overall_grade")},
              {"repeated_vs_resolved", loose::member(summary, "repeated_vs_resolved")},
              {"main_strengths", first_items(loose::member(summary, "main_strengths"), 3)},
              {"main_problems", first_items(loose::member(summary, "main_problems"), 5)},
              {"next_day_calibration",
               {{"risk_bias", bias.empty() ? "neutral" : bias},
                {"focus_points", first_items(loose::member(calibration, "focus_points"), 5)},
                {"bounded_adjustments", first_items(loose::member(calibration, "bounded_adjustments"), 3)}}}};
}

}  // namespace

// Any scope mode other than "hybrid" counts as "martingale", and a null clock means the system
// clock. The folders are computed from the root and scope mode members, so both must be declared
// before folders_ in the class.
DailyReviewer::DailyReviewer(fs::path root, fs::path provider_config, std::string scope_mode, const Clock* clock)
    : root_(std::move(root)),
      provider_config_(std::move(provider_config)),
      scope_mode_(scope_mode == "hybrid" ? "hybrid" : "martingale"),
      clock_(clock ? clock : &system_clock()),
      folders_(unbound_folders(root_, scope_mode_)) {
  create_folders(folders_);
}

void DailyReviewer::create_folders(const Folders& folders) {
  for (const fs::path& folder : {folders.journal_dir, folders.rolling_dir(), folders.daily_dir(),
                                 folders.topic_memory_path.parent_path(), folders.curve_path.parent_path()}) {
    // A bare file name has an empty parent path, and there is no folder to create for it.
    if (folder.empty()) continue;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw OSError("无法创建AI3目录 " + folder.string() + "：" + ec.message(), ec.value());
  }
}

void DailyReviewer::set_scope(Folders folders, std::string execution_symbol, std::string strategy_context) {
  // Runs before the lock and before any member changes, so a folder that cannot be created throws
  // and leaves the old binding in place.
  create_folders(folders);
  // The folders, symbol and strategy text change under one lock, so no getter reads a half-written
  // value.
  std::lock_guard guard(mutex_);
  folders_ = std::move(folders);
  execution_symbol_ = std::move(execution_symbol);
  strategy_context_ = std::move(strategy_context);
}

// Returns a copy, so the caller can do slow file work without holding the mutex.
DailyReviewer::Folders DailyReviewer::folders() const {
  std::lock_guard guard(mutex_);
  return folders_;
}

std::string DailyReviewer::execution_symbol() const {
  std::lock_guard guard(mutex_);
  return execution_symbol_;
}

std::string DailyReviewer::strategy_context() const {
  std::lock_guard guard(mutex_);
  return strategy_context_;
}

void DailyReviewer::append_decision(const Json& record) {
  const fs::path journal_dir = folders().journal_dir;
  // The trading day names the file, and run() later opens the same name for that day.
  const fs::path path = journal_dir / (trading_day_key(*clock_) + ".jsonl");
  // The newline ends the record, since the readers parse the journal line by line.
  const std::string line = loose::dump_compact(record) + "\n";
  // Writers queue on their own mutex, so a slow disk write does not block the getters that use
  // mutex_.
  std::lock_guard guard(append_mutex_);
  std::error_code ec;
  fs::create_directories(journal_dir, ec);
  // One write of the whole line in append mode, so a reader never sees half of an older line change.
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (!file) {
    // Saved at once, because building the message may change errno.
    const int error = errno;
    throw OSError("无法写入分析日志 " + path.string() + "：" + std::strerror(error), error);
  }
  const std::size_t written = std::fwrite(line.data(), 1, line.size(), file);
  // The file is closed even after a short write. Buffered data can fail as late as the close, so
  // both results are checked before the record counts as written.
  const bool closed = std::fclose(file) == 0;
  if (written != line.size() || !closed) throw OSError("无法写入分析日志 " + path.string(), EIO);
}

void DailyReviewer::set_services(Services services) {
  std::lock_guard guard(mutex_);
  services_ = std::move(services);
}

DailyReviewer::Services DailyReviewer::services() const {
  std::lock_guard guard(mutex_);
  return services_;
}

// Audits recent decisions against the market since then, asks AI3 to judge them and stores the
// answer. Returns the path of the new file, or nothing when a run is active, the key, records or
// audits are missing, permission is refused or the answer is unusable.
std::optional<std::filesystem::path> DailyReviewer::run_rolling(const BrokerMarketSnapshot& market,
                                                                const std::string& analysis_id,
                                                                const std::function<bool()>& permission) {
  // A second caller gives up at once instead of waiting behind a slow AI request.
  std::unique_lock lock(rolling_mutex_, std::try_to_lock);
  const Services services = this->services();
  if (!lock.owns_lock()) {
    if (services.logger) services.logger->info(kRollingSkipped);
    return std::nullopt;
  }
  const ProviderSettings settings = load_provider_settings(provider_config_, root_);
  const ProviderRecord provider = provider_for_role(settings, "ai3", "daily_review");
  const std::string key = normalize_provider_value(provider.value("api_key", Json()));
  if (key.empty()) return std::nullopt;

  // One copy of the binding for the whole run: a rebinding meanwhile does not split it.
  const Folders folders = this->folders();
  const std::string symbol = execution_symbol();
  const std::string strategy = strategy_context();

  const std::vector<Json> records = recent_records(folders.journal_dir, kRollingRecords);
  // The newest decision is not audited and only closes the window of the one before it, so two
  // records are the minimum.
  if (records.size() < 2) return std::nullopt;
  const std::vector<CurvePoint> curve = load_curve(folders.curve_path);
  const std::vector<Json> exits = unique_exit_events(records);
  const std::size_t newest = records.size() - 1;
  // With seven records, newest is 6 and first is 2, so records 2 to 5 are audited. With three
  // records, first is 0 and records 0 and 1 are audited.
  const std::size_t first = newest > kRollingAudits ? newest - kRollingAudits : 0;
  Json audits = Json::array();
  for (std::size_t i = first; i < newest; ++i)
    if (auto audit = forecast_audit(records[i], &records[i + 1], market, curve, exits)) audits.push_back(std::move(*audit));
  if (audits.empty()) return std::nullopt;

  const Moment now = clock_->now();
  LimitedFrequencyReviewOptions review_options;
  review_options.now = now;
  review_options.observed_cycles = static_cast<std::int64_t>(records.size());
  const Json review = limited_frequency_review(review_options).to_json();
  // Asked after the local work and just before the request, so the answer is as recent as
  // possible. An empty function counts as permission.
  if (permission && !permission()) return std::nullopt;

  Json content = Json::object();
  content["instrument_context"] = instrument_context(symbol);
  content["strategy_context"] = strategy;
  content["review_time_beijing"] = beijing_iso_text(now);
  content["current_analysis_id"] = analysis_id;
  content["current_market_symbol"] = market.symbol();
  content["forecast_audits"] = audits;
  content["frequency_review"] = review;
  content["imported_ai_experience"] = load_imported_experience(folders.topic_memory_path.parent_path(), "ai3");
  add_knowledge(content, services.knowledge.get(), "滚动复盘 AI1 AI2 预测 决策 实盘结果", 2000);

  Json answer = AiController::_request(provider, key, ROLLING_REVIEW_PROMPT, content, kAi3Timeout, services.client.get());
  if (!answer.is_object() || answer.empty() || is_skipped_request(answer)) return std::nullopt;
  answer = normalize_frequency_feedback(std::move(answer), review);
  // run() selects rolling reviews by this field, so a review without it would be missing from the
  // daily summary.
  if (loose::text(loose::member(answer, "review_time_beijing")).empty())
    answer["review_time_beijing"] = beijing_iso_text(now);
  answer["data_source"] = market_source_of(market);
  answer["data_symbol"] = market.symbol();

  // run() finds these files by this suffix, and the leading time makes their name order their time
  // order. Change either only together with the listing there.
  const fs::path target = folders.rolling_dir() / (compact_time_text(now) + "_AI3_rolling_validation.json");
  write_json_atomic(target, answer);
  if (services.logger)
    services.logger->info("AI3 rolling validation generated analyses={} path={}", audits.size(), target.string());
  return target;
}

// Builds the end-of-day review from the day's decisions, its rolling reviews and a few earlier
// summaries. Returns the existing file if the day is already reviewed, and nothing without a
// journal, a key, permission or a usable answer.
std::optional<std::filesystem::path> DailyReviewer::run(const std::string& trading_day, const Json& curve_summary,
                                                        const std::function<bool()>& permission) {
  const Folders folders = this->folders();
  const std::string symbol = execution_symbol();
  const std::string strategy = strategy_context();
  const Services services = this->services();
  const TradingDayBounds bounds = trading_day_bounds(trading_day);  // also rejects a day that is no ISO date

  const fs::path target = folders.daily_dir() / (trading_day + "_AI3_end_of_day_summary.json");
  if (fs::exists(target)) return target;  // a day is reviewed once
  const fs::path journal = folders.journal_dir / (trading_day + ".jsonl");
  if (!fs::exists(journal)) return std::nullopt;

  const ProviderSettings settings = load_provider_settings(provider_config_, root_);
  const ProviderRecord provider = provider_for_role(settings, "ai3", "daily_review");
  const std::string key = normalize_provider_value(provider.value("api_key", Json()));
  if (key.empty()) return std::nullopt;

  std::vector<Json> decisions;
  for (const std::string& line : file_lines(journal))
    if (auto record = parse_record(line); record && time_in(loose::member(*record, "time_beijing"), bounds))
      decisions.push_back(std::move(*record));
  // On a busy day the latest 80 decisions are kept and the earlier ones dropped.
  decisions = last_items(std::move(decisions), kDayDecisions);

  std::vector<Json> rolling;
  // The time inside each file decides whether it belongs to the day; its name only sets the order.
  for (const std::string& name : sorted_names(folders.rolling_dir(), "_AI3_rolling_validation.json"))
    if (auto review = read_json_with_bom(folders.rolling_dir() / name);
        review && time_in(loose::member(*review, "review_time_beijing"), bounds))
      rolling.push_back(std::move(*review));
  rolling = last_items(std::move(rolling), kDayRollingFiles);

  Json priors = Json::array();
  const std::string summary_suffix = "_AI3_end_of_day_summary.json";
  std::vector<std::string> summary_names = sorted_names(folders.daily_dir(), summary_suffix);
  // Walks from the newest summary back, so the most recent earlier day gets rank 1. An unreadable
  // file uses up no rank, because ranks follow the number of summaries accepted.
  for (auto name = summary_names.rbegin(); name != summary_names.rend() && priors.size() < kPriorSummaries; ++name) {
    const std::string day = name->substr(0, name->find("_AI3_"));
    if (day >= trading_day) continue;  // never the reviewed day or a later one
    if (auto summary = read_json_with_bom(folders.daily_dir() / *name))
      priors.push_back(prior_summary(*summary, day, priors.size() + 1));
  }

  LimitedFrequencyReviewOptions review_options;
  review_options.now = clock_->now();
  review_options.observed_cycles = static_cast<std::int64_t>(decisions.size());
  const Json review = limited_frequency_review(review_options).to_json();
  // A refusal leaves no summary file behind, so a later call can still review the day.
  if (permission && !permission()) return std::nullopt;

  Json content = Json::object();
  content["instrument_context"] = instrument_context(symbol);
  content["strategy_context"] = strategy;
  content["imported_ai_experience"] = load_imported_experience(folders.topic_memory_path.parent_path(), "ai3");
  content["trading_day"] = trading_day;
  content["decisions"] = json_list(decisions);
  content["rolling_validations"] = json_list(rolling);
  content["curve_summary"] = curve_summary;
  content["prior_daily_summaries_with_decay"] = priors;
  content["frequency_review"] = review;
  add_knowledge(content, services.knowledge.get(), "日终复盘 预测 决策 实盘 差距 经验", 2400);

  Json answer = AiController::_request(provider, key, END_OF_DAY_PROMPT, content, kAi3Timeout, services.client.get());
  if (!answer.is_object() || is_skipped_request(answer)) return std::nullopt;
  answer = normalize_frequency_feedback(std::move(answer), review);
  // A reference supplied in the answer is kept; otherwise one is derived from the local frequency
  // review and the adjustment in the answer.
  if (!answer.contains("next_day_frequency_reference"))
    answer["next_day_frequency_reference"] = daily_frequency_reference(review, answer["next_cycle_frequency_adjustment"]);
  TopicMemory topics(folders.topic_memory_path, clock_);
  // The merged topics must be in the answer before it is saved, so the summary carries the
  // cumulative memory and not just the day's topics.
  answer["cumulative_topic_memory"] = json_list(topics.update(trading_day, loose::member(answer, "calibration_topics")));

  // Written last because the file's existence marks the day as done; an earlier failure leaves the
  // day open for another try.
  write_json_atomic(target, answer);
  if (services.logger) services.logger->info("AI3 daily review generated date={} path={}", trading_day, target.string());
  return target;
}

}  // namespace brightloom::martingale

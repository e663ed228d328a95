/*
 * Turns copies of the engines' state and the newest AI log files into the texts of the summary
 * cards and the log window. ai_sources takes the copies; ai_cards and ai_log_outputs then pick the
 * active mode's outputs through the same mode_outputs helper. The slow part, walking log folders,
 * sits behind collect_ai_summary_snapshot, which AiSummarySnapshots runs on another thread and
 * publishes under a mutex. Cards drawn before the first collection ends see an empty snapshot and
 * show placeholder or waiting texts.
 */
#include "brightloom/desktop/ai_summaries.h"

#include <ctime>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/desktop/display_translation.h"

namespace brightloom {
namespace fs = std::filesystem;

namespace {

const Json& at(const Json& value, std::string_view key) { return loose::member(value, key); }

fs::path path_of(const Json& value) { return fs::path(loose::text(value)); }

// Uses the "状态" key because _summary looks that key up, so a placeholder takes the same path to a
// card as a real record.
Json placeholder(std::string_view text) { return Json{{"状态", std::string(text)}}; }

bool is_meaningful_object(const Json& value) { return value.is_object() && !value.empty(); }

std::string local_iso(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string text(buffer);
  // "+0800" -> "+08:00"
  if (text.size() >= 5) text.insert(text.size() - 2, ":");
  return text;
}

// The newest regular file directly in `folder` whose name ends in `extension`.
std::optional<fs::path> newest_file(const fs::path& folder, std::string_view extension) {
  std::error_code error;
  if (folder.empty() || !fs::is_directory(folder, error)) return std::nullopt;
  std::optional<fs::path> best;
  fs::file_time_type best_time{};
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    // An entry whose type cannot be read is skipped, and the increment resets `error`, so one such
    // entry does not end the walk.
    if (!it->is_regular_file(error) || it->path().extension() != extension) continue;
    const auto when = fs::last_write_time(it->path(), error);
    // A failed time read gives up on the whole folder instead of returning a file that may not be
    // the newest.
    if (error) return std::nullopt;
    if (!best || when > best_time) best = it->path(), best_time = when;
  }
  if (error) return std::nullopt;
  return best;
}

// The file as a JSON object, a leading byte-order mark tolerated; nullopt when it is not one.
std::optional<Json> read_record(const fs::path& path) {
  std::optional<Json> parsed = try_read_json(path);
  if (parsed && parsed->is_object()) return parsed;
  return std::nullopt;
}

// The exchange trader's folder wins while that engine is routed; an empty log_root there falls
// back to the MT5 trader's.
fs::path trader_log_root(const AiSources& sources) {
  if (sources.exchange_trader_routed) {
    fs::path root = path_of(at(sources.routed.attributes, "log_root"));
    if (!root.empty()) return root;
  }
  return path_of(at(sources.mt5_trader.attributes, "log_root"));
}

fs::path hybrid_log_root(const AiSources& sources) {
  return path_of(at(at(sources.hybrid.attributes, "scope"), "log_root"));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` cannot loop
  // forever.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The seconds since the epoch of an ISO text; a text without offset is local time.
std::optional<double> iso_epoch(const std::string& raw) {
  const std::string text = loose::trim(raw);
  if (text.size() < 10) return std::nullopt;
  // The search starts at index 11, behind "YYYY-MM-DD" and its separator, so the hyphens of the
  // date are not mistaken for a negative offset.
  const bool zoned = text.size() > 11 && text.find_first_of("Zz+-", 11) != std::string::npos;
  if (zoned) {
    auto moment = parse_iso_moment(text);
    if (!moment) return std::nullopt;
    return epoch_seconds(*moment);
  }
  // Parsing with an added "Z" only serves to get the written clock fields: 08:30 is read as 08:30
  // UTC, gmtime_r breaks it back into 08:30, and mktime then takes those fields as local time.
  auto as_utc = parse_iso_moment(text + "Z");
  if (!as_utc) return std::nullopt;
  const double seconds = epoch_seconds(*as_utc);
  std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm wall{};
  gmtime_r(&whole, &wall);
  // A negative value makes mktime work out whether daylight saving time applied on that date; zero
  // would force standard time.
  wall.tm_isdst = -1;
  const std::time_t local = std::mktime(&wall);
  if (local == static_cast<std::time_t>(-1)) return std::nullopt;
  // mktime works in whole seconds, so the fraction split off by the cast is added back here.
  return static_cast<double>(local) + (seconds - static_cast<double>(whole));
}

std::string cut(std::string_view text) { return cut_characters(text, AI_CARD_LIMIT); }

std::string translated(const display::DisplayTranslate& translate, std::string_view role, const std::string& text,
                       std::string_view fallback) {
  if (!translate) return display::visible_cn_text(text, fallback);
  return translate(role, Json(text), fallback);
}

// Null and blank strings count as absent, but zero, false and empty objects count as present. This
// is looser than the truthy test in _summary and time_of.
Json first_present(const Json& output, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const Json& value = at(output, key);
    if (!value.is_null() && !(value.is_string() && loose::trim(value.get<std::string>()).empty())) return value;
  }
  return nullptr;
}

}  // namespace

// Engines are compared by address with the routed one, and its single state copy is reused on a
// match, so two fields that describe the same engine cannot disagree. `hybrid` keeps its default
// state when the router has no hybrid engine.
AiSources ai_sources(ModeRouter& router) {
  AiSources sources;
  sources.mode = router.active_mode();
  TradingEngine& routed = router.controller();
  sources.routed = routed.engine_state();
  sources.exchange_trader_routed = router.exchange() == &routed;
  sources.mt5_martingale = router.martingale().engine_state();
  sources.martingale = router.martingale_exchange() == &routed ? sources.routed : sources.mt5_martingale;
  sources.mt5_trader = &router.pure_ai() == &routed ? sources.routed : router.pure_ai().engine_state();
  if (router.hybrid()) sources.hybrid = router.hybrid() == &routed ? sources.routed : router.hybrid()->engine_state();
  return sources;
}

// Walks subfolders too, unlike newest_file, and considers files of any extension.
std::optional<std::string> _latest_file_time(const fs::path& folder) {
  std::error_code error;
  if (folder.empty() || !fs::is_directory(folder, error)) return std::nullopt;
  bool found = false;
  fs::file_time_type best{};
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    const auto when = fs::last_write_time(it->path(), error);
    if (error) return std::nullopt;
    if (!found || when > best) best = when, found = true;
  }
  if (error || !found) return std::nullopt;
  // File times have their own clock, so the age is measured on that clock and applied to the
  // system clock. A file written 90 seconds ago gives a difference of -90 s, which is added to the
  // current system time.
  const auto system = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                           best - fs::file_time_type::clock::now());
  return local_iso(std::chrono::system_clock::to_time_t(system));
}

// The trader mode keeps its records as JSON inside .txt files, while the other modes use .json.
// The trader mode also gives one placeholder for both a missing and an unreadable record, where
// the others tell the two apart.
Json _read_latest_ai3_log(const AiSources& sources) {
  if (sources.mode == MODE_PURE_AI) {
    const fs::path root = trader_log_root(sources);
    auto file = root.empty() ? std::nullopt : newest_file(root / "ai3", ".txt");
    auto record = file ? read_record(*file) : std::nullopt;
    return record ? *record : placeholder("尚无交易员模式AI3复盘");
  }
  fs::path folder;
  if (sources.mode == MODE_HYBRID) {
    const fs::path root = hybrid_log_root(sources);
    if (!root.empty()) folder = root / "ai3";
  } else {
    folder = path_of(at(at(sources.martingale.attributes, "daily_reviewer"), "rolling_dir"));
  }
  auto file = folder.empty() ? std::nullopt : newest_file(folder, ".json");
  if (!file) return placeholder("尚无AI3复盘");
  auto record = read_record(*file);
  return record ? *record : placeholder("AI3日志读取失败");
}

// No times are collected in MODE_PURE_AI, because mode_outputs takes them from the engine's own
// record there. A role whose folder yields no time is left out of `times`.
AiSummarySnapshot collect_ai_summary_snapshot(const AiSources& sources) {
  AiSummarySnapshot snapshot;
  auto note = [&](const char* role, const fs::path& folder) {
    if (auto when = _latest_file_time(folder)) snapshot.times[role] = *when;
  };
  if (sources.mode == MODE_HYBRID) {
    const fs::path root = hybrid_log_root(sources);
    if (!root.empty()) {
      for (const char* role : {"ai1", "ai2", "ai3", "ai4"}) note(role, root / role);
    }
  } else if (sources.mode != MODE_PURE_AI) {
    const Json& ai = at(sources.martingale.attributes, "ai");
    note("ai1", path_of(at(ai, "ai1_log_dir")));
    note("ai2", path_of(at(ai, "ai2_log_dir")));
    note("ai3", path_of(at(at(sources.martingale.attributes, "daily_reviewer"), "rolling_dir")));
    note("ai4", path_of(at(ai, "ai4_log_dir")));
  }
  snapshot.ai3 = _read_latest_ai3_log(sources);
  return snapshot;
}

// Held by shared_ptr and captured by the worker, so a collection that is still running when
// AiSummarySnapshots is destroyed writes to live memory.
struct AiSummarySnapshots::Shared {
  mutable std::mutex mutex;
  AiSummarySnapshot snapshot;
  bool busy = false;
  // Empty until the first collection ends, which lets the first schedule call start at once.
  std::optional<Clock::SteadyTime> finished_at;
};

AiSummarySnapshots::AiSummarySnapshots(const Clock& clock, LoggerPtr logger, StartThread start_thread)
    : shared_(std::make_shared<Shared>()), clock_(clock), logger_(std::move(logger)),
      start_thread_(std::move(start_thread)) {}

bool AiSummarySnapshots::schedule(const AiSources& sources) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->busy) return false;
    // A collection that finished at 100.0 blocks a new one at 104.9 and allows it at 105.0.
    if (shared_->finished_at && std::chrono::duration<double>(clock_.monotonic() - *shared_->finished_at).count() <
                                    AI_SUMMARY_SNAPSHOT_SECONDS) {
      return false;
    }
    // Claimed under the same lock as the checks above, so two concurrent callers cannot both start
    // a worker.
    shared_->busy = true;
  }
  // `sources` and the logger are copied into the task, but the clock is captured by reference and
  // must outlive any running collection.
  auto work = [shared = shared_, sources, logger = logger_, &clock = clock_] {
    AiSummarySnapshot collected;
    bool have = false;
    try {
      collected = collect_ai_summary_snapshot(sources);
      // Stays false when the collection throws, so the previous snapshot remains in use.
      have = !collected.times.empty() || !collected.ai3.is_null();
    } catch (const std::exception& error) {
      if (logger) logger->debug("AI summary snapshot refresh failed: {}", error.what());
    }
    std::lock_guard lock(shared->mutex);
    if (have) shared->snapshot = std::move(collected);
    // Set after a failed collection as well, so a folder that keeps failing is retried at the
    // normal interval and not on every call.
    shared->finished_at = clock.monotonic();
    shared->busy = false;
  };
  // The lock is already released here, so a start_thread_ that runs the work inline does not
  // deadlock on the mutex.
  try {
    if (start_thread_) {
      start_thread_("ai-summary-log-refresh", std::move(work));
    } else {
      std::thread(std::move(work)).detach();
    }
  } catch (...) {
    std::lock_guard lock(shared_->mutex);
    // The work did not start, so nothing else would clear the flag and each later schedule call
    // would be refused.
    shared_->busy = false;
    throw;
  }
  return true;
}

AiSummarySnapshot AiSummarySnapshots::snapshot() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->snapshot;
}

Json AiSummarySnapshots::latest_ai3() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->snapshot.ai3.is_object() ? shared_->snapshot.ai3 : placeholder("尚无AI3复盘");
}

std::string _summary(const Json& output, std::string_view fallback) {
  if (output.is_null() || (output.is_object() && output.empty()) || (output.is_string() && output.get<std::string>().empty())) {
    return std::string(fallback);
  }
  std::optional<std::string> text;
  // Key order is priority: a summary beats a reason, which beats a bare action.
  for (std::string_view key : {"summary", "reason", "calibration_direction", "action", "状态", "决策原因", "动作"}) {
    const Json& value = at(output, key);
    if (!loose::truthy(value)) continue;
    std::string raw = loose::text(value);
    static const std::pair<std::string_view, std::string_view> codes[] = {
        {"ALLOW_EA", "允许EA运行"}, {"PAUSE_EA", "暂停EA"},       {"SAFE_EXIT", "安全退出"},
        {"PLAN_LONG", "计划做多"},  {"PLAN_SHORT", "计划做空"},   {"NO_TRADE", "等待机会"},
        {"MARKET_CLOSE", "市价退出"}, {"HOLD", "维持原计划"}};
    for (const auto& [code, word] : codes) replace_all(raw, code, word);
    text = display::visible_cn_text(raw, fallback);
    // Only the first truthy key is used; if its text comes out as the fallback, the side and
    // action phrase below is tried instead of the next key.
    break;
  }
  if (!text || *text == fallback) {
    static const std::pair<std::string_view, std::string_view> sides[] = {
        {"LONG", "看涨/做多"}, {"SHORT", "看跌/做空"}, {"NEUTRAL", "中性"}};
    static const std::pair<std::string_view, std::string_view> actions[] = {
        {"ALLOW_EA", "允许运行"}, {"PAUSE_EA", "暂停观察"}, {"SAFE_EXIT", "安全退出"},
        {"PLAN_LONG", "计划做多"}, {"PLAN_SHORT", "计划做空"}, {"NO_TRADE", "等待机会"}};
    const std::string side = loose::upper_text(first_present(output, {"side", "direction", "方向"}));
    const std::string action = loose::upper_text(first_present(output, {"action", "动作"}));
    std::string phrase;
    for (const auto& [code, word] : sides) {
      if (side == code) phrase = word;
    }
    for (const auto& [code, word] : actions) {
      // The separator is added only behind a side: LONG with PLAN_LONG gives "看涨/做多；计划做多", and
      // PLAN_LONG alone gives "计划做多".
      if (action == code) phrase += (phrase.empty() ? "" : "；") + std::string(word);
    }
    if (!phrase.empty()) text = phrase;
  }
  // Reached with no text when the output has content but no usable key, side or action; the reader
  // is then pointed to the log view.
  if (!text) return "已有记录，点击“四AI日志”查看";
  return cut(*text);
}

// Builds the text in a fixed order: source, action label, reason, confidence. The cut comes last,
// so a very long reason costs the confidence its place first.
std::string _ai4_summary(const Json& output, std::string_view fallback) {
  if (!is_meaningful_object(output)) return std::string(fallback);
  std::string action = loose::upper_text(first_present(output, {"action", "动作"}));
  // A record without an action is worded as a hold, whereas an unknown action keeps the "等待仓位管理复核"
  // text set below.
  if (action.empty()) action = "HOLD";
  static const std::pair<std::string_view, std::string_view> labels[] = {
      {"HOLD", "维持保护并继续监控"},       {"MOVE_STOP", "收紧止损保护"},
      {"MOVE_TAKE_PROFIT", "调整止盈保护"}, {"TAKE_PROFIT", "建议提前止盈"},
      {"CLOSE_INVALIDATED", "结构失效，建议退出"}, {"MARKET_CLOSE", "建议立即平仓保护"},
      {"SAFE_EXIT", "正在安全退出"},        {"HOLD_STOP", "维持止损保护"},
      {"KEEP_PENDING", "继续监控挂单成交条件"}, {"CANCEL_PENDING", "建议撤销失效挂单"}};
  std::string text = "等待仓位管理复核";
  for (const auto& [code, label] : labels) {
    if (action == code) text = label;
  }
  const std::string source = loose::trim(loose::text(at(output, "_hybrid_source")));
  if (!source.empty()) text = source + "：" + text;
  std::string reason = loose::trim(loose::text(at(output, "reason")));
  if (reason.empty()) reason = loose::trim(loose::text(at(output, "决策原因")));
  if (!reason.empty()) text += "：" + reason;
  // Missing, non-numeric, zero and negative confidence is left out. A value of 150 is held to 100
  // and shown as "（信心100%）".
  if (auto confidence = loose::number(at(output, "confidence")); confidence && *confidence > 0) {
    const double held = std::min(100.0, std::max(0.0, *confidence));
    text += "（信心" + std::to_string(static_cast<long long>(loose::round_half_even(held))) + "%）";
  }
  return cut(text);
}

std::string _ai_time_text(const Json& value, const Clock& clock) {
  if (value.is_null() || (value.is_string() && loose::trim(value.get<std::string>()).empty())) return "尚无时间";
  if (!value.is_string()) return "时间未知";
  auto when = iso_epoch(value.get<std::string>());
  if (!when) return "时间未知";
  // A time ahead of the clock counts as age zero and reads "刚刚".
  const double age = std::max(0.0, epoch_seconds(clock.now()) - *when);
  const long long seconds = static_cast<long long>(age);
  if (seconds < 60) return "刚刚";
  // Integer division rounds down: 3599 seconds give 59 minutes, 7199 give 1 hour, and 86400 or
  // more show the date.
  if (seconds < 3600) return std::to_string(seconds / 60) + "分钟前";
  if (seconds < 86400) return std::to_string(seconds / 3600) + "小时前";
  std::time_t whole = static_cast<std::time_t>(*when);
  std::tm local{};
  localtime_r(&whole, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%m-%d %H:%M", &local);
  return buffer;
}

namespace {

// Members a mode does not supply stay null, which the callers turn into waiting texts or
// placeholders. `ai3` is filled only in MODE_HYBRID; elsewhere AI3 comes from a log record.
struct ModeOutputs {
  Json ai1, ai2, ai3, ai4;
  Json times = Json::object();
};

ModeOutputs mode_outputs(const AiSources& sources, const AiSummarySnapshot& snapshot) {
  ModeOutputs out;
  if (sources.mode == MODE_PURE_AI) {
    const Json& last = at(sources.routed.record, "last_ai");
    out.ai1 = at(last, "ai1");
    out.ai2 = at(last, "ai2");
    out.ai4 = at(last, "ai4");
    // A missing or malformed value leaves the empty object in place, so `times` can be searched by
    // role in any case.
    if (at(sources.routed.record, "last_ai_times").is_object()) out.times = at(sources.routed.record, "last_ai_times");
  } else if (sources.mode == MODE_HYBRID) {
    const Json& a = sources.hybrid.attributes;
    out.ai1 = at(a, "last_ai1");
    out.ai2 = at(a, "last_ai2");
    out.ai3 = at(a, "last_ai3");
    out.ai4 = at(a, "last_ai4");
    out.times = snapshot.times;
  } else {
    const Json& ai = at(sources.martingale.attributes, "ai");
    out.ai1 = at(ai, "last_ai1");
    out.ai2 = at(ai, "last_ai2");
    out.ai4 = at(ai, "last_ai4");
    out.times = snapshot.times;
  }
  return out;
}

// A time stamped in the output itself beats the log file's modification time, which serves only
// when none of the keys holds a truthy value.
Json time_of(const Json& output, std::initializer_list<std::string_view> keys, const Json& times,
             std::string_view role) {
  for (auto key : keys) {
    const Json& value = at(output, key);
    if (loose::truthy(value)) return value;
  }
  return at(times, role);
}

}  // namespace

AiCards ai_cards(const AiSources& sources, const AiSummarySnapshot& snapshot,
                 const display::DisplayTranslate& translate, const Clock& clock) {
  const ModeOutputs out = mode_outputs(sources, snapshot);
  const bool trader = sources.mode == MODE_PURE_AI;
  const bool hybrid = sources.mode == MODE_HYBRID;
  AiCards cards;
  cards.ai1_output = out.ai1;
  // The text is cut again after translation because the translated text can be longer than the one
  // _summary already cut.
  cards.ai1.summary = cut(translated(translate, "AI1:card", _summary(out.ai1, "等待首次市场分析"), "等待首次市场分析"));
  cards.ai2.summary = cut(translated(translate, "AI2:card", _summary(_ai2_display_payload(out.ai2), "等待首次控制决策"),
                                     "等待首次控制决策"));
  // A live hybrid output comes first, then the record from disk. The same `ai3` also feeds the
  // time below, so text and time describe one record.
  Json ai3 = out.ai3.is_object() ? out.ai3 : snapshot.ai3.is_object() ? snapshot.ai3 : placeholder("尚无AI3复盘");
  cards.ai3.summary = _summary(ai3, hybrid ? "等待确定性风险校验" : "等待首次滚动复盘");
  cards.ai4.summary = cut(translated(
      translate, "AI4:card", _ai4_summary(out.ai4, trader ? "等待交易员模式持仓管理评估" : "等待仓位管理评估"),
      "等待仓位管理评估"));
  cards.ai1.time = _ai_time_text(time_of(out.ai1, {"_generated_at"}, out.times, "ai1"), clock);
  cards.ai2.time = _ai_time_text(time_of(out.ai2, {"_decision_time", "_generated_at"}, out.times, "ai2"), clock);
  cards.ai3.time = _ai_time_text(
      time_of(ai3, {"review_time_beijing", "review_time_utc", "_generated_at"}, out.times, "ai3"), clock);
  cards.ai4.time = _ai_time_text(time_of(out.ai4, {"_generated_at"}, out.times, "ai4"), clock);
  return cards;
}

// In MODE_HYBRID, AI3 comes from the engine's last_ai3, and `ai3_record` is not shown.
AiLogOutputs ai_log_outputs(const AiSources& sources, const Json& ai3_record) {
  // An empty snapshot is enough, since it only supplies times and the log view uses none.
  const ModeOutputs out = mode_outputs(sources, AiSummarySnapshot{});
  auto or_placeholder = [](const Json& value, std::string_view text) {
    // Only null is replaced; an empty object is passed on as it is.
    return value.is_null() ? placeholder(text) : value;
  };
  AiLogOutputs logs;
  Json ai3 = ai3_record.is_object() ? ai3_record : placeholder("尚无AI3复盘");
  if (sources.mode == MODE_PURE_AI) {
    logs = {or_placeholder(out.ai1, "尚无交易员模式AI1分析"), or_placeholder(out.ai2, "尚无交易员模式AI2判断"), ai3,
            or_placeholder(out.ai4, "尚无交易员模式AI4判断")};
  } else if (sources.mode == MODE_HYBRID) {
    logs = {or_placeholder(out.ai1, "尚无混合模式AI1分析"), or_placeholder(out.ai2, "尚无混合模式AI2判断"),
            or_placeholder(out.ai3, "尚无混合模式确定性风险校验"), or_placeholder(out.ai4, "尚无混合模式AI4判断")};
  } else {
    logs = {or_placeholder(out.ai1, "尚无AI1分析"), or_placeholder(out.ai2, "尚无AI2判断"), ai3,
            or_placeholder(out.ai4, "尚无AI4判断")};
  }
  return logs;
}

// Modes other than MODE_MARTINGALE share the trader's daily folder, with the exchange trader's
// log_root preferred while it is routed and not empty.
fs::path daily_reviews_folder(const AiSources& sources) {
  if (sources.mode == MODE_MARTINGALE) {
    return path_of(at(at(sources.mt5_martingale.attributes, "daily_reviewer"), "daily_dir"));
  }
  if (sources.exchange_trader_routed) {
    const fs::path root = path_of(at(sources.routed.attributes, "log_root"));
    if (!root.empty()) return root / "ai3" / "daily";
  }
  return path_of(at(sources.mt5_trader.attributes, "log_root")) / "ai3" / "daily";
}

}  // namespace brightloom

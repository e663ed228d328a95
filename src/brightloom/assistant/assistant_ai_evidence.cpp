// The assistant's log evidence: the newest role logs of the active mode, the latest AI3 review, the
// role outputs of other scopes the question names, and a timeline of recent decisions and notable
// application-log lines. Readers only read; every missing or malformed file contributes nothing,
// and every reader is bounded so the request that carries its result stays small.

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>

#include <re2/re2.h>

#include "brightloom/assistant/assistant_ai.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/martingale/decision.h"

namespace brightloom {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCandidatesPerRole = 5;
constexpr std::size_t kMaxOtherScopes = 3;
constexpr std::size_t kDecisionFiles = 6;
constexpr std::size_t kJournalTailLines = 200;
constexpr std::size_t kLogTailLines = 500;
constexpr std::size_t kMaxEvents = 80;
constexpr std::int64_t kMaxWindowCount = 43200;

struct FoundFile {
  fs::path path;
  fs::file_time_type time;
};

std::string lower_extension(const fs::path& path) { return loose::lower(path.extension().string()); }

// Files below `folder` that `keep` accepts, newest first by modification time. Never throws.
std::vector<FoundFile> newest_files(const fs::path& folder, bool recursive,
                                    const std::function<bool(const fs::path&)>& keep) {
  std::vector<FoundFile> files;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return files;
  const auto add = [&](const fs::directory_entry& entry) {
    std::error_code entry_error;
    if (!entry.is_regular_file(entry_error) || !keep(entry.path())) return;
    const auto time = entry.last_write_time(entry_error);
    if (!entry_error) files.push_back({entry.path(), time});
  };
  try {
    if (recursive) {
      for (const auto& entry : fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied, error)) {
        add(entry);
      }
    } else {
      for (const auto& entry : fs::directory_iterator(folder, error)) add(entry);
    }
  } catch (const std::exception&) {
  }
  std::sort(files.begin(), files.end(), [](const FoundFile& a, const FoundFile& b) { return a.time > b.time; });
  return files;
}

bool is_role_log(const fs::path& path) {
  const std::string extension = lower_extension(path);
  return extension == ".txt" || extension == ".json";
}

std::string local_file_time(fs::file_time_type time) {
  const auto system = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::file_clock::to_sys(time));
  return martingale::local_timestamp(system).iso_text();
}

// The file's text as UTF-8, undecodable bytes replaced; nullopt when unreadable.
std::optional<std::string> read_lenient(const fs::path& path) {
  try {
    return valid_utf8(read_text_file(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Json> parse_lenient(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The newest of the first five candidates that parses, as a role-log entry.
Json newest_role_entry(const fs::path& folder) {
  const std::vector<FoundFile> files = newest_files(folder, true, is_role_log);
  for (std::size_t i = 0; i < files.size() && i < kCandidatesPerRole; ++i) {
    const std::optional<std::string> text = read_lenient(files[i].path);
    if (!text) continue;
    std::optional<Json> record = parse_lenient(*text);
    if (!record) continue;
    return Json{{"file_time_local", local_file_time(files[i].time)},
                {"file_name", files[i].path.filename().string()},
                {"record", std::move(*record)}};
  }
  return nullptr;
}

std::string only_alnum_lower(std::string_view text) {
  std::string key;
  for (char c : text) {
    const char lowered = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((lowered >= 'a' && lowered <= 'z') || (lowered >= '0' && lowered <= '9')) key += lowered;
  }
  return key;
}

std::vector<fs::path> sorted_subfolders(const fs::path& folder) {
  std::vector<fs::path> folders;
  std::error_code error;
  if (!fs::is_directory(folder, error)) return folders;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    std::error_code entry_error;
    if (entry.is_directory(entry_error)) folders.push_back(entry.path());
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

// The roles of one account folder of another scope, trimmed to the keys the model needs.
Json other_scope_roles(const fs::path& account_folder) {
  static const std::vector<std::string> kept = {"action",          "confidence",     "reason",     "summary",
                                                "wait_minutes",    "duration_minutes", "entry_price", "stop_price",
                                                "take_profit_price", "grade",        "next_day_reference"};
  Json roles = Json::object();
  for (const char* role : {"ai1", "ai2", "ai3", "ai4"}) {
    const std::vector<FoundFile> files = newest_files(account_folder / role, true, is_role_log);
    if (files.empty()) continue;
    const std::optional<std::string> text = read_lenient(files.front().path);
    if (!text) continue;
    std::optional<Json> record = parse_lenient(*text);
    if (!record) continue;
    Json value = loose::member(*record, "output").is_object() ? (*record)["output"] : *record;
    if (value.is_object()) {
      Json trimmed = Json::object();
      for (const std::string& key : kept) {
        if (value.contains(key)) trimmed[key] = value[key];
      }
      value = std::move(trimmed);
    }
    roles[role] = Json{{"file_time_local", local_file_time(files.front().time)}, {"record", std::move(value)}};
  }
  return roles;
}

const Json& path_text(const Json& attributes, std::initializer_list<std::string_view> keys) {
  const Json* at = &attributes;
  for (std::string_view key : keys) at = &loose::member(*at, key);
  return *at;
}

fs::path path_of(const Json& value) {
  const std::string text = loose::text(value);
  return text.empty() ? fs::path() : fs::path(text);
}

bool has_zone(std::string_view text) {
  if (text.size() <= 10) return false;
  const std::string_view time = text.substr(10);
  return time.find_first_of("Zz+-") != std::string_view::npos;
}

// The first present, non-empty value among `candidates`.
Json first_present(std::initializer_list<const Json*> candidates) {
  for (const Json* value : candidates) {
    if (value == nullptr || value->is_null()) continue;
    if (value->is_string() && value->get<std::string>().empty()) continue;
    return *value;
  }
  return nullptr;
}

const Json* field(const Json& object, std::string_view key) { return loose::find_member(object, key); }

// A log line's leading "YYYY-MM-DD HH:MM:SS" in local time, as epoch seconds.
std::optional<double> log_line_moment(std::string_view line) {
  if (line.size() < 19) return std::nullopt;
  std::tm parts{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  const std::string head(line.substr(0, 19));
  if (std::sscanf(head.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &year, &month, &day, &hour, &minute, &second) != 6) {
    return std::nullopt;
  }
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  parts.tm_isdst = -1;
  const std::time_t moment = std::mktime(&parts);
  if (moment == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<double>(moment);
}

bool notable_log_line(const std::string& line) {
  static const std::vector<std::string> words = {"ai1 ", "ai2 ", "ai3 ", "ai4 ",  "failed",  "error",
                                                 "safe exit", "close-all", "smart trading", "mt5 ", "bridge"};
  const std::string lowered = loose::lower(line);
  return std::any_of(words.begin(), words.end(),
                     [&](const std::string& word) { return lowered.find(word) != std::string::npos; });
}

}  // namespace

Json AssistantAI::_latest_ai3(const EngineState& state) const {
  const fs::path log_root = path_of(path_text(state.attributes, {"ai", "log_root"}));
  if (log_root.empty()) return nullptr;
  const std::vector<FoundFile> files =
      newest_files(log_root / "ai3", true, [](const fs::path& path) { return lower_extension(path) == ".json"; });
  for (std::size_t i = 0; i < files.size() && i < kCandidatesPerRole; ++i) {
    const std::optional<std::string> text = read_lenient(files[i].path);
    if (!text) continue;
    if (std::optional<Json> record = parse_lenient(*text)) return *record;
  }
  return nullptr;
}

namespace {

// The folder holding the active mode's role folders.
fs::path mode_log_root(const fs::path& data_root, const std::string& mode, const EngineState& state) {
  if (mode == MODE_MARTINGALE) return path_of(path_text(state.attributes, {"ai", "log_root"}));
  if (mode == MODE_HYBRID || mode == MODE_TWO_STEP) return path_of(path_text(state.attributes, {"scope", "log_root"}));
  fs::path root = path_of(loose::member(state.attributes, "log_root"));
  if (root.empty()) {
    // The exchange trader before binding keeps its records in its own unscoped folder.
    root = state.attributes.contains("account_id") ? data_root / "log_exchange" : data_root / "log_mode2";
  }
  return root;
}

}  // namespace

Json AssistantAI::_latest_mode_logs(const std::string& active_mode, const EngineState& state) const {
  Json entries = Json::object();
  const fs::path root = mode_log_root(root_, active_mode, state);
  if (root.empty()) return entries;
  if (active_mode == MODE_TWO_STEP) {
    const fs::path events = root / "events.jsonl";
    std::error_code error;
    if (!fs::is_regular_file(events, error)) return entries;
    try {
      const std::vector<std::string> lines = split_lines(valid_utf8(read_text_file(events)));
      std::vector<std::string> filled;
      for (const std::string& line : lines) {
        if (!loose::trim(line).empty()) filled.push_back(line);
      }
      Json records = Json::array();
      for (std::size_t i = filled.size() > kCandidatesPerRole ? filled.size() - kCandidatesPerRole : 0;
           i < filled.size(); ++i) {
        records.push_back(parse_json(filled[i]));
      }
      entries["qorv"] = Json{{"file_time_local", local_file_time(fs::last_write_time(events))},
                             {"file_name", events.filename().string()},
                             {"records", std::move(records)}};
    } catch (const std::exception&) {
    }
    return entries;
  }
  for (const char* role : {"ai1", "ai2", "ai3", "ai4"}) {
    Json entry = newest_role_entry(root / role);
    if (!entry.is_null()) entries[role] = std::move(entry);
  }
  return entries;
}

Json AssistantAI::_requested_scope_logs(const std::string& question) const {
  Json scopes = Json::object();
  const std::string query = only_alnum_lower(question);
  if (query.empty()) return scopes;
  static const std::vector<std::pair<std::string, std::string>> roots = {
      {"martingale_mt5_ea", "log_mode1/ea"},     {"martingale_mt5_ai", "log_mode1/ai_pending"},
      {"martingale_exchange", "log_mode1/exchange"}, {"pure_mt5", "log_mode2"},
      {"pure_exchange", "log_exchange"}};
  static const std::vector<std::string> bases = {"xau", "btc", "eth", "sol", "bnb", "xrp"};
  for (const auto& [label, relative] : roots) {
    for (const fs::path& symbol_folder : sorted_subfolders(root_ / relative)) {
      const std::string name = symbol_folder.filename().string();
      const std::string key = only_alnum_lower(name);
      bool matches = !key.empty() && query.find(key) != std::string::npos;
      for (const std::string& base : bases) {
        if (!matches && query.find(base) != std::string::npos && key.rfind(base, 0) == 0) matches = true;
      }
      if (!matches) continue;
      // Account folders sit directly inside the symbol folder, or one profile level deeper.
      std::vector<std::pair<std::string, fs::path>> accounts;
      for (const fs::path& child : sorted_subfolders(symbol_folder)) {
        if (child.filename() == "profiles") {
          for (const fs::path& profile : sorted_subfolders(child)) {
            for (const fs::path& account : sorted_subfolders(profile)) {
              accounts.emplace_back(label + "/" + name + "/" + profile.filename().string() + "/" +
                                        account.filename().string(),
                                    account);
            }
          }
        } else {
          accounts.emplace_back(label + "/" + name + "/" + child.filename().string(), child);
        }
      }
      for (const auto& [scope_key, account] : accounts) {
        Json roles = other_scope_roles(account);
        if (roles.empty()) continue;
        scopes[scope_key] = std::move(roles);
        if (scopes.size() >= kMaxOtherScopes) return scopes;
      }
    }
  }
  return scopes;
}

std::chrono::minutes AssistantAI::_requested_window(const std::string& question) const {
  static const RE2 pattern("(?:过去|最近)?\\s*([0-9]+)\\s*(分钟|小时|天)");
  std::string digits;
  std::string unit;
  if (RE2::PartialMatch(question, pattern, &digits, &unit)) {
    std::int64_t count = kMaxWindowCount;
    if (digits.size() <= 9) count = std::stoll(digits);
    count = std::clamp<std::int64_t>(count, 1, kMaxWindowCount);
    if (unit == "分钟") return std::chrono::minutes(count);
    if (unit == "小时") return std::chrono::minutes(count * 60);
    return std::chrono::minutes(count * 24 * 60);
  }
  if (question.find("今天") != std::string::npos || question.find("今日") != std::string::npos) {
    return std::chrono::hours(24);
  }
  return std::chrono::hours(6);
}

Json AssistantAI::_evidence_timeline(const std::string& question, const std::string& active_mode,
                                     const EngineState& state) const {
  struct Event {
    double moment;
    Json body;
  };
  std::vector<Event> events;
  const double since = epoch_seconds(clock_.now() - _requested_window(question));

  fs::path folder;
  const bool trader = active_mode == MODE_PURE_AI;
  if (active_mode == MODE_MARTINGALE) {
    folder = path_of(path_text(state.attributes, {"daily_reviewer", "journal_dir"}));
  } else if (active_mode == MODE_HYBRID || active_mode == MODE_TWO_STEP) {
    folder = path_of(path_text(state.attributes, {"scope", "journal_root"}));
  } else {
    folder = mode_log_root(root_, active_mode, state) / "ai2";
  }
  const std::string wanted = trader ? ".txt" : ".jsonl";
  std::vector<Json> records;
  if (!folder.empty()) {
    const std::vector<FoundFile> files =
        newest_files(folder, false, [&](const fs::path& path) { return lower_extension(path) == wanted; });
    for (std::size_t i = 0; i < files.size() && i < kDecisionFiles; ++i) {
      const std::optional<std::string> text = read_lenient(files[i].path);
      if (!text) continue;
      if (trader) {
        if (auto record = parse_lenient(*text)) records.push_back(std::move(*record));
        continue;
      }
      const std::vector<std::string> lines = split_lines(*text);
      for (std::size_t at = lines.size() > kJournalTailLines ? lines.size() - kJournalTailLines : 0;
           at < lines.size(); ++at) {
        if (auto record = parse_lenient(lines[at])) records.push_back(std::move(*record));
      }
    }
  }
  for (const Json& record : records) {
    if (!record.is_object()) continue;
    const Json output = loose::member(record, "output").is_object() ? record["output"] : Json::object();
    const Json& final_decision = loose::member(record, "final_decision");
    const Json& ai1 = loose::member(record, "ai1");
    // Exchange trader records stamp their time under `time`.
    const std::string time_text =
        loose::trim(loose::text(first_present({field(record, "time_beijing"), field(record, "time_utc"),
                                               field(record, "time")})));
    const std::optional<Moment> moment = parse_iso_moment(time_text);
    if (!moment) continue;
    const double seconds = epoch_seconds(*moment);
    if (seconds < since) continue;
    Json event = Json::object();
    event["time"] = has_zone(time_text) ? time_text : time_text + "+08:00";
    event["type"] = "decision";
    event["action"] =
        first_present({field(record, "decision_action"), field(output, "action"), field(final_decision, "action")});
    event["duration_minutes"] = first_present({field(record, "decision_duration_minutes"),
                                               field(output, "wait_minutes"), field(final_decision, "duration_minutes")});
    event["reason"] = cut_characters(
        loose::text(first_present({field(record, "decision_reason"), field(output, "reason"),
                                   field(final_decision, "reason")})),
        500);
    const Json summary = first_present({field(record, "ai1_summary"), field(output, "summary"), field(ai1, "summary")});
    event["ai1_summary"] = cut_characters(loose::text(summary), 350);
    event["recent_exit_event"] = loose::member(record, "recent_exit_event");
    events.push_back({seconds, std::move(event)});
  }

  if (const std::optional<std::string> log = read_lenient(root_ / "logs" / "brightloom.log")) {
    const std::vector<std::string> lines = split_lines(*log);
    double previous = 0.0;
    for (std::size_t at = lines.size() > kLogTailLines ? lines.size() - kLogTailLines : 0; at < lines.size(); ++at) {
      const std::string& line = lines[at];
      // A continuation line without its own stamp belongs with the line before it.
      if (const auto moment = log_line_moment(line)) previous = *moment;
      if (!notable_log_line(line)) continue;
      events.push_back({previous, Json{{"type", "system_log"}, {"line", cut_characters(line, 700)}}});
    }
  }

  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.moment < b.moment; });
  Json timeline = Json::array();
  for (std::size_t i = events.size() > kMaxEvents ? events.size() - kMaxEvents : 0; i < events.size(); ++i) {
    timeline.push_back(std::move(events[i].body));
  }
  return timeline;
}

}  // namespace brightloom

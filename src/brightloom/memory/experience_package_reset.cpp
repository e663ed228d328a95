// Resetting a scope's experience, refused while it still holds trading state.

#include <system_error>

#include "brightloom/base/json_file.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/secret_keys.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/memory/experience_package.h"
#include "brightloom/memory/experience_package_internal.h"
#include "brightloom/runtime/scope.h"

namespace brightloom {
namespace fs = std::filesystem;
namespace xp = experience_package;
using namespace detail;

namespace {

// The log folders a reset empties (every category but the journal).
constexpr std::array<std::string_view, 8> kLogCategories = {
    "ai1", "ai2", "ai3", "ai4", "orders", "intraday_focus", "lifecycle", "errors"};

// Each name that runtime_file_for can return is listed here, so the file a reset rewrites has also
// been checked for activity.
constexpr std::array<std::string_view, 3> kRuntimeFiles = {"runtime.json", "runtime_state.json", "hybrid_runtime.json"};

constexpr std::string_view kRuntimeInvalid = "经验文件不是有效JSON：";

constexpr std::string_view kResetRefused =
    "该范围仍保存着运行、持仓或挂单管理状态。为防止失去保护上下文，已拒绝重置；请先确认完全空仓、无挂单并正常关闭智能交易。";

// Matching is by prefix for the martingale modes and exact for "hybrid"; any other text, an empty
// mode included, falls through to runtime.json.
std::string_view runtime_file_for(std::string_view mode) {
  if (mode.starts_with("martingale")) return "runtime_state.json";
  if (mode == "hybrid") return "hybrid_runtime.json";
  return "runtime.json";
}

// One sign is enough: a truthy flag or plan, or a mode on the list. The mode is upper-cased first,
// so "closing" counts the same as "CLOSING", while an absent key counts as no sign.
bool shows_activity(const Json& record) {
  for (std::string_view key :
       {"smart_enabled", "enabled", "pending", "martingale_plan", "position", "position_opened_at"}) {
    auto it = record.find(std::string(key));
    if (it != record.end() && loose::truthy(*it)) return true;
  }
  const std::string mode = loose::upper(text_of(record, "mode"));
  for (std::string_view active :
       {"CLOSING", "WAITING_EXIT", "ENTRY_PENDING", "POSITION_OPEN", "MONITORING_ORDER", "MONITORING_POSITION"}) {
    if (mode == active) return true;
  }
  return false;
}

// The parsed runtime file, nullopt when it does not exist; refuses one that is not a JSON object.
std::optional<Json> read_runtime_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::nullopt;
  try {
    Json record = parse_json(read_text_file(path));
    if (record.is_object()) return record;
  } catch (const std::exception&) {
  }
  // Reached both when parsing throws and when the text parses to something other than an object,
  // so a file whose state cannot be judged blocks the reset.
  throw refusal(kRuntimeInvalid, path.filename().string());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reset

fs::path reset_experience(const ExperienceTarget& target, const ExperienceOptions& options) {
  const Clock& clock = options.clock ? *options.clock : system_clock();
  const fs::path& data_root = target.data_root;

  // Every engine state file of the scope is judged: a hybrid scope also holds its executors' files.
  for (std::string_view file : kRuntimeFiles) {
    if (auto record = read_runtime_file(data_root / std::string(file)); record && shows_activity(*record)) {
      throw refusal(kResetRefused);
    }
  }
  // Only the file belonging to the target's mode is rewritten later. When it does not exist,
  // runtime stays empty and the reset does not create one.
  const fs::path runtime_path = data_root / std::string(runtime_file_for(target.mode));
  std::optional<Json> runtime = read_runtime_file(runtime_path);

  // This one list drives the backup, the wipe and the restore, so anything the wipe touches has to
  // be entered here first.
  std::vector<SavedItem> saved;
  for (std::string_view category : kLogCategories) {
    saved.push_back({target.log_root / std::string(category), fs::path("logs") / std::string(category), true});
  }
  if (target.journal_root) saved.push_back({*target.journal_root, "analysis_journal", true});
  for (std::string_view native : xp::NATIVE_FILES) {
    saved.push_back({data_root / std::string(native), fs::path("data") / std::string(native)});
  }
  saved.push_back({runtime_path, fs::path("data") / runtime_path.filename()});
  // The backup is taken before the try block: if it throws, no live file has been touched and
  // nothing needs restoring.
  const fs::path backup = back_up(data_root, "reset_", clock, saved);

  try {
    for (const SavedItem& item : saved) {
      // The runtime file is in the list for backup and restore, but it is edited in place below
      // instead of being deleted.
      if (item.live == runtime_path) continue;
      announce(options, item.live);
      if (item.folder) {
        // Removing and recreating leaves an empty folder, even where none existed before.
        fs::remove_all(item.live);
        fs::create_directories(item.live);
      } else {
        fs::remove(item.live);
      }
    }
    // Only the analysis memory is cleared; keys not named here keep their stored values.
    if (runtime) {
      Json& record = *runtime;
      record["last_plan"] = nullptr;
      record["last_ai"] = Json::object();
      record["last_ai_times"] = Json::object();
      record["price_alert"] = nullptr;
      record["entry_times"] = Json::array();
      record["recent_pending_lifecycle"] = Json::array();
      record["recent_exit_event"] = nullptr;
      record["large_trend_probability"] = 0;
      record["large_trend_rising_count"] = 0;
      record["observation_until"] = nullptr;
      record["next_analysis_at"] = 0;
      record["last_filter_ai3_key"] = "";
      announce(options, runtime_path);
      AtomicWriteOptions write_options;
      // The temporary file sits beside its target, as in runtime.json.resetting for runtime.json.
      write_options.temp_path = fs::path(runtime_path.string() + ".resetting");
      write_json_atomic(runtime_path, record, kMemberStyle, write_options);
    }
  } catch (...) {
    application_logger()->error("AI experience reset failed; restoring the scope from backup {}",
                                backup.filename().string());
    // The restore runs before the error is passed on, so the caller hears of the failure after the
    // scope has been put back from the backup.
    restore(saved, backup);
    rethrow_as_os_error(std::current_exception());
  }
  application_logger()->info("AI experience reset, backup {}", backup.filename().string());
  return backup;
}

}  // namespace brightloom

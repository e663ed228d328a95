#pragma once
// First-run files and the one-time copy of data out of older install folders.
//
// Before the window opens, the launcher copies what earlier installs kept next to the program into
// the per-user data folder (`migrate_legacy_runtime`), then makes sure the data folder has its
// start-up folders and the three files the window cannot open without: the settings file and the
// protected provider and Telegram files (`ensure_default_config`). First-run files are safe,
// inactive defaults: no key, no token, no trading switched on, no terminal bound. The same module
// finds the MT5 terminal installed under Wine (`detect_mt5_installation`) for the settings window's
// automatic detection.
//
// Nothing here keeps state or takes a lock. The functions run on the launcher's main thread before
// any engine exists; detection may also run on the UI thread at any time.

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/loose.h"

namespace brightloom {

// Files and folders that older installs kept in their install folder, copied in this order.
inline constexpr std::array<std::string_view, 2> PERSISTENT_RUNTIME_FILES = {"config.json", "runtime_state.json"};
inline constexpr std::array<std::string_view, 12> PERSISTENT_RUNTIME_DIRECTORIES = {
    "private",      "data",          "log",     "logs",           "log_mode1",
    "log_mode2",    "log_exchange",  "analysis_journal",  "analysis_journal_mode1",
    "curve_backups", "work",         "shared_knowledge"};

// Folders created in the data folder on every start.
inline constexpr std::array<std::string_view, 10> RUNTIME_LAYOUT_DIRECTORIES = {
    "private", "data", "log_mode1", "log_mode2", "log_hybrid", "logs", "work",
    "analysis_journal_mode1", "analysis_journal_hybrid", "curve_backups"};

// Its presence in the data folder ends all migration into that folder.
inline constexpr std::string_view LEGACY_MIGRATION_MARKER = ".legacy_install_migrated_v1.json";

// Endpoints written into the first provider file; the provider module uses them as its defaults.
inline constexpr std::string_view DEFAULT_PROVIDER_BASE_URL = "https://api.deepseek.com";
inline constexpr std::string_view DEFAULT_PROVIDER_MODEL = "deepseek-chat";
inline constexpr std::string_view DEFAULT_QORV_BASE_URL = "https://api.qorv.ai/v1/ulvaneone";
inline constexpr std::string_view DEFAULT_QORV_MODEL = "qorv-latest";

struct MigrationResult {
  // The old folder is the data folder, or the marker was already there: nothing was looked at.
  bool skipped = false;
  // At least one listed file or folder exists in the old folder.
  bool source_seen = false;
  // One entry per failed item: "<file or folder name>: <what failed>".
  std::vector<std::string> errors;
  bool marker_written = false;
};

// Copies the listed files and folders of `old_root` into `data_root` without ever overwriting a
// file that exists there, and writes the marker once a run has seen a source and failed on
// nothing. A failed item is recorded and the rest still copied, so the next start fills only
// what is missing. The old folder is never changed. Throws an OSError kind when the data folder
// cannot be created or the marker cannot be written.
MigrationResult migrate_legacy_runtime(const std::filesystem::path& old_root, const std::filesystem::path& data_root);

struct Mt5Installation {
  std::optional<std::filesystem::path> executable;  // an existing terminal64.exe, absolute
  std::optional<std::filesystem::path> data_dir;    // a terminal data folder, absolute
};

// Looks for terminal64.exe under the program-files folders and for terminal data folders under
// MetaQuotes/Terminal in the roaming folder (platform/known_folders.h). The most recently modified
// data folder whose origin.txt names a folder holding terminal64.exe wins, with that program;
// without any origin, the first program found and the newest data folder. Finding nothing gives
// two empty values. Throws an OSError kind when the terminals' folder exists but cannot be listed
// or a data folder's modification time cannot be read; unreadable origin files and program
// folders are passed over.
Mt5Installation detect_mt5_installation();

// What the settings window's automatic detection calls: `detect` (detect_mt5_installation unless
// given), with any failure logged ("MT5 detection failed: ...") and reported as nothing found.
// Never throws.
Mt5Installation try_detect_mt5_installation(const std::function<Mt5Installation()>& detect = {});

// The terminal folder that an origin.txt names: decoded as UTF-16 (byte-order mark honoured,
// little-endian without one), else as UTF-8 with an optional byte-order mark, and stripped of
// NUL, CR, LF and blanks at both ends. A Windows drive path ("C:\...") is mapped into the Wine
// prefix: drive C to drive_c, other drives to dosdevices/<letter>:. Empty when the bytes decode
// to nothing usable.
std::optional<std::filesystem::path> origin_folder_from_bytes(std::string_view bytes);

// Creates every start-up folder in `data_root` (parents included) and keeps `private` mode 0700.
// Throws an OSError kind.
void ensure_runtime_layout(const std::filesystem::path& data_root);

struct StartTidyResult {
  bool settings_save_rolled_back = false;  // an interrupted settings save was put back
  std::size_t temp_files_removed = 0;
};

// The temporary sibling through which the first settings file is written.
inline constexpr std::string_view FIRST_RUN_CONFIG_TEMP = "config.json.tmp";
// The temporary sibling through which the migration marker is written.
inline constexpr std::string_view LEGACY_MARKER_TEMP = ".legacy_install_migrated_v1.tmp";

// The fixed temporary names, under the data folder, of the writers that always write one file
// through one sibling: the settings file (first run and later saves), the migration marker, the
// sealed files of `private`, the active mode and the two conversation files of `data`.
inline constexpr std::array<std::string_view, 9> FIXED_TEMP_FILES = {
    FIRST_RUN_CONFIG_TEMP,       LEGACY_MARKER_TEMP,                "config.json.assistant.tmp",
    "private/provider.json.tmp", "private/telegram.json.tmp",       "private/exchange_accounts.tmp",
    "data/active_mode.tmp",      "data/assistant_conversations.tmp", "data/telegram_assistant_conversations.tmp"};

// The folder under the data folder where users keep their own documents for the knowledge base.
inline constexpr std::string_view USER_DOCUMENTS_FOLDER = "shared_knowledge/user";

// What interrupted writes left in `data_root`, put right at start before anything reads it: an
// interrupted settings save (SETTINGS_SAVE_JOURNAL) is rolled back to the previous save, then the
// temporary files of the program's own writers are removed whatever their age (the caller holds
// the single-instance guard and no engine runs yet): the names is_write_temp_name accepts in the
// folder itself and, at any depth, in the program's own folders (the migrated and start-up ones,
// "log_2step", "analysis_journal_2step" and "demo_data"), and FIXED_TEMP_FILES. Nothing else is
// touched, and nothing inside USER_DOCUMENTS_FOLDER. Throws the OSError kind when a settings file
// cannot be put back.
StartTidyResult tidy_interrupted_writes(const std::filesystem::path& data_root);

// The first settings object: every field with a first-run value, in declaration order, except the
// terminal binding. The MT5 paths are the user's choice: a guess written here would read as a
// saved setting, so the record's defaults stand until the user saves a terminal.
Json first_run_config();
// True for the two settings that bind the MT5 terminal ("mt5_executable", "mt5_data_dir").
bool is_terminal_binding_key(std::string_view key);
// The first contents of private/provider.json and private/telegram.json.
Json first_run_provider_settings();
Json first_run_telegram_settings();

struct DefaultConfigResult {
  bool config_written = false;
  bool provider_written = false;
  bool telegram_written = false;
};

// Creates the start-up folders, then writes whichever of config.json, private/provider.json and
// private/telegram.json is missing in `data_root` (the provider and Telegram files sealed). An
// existing file is never read or changed, and nothing is looked for outside the data folder.
// Throws an OSError kind when a folder or file cannot be written, SecretStoreError when sealing
// fails.
DefaultConfigResult ensure_default_config(const std::filesystem::path& data_root);

}  // namespace brightloom

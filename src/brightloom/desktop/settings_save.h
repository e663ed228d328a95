#pragma once
// The settings save without Qt, in its order: `validate_settings` checks the form against the
// live settings, the engines and the terminal and composes what is to be written; a timeframe
// profile change is switched on the trader engine; `SettingsTransaction` writes `config.json`
// and the two protected files as one unit; `set_live_settings` copies the values into the live
// `Config` and `apply_saved_settings` tells the engines; `save_settings` runs all of it and words the outcome.
//
// Threads: `validate_settings` is pure and runs anywhere. `save_settings` blocks (bridge reads,
// engine locks, exchange requests of a reconfigure): run it on a worker, never the UI thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/bridge.h"
#include "brightloom/desktop/settings_form.h"
#include "brightloom/runtime/account_state.h"
#include "brightloom/runtime/config.h"
#include "brightloom/trading/trading_engine.h"

namespace brightloom {

// The state flags of one engine that block a change of its terminal, venue or symbol.
struct EngineFlags {
  bool enabled = false;
  bool smart_enabled = false;
  bool analysis_busy = false;
  bool closing_ai_busy = false;

  bool any() const { return enabled || smart_enabled || analysis_busy || closing_ai_busy; }
  bool on() const { return enabled || smart_enabled; }
};
// The flags of a state record (read leniently); all clear for a null engine.
EngineFlags engine_flags(const TradingEngine* engine);

// What the engines showed when the save began.
struct SaveEngineFacts {
  EngineFlags martingale, pure_ai, hybrid, two_step, hybrid_martingale, hybrid_trader, exchange;
  bool exchange_isolated = false;   // the decision-service engine drives the exchange venue
  bool exchange_unsettled = false;  // it keeps an order intent or an open-position time
  EngineFlags exchange_martingale;
  bool exchange_martingale_live = false;  // it holds a live ladder, position or exit
};

// What the terminal showed when the save began.
struct SaveBridgeFacts {
  std::string bound_terminal_id;  // the terminal the running bridge was built for
  AccountState fresh;             // read_fresh_state of that terminal
  AccountState state;             // read_state (the display snapshot)
};

// The form as the window read it: picker labels already mapped to their values in `form.texts`.
struct SettingsSaveInput {
  SettingsForm form;
  std::vector<std::string> catalogue;  // the trader symbol catalogue
  // The settings as the window opened with them (key -> value). A key the form leaves at that
  // value while another writer (the assistant, the analysis-only toggle) has changed it since
  // keeps the other writer's value. Empty: every key is written as the form holds it.
  Json opened = Json::object();
};

// What a valid form becomes.
struct ValidatedSettings {
  Json config_keys = Json::object();  // the keys `config.json` gets, in file order
  std::string provider_mode;
  Json regular = Json::object();   // the regular provider block
  Json qorv = Json::object();      // the decision-service block
  Json advanced = Json::object();  // the per-role table, empty while it is off
  Json telegram = Json::object();  // BotToken, AllowedUsername, AllowedChatId
  std::vector<std::string> notes;  // auto-corrections
  bool exchange_only = false;      // the trader trades on an exchange
  bool terminal_binding_changed = false;
  bool symbol_changed = false;
  bool frequency_changed = false;
  bool profile_changed = false;
  std::string old_profile;
  std::string new_profile;
};

struct SettingsValidation {
  std::optional<std::string> refusal;  // the one sentence shown, when the save must stop
  ValidatedSettings settings;
};

// What the trader's timeframe profile and trade frequency imply for the settings the save derives:
// `pure_ai_maximum_holding_minutes` (scalp 360, short 720, swing 1440, position 4320; other 720)
// and `pure_ai_maximum_entries_per_hour` (low 3, medium 5, high 10, every_analysis 12; other 5).
int trader_holding_minutes(std::string_view profile);
int trader_entries_per_hour(std::string_view frequency);

// Every check before anything is written, in the save's order: venues, engine guards, execution
// mode, numbers, required fields, terminal paths, provider addresses, Telegram. Pure.
SettingsValidation validate_settings(const SettingsSaveInput& input, const Config& live, const SaveEngineFacts& engines,
                                     const SaveBridgeFacts& bridge);

// ---- Writing the three files as one unit -------------------------------------------------------

struct SettingsFileWriters {
  // config.json; empty: an atomic replace with indent 2.
  std::function<void(const std::filesystem::path&, const Json&)> write_json;
  // The protected files; empty: save_secret_json.
  std::function<void(const std::filesystem::path&, const Json&)> write_secret;
  // Putting remembered bytes back; empty: an atomic replace.
  std::function<void(const std::filesystem::path&, const std::string&)> restore;
  // Deleting a file that was absent before; empty: std::filesystem::remove.
  std::function<void(const std::filesystem::path&)> remove;
};

class SettingsTransaction {
 public:
  SettingsTransaction(std::filesystem::path config_file, std::filesystem::path provider_file,
                      std::filesystem::path telegram_file, SettingsFileWriters writers = {}, LoggerPtr logger = nullptr);

  // Remembers the three files' bytes (or their absence) in memory and in the save journal beside
  // config.json (SETTINGS_SAVE_JOURNAL), writes config.json, then the provider and the Telegram
  // file, then removes the journal. On a failure every file is put back as it was and the refusal
  // text (Chinese: which file, and what the user can do; the error's own words go to the log) is
  // returned; nullopt when all three were written. A restore that fails is logged and named, and
  // its journal kept for the next start. A crash mid-way leaves the journal, which the next start
  // rolls back (a protected file kept outside the data folder is not in the journal).
  std::optional<std::string> commit(const Json& config, const Json& provider, const Json& telegram);

 private:
  struct Remembered {
    std::filesystem::path path;
    std::optional<std::string> bytes;  // nullopt: absent
  };
  std::vector<std::string> roll_back(const std::vector<Remembered>& files);
  // How the window names one of the three files.
  std::string file_label(const std::filesystem::path& path) const;
  // The refusal for a failed step: what failed and what the user can do, in Chinese; the
  // library's own words go to the log.
  std::string failure(const std::string& what, const std::exception& error, const std::string& note = {}) const;
  void end_journal(const std::filesystem::path& journal) const;

  std::filesystem::path config_file_;
  std::filesystem::path provider_file_;
  std::filesystem::path telegram_file_;
  SettingsFileWriters writers_;
  LoggerPtr logger_;
};

// ---- The whole save ------------------------------------------------------------------------------

// The engines of the composition root; any may be null.
struct SaveEngines {
  TradingEngine* martingale = nullptr;
  TradingEngine* pure_ai = nullptr;
  TradingEngine* exchange = nullptr;
  TradingEngine* exchange_martingale = nullptr;
  TradingEngine* hybrid = nullptr;
  TradingEngine* two_step = nullptr;
  TradingEngine* hybrid_martingale = nullptr;
  TradingEngine* hybrid_trader = nullptr;
};

struct SettingsSaveServices {
  Config* config = nullptr;  // the live record
  std::filesystem::path root;  // the data folder holding config.json
  SaveEngines engines;
  Mt5Bridge* bridge = nullptr;  // null: no terminal bound
  LoggerPtr logger;
  std::function<void()> sync_hybrid_executors;  // the executors' copies brought in step
  std::function<void()> reconfigure_bot;        // the Telegram bot rereads its file
  SettingsFileWriters writers;
};

SaveEngineFacts read_engine_facts(const SaveEngines& engines);
SaveBridgeFacts read_bridge_facts(Mt5Bridge* bridge);

struct SaveOutcome {
  bool saved = false;
  bool unexpected = false;  // an error outside the save's own checks
  std::string refusal;      // the status line and the box "设置未保存", when not saved
  std::string message_line;  // the main window's message line
  std::string detail_line;   // auto-corrections and engines that keep their old binding
  std::string box_text;      // the box "保存成功"
};

// After a successful write, still under config_file_mutex(): copies the saved keys into the live
// record (the general, safe-exit and trader keys, then the martingale, hybrid and two-step keys;
// the terminal paths only while the terminal binding stays).
void set_live_settings(const ValidatedSettings& settings, Config& live);
// Then, outside the lock: the engines and the bot, then the report. Returns the engines'
// deferrals as detail lines.
std::vector<std::string> apply_saved_settings(const ValidatedSettings& settings, SettingsSaveServices& services);
SaveOutcome report_saved_settings(const ValidatedSettings& settings, const std::vector<std::string>& deferrals);

// The save as the Save button runs it; never throws: an unexpected error is logged with
// "Unexpected settings save failure" and worded as "保存时发生异常：{exc}".
SaveOutcome save_settings(const SettingsSaveInput& input, SettingsSaveServices& services);

}  // namespace brightloom

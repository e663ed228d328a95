// The settings save after the checks: the profile switch, the three files as one unit, the
// live record and the engines, and the report.

#include "brightloom/desktop/settings_save.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/desktop/settings_actions.h"
#include "brightloom/martingale/controller.h"
#include "brightloom/runtime/save_journal.h"
#include "brightloom/runtime/secret_store.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;

// Reads one flag by key and lets loose::truthy decide, so a flag such as `pending` or
// `position_opened_at` need not be stored as a boolean to count as set.
bool flag_of(const Json& record, std::string_view key) { return loose::truthy(loose::member(record, key)); }

// Tells a missing file (nullopt) from an empty one (an empty string). roll_back depends on the
// difference: the first is undone by removing the file, the second by writing zero bytes back. A
// failed existence check throws instead of passing for "missing", because otherwise a roll-back
// could delete a file that was there.
std::optional<std::string> read_bytes(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) throw OSError("无法读取" + path.string() + "：" + ec.message());
    return std::nullopt;
  }
  // Binary mode keeps the bytes exact, with no newline translation on Windows, so a restore gives
  // back the same file.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError("无法读取" + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw OSError("无法读取" + path.string());
  return bytes.str();
}

void warn(const LoggerPtr& logger, const std::string& line) {
  if (logger) logger->warn("{}", line);
}

// The separator depends on whether anything has been written yet, not on the position in the list:
// {"a", "b"} with "、" gives "a、b", while {"", "a"} gives just "a".
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : std::string(separator)) + part;
  return out;
}

// The keys that go live before the frequency change is applied; the rest follow after it.
bool first_group(std::string_view key, bool terminal_binding_changed) {
  static const std::vector<std::string_view> general = {
      "trading_symbol",           "account_currency",         "exit_max_floating_loss",
      "high_drawdown_safe_exit",  "max_single_position_volume_safe_exit",
      "time_constraints_enabled", "weekend_filter_enabled",   "trading_start_hour_beijing",
      "trading_end_hour_beijing", "ai4_enabled",              "ai4_recovery_probability",
      "ai4_expand_1_probability", "ai4_expand_1_loss",        "ai4_expand_2_probability",
      "ai4_expand_2_loss",        "ai_provider_mode"};
  // With a changed binding these two keys answer false here and match no prefix in second_group
  // either, so set_live_settings drops them. config.json then holds the new paths while the live
  // record keeps the old ones for the rest of the session.
  if (key == "mt5_executable" || key == "mt5_data_dir") return !terminal_binding_changed;
  if (key.starts_with("pure_ai_")) return true;
  return std::find(general.begin(), general.end(), key) != general.end();
}

// Tested only after first_group has declined a key. A new settings key that matches neither
// function is still written to config.json but does not reach the live record, so extend one of
// the two when adding a key.
bool second_group(std::string_view key) {
  return key.starts_with("martingale_") || key.starts_with("hybrid_") || key.starts_with("two_step_");
}

// The error and the errors that caused it, outermost first.
template <typename Visit>
void for_each_cause(const std::exception& error, const Visit& visit) {
  visit(error);
  // Only the program's own Error carries a cause, so the walk ends at the first exception of
  // another type or at an Error without one.
  const auto* ours = dynamic_cast<const Error*>(&error);
  if (ours == nullptr || !ours->cause()) return;
  try {
    // A stored cause can only be inspected by rethrowing it. The recursion runs inside the catch
    // block, where the caught object is still alive; a visitor must not keep the reference after
    // it returns. A cause that is not a std::exception ends the walk quietly.
    std::rethrow_exception(ours->cause());
  } catch (const std::exception& cause) {
    for_each_cause(cause, visit);
  } catch (...) {
  }
}

// The library's own words, for the log: the message and its causes.
std::string error_detail(const std::exception& error) {
  // An error "A" caused by "B", itself caused by "C", is logged as "A <- B <- C".
  std::string detail;
  for_each_cause(
      error, [&detail](const std::exception& e) { detail += (detail.empty() ? "" : " <- ") + std::string(e.what()); });
  return detail;
}

// What the user can do about a failed read or write, from the operating system's reason.
std::string remedy_for(const std::exception& error) {
  // The walk keeps the first non-zero system code, counted from the outermost error, so a wrapper
  // without a code does not hide the real reason further in.
  int code = 0;
  bool newer_format = false;
  for_each_cause(error, [&](const std::exception& e) {
    if (const auto* os = dynamic_cast<const OSError*>(&e); os != nullptr && code == 0) code = os->code();
    // This is recognised by message text alone, so rewording the error that contains "another
    // version" would silently turn this advice into one of the general ones. It is tested before
    // the code and therefore wins over it.
    newer_format = newer_format || std::string_view(e.what()).find("another version") != std::string_view::npos;
  });
  if (newer_format) return "该文件由更新版本的Quillmarsh写入，为免丢失不会被覆盖；请用新版本保存设置。";
  switch (code) {
    case EACCES:
    case EPERM:
      return "没有写入权限：请确认数据目录和其中的 private 文件夹属于当前用户且可写，然后重新保存。";
    case EROFS:
      return "数据目录所在的磁盘是只读的：请解除只读或把数据目录移到可写的位置，然后重新保存。";
    case ENOSPC:
    case EDQUOT:
      return "磁盘空间不足：请清理磁盘后重新保存。";
    case EISDIR:
      return "该文件的位置被一个同名文件夹占用：请移走这个文件夹后重新保存。";
    case ENOTDIR:
    case ENOENT:
      return "它所在的文件夹缺失或被同名文件占用：请检查数据目录后重新保存。";
    // Also taken when no error in the chain carried a system code.
    default:
      return "请确认数据目录可写、磁盘空间充足、没有其他程序占用该文件，然后重新保存。";
  }
}

}  // namespace

std::string SettingsTransaction::file_label(const fs::path& path) const {
  // Only the file name goes into the message, not its directory. The label is chosen by comparing
  // whole paths, so two files with the same name in different folders are still told apart.
  const std::string name = path.filename().string();
  if (path == provider_file_) return "AI接口设置文件 " + name;
  if (path == telegram_file_) return "Telegram设置文件 " + name;
  return "设置文件 " + name;
}

// Builds the user's message and logs the technical detail separately. The text states that the
// settings have not changed, so it fits only before the first write or after a complete roll-back;
// commit words the partly restored case itself.
std::string SettingsTransaction::failure(const std::string& what, const std::exception& error,
                                         const std::string& note) const {
  if (logger_) logger_->warn("Settings save failed: {}", error_detail(error));
  return "保存失败：" + what + "，设置没有改变" + note + "。" + remedy_for(error);
}

EngineFlags engine_flags(const TradingEngine* engine) {
  EngineFlags flags;
  if (engine == nullptr) return flags;
  // The record is read once, so the four flags describe the same moment even if the engine moves
  // on meanwhile.
  const Json record = engine->engine_state().record;
  flags.enabled = flag_of(record, "enabled");
  flags.smart_enabled = flag_of(record, "smart_enabled");
  flags.analysis_busy = flag_of(record, "analysis_busy");
  flags.closing_ai_busy = flag_of(record, "closing_ai_busy");
  return flags;
}

// Collects what validate_settings needs to know about the engines before the save. An engine that
// is not there leaves its facts at their defaults.
SaveEngineFacts read_engine_facts(const SaveEngines& engines) {
  SaveEngineFacts facts;
  facts.martingale = engine_flags(engines.martingale);
  facts.pure_ai = engine_flags(engines.pure_ai);
  facts.hybrid = engine_flags(engines.hybrid);
  facts.two_step = engine_flags(engines.two_step);
  facts.hybrid_martingale = engine_flags(engines.hybrid_martingale);
  facts.hybrid_trader = engine_flags(engines.hybrid_trader);
  facts.exchange = engine_flags(engines.exchange);
  if (engines.exchange != nullptr) {
    const EngineState state = engines.exchange->engine_state();
    facts.exchange_isolated = flag_of(state.attributes, "isolated");
    // Either a pending entry or a recorded opening time is enough to count the exchange engine as
    // unsettled.
    facts.exchange_unsettled = flag_of(state.record, "pending") || flag_of(state.record, "position_opened_at");
  }
  facts.exchange_martingale = engine_flags(engines.exchange_martingale);
  if (engines.exchange_martingale != nullptr) {
    const EngineState state = engines.exchange_martingale->engine_state();
    facts.exchange_martingale_live = flag_of(loose::member(state.attributes, "exchange_bridge"), "live_ladder");
  }
  return facts;
}

// Without a bridge the facts stay at their defaults. The fresh state and the ordinary state come
// from two separate reads and can differ.
SaveBridgeFacts read_bridge_facts(Mt5Bridge* bridge) {
  SaveBridgeFacts facts;
  if (bridge == nullptr) return facts;
  facts.bound_terminal_id = bridge->terminal_id();
  facts.fresh = bridge->read_fresh_state();
  facts.state = bridge->read_state();
  return facts;
}

// ---- SettingsTransaction --------------------------------------------------------------------------

SettingsTransaction::SettingsTransaction(fs::path config_file, fs::path provider_file, fs::path telegram_file,
                                         SettingsFileWriters writers, LoggerPtr logger)
    : config_file_(std::move(config_file)),
      provider_file_(std::move(provider_file)),
      telegram_file_(std::move(telegram_file)),
      writers_(std::move(writers)),
      logger_(std::move(logger)) {
  // Each writer is filled in separately, so a caller may replace one and keep the defaults for the
  // others. config.json is written as plain JSON; the provider and Telegram files go through the
  // secret store.
  if (!writers_.write_json)
    writers_.write_json = [](const fs::path& path, const Json& value) { write_json_atomic(path, value, kConfigFileStyle); };
  if (!writers_.write_secret) writers_.write_secret = [](const fs::path& path, const Json& value) {
    save_secret_json(path, value);
  };
  // Restoring writes the remembered raw bytes and does not pass through the secret store, so a
  // protected file returns exactly as it was without being decoded.
  if (!writers_.restore)
    writers_.restore = [](const fs::path& path, const std::string& bytes) { write_file_atomic(path, bytes); };
  // This overload of fs::remove throws on failure, which is how roll_back learns that the file
  // could not be taken away.
  if (!writers_.remove) writers_.remove = [](const fs::path& path) { fs::remove(path); };
}

// Remembers the old bytes, writes the journal, then writes the three files in turn. Returns
// nullopt on success and otherwise the message for the user. The caller must hold the config file
// lock, since nothing here guards against another writer.
std::optional<std::string> SettingsTransaction::commit(const Json& config, const Json& provider, const Json& telegram) {
  std::vector<Remembered> remembered;
  // All three files are read before any is written, so a failure here needs no undoing. The order
  // config, provider, Telegram fixes the indexes 0 to 2 used by the writes below.
  for (const fs::path& path : {config_file_, provider_file_, telegram_file_}) {
    try {
      remembered.push_back({path, read_bytes(path)});
    } catch (const std::exception& error) {
      return failure("无法读取现有的" + file_label(path), error);
    }
  }
  // A crash from here on is put back at the next start (tidy_interrupted_writes), so the three
  // files are always of one save.
  const fs::path journal = config_file_.parent_path() / SETTINGS_SAVE_JOURNAL;
  try {
    std::vector<JournalledFile> before;
    // A file that does not exist yet is journalled without bytes, so its absence is recorded too.
    for (const Remembered& file : remembered) before.push_back({file.path, file.bytes});
    // A journal kept by an earlier save whose roll-back failed still holds the last whole save.
    std::error_code ec;
    if (!fs::exists(journal, ec)) begin_save_journal(journal, before);
  } catch (const std::exception& error) {
    return failure("无法写入保存记录 " + journal.filename().string(), error);
  }
  std::vector<Remembered> touched;
  try {
    // Each file is listed before its write, so the one that fails is rolled back as well. If the
    // provider write throws, `touched` holds config and provider: both are restored, the Telegram
    // file is left alone, and touched.back() names the provider file in the message.
    touched.push_back(remembered[0]);
    writers_.write_json(config_file_, config);
    touched.push_back(remembered[1]);
    writers_.write_secret(provider_file_, provider);
    touched.push_back(remembered[2]);
    writers_.write_secret(telegram_file_, telegram);
  } catch (const std::exception& error) {
    // Any failure, not only a file error: a half-written set of files must never stay behind.
    const std::vector<std::string> lost = roll_back(touched);
    if (!lost.empty()) {
      // The journal stays, so the next start still puts back what could not be restored now.
      if (logger_) logger_->warn("Settings save failed: {}", error_detail(error));
      return "保存失败：" + file_label(touched.back().path) + "未能写入，以下文件也未能恢复：" + joined(lost, "、") +
             "，程序下次启动时会把它们恢复为上次保存的内容。" + remedy_for(error);
    }
    // Everything is back as it was, so the journal has nothing left to repair.
    end_journal(journal);
    return failure(file_label(touched.back().path) + "未能写入", error, "（已写入的文件已恢复原样）");
  }
  end_journal(journal);
  return std::nullopt;
}

void SettingsTransaction::end_journal(const fs::path& journal) const {
  try {
    end_save_journal(journal);
  } catch (const std::exception& error) {
    // Left behind, it would undo this save at the next start.
    warn(logger_, "Could not remove the settings save journal: " + std::string(error.what()));
  }
}

// Goes on after a failure so that one stubborn file does not keep the others from being restored.
// Returns the names of the files that could not be put back; an empty list means a full roll-back.
std::vector<std::string> SettingsTransaction::roll_back(const std::vector<Remembered>& files) {
  std::vector<std::string> lost;
  for (const Remembered& file : files) {
    try {
      if (file.bytes) {
        writers_.restore(file.path, *file.bytes);
      } else {
        std::error_code ec;
        // The file did not exist before the save, so undoing means removing it. When the check
        // itself fails, removal is still attempted, so that a real problem surfaces as an
        // exception and the file is reported as lost.
        if (fs::exists(file.path, ec) || ec) writers_.remove(file.path);
      }
    } catch (const std::exception&) {
      warn(logger_, "Could not roll back settings file " + file.path.string());
      lost.push_back(file.path.filename().string());
    }
  }
  return lost;
}

// ---- Apply and report -----------------------------------------------------------------------------

void set_live_settings(const ValidatedSettings& settings, Config& live) {
  // Sorts the validated keys into two batches and applies them one after the other. Both are in
  // the live record before apply_saved_settings tells any engine to re-plan.
  Json first = Json::object();
  Json second = Json::object();
  for (const auto& [key, value] : settings.config_keys.items()) {
    if (first_group(key, settings.terminal_binding_changed)) {
      first[key] = value;
    } else if (second_group(key)) {
      second[key] = value;
    }
  }
  live.set_many(first);
  live.set_many(second);
}

// Runs after the files and the live record have changed, so an engine's refusal to reconfigure
// cannot undo the save. It is logged and returned as a line for the report, and the remaining
// steps still run.
std::vector<std::string> apply_saved_settings(const ValidatedSettings& settings, SettingsSaveServices& services) {
  Config& live = *services.config;
  const SaveEngines& engines = services.engines;
  std::vector<std::string> deferrals;
  // The trader engines re-plan from the live record, which already holds the saved keys (the
  // martingale, hybrid and two-step keys they do not read included).
  if (settings.frequency_changed) {
    // Must come after set_live_settings, or the engines would re-plan from the old frequency.
    for (TradingEngine* engine : {engines.pure_ai, engines.exchange}) {
      if (auto* change = capability<FrequencyChange>(engine)) change->apply_frequency_change();
    }
  }
  if (auto* exchange = capability<Reconfigurable>(engines.exchange)) {
    try {
      exchange->reconfigure(nullptr);
    } catch (const Error& refusal) {
      warn(services.logger, "Exchange engine reconfigure deferred: " + std::string(refusal.what()));
      deferrals.push_back("交易所引擎暂未切换到新账户或品种：" + std::string(refusal.what()));
    }
  }
  if (auto* martingale = capability<Reconfigurable>(engines.exchange_martingale)) {
    try {
      martingale->reconfigure(&live);
    } catch (const Error& refusal) {
      warn(services.logger, "Exchange martingale reconfigure deferred: " + std::string(refusal.what()));
      deferrals.push_back("交易所马丁暂未应用新设置：" + std::string(refusal.what()));
    }
  }
  if (auto* ai4 = capability<Ai4Switch>(engines.martingale)) ai4->set_ai4_enabled(live.get(keys::ai4_enabled));
  if (auto* controller = dynamic_cast<martingale::Controller*>(engines.martingale))
    controller->ai().set_execution_symbol(live.get(keys::trading_symbol));
  if (services.sync_hybrid_executors) services.sync_hybrid_executors();
  // A new symbol needs its scope activated from a current account reading. With the terminal
  // offline there is no such reading, so the step is skipped.
  if (settings.symbol_changed && services.bridge != nullptr) {
    const AccountState account = services.bridge->read_state();
    if (account.online) {
      for (TradingEngine* engine : {engines.martingale, engines.pure_ai}) {
        if (auto* scope = capability<ScopeActivation>(engine)) scope->_activate_scope(account);
      }
    }
  }
  if (services.reconfigure_bot) services.reconfigure_bot();
  return deferrals;
}

SaveOutcome report_saved_settings(const ValidatedSettings& settings, const std::vector<std::string>& deferrals) {
  SaveOutcome out;
  out.saved = true;
  const Json& c = settings.config_keys;
  if (settings.exchange_only) {
    out.message_line = "设置已保存：币圈交易所 / " + loose::text(c["pure_ai_exchange_symbol"]) +
                       "；MT5未配置时相关功能保持不可用";
    out.box_text =
        "交易所设置已经保存。无需安装MT5即可使用交易员模式的币圈交易；马丁模式和交易员模式-MT5会保持不可用，直到以后配置"
        "MT5。";
  } else {
    out.message_line = "设置已保存：" + loose::text(c["trading_symbol"]) + " / " + loose::text(c["account_currency"]) +
                       " / 安全退出目标 " + loose::general_text(loose::number_or(c["exit_max_floating_loss"], 0.0));
    out.box_text = "设置已经保存。新的市场参数将在下一次分析时使用。";
  }
  // The live record still holds the old paths in this case, because first_group held the new ones
  // back.
  if (settings.terminal_binding_changed)
    out.box_text += "\n\n新的MT5绑定已保存，重启Quillmarsh后生效。当前会话仍只连接原绑定终端。";
  // Corrections share one line, separated by "；", and each deferral gets a line of its own. Two
  // notes and one deferral give two lines; with neither, the text is empty.
  std::vector<std::string> details;
  if (!settings.notes.empty()) details.push_back("自动纠正：" + joined(settings.notes, "；"));
  details.insert(details.end(), deferrals.begin(), deferrals.end());
  out.detail_line = joined(details, "\n");
  return out;
}

// ---- The whole save -------------------------------------------------------------------------------

namespace {

SaveOutcome refused(std::string text) {
  SaveOutcome out;
  out.refusal = std::move(text);
  return out;
}

SaveOutcome run_save(const SettingsSaveInput& input, SettingsSaveServices& services) {
  // A copy taken at the start. Validation, the choice of engine and the two protected file paths
  // all use the settings as they were before this save, even if the live record changes meanwhile.
  const Config live(*services.config);
  const SettingsValidation validation = validate_settings(input, live, read_engine_facts(services.engines),
                                                          read_bridge_facts(services.bridge));
  if (validation.refusal) return refused(*validation.refusal);
  // A copy that can be changed, because keys the user left alone may be erased from it below.
  ValidatedSettings settings = validation.settings;

  // The profile is switched on the engine of the venue saved so far, before anything is written;
  // a later failure switches it back so the engine and config.json keep agreeing.
  TimeframeProfileSwitch* profile_switch = nullptr;
  if (settings.profile_changed) {
    TradingEngine* engine =
        live.get(keys::pure_ai_venue) == VENUE_EXCHANGE ? services.engines.exchange : services.engines.pure_ai;
    // An engine without this capability gives a null pointer; then nothing is switched here and
    // fail_after_switch has nothing to switch back.
    profile_switch = capability<TimeframeProfileSwitch>(engine);
    if (profile_switch != nullptr) {
      try {
        profile_switch->switch_timeframe_profile(settings.new_profile);
      } catch (const Error& refusal) {
        // The switch was refused and no file has been touched, so the engine's own words are
        // returned directly, without going through fail_after_switch.
        return refused(refusal.what());
      }
    }
  }
  // Every failure after the switch must leave through here. If switching back is refused too, the
  // message says so, because the engine then runs a profile that config.json does not name.
  auto fail_after_switch = [&](std::string message) {
    if (profile_switch != nullptr) {
      try {
        profile_switch->switch_timeframe_profile(settings.old_profile);
      } catch (const Error& refusal) {
        message += "；交易周期已切换且未能恢复：" + std::string(refusal.what());
      }
    }
    return refused(std::move(message));
  };

  const fs::path config_file = services.root / "config.json";
  const fs::path provider_file = live.get(keys::provider_config);
  const fs::path telegram_file = live.get(keys::telegram_config);
  std::optional<std::string> failure;
  {
    // From the read to the last rename: another writer of config.json must not slip in between.
    std::lock_guard file_lock(config_file_mutex());
    // What the user left untouched is not theirs to write back over another writer's change; the
    // other writers set the live record under this lock too.
    for (auto it = settings.config_keys.begin(); it != settings.config_keys.end();) {
      const Json* opened = loose::find_member(input.opened, it.key());
      // Drops a key only if the user kept the opening value and the live value has since moved.
      // Opened at 100, left at 100, live now 120: erased, so the file and the live record keep
      // their own value. Had the user typed 150, the key would stay and 150 would be saved.
      if (opened != nullptr && it.value() == *opened && services.config->get(it.key()) != *opened) {
        it = settings.config_keys.erase(it);
      } else {
        ++it;
      }
    }
    Json config_object;
    Json provider_raw;
    try {
      // Read again under the lock rather than built from the live record, so keys the form does
      // not know survive the save.
      config_object = parse_json(read_text_file(config_file));
      if (!config_object.is_object()) throw ValueError("config.json必须是JSON对象");
    } catch (const std::exception& error) {
      if (services.logger) services.logger->warn("Settings save cannot read config.json: {}", error_detail(error));
      failure =
          "无法读取现有配置：设置文件 config.json 无法读取或不是有效的JSON对象，设置没有改变；"
          "请修正该文件（或把它移走，程序下次启动时会重建默认设置）后重新保存。";
    }
    if (!failure) {
      try {
        // The old record is needed for the merge, which keeps keys the form does not edit. If it
        // cannot be read the save stops, since writing without it would lose them.
        provider_raw = load_secret_json(provider_file);
      } catch (const std::exception& error) {
        if (services.logger)
          services.logger->warn("Settings save cannot read {}: {}", provider_file.filename().string(),
                                error_detail(error));
        failure = "无法读取现有配置：AI接口设置文件 " + provider_file.filename().string() +
                  " 无法读取或解密（可能来自其他用户或其他电脑，或已损坏），设置没有改变；请把该文件移走后重新填写AI接"
                  "口并保存。";
      }
    }
    if (!failure) {
      // Lays the remaining keys over the file's own object; erased and unknown keys keep the value
      // on disk.
      for (const auto& [key, value] : settings.config_keys.items()) config_object[key] = value;
      const Json provider = merge_ai_provider_settings(provider_raw, settings.provider_mode, settings.regular,
                                                       settings.qorv, settings.advanced);
      SettingsTransaction transaction(config_file, provider_file, telegram_file, services.writers, services.logger);
      // The Telegram record is written whole from the validated settings, with no merge against
      // the existing file.
      failure = transaction.commit(config_object, provider, settings.telegram);
    }
    // File and live record change under one hold of the lock, so the assistant's check of what
    // it read as current (taken under the same lock) sees this save.
    if (!failure) set_live_settings(settings, *services.config);
  }
  // The engine is switched back outside the file lock: its own lock comes first elsewhere.
  if (failure) return fail_after_switch(*failure);

  // The engines are updated after the lock is released, and their deferrals go straight into the
  // report. The save already stands at this point.
  return report_saved_settings(settings, apply_saved_settings(settings, services));
}

}  // namespace

// The outermost guard: a std::exception that run_save does not handle becomes a refusal marked
// `unexpected`, so the caller can tell it from an ordinary validation or file failure.
SaveOutcome save_settings(const SettingsSaveInput& input, SettingsSaveServices& services) {
  try {
    return run_save(input, services);
  } catch (const std::exception& error) {
    if (services.logger) services.logger->error("Unexpected settings save failure: {}", error.what());
    SaveOutcome out = refused(settings_failure_text("保存时发生异常", error, "程序内部"));
    out.unexpected = true;
    return out;
  }
}

}  // namespace brightloom

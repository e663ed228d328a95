#pragma once
// The settings record `Config`, the settings file `config.json`, and the program's two root folders.
//
// A `Config` holds one JSON value per field, keeping the type the file gave it; consumers convert a
// value when they read it and fall back to their own default. The record is shared by the UI and
// engine threads: every read copies a field's current value out under the record's lock, and
// every write replaces a whole field, so a reader never sees a torn value and never holds a live
// reference. Copies (`Config(const Config&)`) are independent records. Path fields hold the text
// of an absolute path once loaded.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/loose.h"
#include "brightloom/runtime/config_keys.h"

namespace brightloom {

// The install folder: the executable's folder for an installed copy; the repository root for a
// run from the build tree (an executable inside the build folder). Computed once; thread-safe.
const std::filesystem::path& INSTALL_ROOT();
// The data folder: QUILLMARSH_DATA_ROOT made absolute (symbolic links resolved) when it is set and
// not empty at the first call, else INSTALL_ROOT(). Computed once; later changes of the variable
// have no effect. Thread-safe.
const std::filesystem::path& ROOT();

struct ConfigField {
  std::string_view name;
  FieldType type;
  // The record's value when the key is absent from the file. Path fields whose default depends on
  // the computer (`mt5_executable`, `mt5_data_dir`) hold null here; see default_value_of().
  Json default_value;
  // What the first-run settings file writes, or nullopt when the key is not written there.
  // Null for the two computer-dependent paths, which the first-run step detects.
  std::optional<Json> first_run;
};

// The 97 fields in declaration order. Immutable; safe from any thread.
const std::vector<ConfigField>& config_fields();
// The field named `key`, or null.
const ConfigField* find_config_field(std::string_view key);
// The field's default as the file would hold it: `default_value`, except for the two
// computer-dependent paths, which give MetaTrader 5/terminal64.exe under the program-files folder
// and MetaQuotes/Terminal under the roaming application data (read from the environment per call).
Json default_value_of(const ConfigField& field);

// Lenient boolean reading of a settings value: booleans as they are; the trimmed, lower-cased
// texts "1", "on", "yes", "true" / "0", "no", "off", "false"; the numbers 1 and 0; anything else
// gives `fallback`.
bool config_bool(const Json& value, bool fallback = false);

class Config {
 public:
  // Every field at its default, paths resolved against ROOT() as a load would.
  Config();
  // The same against `root`: what loading an empty object from `root` gives.
  static Config defaults(const std::filesystem::path& root);
  Config(const Config& other);
  Config& operator=(const Config& other);

  // Reads `root`/config.json (default ROOT()) and applies the load rules. Throws the file's
  // OSError kind, JsonParseError, ValueError("config.json必须是JSON对象"), KeyError for a stored
  // null path, TypeError for a stored path that is not text, ValueError for a non-numeric
  // `exit_max_floating_loss` while `safe_exit_target_signed` is off. Never writes the file.
  static Config load();
  static Config load(const std::filesystem::path& root);

  // A copy of the field's current value. Throws KeyError for a name that is not a field.
  Json get(std::string_view key) const;
  // Replaces the field's value as given (no conversion; a path field should get absolute text).
  // Throws KeyError for a name that is not a field.
  void set(std::string_view key, Json value);
  // Replaces several fields under one lock, so no reader sees half of the change. Every name is
  // checked first: a name that is not a field throws KeyError and nothing changes.
  void set_many(const Json& changes);
  // Every field, in declaration order; path fields as text.
  Json to_json() const;

  // Conversions with the caller's fallback; each throws KeyError only for a name that is not a field.
  std::string text(std::string_view key) const;  // loose::text of the value
  // loose::number of the value (non-finite numbers pass through), else `fallback`.
  double number(std::string_view key, double fallback) const;
  // loose::integer of the value (fractions truncated toward zero), else `fallback`.
  std::int64_t integer(std::string_view key, std::int64_t fallback) const;
  bool flag(std::string_view key, bool fallback) const;  // config_bool
  std::filesystem::path path(std::string_view key) const;  // the value's text as a path

  // Typed reads by key: the value read leniently as the field's type, the table's default
  // (default_value_of) when it does not read as one. Thread-safe; never throws.
  std::filesystem::path get(keys::PathKey key) const;
  std::int64_t get(keys::IntegerKey key) const;
  double get(keys::NumberKey key) const;
  bool get(keys::BooleanKey key) const;
  std::string get(keys::TextKey key) const;
  template <FieldType Type>
  void set(keys::Key<Type> key, Json value) { set(key.name, std::move(value)); }

 private:
  explicit Config(std::vector<Json> values);
  std::vector<Json> snapshot() const;
  static size_t index_of(std::string_view key);

  mutable std::mutex mutex_;
  std::vector<Json> values_;  // parallel to config_fields()
};

// The one lock of every read-change-write of config.json in this process (the settings save, the
// assistant's confirmed change, the analysis-only toggle, update_config_file): hold it from the
// read to the rename, so no writer loses another's keys.
std::mutex& config_file_mutex();
// How config.json is written: indent 2, non-ASCII kept, and the bare NaN / Infinity tokens the
// reader accepts written back as they were (a key the writer does not own keeps its value).
inline constexpr loose::DumpStyle kConfigFileStyle{2, ",", ": ", false, false, loose::NonFinite::kLiterals};

// Rewrites `root`/config.json with the keys of the object `changes` merged into the object read
// from it (byte-order mark accepted; a missing file starts from an empty object). Existing keys
// keep their place, new keys are appended, and keys that are not fields survive. Written with
// kConfigFileStyle through the sibling config.json.tmp, under config_file_mutex(), so concurrent
// writers never lose each other's keys. Throws OSError kinds,
// JsonParseError, ValueError("config.json必须是JSON对象") when the file does not hold an object, or
// TypeError when `changes` is not an object; on failure the file is left as it was.
void update_config_file(const std::filesystem::path& root, const Json& changes);

}  // namespace brightloom

#pragma once
// The settings record `Config`, the settings file `config.json`, and the program's two root folders.
//
// A `Config` holds one JSON value per field, keeping the type the file gave it; consumers convert a
// value when they read it and fall back to their own default. The record is shared by the UI and
// engine threads: every read copies a field's current value out under the record's lock, and
// every write replaces a whole field, so a reader never sees a torn value and never holds a live
// reference. Copies (`Config(const Config&)`) are independent records.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/loose.h"

namespace brightloom {

// The install folder: the executable's folder for an installed copy; the repository root for a
// run from the build tree. Computed once.
const std::filesystem::path& INSTALL_ROOT();
// The data folder: QUILLMARSH_DATA_ROOT made absolute when it is set and not empty at the first
// call, else INSTALL_ROOT(). Computed once; later changes of the variable have no effect.
const std::filesystem::path& ROOT();

enum class FieldType { Path, Integer, Number, Boolean, Text };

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

// The fields in declaration order.
const std::vector<ConfigField>& config_fields();
// The field named `key`, or null.
const ConfigField* find_config_field(std::string_view key);

// Lenient boolean reading of a settings value: booleans as they are; the trimmed, lower-cased
// texts "1", "on", "yes", "true" / "0", "no", "off", "false"; the numbers 1 and 0; anything else
// gives `fallback`.
bool config_bool(const Json& value, bool fallback = false);

class Config {
 public:
  // Every field at its default (the computer-dependent paths resolved as a load would).
  Config();
  Config(const Config& other);
  Config& operator=(const Config& other);

  // Reads `root`/config.json (default ROOT()) and applies the load rules. Throws the file's
  // OSError kind, JsonParseError, ValueError("config.json必须是JSON对象"), KeyError for a stored
  // null path, ValueError for a non-numeric `exit_max_floating_loss`. Never writes the file.
  static Config load();
  static Config load(const std::filesystem::path& root);

  // A copy of the field's current value. Throws KeyError for a name that is not a field.
  Json get(std::string_view key) const;
  // Replaces the field's value. Throws KeyError for a name that is not a field.
  void set(std::string_view key, Json value);
  // Every field, in declaration order; path fields as text.
  Json to_json() const;

  // Conversions with the caller's fallback.
  std::string text(std::string_view key) const;  // loose::text of the value
  double number(std::string_view key, double fallback) const;
  std::int64_t integer(std::string_view key, std::int64_t fallback) const;
  bool flag(std::string_view key, bool fallback) const;  // config_bool
  std::filesystem::path path(std::string_view key) const;

 private:
  size_t index_of(std::string_view key) const;

  mutable std::mutex mutex_;
  std::vector<Json> values_;  // parallel to config_fields()
};

// Rewrites `root`/config.json with `changes` merged into the object read from it (a missing file
// starts from an empty object; keys that are not fields survive). Written with indent 2 and
// non-ASCII kept, through the sibling config.json.tmp. Throws OSError kinds, JsonParseError, or
// ValueError when the file does not hold an object.
void update_config_file(const std::filesystem::path& root, const Json& changes);

}  // namespace brightloom

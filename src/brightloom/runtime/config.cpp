#include "brightloom/runtime/config.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/platform/known_folders.h"

namespace brightloom {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotAnObject = "config.json必须是JSON对象";
constexpr std::string_view kFileName = "config.json";

// Entry-type switches and their defaults: read leniently so "off", "0" and friends work.
constexpr std::pair<const char*, bool> kEntrySwitches[] = {
    {"pure_ai_disable_market", false},
    {"pure_ai_disable_limit", false},
    {"pure_ai_disable_stop", true},
    {"pure_ai_stop_allow_high_volatility", true},
};

// Keys whose null or empty text means "use the default", unlike every other key.
constexpr const char* kDefaultedWhenBlank[] = {
    "pure_ai_auto_budget_mode",
    "pure_ai_risk_amount",
    "pure_ai_risk_scope",
    "two_step_fixed_volume",
    "martingale_execution_mode",
    "martingale_ai_start_volume",
    "martingale_ai_volume_multiplier",
    "martingale_ai_max_pending_per_side",
    "martingale_ai_direction_mode",
    "martingale_ai_trade_frequency",
    "martingale_ai_single_side_profit_target",
    "martingale_ai_stop_enabled",
    "martingale_ai_trailing_stop_enabled",
    "hybrid_martingale_total_stop_enabled",
    "hybrid_martingale_total_stop_loss",
    "hybrid_martingale_single_side_profit_target",
};

constexpr const char* kPathKeys[] = {
    "mt5_executable", "mt5_data_dir", "provider_config", "telegram_config", "demo_curve_path",
};

const std::unordered_map<std::string_view, size_t>& field_index() {
  static const std::unordered_map<std::string_view, size_t> index = [] {
    std::unordered_map<std::string_view, size_t> out;
    const auto& fields = config_fields();
    for (size_t i = 0; i < fields.size(); ++i) out.emplace(fields[i].name, i);
    return out;
  }();
  return index;
}

// The path's parts without "." and empty parts, the way the settings were always joined.
std::vector<fs::path> clean_parts(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& part : p.relative_path()) {
    if (part.empty() || part == ".") continue;
    out.push_back(part);
  }
  return out;
}

// An absolute path is kept; a relative one (the empty text included) is taken under `root`.
fs::path resolve_setting_path(const std::string& text, const fs::path& root) {
  fs::path p(text);
  fs::path out = p.is_absolute() ? p.root_path() : root;
  for (const auto& part : clean_parts(p)) out /= part;
  return out;
}

bool lies_inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  fs::path a = fs::weakly_canonical(path, ec);
  if (ec) a = path.lexically_normal();
  fs::path b = fs::weakly_canonical(folder, ec);
  if (ec) b = folder.lexically_normal();
  if (a.root_path() != b.root_path()) return false;
  auto pa = clean_parts(a), pb = clean_parts(b);
  return pb.size() <= pa.size() && std::equal(pb.begin(), pb.end(), pa.begin());
}

bool blank(const Json& data, const char* key) {
  auto it = data.find(key);
  return it == data.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
}

using loose::member;

// A number in (0, 1e6], else `replacement`.
Json bounded_amount(const Json& value, double replacement) {
  auto n = loose::number(value);
  if (!n || !std::isfinite(*n) || *n <= 0.0 || *n > 1000000.0) return replacement;
  return *n;
}

std::string folded(const Json& value) { return loose::lower(loose::trim(loose::text(value))); }

std::string direction_mode(const Json& value) {
  std::string v = folded(value);
  if (v == "单向" || v == "单边" || v == "one-way" || v == "one_way") return "one_way";
  if (v == "双向" || v == "双边" || v == "two-way" || v == "two_way") return "two_way";
  return "one_way";
}

std::string trade_frequency(const Json& value) {
  std::string v = folded(value);
  if (v == "低频") return "low";
  if (v == "中频") return "medium";
  if (v == "高频") return "high";
  if (v == "持续运行") return "continuous";
  if (v == "low" || v == "medium" || v == "high" || v == "continuous") return v;
  return "medium";
}

// The record's values for a parsed settings object, in field order.
std::vector<Json> normalised_values(const Json& stored, const fs::path& root) {
  Json data = Json::object();
  for (auto it = stored.begin(); it != stored.end(); ++it) {
    if (find_config_field(it.key()) != nullptr) data[it.key()] = it.value();
  }

  for (const auto& [key, fallback] : kEntrySwitches) data[key] = config_bool(member(data, key), fallback);

  for (const char* key : kDefaultedWhenBlank) {
    if (blank(data, key)) data[key] = find_config_field(key)->default_value;
  }

  {
    auto v = loose::number(data["two_step_fixed_volume"]);
    bool ok = v && std::isfinite(*v) && *v >= 0.000001 && *v <= 100.0;
    data["two_step_fixed_volume"] = ok ? *v : 0.01;
  }

  if (blank(data, "hybrid_max_pending_per_side")) {
    data["hybrid_max_pending_per_side"] = data["martingale_ai_max_pending_per_side"];
  }

  data["hybrid_martingale_total_stop_loss"] = bounded_amount(data["hybrid_martingale_total_stop_loss"], 10.0);
  data["hybrid_martingale_single_side_profit_target"] =
      bounded_amount(data["hybrid_martingale_single_side_profit_target"], 5.0);

  data["martingale_ai_direction_mode"] = direction_mode(data["martingale_ai_direction_mode"]);
  data["martingale_ai_trade_frequency"] = trade_frequency(data["martingale_ai_trade_frequency"]);

  // Older files kept the exit line as a positive loss; read it as the signed level it means.
  if (!loose::truthy(member(data, "safe_exit_target_signed"))) {
    auto it = data.find("exit_max_floating_loss");
    Json raw = it == data.end() ? Json(10) : *it;
    auto n = loose::number(raw);
    if (!n) throw ValueError("config.json中的exit_max_floating_loss不是有效数字：" + loose::text(raw));
    data["exit_max_floating_loss"] = -std::fabs(*n);
    data["safe_exit_target_signed"] = true;
  }

  for (const char* key : kPathKeys) {
    auto it = data.find(key);
    Json v = it == data.end() ? default_value_of(*find_config_field(key)) : *it;
    if (v.is_null()) throw KeyError(std::string("config.json缺少路径设置：") + key);
    if (!v.is_string()) throw TypeError(std::string("config.json中的路径设置必须是文本：") + key);
    data[key] = resolve_setting_path(v.get<std::string>(), root).string();
  }

  std::vector<Json> values;
  const auto& fields = config_fields();
  values.reserve(fields.size());
  for (const auto& field : fields) {
    auto it = data.find(std::string(field.name));
    values.push_back(it == data.end() ? field.default_value : std::move(*it));
  }
  return values;
}

fs::path absolute_root(const fs::path& root) {
  std::error_code ec;
  fs::path out = fs::absolute(root, ec);
  return ec ? root : out;
}

}  // namespace

const fs::path& INSTALL_ROOT() {
  static const fs::path root = [] {
    fs::path exe = platform::executable_path();
    if (exe.empty()) {
      std::error_code ec;
      return fs::current_path(ec);
    }
    if (lies_inside(exe, QUILLMARSH_BUILD_DIR)) return fs::path(QUILLMARSH_SOURCE_DIR);
    return exe.parent_path();
  }();
  return root;
}

const fs::path& ROOT() {
  static const fs::path root = [] {
    auto value = platform::env_value("QUILLMARSH_DATA_ROOT");
    if (!value) return INSTALL_ROOT();
    std::error_code ec;
    fs::path abs = fs::absolute(*value, ec);
    if (ec) return fs::path(*value);
    fs::path resolved = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : resolved;
  }();
  return root;
}

const std::vector<ConfigField>& config_fields() {
  static const std::vector<ConfigField> fields = {
      {"mt5_executable", FieldType::Path, Json(), Json()},
      {"mt5_data_dir", FieldType::Path, Json(), Json()},
      {"telegram_config", FieldType::Path, Json("private/telegram.json"), Json("private/telegram.json")},
      {"provider_config", FieldType::Path, Json("private/provider.json"), Json("private/provider.json")},
      {"analysis_interval_minutes", FieldType::Integer, Json(15), Json(10)},
      {"time_constraints_enabled", FieldType::Boolean, Json(true), Json(true)},
      {"weekend_filter_enabled", FieldType::Boolean, Json(true), Json(true)},
      {"trading_start_hour_beijing", FieldType::Integer, Json(8), Json(8)},
      {"trading_end_hour_beijing", FieldType::Integer, Json(24), Json(3)},
      {"trading_symbol", FieldType::Text, Json("XAUUSDc"), Json("XAUUSD")},
      {"account_currency", FieldType::Text, Json("USC"), Json("USD")},
      {"external_gold_symbol", FieldType::Text, Json("GC=F"), Json("XAUUSDT")},
      {"external_market_max_lag_seconds", FieldType::Integer, Json(480), Json(90)},
      {"exit_max_floating_loss", FieldType::Number, Json(-10.0), Json(-10.0)},
      {"safe_exit_target_signed", FieldType::Boolean, Json(true), Json(true)},
      {"ai4_enabled", FieldType::Boolean, Json(true), Json(true)},
      {"ai4_recovery_probability", FieldType::Number, Json(50.0), Json(50.0)},
      {"ai4_expand_1_probability", FieldType::Number, Json(25.0), Json(25.0)},
      {"ai4_expand_1_loss", FieldType::Number, Json(50.0), Json(50.0)},
      {"ai4_expand_2_probability", FieldType::Number, Json(5.0), Json(5.0)},
      {"ai4_expand_2_loss", FieldType::Number, Json(100.0), Json(100.0)},
      {"high_drawdown_safe_exit", FieldType::Number, Json(100.0), Json(100.0)},
      {"max_single_position_volume_safe_exit", FieldType::Number, Json(0.1), Json(0.1)},
      {"high_drawdown_observation_minutes", FieldType::Integer, Json(0), Json(0)},
      {"status_refresh_seconds", FieldType::Integer, Json(2), Json(2)},
      {"curve_refresh_seconds", FieldType::Integer, Json(10), Json(10)},
      {"curve_max_display_points", FieldType::Integer, Json(1200), Json(300)},
      {"curve_retention_days", FieldType::Integer, Json(90), Json(60)},
      {"curve_max_raw_points", FieldType::Integer, Json(50000), Json(50000)},
      {"demo_curve_enabled", FieldType::Boolean, Json(false), Json(false)},
      {"demo_curve_path", FieldType::Path, Json("demo_data/demo_curve.csv"), Json("demo_data/demo_curve.csv")},
      {"ai_provider_mode", FieldType::Text, Json("regular"), Json("regular")},
      {"log_max_bytes", FieldType::Integer, Json(2097152), Json(1048576)},
      {"log_backup_count", FieldType::Integer, Json(5), Json(3)},
      {"analysis_retention_days", FieldType::Integer, Json(14), Json(7)},
      {"analysis_max_total_mb", FieldType::Integer, Json(512), Json(128)},
      {"dry_run", FieldType::Boolean, Json(true), Json(false)},
      {"analysis_only", FieldType::Boolean, Json(false), Json(false)},
      {"active_trading_mode", FieldType::Text, Json("pure_ai"), Json("pure_ai")},
      {"two_step_fixed_volume", FieldType::Number, Json(0.01), std::nullopt},
      {"hybrid_enabled", FieldType::Boolean, Json(false), Json(false)},
      {"hybrid_trade_frequency", FieldType::Text, Json("medium"), Json("medium")},
      {"hybrid_base_volume", FieldType::Number, Json(0.01), Json(0.01)},
      {"hybrid_max_pending_per_side", FieldType::Integer, Json(5), std::nullopt},
      {"hybrid_regime_min_hold_minutes", FieldType::Integer, Json(15), Json(15)},
      {"hybrid_transition_wait_minutes", FieldType::Integer, Json(5), Json(5)},
      {"hybrid_max_risk_pct", FieldType::Number, Json(2.0), Json(2.0)},
      {"hybrid_allow_two_way_martingale", FieldType::Boolean, Json(true), Json(true)},
      {"hybrid_prefer_breakout_in_trend", FieldType::Boolean, Json(true), Json(true)},
      {"hybrid_martingale_total_stop_enabled", FieldType::Boolean, Json(true), std::nullopt},
      {"hybrid_martingale_total_stop_loss", FieldType::Number, Json(10.0), std::nullopt},
      {"hybrid_martingale_single_side_profit_target", FieldType::Number, Json(5.0), std::nullopt},
      {"pure_ai_magic", FieldType::Integer, Json(26071601), Json(26071601)},
      {"pure_ai_sizing_mode", FieldType::Text, Json("fixed"), Json("fixed")},
      {"pure_ai_timeframe_profile", FieldType::Text, Json("short"), Json("short")},
      {"pure_ai_trade_frequency", FieldType::Text, Json("medium"), Json("medium")},
      {"pure_ai_fixed_volume", FieldType::Number, Json(0.01), Json(0.01)},
      {"pure_ai_max_risk_pct", FieldType::Number, Json(5.0), Json(5.0)},
      {"pure_ai_absolute_max_risk_pct", FieldType::Number, Json(50.0), Json(50.0)},
      {"pure_ai_auto_budget_mode", FieldType::Text, Json("ai_dynamic"), std::nullopt},
      {"pure_ai_risk_amount", FieldType::Number, Json(25.0), std::nullopt},
      {"pure_ai_risk_scope", FieldType::Text, Json("per_plan"), std::nullopt},
      {"pure_ai_market_min_confidence", FieldType::Number, Json(70.0), Json(88.0)},
      {"pure_ai_pending_min_confidence", FieldType::Number, Json(50.0), Json(50.0)},
      {"pure_ai_stop_min_confidence", FieldType::Number, Json(55.0), Json(55.0)},
      {"pure_ai_disable_market", FieldType::Boolean, Json(false), std::nullopt},
      {"pure_ai_disable_limit", FieldType::Boolean, Json(false), std::nullopt},
      {"pure_ai_disable_stop", FieldType::Boolean, Json(true), std::nullopt},
      {"pure_ai_stop_allow_high_volatility", FieldType::Boolean, Json(true), std::nullopt},
      {"pure_ai_rule_protection_enabled", FieldType::Boolean, Json(true), Json(true)},
      {"pure_ai_min_reward_risk", FieldType::Number, Json(1.0), Json(1.0)},
      {"pure_ai_exchange_maker_fee_pct", FieldType::Number, Json(0.02), Json(0.02)},
      {"pure_ai_exchange_taker_fee_pct", FieldType::Number, Json(0.05), Json(0.05)},
      {"pure_ai_minimum_entry_interval_minutes", FieldType::Integer, Json(5), Json(5)},
      {"pure_ai_frequency_limit_enabled", FieldType::Boolean, Json(true), Json(true)},
      {"pure_ai_maximum_entries_per_hour", FieldType::Integer, Json(5), Json(5)},
      {"pure_ai_maximum_holding_minutes", FieldType::Integer, Json(720), Json(720)},
      {"pure_ai_analysis_interval_minutes", FieldType::Integer, Json(10), Json(10)},
      {"pure_ai_multi_position_enabled", FieldType::Boolean, Json(true), Json(true)},
      {"pure_ai_max_positions", FieldType::Integer, Json(2), Json(2)},
      {"pure_ai_binance_delta_symbol", FieldType::Text, Json("XAUUSDT"), Json("XAUUSDT")},
      {"pure_ai_venue", FieldType::Text, Json("mt5"), Json("mt5")},
      {"pure_ai_exchange_account_id", FieldType::Text, Json(""), Json("")},
      {"pure_ai_exchange_symbol", FieldType::Text, Json(""), Json("")},
      {"martingale_venue", FieldType::Text, Json("mt5"), Json("mt5")},
      {"martingale_exchange_account_id", FieldType::Text, Json(""), Json("")},
      {"martingale_exchange_symbol", FieldType::Text, Json(""), Json("")},
      {"martingale_execution_mode", FieldType::Text, Json("ai_pending"), std::nullopt},
      {"martingale_ai_start_volume", FieldType::Number, Json(0.01), std::nullopt},
      {"martingale_ai_volume_multiplier", FieldType::Number, Json(1.1), std::nullopt},
      {"martingale_ai_max_pending_per_side", FieldType::Integer, Json(5), std::nullopt},
      {"martingale_ai_direction_mode", FieldType::Text, Json("one_way"), std::nullopt},
      {"martingale_ai_trade_frequency", FieldType::Text, Json("medium"), std::nullopt},
      {"martingale_ai_single_side_profit_target", FieldType::Number, Json(10.0), std::nullopt},
      {"martingale_ai_stop_enabled", FieldType::Boolean, Json(true), std::nullopt},
      {"martingale_ai_remote_stop_buffer", FieldType::Number, Json(1.0), std::nullopt},
      {"martingale_ai_trailing_stop_enabled", FieldType::Boolean, Json(true), std::nullopt},
      {"telegram_api_base_url", FieldType::Text, Json("https://api.telegram.org"), std::nullopt},
      {"update_base_url", FieldType::Text, Json(""), std::nullopt},
      {"binance_base_url", FieldType::Text, Json("https://fapi.binance.com"), std::nullopt},
      {"okx_base_url", FieldType::Text, Json("https://www.okx.com"), std::nullopt},
  };
  return fields;
}

const ConfigField* find_config_field(std::string_view key) {
  const auto& index = field_index();
  auto it = index.find(key);
  return it == index.end() ? nullptr : &config_fields()[it->second];
}

Json default_value_of(const ConfigField& field) {
  if (field.name == "mt5_executable") return (platform::program_files() / "MetaTrader 5" / "terminal64.exe").string();
  if (field.name == "mt5_data_dir") return (platform::roaming_app_data() / "MetaQuotes" / "Terminal").string();
  return field.default_value;
}

bool config_bool(const Json& value, bool fallback) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::string: {
      std::string t = loose::lower(loose::trim(value.get_ref<const std::string&>()));
      if (t == "1" || t == "on" || t == "yes" || t == "true") return true;
      if (t == "0" || t == "no" || t == "off" || t == "false") return false;
      return fallback;
    }
    case Json::value_t::number_integer: {
      auto n = value.get<std::int64_t>();
      return n == 1 ? true : n == 0 ? false : fallback;
    }
    case Json::value_t::number_unsigned: {
      auto n = value.get<std::uint64_t>();
      return n == 1 ? true : n == 0 ? false : fallback;
    }
    case Json::value_t::number_float: {
      double n = value.get<double>();
      return n == 1.0 ? true : n == 0.0 ? false : fallback;
    }
    default:
      return fallback;
  }
}

Config::Config() : Config(normalised_values(Json::object(), ROOT())) {}

Config::Config(std::vector<Json> values) : values_(std::move(values)) {}

Config::Config(const Config& other) : values_(other.snapshot()) {}

Config& Config::operator=(const Config& other) {
  // Copy out under the source's lock first, so two records assigned to each other never deadlock.
  std::vector<Json> copy = other.snapshot();
  std::lock_guard lock(mutex_);
  values_.swap(copy);
  return *this;
}

Config Config::defaults(const fs::path& root) { return Config(normalised_values(Json::object(), absolute_root(root))); }

Config Config::load() { return load(ROOT()); }

Config Config::load(const fs::path& root) {
  fs::path base = absolute_root(root);
  Json stored = parse_json(read_text_file(base / kFileName));
  if (!stored.is_object()) throw ValueError(std::string(kNotAnObject));
  return Config(normalised_values(stored, base));
}

size_t Config::index_of(std::string_view key) {
  const auto& index = field_index();
  auto it = index.find(key);
  if (it == index.end()) throw KeyError("未知的设置项：" + std::string(key));
  return it->second;
}

std::vector<Json> Config::snapshot() const {
  std::lock_guard lock(mutex_);
  return values_;
}

Json Config::get(std::string_view key) const {
  size_t i = index_of(key);
  std::lock_guard lock(mutex_);
  return values_[i];
}

void Config::set(std::string_view key, Json value) {
  size_t i = index_of(key);
  Json old;  // destroyed after the lock is released
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(values_[i], std::move(value));
  }
}

void Config::set_many(const Json& changes) {
  std::vector<std::pair<size_t, Json>> updates;
  for (auto it = changes.begin(); it != changes.end(); ++it) updates.emplace_back(index_of(it.key()), it.value());
  std::vector<Json> old;  // destroyed after the lock is released
  old.reserve(updates.size());
  std::lock_guard lock(mutex_);
  for (auto& [i, value] : updates) old.push_back(std::exchange(values_[i], std::move(value)));
}

Json Config::to_json() const {
  std::vector<Json> values = snapshot();
  Json out = Json::object();
  const auto& fields = config_fields();
  for (size_t i = 0; i < fields.size(); ++i) out[std::string(fields[i].name)] = std::move(values[i]);
  return out;
}

std::string Config::text(std::string_view key) const { return loose::text(get(key)); }

double Config::number(std::string_view key, double fallback) const { return loose::number_or(get(key), fallback); }

std::int64_t Config::integer(std::string_view key, std::int64_t fallback) const {
  return loose::integer_or(get(key), fallback);
}

bool Config::flag(std::string_view key, bool fallback) const { return config_bool(get(key), fallback); }

fs::path Config::path(std::string_view key) const { return fs::path(loose::text(get(key))); }

namespace {
const ConfigField& field_of(std::string_view key) {
  const ConfigField* field = find_config_field(key);
  if (field == nullptr) throw KeyError(std::string(key));  // unreachable: keys come from the table
  return *field;
}
}  // namespace

fs::path Config::get(keys::PathKey key) const {
  const Json value = get(key.name);
  if (value.is_string()) return fs::path(value.get<std::string>());
  return fs::path(loose::text(default_value_of(field_of(key.name))));
}

std::int64_t Config::get(keys::IntegerKey key) const {
  const Json value = get(key.name);
  if (auto v = loose::integer(value)) return *v;
  return loose::integer_or(default_value_of(field_of(key.name)), 0);
}

double Config::get(keys::NumberKey key) const {
  const Json value = get(key.name);
  if (auto v = loose::number(value)) return *v;
  return loose::number_or(default_value_of(field_of(key.name)), 0.0);
}

bool Config::get(keys::BooleanKey key) const {
  return config_bool(get(key.name), config_bool(default_value_of(field_of(key.name))));
}

std::string Config::get(keys::TextKey key) const {
  const Json value = get(key.name);
  if (value.is_null()) return loose::text(default_value_of(field_of(key.name)));
  return loose::text(value);
}

std::mutex& config_file_mutex() {
  static std::mutex mutex;
  return mutex;
}

void update_config_file(const fs::path& root, const Json& changes) {
  if (!changes.is_object()) throw TypeError("settings changes must be a JSON object");
  // One writer at a time: each rewrites the whole file.
  std::lock_guard lock(config_file_mutex());

  fs::path file = root / kFileName;
  Json data = Json::object();
  std::optional<std::string> bytes;
  try {
    bytes = read_text_file(file);
  } catch (const FileNotFoundError&) {
  }
  if (bytes) {
    data = parse_json(*bytes);
    if (!data.is_object()) throw ValueError(std::string(kNotAnObject));
  }
  for (auto it = changes.begin(); it != changes.end(); ++it) data[it.key()] = it.value();

  AtomicWriteOptions options;
  options.temp_path = root / "config.json.tmp";
  write_json_atomic(file, data, kConfigFileStyle, options);
}

}  // namespace brightloom

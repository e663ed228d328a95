#include "brightloom/runtime/scope.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <system_error>

#include "brightloom/base/errors.h"
#include "brightloom/base/hashing.h"
#include "brightloom/base/json_file.h"

namespace brightloom {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReasoningRule =
    "Use the supplied instrument's own volatility, tick size, ATR and market structure. Gold-specific "
    "fixed dollar distances apply only to XAU; never transfer them to crypto or another instrument.";
constexpr std::string_view kPriceUsage = "time_aligned_order_flow_only_no_external_prices";

// Guards the pause table of remember_mt5_account and serialises marker claims.
std::recursive_mutex& module_mutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

bool is_safe_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool is_reserved_device_name(std::string_view text) {
  static constexpr std::array<std::string_view, 4> plain = {"aux", "con", "nul", "prn"};
  if (std::find(plain.begin(), plain.end(), text) != plain.end()) return true;
  return text.size() == 4 && (text.substr(0, 3) == "com" || text.substr(0, 3) == "lpt") && text[3] >= '1' &&
         text[3] <= '9';
}

// The upper-cased ASCII letters and digits of a symbol.
std::string cleaned_symbol(std::string_view symbol) {
  std::string out;
  for (unsigned char c : symbol) {
    if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(static_cast<char>(c));
  }
  return out;
}

bool is_crypto_base(std::string_view base) {
  const auto& bases = crypto_bases();
  return std::find(bases.begin(), bases.end(), base) != bases.end();
}

const ScopeModeInfo& mode_info_or_throw(const std::string& mode) {
  const ScopeModeInfo* info = find_scope_mode(mode);
  if (info == nullptr) throw KeyError("unknown scope mode: " + mode);
  return *info;
}

[[noreturn]] void throw_fs_error(const std::error_code& ec, const std::string& what) {
  throw_os_error(ec.value(), what + ": " + ec.message());
}

void create_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw_fs_error(ec, "cannot create folder " + folder.filename().string());
}

// Copies with the modification time into target + ".migrating", then renames that into place.
void copy_through_migrating(const fs::path& source, const fs::path& target,
                            std::optional<fs::perms> mode = std::nullopt) {
  if (!target.parent_path().empty()) create_folders(target.parent_path());
  fs::path temp = target;
  temp += ".migrating";
  const std::string name = source.filename().string();
  std::error_code ec;
  fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
  if (ec) throw_fs_error(ec, "cannot copy " + name);
  auto modified = fs::last_write_time(source, ec);
  if (!ec) fs::last_write_time(temp, modified, ec);
  if (ec) throw_fs_error(ec, "cannot copy the times of " + name);
  if (mode) {
    fs::permissions(temp, *mode, fs::perm_options::replace, ec);
    if (ec) throw_fs_error(ec, "cannot restrict " + name);
  }
  fs::rename(temp, target, ec);
  if (ec) throw_fs_error(ec, "cannot move " + name + " into place");
}

// The regular files an `Iterator` walk of `folder` yields (symbolic links followed).
template <class Iterator, class... Options>
std::vector<fs::path> regular_files(const fs::path& folder, Options... options) {
  const std::string what = "cannot list folder " + folder.filename().string();
  std::error_code ec;
  Iterator it(folder, options..., ec);
  if (ec) throw_fs_error(ec, what);
  std::vector<fs::path> files;
  for (const Iterator end; it != end; it.increment(ec)) {
    if (ec) throw_fs_error(ec, what);
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) files.push_back(it->path());
  }
  if (ec) throw_fs_error(ec, what);
  return files;
}

// `path` lies inside `folder` (both resolved).
bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The trimmed text of `object[name]`; empty when the key is missing.
std::string trimmed_field(const Json& object, const char* name) {
  auto found = object.find(name);
  return found == object.end() ? std::string() : loose::trim(loose::text(*found));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Keys

std::string safe_component(std::string_view value, std::string_view fallback, std::size_t limit) {
  const std::string trimmed = loose::trim(value);
  std::string text;
  text.reserve(trimmed.size());
  bool in_run = false;
  for (unsigned char c : trimmed) {
    if (is_safe_char(c)) {
      text.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {
      text.push_back('_');
      in_run = true;
    }
  }
  const auto strip = [](char c) { return c == '.' || c == '_' || c == '-'; };
  std::size_t begin = 0, end = text.size();
  while (begin < end && strip(text[begin])) ++begin;
  while (end > begin && strip(text[end - 1])) --end;
  text = loose::lower(std::string_view(text).substr(begin, end - begin));
  if (text.empty()) text = std::string(fallback);
  if (is_reserved_device_name(text)) text.insert(text.begin(), '_');
  if (text.size() > limit) {
    const std::size_t keep = limit > 11 ? limit - 11 : 0;
    text = text.substr(0, keep) + "_" + sha256_hex(text).substr(0, 10);
  }
  return text;
}

std::string symbol_key(std::string_view symbol) { return safe_component(symbol, "xauusd"); }

std::string mt5_symbol_key(std::string_view symbol) {
  const std::string cleaned = cleaned_symbol(symbol);
  const std::string trimmed = loose::trim(symbol);
  const bool ends_with_upper_c = !trimmed.empty() && trimmed.back() == 'C';
  auto try_base = [&](std::string_view base) -> std::optional<std::string> {
    const std::string b(base);
    if (cleaned.starts_with(b + "USDT")) return loose::lower(b) + "usdt";
    if (cleaned == b + "USDC" && ends_with_upper_c) return loose::lower(b) + "usdc";
    if (cleaned.starts_with(b + "USD")) return loose::lower(b) + "usd";
    return std::nullopt;
  };
  if (auto key = try_base("XAU")) return *key;
  for (std::string_view base : crypto_bases()) {
    if (auto key = try_base(base)) return *key;
  }
  return symbol_key(symbol);
}

std::string mt5_account_key(const AccountState& account) {
  return "mt5_" + safe_component(account.server, "unknown", 36) + "_" + safe_component(account.login, "unknown", 24);
}

std::string exchange_account_key(std::string_view account_id) {
  return "exchange_" + safe_component(account_id, "unknown", 48);
}

// ---------------------------------------------------------------------------------------------
// Instruments

const std::vector<std::string_view>& crypto_bases() {
  static const std::vector<std::string_view> bases = {"BTC", "ETH", "SOL", "BNB", "XRP",  "DOGE", "ADA", "AVAX",
                                                      "LINK", "LTC", "BCH", "DOT", "TRX", "TON",  "SUI", "APT",
                                                      "ARB", "OP",  "ETC", "FIL", "NEAR", "ATOM"};
  return bases;
}

std::string base_asset(std::string_view symbol) {
  const std::string cleaned = cleaned_symbol(symbol);
  if (cleaned.starts_with("XAU") || cleaned.starts_with("GOLD")) return "XAU";
  for (std::string_view base : crypto_bases()) {
    if (cleaned.starts_with(base)) return std::string(base);
  }
  for (std::string_view quote : {"USDT", "USDC", "USD", "EUR", "BTC"}) {
    if (cleaned.size() >= quote.size() + 2 && cleaned.compare(cleaned.size() - quote.size(), quote.size(), quote) == 0)
      return cleaned.substr(0, cleaned.size() - quote.size());
  }
  return cleaned;
}

std::optional<std::string> delta_symbol_for(std::string_view symbol) {
  const std::string base = base_asset(symbol);
  if (base == "XAU") return std::string("XAUUSDT");
  if (is_crypto_base(base)) return base + "USDT";
  return std::nullopt;
}

std::optional<std::string> hyperliquid_coin_for(std::string_view symbol) {
  const std::string cleaned = cleaned_symbol(symbol);
  if (cleaned.starts_with("US100") || cleaned.starts_with("NAS100")) return std::string("xyz:XYZ100");
  if (cleaned.starts_with("SP500") || cleaned.starts_with("US500")) return std::string("xyz:SP500");
  return std::nullopt;
}

OrderFlowContext order_flow_context(std::string_view symbol) {
  Json out = Json::object();
  if (auto coin = hyperliquid_coin_for(symbol)) {
    out["provider"] = "hyperliquid";
    out["symbol"] = *coin;
    out["source"] = "Hyperliquid " + *coin;
    out["price_usage"] = kPriceUsage;
  } else if (auto delta = delta_symbol_for(symbol)) {
    out["provider"] = "binance";
    out["symbol"] = *delta;
    out["source"] = "Binance Futures " + *delta;
    out["price_usage"] = kPriceUsage;
  } else {
    out["provider"] = "none";
    out["symbol"] = nullptr;
    out["source"] = "unavailable";
  }
  return out;
}

InstrumentContext instrument_context(std::string_view symbol) {
  const std::string base = base_asset(symbol);
  const Json flow = order_flow_context(symbol);
  const auto delta = delta_symbol_for(symbol);
  std::string asset_class = "other";
  if (base == "XAU") asset_class = "precious_metal";
  else if (is_crypto_base(base)) asset_class = "crypto";
  else if (flow["provider"] == "hyperliquid") asset_class = "equity_index";

  Json out = Json::object();
  out["execution_symbol"] = std::string(symbol);
  out["base_asset"] = base;
  out["asset_class"] = asset_class;
  out["delta_symbol"] = delta ? Json(*delta) : Json(nullptr);
  out["order_flow_source"] = flow;
  out["is_24x7_candidate"] = asset_class == "crypto";
  out["reasoning_rule"] = kReasoningRule;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Scope folders

const std::vector<ScopeModeInfo>& scope_modes() {
  static const std::vector<ScopeModeInfo> modes = {
      {"martingale", "log_mode1", "analysis_journal_mode1"},
      {"martingale_ea", "log_mode1/ea", "analysis_journal_mode1/ea"},
      {"martingale_ai", "log_mode1/ai_pending", "analysis_journal_mode1/ai_pending"},
      {"martingale_exchange", "log_mode1/exchange", "analysis_journal_mode1/exchange"},
      {"pure_mt5", "log_mode2", "analysis_journal_mode1"},
      {"exchange", "log_exchange", "analysis_journal_mode1"},
      {"hybrid", "log_hybrid", "analysis_journal_hybrid"},
      {"two_step", "log_2step", "analysis_journal_2step"},
  };
  return modes;
}

const ScopeModeInfo* find_scope_mode(std::string_view mode) {
  for (const auto& info : scope_modes()) {
    if (info.mode == mode) return &info;
  }
  return nullptr;
}

ScopePaths::ScopePaths(fs::path root, std::string mode, std::string symbol, std::string account, std::string profile)
    : root_(std::move(root)),
      mode_(std::move(mode)),
      symbol_(std::move(symbol)),
      account_(std::move(account)),
      profile_(std::move(profile)) {}

std::string ScopePaths::symbol_key() const {
  return mode_ == "exchange" ? brightloom::symbol_key(symbol_) : mt5_symbol_key(symbol_);
}

fs::path ScopePaths::log_root() const {
  fs::path out = root_ / fs::path(std::string(mode_info_or_throw(mode_).log_base)) / symbol_key();
  if (!profile_.empty()) out = out / "profiles" / safe_component(profile_, "short", 20);
  return out / safe_component(account_);
}

fs::path ScopePaths::data_root() const {
  mode_info_or_throw(mode_);
  fs::path out = root_ / "data" / "scopes" / mode_ / symbol_key();
  if (!profile_.empty()) out = out / "profiles" / safe_component(profile_, "short", 20);
  return out / safe_component(account_);
}

fs::path ScopePaths::curve_path() const {
  fs::path out = root_ / "data" / "curves" / mode_ / symbol_key();
  if (mode_ == "hybrid" && !profile_.empty()) out = out / "profiles" / safe_component(profile_, "medium", 20);
  return out / safe_component(account_) / "account_curve.csv";
}

fs::path ScopePaths::journal_root() const {
  const ScopeModeInfo* info = find_scope_mode(mode_);
  const std::string base(info ? info->journal_base : std::string_view("analysis_journal_mode1"));
  fs::path out = root_ / fs::path(base) / symbol_key();
  if (mode_ == "hybrid" && !profile_.empty()) out = out / "profiles" / safe_component(profile_, "medium", 20);
  return out / safe_component(account_);
}

void ScopePaths::ensure() const {
  create_folders(log_root());
  create_folders(data_root());
}

// ---------------------------------------------------------------------------------------------
// Data from before scopes

void copy_legacy_file_once(const fs::path& source, const fs::path& target, std::optional<fs::perms> mode) {
  std::error_code ec;
  if (fs::exists(target, ec) || !fs::is_regular_file(source, ec)) return;
  copy_through_migrating(source, target, mode);
}

void copy_legacy_tree_once(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return;
  create_folders(target);
  const fs::path resolved_target = fs::canonical(target, ec);
  if (ec) throw_fs_error(ec, "cannot resolve folder " + target.filename().string());

  // Listed first, so files copied into a target inside the source do not join the walk.
  const auto files =
      regular_files<fs::recursive_directory_iterator>(source, fs::directory_options::skip_permission_denied);

  for (const fs::path& file : files) {
    std::error_code resolve_ec;
    const fs::path resolved = fs::canonical(file, resolve_ec);
    if (resolve_ec || lies_inside(resolved, resolved_target)) continue;
    const fs::path destination = target / file.lexically_relative(source);
    std::error_code exists_ec;
    if (fs::exists(destination, exists_ec)) continue;
    copy_through_migrating(file, destination);
  }
}

void copy_legacy_root_files_once(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return;
  create_folders(target);
  for (const fs::path& file : regular_files<fs::directory_iterator>(source)) {
    copy_legacy_file_once(file, target / file.filename());
  }
}

fs::path legacy_claim_marker_path(const fs::path& root, std::string_view group) {
  return root / "data" / "scope_migrations" / (safe_component(group) + ".json");
}

bool claim_legacy_scope(const fs::path& root, std::string_view group, std::string_view identity) {
  const fs::path marker = legacy_claim_marker_path(root, group);
  std::lock_guard lock(module_mutex());
  if (auto stored = try_read_json(marker); stored && stored->is_object()) {
    auto found = stored->find("scope_identity");
    return found != stored->end() && loose::text(*found) == identity;
  }
  Json claim = Json::object();
  claim["scope_identity"] = std::string(identity);
  AtomicWriteOptions options;
  options.temp_path = marker;
  options.temp_path += ".tmp";
  write_json_atomic(marker, claim, loose::kIndented, options);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The remembered MT5 account

fs::path last_mt5_account_path(const fs::path& root) { return root / "data" / "last_mt5_account.json"; }

void remember_mt5_account(const fs::path& root, const AccountState& account, const Clock& clock) {
  const std::string login = loose::trim(account.login);
  const std::string server = loose::trim(account.server);
  if (login.empty() || server.empty()) return;

  // A failed write (a locked file) is not retried on every refresh.
  static std::map<std::string, Clock::SteadyTime> paused_until;
  constexpr auto kPause = std::chrono::seconds(30);

  const fs::path path = last_mt5_account_path(root);
  const std::string key = path.lexically_normal().string();
  std::lock_guard lock(module_mutex());
  if (auto paused = paused_until.find(key); paused != paused_until.end() && clock.monotonic() < paused->second) return;

  if (auto stored = try_read_json(path); stored && stored->is_object()) {
    if (trimmed_field(*stored, "login") == login && trimmed_field(*stored, "server") == server) return;
  }

  const fs::path temp = unique_temp_sibling(path);
  try {
    Json record = Json::object();
    record["login"] = login;
    record["server"] = server;
    AtomicWriteOptions options;
    options.temp_path = temp;
    options.rename_attempts = 3;
    write_json_atomic(path, record, loose::kIndented, options);
    paused_until.erase(key);
  } catch (const std::exception&) {
    paused_until[key] = clock.monotonic() + kPause;
  }
  std::error_code ignored;
  fs::remove(temp, ignored);
}

std::optional<AccountState> remembered_mt5_account(const fs::path& root) {
  auto stored = try_read_json(last_mt5_account_path(root));
  if (!stored || !stored->is_object()) return std::nullopt;
  AccountState account;
  account.login = trimmed_field(*stored, "login");
  account.server = trimmed_field(*stored, "server");
  if (account.login.empty() || account.server.empty()) return std::nullopt;
  account.online = true;
  return account;
}

}  // namespace brightloom

/*
 * Chooses the curve store the window shows and publishes it as the active one. Each selection
 * method turns account details into a text key and looks the store up in a map; on a miss it
 * prepares the scope folder and builds the store. The MT5 and exchange trader methods may first
 * copy an old curve file into place, which must come before `build`, since that loads the file at
 * once. Stores stay in the maps, so returning to an account reuses its loaded points. The mutex
 * guards the active pointer alone.
 */
#include "brightloom/desktop/curve_selection.h"

#include "brightloom/base/loose.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/context/hybrid_frequency.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/runtime/scope.h"

namespace brightloom {

namespace fs = std::filesystem;

std::string mt5_curve_mode_name(std::string_view mode) {
  if (mode == "martingale") return "马丁";
  if (mode == "pure_mt5") return "交易员模式 · MT5";
  if (mode == "hybrid") return "混合模式 · MT5";
  if (mode == "two_step") return "2step · MT5";
  return "MT5";
}

CurveSelection::CurveSelection(fs::path root, const Config& settings, fs::path bridge_root, const Clock& clock)
    : root_(std::move(root)), settings_(settings), clock_(clock) {
  const bool demo = settings_.get(keys::demo_curve_enabled);
  fs::path path = demo ? settings_.get(keys::demo_curve_path) : root_ / "data" / LEGACY_MT5_CURVE_FILE;
  if (!demo && !bridge_root.empty()) {
    std::error_code ec;
    // These checks stand outside the try block, so the error_code forms are what keeps a file
    // error from leaving the constructor.
    if (!fs::exists(path, ec) && fs::is_regular_file(bridge_root / LEGACY_MT5_CURVE_FILE, ec)) {
      try {
        fs::create_directories(path.parent_path(), ec);
        copy_legacy_file_once(bridge_root / LEGACY_MT5_CURVE_FILE, path);
      } catch (...) {
        // The old file stays where it is; the window starts with an empty curve.
      }
    }
  }
  // With no identity this store filters no rows, and unlike those from `build` it holds no points
  // until someone calls `refresh`.
  default_store_ = std::make_shared<CurveStore>(settings_.get(keys::curve_max_display_points), path, demo,
                                                std::string_view{}, clock_);
  mt5_curves_ = default_store_;
  active_ = default_store_;
}

std::shared_ptr<CurveStore> CurveSelection::active() const {
  std::lock_guard lock(active_mutex_);
  return active_;
}

bool CurveSelection::make_active(const std::shared_ptr<CurveStore>& store) {
  std::lock_guard lock(active_mutex_);
  // Compares pointers, not contents; test and swap share one lock, so a caller told true really
  // made the change.
  if (active_ == store) return false;
  active_ = store;
  return true;
}

std::shared_ptr<CurveStore> CurveSelection::build(const fs::path& path, std::string_view identity) {
  auto store = std::make_shared<CurveStore>(settings_.get(keys::curve_max_display_points), path,
                                            settings_.get(keys::demo_curve_enabled), identity, clock_);
  // The result is ignored because a new account has no file yet and simply starts with an empty
  // list.
  store->refresh();
  return store;
}

CurveSelection::Selection CurveSelection::select_mt5(std::string_view mode, const std::optional<AccountState>& snapshot) {
  if (settings_.get(keys::demo_curve_enabled)) return {};
  std::optional<AccountState> account = snapshot;
  // A live login wins; the remembered account stands in when the snapshot is missing or its login
  // is blank.
  if (!account || loose::trim(account->login).empty()) account = remembered_mt5_account(root_);
  if (!account || loose::trim(account->login).empty()) return {};
  // Hybrid mode gets one curve per trade frequency. Other modes leave this part of the key empty,
  // as in "pure_mt5:<symbol>::<account>".
  const std::string profile =
      mode == "hybrid" ? normalize_hybrid_frequency(Json(settings_.get(keys::hybrid_trade_frequency))) : std::string();
  const std::string symbol = settings_.get(keys::trading_symbol);
  const std::string account_key = mt5_account_key(*account);
  ScopePaths scope(root_, std::string(mode), symbol, account_key, profile);
  scope.ensure();
  const std::string key = std::string(mode) + ":" + scope.symbol_key() + ":" + profile + ":" + account_key;
  auto found = mt5_stores_.find(key);
  if (found == mt5_stores_.end()) {
    // The claim is tested last, so a scope that fails the mode or symbol test makes none. The
    // claim name contains the mode, so each mode claims separately.
    if (mode != "two_step" && base_asset(symbol) == "XAU" &&
        claim_legacy_scope(root_, "curve_" + std::string(mode), scope.symbol_key() + "|" + account_key)) {
      fs::create_directories(scope.curve_path().parent_path());
      copy_legacy_file_once(root_ / "data" / LEGACY_MT5_CURVE_FILE, scope.curve_path());
    }
    // Server comes first because the store splits this text at its first bar. Rows of other
    // accounts in a copied file are then skipped on load.
    const std::string identity = account->server + "|" + account->login;
    found = mt5_stores_.emplace(key, build(scope.curve_path(), identity)).first;
  }
  Selection selection{found->second, false, {}};
  // Set even when the store was already active. Exchange selections leave it alone, so it keeps
  // pointing at the last MT5 curve.
  mt5_curves_ = found->second;
  if (make_active(found->second)) {
    selection.switched = true;
    selection.status = mt5_curve_mode_name(mode) + "独立曲线 · " + symbol + " · " + account->login;
  }
  return selection;
}

CurveSelection::Selection CurveSelection::select_exchange_trader(const ExchangeAccount& account) {
  if (loose::trim(account.account_id).empty()) return {};
  std::string currency = loose::upper(loose::trim(account.settlement_currency));
  if (currency.empty()) currency = "USDT";
  // The profile counts only for isolated accounts. A shared account "A1" on "BTCUSDT" with a blank
  // currency gets the key "A1:BTCUSDT:USDT:regular:0"; the last digit keeps it apart from an
  // isolated account with an empty profile.
  const std::string profile = account.isolated ? account.profile_key : "regular";
  const std::string key = account.account_id + ":" + account.symbol + ":" + currency + ":" +
                          (profile.empty() ? "regular" : profile) + ":" + (account.isolated ? "1" : "0");
  auto found = exchange_stores_.find(key);
  if (found == exchange_stores_.end()) {
    const std::string account_key = exchange_account_key(account.account_id);
    ScopePaths scope(root_, "exchange", account.symbol, account_key);
    scope.ensure();
    // Asked only for a new key, so a different answer later for the same key has no effect.
    fs::path path = account.curve_path ? account.curve_path(currency) : fs::path();
    if (path.empty()) path = scope.curve_path();
    fs::create_directories(path.parent_path());
    const fs::path old_file = root_ / "data" / "exchange_accounts" / safe_component(account.account_id) / "account_curve.csv";
    std::error_code ec;
    // An existing target file is left as it is, and the claim again comes last so that it is made
    // only when a copy will follow.
    if (!account.isolated && currency == "USDT" && fs::is_regular_file(old_file, ec) && !fs::exists(path, ec) &&
        claim_legacy_scope(root_, "exchange_curve_" + account.account_id, scope.symbol_key() + "|" + account_key)) {
      copy_legacy_file_once(old_file, path);
    }
    found = exchange_stores_.emplace(key, build(path, {})).first;
  }
  Selection selection{found->second, false, {}};
  if (make_active(found->second)) {
    selection.switched = true;
    selection.status = "交易所独立曲线 · " + cut_characters(account.account_id, 8) + " · " + currency + " · " + account.symbol;
  }
  return selection;
}

CurveSelection::Selection CurveSelection::select_exchange_martingale(const AccountState& snapshot) {
  std::string account_id = loose::trim(settings_.get(keys::martingale_exchange_account_id));
  if (account_id.empty()) account_id = "martingale";
  std::string symbol = loose::trim(settings_.get(keys::martingale_exchange_symbol));
  if (symbol.empty()) symbol = "unknown";
  std::string currency = loose::upper(loose::trim(snapshot.currency));
  if (currency.empty()) currency = "USDT";
  // The trader's stores share this map; the prefix marks the martingale's keys.
  const std::string key = "martingale_exchange:" + account_id + ":" + symbol + ":" + currency;
  auto found = exchange_stores_.find(key);
  if (found == exchange_stores_.end()) {
    ScopePaths scope(root_, "martingale_exchange", symbol, exchange_account_key(account_id));
    scope.ensure();
    fs::create_directories(scope.curve_path().parent_path());
    found = exchange_stores_.emplace(key, build(scope.curve_path(), {})).first;
  }
  auto& store = found->second;
  const bool switched = make_active(store);
  // Appending writes to the file alone, so the refresh must follow for the sample to show. If the
  // sample was refused and the file is unchanged, the refresh does nothing.
  store->append_values(snapshot.balance, snapshot.equity, account_id, currency);
  store->refresh();
  return {store, switched, "马丁交易所独立曲线 · " + cut_characters(account_id, 8) + " · " + currency + " · " + symbol};
}

}  // namespace brightloom

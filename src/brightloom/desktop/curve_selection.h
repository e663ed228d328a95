#pragma once
// Which account curve the window shows: the default store, the MT5 stores by mode, symbol,
// profile and account, and the exchange stores, each built once per curve key and kept; the
// one-time copies of the pre-scope curve files into the first scope that claims them.
//
// Threads: selection runs on the UI thread. The active store is published as a shared pointer
// swapped under a lock, so the Telegram reports may read `active()` from their own thread.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/clock.h"
#include "brightloom/desktop/curve_store.h"
#include "brightloom/runtime/account_state.h"
#include "brightloom/runtime/config.h"

namespace brightloom {

inline constexpr std::string_view LEGACY_MT5_CURVE_FILE = "mt5_account_curve.csv";

// The display name of an MT5 curve mode in the status line.
std::string mt5_curve_mode_name(std::string_view mode);

class CurveSelection {
 public:
  // `bridge_root`: the MT5 mailbox folder that may hold the pre-scope curve file (empty: none).
  // Builds the default store: the demonstration file when the demonstration curve is on, else
  // data/mt5_account_curve.csv, copied once from the mailbox folder when missing (errors ignored).
  CurveSelection(std::filesystem::path root, const Config& settings, std::filesystem::path bridge_root = {},
                 const Clock& clock = system_clock());

  // Any thread.
  std::shared_ptr<CurveStore> active() const;

  std::shared_ptr<CurveStore> default_store() const { return default_store_; }
  std::shared_ptr<CurveStore> mt5_curves() const { return mt5_curves_; }
  // Makes `store` active; true when that changed the active store.
  bool make_active(const std::shared_ptr<CurveStore>& store);

  struct Selection {
    std::shared_ptr<CurveStore> store;  // null: nothing selected
    bool switched = false;              // it became the active store now
    std::string status;                 // the status line when switched
  };
  // `mode`: "martingale", "pure_mt5", "hybrid" or "two_step". Nothing with the demonstration curve
  // on or without a login (the snapshot's, else the remembered account's).
  Selection select_mt5(std::string_view mode, const std::optional<AccountState>& snapshot);

  struct ExchangeAccount {
    std::string account_id;  // empty: no account bound
    std::string symbol;
    std::string settlement_currency;
    bool isolated = false;
    std::string profile_key;
    // The engine's curve file for a currency; empty: the scope's own curve path.
    std::function<std::filesystem::path(const std::string&)> curve_path;
  };
  // The exchange trader's store; nothing changes without an account.
  Selection select_exchange_trader(const ExchangeAccount& account);
  // The exchange martingale's store, made active on every call.
  Selection select_exchange_martingale(const AccountState& snapshot);

  std::size_t mt5_store_count() const { return mt5_stores_.size(); }

 private:
  std::shared_ptr<CurveStore> build(const std::filesystem::path& path, std::string_view identity);

  std::filesystem::path root_;
  const Config& settings_;
  const Clock& clock_;
  std::shared_ptr<CurveStore> default_store_;
  std::shared_ptr<CurveStore> mt5_curves_;
  std::map<std::string, std::shared_ptr<CurveStore>> mt5_stores_;
  std::map<std::string, std::shared_ptr<CurveStore>> exchange_stores_;
  mutable std::mutex active_mutex_;
  std::shared_ptr<CurveStore> active_;
};

}  // namespace brightloom

#pragma once
// Trading scopes and the folders they own.
//
// A scope is one strategy mode, one traded symbol, one account and, for some modes, one profile.
// Every engine keeps its logs, state files, decision journals and account curve under the folders
// of the scope it is bound to, so that switching account, symbol or mode never mixes histories.
// This module names those folders (`ScopePaths`), forms the keys they are built from, describes the
// instrument and its order-flow source for AI inputs, copies data written before scopes existed
// into exactly one scope, and remembers the last MT5 account across restarts.
//
// Everything here is pure or works on its own target files and may be called from any thread;
// `remember_mt5_account` is serialised by a module-wide lock.

#include <compare>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"
#include "brightloom/runtime/account_state.h"

namespace brightloom {

// The account of a scope bound before the first account snapshot.
inline constexpr std::string_view kUnboundAccount = "unbound";

// ---------------------------------------------------------------------------------------------
// Keys

// A lower-case, file-system-safe path component of `value`: trimmed; every run of bytes outside
// a-z A-Z 0-9 . _ - becomes one "_"; ".", "_" and "-" stripped from both ends; lower-cased. An
// empty result gives `fallback`; Windows device names (aux, con, nul, prn, com1-9, lpt1-9) get a
// leading "_"; a result longer than `limit` becomes its first limit-11 characters, "_" and the
// first 10 hex digits of the SHA-256 of the whole result (a limit below 12 still gives 11
// characters). Never throws.
std::string safe_component(std::string_view value, std::string_view fallback = "unknown", std::size_t limit = 72);

// safe_component(symbol, "xauusd"): the folder key of an exchange symbol.
std::string symbol_key(std::string_view symbol);

// The folder key of an MT5 symbol: broker suffixes of gold and of the crypto bases fold into one
// key (XAUUSDc, XAUUSD.m, XAUUSD -> "xauusd"; XAUUSDC keeps "xauusdc"); others use symbol_key.
std::string mt5_symbol_key(std::string_view symbol);

// "mt5_" + safe server (fallback "unknown", limit 36) + "_" + safe login (fallback "unknown",
// limit 24).
std::string mt5_account_key(const AccountState& account);
// "exchange_" + safe account id (fallback "unknown", limit 48).
std::string exchange_account_key(std::string_view account_id);

// ---------------------------------------------------------------------------------------------
// Instruments

// The crypto base assets in matching order (the order decides prefix matches).
const std::vector<std::string_view>& crypto_bases();

// The upper-case base asset of a symbol: "XAU" for XAU and GOLD names, a crypto base that
// prefixes it, else the symbol without a trailing USDT/USDC/USD/EUR/BTC when at least two
// characters remain, else the cleaned symbol (upper-case letters and digits). Never throws.
std::string base_asset(std::string_view symbol);

// The Binance futures symbol of the symbol's order flow: "XAUUSDT" for gold, base + "USDT" for a
// crypto base, else nullopt.
std::optional<std::string> delta_symbol_for(std::string_view symbol);

// The Hyperliquid market of an index symbol: US100/NAS100 -> "xyz:XYZ100", SP500/US500 ->
// "xyz:SP500", else nullopt.
std::optional<std::string> hyperliquid_coin_for(std::string_view symbol);

// JSON-ready records, built fresh on each call.
using OrderFlowContext = Json;
using InstrumentContext = Json;

// {"provider", "symbol", "source"[, "price_usage"]}: a Hyperliquid market wins, then a Binance
// Delta symbol, else provider "none", symbol null, source "unavailable". Never throws.
OrderFlowContext order_flow_context(std::string_view symbol);

// {"execution_symbol", "base_asset", "asset_class", "delta_symbol", "order_flow_source",
// "is_24x7_candidate", "reasoning_rule"} of one symbol. Never throws.
InstrumentContext instrument_context(std::string_view symbol);

// ---------------------------------------------------------------------------------------------
// Scope folders

// One scope mode and its base folders under the data folder.
struct ScopeModeInfo {
  std::string_view mode;
  std::string_view log_base;      // relative, may hold two levels ("log_mode1/ea")
  std::string_view journal_base;  // relative
};
// The scope modes, "martingale" (the pre-scope folders, never bound) first.
const std::vector<ScopeModeInfo>& scope_modes();
// The entry of `mode`, or null when the mode is not a scope mode.
const ScopeModeInfo* find_scope_mode(std::string_view mode);

// The folders of one scope, an immutable value compared field by field. Every derived path is
// computed on each call and never touches the disk.
class ScopePaths {
 public:
  ScopePaths(std::filesystem::path root, std::string mode, std::string symbol, std::string account,
             std::string profile = {});

  const std::filesystem::path& root() const noexcept { return root_; }
  const std::string& mode() const noexcept { return mode_; }
  const std::string& symbol() const noexcept { return symbol_; }
  const std::string& account() const noexcept { return account_; }
  const std::string& profile() const noexcept { return profile_; }

  // symbol_key(symbol) for mode "exchange", mt5_symbol_key(symbol) for every other mode.
  std::string symbol_key() const;
  // root / log base / symbol key [/ profiles / profile (fallback "short", limit 20)] / account.
  // Throws KeyError for a mode that is not a scope mode.
  std::filesystem::path log_root() const;
  // root / data / scopes / mode / symbol key [/ profiles / profile] / account.
  // Throws KeyError for a mode that is not a scope mode.
  std::filesystem::path data_root() const;
  // root / data / curves / mode / symbol key [/ profiles / profile (fallback "medium"), for mode
  // "hybrid" only] / account / account_curve.csv. Trader profiles share one curve.
  std::filesystem::path curve_path() const;
  // root / journal base / symbol key [/ profiles / profile (fallback "medium"), hybrid only] /
  // account; a mode outside the table uses analysis_journal_mode1.
  std::filesystem::path journal_root() const;

  // Creates log_root() and data_root() with their parents; existing folders are fine.
  // Throws KeyError for an unknown mode, the OSError kind of the cause when a folder cannot be made.
  void ensure() const;

  friend bool operator==(const ScopePaths&, const ScopePaths&) = default;
  friend auto operator<=>(const ScopePaths&, const ScopePaths&) = default;

 private:
  std::filesystem::path root_;
  std::string mode_;
  std::string symbol_;
  std::string account_;
  std::string profile_;
};

// ---------------------------------------------------------------------------------------------
// Data from before scopes

// Copies `source` to `target` with its times, through the sibling target + ".migrating" and a
// rename. Does nothing when the target exists or the source is not a file. The copy keeps the
// source's permission bits, or gets `mode` when given (before it takes the target's name). Throws
// the OSError kind of a failure; a failed copy leaves at most the ".migrating" sibling, never a
// partial target.
void copy_legacy_file_once(const std::filesystem::path& source, const std::filesystem::path& target,
                           std::optional<std::filesystem::perms> mode = std::nullopt);

// Copies every file under the folder `source`, at any depth, to the same relative path under
// `target` when that path does not exist yet. Files inside `target` (which may lie inside `source`)
// and files whose location cannot be resolved are skipped. Nothing when `source` is not a folder.
// Throws the OSError kind of a failure.
void copy_legacy_tree_once(const std::filesystem::path& source, const std::filesystem::path& target);

// copy_legacy_file_once for each file directly in the folder `source` (no sub-folders) into
// `target`. Nothing when `source` is not a folder. Throws the OSError kind of a failure.
void copy_legacy_root_files_once(const std::filesystem::path& source, const std::filesystem::path& target);

// The claim marker of a legacy group: root / data / scope_migrations / safe group + ".json".
std::filesystem::path legacy_claim_marker_path(const std::filesystem::path& root, std::string_view group);

// True for the one scope identity that owns the pre-scope data of `group`. A readable marker
// object answers whether its "scope_identity" equals `identity` (no key: false); a missing,
// unreadable or non-object marker makes the caller the owner: the marker is written and the answer
// is true. Throws the OSError kind when the marker cannot be written. Serialised within the process.
bool claim_legacy_scope(const std::filesystem::path& root, std::string_view group, std::string_view identity);

// ---------------------------------------------------------------------------------------------
// The remembered MT5 account

// root / data / last_mt5_account.json.
std::filesystem::path last_mt5_account_path(const std::filesystem::path& root);

// Stores the trimmed login and server of `account` in last_mt5_account.json when both are set and
// differ from the stored pair. After a failed write no attempt is made for this file for 30 s on
// `clock`'s monotonic time. Never throws. Serialised by a module-wide re-entrant lock.
void remember_mt5_account(const std::filesystem::path& root, const AccountState& account,
                          const Clock& clock = system_clock());

// An online AccountState holding only the stored login and server, or nullopt when the file is
// missing, unreadable, not an object or lacks either value. Never throws.
std::optional<AccountState> remembered_mt5_account(const std::filesystem::path& root);

}  // namespace brightloom

/*
 * Pins down how raw symbols, account names, profiles and modes become folder names, paths and
 * instrument descriptions, then how older files are carried into those folders once and how the
 * last MT5 account is remembered. The key and path tests are tables of literal results: these
 * strings name folders on disk, so a changed result points the program at a different folder. Path
 * tests use a root that does not exist, while the tests that touch files work in temporary
 * folders. Within those, the steps build on each other, since a later call is judged by what an
 * earlier one left behind.
 */
#include "brightloom/runtime/scope.h"

#include <chrono>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {
namespace fs = std::filesystem;
using testing::FakeClock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Files in `folder` whose name starts with `prefix`.
int count_prefixed(const fs::path& folder, const std::string& prefix) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // With a start position of 0, rfind can match only at the very beginning of the name.
    if (entry.path().filename().string().rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// Input is lower-cased, each run of other characters becomes one underscore, and dots, dashes and
// underscores are trimmed from both ends; if nothing is left, the fallback is used. Windows device
// names such as con or com1 get a leading underscore, while com0 and console are ordinary names.
TEST(ScopeKeys, SafeComponent) {
  struct Case {
    std::string value;
    std::string fallback;
    // Longest result in characters. A longer name is cut to limit - 11 and gets an underscore and
    // ten hash characters, so 72 keeps 61 and 20 keeps 9. Both alphabets end in the same hash, so
    // it is taken after lower-casing. A name of exactly the limit is left whole.
    std::size_t limit;
    std::string expected;
  } cases[] = {
      {"  Alpha Beta/01  ", "unknown", 72, "alpha_beta_01"},
      {"CON", "unknown", 72, "_con"},
      {"com1", "unknown", 72, "_com1"},
      {"LPT9", "unknown", 72, "_lpt9"},
      {"com0", "unknown", 72, "com0"},
      {"console", "unknown", 72, "console"},
      {"...", "unknown", 72, "unknown"},
      {"", "short", 20, "short"},
      {"-_.x._-", "unknown", 72, "x"},
      {"a--b.c", "unknown", 72, "a--b.c"},
      {"a / \\ :b", "unknown", 72, "a_b"},
      // A run of multi-byte characters is one run.
      {"\xC3\x9C" "n\xC3\xAF\xE4\xB8\xAD" "code", "unknown", 72, "n_code"},
      {"\xE9\xBB\x84\xE9\x87\x91", "gold", 72, "gold"},
      {std::string(72, 'a'), "unknown", 72, std::string(72, 'a')},
      {std::string(100, 'a'), "unknown", 72, std::string(61, 'a') + "_2816597888"},
      {"abcdefghijklmnopqrstuvwxyz", "unknown", 20, "abcdefghi_71c480df93"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "unknown", 20, "abcdefghi_71c480df93"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_component(c.value, c.fallback, c.limit), c.expected) << c.value;
  }
  // The fallback and limit may be omitted; the limit is then 72, made up here of 61 + 1 + 10.
  EXPECT_EQ(safe_component(std::string(100, 'a')).size(), 72u);
}

// The MT5 key drops broker suffixes such as .m, .a, # and a trailing lower-case c, but keeps
// .cash. Case has to be looked at before lowering: XAUUSDc becomes xauusd, while XAUUSDC stays
// xauusdc.
TEST(ScopeKeys, SymbolKeys) {
  struct Case {
    std::string symbol;
    std::string mt5_key;
  } cases[] = {
      {"XAUUSDc", "xauusd"},   {"XAUUSD.m", "xauusd"}, {"XAUUSD", "xauusd"},     {"XAUUSDC", "xauusdc"},
      {" XAUUSDC ", "xauusdc"}, {"xauusd", "xauusd"},   {"BTCUSDT.a", "btcusdt"}, {"BTCUSDC", "btcusdc"},
      {"BTCUSDc", "btcusd"},   {"ETHUSD#", "ethusd"},  {"EURUSD", "eurusd"},     {"GOLD", "gold"},
      {"US500.cash", "us500.cash"}, {"", "xauusd"},
  };
  for (const auto& c : cases) EXPECT_EQ(mt5_symbol_key(c.symbol), c.mt5_key) << c.symbol;
  // The general key only cleans the text, so the .a suffix that the MT5 key drops survives here.
  // Both fall back to xauusd when there is no symbol.
  EXPECT_EQ(symbol_key("BTC/USDT"), "btc_usdt");
  EXPECT_EQ(symbol_key("BTCUSDT.a"), "btcusdt.a");
  EXPECT_EQ(symbol_key("  "), "xauusd");
}

AccountState account(std::string login, std::string server) {
  AccountState state;
  state.online = true;
  state.login = std::move(login);
  state.server = std::move(server);
  return state;
}

TEST(ScopeKeys, AccountKeys) {
  EXPECT_EQ(mt5_account_key(account("123", "Srv")), "mt5_srv_123");
  EXPECT_EQ(mt5_account_key(account(" 8012 ", "Exness-MT5Real 7")), "mt5_exness-mt5real_7_8012");
  // A default-constructed state gives unknown for the server and for the login.
  EXPECT_EQ(mt5_account_key({}), "mt5_unknown_unknown");
  const std::string long_server(50, 'x');
  // The server part is limited to 36 characters: 25 kept, an underscore and ten hash characters.
  EXPECT_EQ(mt5_account_key(account("1", long_server)), "mt5_" + std::string(25, 'x') + "_77cf12060d_1");
  EXPECT_EQ(exchange_account_key("Acc 1"), "exchange_acc_1");
  EXPECT_EQ(exchange_account_key(""), "exchange_unknown");
  // The account part of an exchange key is cut to 48 characters, more than the MT5 server part
  // gets.
  EXPECT_EQ(exchange_account_key(std::string(60, 'b')).size(), std::string("exchange_").size() + 48);
}

// The quote currency is stripped only where a real base remains: USD and AUSD stay whole. Gold has
// its own alias, so GOLD# gives XAU.
TEST(ScopeInstruments, BaseAssetAndDelta) {
  struct Case {
    std::string symbol;
    std::string base;
    // Built from the base asset, not from the given quote, so ETHBTC leads to ETHUSDT. Currencies
    // and indices have none, even where a base was found, as with EURUSD.
    std::optional<std::string> delta;
  } cases[] = {
      {"GOLD#", "XAU", "XAUUSDT"},     {"XAUUSDc", "XAU", "XAUUSDT"},  {"ETHBTC", "ETH", "ETHUSDT"},
      {"DOGEUSDT", "DOGE", "DOGEUSDT"}, {"opusdt", "OP", "OPUSDT"},    {"EURUSD", "EUR", std::nullopt},
      {"USD", "USD", std::nullopt},    {"AUSD", "AUSD", std::nullopt}, {"US500", "US500", std::nullopt},
      {"GBP-EUR", "GBP", std::nullopt}, {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base_asset(c.symbol), c.base) << c.symbol;
    EXPECT_EQ(delta_symbol_for(c.symbol), c.delta) << c.symbol;
  }
  // Two names for the same index share one coin, and letter case and broker suffixes do not
  // matter. An index without a mapping gives no value rather than a guess.
  EXPECT_EQ(hyperliquid_coin_for("nas100.cash"), "xyz:XYZ100");
  EXPECT_EQ(hyperliquid_coin_for("US100"), "xyz:XYZ100");
  EXPECT_EQ(hyperliquid_coin_for("SP500m"), "xyz:SP500");
  EXPECT_EQ(hyperliquid_coin_for("US30"), std::nullopt);
}

TEST(ScopeInstruments, InstrumentContext) {
  const Json nas = instrument_context("NAS100.cash");
  std::vector<std::string> keys;
  // A vector keeps the iteration order, so the comparison below fails on reordered keys as well as
  // on missing ones.
  for (const auto& [key, value] : nas.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"execution_symbol", "base_asset", "asset_class", "delta_symbol",
                                            "order_flow_source", "is_24x7_candidate", "reasoning_rule"}));
  EXPECT_EQ(nas["execution_symbol"], "NAS100.cash");
  EXPECT_EQ(nas["asset_class"], "equity_index");
  // The key is present with a null value, so readers can rely on the full set of keys.
  EXPECT_TRUE(nas["delta_symbol"].is_null());
  EXPECT_EQ(nas["order_flow_source"],
            Json::parse(R"({"provider":"hyperliquid","symbol":"xyz:XYZ100","source":"Hyperliquid xyz:XYZ100",)"
                        R"("price_usage":"time_aligned_order_flow_only_no_external_prices"})"));
  EXPECT_EQ(nas["is_24x7_candidate"], false);
  EXPECT_EQ(nas["reasoning_rule"],
            "Use the supplied instrument's own volatility, tick size, ATR and market structure. Gold-specific fixed "
            "dollar distances apply only to XAU; never transfer them to crypto or another instrument.");

  const Json eur = instrument_context("EURUSD");
  EXPECT_EQ(eur["asset_class"], "other");
  // Without any order flow the entry is still an object that says so, with a null symbol.
  EXPECT_EQ(eur["order_flow_source"], Json::parse(R"({"provider":"none","symbol":null,"source":"unavailable"})"));

  const Json btc = instrument_context("BTCUSDT");
  EXPECT_EQ(btc["asset_class"], "crypto");
  EXPECT_EQ(btc["is_24x7_candidate"], true);
  EXPECT_EQ(btc["delta_symbol"], "BTCUSDT");
  EXPECT_EQ(btc["order_flow_source"]["source"], "Binance Futures BTCUSDT");

  const Json gold = instrument_context("XAUUSDc");
  EXPECT_EQ(gold["asset_class"], "precious_metal");
  // Gold has an order-flow symbol like the crypto pairs, yet it is not a round-the-clock
  // candidate.
  EXPECT_EQ(gold["is_24x7_candidate"], false);
  EXPECT_EQ(gold["order_flow_source"]["symbol"], "XAUUSDT");
}

TEST(ScopePathsTest, FoldersPerMode) {
  // Building paths must not touch the disk; the last check confirms that this root was not
  // created.
  const fs::path root = "/nonexistent/qm";
  // The symbol folder uses the MT5 key except in exchange mode, so BTCUSDT.a is btcusdt.a there
  // but btcusdt under martingale_exchange. The account goes through the same cleaning: "Mt5 Srv/1"
  // becomes mt5_srv_1, and an empty one becomes unknown.
  struct Case {
    ScopePaths scope;
    // Log and data paths carry a profiles level whenever a profile was given, but curve and
    // journal paths do so only in hybrid mode. For a blank hybrid profile the two pairs also
    // differ in their fallback: short for log and data, medium for curve and journal.
    fs::path log, data, curve, journal;
  } cases[] = {
      {ScopePaths(root, "pure_mt5", "XAUUSDc", "mt5_srv_123", "scalp"),
       root / "log_mode2/xauusd/profiles/scalp/mt5_srv_123",
       root / "data/scopes/pure_mt5/xauusd/profiles/scalp/mt5_srv_123",
       root / "data/curves/pure_mt5/xauusd/mt5_srv_123/account_curve.csv",
       root / "analysis_journal_mode1/xauusd/mt5_srv_123"},
      {ScopePaths(root, "hybrid", "XAUUSD.m", "unbound", "high"),
       root / "log_hybrid/xauusd/profiles/high/unbound",
       root / "data/scopes/hybrid/xauusd/profiles/high/unbound",
       root / "data/curves/hybrid/xauusd/profiles/high/unbound/account_curve.csv",
       root / "analysis_journal_hybrid/xauusd/profiles/high/unbound"},
      {ScopePaths(root, "hybrid", "XAUUSDc", "a"),
       root / "log_hybrid/xauusd/a", root / "data/scopes/hybrid/xauusd/a",
       root / "data/curves/hybrid/xauusd/a/account_curve.csv", root / "analysis_journal_hybrid/xauusd/a"},
      // Exchange symbols are not folded; a trader profile never splits the curve.
      {ScopePaths(root, "exchange", "BTCUSDT.a", "exchange_main", "swing"),
       root / "log_exchange/btcusdt.a/profiles/swing/exchange_main",
       root / "data/scopes/exchange/btcusdt.a/profiles/swing/exchange_main",
       root / "data/curves/exchange/btcusdt.a/exchange_main/account_curve.csv",
       root / "analysis_journal_mode1/btcusdt.a/exchange_main"},
      {ScopePaths(root, "martingale_exchange", "BTCUSDT.a", "exchange_main"),
       root / "log_mode1/exchange/btcusdt/exchange_main",
       root / "data/scopes/martingale_exchange/btcusdt/exchange_main",
       root / "data/curves/martingale_exchange/btcusdt/exchange_main/account_curve.csv",
       root / "analysis_journal_mode1/exchange/btcusdt/exchange_main"},
      {ScopePaths(root, "martingale_ea", "XAUUSDc", "Mt5 Srv/1"),
       root / "log_mode1/ea/xauusd/mt5_srv_1", root / "data/scopes/martingale_ea/xauusd/mt5_srv_1",
       root / "data/curves/martingale_ea/xauusd/mt5_srv_1/account_curve.csv",
       root / "analysis_journal_mode1/ea/xauusd/mt5_srv_1"},
      {ScopePaths(root, "two_step", "XAUUSDc", "unbound"),
       root / "log_2step/xauusd/unbound", root / "data/scopes/two_step/xauusd/unbound",
       root / "data/curves/two_step/xauusd/unbound/account_curve.csv",
       root / "analysis_journal_2step/xauusd/unbound"},
      // A blank profile is still a profile; a long one is cut to 20 characters.
      {ScopePaths(root, "hybrid", "XAUUSDc", "a", "  "),
       root / "log_hybrid/xauusd/profiles/short/a", root / "data/scopes/hybrid/xauusd/profiles/short/a",
       root / "data/curves/hybrid/xauusd/profiles/medium/a/account_curve.csv",
       root / "analysis_journal_hybrid/xauusd/profiles/medium/a"},
      {ScopePaths(root, "pure_mt5", "XAUUSDc", "", "a very long profile name indeed"),
       root / "log_mode2/xauusd/profiles/a_very_lo_e67d71640a/unknown",
       root / "data/scopes/pure_mt5/xauusd/profiles/a_very_lo_e67d71640a/unknown",
       root / "data/curves/pure_mt5/xauusd/unknown/account_curve.csv",
       root / "analysis_journal_mode1/xauusd/unknown"},
  };
  for (const auto& c : cases) {
    // One set of checks serves all rows, so the trace tells which row failed.
    SCOPED_TRACE(c.scope.mode() + " " + c.scope.profile());
    EXPECT_EQ(c.scope.log_root(), c.log);
    EXPECT_EQ(c.scope.data_root(), c.data);
    EXPECT_EQ(c.scope.curve_path(), c.curve);
    EXPECT_EQ(c.scope.journal_root(), c.journal);
  }
  EXPECT_FALSE(fs::exists(root));
}

TEST(ScopePathsTest, ModeOutsideTheTable) {
  // An unknown mode is accepted at construction and fails only when a path that needs the table is
  // asked for. The journal falls back to its mode1 folder, and the curve path uses the mode's name
  // as it stands, so neither throws.
  const ScopePaths scope("/nonexistent/qm", "martingale_mt5", "XAUUSDc", "a");
  EXPECT_THROW(scope.log_root(), KeyError);
  EXPECT_THROW(scope.data_root(), KeyError);
  EXPECT_THROW(scope.ensure(), KeyError);
  EXPECT_EQ(scope.journal_root(), fs::path("/nonexistent/qm/analysis_journal_mode1/xauusd/a"));
  EXPECT_EQ(scope.curve_path(), fs::path("/nonexistent/qm/data/curves/martingale_mt5/xauusd/a/account_curve.csv"));
}

TEST(ScopePathsTest, ComparesByValue) {
  const ScopePaths a("/r", "pure_mt5", "XAUUSDc", "x", "short");
  EXPECT_EQ(a, ScopePaths("/r", "pure_mt5", "XAUUSDc", "x", "short"));
  // Leaving the profile out is not the same as naming short.
  EXPECT_NE(a, ScopePaths("/r", "pure_mt5", "XAUUSDc", "x"));
  // The symbol is compared as it was given, so these two differ although both have the key xauusd
  // and therefore the same folders.
  EXPECT_NE(a, ScopePaths("/r", "pure_mt5", "XAUUSD", "x", "short"));
  EXPECT_LT(ScopePaths("/r", "hybrid", "XAUUSDc", "x"), a);
  EXPECT_EQ(a.symbol(), "XAUUSDc");
  EXPECT_EQ(a.symbol_key(), "xauusd");
}

TEST(ScopePathsTest, EnsureCreatesLogAndDataFolders) {
  TempDir dir;
  const ScopePaths scope(dir.path(), "hybrid", "XAUUSDc", "mt5_srv_1", "medium");
  scope.ensure();
  scope.ensure();  // existing folders are fine
  EXPECT_TRUE(fs::is_directory(scope.log_root()));
  EXPECT_TRUE(fs::is_directory(scope.data_root()));
  // Only the log and data folders are made; the curve and journal folders are still absent after
  // ensure.
  EXPECT_FALSE(fs::exists(scope.curve_path().parent_path()));
  EXPECT_FALSE(fs::exists(scope.journal_root()));

  // A file where a folder must go.
  write_file(dir / "log_exchange", "x");
  const ScopePaths blocked(dir.path(), "exchange", "BTCUSDT", "exchange_a");
  EXPECT_THROW(blocked.ensure(), OSError);
}

TEST(ScopeLegacy, ClaimOwnsGroupForOneIdentity) {
  TempDir dir;
  const fs::path marker = dir / "data/scope_migrations/martingale.json";
  // The group name is lower-cased in the file name, so differently cased spellings share one
  // claim.
  EXPECT_EQ(legacy_claim_marker_path(dir.path(), "Martingale"), marker);

  EXPECT_TRUE(claim_legacy_scope(dir.path(), "martingale", "martingale_ai|xauusd|mt5_a"));
  // The exact bytes matter here: two-space indent and no final newline.
  EXPECT_EQ(read_file(marker), "{\n  \"scope_identity\": \"martingale_ai|xauusd|mt5_a\"\n}");
  EXPECT_FALSE(fs::exists(dir / "data/scope_migrations/martingale.json.tmp"));
  // A second identity is refused; the owner keeps its claim across restarts.
  EXPECT_FALSE(claim_legacy_scope(dir.path(), "martingale", "martingale_ai|xauusd|mt5_b"));
  EXPECT_TRUE(claim_legacy_scope(dir.path(), "martingale", "martingale_ai|xauusd|mt5_a"));
  // Groups are independent.
  EXPECT_TRUE(claim_legacy_scope(dir.path(), "pure_mt5", "mt5_b"));

  // Content that is not a JSON object counts as no claim and is taken over. Any object is
  // respected as a claim, so even an empty one refuses the caller because its identity does not
  // match.
  struct Case {
    std::string content;
    bool result;
    bool rewritten;  // the caller became the owner
  } cases[] = {
      {"not json", true, true},
      {"[\"x\"]", true, true},
      {"\"mt5_c\"", true, true},
      {"{}", false, false},
      {"{\"scope_identity\": \"other\"}", false, false},
      {"\xEF\xBB\xBF{\"scope_identity\": \"mt5_c\"}", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(marker, c.content);
    EXPECT_EQ(claim_legacy_scope(dir.path(), "martingale", "mt5_c"), c.result);
    // A kept marker is compared byte for byte, so the row with a byte order mark also shows that a
    // valid claim is read without being rewritten.
    if (c.rewritten) EXPECT_EQ(read_json_object(marker)["scope_identity"], "mt5_c");
    else EXPECT_EQ(read_file(marker), c.content);
  }
}

TEST(ScopeLegacy, ClaimWriteFailureReachesCaller) {
  TempDir dir;
  // A plain file named data keeps the marker folder from being created. The caller must get an
  // error, because a false result would look like a claim held by another scope.
  write_file(dir / "data", "not a folder");
  EXPECT_THROW(claim_legacy_scope(dir.path(), "martingale", "x"), OSError);
}

TEST(ScopeLegacy, CopyFileOnceNeverOverwrites) {
  TempDir dir;
  write_file(dir / "old/runtime_state.json", "old");
  // Two days back, so that a copy stamped with the current time could not pass the comparison
  // below.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(dir / "old/runtime_state.json", when);

  const fs::path target = dir / "scope/a/b/runtime_state.json";
  copy_legacy_file_once(dir / "old/runtime_state.json", target);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(fs::last_write_time(target), when);
  EXPECT_FALSE(fs::exists(dir / "scope/a/b/runtime_state.json.migrating"));

  // Once the target exists its content belongs to the new scope, and a repeated call must leave it
  // alone even though it differs from the source.
  write_file(target, "new");
  copy_legacy_file_once(dir / "old/runtime_state.json", target);
  EXPECT_EQ(read_file(target), "new");

  // Missing sources and folders are ignored.
  copy_legacy_file_once(dir / "old/missing.json", dir / "scope/missing.json");
  // A folder as source is skipped too; copying folders is the job of the tree variant.
  copy_legacy_file_once(dir / "old", dir / "scope/old_copy");
  EXPECT_FALSE(fs::exists(dir / "scope/missing.json"));
  EXPECT_FALSE(fs::exists(dir / "scope/old_copy"));
}

TEST(ScopeLegacy, FailedCopyLeavesNoTarget) {
  TempDir dir;
  write_file(dir / "old/history.json", "data");
  // The temporary sibling cannot be written: a non-empty folder stands in its place.
  write_file(dir / "scope/history.json.migrating/keep", "x");
  EXPECT_THROW(copy_legacy_file_once(dir / "old/history.json", dir / "scope/history.json"), OSError);
  // A half-made target would be taken for a finished copy by the next call, which skips targets
  // that exist.
  EXPECT_FALSE(fs::exists(dir / "scope/history.json"));

  write_file(dir / "tree/history.json", "data");
  // The tree copy meets the same obstacle at the same temporary name and must report it, not pass
  // over the file.
  EXPECT_THROW(copy_legacy_tree_once(dir / "tree", dir / "scope"), OSError);
  EXPECT_FALSE(fs::exists(dir / "scope/history.json"));
}

TEST(ScopeLegacy, CopyTreeOnce) {
  TempDir dir;
  const fs::path source = dir / "log_mode1";
  write_file(source / "ai1/2024.json", "one");
  write_file(source / "ai2/deep/x.json", "two");
  write_file(source / "top.json", "top");
  // The target lies inside the source and already holds one of the files.
  const fs::path target = source / "ai_pending/xauusd/mt5_a";
  write_file(target / "top.json", "mine");
  fs::create_symlink(dir / "nowhere", source / "dangling.json");

  copy_legacy_tree_once(source, target);
  EXPECT_EQ(read_file(target / "ai1/2024.json"), "one");
  EXPECT_EQ(read_file(target / "ai2/deep/x.json"), "two");
  EXPECT_EQ(read_file(target / "top.json"), "mine");
  // This folder would appear if the target had been copied into itself.
  EXPECT_FALSE(fs::exists(target / "ai_pending"));
  // The link itself is examined, because a plain existence check follows it and would report a
  // copied dangling link as missing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "dangling.json")));

  // A second run copies only what is still missing.
  write_file(source / "ai1/2025.json", "later");
  write_file(target / "ai1/2024.json", "changed");
  copy_legacy_tree_once(source, target);
  EXPECT_EQ(read_file(target / "ai1/2024.json"), "changed");
  EXPECT_EQ(read_file(target / "ai1/2025.json"), "later");
  // Walks source and target alike, so a temporary sibling left anywhere by either run is found.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().string().find(".migrating"), std::string::npos) << entry.path();
  }

  copy_legacy_tree_once(dir / "missing", dir / "never");
  EXPECT_FALSE(fs::exists(dir / "never"));
}

TEST(ScopeLegacy, CopyRootFilesOnce) {
  TempDir dir;
  write_file(dir / "data/daily_balance_history.json", "a");
  write_file(dir / "data/mode1_ai3_topic_memory.json", "b");
  write_file(dir / "data/scopes/x/y.json", "nested");
  const fs::path target = dir / "data/scopes/martingale_ai/xauusd/mt5_a";
  write_file(target / "mode1_ai3_topic_memory.json", "kept");

  // Only files directly in the data folder are copied. The scopes folder, which also holds the
  // target, is neither descended into nor flattened.
  copy_legacy_root_files_once(dir / "data", target);
  EXPECT_EQ(read_file(target / "daily_balance_history.json"), "a");
  EXPECT_EQ(read_file(target / "mode1_ai3_topic_memory.json"), "kept");
  EXPECT_FALSE(fs::exists(target / "scopes"));
  EXPECT_FALSE(fs::exists(target / "y.json"));

  copy_legacy_root_files_once(dir / "missing", dir / "never");
  EXPECT_FALSE(fs::exists(dir / "never"));
}

TEST(ScopeRememberedAccount, WritesOnceAndReadsBack) {
  TempDir dir;
  FakeClock clock;
  const fs::path file = dir / "data/last_mt5_account.json";

  // The login is blank once trimmed, so there is nothing worth remembering and no file is made.
  remember_mt5_account(dir.path(), account("  ", "Srv"), clock);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(remembered_mt5_account(dir.path()), std::nullopt);

  remember_mt5_account(dir.path(), account(" 123 ", "Srv-1"), clock);
  EXPECT_EQ(read_file(file), "{\n  \"login\": \"123\",\n  \"server\": \"Srv-1\"\n}");
  auto remembered = remembered_mt5_account(dir.path());
  ASSERT_TRUE(remembered.has_value());
  // The file stores just login and server; the online flag is set while reading.
  EXPECT_TRUE(remembered->online);
  EXPECT_EQ(remembered->login, "123");
  EXPECT_EQ(remembered->server, "Srv-1");

  // The same pair is not written again.
  write_file(file, R"({"login":"123","server":"Srv-1"})");
  remember_mt5_account(dir.path(), account("123", "Srv-1"), clock);
  // The compact layout differs from what a write produces, so unchanged bytes prove that no write
  // took place.
  EXPECT_EQ(read_file(file), R"({"login":"123","server":"Srv-1"})");

  // A new server alone is enough to write again, and the clock has not moved: a successful write
  // starts no pause.
  remember_mt5_account(dir.path(), account("123", "Srv-2"), clock);
  EXPECT_EQ(remembered_mt5_account(dir.path())->server, "Srv-2");
  EXPECT_EQ(count_prefixed(dir / "data", "."), 0);
}

TEST(ScopeRememberedAccount, PausesThirtySecondsAfterAFailure) {
  TempDir dir;
  TempDir other;
  FakeClock clock;
  const fs::path file = dir / "data/last_mt5_account.json";
  // A folder in the file's place makes every write fail, for root as well.
  fs::create_directories(file / "busy");

  remember_mt5_account(dir.path(), account("1", "S"), clock);  // never throws
  // The failed attempt must neither remove the folder in its way nor leave a dot-prefixed
  // temporary file beside it.
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_EQ(count_prefixed(dir / "data", "."), 0);

  fs::remove_all(file);
  // The obstacle is gone by now, so only the pause can explain why no file appears.
  clock.advance(std::chrono::seconds(29));
  remember_mt5_account(dir.path(), account("1", "S"), clock);
  EXPECT_FALSE(fs::exists(file));
  // The pause belongs to that file only.
  remember_mt5_account(other.path(), account("1", "S"), clock);
  EXPECT_TRUE(fs::exists(other / "data/last_mt5_account.json"));

  // This makes 31 seconds since the failure. The call skipped at 29 seconds must not have
  // restarted the pause, or this attempt would be skipped as well.
  clock.advance(std::chrono::seconds(2));
  remember_mt5_account(dir.path(), account("1", "S"), clock);
  EXPECT_EQ(remembered_mt5_account(dir.path())->login, "1");
  // Success clears the pause.
  remember_mt5_account(dir.path(), account("2", "S"), clock);
  EXPECT_EQ(remembered_mt5_account(dir.path())->login, "2");
}

// Login and server must both be present, and a blank or null login makes the file unusable. A
// numeric login is accepted and read as text, and a leading byte order mark is tolerated.
TEST(ScopeRememberedAccount, UnusableFilesReadAsNothing) {
  TempDir dir;
  const fs::path file = dir / "data/last_mt5_account.json";
  struct Case {
    std::string content;
    std::optional<std::string> login;
  } cases[] = {
      {"not json", std::nullopt},
      {"[\"1\", \"S\"]", std::nullopt},
      {R"({"login": "7"})", std::nullopt},
      {R"({"login": " ", "server": "S"})", std::nullopt},
      {R"({"login": null, "server": "S"})", std::nullopt},
      {R"({"login": 123, "server": "S"})", "123"},
      {"\xEF\xBB\xBF{\"login\": \" 7 \", \"server\": \"S\"}", "7"},
  };
  for (const auto& c : cases) {
    write_file(file, c.content);
    auto account = remembered_mt5_account(dir.path());
    // Reduces the account to its login, so that nothing remembered and a wrong login show up in
    // the same comparison.
    EXPECT_EQ(account ? std::optional<std::string>(account->login) : std::nullopt, c.login) << c.content;
  }
}

}  // namespace
}  // namespace brightloom

#pragma once
// An exchange trader on a temporary data folder with a sealed test account on one of the two fake
// venues (Binance USD-M "BTCUSDT" or OKX "BTC-USDT-SWAP"), a scripted AI client and a fake clock.
// The engine's pauses and the executor's close waits move that clock; the loop thread is not
// started unless a test asks for it, so tests drive single passes with run_pass(). Trader mode on
// the exchange venue is the active mode and time constraints are off unless a test changes them.

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brightloom/exchange/exchange_accounts.h"
#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/runtime/config.h"
#include "support/fake_ai_client.h"
#include "support/fake_binance_futures.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/fake_okx_swap.h"
#include "support/temp_dir.h"

namespace brightloom::testing {

struct ExchangeEngineFixture {
  // `exchange`: "binance" or "okx".
  explicit ExchangeEngineFixture(std::string exchange = "binance");
  ~ExchangeEngineFixture();

  // Builds the engine and binds it (start()); `start_loop` also starts its thread. The scripted
  // AI answers unless `options.ai` brings a client of the test's own.
  ExchangeEngine& make(ExchangeEngineOptions options = {}, bool start_loop = false) {
    return make_as<ExchangeEngine>(std::move(options), start_loop);
  }
  // The same for a test's own engine class (constructed like ExchangeEngine).
  template <class Engine>
  Engine& make_as(ExchangeEngineOptions options = {}, bool start_loop = false) {
    drop();
    auto engine = std::make_unique<Engine>(root_, config, logger, *store, prepared(std::move(options), start_loop));
    Engine& out = *engine;
    engine_ = std::move(engine);
    engine_->start();
    return out;
  }
  ExchangeEngine& engine() { return *engine_; }
  // Drops the engine (its thread joined) so a test can build the next one on the same folders.
  void drop();

  // Called before make(..., true): that engine's loop thread stands after each pass (its pause
  // still moves the clock) until the test lets it go on, so its pace no longer follows the machine.
  void hold_loop();
  // Lets the held loop run `count` more passes and waits (real time, bounded) until it stands
  // again; 0 waits for the pass under way. False when it did not stand again in time.
  bool run_passes(std::size_t count, double seconds = 20.0);
  // The loop runs freely from now on (drop() does this before it stops the engine).
  void free_loop();

  bool okx() const { return exchange == "okx"; }
  const std::filesystem::path& root() const { return root_; }
  double now() const { return epoch_seconds(clock.now()); }
  // Moves the clock and both venues' server clocks (the engine's pauses use this too).
  void advance(double seconds);
  void set_time(Moment moment);
  // "active_mode" of active_mode.json.
  void set_active_mode(const std::string& mode);

  // The venue's net position of the symbol: amount in base units (Binance) or contracts (OKX).
  void set_position(const std::string& amount, const std::string& entry_price, const std::string& mark = "100");
  void set_mark(const std::string& price);
  // A resting limit order of the user (not the program's own client id).
  void add_user_limit(const std::string& side, const std::string& price, const std::string& quantity);
  // The program's own stop and reduce-only take-profit around `entry` for the current position.
  void add_own_protection(const std::string& stop, const std::string& take);
  // A user's stop-market and reduce-only limit that would protect the position if they counted.
  void add_user_protection(const std::string& stop, const std::string& take);
  // Bars on every frame of both venues for the symbol, ending at the clock's time: a zigzag of
  // +-`swing` around `price` (so volatility is not zero), climbing `drift` a bar towards it, the
  // book at price -+ 0.1 and a wallet of `balance` USDT on Binance (the OKX fake always holds 1000).
  // A drift above the swing leaves the price above every earlier high.
  void set_ranging_market(double price = 100.0, double swing = 0.6, const std::string& balance = "1000",
                          double drift = 0.0);
  // Requests that change orders or positions at the venue (place, cancel, amend, close).
  std::size_t order_changes() const;
  // The records of `role` in the bound scope's log folder, by file name.
  std::vector<Json> records(const std::string& role) const;
  std::vector<std::string> events() const;  // "event" of each orders record, in name order
  // Opens a lifecycle record for a planned side so the engine has a trade of its own.
  void begin_trade(const std::string& side = "LONG", double decision_price = 100.0);
  // An own entry of the engine's that fills at once at the venue: recorded in its ledger as sent
  // (like an order of its executor), then filled at `price` for `quantity` (Binance base units,
  // OKX contracts) on `side` ("LONG"/"SHORT"), without protection of its own. Returns its client id.
  std::string own_fill(const std::string& side, const std::string& quantity, const std::string& price = "100");

  ScopedNoProxy no_proxy;
  TempDir temp;
  std::unique_ptr<ScopedEnv> xdg;
  std::string exchange;
  std::string symbol;
  FakeClock clock{1700000000.0};
  FakeBinanceFutures binance{1};
  FakeOkxSwap okx_venue{1};
  RateLimitTable limits;
  LoggerPtr logger;  // the engine's logger; null: its default
  std::shared_ptr<ScriptedAiClient> ai = std::make_shared<ScriptedAiClient>();
  // Answers the AI3 reviews only; unscripted, a review fails and writes nothing.
  std::shared_ptr<ScriptedAiClient> ai3 = std::make_shared<ScriptedAiClient>();
  std::filesystem::path root_;
  Config config;
  std::unique_ptr<ExchangeAccountStore> store;
  std::string account_id;
  // Every pause the engine asked for, in order.
  std::vector<double> pauses() const;
  // The engine's closed trades as archived (in file-name order) and whether a trade is active.
  std::vector<Json> archived_trades();
  bool trade_active();

 private:
  ExchangeEngineOptions prepared(ExchangeEngineOptions options, bool start_loop);

  mutable std::mutex mutex_;
  std::vector<double> pauses_;
  // The held loop's gate: passes it finished and passes it may finish; free when not held.
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool hold_next_ = false;  // the next make(..., true) holds its loop
  bool held_ = false;
  std::size_t finished_passes_ = 0;
  std::size_t allowed_passes_ = 0;
  std::unique_ptr<ExchangeEngine> engine_;
};

// An AI2 answer for a market at 2000.5: LONG LIMIT at 1998.5 with a deeper layer at 1996.5, stop
// 1992.5, target 2010.5, 30 minutes, with its expected path and cancel band.
Json layered_long_plan();

}  // namespace brightloom::testing

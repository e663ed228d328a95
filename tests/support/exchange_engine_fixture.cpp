/*
 * Runs an exchange trading engine against fake Binance and OKX venues, on a temporary data folder,
 * with a fake clock and scripted AI answers. The constructor saves credentials and settings, and
 * prepared() then points the engine options at the fakes, so settings and market data belong
 * before the engine is built. When the engine pauses, the injected sleeper moves the clock and
 * both venue clocks, and can park the loop at a gate until a test releases more passes. The
 * remaining helpers script venue state, or read back requests, log records and the trade journal.
 */
#include "support/exchange_engine_fixture.h"

#include <algorithm>
#include <set>

#include "brightloom/base/json_file.h"
#include "brightloom/pure_ai/ai_client.h"
#include "brightloom/runtime/config_keys.h"
#include "support/fake_binance_public.h"

namespace brightloom::testing {

namespace fs = std::filesystem;

namespace {

// The folder is created before the variable names it, so code that looks up XDG_CONFIG_HOME finds
// an existing directory under the test's own temporary path.
std::unique_ptr<ScopedEnv> config_home(const fs::path& folder) {
  fs::create_directories(folder);
  return std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", folder.c_str());
}

// AI3 prompts go to their own script, so a review thread never takes an answer queued for the
// loop's roles.
class ReviewRouter final : public AiClient {
 public:
  // Both scripts are shared with the fixture, so a test can go on queueing answers after the
  // engine's client has been built.
  ReviewRouter(std::shared_ptr<ScriptedAiClient> main, std::shared_ptr<ScriptedAiClient> reviews)
      : main_(std::move(main)), reviews_(std::move(reviews)) {}
  Json request_json(const ProviderRecord& record, std::string_view prompt, const Json& content,
                    const AiRequestOptions& options) override {
    // The role is guessed from the prompt text alone. Only "ai3" goes to the reviews script, and
    // any other result falls through to the main one.
    ScriptedAiClient& target = pure_ai::guess_trader_role(prompt) == "ai3" ? *reviews_ : *main_;
    return target.request_json(record, prompt, content, options);
  }

 private:
  std::shared_ptr<ScriptedAiClient> main_;
  std::shared_ptr<ScriptedAiClient> reviews_;
};

}  // namespace

// `venue` is moved into `exchange`, so everything after that reads the member. `symbol` is derived
// from `exchange`, which therefore has to be declared before it in the class. A venue other than
// "okx" gets the Binance symbol.
ExchangeEngineFixture::ExchangeEngineFixture(std::string venue)
    : xdg(config_home(temp.path() / "xdg")),
      exchange(std::move(venue)),
      symbol(exchange == "okx" ? "BTC-USDT-SWAP" : "BTCUSDT"),
      root_(temp.path() / "root"),
      config(Config::defaults(temp.path() / "root")) {
  fs::create_directories(root_ / "data");
  store = std::make_unique<ExchangeAccountStore>(root_);
  if (okx()) {
    account_id = store->save("okx", "okx test",
                             Json{{"api_key", FakeOkxSwap::kApiKey},
                                  {"api_secret", FakeOkxSwap::kSecret},
                                  {"passphrase", FakeOkxSwap::kPassphrase},
                                  {"api_region", "global"}});
  } else {
    account_id = store->save("binance", "binance test",
                             Json{{"api_key", FakeBinanceFutures::kApiKey}, {"api_secret", FakeBinanceFutures::kSecret}});
  }
  // The settings refer to the account by the id that save() returned, so the account must be
  // stored before this block.
  config.set(keys::pure_ai_venue, "exchange");
  config.set(keys::pure_ai_exchange_account_id, account_id);
  config.set(keys::pure_ai_exchange_symbol, symbol);
  config.set(keys::time_constraints_enabled, false);
  set_active_mode("pure_ai");
  // Both fakes get the same starting quote around 100 whichever venue is under test: bid 99.9, ask
  // 100.1.
  binance.set_book("BTCUSDT", "99.9", "100.1");
  binance.set_mark_price("BTCUSDT", "100");
  okx_venue.set_ticker("BTC-USDT-SWAP", "100", "99.9", "100.1");
}

ExchangeEngineFixture::~ExchangeEngineFixture() { drop(); }

// Ends the engine while the fixture's clock, gate and fakes still exist, because the sleepers
// given to it capture `this`. It can be called repeatedly: without an engine only the gate is
// opened.
void ExchangeEngineFixture::drop() {
  free_loop();  // a held loop would never see the stop
  if (engine_) engine_->stop();
  engine_.reset();
}

// Arms the gate for the next prepared() call that starts a loop. A loop that is already running is
// not affected.
void ExchangeEngineFixture::hold_loop() {
  std::lock_guard lock(gate_mutex_);
  hold_next_ = true;
}

// Lets a held loop run `count` more passes and waits until it is parked again. Starting parked
// with finished 1 and allowed 0, run_passes(2) raises allowed to 2. The loop goes on at finished 1
// and 2 and parks at 3, which ends the wait here. It returns false on a timeout, but the added
// allowance stays in force. If the loop is not held it returns true at once.
bool ExchangeEngineFixture::run_passes(std::size_t count, double seconds) {
  std::unique_lock lock(gate_mutex_);
  allowed_passes_ += count;
  gate_.notify_all();
  // The first pass runs unasked when the loop starts, so the loop stands after allowed + 1.
  return gate_.wait_for(lock, std::chrono::duration<double>(seconds),
                        [this] { return !held_ || finished_passes_ > allowed_passes_; });
}

// Clearing `held_` satisfies both wait conditions, so a parked loop and a waiting run_passes() are
// released together.
void ExchangeEngineFixture::free_loop() {
  std::lock_guard lock(gate_mutex_);
  held_ = false;
  gate_.notify_all();
}

// Completes the options for one engine start. A sleeper or AI client set by the caller is kept,
// while the clock, start flag, calendar address and venue connections are overwritten. A caller's
// own sleeper bypasses pause recording, clock movement and pass counting, so it does not combine
// with hold_loop() and run_passes().
ExchangeEngineOptions ExchangeEngineFixture::prepared(ExchangeEngineOptions options, bool start_loop) {
  options.clock = &clock;
  options.do_not_start = !start_loop;
  {
    std::lock_guard lock(gate_mutex_);
    // The gate state is reset before the engine exists, so its first pass counts from zero. The
    // armed flag is used up here even when no loop is started.
    held_ = start_loop && hold_next_;
    hold_next_ = false;
    finished_passes_ = 0;
    allowed_passes_ = 0;
  }
  if (!options.sleeper) {
    // A pass is counted when the loop asks to pause. The clock moves before the gate is reached,
    // so once run_passes() returns, time already includes the last pause. The two mutexes are
    // taken one after the other and never nested, which leaves pauses() usable while the loop is
    // parked.
    options.sleeper = [this](double seconds) {
      {
        std::lock_guard lock(mutex_);
        pauses_.push_back(seconds);
      }
      advance(seconds);
      std::unique_lock lock(gate_mutex_);
      if (!held_) return;
      ++finished_passes_;
      gate_.notify_all();
      gate_.wait(lock, [this] { return !held_ || finished_passes_ <= allowed_passes_; });
    };
  }
  // Executor waits move the clock too, but they are neither recorded in pauses() nor counted as
  // passes.
  options.executor_sleeper = [this](double seconds) { advance(seconds); };
  if (!options.ai) {
    // The provider settings are read at this moment, so a test has to change them before calling
    // prepared().
    options.ai = std::make_shared<pure_ai::AiClient>(config.get(keys::provider_config),
                                                     std::make_shared<ReviewRouter>(ai, ai3), root_);
  }
  // A loopback address keeps calendar requests on this machine.
  options.calendar_base_url = "http://127.0.0.1:1";
  options.binance.base_urls = binance.base_urls();
  options.binance.clock = &clock;
  options.binance.rate_limits = &limits;
  // Waits inside the venue clients return at once and leave the fake time unchanged, unlike the
  // engine's and the executor's waits.
  options.binance.sleeper = [](double) {};
  options.okx.region_bases = {{"global", okx_venue.base_urls()}};
  options.okx.clock = &clock;
  options.okx.rate_limits = &limits;
  options.okx.sleeper = [](double) {};
  return options;
}

// Both venue clocks are set from the fake clock after it has moved, so engine and venues agree on
// the time. Moving the clock directly would leave the venues behind.
void ExchangeEngineFixture::advance(double seconds) {
  clock.advance(std::chrono::duration<double>(seconds));
  binance.set_server_time_ms(epoch_millis(clock.now()));
  okx_venue.set_server_time_ms(epoch_millis(clock.now()));
}

void ExchangeEngineFixture::set_time(Moment moment) {
  clock.set_wall(moment);
  // Advancing by zero leaves the clock alone and only passes the new time on to the venues.
  advance(0);
}

std::vector<double> ExchangeEngineFixture::pauses() const {
  std::lock_guard lock(mutex_);
  return pauses_;
}

void ExchangeEngineFixture::set_active_mode(const std::string& mode) {
  write_json_atomic(root_ / "data" / "active_mode.json", Json{{"active_mode", mode}});
}

// An amount of "0" means flat. On OKX it is sent without a side or entry price, and any other
// amount is set as a "net" position. The mark is updated for both venues either way.
void ExchangeEngineFixture::set_position(const std::string& amount, const std::string& entry_price,
                                         const std::string& mark) {
  if (okx()) {
    if (amount == "0") {
      okx_venue.set_position(symbol, "0");
    } else {
      okx_venue.set_position(symbol, amount, "net", entry_price);
    }
  } else {
    binance.set_position(symbol, amount, entry_price);
  }
  set_mark(mark);
}

// On OKX the last price, bid and ask all become `price`, so the spread is zero. On Binance only
// the mark price moves and the order book keeps its earlier quotes.
void ExchangeEngineFixture::set_mark(const std::string& price) {
  binance.set_mark_price("BTCUSDT", price);
  okx_venue.set_ticker("BTC-USDT-SWAP", price, price, price);
}

void ExchangeEngineFixture::add_user_limit(const std::string& side, const std::string& price, const std::string& quantity) {
  if (okx()) {
    // The OKX fake is given the side in lower case, while Binance receives it as the caller wrote
    // it.
    okx_venue.add_user_order(symbol, loose::lower(side), price, quantity);
  } else {
    binance.add_user_order(symbol, side, price, quantity);
  }
}

// Protection of a long position, since every order sells. The client ids start with "qm", like
// those of own_fill(), which tells them apart from the ids in add_user_protection(). OKX holds
// stop and take in one "oco" order, whereas Binance needs a stop order plus a separate reduce-only
// limit.
void ExchangeEngineFixture::add_own_protection(const std::string& stop, const std::string& take) {
  if (okx()) {
    okx_venue.add_algo_order(Json{{"instId", symbol}, {"algoClOrdId", "qmownprotect1"}, {"side", "sell"},
                                  {"ordType", "oco"}, {"sz", "1"}, {"slTriggerPx", stop}, {"tpTriggerPx", take},
                                  {"posSide", "net"}, {"state", "live"}});
  } else {
    // With `closePosition` the stop covers the whole position, so its own quantity is "0".
    binance.add_algo_order(Json{{"clientAlgoId", "qmsownstop1"}, {"orderType", "STOP_MARKET"}, {"side", "SELL"},
                                {"triggerPrice", stop}, {"quantity", "0"}, {"closePosition", true}});
    binance.add_order(Json{{"clientOrderId", "qmtowntake1"}, {"type", "LIMIT"}, {"side", "SELL"}, {"price", take},
                           {"origQty", "1"}, {"reduceOnly", true}});
  }
}

// The same long protection under ids without the "qm" prefix. The Binance stop here has a fixed
// quantity of 1 instead of closing the whole position.
void ExchangeEngineFixture::add_user_protection(const std::string& stop, const std::string& take) {
  if (okx()) {
    okx_venue.add_algo_order(Json{{"instId", symbol}, {"algoClOrdId", "webuserprotect"}, {"side", "sell"},
                                  {"ordType", "oco"}, {"sz", "1"}, {"slTriggerPx", stop}, {"tpTriggerPx", take},
                                  {"posSide", "net"}, {"state", "live"}});
  } else {
    binance.add_algo_order(Json{{"clientAlgoId", "web_stop"}, {"orderType", "STOP_MARKET"}, {"side", "SELL"},
                                {"triggerPrice", stop}, {"quantity", "1"}});
    binance.add_order(Json{{"clientOrderId", "web_take"}, {"type", "LIMIT"}, {"side", "SELL"}, {"price", take},
                           {"origQty", "1"}, {"reduceOnly", true}});
  }
}

// Counts requests by HTTP method, whatever their path. OKX cancels and amends through POST, so
// that method is enough there, while Binance also uses DELETE and PUT. The count runs over all
// recorded requests, so compare values from before and after a step.
std::size_t ExchangeEngineFixture::order_changes() const {
  std::size_t count = 0;
  if (okx()) {
    for (const FakeOkxRequest& call : okx_venue.requests()) {
      if (call.request.method == "POST") ++count;
    }
  } else {
    for (const FakeVenueRequest& call : binance.requests()) {
      if (call.request.method == "POST" || call.request.method == "DELETE" || call.request.method == "PUT") ++count;
    }
  }
  return count;
}

// Returns the parsed .txt records of one role's log folder, ordered by path because directory
// iteration has no defined order. Without an engine or an account log the result is empty, and
// files that cannot be parsed are skipped.
std::vector<Json> ExchangeEngineFixture::records(const std::string& role) const {
  std::vector<Json> out;
  const auto log = engine_ ? engine_->account_log() : std::nullopt;
  if (!log) return out;
  std::set<fs::path> files;
  std::error_code error;
  // The error_code overloads keep a missing folder from throwing: the error is set and the loop
  // body never runs.
  for (fs::directory_iterator it(*log / role, error), end; !error && it != end; it.increment(error)) {
    if (it->path().extension() == ".txt") files.insert(it->path());
  }
  for (const fs::path& file : files) {
    if (auto record = try_read_json(file)) out.push_back(*record);
  }
  return out;
}

std::vector<std::string> ExchangeEngineFixture::events() const {
  std::vector<std::string> out;
  for (const Json& record : records("orders")) out.push_back(loose::text(loose::member(record, "event")));
  return out;
}

// Opens a journal entry without going through the AI or the order path, and needs a running engine
// object. A LONG at 100 gets stop 95 and target 110. Any other side is treated as a short, with
// stop 105 and target 90.
void ExchangeEngineFixture::begin_trade(const std::string& side, double decision_price) {
  engine_->with_lifecycle([&](TradeLifecycleJournal& journal) {
    TradeDecision decision;
    decision.venue = exchange;
    decision.symbol = symbol;
    decision.profile = "short";
    decision.decision_price = decision_price;
    decision.planned_side = side;
    decision.entry_type = "LIMIT";
    decision.requested_entry = decision_price;
    decision.stop_loss = side == "LONG" ? decision_price - 5 : decision_price + 5;
    decision.take_profit = side == "LONG" ? decision_price + 10 : decision_price - 10;
    journal.begin(decision);
  });
}

// Plays one entry order of the engine's own from announcement to complete fill, and returns its
// client id. The order of steps matters: the engine hears of the order first, the venue then fills
// it, and the engine finally receives a row that matches the venue's state.
std::string ExchangeEngineFixture::own_fill(const std::string& side, const std::string& quantity,
                                            const std::string& price) {
  // The counter is shared by all fixtures in the process, so client ids do not repeat between
  // them.
  static int counter = 0;
  const std::string client = "qmtestfill" + std::to_string(++counter);
  protection::LedgerOrder order;
  order.client_id = client;
  order.side = side;
  order.role = protection::LedgerOrder::Role::entry;
  order.ordered = decimal::parse(quantity);
  order.purpose = "fill";
  engine_->_before_send(order);
  const std::string venue_side = side == "LONG" ? "BUY" : "SELL";
  std::string id;
  Json row;
  if (okx()) {
    id = okx_venue.add_user_order(symbol, loose::lower(venue_side), price, quantity, client);
    okx_venue.fill_order(id);
    row = Json{{"ordId", id}, {"clOrdId", client}, {"state", "filled"}, {"accFillSz", quantity}};
  } else {
    // The order is added with nothing executed and filled in a separate step. Binance fills it by
    // client id, OKX by the order id it returned.
    id = std::to_string(binance.add_order(Json{{"clientOrderId", client},
                                               {"type", "LIMIT"},
                                               {"side", venue_side},
                                               {"price", price},
                                               {"origQty", quantity},
                                               {"executedQty", "0"},
                                               {"timeInForce", "GTC"},
                                               {"reduceOnly", false}}));
    binance.fill_order(client);
    row = Json{{"orderId", id}, {"clientOrderId", client}, {"status", "FILLED"}, {"executedQty", quantity}};
  }
  engine_->_after_send(client, id, &row, false);
  return client;
}

// Gives both venues 240 bars in each of six timeframes, then quotes 0.1 either side of `price`. A
// positive `drift` puts older bars lower, making a rising market. With price 100, swing 2 and no
// drift, the bar before the newest has centre 101, open 100.5, close 101.5, high 102.5 and low
// 99.5.
void ExchangeEngineFixture::set_ranging_market(double price, double swing, const std::string& balance, double drift) {
  const auto now_seconds = static_cast<std::int64_t>(now());
  const std::pair<const char*, const char*> frames[] = {{"1m", "1m"}, {"5m", "5m"}, {"15m", "15m"},
                                                        {"1h", "1H"}, {"4h", "4H"}, {"1d", "1D"}};
  const std::int64_t steps[] = {60, 300, 900, 3600, 14400, 86400};
  for (std::size_t f = 0; f < 6; ++f) {
    const std::int64_t step = steps[f];
    // Integer division rounds down to the open of the bar still forming: at 1000 seconds with a
    // step of 300 it gives 900.
    const std::int64_t last_open = now_seconds / step * step;
    const int count = 240;
    Json binance_rows = Json::array();
    Json okx_rows = Json::array();
    for (int i = count - 1; i >= 0; --i) {
      const double centre = price - drift * i + ((i % 4) < 2 ? swing / 2 : -swing / 2);
      const double open = centre - swing / 4;
      // The newest bar closes exactly at `price`, so the candles agree with the quotes set below.
      const double close = i == 0 ? price : centre + swing / 4;
      const double high = std::max(open, close) + swing / 2;
      const double low = std::min(open, close) - swing / 2;
      const std::int64_t open_time = last_open - i * step;
      binance_rows.push_back(binance_kline(open_time, step, 10.0, (i % 3) == 0 ? 7.0 : 3.0, open, high, low, close));
      // The loop runs from the oldest bar to the newest. Appending gives Binance its oldest-first
      // order, and inserting at the front gives OKX its newest-first order. The last OKX field is
      // "0" for the forming bar and "1" for closed ones.
      okx_rows.insert(okx_rows.begin(),
                      Json::array({std::to_string(open_time * 1000), loose::number_text(open), loose::number_text(high),
                                   loose::number_text(low), loose::number_text(close), "10", "0.1",
                                   loose::number_text(10 * close), i == 0 ? "0" : "1"}));
    }
    binance.set_klines("BTCUSDT", frames[f].first, binance_rows);
    okx_venue.set_candles("BTC-USDT-SWAP", frames[f].second, okx_rows);
  }
  const std::string bid = loose::number_text(price - 0.1);
  const std::string ask = loose::number_text(price + 0.1);
  binance.set_book("BTCUSDT", bid, ask);
  binance.set_mark_price("BTCUSDT", loose::number_text(price));
  okx_venue.set_ticker("BTC-USDT-SWAP", loose::number_text(price), bid, ask);
  binance.set_wallet("USDT", balance);
}

// Reads the archived trades in path order. Folder lookup and file reading both happen inside the
// callback, where the journal is at hand. Unreadable files are left out, and a missing folder
// gives an empty list.
std::vector<Json> ExchangeEngineFixture::archived_trades() {
  std::vector<Json> out;
  engine_->with_lifecycle([&](TradeLifecycleJournal& journal) {
    std::set<fs::path> files;
    std::error_code error;
    for (fs::directory_iterator it(journal.archive_folder(), error), end; !error && it != end; it.increment(error)) {
      files.insert(it->path());
    }
    for (const fs::path& file : files) {
      if (auto record = try_read_json(file)) out.push_back(*record);
    }
  });
  return out;
}

// Only a bool leaves the callback, so no reference into the journal outlives it.
bool ExchangeEngineFixture::trade_active() {
  bool active = false;
  engine_->with_lifecycle([&](TradeLifecycleJournal& journal) { active = journal.active().has_value(); });
  return active;
}

// A two-layer long plan with prices near 2000, so it needs a market set to that level instead of
// the constructor's 100. The first entry risks 6 to gain 12, the deeper one risks 4 to gain 14.
// Both cancel levels lie between stop and target: 1993.5 is above the stop at 1992.5, and 2008 is
// below the target at 2010.5.
Json layered_long_plan() {
  return Json{{"action", "PLAN_LONG"},
              {"side", "LONG"},
              {"entry_type", "LIMIT"},
              {"entry_price", 1998.5},
              {"stop_price", 1992.5},
              {"take_profit_price", 2010.5},
              {"confidence", 82},
              {"expires_minutes", 30},
              {"reason", "回踩支撑"},
              {"pending_expected_path", {{"summary", "回踩支撑后上行"}, {"stages", {"回踩1998", "上行2010"}}}},
              {"pending_invalidation", {{"cancel_if_below", 1993.5}, {"cancel_if_above", 2008.0}}},
              {"additional_entries",
               Json::array({Json{{"entry_type", "LIMIT"},
                                 {"entry_price", 1996.5},
                                 {"stop_price", 1992.5},
                                 {"take_profit_price", 2010.5},
                                 {"confidence", 90}}})}};
}

}  // namespace brightloom::testing

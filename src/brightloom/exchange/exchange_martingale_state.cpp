// The account state of the exchange martingale bridge: the build from venue reads and the cache
// that the window and the controller read without waiting for the network.
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "brightloom/exchange/exchange_martingale.h"

namespace brightloom {
namespace {

struct SideTotals {
  std::int64_t rows = 0;
  Decimal volume{0};
  Decimal weighted{0};  // sum of price * volume
  double profit = 0.0;
  std::int64_t waiting_orders = 0;

  double weighted_price() const { return volume > 0 ? decimal::to_double(decimal::divide(weighted, volume)) : 0.0; }
};

// The side holds volume beyond what the ladder may hold of it.
bool beyond_own(const Decimal& volume, const Decimal& bound) {
  if (volume <= 0) return false;
  return bound <= 0 || volume - bound > Decimal("1e-9");
}

}  // namespace

double ExchangeMartingaleBridge::now_seconds() const { return epoch_seconds(clock_.now()); }
double ExchangeMartingaleBridge::monotonic() const { return monotonic_seconds(clock_); }

AccountState ExchangeMartingaleBridge::_fetch_state() {
  const BindingPtr b = bound();
  if (!b || !b->api) return {};
  try {
    return build_state(*b);
  } catch (const std::exception& error) {
    logger_->warn("Exchange martingale state refresh failed: {}", error.what());
    return {};
  }
}

AccountState ExchangeMartingaleBridge::build_state(const ExchangeMartingaleBinding& binding) {
  ExchangeAPI& api = *binding.api;
  // Live reads of one moment, the own orders first: a cached order list older than the positions
  // would still show a stop that has fired, and its fill would count a pass late.
  PassRead pass = read_pass(binding);
  if (pass.fill_seen) {
    // A fill of the ladder's own is covered now, not at the next upkeep: the pass that follows
    // reads the venue again and sizes the side's stop and take-profit to the new own part.
    std::optional<LastPlan> last;
    {
      std::lock_guard lock(last_plan_mutex_);
      last = last_plan_;
    }
    if (last && last->session == binding.session && !stopped()) {
      logger_->info("Exchange martingale state read saw an own fill: protection pass at once");
      const BridgeAck ack = upkeep(last->session, last->plan, false, last->targets);
      if (!ack.success()) logger_->warn("Exchange martingale protection after a fill deferred: {}", ack.error());
      pass = read_pass(binding);
    }
  }
  const std::vector<ExchangePositionRow>& positions = pass.positions;
  const Orders& orders = pass.orders;
  {
    std::lock_guard lock(foreign_mutex_);
    foreign_orders_ = orders.foreign;
  }
  ExchangeBalance balance;
  try {
    balance = api.balance(api.settlement_currency(binding.symbol));
    std::lock_guard lock(state_mutex_);
    last_balance_ = std::make_pair(binding.session, balance);
  } catch (const std::exception& error) {
    // The positions and orders are what protection needs; one failed balance read must not
    // take them offline while an earlier balance of this binding is known.
    std::optional<std::pair<std::string, ExchangeBalance>> last;
    {
      std::lock_guard lock(state_mutex_);
      last = last_balance_;
    }
    if (!last || last->first != binding.session) throw;
    logger_->warn("Exchange martingale balance read failed, the last balance stands: {}", error.what());
    balance = last->second;
  }

  SideTotals sides[2];  // LONG, SHORT
  double total_volume = 0.0;
  double largest = 0.0;
  std::int64_t rows = 0;
  for (const Json& row : positions) {
    const Decimal volume = exchange_martingale_position_volume(row);
    if (volume <= 0) continue;
    const std::string side = exchange_martingale_position_side(row);
    SideTotals& totals = sides[side == "LONG" ? 0 : 1];
    const Decimal price =
        decimal::from_json(exchange_martingale_field(row, "entryPrice", "avgPx")).value_or(Decimal(0));
    totals.rows += 1;
    totals.volume += volume;
    totals.weighted += price * volume;
    totals.profit += loose::finite_or(exchange_martingale_field(row, "unRealizedProfit", "upl"), 0.0);
    // The volume lines are set in the base asset, so they mean the same on both venues.
    const double amount = decimal::to_double(exchange_martingale_base_volume(binding, volume));
    total_volume += amount;
    largest = std::max(largest, amount);
    rows += 1;
  }
  for (const Json& row : orders.owned) {
    if (exchange_martingale_is_take_profit(row, binding.session)) continue;
    const std::string type = loose::upper(loose::text(loose::member(row, "type")));
    if (type == "STOP_MARKET" || type == "TAKE_PROFIT") continue;
    sides[exchange_martingale_order_side(row, binding.session) == "LONG" ? 0 : 1].waiting_orders += 1;
  }

  double bid = 0.0;
  double ask = 0.0;
  try {
    const ExchangeBookQuote quote = api.book_quote(binding.symbol);
    bid = quote.bid;
    ask = quote.ask;
  } catch (const std::exception&) {
    // A missing quote leaves the state usable; the market read reports it.
  }

  // What the ladder holds or its live levels may still fill is the bound: once the ladder's own
  // stop has closed its part, what stays on the side is the user's.
  const bool foreign_positions = beyond_own(sides[0].volume, own_bound(binding, "LONG")) ||
                                 beyond_own(sides[1].volume, own_bound(binding, "SHORT"));

  // The floating result of the ladder's own volume of this symbol, never of the account's other
  // symbols or of volume the user added by hand.
  double own_profit = 0.0;
  for (int index = 0; index < 2; ++index) {
    const SideTotals& totals = sides[index];
    if (totals.volume <= 0) continue;
    const Decimal own = own_view(binding, index == 0 ? "LONG" : "SHORT", totals.volume).protect;
    own_profit += totals.profit * decimal::to_double(decimal::divide(own, totals.volume));
  }

  AccountState state;
  state.online = true;
  state.timestamp = static_cast<std::int64_t>(std::floor(now_seconds()));
  state.login = "exchange:" + binding.account_id;
  state.server = loose::upper(binding.exchange);
  state.currency = balance.currency.empty() ? "USDT" : balance.currency;
  state.balance = balance.balance;
  state.equity = balance.equity;
  state.floating_profit = own_profit;
  state.positions = rows;
  state.orders = static_cast<std::int64_t>(orders.owned.size());
  state.total_position_volume = total_volume;
  state.largest_position_volume = largest;
  state.buy_positions = sides[0].rows;
  state.sell_positions = sides[1].rows;
  state.buy_volume = decimal::to_double(sides[0].volume);
  state.sell_volume = decimal::to_double(sides[1].volume);
  state.net_volume = decimal::to_double(sides[0].volume - sides[1].volume);
  state.net_direction = sides[0].rows > 0 && sides[1].rows == 0   ? "LONG"
                        : sides[1].rows > 0 && sides[0].rows == 0 ? "SHORT"
                                                                  : "HEDGED";
  state.current_symbol_bid = bid;
  state.current_symbol_ask = ask;
  state.bridge_session = binding.session;
  state.martingale_ai = Json{{"long_positions", sides[0].rows},
                             {"short_positions", sides[1].rows},
                             {"long_orders", sides[0].waiting_orders},
                             {"short_orders", sides[1].waiting_orders},
                             {"long_volume", decimal::to_double(sides[0].volume)},
                             {"short_volume", decimal::to_double(sides[1].volume)},
                             {"long_weighted_open_price", sides[0].weighted_price()},
                             {"short_weighted_open_price", sides[1].weighted_price()},
                             {"long_profit", sides[0].profit},
                             {"short_profit", sides[1].profit},
                             {"bid", bid},
                             {"ask", ask},
                             {"foreign_orders", static_cast<std::int64_t>(orders.foreign.size())},
                             {"currency", balance.currency},
                             {"foreign_positions", foreign_positions}};
  return state;
}

AccountState ExchangeMartingaleBridge::read_state() {
  const BindingPtr b = bound();
  if (!b || !b->api) return {};
  AccountState copy;
  std::thread finished;
  {
    std::lock_guard lock(state_mutex_);
    // A state of an earlier binding is never served for this one.
    if (state_cache_.bridge_session == b->session) copy = state_cache_;
    if (copy.online && (copy.timestamp <= 0 || now_seconds() - static_cast<double>(copy.timestamp) >
                                                     EXCHANGE_MARTINGALE_STATE_MAX_AGE)) {
      copy.online = false;
    }
    const bool due = !state_refreshing_ && (!have_refreshed_ || monotonic() - last_state_refresh_ >=
                                                                     EXCHANGE_MARTINGALE_REFRESH_SPACING);
    if (due) {
      // Started and stored in one section, so no other reader can overwrite a thread still running.
      finished = std::move(refresh_thread_);
      try {
        refresh_thread_ = std::thread([this] { run_refresh(); });
        state_refreshing_ = true;
      } catch (const std::system_error& error) {
        logger_->warn("Exchange martingale state refresh failed: {}", error.what());
      }
    }
  }
  if (finished.joinable()) finished.join();  // the previous refresh has already ended
  return copy;
}

void ExchangeMartingaleBridge::run_refresh() {
  // Linux keeps 15 characters of a thread name: "exchange-martingale-state" cut.
  pthread_setname_np(pthread_self(), "exchange-martin");
  const std::uint64_t build = next_build();
  AccountState state = _fetch_state();
  const BindingPtr b = bound();
  std::lock_guard lock(state_mutex_);
  if (state.online && b && state.bridge_session == b->session && build > cached_build_) {
    state_cache_ = std::move(state);
    cached_build_ = build;
  }
  last_state_refresh_ = monotonic();
  have_refreshed_ = true;
  state_refreshing_ = false;
  ++refreshes_finished_;
}

std::uint64_t ExchangeMartingaleBridge::next_build() {
  std::lock_guard lock(state_mutex_);
  return ++builds_started_;
}

AccountState ExchangeMartingaleBridge::read_fresh_state() {
  const std::uint64_t build = next_build();
  AccountState state = _fetch_state();
  if (state.online) {
    const BindingPtr b = bound();
    std::lock_guard lock(state_mutex_);
    if (b && state.bridge_session == b->session && build > cached_build_) {
      state_cache_ = state;
      cached_build_ = build;
      last_state_refresh_ = monotonic();
      have_refreshed_ = true;
    }
  }
  return state;
}

void ExchangeMartingaleBridge::wait_for_refresh() {
  std::thread thread;
  {
    std::lock_guard lock(state_mutex_);
    thread = std::move(refresh_thread_);
  }
  if (thread.joinable()) thread.join();
}

std::int64_t ExchangeMartingaleBridge::refreshes_run() const {
  std::lock_guard lock(state_mutex_);
  return refreshes_finished_;
}

}  // namespace brightloom

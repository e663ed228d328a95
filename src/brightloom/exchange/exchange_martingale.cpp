/*
 * Connects the martingale ladder to one exchange account and symbol, and holds the result as an
 * immutable binding that other threads read as a snapshot. Connecting runs in a fixed order:
 * settings, account, credentials and position mode, symbol rules, the ladder's own orders, then
 * positions. Only when these agree that the ladder may run is the new binding published; a failure
 * at any step leaves the bridge unbound. Connect and unbind exclude each other through one mutex,
 * while readers only take the short lock around the pointer.
 */
#include "brightloom/exchange/exchange_martingale.h"

#include <algorithm>
#include <utility>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/runtime/config_keys.h"

namespace brightloom {
namespace {

// Both spellings are matched exactly and case-sensitively; any other text counts as one-way.
bool is_hedge_mode(std::string_view position_mode) {
  return position_mode == "hedge" || position_mode == "long_short_mode";
}

// Missing, unreadable, zero and negative values all give the fallback, so callers can treat the
// result as usable without a further check.
Decimal positive_decimal_or(const Json& value, const Decimal& fallback) {
  const std::optional<Decimal> number = decimal::from_json(value);
  return number && *number > 0 ? *number : fallback;
}

// Base-asset units per volume unit: OKX counts contracts, Binance coins.
Decimal contract_value_of(std::string_view exchange, const ExchangeRules& rules) {
  if (exchange != "okx") return Decimal(1);
  // Falling back to 1 keeps a missing contract value from turning every base volume into zero.
  return positive_decimal_or(Json(rules.contract_value), Decimal(1));
}

// Binance's MIN_NOTIONAL (or NOTIONAL) filter; OKX has none.
Decimal min_notional_of(std::string_view exchange, const ExchangeRules& rules) {
  if (exchange == "okx") return Decimal(0);
  // The first positive value wins, not the largest. With no MIN_NOTIONAL filter and a NOTIONAL
  // filter holding minNotional "5", the first three lookups give 0 and the fourth returns 5.
  for (const char* type : {"MIN_NOTIONAL", "NOTIONAL"}) {
    const Json& filter = loose::member(rules.filters, type);
    for (const char* key : {"notional", "minNotional"}) {
      const Decimal least = positive_decimal_or(loose::member(filter, key), Decimal(0));
      if (least > 0) return least;
    }
  }
  return Decimal(0);
}

}  // namespace

// Leaves out resumed, beside_user and records_rebuilt, which callers must read from the struct
// itself.
Json ExchangeMartingaleConnection::to_json() const {
  return Json{{"ok", ok}, {"exchange", exchange}, {"symbol", symbol}, {"position_mode", position_mode},
              {"endpoint", endpoint}};
}

// clock_ reads the member options_, since the parameter has already been moved from; options_ must
// therefore stay declared before clock_.
ExchangeMartingaleBridge::ExchangeMartingaleBridge(std::filesystem::path root, Config& config,
                                                   ExchangeAccountStore& accounts, LoggerPtr logger,
                                                   ExchangeMartingaleOptions options)
    : root_(std::move(root)),
      config_(config),
      accounts_(accounts),
      logger_(logger ? std::move(logger) : application_logger()),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : system_clock()) {}

ExchangeMartingaleBridge::~ExchangeMartingaleBridge() { wait_for_refresh(); }

// ---- Binding -------------------------------------------------------------------------------------

bool ExchangeMartingaleBridge::available() const {
  const BindingPtr b = bound();
  // All three checks use one snapshot, so a concurrent reconnect cannot mix two bindings in the
  // answer.
  return b && b->api && !b->symbol.empty() && !b->session.empty();
}

std::shared_ptr<const ExchangeMartingaleBinding> ExchangeMartingaleBridge::binding() const { return bound(); }

// Returns a copy of the pointer, so a caller's binding stays alive and unchanged after a swap.
ExchangeMartingaleBridge::BindingPtr ExchangeMartingaleBridge::bound() const {
  std::lock_guard lock(binding_mutex_);
  return binding_;
}

void ExchangeMartingaleBridge::set_binding(BindingPtr binding) {
  std::lock_guard lock(binding_mutex_);
  binding_ = std::move(binding);
}

void ExchangeMartingaleBridge::unbind() {
  // Waits for a running connect; otherwise that connect could publish its binding after this call
  // had cleared it.
  std::lock_guard lock(connect_mutex_);
  set_binding(nullptr);
}

// Takes the binding as an argument because connect needs the scope before the binding is
// published.
ScopePaths ExchangeMartingaleBridge::scope_of(const ExchangeMartingaleBinding& binding) const {
  return ScopePaths(root_, std::string(EXCHANGE_MARTINGALE_SCOPE_MODE), binding.symbol,
                    exchange_account_key(binding.account_id));
}

std::optional<ScopePaths> ExchangeMartingaleBridge::scope() const {
  const BindingPtr b = bound();
  if (!b) return std::nullopt;
  return scope_of(*b);
}

std::vector<ExchangeOrderRow> ExchangeMartingaleBridge::foreign_orders() const {
  std::lock_guard lock(foreign_mutex_);
  return foreign_orders_;
}

ExchangeMartingaleBridge::Orders ExchangeMartingaleBridge::split_orders(
    const ExchangeMartingaleBinding& binding, const std::vector<ExchangeOrderRow>& rows) const {
  Orders orders;
  for (const Json& row : rows) {
    (exchange_martingale_owns(row, binding.session) ? orders.owned : orders.foreign).push_back(row);
  }
  return orders;
}

ExchangeMartingaleConnection ExchangeMartingaleBridge::connect() {
  std::lock_guard lock(connect_mutex_);
  try {
    const std::string account_id = loose::trim(config_.get(keys::martingale_exchange_account_id));
    // Upper case is needed because the listing check below compares the symbol exactly.
    const std::string symbol = loose::upper(loose::trim(config_.get(keys::martingale_exchange_symbol)));
    if (account_id.empty() || symbol.empty()) throw RuntimeError(std::string(EXCHANGE_MARTINGALE_NO_SELECTION));

    const std::optional<ExchangeAccountRecord> record = accounts_.get(account_id, true);
    if (!record) throw RuntimeError(std::string(EXCHANGE_MARTINGALE_UNKNOWN_ACCOUNT));

    std::shared_ptr<ExchangeAPI> api = create_exchange_api(*record, options_.okx, options_.binance);
    const ExchangeCredentialCheck check = api->validate_credentials();
    // An unreported mode counts as one-way, so a two_way ladder is refused rather than started on
    // a guess.
    const std::string position_mode = check.position_mode.empty() ? "one_way" : check.position_mode;
    const bool hedge = is_hedge_mode(position_mode);

    const std::string direction = loose::lower(loose::trim(config_.get(keys::martingale_ai_direction_mode)));
    if (direction == "two_way" && !hedge) throw RuntimeError(std::string(EXCHANGE_MARTINGALE_NEEDS_HEDGE));

    const std::vector<std::string> listed = api->symbols();
    if (std::find(listed.begin(), listed.end(), symbol) == listed.end()) {
      throw RuntimeError(std::string(EXCHANGE_MARTINGALE_UNLISTED) + symbol);
    }

    // Filled in privately here; once set_binding publishes it, it must not change.
    auto next = std::make_shared<ExchangeMartingaleBinding>();
    next->api = api;
    next->account_id = account_id;
    next->symbol = symbol;
    next->exchange = api->name();
    next->hedge_mode = hedge;
    next->session = exchange_martingale_session(next->exchange, account_id, symbol);
    next->position_mode = position_mode;
    const ExchangeRules venue_rules = api->rules(symbol);
    const Json rules = exchange_martingale_symbol_rules(next->exchange, venue_rules);
    // An unreadable step becomes 0, which means values are sent without rounding.
    next->tick_size = decimal::from_double(loose::number_or(rules["tick_size"], 0.0));
    next->volume_step = decimal::from_double(loose::number_or(rules["volume_step"], 0.0));
    next->contract_value = contract_value_of(next->exchange, venue_rules);
    next->min_notional = min_notional_of(next->exchange, venue_rules);

    const Orders orders = split_orders(*next, api->live_orders(symbol));

    scope_of(*next).ensure();
    logger_->info("Exchange martingale scope selected exchange={} account={} symbol={}", next->exchange,
                  account_id, symbol);

    // The own orders first, then the positions: the ladder's own part as its records prove it.
    own_load(*next, orders.owned);
    own_sync(*next, orders.owned);
    // Taken before the venue call, so the timestamp is never later than the positions it
    // describes.
    const double read_at = now_seconds();
    const std::vector<ExchangePositionRow> positions = api->live_positions(symbol);
    own_observe(*next, positions, read_at);

    Decimal long_volume{0};
    Decimal short_volume{0};
    for (const Json& row : positions) {
      const std::string side = exchange_martingale_position_side(row);
      // A row with zero amount and no explicit side has an empty side and adds to neither total.
      if (side == "LONG") long_volume += exchange_martingale_position_volume(row);
      if (side == "SHORT") short_volume += exchange_martingale_position_volume(row);
    }
    // A fresh start never binds beside orders or volume that are not the ladder's. A live ladder of
    // the last run is taken up beside them: only its own part is managed, the user's orders and
    // volume are never touched.
    const bool live = own_live(*next);
    const bool held = long_volume > 0 || short_volume > 0;
    if ((!orders.foreign.empty() || held) && !live) {
      // Must run before the throw, while the owned orders of this read are at hand.
      cancel_leftovers(*next, orders.owned);
      throw RuntimeError(std::string(EXCHANGE_MARTINGALE_NOT_OWNED));
    }
    // With an own part of 0.1 and a level of 0.3 still open, the bound is 0.4: a position of 0.4
    // is the ladder's, 0.5 means the user holds some.
    const bool beside_user =
        !orders.foreign.empty() || long_volume > own_bound(*next, "LONG") || short_volume > own_bound(*next, "SHORT");
    if (beside_user) {
      logger_->info(
          "Exchange martingale took up its ladder beside the user's orders ({}) and volume; only its own "
          "part is managed",
          orders.foreign.size());
    }

    {
      std::lock_guard foreign(foreign_mutex_);
      foreign_orders_.clear();
    }
    set_binding(next);
    {
      // The refresh spacing holds for one binding; a new one may read its first state at once.
      std::lock_guard state(state_mutex_);
      // Reconnecting to the same session keeps the spacing, so repeated connects do not force
      // extra refreshes.
      if (state_cache_.bridge_session != next->session) have_refreshed_ = false;
    }
    ExchangeMartingaleConnection connection;
    connection.exchange = next->exchange;
    connection.symbol = symbol;
    connection.position_mode = position_mode;
    connection.endpoint = check.endpoint.empty() ? api->base_url() : check.endpoint;
    connection.resumed = live;
    connection.beside_user = beside_user;
    connection.records_rebuilt = own_rebuilt(*next);
    return connection;
  } catch (...) {
    // This also drops a binding from an earlier successful connect; operations already holding its
    // snapshot keep it.
    set_binding(nullptr);
    throw;
  }
}

Decimal exchange_martingale_base_volume(const ExchangeMartingaleBinding& binding, const Decimal& volume) {
  // Three contracts of value 0.01 give 0.03; a contract value of zero or less returns the volume
  // unchanged.
  return binding.contract_value > 0 ? Decimal(volume * binding.contract_value) : volume;
}

}  // namespace brightloom

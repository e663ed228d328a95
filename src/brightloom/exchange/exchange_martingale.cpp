#include "brightloom/exchange/exchange_martingale.h"

#include <algorithm>
#include <utility>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "brightloom/martingale/runtime_state.h"
#include "brightloom/runtime/config_keys.h"

namespace brightloom {
namespace {

bool is_hedge_mode(std::string_view position_mode) {
  return position_mode == "hedge" || position_mode == "long_short_mode";
}

Decimal positive_decimal_or(const Json& value, const Decimal& fallback) {
  const std::optional<Decimal> number = decimal::from_json(value);
  return number && *number > 0 ? *number : fallback;
}

// Base-asset units per volume unit: OKX counts contracts, Binance coins.
Decimal contract_value_of(std::string_view exchange, const ExchangeRules& rules) {
  if (exchange != "okx") return Decimal(1);
  return positive_decimal_or(Json(rules.contract_value), Decimal(1));
}

// Binance's MIN_NOTIONAL (or NOTIONAL) filter; OKX has none.
Decimal min_notional_of(std::string_view exchange, const ExchangeRules& rules) {
  if (exchange == "okx") return Decimal(0);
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

Json ExchangeMartingaleConnection::to_json() const {
  return Json{{"ok", ok}, {"exchange", exchange}, {"symbol", symbol}, {"position_mode", position_mode},
              {"endpoint", endpoint}};
}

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
  return b && b->api && !b->symbol.empty() && !b->session.empty();
}

std::shared_ptr<const ExchangeMartingaleBinding> ExchangeMartingaleBridge::binding() const { return bound(); }

ExchangeMartingaleBridge::BindingPtr ExchangeMartingaleBridge::bound() const {
  std::lock_guard lock(binding_mutex_);
  return binding_;
}

void ExchangeMartingaleBridge::set_binding(BindingPtr binding) {
  std::lock_guard lock(binding_mutex_);
  binding_ = std::move(binding);
}

void ExchangeMartingaleBridge::unbind() {
  std::lock_guard lock(connect_mutex_);
  set_binding(nullptr);
}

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
    const std::string symbol = loose::upper(loose::trim(config_.get(keys::martingale_exchange_symbol)));
    if (account_id.empty() || symbol.empty()) throw RuntimeError(std::string(EXCHANGE_MARTINGALE_NO_SELECTION));

    const std::optional<ExchangeAccountRecord> record = accounts_.get(account_id, true);
    if (!record) throw RuntimeError(std::string(EXCHANGE_MARTINGALE_UNKNOWN_ACCOUNT));

    std::shared_ptr<ExchangeAPI> api = create_exchange_api(*record, options_.okx, options_.binance);
    const ExchangeCredentialCheck check = api->validate_credentials();
    const std::string position_mode = check.position_mode.empty() ? "one_way" : check.position_mode;
    const bool hedge = is_hedge_mode(position_mode);

    const std::string direction = loose::lower(loose::trim(config_.get(keys::martingale_ai_direction_mode)));
    if (direction == "two_way" && !hedge) throw RuntimeError(std::string(EXCHANGE_MARTINGALE_NEEDS_HEDGE));

    const std::vector<std::string> listed = api->symbols();
    if (std::find(listed.begin(), listed.end(), symbol) == listed.end()) {
      throw RuntimeError(std::string(EXCHANGE_MARTINGALE_UNLISTED) + symbol);
    }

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
    next->tick_size = decimal::from_double(loose::number_or(rules["tick_size"], 0.0));
    next->volume_step = decimal::from_double(loose::number_or(rules["volume_step"], 0.0));
    next->contract_value = contract_value_of(next->exchange, venue_rules);
    next->min_notional = min_notional_of(next->exchange, venue_rules);

    const std::vector<ExchangePositionRow> positions = api->positions(symbol);
    const Orders orders = split_orders(*next, api->orders(symbol));

    scope_of(*next).ensure();
    logger_->info("Exchange martingale scope selected exchange={} account={} symbol={}", next->exchange,
                  account_id, symbol);

    adopt_ledger(*next);
    own_load(*next);
    own_sync(*next, orders.owned);
    const bool recorded = own_file_known(*next);
    restore_ledger(*next);
    if (!recorded) {
      // A ladder of an older run without own records: its sides keep the ledger's count until they end.
      const ExchangeMartingaleLedger restored = expected_volume();
      if (restored.long_volume > 0) own_mark_legacy(*next, "LONG");
      if (restored.short_volume > 0) own_mark_legacy(*next, "SHORT");
    }

    Decimal long_volume{0};
    Decimal short_volume{0};
    for (const Json& row : positions) {
      const std::string side = exchange_martingale_position_side(row);
      if (side == "LONG") long_volume += exchange_martingale_position_volume(row);
      if (side == "SHORT") short_volume += exchange_martingale_position_volume(row);
    }
    // Every side that holds volume must be covered by what the strategy placed there.
    const ExchangeMartingaleLedger ledger = expected_volume();
    // A side whose records show the ladder's own volume binds even beside volume the user added
    // while the program was off: the controller then locks and protects only its own part.
    auto side_covered = [&](std::string_view side, const Decimal& held, const Decimal& bound) {
      if (held <= 0 || bound >= held) return true;
      return own_counts(*next, side) && own_from_records(*next, side, held).value_or(Decimal(0)) > 0;
    };
    const bool covered = side_covered("LONG", long_volume, ledger.long_volume) &&
                         side_covered("SHORT", short_volume, ledger.short_volume);
    if (!orders.foreign.empty() || !covered) throw RuntimeError(std::string(EXCHANGE_MARTINGALE_NOT_OWNED));

    {
      std::lock_guard foreign(foreign_mutex_);
      foreign_orders_.clear();
    }
    set_binding(next);
    {
      // The refresh spacing holds for one binding; a new one may read its first state at once.
      std::lock_guard state(state_mutex_);
      if (state_cache_.bridge_session != next->session) have_refreshed_ = false;
    }
    ExchangeMartingaleConnection connection;
    connection.exchange = next->exchange;
    connection.symbol = symbol;
    connection.position_mode = position_mode;
    connection.endpoint = check.endpoint.empty() ? api->base_url() : check.endpoint;
    return connection;
  } catch (...) {
    set_binding(nullptr);
    throw;
  }
}

Decimal exchange_martingale_base_volume(const ExchangeMartingaleBinding& binding, const Decimal& volume) {
  return binding.contract_value > 0 ? Decimal(volume * binding.contract_value) : volume;
}

// ---- Ledger --------------------------------------------------------------------------------------

ExchangeMartingaleLedger ExchangeMartingaleBridge::expected_volume() const {
  std::lock_guard lock(ledger_mutex_);
  return ledger_;
}

void ExchangeMartingaleBridge::adopt_ledger(const ExchangeMartingaleBinding& binding) {
  std::lock_guard lock(ledger_mutex_);
  if (ledger_account_ == binding.account_id && ledger_symbol_ == binding.symbol) return;
  // Another instrument's volume must never make a position here look like the strategy's own.
  ledger_ = {};
  ledger_account_ = binding.account_id;
  ledger_symbol_ = binding.symbol;
}

void ExchangeMartingaleBridge::restore_ledger(const ExchangeMartingaleBinding& binding) {
  {
    std::lock_guard lock(ledger_mutex_);
    if (ledger_.long_volume != 0 || ledger_.short_volume != 0) return;
  }
  if (own_file_known(binding)) {
    // The own orders' records say what the ladder holds or may still fill; a level cancelled
    // unfilled counts nothing, whatever the saved plan still lists.
    ExchangeMartingaleLedger restored;
    restored.long_volume = own_bound(binding, "LONG").value_or(Decimal(0));
    restored.short_volume = own_bound(binding, "SHORT").value_or(Decimal(0));
    std::lock_guard lock(ledger_mutex_);
    if (ledger_account_ != binding.account_id || ledger_symbol_ != binding.symbol) return;
    if (ledger_.long_volume == 0 && ledger_.short_volume == 0) ledger_ = restored;
    return;
  }
  const std::optional<Json> saved = try_read_json(scope_of(binding).data_root() / martingale::RUNTIME_STATE_FILE);
  if (!saved || !saved->is_object()) return;
  const Json& sides = loose::member(loose::member(*saved, "martingale_plan"), "sides");
  if (!sides.is_object()) return;
  ExchangeMartingaleLedger restored;
  bool any = false;
  for (const auto& [key, entry] : sides.items()) {
    const std::string side = loose::upper(key);
    if (side != "LONG" && side != "SHORT") continue;
    const Json& levels = loose::member(entry, "levels");
    if (!levels.is_array()) return;
    Decimal total{0};
    for (const Json& level : levels) {
      if (!level.is_object()) return;
      const Json& volume = loose::member(level, "volume");
      if (volume.is_null()) continue;
      const std::optional<Decimal> value = decimal::from_json(volume);
      if (!value) return;
      total += *value;
    }
    (side == "LONG" ? restored.long_volume : restored.short_volume) = total;
    any = true;
  }
  if (!any) return;
  std::lock_guard lock(ledger_mutex_);
  if (ledger_account_ != binding.account_id || ledger_symbol_ != binding.symbol) return;
  if (ledger_.long_volume != 0 || ledger_.short_volume != 0) return;
  ledger_ = restored;
}

void ExchangeMartingaleBridge::add_to_ledger(const ExchangeMartingaleBinding& binding, std::string_view side,
                                             const Decimal& volume) {
  std::lock_guard lock(ledger_mutex_);
  if (ledger_account_ != binding.account_id || ledger_symbol_ != binding.symbol) return;
  Decimal& entry = side == "LONG" ? ledger_.long_volume : ledger_.short_volume;
  entry += volume;
  if (entry < 0) entry = 0;
}

void ExchangeMartingaleBridge::zero_ledger(const ExchangeMartingaleBinding& binding, std::string_view side) {
  {
    std::lock_guard lock(ledger_mutex_);
    if (ledger_account_ != binding.account_id || ledger_symbol_ != binding.symbol) return;
    (side == "LONG" ? ledger_.long_volume : ledger_.short_volume) = 0;
  }
  own_forget_side(binding, side);  // a finished side owns nothing; a new ladder starts its own records
}

}  // namespace brightloom

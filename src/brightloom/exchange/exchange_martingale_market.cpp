// The market record and the symbol rules of the exchange martingale bridge.
#include "brightloom/base/errors.h"
#include "brightloom/exchange/exchange_engine_market_context.h"
#include "brightloom/exchange/exchange_martingale.h"

namespace brightloom {
namespace {

// Falls back when the value is missing, not a number, not finite, zero or negative, so a venue's
// "0" for an unset rule never reaches the sizing as a real step or tick.
double positive_or(const Json& value, double fallback) {
  const std::optional<double> number = loose::number(value);
  return number && loose::is_finite(*number) && *number > 0 ? *number : fallback;
}

// An empty rule text takes the fallback without being parsed; other text goes through the same
// positive-number check as a JSON value.
double positive_text_or(const std::string& text, double fallback) {
  return text.empty() ? fallback : positive_or(Json(text), fallback);
}

}  // namespace

Json exchange_martingale_symbol_rules(std::string_view exchange, const ExchangeRules& rules) {
  double tick = 0.01;
  double step = 0.0;
  double minimum = 0.0;
  double maximum = 1000000000.0;
  double tick_value = 0.0;
  if (exchange == "okx") {
    tick = positive_text_or(rules.tick_size, 0.01);
    // The fallbacks chain: lot size, then minimum size, then 1. With no lot size and a minimum of
    // "0.1", both step and minimum become 0.1; with neither given, both become 1.
    step = positive_text_or(rules.lot_size, positive_text_or(rules.min_size, 1.0));
    minimum = positive_text_or(rules.min_size, step);
    maximum = positive_or(loose::member(rules.raw, "maxLmtSz"), maximum);
    // OKX sizes are counted in contracts, so one tick on one contract is worth tick times contract
    // value: a tick of 0.1 on a contract of 0.01 gives 0.001.
    tick_value = tick * positive_text_or(rules.contract_value, 1.0);
  } else {
    const Json& price = loose::member(rules.filters, "PRICE_FILTER");
    const Json& lot = loose::member(rules.filters, "LOT_SIZE");
    tick = positive_or(loose::member(price, "tickSize"), 0.01);
    step = positive_or(loose::member(lot, "stepSize"), 0.001);
    minimum = positive_or(loose::member(lot, "minQty"), step);
    maximum = positive_or(loose::member(lot, "maxQty"), maximum);
    // Quantities here are in the base asset, so a move of one tick on one unit is worth exactly
    // the tick.
    tick_value = tick;
  }
  return Json{{"tick_size", tick},     {"point", tick},          {"volume_step", step}, {"volume_min", minimum},
              {"volume_max", maximum}, {"tick_value", tick_value}, {"raw", rules.raw}};
}

BrokerMarketSnapshot exchange_martingale_market(std::string_view exchange, const ExchangeMarketSnapshot& market,
                                               const ExchangeRules& rules) {
  // One JSON document read by the same parser as the MT5 market, so both venues give one record.
  Json frames = Json::object();
  for (std::string_view key : kExchangeFrames) {
    Json rows = Json::array();
    for (const ExchangeBar& bar : market.frame(key)) rows.push_back(exchange_bar_json(bar));
    frames[std::string(key)] = std::move(rows);
  }
  Json record = Json{{"source", loose::upper(exchange) + " Futures/Swap"},
                     {"symbol", market.symbol},
                     {"timeframes", frames},
                     {"bid", market.bid},
                     {"ask", market.ask},
                     {"latest_bar_age_seconds", market.latest_bar_age_seconds},
                     {"symbol_rules", exchange_martingale_symbol_rules(exchange, rules)},
                     {"quote_age_seconds", 0.0}};
  // The frames stand in the record twice: together under "timeframes" and once more at the top
  // level under their own keys.
  for (const auto& [key, rows] : frames.items()) record[key] = rows;
  MarketParser parser;
  return convert_bar_times(parser.parse(loose::dump_compact(record)), 0);
}

std::optional<BrokerMarketSnapshot> ExchangeMartingaleBridge::read_market(const std::string& expected_symbol,
                                                                          double) {
  // The binding is taken once, so the whole read uses one symbol and one client even if the bridge
  // is bound anew meanwhile. The unnamed second argument, the wait, has no effect.
  const BindingPtr b = bound();
  if (!b || !b->api) return std::nullopt;
  // An empty expected symbol accepts whatever is bound; any other must match after trimming and
  // upper-casing.
  if (!expected_symbol.empty() && loose::upper(loose::trim(expected_symbol)) != b->symbol) return std::nullopt;
  try {
    std::optional<BrokerMarketSnapshot> cached;
    {
      // The lock covers only the copy out of the cache. The requests below run without it, so a
      // slow venue does not block other readers.
      std::lock_guard lock(market_mutex_);
      // The symbol is compared as well as the age, so after a change of binding the previous
      // symbol's bars are not served.
      if (market_cache_ && market_cache_->symbol() == b->symbol &&
          monotonic() - market_cache_at_ < EXCHANGE_MARTINGALE_MARKET_FULL_READ) {
        cached = market_cache_;
      }
    }
    if (cached) {
      const ExchangeBookQuote quote = b->api->book_quote(b->symbol);
      // A non-positive bid or an ask below the bid is thrown to the handler below, and the caller
      // gets no market instead of a bad price. Equal bid and ask pass.
      if (!(quote.bid > 0) || quote.ask < quote.bid) throw RuntimeError(std::string(EXCHANGE_MARTINGALE_BAD_QUOTE));
      // Only the local copy gets the new quote. Its bars and rules stay those of the last full
      // read, which spares fetching them on each call.
      cached->fields()["bid"] = quote.bid;
      cached->fields()["ask"] = quote.ask;
      cached->fields()["quote_age_seconds"] = 0.0;
      return cached;
    }
    BrokerMarketSnapshot fresh = exchange_martingale_market(b->exchange, b->api->market(b->symbol),
                                                            b->api->rules(b->symbol));
    {
      std::lock_guard lock(market_mutex_);
      market_cache_ = fresh;
      // The age counts from the end of the fetch. A failed fetch throws before this point and
      // leaves the earlier cache entry untouched.
      market_cache_at_ = monotonic();
    }
    return fresh;
  } catch (const std::exception& error) {
    logger_->warn("Exchange martingale market unavailable: {}", error.what());
    return std::nullopt;
  }
}

std::optional<BrokerMarketSnapshot> ExchangeMartingaleBridge::read_trade_market(const std::string& expected_symbol,
                                                                                double wait_seconds) {
  return read_market(expected_symbol, wait_seconds);
}

}  // namespace brightloom

/*
 * Keeps the trade record in step with what MT5 reports: it enters first and added fills, rebuilds
 * the list of entry times that limits new trades, and closes the record with the broker's closing
 * deal. Lifecycle calls run under journal_mutex_ and entry_times_ is changed under state_mutex_.
 * The two are taken one after the other, not nested. _record_fill lets go of the journal before it
 * rebuilds the entry times, because that step locks it again.
 */
#include "brightloom/pure_ai/engine.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/pure_ai/engine_internal.h"
#include "brightloom/trading/entry_frequency.h"

namespace brightloom::pure_ai {
namespace fs = std::filesystem;

using engine_detail::files_with_extension;
using engine_detail::first_of;

namespace {

// An identity of a fill: absent, empty, 0 and "0" mean none.
std::string identity_of(const Json& record, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const std::string text = loose::trim(loose::text(loose::member(record, key)));
    if (!text.empty() && text != "0") return text;
  }
  return {};
}

}  // namespace

// ---- Fills ----------------------------------------------------------------------------------------------

double PureAIEngine::_mt5_position_time(const Json& pure, std::optional<double> at) const {
  Mt5TimestampOptions options;
  options.broker_time = loose::member(pure, "broker_time");
  options.utc_time = loose::member(pure, "utc_time");
  // A caller that passes its own instant gets a time judged against the same clock reading as its
  // other values.
  options.now = at ? *at : now();
  options.clock = &clock_;
  return normalize_mt5_timestamp(loose::member(pure, "position_time"), options);
}

void PureAIEngine::_record_fill(const Json& pure) {
  const double fill_time = _mt5_position_time(pure);
  const Json last_plan = status().last_plan;
  {
    std::lock_guard journal(journal_mutex_);
    auto active = lifecycle_->active();
    // A repeated call for a trade already filled corrects the stored time and adds no second fill.
    // The record is then fetched again, because the copy in active predates the correction.
    if (active && active->contains("filled_timestamp")) lifecycle_->reconcile_fill_timestamp(fill_time);
    active = lifecycle_->active();
    if (!active || !active->contains("filled_timestamp")) {
      const Json broker_id = first_of({loose::member(pure, "position_identifier"), loose::member(pure, "position_ticket")});
      const std::string side = loose::text(first_of({loose::member(pure, "side"), loose::member(last_plan, "side")}));
      const double price =
          loose::finite_or(first_of({loose::member(pure, "entry_price"), loose::member(last_plan, "entry_price")}), 0.0);
      FillDetails details;
      details.filled_at = fill_time;
      details.broker_id = broker_id;
      // A zero or unreadable volume leaves the quantity unset, so no zero size is recorded.
      if (loose::finite_or(loose::member(pure, "volume"), 0.0) != 0.0) details.quantity = pure["volume"];
      lifecycle_->filled(side, price, details);
      const auto after = lifecycle_->active();
      _log("orders", Json{{"event", "entry_filled"},
                          {"trade_id", after ? loose::member(*after, "trade_id") : Json(nullptr)},
                          {"broker_position_id", broker_id.is_null() ? Json(nullptr) : Json(loose::text(broker_id))},
                          {"filled_timestamp", fill_time},
                          {"side", side},
                          {"entry_price", price}});
    }
  }
  _reconcile_entry_times();
  _save();
}

bool PureAIEngine::_record_added_fill(const Json& pure, const std::string& side, double own_price, double own_volume,
                                     std::optional<double> filled_at, const Json& layer_index) {
  std::lock_guard journal(journal_mutex_);
  const auto active = lifecycle_->active();
  // With no open trade there is nothing to add to; false tells the caller that nothing was
  // recorded.
  if (!active) return false;
  const double previous_quantity = loose::finite_or(loose::member(*active, "filled_quantity"), 0.0);
  const double previous_price = loose::finite_or(loose::member(*active, "fill_price"), 0.0);
  const double aggregate = loose::finite_or(loose::member(pure, "entry_price"), own_price);
  const double total = loose::finite_or(loose::member(pure, "volume"), previous_quantity + own_volume);
  double price = own_price;
  // The broker reports one average price, so the new layer's price is worked out from it. With
  // 0.10 held at 2000 and 0.10 added, an average of 2005 over 0.20 gives (401 - 200) / 0.10 =
  // 2010. If the total has not grown or a volume is zero, the given price is kept, which also
  // avoids dividing by zero.
  if (previous_quantity > 0 && total > previous_quantity && own_volume > 0) {
    price = (aggregate * total - previous_price * previous_quantity) / own_volume;
  }
  Json broker_id = loose::member(pure, "position_identifier");
  // The ticket stands in when the identifier is missing or zero.
  if (!loose::truthy(broker_id)) broker_id = loose::member(pure, "position_ticket");
  lifecycle_->add_fill(side, price, FillDetails{filled_at, broker_id, Json(own_volume), layer_index});
  return true;
}

std::vector<double> PureAIEngine::_reconcile_entry_times(std::optional<double> at) {
  const double current = at ? *at : now();
  const fs::path logs = scope_identity().empty() ? fs::path() : log_root();
  // Without a scope or a log directory there is no evidence to read, so the list in memory is kept
  // and loses the times that no longer count.
  if (logs.empty()) {
    std::lock_guard guard(state_mutex_);
    std::erase_if(entry_times_, [&](double stamp) { return !entry_time_counts(stamp, current); });
    return entry_times_;
  }
  std::optional<Json> active;
  {
    // The active record is copied so that the logs can be read without holding the journal.
    std::lock_guard journal(journal_mutex_);
    active = lifecycle_->active();
  }
  std::vector<double> fills = entry_evidence_.entry_times(logs, active, current);
  std::lock_guard guard(state_mutex_);
  // The list is replaced and not extended, so repeated calls cannot count one fill twice.
  entry_times_ = fills;
  return fills;
}

double PureAIEngine::_next_entry_allowed() { return next_entry_allowed_at(_reconcile_entry_times(), *config_); }

std::optional<TradeLifecycleRecord> PureAIEngine::_finish_lifecycle(const Json& pure, const std::string& fallback_reason) {
  std::lock_guard journal(journal_mutex_);
  const auto active = lifecycle_->active();
  if (!active) return std::nullopt;
  Json details = loose::member(pure, "last_closed").is_object() ? pure["last_closed"] : Json::object();
  const std::string record_id = identity_of(*active, {"broker_position_id"});
  const std::string details_id = identity_of(details, {"position_identifier"});
  // last_closed can describe an earlier trade. If the record says 1001 and the deal says 1002, the
  // deal is dropped, so its price and profit do not enter this record. When either identity is
  // missing they cannot be compared and the deal is kept.
  if (!details.empty() && !record_id.empty() && !details_id.empty() && record_id != details_id) details = Json::object();
  std::string reason = loose::trim(loose::text(loose::member(details, "deal_reason")));
  // The broker's deal reason comes first, then the reason stored with the close request, then the
  // caller's fallback.
  if (reason.empty()) reason = loose::trim(loose::text(loose::member(*active, "close_requested_reason")));
  if (reason.empty()) reason = fallback_reason;
  CloseDetails close;
  // Without a closing deal the current price serves as exit price, while fees and broker details
  // stay unset.
  close.exit_price = first_of({loose::member(details, "exit_price"), loose::member(pure, "current_price")});
  close.realized_pnl = loose::member(details, "realized_pnl");
  if (!details.empty()) {
    // Both amounts keep their sign: -3.5 and -0.5 give -4.0.
    close.fees = loose::finite_or(loose::member(details, "commission"), 0.0) + loose::finite_or(loose::member(details, "fee"), 0.0);
    close.broker = details;
  }
  return lifecycle_->close(reason, close);
}

}  // namespace brightloom::pure_ai

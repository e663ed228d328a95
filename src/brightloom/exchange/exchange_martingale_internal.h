/*
 * Turns loose side text, doubles and exchange rows into the exact values the bridge works with,
 * and wraps local outcomes as acknowledgements. Side text is normalised first and validated after,
 * since the check accepts just the upper-case words. Prices and volumes become decimals on the
 * venue's grid before they are compared or sent. Held volume is the sum over the filtered rows of
 * one side.
 */
#pragma once
// Helpers the exchange martingale bridge's own source files share; not for its users.
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/decimal.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/exchange/exchange_api.h"
#include "brightloom/exchange/exchange_martingale.h"

namespace brightloom::detail {

inline BridgeAck failure(std::string_view error) { return BridgeAck(Json{{"success", false}, {"error", error}}); }
inline BridgeAck dry_success() { return BridgeAck(Json{{"success", true}, {"dry_run", true}}); }

inline std::string normal_side(std::string_view side) { return loose::upper(loose::trim(side)); }
inline bool valid_side(std::string_view side) { return side == "LONG" || side == "SHORT"; }
inline std::string text(const Decimal& value) { return decimal::format(value); }

// The controller's double as the decimal it meant, snapped to the venue's grid.
inline Decimal price_on_tick(double value, const Decimal& tick) {
  return decimal::snap_half_even(decimal::from_double(value), tick);
}
// Rounds down, so an order is not larger than the plan asked: 0.0379 on a step of 0.001 becomes
// 0.037.
inline Decimal volume_on_step(double value, const Decimal& step) {
  return decimal::floor_to_step(decimal::from_double(value), step);
}

inline Json row_id(const Json& row, std::string_view second) {
  return exchange_martingale_field(row, "orderId", second);
}

// Rows without volume are dropped, so an empty result means the side is flat; cancel_side relies
// on that before it forgets records.
inline std::vector<ExchangePositionRow> side_rows(const std::vector<ExchangePositionRow>& positions,
                                                  std::string_view side) {
  std::vector<ExchangePositionRow> rows;
  for (const Json& row : positions) {
    if (exchange_martingale_position_volume(row) > 0 && exchange_martingale_position_side(row) == side) {
      rows.push_back(row);
    }
  }
  return rows;
}

inline Decimal side_volume(const std::vector<ExchangePositionRow>& positions, std::string_view side) {
  Decimal held{0};
  for (const Json& row : side_rows(positions, side)) held += exchange_martingale_position_volume(row);
  return held;
}

inline bool is_stop_row(const Json& row) {
  return loose::upper(loose::text(loose::member(row, "type"))) == "STOP_MARKET";
}

}  // namespace brightloom::detail

#pragma once
// Pure rules of the exchange trader's layered submission, shared by the cycle and its tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/decimal.h"
#include "brightloom/exchange/exchange_execution.h"
#include "brightloom/pure_ai/models.h"

namespace brightloom {

// Each layer's risk recommendation in percent: with automatic sizing a requested total above the
// hard cap is scaled down to it; a layer without one (0 or less) gets a quarter of the hard cap
// shared among the layers.
std::vector<Decimal> exchange_layer_recommendations(const std::vector<pure_ai::TradePlan>& layers,
                                                    const Decimal& hard_cap, bool automatic);

// The life of an unfilled entry: the plan's wish, at most 5 minutes for a scalp STOP_MARKET entry,
// else at most the profile's maximum.
std::int64_t exchange_pending_minutes(std::int64_t expires_minutes, bool scalp, std::string_view entry_type,
                                      int profile_max_pending_minutes);

// The venue order id of an entry answer as text: `orderId` or `ordId`, or `ordId` of the first
// element of a list answer; empty when none.
std::string exchange_first_order_id(const Json& entry);

// One submitted layer as the pending record and the journal keep it: {entry, quantity, plan}.
Json exchange_submit_result_json(const ExchangeSubmitResult& result);

}  // namespace brightloom

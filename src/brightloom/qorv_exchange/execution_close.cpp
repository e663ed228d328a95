// The executor's way out: the working entry's cancel, the orphan cleanup on a flat symbol and the
// verified exit of the own part.

#include <algorithm>
#include <set>

#include "brightloom/exchange/exchange_protection.h"
#include "brightloom/qorv_exchange/execution.h"
#include "brightloom/qorv_exchange/execution_internal.h"

namespace brightloom::qorv_exchange {
using namespace execution_detail;

namespace {

// Clears the cached reads however the scope is left.
struct ReadsCleared {
  LimitExchangeExecutor& executor;
  // A destructor that throws during unwinding ends the process, so a failing clear_reads is
  // swallowed here; the exception already under way keeps its course.
  ~ReadsCleared() {
    try {
      executor.clear_reads();
    } catch (...) {
    }
  }
};

}  // namespace

// Looks the entry up by its client ID and cancels it only while the venue calls it working. An
// empty ID or any other state returns an empty array, so an empty reply means that no cancel was
// answered, not that something failed.
Json LimitExchangeExecutor::cancel_pending_entries(const Json& pending) {
  Json replies = Json::array();
  const std::string identity = loose::text(loose::member(pending, "client_id"));
  if (identity.empty()) return replies;
  Json status = entry_status(identity);
  const std::string state = upper_field(status, {"status", "state"});
  if (state != "NEW" && state != "LIVE" && state != "PARTIALLY_FILLED") return replies;
  // The row passed to cancel carries the ID the lookup used, whatever the status reply contained
  // under that name.
  status["clientOrderId"] = identity;
  if (order_id(status).empty()) throw ExchangeAPIError("Live entry has no cancellable order ID");
  try {
    replies.push_back(cancel(status));
  } catch (const Error&) {
    // The entry can fill or expire between the status read and the cancel. The state is therefore
    // read again: a finished one turns the failed cancel into a normal return, while anything else
    // rethrows the cancel's error.
    static const std::set<std::string> kFinished = {"FILLED",   "EXPIRED",   "CANCELED",
                                                   "REJECTED", "CANCELLED", "EXPIRED_IN_MATCH"};
    if (!kFinished.contains(upper_field(entry_status(identity), {"status", "state"}))) throw;
  }
  return replies;
}

// Removes own stops and take-profits once no position and no own entry is left. The first field of
// the result is true only when a closing snapshot shows all three gone; false hands back the
// snapshot that showed a position or an own entry, with the protection not yet cancelled left in
// place.
FlatCleanup LimitExchangeExecutor::cleanup_flat_protection() {
  auto [positions, orders] = snapshot();
  if (!positions.empty() || !own_with(orders, "e").empty()) return {false, positions, orders};
  std::vector<Json> protection = _protective(orders, "s");
  for (const Json& row : _protective(orders, "t")) protection.push_back(row);
  std::optional<std::string> first_error;
  for (const Json& row : protection) {
    // Positions are read afresh before each cancel, because a position that appears midway needs
    // the protection that is still standing.
    clear_reads();
    if (!api_.live_positions(symbol()).empty()) {
      auto [now_positions, now_orders] = snapshot();
      return {false, now_positions, now_orders};
    }
    try {
      cancel(row);
    } catch (const ExchangeRateLimitError&) {
      // A rate limit ends the loop at once, since further cancels would only add requests. Other
      // API errors let the remaining rows have their turn.
      throw;
    } catch (const ExchangeAPIError& error) {
      if (!first_error) first_error = error.what();
    }
  }
  // The new snapshot decides, not the cancel replies: a cancel that failed because the order was
  // already gone still counts as cleaned up.
  std::tie(positions, orders) = snapshot();
  if (!positions.empty() || !own_with(orders, "e").empty()) return {false, positions, orders};
  if (!_protective(orders, "s").empty() || !_protective(orders, "t").empty()) {
    std::string text = "本策略残留SL/TP正在清理，尚未确认撤单，将自动重试";
    if (first_error) text += "：" + *first_error;
    throw ExchangeAPIError(text);
  }
  return {true, positions, orders};
}

// With an empty OwnOf and no side, the whole held position counts as the own part.
Json LimitExchangeExecutor::close_all(std::string_view reason, std::optional<bool> cancel_orphan_orders) {
  return close_all(reason, cancel_orphan_orders, OwnOf{}, {});
}

// Cancels own entries, sends at most one market close for the own part, then polls until the venue
// shows the result. It returns when the position is flat, when the own part is gone beside other
// volume, or when the own part's outcome is still open; running out of time throws.
Json LimitExchangeExecutor::close_all(std::string_view, std::optional<bool> cancel_orphan_orders, const OwnOf& own_of,
                                      std::string_view own_side) {
  const bool cancel_orphans = cancel_orphan_orders.value_or(true);
  ReadsCleared cleared{*this};
  // Entries go first, so that a late fill does not enlarge the position while the exit is being
  // sized.
  for (const Json& row : own_with(snapshot().second, "e")) cancel_pending_entries(Json{{"client_id", client_id(row)}});
  bool closed = false;
  Json result;
  // The own part is gone while the venue still holds the user's volume: what is left of the own
  // protection would act on the user's position, so it goes, and nothing (more) is closed.
  const auto own_gone = [&](const std::vector<Json>& orders, bool flipped) -> std::optional<Json> {
    // An empty result means own orders are still listed after the cancels; the loop then takes
    // another round.
    cancel_own_protection(orders);
    auto [after_positions, after_orders] = snapshot();
    if (std::any_of(after_orders.begin(), after_orders.end(), [&](const Json& row) { return owns(row); })) {
      return std::nullopt;
    }
    return Json{{"closed", closed},
                {"verified_flat", after_positions.empty()},
                {"own_closed", true},
                {"side_flipped", flipped},
                {"result", result}};
  };
  const auto started = clock_.monotonic();
  while (std::chrono::duration<double>(clock_.monotonic() - started).count() < kExitSeconds) {
    auto [positions, orders] = snapshot();
    // An own entry still listed could fill after the close, so the exit stops here, before any
    // protection is touched in this round.
    if (!own_with(orders, "e").empty()) throw ExchangeAPIError("Entry cancellation is not confirmed; protection retained");
    if (!positions.empty()) {
      const Json position = _single_position(positions);
      const Decimal held = boost::multiprecision::abs(position_amount(position));
      // A position on the other side than own_side cannot be the own part, so its own amounts are
      // replaced by default ones and own_of is not asked.
      const bool flipped = !own_side.empty() && (long_position(position) ? "LONG" : "SHORT") != own_side;
      OwnAmounts own_amounts{held, held};
      if (flipped) {
        own_amounts = OwnAmounts{};
      } else if (own_of) {
        own_amounts = own_of(position, orders);
      }
      // Both amounts are capped by what the venue holds, and the sure part by the known one. Held
      // 5, known 8 and sure 6 give 5 and 5; held 5, known 3 and sure 0 give 3 and 0, which leads
      // to the awaiting_confirmation reply.
      const Decimal known = std::min(own_amounts.known, held);
      const Decimal own = std::min(own_amounts.sure, known);
      if (known <= 0) {
        if (auto done = own_gone(orders, flipped)) return *done;
      } else if (own <= 0) {
        // Only a close whose outcome the venue has not yet shown may have taken the rest: sending
        // more could close the user's volume, removing the stop could leave the own part bare.
        if (!closed) {
          return Json{{"closed", false},
                      {"verified_flat", false},
                      {"awaiting_confirmation", true},
                      {"own_quantity", decimal::format(known)},
                      {"result", result}};
        }
      } else if (!closed) {
        Json part = own_part(position, own);
        // The ID is fixed and recorded before the request leaves, so a close whose reply is lost
        // can still be matched to its record.
        part["_close_client_id"] = new_id("c");
        const OwnSend send{loose::text(part["_close_client_id"]), long_position(position) ? "LONG" : "SHORT", own,
                           "close", false};
        record_send(send, SendStage::sending);
        try {
          result = api_.close_market(symbol(), part);
        } catch (const std::exception& error) {
          // Only an outright refusal is recorded as such. After a timeout, for example, the order
          // may have reached the venue, so its record stays at sending.
          if (protection::venue_refused(error)) record_send(send, SendStage::refused);
          throw;
        }
        record_send(send, SendStage::answered, result);
        report(result, "close");
        // From here on the rounds only watch: a position still listed after the answer must not
        // trigger a second close.
        closed = true;
      }
    } else {
      if (cancel_orphans) {
        for (const Json& row : orders) {
          if (owns(row)) cancel(row);
        }
      }
      auto [after_positions, after_orders] = snapshot();
      // When the caller keeps the orphans, own protection may stay listed and only own entries
      // count as leftovers.
      const bool leftovers = cancel_orphans ? std::any_of(after_orders.begin(), after_orders.end(),
                                                          [&](const Json& row) { return owns(row); })
                                            : !own_with(after_orders, "e").empty();
      if (after_positions.empty() && !leftovers) {
        return Json{{"closed", closed}, {"verified_flat", true}, {"result", result}};
      }
    }
    pause(kProofWait);
  }
  // Reached also when a close was sent but not seen through within kExitSeconds, so the caller
  // must not read this as nothing having been sent.
  throw ExchangeAPIError("Exit is pending confirmation; original intent retained");
}

}  // namespace brightloom::qorv_exchange

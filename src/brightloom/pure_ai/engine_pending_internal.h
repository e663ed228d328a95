#pragma once
// Small readers shared by the trader engine's files: the unfilled-order guard, the hybrid executor
// and the loop.

#include <cstdint>
#include <string>

#include "brightloom/base/errors.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/bridge.h"

namespace brightloom::pure_ai::pending_detail {

// A count of an owned-activity block (0 when unreadable).
std::int64_t owned_count(const Json& owned, const char* key);
// `submitted_at` and `ticket`: what tells one pending record from the next.
std::string record_identity(const Json& pending);
double number_or_zero(const Json& value);
// An owned price field (stop loss, take profit) that is absent, unreadable or zero: the position
// is unprotected on that side.
bool missing_price(const Json& value);
// The owned block with both counts, neither negative.
bool usable_owned(const Json& owned);
// Same login, server and bridge session, none of them empty.
bool same_account(const AccountState& given, const AccountState& fresh);
// The owned block of a fresh snapshot that may judge a cancel; throws with the reason when the
// snapshot is offline, of another account or session, or lacks the counts.
Json trusted_owned(const AccountState& given, const AccountState& fresh, const Json& owned);
// A command written to the terminal whose answer never came ("MT5桥接命令超时：<id>"): the order
// may stand at the broker, so only a snapshot newer than the command may call it not placed.
bool unanswered_command(const TimeoutError& timeout);

}  // namespace brightloom::pure_ai::pending_detail

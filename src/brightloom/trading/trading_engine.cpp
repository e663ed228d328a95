/*
 * Answers which mode is active and how many positions and orders each strategy owns, reading the
 * counts from blocks of one account snapshot. Callers compare these views; nothing here changes
 * the account or the mode file.
 */
#include "brightloom/trading/trading_engine.h"

#include "brightloom/base/json_file.h"

namespace brightloom {

namespace {

// A missing or unreadable count becomes 0, so a zero alone does not prove that nothing is open;
// `has_hybrid_activity_views` tells whether the hybrid counts were reported.
std::int64_t count(const Json& block, std::string_view key) {
  return loose::integer_or(loose::member(block, key), 0);
}

OwnedActivity counts(const Json& block) { return {count(block, "positions"), count(block, "orders")}; }

}  // namespace

bool is_trading_mode(std::string_view mode) {
  return mode == MODE_MARTINGALE || mode == MODE_PURE_AI || mode == MODE_HYBRID || mode == MODE_TWO_STEP;
}

std::filesystem::path active_mode_path(const std::filesystem::path& root) {
  return root / "data" / "active_mode.json";
}

std::optional<std::string> read_active_mode(const std::filesystem::path& root) {
  auto file = try_read_json(active_mode_path(root));
  if (!file || !file->is_object()) return std::nullopt;
  // The text is returned as stored; `is_trading_mode` is the separate test for a known mode.
  return loose::text(loose::member(*file, "active_mode"));
}

OwnedActivity account_wide_activity(const AccountState& account) { return {account.positions, account.orders}; }

OwnedActivity trader_activity(const AccountState& account) { return counts(account.pure_ai); }

OwnedActivity hybrid_trader_activity(const AccountState& account) {
  return counts(loose::member(account.pure_ai, "hybrid"));
}

OwnedActivity ai_pending_martingale_activity(const AccountState& account) {
  const Json& block = account.martingale_ai;
  return {count(block, "long_positions") + count(block, "short_positions"),
          count(block, "long_orders") + count(block, "short_orders")};
}

OwnedActivity hybrid_martingale_activity(const AccountState& account) {
  const Json& block = account.martingale_ai;
  return {count(block, "hybrid_long_positions") + count(block, "hybrid_short_positions"),
          count(block, "hybrid_long_orders") + count(block, "hybrid_short_orders")};
}

OwnedActivity two_step_activity(const AccountState& account) {
  // A null block means no activity, but any other non-object must not pass for zero, so it yields
  // the unconfirmed marker.
  if (account.two_step.is_null()) return {};
  if (!account.two_step.is_object()) return UNCONFIRMED_ACTIVITY;
  return counts(account.two_step);
}

bool has_hybrid_activity_views(const AccountState& account) {
  const Json& martingale = account.martingale_ai;
  if (!martingale.is_object()) return false;
  for (const char* key : {"hybrid_long_positions", "hybrid_short_positions", "hybrid_long_orders",
                          "hybrid_short_orders"}) {
    // Only the key's presence is tested, so a reported 0 counts as a view.
    if (!martingale.contains(key)) return false;
  }
  return loose::member(account.pure_ai, "hybrid").is_object();
}

EngineState engine_state_from_record(Json record, std::string_view enable_key, Json attributes) {
  EngineState state;
  state.mode = loose::text(loose::member(record, "mode"));
  state.message = loose::text(loose::member(record, "message"));
  state.enabled = loose::truthy(loose::member(record, enable_key));
  // The record is moved last because the fields above are read from it.
  state.record = std::move(record);
  state.attributes = std::move(attributes);
  return state;
}

}  // namespace brightloom

// AI4 management of the exchange trader's one open position. Every answer is checked locally
// before the executor touches anything, and the executor changes only the program's own orders.

#include "brightloom/base/errors.h"
#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/exchange/exchange_engine_market_context.h"
#include "brightloom/exchange/exchange_prompts.h"
#include "brightloom/memory/imported_experience.h"
#include "brightloom/pure_ai/validation.h"

namespace brightloom {
namespace {

// Tries the keys in order, because venues name the same field differently, and returns the first
// usable number with its sign kept.
std::optional<Decimal> first_decimal(const Json& row, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json& value = loose::member(row, key);
    if (!loose::truthy(value)) continue;
    // A readable zero also moves on to the next key, so markPrice "0" with markPx "101.5" gives
    // 101.5. Callers can therefore take an empty result as "no usable value" and apply their own
    // fallback.
    if (auto number = decimal::from_json(value); number && *number != 0) return number;
  }
  return std::nullopt;
}

}  // namespace

// Runs one review of the open position: gather evidence, ask AI4, validate the answer, act on it,
// then schedule the next review. Without a binding that has both an api and an executor it returns
// at once and leaves the state as it was.
void ExchangeEngine::_manage(const Json& position, const std::vector<Json>& orders) {
  const auto bound = binding();
  if (!bound || !bound->api || !bound->executor) return;
  const ExchangeMarketSnapshot market = bound->api->market(bound->symbol);
  const ExchangeTimeframeProfile profile = detail::_profile(config_, bound->symbol);
  const Json compact = detail::_compact_market(market, profile, clock_);

  const Decimal amount = first_decimal(position, {"positionAmt", "pos"}).value_or(Decimal(0));
  // The sign of the amount carries the direction, so -0.5 gives SHORT. Progress and validation
  // both depend on this side.
  const std::string side = amount > 0 ? "LONG" : "SHORT";
  // The fallbacks chain: a missing mark price becomes the current bid, and a missing entry becomes
  // that mark, so the calculations below have a number for each.
  const Decimal mark = first_decimal(position, {"markPrice", "markPx"}).value_or(decimal::from_double(market.bid));
  const Decimal entry = first_decimal(position, {"entryPrice", "avgPx"}).value_or(mark);
  // Only the program's own protection counts: a user's looser stop must never set the bar AI4 is held to.
  const auto [own_stop, own_take] = bound->executor->own_protection_prices(position, orders);
  // Without an own stop or target the entry price stands in. The validator then compares a
  // proposed price with the entry instead of with an order that does not exist.
  const Decimal stop = own_stop.value_or(entry);
  const Decimal take = own_take.value_or(entry);
  const Json progress = pure_ai::position_target_progress(side, entry, mark, take, stop);

  Json fallback;
  {
    // The lock covers just this copy. It is released before the AI request, which can last until
    // its time-out and would otherwise block users of the state for that long.
    std::lock_guard guard(state_mutex_);
    fallback = intraday_fallback_;
  }
  std::optional<TradeLifecycleRecord> active;
  with_lifecycle([&](TradeLifecycleJournal& journal) { active = journal.active(); });
  const std::string query = bound->symbol + " position management structural invalidation target reversal profit protection";
  Json knowledge = Json::array();
  if (knowledge_) {
    for (const auto& chunk : knowledge_->retrieve("ai4", query, 2, 1800)) knowledge.push_back(chunk.to_json());
  }
  Json protective = Json::array();
  for (const Json& row : orders) protective.push_back(row);
  const Json input{{"exchange_market", compact},
                   {"timeframe_profile", profile.to_json()},
                   {"intraday_focus_fallback", fallback},
                   {"position", position},
                   {"owned_order_state", _owned_order_state({position}, orders)},
                   {"position_target_progress", progress},
                   {"protective_orders", protective},
                   {"original_ai2_plan", status().last_plan},
                   {"active_trade_lifecycle", active ? *active : Json(nullptr)},
                   {"imported_ai_experience", load_imported_experience(account_data(), "ai4")},
                   {"relevant_shared_knowledge", knowledge}};
  Json answer = _ask_ai(EXCHANGE_AI4_PROMPT(), input, EXCHANGE_AI4_TIMEOUT_SECONDS, "ai4");
  // A non-object answer becomes an empty object, so it can still be recorded and validated, and
  // the fallback below can assign keys to it.
  if (!answer.is_object()) answer = Json::object();
  _record_ai("ai4", answer, input);

  Json checked;
  try {
    checked = pure_ai::validate_ai4(answer, side, entry, mark, stop, take);
  } catch (const std::exception& error) {
    // These four types mean that the answer itself was unusable, which is turned into a HOLD.
    // Other exceptions are passed on, so an unrelated failure is not reported as a bad answer.
    if (!dynamic_cast<const ValueError*>(&error) && !dynamic_cast<const KeyError*>(&error) &&
        !dynamic_cast<const TypeError*>(&error) && !dynamic_cast<const Json::exception*>(&error)) {
      throw;
    }
    // The copy keeps the remaining fields of the rejected answer, but the overwritten action
    // decides what happens: a refused MOVE_STOP becomes HOLD, reaches neither the close nor the
    // move branch, and asks for a review in 2 minutes.
    checked = answer;
    checked["action"] = "HOLD";
    checked["confidence"] = 0;
    checked["next_review_minutes"] = 2;
    checked["reason"] = std::string("AI4返回的管理动作未通过安全校验，保持交易所保护并尽快复核：") + error.what();
  }
  std::string action = loose::upper_text(loose::member(checked, "action"));
  if (action.empty()) action = "HOLD";
  // Closing returns before the scheduling below, so this method does not set POSITION_OPEN or a
  // review time after a close.
  if (action == "MARKET_CLOSE") {
    safe_close(false);
    return;
  }
  if (action == "MOVE_STOP" || action == "MOVE_TAKE_PROFIT") {
    const bool stop_move = action == "MOVE_STOP";
    const auto price = decimal::from_json(loose::member(checked, stop_move ? "new_stop_price" : "new_take_profit_price"));
    // Throwing here leaves before the executor is called and before the state changes, so the
    // earlier schedule stays in place.
    if (!price) throw ValueError("AI4缺少有效的新保护价格");
    // The order change comes before the log entry and the new schedule. If it throws, neither
    // records a move that was not completed.
    const Json result = bound->executor->modify_protection(position, orders, action, *price);
    _log("orders", Json{{"event", stop_move ? "move_stop" : "move_take_profit"}, {"result", result}});
  }
  Json requested = loose::member(checked, "next_review_minutes");
  // Null or blank text counts as no request and takes the profile's normal interval. The result
  // still goes through the cap, which also considers the progress towards the target.
  if (requested.is_null() || loose::trim(loose::text(requested)).empty()) requested = profile.normal_review_minutes;
  const std::int64_t minutes = pure_ai::cap_position_review_minutes(requested, progress, 120);
  const std::string message = "AI4 " + action + "，" + std::to_string(minutes) + "分钟后复核：" +
                              loose::text(loose::member(checked, "reason"));
  // Minutes become seconds: a review in 15 minutes is set at now() + 900. The message uses the
  // same capped number, so text and schedule agree.
  const double at = now() + static_cast<double>(minutes) * 60.0;
  set_state([&](ExchangeState& s) {
    s.mode = "POSITION_OPEN";
    s.message = message;
    s.next_analysis_at = at;
  });
  _save();
}

}  // namespace brightloom

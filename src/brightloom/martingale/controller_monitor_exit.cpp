// Side exit confirmation, the hybrid breakout exclusion and the hybrid lifecycle file: the small
// operations the monitor pass runs under the controller lock.

#include <filesystem>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/hashing.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/martingale/controller.h"
#include "brightloom/martingale/controller_monitor.h"
#include "brightloom/martingale/controller_plan.h"

namespace brightloom::martingale {
namespace fs = std::filesystem;

namespace {

// Prefers the side's own execution id and falls back to the plan id when the first is blank after
// trimming. The cut comes last, so "abcdef0123456789" gives "abcdef012345". When both ids are
// blank the tag is empty, and the exit confirmation then matches no deal.
std::string plan_tag(const Json& plan, const Json& side_plan) {
  std::string id = loose::trim(loose::text(loose::member(side_plan, "execution_plan_id")));
  if (id.empty()) id = loose::trim(loose::text(loose::member(plan, "plan_id")));
  return cut_characters(id, 12);
}

}  // namespace

// Records the event through the free function of the same name, then rewrites the lifecycle file
// when an event id came back. Since the whole plan is written, callers change their side fields
// before calling this, so that the file holds the event and the new state together.
std::string Controller::_martingale_plan_event(Json& plan, std::string_view stage, std::string_view action,
                                               std::string_view side, const Json& detail) {
  Section section(*this);
  const std::string id = detail::_martingale_plan_event(plan, stage, action, side, detail, *clock_);
  if (!id.empty()) _persist_hybrid_martingale_lifecycle(plan);
  return id;
}

// Returns true once per exit: only the three waiting states pass the check below, and success
// moves the side to CONFIRMED, so a later call returns false. `side` must be upper case, because
// the deal's side is upper-cased before it is compared with it.
bool Controller::_confirm_martingale_side_exit(Json& plan, const std::string& side, std::int64_t positions,
                                               std::int64_t orders, const Json& closed_detail) {
  Section section(*this);
  Json* sp = mutable_plan_side(plan, side);
  if (!sp) return false;
  const std::string state = loose::upper(loose::text(loose::member(*sp, "close_state")));
  if (state != "EXIT_SYNC" && state != "REQUESTED" && state != "ACKNOWLEDGED") return false;
  const double now = now_seconds();
  // Anything still open blocks confirmation. With nothing scheduled, a pass at 100 s sets the
  // retry time to 105 and one at 103 changes no retry field. A pass at 105 clears both the close
  // state and the timer, so this function ignores the side until a close state is set again.
  if (positions > 0 || orders > 0) {
    if (state == "ACKNOWLEDGED") (*sp)["close_state"] = "EXIT_SYNC";
    const double retry_at = record_number(*sp, "close_retry_at", 0.0);
    if (!(retry_at > 0)) {
      (*sp)["close_retry_at"] = now + 5.0;
      // No event is recorded on this branch, so the new deadline has to be written out explicitly.
      _persist_hybrid_martingale_lifecycle(plan);
    } else if (now >= retry_at) {
      (*sp)["close_state"] = "";
      (*sp)["close_retry_at"] = nullptr;
      _martingale_plan_event(plan, "bridge_retry", "close", side,
                             Json{{"reason", "broker_state_still_open_after_ack"}, {"positions", positions}, {"orders", orders}});
    }
    return false;
  }
  (*sp)["close_state"] = "CONFIRMED";
  (*sp)["close_confirmed_at"] = utc_iso_text(clock_->now());
  const std::string tag = plan_tag(plan, *sp);
  // Closed-deal figures are accepted only when both tag and side agree. An empty tag is refused
  // first, since it would equal a missing plan_tag.
  const bool matched = closed_detail.is_object() && !tag.empty() &&
                       loose::text(loose::member(closed_detail, "plan_tag")) == tag &&
                       loose::upper(loose::text(loose::member(closed_detail, "side"))) == side;
  Json terminal = Json::object();
  if (matched) {
    for (const char* key : {"plan_tag", "position_identifier", "side", "realized_pnl", "commission", "swap", "fee",
                            "close_time"}) {
      const Json& value = loose::member(closed_detail, key);
      if (!value.is_null()) terminal[key] = value;
    }
    (*sp)["terminal_pnl"] = loose::member(closed_detail, "realized_pnl");
    (*sp)["terminal_pnl_source"] = "mt5_deal_history";
  } else {
    // The exit is confirmed by the zero counts alone. Without a matching deal, the event and the
    // side say that the profit figure is pending, and no amount is stored.
    terminal = Json{{"positions", positions}, {"orders", orders}, {"terminal_pnl", "awaiting_matching_mt5_deal_history"}};
    (*sp)["terminal_pnl_source"] = "pending_mt5_deal_history";
  }
  _martingale_plan_event(plan, "broker_confirmed", "close", side, terminal);
  return true;
}

Json Controller::_hybrid_breakout_exclusion_state(const Json& plan, const Json& status) const {
  if (!is_hybrid() || !plan.is_object()) return Json{{"active", false}};
  const Json& own = loose::member(plan, "breakout_exclusion_zone");
  // The plan's own zone wins whenever it is an object; otherwise the one under
  // hybrid_lineage.strategy_route is used. A missing or unreadable bid or ask is passed on as 0.
  Json zone = own;
  if (!own.is_object()) {
    zone = loose::member(loose::member(loose::member(plan, "hybrid_lineage"), "strategy_route"), "breakout_exclusion_zone");
  }
  return breakout_exclusion_state(zone, record_number(plan, "created_at", 0.0),
                                  loose::finite_or(loose::member(status, "bid"), 0.0),
                                  loose::finite_or(loose::member(status, "ask"), 0.0), now_seconds());
}

// Returns true when a cancellation was attempted or had to be deferred for lack of a bridge
// session, and false when there was nothing to do or the last attempt is under ten seconds old.
bool Controller::_enforce_hybrid_breakout_exclusion(const AccountState& account, Json& plan, const Json& status) {
  Section section(*this);
  const Json state = _hybrid_breakout_exclusion_state(plan, status);
  if (!loose::truthy(loose::member(state, "active")) || !loose::truthy(loose::member(state, "confirmed")) ||
      !loose::truthy(loose::member(state, "entered")))
    return false;
  const std::string side = loose::text(state["opposite_side"]);
  const std::string p = side == "SHORT" ? "short" : "long";
  const std::int64_t positions = loose::integer_or(loose::member(status, p + "_positions"), 0);
  const std::int64_t orders = loose::integer_or(loose::member(status, p + "_orders"), 0);
  Json* sp = mutable_plan_side(plan, side);
  if (!sp) return false;
  Json observed = state;
  observed["observed_at"] = utc_iso_text(clock_->now());
  (*sp)["breakout_exclusion"] = observed;
  // This must precede the next check, which returns early for a side that holds positions.
  if (loose::truthy(state["accepted"]) && positions > 0) (*sp)["next_stop_ai4_review_at"] = 0;
  // Only a side with pending orders, no positions and no earlier fill goes on to cancellation.
  if (orders <= 0 || positions > 0 || loose::truthy(loose::member(*sp, "ever_filled"))) return false;
  const double now = now_seconds();
  // A missing attempt time reads as 0, so the first attempt passes. The time is stamped before the
  // bridge call, so a failed or unacknowledged request also waits ten seconds.
  if (now - record_number(*sp, "breakout_exclusion_cancel_attempt_at", 0.0) < 10.0) return false;
  if (account.bridge_session.empty()) {
    logger_->info("Hybrid breakout exclusion deferred; bridge cannot cancel owned pending side={}", side);
    return true;
  }
  (*sp)["breakout_exclusion_cancel_attempt_at"] = now;
  const std::string symbol = trading_symbol();
  const std::string request_id = _martingale_plan_event(
      plan, "bridge_request", "cancel_pending", side,
      Json{{"symbol", symbol}, {"reason", "breakout_exclusion_zone"}, {"zone", state}});
  MartingaleSideRequest request = _martingale_management_request(side);
  request.symbol = symbol;
  BridgeAck ack;
  try {
    throw_if_stopping();
    ack = bridge_->cancel_martingale_pending(account.bridge_session, request);
  } catch (const Error& error) {
    logger_->info("Hybrid breakout exclusion cancellation deferred side={}: {}", side, error.what());
    return true;
  }
  _martingale_plan_event(plan, "bridge_ack", "cancel_pending", side, Json{{"request_id", request_id}, {"ack", ack.record()}});
  if (!_bridge_ack_success(ack)) {
    logger_->info("Hybrid breakout exclusion cancellation not acknowledged side={}: {}", side,
                  _bridge_ack_detail(ack.record()));
    return true;
  }
  // An acknowledgement is not taken as proof. The account is read again and must be online, on the
  // same bridge session and show a readable order count of zero; a missing count means still
  // waiting.
  const AccountState fresh = bridge_->read_fresh_state();
  const Json fresh_view = _martingale_status(fresh);
  const auto fresh_orders = loose::integer(loose::member(fresh_view, p + "_orders"));
  if (!fresh.online || fresh.bridge_session != account.bridge_session || !fresh_orders || *fresh_orders > 0) {
    logger_->info("Hybrid breakout exclusion awaiting MT5 cancellation confirmation side={}", side);
    return true;
  }
  _martingale_plan_event(plan, "broker_confirmed", "cancel_pending", side,
                         Json{{"reason", "breakout_exclusion_zone"}, {"remaining_orders", 0}});
  state_.message = side + "反向混合挂单已因突破排除区撤销，等待MT5状态确认后重新评估";
  return true;
}

// Persistence is best effort: a standard exception is logged and swallowed, so the caller's step
// continues. The plan is mutable because a generated id is stored back in it.
void Controller::_persist_hybrid_martingale_lifecycle(Json& plan) {
  if (!is_hybrid() || !plan.is_object()) return;
  try {
    const fs::path log_root = ai_->log_root();
    if (log_root.empty()) return;
    const bool has_plan_id = !loose::trim(loose::text(loose::member(plan, "plan_id"))).empty();
    const Json& source = has_plan_id ? plan["plan_id"] : loose::member(plan, "cycle_id");
    std::string id;
    // A usable plan id, or the cycle id when the plan id is blank, names the file directly. If
    // both are blank, a random id becomes the plan id. An unfit id such as "a/b" stays untouched,
    // and the random name kept in lifecycle_file_id sends later writes to the same file.
    if (auto valid = lifecycle_file_id(source)) {
      id = *valid;
    } else if (!has_plan_id && loose::trim(loose::text(source)).empty()) {
      id = random_hex32();
      plan["plan_id"] = id;
    } else if (auto kept = lifecycle_file_id(loose::member(plan, "lifecycle_file_id"))) {
      id = *kept;
    } else {
      // An id unfit for a file name keeps its value for deal matching; the file gets a name of its own.
      id = random_hex32();
      plan["lifecycle_file_id"] = id;
    }
    Json record = Json::object();
    record["schema_version"] = 1;
    record["mode"] = "hybrid";
    record["strategy_origin"] = "hybrid";
    // This is the id used in the file name, which differs from the plan's own plan_id when that
    // was unfit.
    record["plan_id"] = id;
    record["cycle_id"] = loose::member(plan, "cycle_id");
    record["symbol"] = trading_symbol();
    record["created_at"] = loose::member(plan, "created_at");
    const Json& zone = loose::member(plan, "breakout_exclusion_zone");
    record["breakout_exclusion_zone"] = zone.is_object() ? zone : Json::object();
    record["sides"] = loose::member(plan, "sides");
    const Json& events = loose::member(plan, "lifecycle_events");
    record["lifecycle_events"] = events.is_array() ? events : Json::array();
    const fs::path folder = log_root / "lifecycle";
    fs::create_directories(folder);
    AtomicWriteOptions options;
    options.temp_path = folder / fmt::format("martingale_{}.tmp", id);
    write_json_atomic(folder / fmt::format("martingale_{}.json", id), clean_lifecycle_record(record), loose::kIndented,
                      options);
  } catch (const std::exception& error) {
    logger_->warn("Hybrid martingale lifecycle persistence deferred: {}", error.what());
  }
}

}  // namespace brightloom::martingale

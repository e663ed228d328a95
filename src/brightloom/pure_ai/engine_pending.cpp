// The unfilled-order guard: broker reconciliation on trusted snapshots, the guard timer, the
// order's life and the take-profit, stop and 2R lines.

#include <algorithm>
#include <cmath>

#include "brightloom/base/error_details.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/pure_ai/engine.h"
#include "brightloom/pure_ai/engine_pending_internal.h"

namespace brightloom::pure_ai {

namespace pending_detail {

// Settles what has become of one unfilled order by holding the stored pending record against a
// fresh bridge snapshot. A pass starts with the reconciliation, which reads the guard timer and
// then either hands back the account and owned block of a standing order, or records a fill, a
// confirmed end or a wait by itself. The expiry and price-line checks only give a verdict on the
// record they are passed and send nothing. The record lives in state_ under state_mutex_; writers
// pass the generation they started with, so a copy of a replaced record is refused.
std::int64_t owned_count(const Json& owned, const char* key) { return loose::integer_or(loose::member(owned, key), 0); }

// Changing either member on a working copy makes store_pending and set_pending_state refuse that
// copy, since they compare it with the stored record.
std::string record_identity(const Json& pending) {
  return loose::text(loose::member(pending, "submitted_at")) + "|" + loose::text(loose::member(pending, "ticket"));
}

double number_or_zero(const Json& value) { return loose::finite_or(value, 0.0); }

bool missing_price(const Json& value) { return loose::finite_or(value, 0.0) == 0.0; }

// Must run before a zero from owned_count is believed: that reader turns a missing count into 0
// too, while here 0 and 0 pass as a real flat report and a missing count fails.
bool usable_owned(const Json& owned) {
  if (!owned.is_object()) return false;
  const auto positions = loose::integer(loose::member(owned, "positions"), false);
  const auto orders = loose::integer(loose::member(owned, "orders"), false);
  return positions && orders && *positions >= 0 && *orders >= 0;
}

bool same_account(const AccountState& given, const AccountState& fresh) {
  return !given.login.empty() && !given.server.empty() && !given.bridge_session.empty() &&
         given.login == fresh.login && given.server == fresh.server && given.bridge_session == fresh.bridge_session;
}

Json trusted_owned(const AccountState& given, const AccountState& fresh, const Json& owned) {
  if (!fresh.online) throw RuntimeError("MT5桥接尚未在线");
  if (!same_account(given, fresh)) throw RuntimeError("MT5账户、服务器或桥接会话与当前挂单不一致");
  if (!usable_owned(owned)) throw RuntimeError("MT5快照缺少本策略持仓和挂单计数");
  return owned;
}

// rfind with position 0 can match only at the start, so this is a prefix test. It depends on the
// message wording, which has to change here and at the thrower together.
bool unanswered_command(const TimeoutError& timeout) {
  return std::string_view(timeout.what()).rfind("MT5桥接命令超时：", 0) == 0;
}

}  // namespace pending_detail

using namespace pending_detail;

// ---- Identity of the record ----------------------------------------------------------------------

std::uint64_t PureAIEngine::pending_generation() const {
  std::lock_guard guard(state_mutex_);
  return state_.pending_generation;
}

bool PureAIEngine::pending_is_current(std::uint64_t generation, const Json& pending) const {
  std::lock_guard guard(state_mutex_);
  return state_.pending.is_object() && state_.pending_generation == generation &&
         record_identity(state_.pending) == record_identity(pending);
}

// Check and write share one hold of the lock, so the record cannot be replaced in between. A
// refused write leaves the state untouched.
bool PureAIEngine::store_pending(std::uint64_t generation, const Json& pending) {
  std::lock_guard guard(state_mutex_);
  if (!state_.pending.is_object() || state_.pending_generation != generation ||
      record_identity(state_.pending) != record_identity(pending)) {
    return false;
  }
  state_.pending = pending;
  return true;
}

bool PureAIEngine::set_pending_state(std::uint64_t generation, const Json& pending,
                                     const std::function<void(PureAIState&)>& change) {
  std::lock_guard guard(state_mutex_);
  if (!state_.pending.is_object() || state_.pending_generation != generation ||
      record_identity(state_.pending) != record_identity(pending)) {
    return false;
  }
  state_.pending = pending;
  // Runs after the record is written, so a change that sets s.pending to nullptr wins over the
  // copy. It also runs with state_mutex_ held: values that need another locking method have to be
  // fetched before the call.
  change(state_);
  return true;
}

std::vector<Json> PureAIEngine::recent_pending_lifecycle() const {
  std::lock_guard guard(state_mutex_);
  return recent_pending_lifecycle_;
}

// ---- Guard time ------------------------------------------------------------------------------------

PureAIEngine::PendingSyncTiming PureAIEngine::_pending_sync_timing(Json& pending, double at) {
  // Elapsed time is kept in an in-memory timer, the retry bookkeeping in the record. The timer
  // counts only for the generation and identity it was started with; otherwise a new one starts
  // from zero.
  Json sync = loose::member(pending, "sync_watchdog");
  std::lock_guard guard(state_mutex_);
  const std::uint64_t generation = state_.pending_generation;
  const std::string identity = record_identity(pending);
  // A sync record that went away (the order showed, or a fill) and came back is a new one.
  const bool new_sync = !sync.is_object();
  if (new_sync) sync = Json::object();
  const bool belongs = _pending_sync_timer && _pending_sync_timer->generation == generation &&
                       _pending_sync_timer->identity == identity && !new_sync;
  if (!belongs) {
    // This value was measured from the old timer's zero point. An old 95 set against a new elapsed
    // of 3 would give -92 and hold the watchdog back until the new timer had passed 95 too.
    sync.erase("last_watchdog_elapsed");
    pending.erase("empty_broker_snapshot");
    double grace = 0.0;
    if (const auto submitted = loose::number(loose::member(pending, "submitted_at")); submitted && std::isfinite(*submitted)) {
      grace = std::max(grace, *submitted + PENDING_SUBMISSION_GRACE_SECONDS - at);
    }
    if (std::isfinite(_execution_sync_until)) grace = std::max(grace, _execution_sync_until - at);
    // A submitted_at 10 seconds ahead of the clock would stretch the window by 10, so it is cut to
    // the constant; windows already over give 0.
    grace = std::min(PENDING_SUBMISSION_GRACE_SECONDS, std::max(0.0, grace));
    PendingSyncTimer timer;
    timer.generation = generation;
    timer.identity = identity;
    timer.wall_start = at;
    timer.monotonic_start = clock_.monotonic();
    timer.grace = grace;
    _pending_sync_timer = timer;
  }
  pending["sync_watchdog"] = sync;
  const PendingSyncTimer& timer = *_pending_sync_timer;
  const double monotonic = std::chrono::duration<double>(clock_.monotonic() - timer.monotonic_start).count();
  PendingSyncTiming out;
  // Takes the larger clock reading: if the wall clock is set back to 50 seconds before the start
  // while the monotonic clock counts 7, elapsed is 7 and not negative.
  out.elapsed = std::max({0.0, at - timer.wall_start, monotonic});
  out.grace_remaining = std::max(0.0, timer.grace - out.elapsed);
  return out;
}

// ---- Reconciliation -----------------------------------------------------------------------------------

std::optional<std::pair<AccountState, Json>> PureAIEngine::_reconcile_pending_broker(const AccountState& account,
                                                                                     Json& pending,
                                                                                     const std::string& origin) {
  // Returns the account and owned block only for an order still standing. nullopt tells the caller
  // to stop its pass: the record was replaced, or a fill, an end or a wait has been handled here.
  const std::uint64_t generation = pending_generation();
  if (!pending_is_current(generation, pending)) return std::nullopt;
  const double at = now();
  const PendingSyncTiming timing = _pending_sync_timing(pending, at);
  // A copy, put back before every write: members of the record move when keys come and go.
  Json sync = pending["sync_watchdog"];

  AccountState fresh;
  Json owned;
  std::string invalid;
  // A throw and a failed test share one path: text in invalid means nothing from fresh or owned
  // may be used. The first failing test gives the reason.
  try {
    fresh = bridge_->read_fresh_state();
    owned = _state_for_origin(fresh, origin);
    if (!fresh.online) {
      invalid = "MT5桥接尚未在线";
    } else if (!same_account(account, fresh)) {
      invalid = "MT5账户、服务器或桥接会话与当前挂单不一致";
    } else if (!usable_owned(owned)) {
      invalid = "MT5快照缺少本策略持仓和挂单计数";
    } else if (fresh.timestamp <= 0) {
      invalid = "MT5快照缺少发布时间";
    } else if (fresh.timestamp < account.timestamp &&
               !(account.heartbeat_revision > 0 && fresh.heartbeat_revision > account.heartbeat_revision)) {
      // An older timestamp passes only if the heartbeat revision moved on. Against an account at
      // 500 with revision 8, a snapshot at 498 is refused with revision 8 and accepted with
      // revision 9.
      invalid = "MT5快照早于当前账户快照";
    }
  } catch (const std::exception& error) {
    invalid = explain_error(error, "挂单同步");
  }

  // Parks the order until the next look. The sync copy goes back into the record first, because
  // set_pending_state stores the record as it stands.
  const auto save_wait = [&](const std::string& mode, const std::string& message) {
    pending["sync_watchdog"] = sync;
    set_pending_state(generation, pending, [&](PureAIState& s) {
      s.mode = mode;
      s.message = message;
      s.next_analysis_at = at + _PENDING_SYNC_RETRY_SECONDS;
    });
    _save();
  };
  const auto watchdog_due = [&] {
    // The default of minus one retry gap lets the first attempt through as soon as the threshold
    // is reached. After an attempt at elapsed 45, the next needs 45 plus the gap.
    const double last = loose::finite_or(loose::member(sync, "last_watchdog_elapsed"), -_PENDING_SYNC_WATCHDOG_RETRY_SECONDS);
    return timing.elapsed >= _PENDING_SYNC_WATCHDOG_SECONDS && timing.elapsed - last >= _PENDING_SYNC_WATCHDOG_RETRY_SECONDS;
  };
  const auto count_watchdog = [&] {
    sync["last_watchdog_elapsed"] = timing.elapsed;
    sync["watchdog_attempts"] = loose::integer_or(loose::member(sync, "watchdog_attempts"), 0) + 1;
  };

  if (!invalid.empty()) {
    // An unusable read breaks the chain: the two empty sightings that end an order must have no
    // such read between them.
    pending.erase("empty_broker_snapshot");
    if (!sync.contains("first_invalid_at")) sync["first_invalid_at"] = at;
    sync["last_invalid_at"] = at;
    sync["invalid_reads"] = loose::integer_or(loose::member(sync, "invalid_reads"), 0) + 1;
    // Here the watchdog changes only the mode, message, counters and log. Without a usable
    // snapshot nothing shows whether the order is gone, so the record stays.
    if (watchdog_due()) {
      sync["last_watchdog_at"] = at;
      count_watchdog();
      save_wait("BRIDGE_WAIT", "MT5订单快照连续异常，已自动重新核对；确认桥接恢复前不会重复下单或调用挂单AI4");
      _log("orders", Json{{"event", "pending_sync_watchdog_retry"},
                          {"reason", invalid},
                          {"strategy_origin", origin},
                          {"sync_watchdog", sync}});
    } else {
      save_wait("ENTRY_SYNC", "正在等待同一MT5账户的有效订单快照，暂不判断挂单能否成交");
    }
    return std::nullopt;
  }

  {
    std::lock_guard guard(state_mutex_);
    _last_account = fresh;
  }
  const std::int64_t positions = owned_count(owned, "positions");
  const std::int64_t orders = owned_count(owned, "orders");
  // Orders are tested before positions, so a block with one of each still counts as a standing
  // order. Dropping sync_watchdog makes the next _pending_sync_timing call start a new timer.
  if (orders > 0) {
    pending.erase("empty_broker_snapshot");
    pending.erase("sync_watchdog");
    store_pending(generation, pending);
    return std::make_pair(fresh, owned);
  }
  if (positions > 0) {
    pending.erase("sync_watchdog");
    const double opened = _mt5_position_time(owned, at);
    set_pending_state(generation, pending, [&](PureAIState& s) {
      s.pending = nullptr;
      s.position_opened_at = opened;
      // The stored ai4 answer judged the unfilled order and must not stand as a verdict on the new
      // position.
      if (s.last_ai.is_object()) s.last_ai.erase("ai4");
      if (s.last_ai_times.is_object()) s.last_ai_times.erase("ai4");
      s.mode = "POSITION_OPEN";
      s.next_analysis_at = 0.0;
      s.message = "MT5已确认挂单成交，立即转入持仓保护与AI4持仓管理";
    });
    _record_fill(owned);
    _save();
    return std::nullopt;
  }

  // Flat: only two distinct publications after the grace, or the watchdog, end the order.
  Json first = loose::member(pending, "empty_broker_snapshot");
  const bool had_first = first.is_object();
  sync["last_valid_at"] = at;
  const std::int64_t revision = fresh.heartbeat_revision;
  bool distinct = false;
  if (had_first) {
    // Revisions decide when both are known: 12 then 13 are two publications even with equal
    // timestamps, 12 then 12 is one read twice. If either is 0, the timestamp has to grow.
    const std::int64_t first_revision = loose::integer_or(loose::member(first, "revision"), 0);
    distinct = revision != 0 && first_revision != 0
                   ? revision > first_revision
                   : fresh.timestamp > loose::integer_or(loose::member(first, "timestamp"), 0);
  }
  const double seen_elapsed = had_first ? loose::finite_or(loose::member(first, "seen_elapsed"), timing.elapsed) : 0.0;
  bool ended = false;
  AccountState ending = fresh;
  // Example with the grace over: first empty sighting at elapsed 6.0, revision 12. Revision 13 at
  // 6.4 is distinct but only 0.4 later, so it waits; revision 14 at 7.2 is 1.2 later and the order
  // ends.
  if (timing.grace_remaining > 0 || !had_first || !distinct || timing.elapsed - seen_elapsed < 1.0) {
    if (timing.grace_remaining > 0) {
      // During the grace the order may simply not show yet, so an empty snapshot does not count as
      // the first sighting.
      pending.erase("empty_broker_snapshot");
    } else if (!had_first) {
      pending["empty_broker_snapshot"] = Json{{"timestamp", fresh.timestamp},
                                              {"revision", revision},
                                              {"seen_at", at},
                                              {"seen_elapsed", timing.elapsed},
                                              {"last_seen_at", at},
                                              {"watchdog_attempted", false}};
    } else {
      pending["empty_broker_snapshot"]["last_seen_at"] = at;
    }
    if (timing.grace_remaining <= 0 && watchdog_due()) {
      Json stored = pending["empty_broker_snapshot"];
      stored["watchdog_attempted"] = true;
      stored["watchdog_at"] = at;
      // Counted before the read, so an attempt that throws also waits out the retry gap.
      count_watchdog();
      bool valid = false;
      try {
        const AccountState verify = bridge_->read_fresh_state();
        const Json verify_owned = _state_for_origin(verify, origin);
        const std::int64_t stamp = loose::integer_or(loose::member(stored, "timestamp"), 0);
        const std::int64_t stored_revision = loose::integer_or(loose::member(stored, "revision"), 0);
        // Unlike the distinct test, an equal timestamp is enough here: 500 against a stored 500
        // passes. A position or order in this snapshot makes it not valid, and the next pass sorts
        // it out.
        valid = verify.online && same_account(account, verify) && usable_owned(verify_owned) &&
                owned_count(verify_owned, "positions") == 0 && owned_count(verify_owned, "orders") == 0 &&
                verify.timestamp > 0 && (verify.timestamp >= stamp || verify.heartbeat_revision > stored_revision);
        if (valid) {
          ending = verify;
          owned = verify_owned;
          stored["timestamp"] = verify.timestamp;
        }
      } catch (const std::exception&) {
        valid = false;
      }
      pending["empty_broker_snapshot"] = stored;
      if (!valid) {
        save_wait("BRIDGE_WAIT", "MT5订单同步超过保护等待，自动复核未得到可用空状态；继续重试，不会重复下单");
        return std::nullopt;
      }
      sync["last_watchdog_at"] = at;
      pending["sync_watchdog"] = sync;
      _log("orders", Json{{"event", "pending_sync_watchdog_confirmed_flat"},
                          {"ticket", loose::member(pending, "ticket")},
                          {"strategy_origin", origin},
                          {"sync_watchdog", sync}});
      ended = true;
    }
    if (!ended) {
      const bool attempted = loose::integer_or(loose::member(sync, "watchdog_attempts"), 0) > 0;
      std::string message;
      if (attempted) {
        message = "MT5订单同步超过保护等待，继续自动复核；确认前不会重复下单或调用挂单AI4";
      } else if (had_first && timing.elapsed >= 15.0) {
        message = "MT5订单快照尚未更新，正在自动重连核对；确认前不会重复下单或调用挂单AI4";
      } else {
        message = "MT5当前无该策略持仓和挂单，正在确认交易是否已经结束";
      }
      save_wait(attempted ? "BRIDGE_WAIT" : "ENTRY_SYNC", message);
      return std::nullopt;
    }
  }
  pending["sync_watchdog"] = sync;

  // The order has ended at the broker.
  std::optional<TradeLifecycleRecord> closed;
  // A journal entry with a filled_timestamp means the position was opened and is gone again, which
  // is an exit. Without it the order ended unfilled.
  bool filled = false;
  {
    std::lock_guard journal(journal_mutex_);
    if (const auto active = lifecycle_->active()) filled = !loose::member(*active, "filled_timestamp").is_null();
  }
  if (filled) {
    closed = _finish_lifecycle(owned, "broker_side_exit");
  } else {
    std::lock_guard journal(journal_mutex_);
    CloseDetails details;
    details.broker = Json{{"order_ticket", loose::member(pending, "ticket")},
                          {"timestamp", ending.timestamp},
                          {"positions", owned_count(owned, "positions")},
                          {"orders", owned_count(owned, "orders")}};
    closed = lifecycle_->close("pending_absent_confirmed", details);
  }
  _remember_pending(pending, Json::object(), Json{{"reason", "broker_confirmed_flat"}}, "broker_confirmed_ended");
  const bool enabled = status().enabled;
  set_pending_state(generation, pending, [&](PureAIState& s) {
    s.pending = nullptr;
    s.position_opened_at.reset();
    s.price_alert = nullptr;
    if (s.last_ai.is_object()) s.last_ai.erase("ai4");
    if (s.last_ai_times.is_object()) s.last_ai_times.erase("ai4");
    s.mode = enabled ? "ANALYZING" : "IDLE";
    s.next_analysis_at = 0.0;
    s.message = "MT5已确认该策略无持仓和挂单，旧挂单等待已结束，重新分析";
    // A leftover sync window would lengthen the grace of the next order in _pending_sync_timing.
    // Resetting it inside the closure ties it to the record still being current.
    _execution_sync_until = 0.0;
    _flat_confirmations = 0;
  });
  _log("orders", Json{{"event", "pending_broker_confirmed_ended"},
                      {"ticket", loose::member(pending, "ticket")},
                      {"strategy_origin", origin},
                      {"timestamp", ending.timestamp},
                      {"lifecycle", closed ? Json(*closed) : Json(nullptr)}});
  _save();
  return std::nullopt;
}

// ---- Expiry --------------------------------------------------------------------------------------------

bool PureAIEngine::_pending_expired(const Json& pending, std::optional<double> at_in) const {
  // The earliest deadline wins and the moment itself counts as expired: with deadlines of 1500 and
  // 1600, 1499 is alive and 1500 is not. With no deadline the answer is false.
  if (!pending.is_object()) return false;
  const double at = at_in ? *at_in : now();
  std::optional<double> earliest;
  const auto deadline = [&](double value) { earliest = earliest ? std::min(*earliest, value) : value; };
  if (const Json& submitted = loose::member(pending, "submitted_at"); submitted.is_number()) {
    const double value = submitted.get<double>();
    if (std::isfinite(value) && value > 0) deadline(value + PENDING_MAX_LIFE_SECONDS);
  }
  for (const char* key : {"hard_expires_at", "expires_at", "broker_expiry_at"}) {
    if (!pending.contains(key)) continue;
    const Json& value = pending[key];
    if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) continue;
    const auto number = value.is_boolean() ? std::nullopt : loose::number(value);
    // Null and empty text mean no deadline and were skipped. Anything else unreadable, a boolean,
    // 0 or a negative number ends the order at once, so a damaged deadline never lifts the limit.
    if (!number || !std::isfinite(*number) || *number <= 0) return true;
    deadline(*number);
  }
  return earliest && at >= *earliest;
}

// ---- Take-profit, stop and 2R lines --------------------------------------------------------------------

Json PureAIEngine::_pending_protection_trigger(const Json& pending, const Json& quote, bool stop_invalidation_2r) {
  const Json& plan = loose::member(pending, "plan");
  const std::string side = loose::upper_text(loose::member(plan, "side"));
  if (side != "LONG" && side != "SHORT") return nullptr;
  const auto bid = decimal::from_json(loose::member(quote, "bid"));
  const auto ask = decimal::from_json(loose::member(quote, "ask"));
  // A missing, zero or crossed quote gives null, the same answer as no line reached; callers
  // cannot tell them apart.
  if (!bid || !ask || !(*bid > 0) || *bid > *ask) return nullptr;
  // A long position is closed at the bid and a short one at the ask, so the lines are tested
  // against the exit price.
  const Decimal price = side == "LONG" ? *bid : *ask;

  std::vector<Json> candidates;
  if (const Json& layers = loose::member(pending, "layers"); layers.is_array() && !layers.empty()) {
    // The first layer whose line is reached speaks for the whole order; later layers are not
    // looked at.
    for (const Json& layer : layers) candidates.push_back(loose::member(layer, "plan"));
  } else {
    candidates.push_back(plan);
  }
  const auto level = [](const Json& value) -> std::optional<Decimal> {
    const auto number = decimal::from_json(value);
    if (!number || !(*number > 0)) return std::nullopt;
    return number;
  };
  for (const Json& candidate : candidates) {
    std::optional<Decimal> line;
    if (stop_invalidation_2r) {
      Json merged = plan.is_object() ? plan : Json::object();
      if (candidate.is_object()) {
        // Layer values override the plan's, null ones included. pick below differs: a null in the
        // layer falls back to the plan.
        for (const auto& [key, value] : candidate.items()) merged[key] = value;
      }
      line = detail::_stop_pending_boundary(merged);
    }
    const auto pick = [&](const char* key) {
      const Json& own = loose::member(candidate, key);
      return level(own.is_null() ? loose::member(plan, key) : own);
    };
    const auto take = pick("take_profit_price");
    std::optional<Decimal> stop = pick("stop_price");
    // The 2R line replaces the plan's stop for this candidate; without one the ordinary stop
    // applies.
    if (line) stop = line;
    const bool is_long = side == "LONG";
    // Touching the line is enough. For a long with take-profit 2410 and stop 2390, a bid of 2410
    // gives TP and 2390 gives SL; a short mirrors both. TP is reported first if both hold.
    if (take && (is_long ? price >= *take : price <= *take)) {
      return Json{{"boundary", "TP"},
                  {"threshold", decimal::format(*take)},
                  {"current_price", decimal::format(price)},
                  {"reason", "未成交挂单的预设止盈/止损价格已被行情越过"}};
    }
    if (stop && (is_long ? price <= *stop : price >= *stop)) {
      return Json{{"boundary", line ? "STOP_2R" : "SL"},
                  {"threshold", decimal::format(*stop)},
                  {"current_price", decimal::format(price)},
                  {"reason", line ? "未成交STOP价格反向越过入场价外2R失效线" : "未成交挂单的预设止盈/止损价格已被行情越过"}};
    }
  }
  return nullptr;
}

// ---- Remembering ------------------------------------------------------------------------------------------

void PureAIEngine::_remember_pending(const Json& pending, const Json& lifecycle_input, const Json& final_review,
                                     const std::string& outcome) {
  Json row{{"outcome", outcome},
           {"plan", loose::member(pending, "plan")},
           {"lifecycle", lifecycle_input.is_null() ? Json::object() : lifecycle_input},
           {"final_review", final_review},
           {"ended_at", beijing_iso_text(clock_.now())}};
  std::lock_guard guard(state_mutex_);
  recent_pending_lifecycle_.push_back(std::move(row));
  // The oldest row sits in front: with a limit of 3, a fourth entry drops the first.
  while (recent_pending_lifecycle_.size() > RECENT_PENDING_KEPT) {
    recent_pending_lifecycle_.erase(recent_pending_lifecycle_.begin());
  }
}

}  // namespace brightloom::pure_ai

// The confirmation watch in the engine against the fake bridge service: arming, its ends, the
// repeated-failure block, market entries (added layers, an acknowledgement before the position
// shows, an unanswered command judged only on a newer snapshot) and the settings wait; the guard
// and the watch beside a reader.

#include <algorithm>
#include <atomic>
#include <thread>

#include "brightloom/pure_ai/market_context.h"
#include "brightloom/pure_ai/scalp_execution.h"
#include "pure_ai/engine_analysis_fixture.h"
#include "support/trader_engine.h"

namespace brightloom::pure_ai {
namespace {

using namespace analysis_testing;

// Stop 2340 and target 2375 are the same for every zone, so tests vary only where a zone lies and
// how confident it is. A zone built with entry 2346 therefore risks 6.00 from its own price, but
// more when the entry fills at the current quote.
Json zone(double entry, double confidence) {
  return Json{{"entry_price", entry}, {"zone_radius", 0.5}, {"confidence", confidence},
              {"stop_price", 2340.0}, {"take_profit_price", 2375.0}, {"reason", "前低承接"}};
}

// A scalp LONG waiting for a pull-back under the fake quote (2350.10/2350.30).
Json waiting_long(Json zones = Json::array({zone(2345.0, 85)})) {
  // The default single zone at 2345 lies 5.10 under the fake bid of 2350.10, so a freshly armed
  // watch is not touched by the quote. Tests that need layers pass their own array of zones.
  return Json{{"action", "PLAN_LONG"}, {"side", "LONG"}, {"confidence", 85},
              {"execution_mode", "WAIT_FOR_LOCAL_CONFIRMATION"}, {"entry_candidates", std::move(zones)}};
}

// Runs the watch one pass at a time. A test arms it from a plan without any AI answer, optionally
// primes a candidate, then calls _monitor_scalp_trigger itself. Nothing happens between those
// calls unless the test moves the fake clock, edits the engine state or scripts the bridge, so the
// order of the steps in a test is the order of events.
class ScalpWatchEngineTest : public AnalysisEngineTest {
 protected:
  // The flat account matters: the first entry has to be a first layer, with no position or order
  // already at the broker. A test that wants another quote publishes it before armed(), because
  // arming reads the quote that is current at that moment.
  ScalpWatchEngineTest() {
    config->set(keys::pure_ai_timeframe_profile, "scalp");
    mt5.service->publish_market(FakeMarket{});
    mt5.service->set_account(testing::trader_account(Json{{"positions", 0}, {"orders", 0}}));
  }
  // Takes the place of an analysis cycle: it binds the engine to the fake account, enables it and
  // hands the plan to the arming step directly. The decision price 2350.20 is the mid of 2350.10
  // and 2350.30, so a test that changes the quote must keep that mid or the two will disagree.
  std::unique_ptr<PureAIEngine> armed(Json plan = waiting_long()) {
    auto engine = make();
    engine->_activate_scope(account());
    engine->update_state([](PureAIState& s) { s.enabled = true; });
    const auto market = mt5.bridge->read_market("XAUUSDc", 0.0);
    const Json context = detail::_context(*market, mt5.clock);
    engine->_arm_scalp_trigger(plan, context, decimal::parse("2350.20"));
    return engine;
  }
  // Candidate `i` has paused under the quote and one release sample is in: the next pass at the
  // mid (2350.20) confirms it. The escape line is taken away so the quote never ends the watch.
  void prime(PureAIEngine& engine, std::size_t i) {
    // All times below are offsets from this one reading. The pause was ready 10 seconds ago and
    // the release sample is 2 seconds old, so the sample falls after the pause. Call this right
    // before the monitoring pass, since a later clock step ages both.
    const double at = now();
    engine.update_state([&](PureAIState& s) {
      s.scalp_trigger["cancel_if_price_reaches"] = 0;
      Json& c = s.scalp_trigger["candidates"][i];
      c["pause_ready_at"] = at - 10;
      c["pause_low"] = 2349.80;
      c["pause_high"] = 2349.90;
      // The top of the pause plus this buffer is 2349.95. The stored sample at 2350.16 and the
      // live mid at 2350.20 both lie above it, which is what lets the next pass count the release
      // as confirmed.
      c["release_buffer"] = 0.05;
      c["pause_observation"] = Json{{"dwell_seconds", 8.0}, {"observed_range", 0.1}, {"narrow_limit", 0.3}};
      c["post_pause_samples"] = Json::array({Json{{"timestamp", at - 2}, {"price", 2350.16}}});
    });
  }
  // The clock moves first and the fake service settles afterwards, so that its quote and status
  // are current at the new time. Without the settling, the next pass would meet data as old as the
  // step.
  void wait(double seconds) {
    mt5.clock.advance(std::chrono::duration<double>(seconds));
    mt5.service->settle();
  }
  // Looks through the whole event log, so a true result says that the event happened at some
  // point, not when or how often.
  bool logged(PureAIEngine& engine, const std::string& name) {
    const auto all = events(engine);
    return std::find(all.begin(), all.end(), name) != all.end();
  }
};

TEST_F(ScalpWatchEngineTest, ArmingShowsTheZonesAndWaitsUntilTheWatchExpires) {
  auto engine = armed();
  const PureAIState state = engine->status();
  ASSERT_TRUE(state.scalp_trigger.is_object());
  EXPECT_EQ(state.mode, "SCALP_CONFIRMATION_WAIT");
  // rfind with position 0 can only match at the start, so this is a prefix test; the rest of the
  // message is left free to change.
  EXPECT_EQ(state.message.rfind("短线做多候选回踩区：2345", 0), 0u) << state.message;
  EXPECT_NE(state.message.find("确认后市价做多；价格先涨至"), std::string::npos);
  // An armed watch holds back the next analysis until its own expiry, so the two times must be the
  // same value.
  EXPECT_DOUBLE_EQ(state.next_analysis_at, state.scalp_trigger["expires_at"].get<double>());
  EXPECT_EQ(state.scalp_trigger["filled_count"], 0);
  EXPECT_TRUE(logged(*engine, "scalp_confirmation_armed"));
  // The watch persists as it is.
  EXPECT_EQ((*try_read_json(engine->runtime_path()))["scalp_trigger"], state.scalp_trigger);

  // 181 seconds takes the clock past the expiry, and a single pass is then enough to drop the
  // watch and ask for a new analysis.
  wait(181.0);
  engine->_monitor_scalp_trigger(account());
  EXPECT_TRUE(engine->status().scalp_trigger.is_null());
  EXPECT_EQ(engine->status().mode, "ANALYZING");
  EXPECT_EQ(engine->status().message, "短线候选观察已到期，立即重新分析");
  EXPECT_EQ(records(*engine, "orders").back()["reason"], "confirmation_expired_without_entry");
}

TEST_F(ScalpWatchEngineTest, ARunToTheTargetAndAnOldFormEndTheWatch) {
  auto engine = armed();
  // The line is moved to the quote instead of the quote to the line: 2350.0 lies under both the
  // bid 2350.10 and the ask 2350.30, so the price has already passed it while no zone was visited.
  engine->update_state([](PureAIState& s) { s.scalp_trigger["cancel_if_price_reaches"] = 2350.0; });
  engine->_monitor_scalp_trigger(account());
  EXPECT_TRUE(engine->status().scalp_trigger.is_null());
  EXPECT_EQ(engine->status().message, "价格未回踩便已向目标走掉，短线计划失效并立即重新分析，不追价");
  EXPECT_EQ(records(*engine, "orders").back()["reason"], "price_moved_to_target_without_entry");

  engine = armed();
  // Any watch restored with other entry semantics than the current ones is dropped on the next
  // pass, not interpreted, and the reason is logged as a replacement.
  engine->update_state([](PureAIState& s) { s.scalp_trigger["entry_semantics"] = "BREAKOUT_OR_REACTION"; });
  engine->_monitor_scalp_trigger(account());
  EXPECT_TRUE(engine->status().scalp_trigger.is_null());
  EXPECT_EQ(engine->status().message, "候选区观察计划来自旧版本，需要按最新报价重新分析，立即按最新行情重新分析");
  EXPECT_TRUE(logged(*engine, "scalp_confirmation_replaced"));
  // The count covers both engines of this test, so neither way of ending the watch sent an order.
  EXPECT_EQ(commands_named("pure_ai_place").size(), 0u);
}

TEST_F(ScalpWatchEngineTest, AConfirmationWhereARecentTradeFailedWithoutExcursionIsBlocked) {
  auto engine = armed();
  // The journal needs the three steps in this order: a trade is begun, filled and then closed. The
  // trade entered at 2350.2 and left at 2347.2 with no favourable move recorded, and the
  // confirmation primed below comes at the mid 2350.20, the same place.
  engine->with_lifecycle([](TradeLifecycleJournal& journal) {
    journal.begin(testing::trader_decision("scalp", "MARKET", 2350.2, 2340.0, 2375.0));
    journal.filled("LONG", 2350.2, FillDetails{std::nullopt, Json("9001"), Json(0.01), nullptr});
    CloseDetails details;
    details.exit_price = 2347.2;
    details.realized_pnl = -3.0;
    journal.close("broker_side_exit", details);
  });
  // The candidate is made ready on purpose. Without it the pass would send nothing anyway, and the
  // missing order would say nothing about the block.
  prime(*engine, 0);
  const double at = now();
  engine->_monitor_scalp_trigger(account());
  const PureAIState state = engine->status();
  EXPECT_TRUE(state.scalp_trigger.is_null());
  EXPECT_EQ(state.message, "候选区虽完成局部确认，但与近期零有利波动亏损处于同一区域；30秒后按新位置重新分析，不机械反向");
  // The block ends the watch and delays the new analysis by 30 seconds. The tolerance covers the
  // time between reading the clock here and the pass stamping its own.
  EXPECT_NEAR(state.next_analysis_at, at + 30.0, 0.5);
  EXPECT_TRUE(logged(*engine, "scalp_repeated_failed_location_blocked"));
  EXPECT_EQ(commands_named("pure_ai_place").size(), 0u);
}

TEST_F(ScalpWatchEngineTest, WithTwoPositionsAllowedTheSecondZoneAddsALayer) {
  config->set(keys::pure_ai_multi_position_enabled, true);
  config->set(keys::pure_ai_max_positions, 2);
  // Three zones against two allowed positions: the limit is reached while a zone is still left, so
  // the watch must end because of the limit and not because the zones ran out.
  auto engine = armed(waiting_long(Json::array({zone(2346.0, 70), zone(2344.0, 80), zone(2342.0, 90)})));
  ASSERT_EQ(engine->status().scalp_trigger["candidates"].size(), 3u);

  prime(*engine, 0);
  engine->_monitor_scalp_trigger(account());
  PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "POSITION_OPEN") << state.message;
  ASSERT_TRUE(state.scalp_trigger.is_object());  // two zones still wait, one entry of two made
  EXPECT_EQ(state.scalp_trigger["filled_count"], 1);
  EXPECT_EQ(state.last_plan["_decision_role"], "SCALP_LOCAL_CONFIRMATION");

  wait(2.0);
  // Priming follows the wait because its times are taken from the current clock; done before it,
  // the release sample would be 4 seconds old instead of 2.
  prime(*engine, 1);
  engine->_monitor_scalp_trigger(account());
  state = engine->status();
  const auto places = commands_named("pure_ai_place");
  ASSERT_EQ(places.size(), 2u) << state.message;
  // Only the added layer may be placed beside an open position. The first entry asks for an empty
  // account, so an unexpected position there is not silently stacked on.
  EXPECT_EQ(places[0]["allow_existing"], false);
  EXPECT_EQ(places[1]["allow_existing"], true);
  EXPECT_EQ(places[1]["maximum_entries"], 2);
  EXPECT_TRUE(state.scalp_trigger.is_null());  // the last allowed entry ends the watch
  const auto active = active_lifecycle(*engine);
  ASSERT_TRUE(active.has_value());
  ASSERT_TRUE((*active)["fills"].is_array());
  // Layers are numbered from 1, so the second entry carries index 2, and both fills belong to one
  // lifecycle.
  EXPECT_EQ((*active)["fills"].back()["layer_index"], 2);
  EXPECT_TRUE(logged(*engine, "scalp_confirmation_entered"));
  EXPECT_EQ(records(*engine, "orders").back()["candidate"]["status"], "FILLED");
}

TEST_F(ScalpWatchEngineTest, AWatchDroppedWhileTheEntryIsSentStaysDropped) {
  config->set(keys::pure_ai_multi_position_enabled, true);
  config->set(keys::pure_ai_max_positions, 2);
  // With these zones and limits the watch would normally survive the first entry. A null watch
  // after the pass therefore comes from the drop below.
  auto engine = armed(waiting_long(Json::array({zone(2346.0, 70), zone(2344.0, 80), zone(2342.0, 90)})));
  prime(*engine, 0);
  // The controls drop the watch while the terminal executes the entry.
  PureAIEngine* target = engine.get();
  // The callback runs in the middle of the pass, between sending the command and handling its
  // answer. If the pass then wrote back the copy of the watch it had read earlier, the dropped
  // watch would come alive again.
  mt5.service->on_command("pure_ai_place", [target](testing::FakeBridgeService&, const Json&, const Json&) {
    target->update_state([](PureAIState& s) { s.scalp_trigger = nullptr; });
  });
  engine->_monitor_scalp_trigger(account());
  const PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "POSITION_OPEN") << state.message;
  EXPECT_TRUE(state.scalp_trigger.is_null());
}

TEST_F(ScalpWatchEngineTest, AnAcknowledgedEntryNotYetVisibleWaitsInEntrySync) {
  auto engine = armed();
  prime(*engine, 0);
  // The terminal accepts the order, but the position is not yet in the account snapshot. The
  // engine must not treat that gap as a failed entry.
  mt5.service->script(AckScript::accepted_not_yet_visible().for_command("pure_ai_place"));
  const double at = now();
  engine->_monitor_scalp_trigger(account());
  const PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "ENTRY_SYNC") << state.message;
  ASSERT_TRUE(state.pending.is_object());
  EXPECT_EQ(state.pending["submission_status"], "ACKNOWLEDGED_MARKET_SYNC");
  // Three deadlines are counted from the submission: a review after 5 seconds, the normal end of
  // the wait after 30 and the hard end after 60.
  EXPECT_NEAR(state.pending["expires_at"].get<double>() - at, 30.0, 0.5);
  EXPECT_NEAR(state.pending["hard_expires_at"].get<double>() - at, 60.0, 0.5);
  EXPECT_NEAR(state.pending["next_review_at"].get<double>() - at, 5.0, 0.5);
  // The opening time stays unset until a snapshot shows the position; the acknowledgement alone
  // does not open it.
  EXPECT_FALSE(state.position_opened_at.has_value());
  EXPECT_EQ(state.message, "短线候选区1已确认，市价LONG入场，保护单已提交");
}

TEST_F(ScalpWatchEngineTest, AnUnansweredEntryWhosePositionShowsIsAdopted) {
  auto engine = armed();
  prime(*engine, 0);
  // The order is executed but its answer never arrives, so the command times out. The position in
  // the account outweighs the missing answer, and neither a rejection nor a closed lifecycle may
  // be recorded.
  mt5.service->script(AckScript::lost_answer().for_command("pure_ai_place"));
  engine->_monitor_scalp_trigger(account());
  const PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "POSITION_OPEN");
  EXPECT_EQ(state.message, "短线入场回执异常，但MT5已确认持仓，继续由保护单和AI4管理");
  EXPECT_TRUE(state.scalp_trigger.is_null());
  EXPECT_FALSE(logged(*engine, "scalp_confirmation_rejected"));
  EXPECT_TRUE(closed_lifecycles(*engine).empty());
  const auto active = active_lifecycle(*engine);
  ASSERT_TRUE(active.has_value());
  EXPECT_FALSE((*active)["filled_timestamp"].is_null());
}

TEST_F(ScalpWatchEngineTest, AnUnansweredEntryIsNotPlacedOnlyOnASnapshotNewerThanTheCommand) {
  config->set(keys::pure_ai_multi_position_enabled, true);
  config->set(keys::pure_ai_max_positions, 2);
  // Two zones under a limit of two leave one candidate waiting after the first entry. That lets
  // both blocks show that an unresolved or refused entry ends the whole watch, not just its own
  // candidate.
  const Json zones = Json::array({zone(2346.0, 70), zone(2344.0, 80)});
  {
    SCOPED_TRACE("the terminal fell silent: no newer snapshot, so the entry is reconciled, not refused");
    auto engine = armed(waiting_long(zones));
    prime(*engine, 0);
    mt5.service->script(AckScript::none().for_command("pure_ai_place"));
    // The command gets no answer, and with the heartbeat off no later snapshot can arrive either.
    // The last one was taken before the command, so the order missing from it proves nothing.
    mt5.service->set_auto_heartbeat(false);
    engine->_monitor_scalp_trigger(account());
    mt5.service->set_auto_heartbeat(true);
    mt5.service->settle();  // the quote and status are current again before the next engine arms
    const PureAIState state = engine->status();
    EXPECT_EQ(state.mode, "ENTRY_SYNC") << state.message;
    EXPECT_EQ(state.message, "短线候选区1已确认，市价LONG入场，保护单已提交；MT5回执超时，等待最新快照确认订单状态");
    ASSERT_TRUE(state.pending.is_object());
    EXPECT_EQ(state.pending["submission_status"], "ACKNOWLEDGED_MARKET_SYNC");
    EXPECT_TRUE(state.scalp_trigger.is_null());  // a zone still waits, but nothing is stacked on an unknown entry
    EXPECT_FALSE(logged(*engine, "scalp_confirmation_rejected"));
    EXPECT_TRUE(logged(*engine, "entry_unconfirmed_after_timeout"));
    const Json entered = records(*engine, "orders").back();
    EXPECT_EQ(entered["event"], "scalp_confirmation_entered");
    EXPECT_EQ(entered["ack"]["confirmed_by"], "unconfirmed_after_timeout");
    EXPECT_TRUE(closed_lifecycles(*engine).empty());
    EXPECT_TRUE(active_lifecycle(*engine).has_value());
    EXPECT_EQ(commands_named("pure_ai_place").size(), 1u);
  }
  {
    SCOPED_TRACE("a newer snapshot of the same account without the order: not placed");
    auto engine = armed(waiting_long(zones));
    // The block above ended with a pending entry and an open lifecycle on purpose. Both are
    // cleared so that this engine begins without a trade to reconcile.
    engine->update_state([](PureAIState& s) { s.pending = nullptr; });
    engine->with_lifecycle([](TradeLifecycleJournal& journal) { journal.close("test_reset"); });
    prime(*engine, 0);
    // The same silence as above, but the heartbeat now runs. A snapshot newer than the command
    // arrives without the order, and only that allows the entry to be judged as not placed.
    mt5.service->script(AckScript::none().for_command("pure_ai_place"));
    engine->_monitor_scalp_trigger(account());
    const PureAIState state = engine->status();
    EXPECT_EQ(state.mode, "ANALYZING") << state.message;
    EXPECT_EQ(state.message.rfind("短线确认后价格/保护条件已变化，本次不追价：MT5桥接命令超时：", 0), 0u) << state.message;
    EXPECT_TRUE(state.pending.is_null());
    EXPECT_TRUE(state.scalp_trigger.is_null());
    EXPECT_TRUE(logged(*engine, "scalp_confirmation_rejected"));
    const auto closed = closed_lifecycles(*engine);
    // The history also holds the reset made above, so the reason is searched for instead of
    // comparing the whole list.
    EXPECT_NE(std::find(closed.begin(), closed.end(), "entry_submission_rejected"), closed.end());
    EXPECT_FALSE(active_lifecycle(*engine).has_value());
  }
}

TEST_F(ScalpWatchEngineTest, AnUnansweredAddedLayerWithoutANewerSnapshotLeavesTheOpenTradeAsItIs) {
  config->set(keys::pure_ai_multi_position_enabled, true);
  // Three allowed positions and three zones keep the watch alive after the first entry and leave
  // room for the unanswered second one.
  config->set(keys::pure_ai_max_positions, 3);
  auto engine = armed(waiting_long(Json::array({zone(2346.0, 70), zone(2344.0, 80), zone(2342.0, 90)})));
  prime(*engine, 0);
  engine->_monitor_scalp_trigger(account());
  ASSERT_EQ(engine->status().mode, "POSITION_OPEN") << engine->status().message;
  const auto before = active_lifecycle(*engine);
  ASSERT_TRUE(before.has_value());

  wait(2.0);
  prime(*engine, 1);
  mt5.service->script(AckScript::none().for_command("pure_ai_place"));
  // Switched off only now, after the first layer has filled and shown itself; the stale snapshot
  // still contains that position but cannot say anything about the second order.
  mt5.service->set_auto_heartbeat(false);
  engine->_monitor_scalp_trigger(account());
  mt5.service->set_auto_heartbeat(true);
  const PureAIState state = engine->status();
  EXPECT_EQ(state.mode, "POSITION_OPEN");
  EXPECT_EQ(state.message, "短线第2层提交未确认，保留现有仓位和剩余候选，稍后复核");
  ASSERT_TRUE(state.scalp_trigger.is_object());  // the third zone still waits
  // The unconfirmed layer does not count as an entry, although its command was sent, as the two
  // commands below show.
  EXPECT_EQ(state.scalp_trigger["filled_count"], 1);
  EXPECT_EQ(commands_named("pure_ai_place").size(), 2u);
  // No fill is recorded on the stale snapshot, and the open trade is not closed.
  const auto after = active_lifecycle(*engine);
  ASSERT_TRUE(after.has_value());
  // Comparing with the copy taken before the second command shows that the journal did not guess a
  // fill in either direction.
  EXPECT_EQ((*after)["fills"], (*before)["fills"]);
  EXPECT_EQ((*after)["trade_id"], (*before)["trade_id"]);
  EXPECT_TRUE(closed_lifecycles(*engine).empty());
}

TEST_F(ScalpWatchEngineTest, MarketEntriesSwitchedOffWhileArmedEndTheWatch) {
  auto engine = armed();
  // No candidate is primed here: the pass checks the settings by itself and ends the watch without
  // waiting for a confirmation.
  config->set(keys::pure_ai_disable_market, true);
  engine->_monitor_scalp_trigger(account());
  EXPECT_EQ(engine->status().mode, "SETTINGS_WAIT");
  EXPECT_TRUE(engine->status().scalp_trigger.is_null());
  EXPECT_TRUE(logged(*engine, "entry_disabled_by_settings"));
  EXPECT_EQ(commands_named("pure_ai_place").size(), 0u);
}

// ---- Threads -------------------------------------------------------------------------------------

TEST_F(ScalpWatchEngineTest, TheGuardAndTheWatchRunBesideAStatusReader) {
  auto engine = armed();
  std::atomic<bool> done{false};
  // Between this line and join() only EXPECT checks may be used. A failing ASSERT would return
  // from the test and destroy a thread that is still running, which ends the whole program.
  std::thread reader([&] {
    while (!done) {
      const Json shown = engine->display_status();
      EXPECT_TRUE(shown.is_object());
    }
  });
  // These passes find an unprimed candidate, so they only update the watch while the reader copies
  // the state.
  for (int i = 0; i < 5; ++i) {
    engine->_monitor_scalp_trigger(account());
    wait(1.0);
  }
  prime(*engine, 0);
  mt5.service->script(AckScript::accepted_not_yet_visible().for_command("pure_ai_place"));
  engine->_monitor_scalp_trigger(account());
  // Five guard passes 2 seconds apart cover 10 seconds, well inside the 30 second wait for the
  // position, so the entry stays pending while the guard works on it.
  for (int i = 0; i < 5; ++i) {
    engine->_monitor_pending(account(), PureAIEngine::_pure_state(account()));
    wait(2.0);
  }
  done = true;
  reader.join();
  EXPECT_EQ(commands_named("pure_ai_place").size(), 1u);
}

// The confirmed entry goes out at market and fills at the ask: it is sized there, so at a 1.80
// spread its loss at the stop stays inside the budget.
TEST_F(ScalpWatchEngineTest, TheConfirmedEntryIsSizedAtTheAskSoItsLossStaysInsideTheBudget) {
  config->set(keys::pure_ai_sizing_mode, "auto");
  config->set(keys::pure_ai_max_risk_pct, 0.5);
  // Both limits are set to the same 0.5 percent, so neither one hides the other and the budget is
  // exactly known.
  config->set(keys::pure_ai_absolute_max_risk_pct, 0.5);
  FakeMarket wide;  // mid 2350.20 as before, 1.80 wide
  wide.bid = 2349.30;
  wide.ask = 2351.10;
  mt5.service->publish_market(wide);
  auto engine = armed(waiting_long(Json::array({zone(2346.0, 100)})));
  prime(*engine, 0);
  // Must come after prime(), which writes its own pause band; the values set here replace it.
  engine->update_state([](PureAIState& s) {
    s.scalp_trigger["analysis"]["recommended_risk_pct_total_balance"] = 0.5;
    Json& c = s.scalp_trigger["candidates"][0];
    c["pause_low"] = 2348.90;  // released far enough for the wider spread's buffer
    c["pause_high"] = 2349.00;
  });
  engine->_monitor_scalp_trigger(account());
  const auto places = commands_named("pure_ai_place");
  ASSERT_EQ(places.size(), 1u) << engine->status().message;
  // The budget is 2.50: 2.50 / 11.10 per lot at the ask is 0.22 lots; 0.24, sized at the mid,
  // would lose 2.66 at the stop.
  const double volume = places[0]["volume"].get<double>();
  // 0.22 lots lose 2.442 at the stop and 0.23 would already lose 2.553, so this is the largest
  // hundredth of a lot inside the budget.
  EXPECT_DOUBLE_EQ(volume, 0.22);
  EXPECT_LE(volume * (2351.10 - 2340.0), 2.5);
}

}  // namespace
}  // namespace brightloom::pure_ai

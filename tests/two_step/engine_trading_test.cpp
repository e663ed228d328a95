/*
 * Drives the two-step engine through its entry, trigger, protection and review paths against a
 * fake MT5 terminal, a scripted decision service and a clock the tests move by hand. A test
 * publishes a market and an account state, creates the engine, lets it run a pass or calls one of
 * its underscore steps, then reads the outcome from the status, the event history and the commands
 * that reached the terminal. Order matters in the setup: the engine exists before the market is
 * read through its bridge, and refresh() follows an account change whenever last_account() is to
 * show it. The held-position fixtures also store a position plan first, because the protection and
 * review steps work from it. Waits are compared as absolute times on the fixture clock, with a
 * small tolerance where a pass may let time go by.
 */
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "brightloom/market/micro_regime.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/two_step/engine.h"
#include "brightloom/two_step/engine_evidence.h"
#include "brightloom/two_step/engine_protection.h"
#include "brightloom/two_step/entry_timing.h"
#include "support/bar_fixtures_two_step.h"
#include "support/trade_plans.h"
#include "support/two_step_engine_fixture.h"

namespace brightloom::two_step {
namespace {

using testing::AccountBuilder;
using testing::AckScript;
using testing::FakeDecisionService;
using testing::FakeMarket;
using testing::Ohlc;
using testing::two_step_flat;
using testing::TwoStepEngineFixture;
using testing::TwoStepMarketFixture;

// Fixes the caught type to std::exception, so a caller compares the error text and does not depend
// on the concrete error class.
std::string error_of(const std::function<void()>& action) { return testing::error_text<std::exception>(action); }

// Walks the whole history and keeps overwriting the match, so the newest event of that name wins.
// A null result means the event was never recorded, which some tests use as their check.
Json last_event(const Json& history, const std::string& name) {
  Json found = nullptr;
  for (const Json& row : history) {
    if (row.value("event", "") == name) found = row;
  }
  return found;
}

// Goes through the engine's own bridge, so make() has to come first. A failed read is recorded as
// a test failure and yields a default snapshot, which lets the calling test run on instead of
// stopping here.
BrokerMarketSnapshot read_market(TwoStepEngineFixture& f) {
  auto market = f.engine().bridge().read_market("XAUUSDc", 1.0);
  EXPECT_TRUE(market.has_value());
  return market ? *market : BrokerMarketSnapshot();
}

// With both sides refused locally there is nothing to ask, so the pass must store a block and
// leave the service alone. The block keeps the reference values that later passes compare with the
// live quote.
TEST(TwoStepEntryPause, BothSidesRefusedWaitWithoutAskingAndReleaseOnAMoveOrTheExpiry) {
  TwoStepEngineFixture f;
  FakeMarket market;
  market.bars = 6;  // too little structure for either side
  f.mt5.service->set_market(market);
  TwoStepEngine& engine = f.make();
  engine.enable();
  engine.run_once();
  EXPECT_EQ(engine.status().mode, "ENTRY_REVIEW");
  EXPECT_EQ(f.qorv.request_count(), 0u);
  const Json wait = last_event(f.history(), "entry_preflight_wait");
  ASSERT_TRUE(wait.is_object());
  EXPECT_TRUE(wait["reasons"].contains("LONG"));
  EXPECT_TRUE(wait["reasons"].contains("SHORT"));
  const std::optional<Json> block = engine.entry_block();
  ASSERT_TRUE(block.has_value());
  // The block's expiry and the scheduled analysis are one and the same instant, 20 s ahead. If
  // they drifted apart, the engine would wake to a block still in force, or sleep on after it had
  // lapsed.
  EXPECT_DOUBLE_EQ((*block)["expires_at"].get<double>(), f.now() + 20.0);
  EXPECT_DOUBLE_EQ(engine.status().next_analysis_at, (*block)["expires_at"].get<double>());

  engine._check_entry_block();  // nothing changed
  EXPECT_TRUE(engine.entry_block().has_value());
  const double move = (*block)["move"].get<double>();
  EXPECT_GE(move, 0.2 - 1e-9);  // at least the spread
  // Bid and ask shift together, so the midpoint moves by exactly the stored distance while the
  // spread stays as it was. The price move alone is what the next check sees.
  market.bid += move;
  market.ask += move;
  f.mt5.service->set_market(market);
  engine._check_entry_block();
  EXPECT_FALSE(engine.entry_block().has_value());
  // Zero is a time long past, so a release leaves no wait behind.
  EXPECT_EQ(engine.status().next_analysis_at, 0.0);

  engine.set_entry_block(*block);
  f.mt5.clock.advance(std::chrono::seconds(21));
  engine._check_entry_block();
  EXPECT_FALSE(engine.entry_block().has_value());
}

TEST(TwoStepEntryPause, AfterATerminalCloseOnlyANewClosedBarReleases) {
  TwoStepEngineFixture f;
  FakeMarket market;
  f.mt5.service->set_market(market);
  TwoStepEngine& engine = f.make();
  const BrokerMarketSnapshot snapshot = read_market(f);
  // The last M1 row is the bar still forming; the one before it is the newest closed bar. The
  // index needs at least two rows, since the unsigned size would wrap below zero otherwise.
  const double bar_time = static_cast<double>(snapshot.m1()[snapshot.m1().size() - 2].time);
  // The release distance is zero and the fake quote near 2350 lies some 350 away from the stored
  // 2000, so the price test alone would let go at once. The check that follows shows until_new_bar
  // taking precedence over it.
  engine.set_entry_block(Json{{"symbol", "XAUUSDc"}, {"bar_time", bar_time}, {"midpoint", 2000.0}, {"spread", 0.0},
                              {"move", 0.0}, {"until_new_bar", true}, {"expires_at", f.now() + 60}});
  engine._check_entry_block();  // a far midpoint does not release it
  EXPECT_TRUE(engine.entry_block().has_value());
  f.mt5.clock.advance(std::chrono::seconds(60));
  f.mt5.service->set_market(market);
  engine._check_entry_block();
  EXPECT_FALSE(engine.entry_block().has_value());
}

// The same six bars stop a live pass before any request. Under dry_run the question still carries
// both sides and the answer is written to the history, but the pass ends in ANALYSIS_ONLY and no
// command leaves.
TEST(TwoStepEntryDecision, DryRunAsksAboutBothSidesAndSendsNothing) {
  TwoStepEngineFixture f;
  FakeMarket market;
  market.bars = 6;  // both sides refused: a rehearsal still asks
  f.mt5.service->set_market(market);
  f.config.set(keys::dry_run, Json(true));
  f.qorv.answer(FakeDecisionService::answers(Json{{"direction", testing::qorv_choice_answer("LONG")}}));
  TwoStepEngine& engine = f.make();
  engine.enable();
  // Taken before the pass, because the engine computes the next time somewhere inside it; the
  // tolerance of one second covers the difference.
  const double before = f.now();
  engine.run_once();
  EXPECT_EQ(f.qorv.request_count(), 1u);
  EXPECT_EQ(engine.status().mode, "ANALYSIS_ONLY");
  EXPECT_EQ(engine.status().message, "演练模式（dry_run）：Qorv选择LONG，未发送下单命令");
  EXPECT_NEAR(engine.status().next_analysis_at, before + 30.0, 1.0);
  EXPECT_EQ(f.mt5.service->command_count(), 0u);
  const Json decision = last_event(f.history(), "entry_decision");
  ASSERT_TRUE(decision.is_object());
  EXPECT_EQ(decision["choice"], "LONG");
  EXPECT_EQ(decision["choice_reason"], "model_choice");
  // The sides offered to the service are the keys of the criteria object in the request body, so
  // looking there shows what was really asked.
  const Json criteria = f.qorv.body()["questions"]["direction"]["criteria"];
  EXPECT_TRUE(criteria.contains("LONG") && criteria.contains("SHORT")) << criteria;
}

// The lower-edge rejection market seen from above: only SHORT prices a stop and target.
TwoStepMarketFixture upper_edge_rejection() {
  TwoStepMarketFixture fixture = testing::m1_lower_edge_rejection();
  fixture.m1 = testing::mirrored_rows(fixture.m1, 2000.0);
  fixture.m5 = testing::mirrored_rows(fixture.m5, 2000.0);
  // Mirroring around 2000 turns a price p into 4000 - p and swaps the quote sides: 1999.25 gives
  // the bid 2000.75 and 1999.15 the ask 2000.85. Without the swap the ask would lie under the bid.
  fixture.bid = 4000.0 - 1999.25;
  fixture.ask = 4000.0 - 1999.15;
  return fixture;
}

// The lower-edge rejection inside a wide M5 box: a HALF_LOWER shape, only LONG executable.
TwoStepMarketFixture half_lower_rejection() {
  TwoStepMarketFixture fixture = testing::m1_lower_edge_rejection();
  // Only the M5 rows change. The M1 rejection and the quote stay those of the lower-edge market,
  // so a different outcome between the two comes from the M5 shape alone.
  fixture.m5 = testing::alternating_rows(14, 2005.0, 3.0, 0.5);
  return fixture;
}

// M1 closes rising into a rising M5: a STRONG LONG pressure at the top, where only SHORT finds a target.
TwoStepMarketFixture strong_long_pressure() {
  TwoStepMarketFixture fixture;
  // Rows run from oldest to newest, so the ten level bars have to go in before the climb. The six
  // rising closes start at 2002.1 and step by 0.1, ending at 2002.6, which is also the bid.
  fixture.m1.assign(10, Ohlc{2002.0, 2002.02, 1999.98, 2002.0});
  for (const Ohlc& row : testing::drifting_rows(6, 2002.1, 0.1, 0.02)) fixture.m1.push_back(row);
  fixture.m5 = testing::drifting_rows(14, 1990.0, 1.0, 0.3);
  fixture.bid = 2002.6;
  fixture.ask = 2002.62;
  return fixture;
}

// The bridge's last closed two-step trade, `seconds_ago` before the engine's clock.
Json closed_trade(TwoStepEngineFixture& f, const std::string& side, double pnl, double seconds_ago,
                  std::int64_t identifier = 70001) {
  testing::ClosedTrade trade;
  trade.position_identifier = identifier;
  trade.side = side;
  trade.realized_pnl = pnl;
  trade.entry_price = 1999.5;
  // The terminal's close time is in whole seconds; the cast cuts the fraction off, so a trade can
  // look up to one second older than asked for.
  trade.close_time = static_cast<std::int64_t>(f.now() - seconds_ago);
  return trade.to_json();
}

// Runs one decision per row and keeps two values apart: qorv_choice is what the service answered,
// choice is what the engine goes on with after weighing its own evidence. choice_reason tells
// which of the two prevailed, and it must read the same in the history and in the last plan.
TEST(TwoStepEntryDecision, LocalEvidenceResolvesTheServiceAnswer) {
  struct Case {
    const char* name;
    TwoStepMarketFixture market;
    const char* answer;
    std::optional<std::pair<const char*, double>> closed;  // side and P&L, closed 60 s ago
    // The two strong-pressure rows share market and answer and differ only here. With the switch
    // on, both sides are offered and the local evidence may turn SHORT into LONG; with it off,
    // LONG is not executable, so SHORT stands.
    bool analysis_only;
    std::string choice;
    std::string reason;
    std::string mode;
    std::size_t commands;
  };
  // The expected modes separate three ways of sending nothing: ANALYSIS_ONLY because the switch
  // forbids it, WAITING because the chosen side was not executable, and ENTRY_TRIGGER because the
  // side was accepted but its price trigger has yet to fire.
  const std::vector<Case> cases = {
      {"FULL shape: a fresh profitable SHORT exit at the rejected lower edge turns SHORT into LONG",
       testing::m1_lower_edge_rejection(), "SHORT", std::make_pair("SHORT", 12.5), false, "LONG",
       "fresh_profitable_m1_range_reversal", "POSITION_SYNC", 1},
      {"HALF shape: the same answer stands and is not executable", half_lower_rejection(), "SHORT",
       std::make_pair("SHORT", 12.5), false, "SHORT", "model_choice", "WAITING", 0},
      {"STRONG LONG pressure with both sides offered overrides SHORT", strong_long_pressure(), "SHORT", std::nullopt, true,
       "LONG", "confirmed_one_way_m1_m5_continuation", "ANALYSIS_ONLY", 0},
      {"STRONG LONG pressure whose side is not executable leaves SHORT", strong_long_pressure(), "SHORT", std::nullopt,
       false, "SHORT", "model_choice", "ENTRY_TRIGGER", 0},
      {"only SHORT executable and the answer LONG", upper_edge_rejection(), "LONG", std::nullopt, false, "LONG",
       "model_choice", "WAITING", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoStepEngineFixture f;
    f.publish_market(c.market);
    f.config.set(keys::analysis_only, Json(c.analysis_only));
    f.qorv.answer(FakeDecisionService::answers(Json{{"direction", testing::qorv_choice_answer(c.answer)}}));
    TwoStepEngine& engine = f.make();
    engine.enable();
    Json block = two_step_flat();
    if (c.closed) block["last_closed"] = closed_trade(f, c.closed->first, c.closed->second, 60);
    f.set_two_step(block);
    // Has to follow set_two_step, so that last_account() carries the last_closed trade. The
    // reversal rule reads that trade, and with an older account the first row would keep SHORT.
    engine.refresh();
    engine._open_decision(*engine.last_account());

    const Json decision = last_event(f.history(), "entry_decision");
    ASSERT_TRUE(decision.is_object());
    EXPECT_EQ(decision["qorv_choice"], c.answer);
    EXPECT_EQ(decision["choice"], c.choice);
    EXPECT_EQ(decision["choice_reason"], c.reason);
    EXPECT_EQ((*engine.status().last_plan)["choice_reason"], c.reason);
    EXPECT_EQ(engine.status().mode, c.mode) << engine.status().message;
    EXPECT_EQ(f.mt5.service->command_count(), c.commands);
    // In these rows the service named a side that was not among the offered criteria. The engine
    // keeps the answer on record, sends nothing and asks again after 30 s.
    if (c.mode == "WAITING") {
      EXPECT_EQ(engine.status().message, "Qorv未选择当前可执行方向，等待重新分析；没有下单");
      EXPECT_NEAR(engine.status().next_analysis_at, f.now() + 30.0, 0.5);
      const Json criteria = f.qorv.body()["questions"]["direction"]["criteria"];
      EXPECT_FALSE(criteria.contains(c.choice)) << criteria;
    }
    // The command must carry the resolved side and not the answer: in the first row SHORT is
    // answered and LONG is sent.
    if (c.commands > 0) {
      EXPECT_EQ(f.mt5.service->last_command().value()["side"], c.choice);
    }
  }
}

// The last trade lost on LONG one second ago and the service says LONG again, with no M1 bar
// closed in between. The entry is dropped after the answer, and the retry comes after 12 s, sooner
// than the 30 s given to an answer that is not executable, because a new bar may bring the
// evidence.
TEST(TwoStepEntryDecision, ALossOnTheChosenSideWaitsTwelveSecondsForAFreshBar) {
  TwoStepEngineFixture f;
  f.publish_market(testing::m1_lower_edge_rejection());
  f.qorv.answer(FakeDecisionService::answers(Json{{"direction", testing::qorv_choice_answer("LONG")}}));
  TwoStepEngine& engine = f.make();
  engine.enable();
  Json block = two_step_flat();
  block["last_closed"] = closed_trade(f, "LONG", -5.0, 1);  // after the newest closed M1 bar opened
  f.set_two_step(block);
  engine.refresh();
  engine._open_decision(*engine.last_account());
  EXPECT_EQ(engine.status().mode, "ENTRY_REVIEW");
  EXPECT_EQ(engine.status().message, "2step同向亏损后等待新M1结构证据，立即复核");
  EXPECT_NEAR(engine.status().next_analysis_at, f.now() + 12.0, 0.5);
  const Json skipped = last_event(f.history(), "entry_skipped");
  EXPECT_EQ(skipped["reason"], "same_side_loss_no_new_evidence");
  EXPECT_EQ(skipped["choice"], "LONG");
  EXPECT_EQ(f.mt5.service->command_count(), 0u);
}

// One volume lies under the allowed range and one above it. run_once() does not let the error
// escape: it becomes the ERROR mode with the reason behind a fixed prefix, and it comes up before
// the service is asked.
TEST(TwoStepEntryDecision, VolumeOutsideTheAllowedRangeFailsBeforeAnything) {
  for (const double volume : {0.0, 200.0}) {
    TwoStepEngineFixture f;
    f.mt5.service->set_market(FakeMarket{});
    f.config.set(keys::two_step_fixed_volume, Json(volume));
    TwoStepEngine& engine = f.make();
    engine.enable();
    engine.run_once();
    EXPECT_EQ(engine.status().mode, "ERROR");
    EXPECT_EQ(engine.status().message, "2step本轮未执行：2step手数设置超出允许范围");
    EXPECT_EQ(f.qorv.request_count(), 0u);
  }
}

// A market where a LONG entry prices a usable stop and target.
struct EntryMarket {
  TwoStepMarketFixture fixture = testing::m1_lower_edge_rejection();
};

// Guards the entry tests against a change in the market fixture: if LONG stopped being priced, the
// failure shows here with its reason and not as a puzzling missing command. A failed ASSERT leaves
// only this helper, so the calling test still runs on.
void expect_long_usable(TwoStepEngineFixture& f) {
  const BrokerMarketSnapshot market = read_market(f);
  ASSERT_TRUE(detail::_entry_structure(market, "LONG", 0.01).usable()) << detail::_entry_structure(market, "LONG").reason;
}

// Calls the execution step directly with a decision already made, so the command and the reading
// of its acknowledgement are tested without the service. An accepted order waits 3 s for the
// position to appear; a rejected one passes the terminal's text on and waits 20 s.
TEST(TwoStepEntryExecution, SendsExactlyTheProtectedMarketCommandAndReadsTheAck) {
  struct Case {
    AckScript ack;
    std::string mode;
    std::string message;
    std::string status;
    double delay;
  };
  const std::vector<Case> cases = {
      {AckScript::accept(), "POSITION_SYNC", "2step市价开仓桥接已确认，等待MT5持仓同步", "ACKNOWLEDGED", 3.0},
      {AckScript::reject("market closed"), "ENTRY_FAILED", "2step下单未成功：market closed", "REJECTED", 20.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TwoStepEngineFixture f;
    f.publish_market(EntryMarket{}.fixture);
    TwoStepEngine& engine = f.make();
    engine.enable();
    expect_long_usable(f);
    f.mt5.service->script(c.ack);
    const BrokerMarketSnapshot market = read_market(f);
    const AccountState account = f.mt5.bridge->read_fresh_state();
    // The entry step reports its progress as entry_status inside the last plan, which is read back
    // below, so a plan is put there first.
    engine.set_last_plan(Json{{"action", "LONG"}});
    engine._execute_entry(account, TwoStepEngine::_owned(account), market, Json::object(), "LONG", "LONG");
    const std::optional<Json> command = f.mt5.service->last_command();
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ((*command)["command"], "two_step_place");
    // Priced from the very snapshot handed to the entry and with the same volume, so stop and
    // target can be compared exactly. The check shows that the engine sends what it priced; it
    // says nothing on whether that price is a good one.
    const detail::EntryStructure priced = detail::_entry_structure(market, "LONG", 0.01);
    const Json& arguments = *command;  // arguments travel at the top level
    // A LONG buys at the ask, so that is the price expected here. The stop and target travel in
    // the same command, which means the position is protected from the moment it opens.
    const Json expected{{"symbol", "XAUUSDc"},
                        {"side", "LONG"},
                        {"entry_type", "MARKET"},
                        {"volume", 0.01},
                        {"price", market.ask()},
                        {"stop_loss", priced.protection["stop_loss"]},
                        {"take_profit", priced.protection["take_profit"]},
                        {"allow_existing", false},
                        {"maximum_entries", 0},
                        {"dry_run", false}};
    // Only the expected keys are compared, so additional fields in the command, such as its name,
    // do not fail the test.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(arguments[key], value) << key;
    EXPECT_EQ(engine.status().mode, c.mode);
    EXPECT_EQ(engine.status().message, c.message);
    EXPECT_EQ((*engine.status().last_plan)["entry_status"], c.status);
    EXPECT_NEAR(engine.status().next_analysis_at, f.now() + c.delay, 0.5);
    EXPECT_TRUE(last_event(f.history(), "entry_ack").is_object());
  }
}

// The three guards answer in different ways: a changed account raises an error, a stale trigger is
// recorded as a skipped entry, and an unarmed switch just ends the call without a command.
TEST(TwoStepEntryExecution, RefusesAChangedAccountAStaleTriggerAndAnUnarmedSwitch) {
  TwoStepEngineFixture f;
  f.publish_market(EntryMarket{}.fixture);
  TwoStepEngine& engine = f.make();
  engine.enable();
  const BrokerMarketSnapshot market = read_market(f);
  const AccountState account = f.mt5.bridge->read_fresh_state();
  // Account and ownership are kept from before the change and stand for what the decision saw. The
  // entry step has to compare them with its own fresh read.
  const Json owned = TwoStepEngine::_owned(account);

  // A manual position opened after the decision.
  f.set_account(AccountBuilder().two_step(two_step_flat()).positions(1));
  EXPECT_EQ(error_of([&] { engine._execute_entry(account, owned, market, Json::object(), "LONG", "LONG"); }),
            "下单前账户/2step归属状态发生变化，已取消本次入场");
  // Makes the account flat again. With the manual position still there, the next call would stop
  // at the account check and never get to the trigger distance.
  f.set_account(AccountBuilder().two_step(two_step_flat()));

  // The quote moved more than the trigger distance since the trigger fired.
  engine._execute_entry(account, owned, market, Json::object(), "LONG", "LONG", market.bid() - 1.0, 0.5);
  // The trigger price passed in lies 1.0 under the current bid while the allowed distance is 0.5,
  // so the quote has run twice as far as permitted.
  EXPECT_EQ(last_event(f.history(), "entry_skipped")["reason"], "trigger_price_stale");
  EXPECT_EQ(engine.status().mode, "ANALYZING");

  // Analysis-only switched on during the question: priced, nothing sent.
  f.config.set(keys::analysis_only, Json(true));
  engine._execute_entry(account, owned, market, Json::object(), "LONG", "LONG");
  // The counter runs over the whole fixture, so this zero covers all three calls above.
  EXPECT_EQ(f.mt5.service->command_count(), 0u);
}

// A reversal entry rests on one particular closed trade. The entry step must find that same trade
// on its fresh read; otherwise it drops the entry and asks for a new analysis 2 s later.
TEST(TwoStepEntryExecution, AReversalEntryStopsWhenAnotherCloseArrivedSinceTheDecision) {
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "a new close" : "unchanged");
    TwoStepEngineFixture f;
    f.publish_market(EntryMarket{}.fixture);
    TwoStepEngine& engine = f.make();
    engine.enable();
    Json block = two_step_flat();
    block["last_closed"] = closed_trade(f, "SHORT", 12.5, 60);
    f.set_two_step(block);
    engine.refresh();
    const AccountState account = *engine.last_account();
    const BrokerMarketSnapshot market = read_market(f);
    // Carries the evidence as the decision saw it: the reversal assessment and the trade it was
    // built on. The entry step has this to compare with the terminal's present state.
    const Json context{{"range_reversal", detail::_m1_range_reversal(market, block["last_closed"])},
                       {"recent_closed_trade", block["last_closed"]}};
    // If the market did not produce a reversal in the first place, the refusal below would prove
    // nothing, so this is settled before the entry is tried.
    ASSERT_EQ(context["range_reversal"]["immediate_profitable_exit_reversal"], true);
    if (changed) {
      // Same side, P&L and time, but another position: not the trade the decision rested on.
      block["last_closed"]["position_identifier"] = 70002;
      f.set_two_step(block);
    }
    // LONG is the side to trade and SHORT the service's answer. They differ in a reversal, and the
    // skipped event has to report both under their own names. The account argument is still the
    // one from before the change.
    engine._execute_entry(account, TwoStepEngine::_owned(account), market, context, "LONG", "SHORT");
    if (!changed) {
      EXPECT_EQ(f.mt5.service->command_count(), 1u);
      continue;
    }
    EXPECT_EQ(f.mt5.service->command_count(), 0u);
    const Json skipped = last_event(f.history(), "entry_skipped");
    EXPECT_EQ(skipped["reason"], "range_reversal_stale");
    EXPECT_EQ(skipped["qorv_choice"], "SHORT");
    EXPECT_EQ(skipped["choice"], "LONG");
    EXPECT_EQ(engine.status().mode, "ANALYZING");
    EXPECT_EQ(engine.status().message, "2step区间反转证据已变化，重新分析后再入场");
    EXPECT_NEAR(engine.status().next_analysis_at, f.now() + 2.0, 0.5);
  }
}

// An armed trigger on the published market, as the decision arms it.
Json arm(TwoStepEngineFixture& f, const std::string& choice, const Json& shape, const Json& short_structure) {
  // Needs a refresh() beforehand, since login and server are taken from last_account(). Together
  // with the identity they tie the intent to the account it was armed on.
  TwoStepEngine& engine = f.engine();
  const BrokerMarketSnapshot market = read_market(f);
  std::optional<Json> timing = near_entry_timing(market, choice, shape, Json::object(), short_structure);
  EXPECT_TRUE(timing.has_value());
  Json intent{{"choice", choice}, {"account", engine.last_account()->login}, {"server", engine.last_account()->server},
              {"identity", engine.identity()}, {"symbol", "XAUUSDc"}};
  // Merges the timing's fields, among them kind, trigger and invalid, into the intent. The fields
  // assigned after this loop replace any of the same name, so the expiry is the one set here.
  for (const auto& [key, value] : timing->items()) intent[key] = value;
  intent["expires_at"] = f.now() + ENTRY_INTENT_SECONDS;
  intent["context"] = Json::object();
  intent["model_choice"] = choice;
  const BarSeries& m1 = market.m1();
  // Remembers the newest closed bar, not the forming one. When a later read shows another closed
  // bar, the engine can tell that a bar went by without the trigger firing.
  intent["armed_bar_time"] = static_cast<double>(m1[m1.size() - 2].time);
  engine.set_entry_intent(intent);
  return intent;
}

// The ask sits 0.1 above the bid, so the midpoint is always bid + 0.05. The trigger tests reason
// in midpoints: a bid of 2000.20 stands for 2000.25.
TwoStepMarketFixture quoted(TwoStepMarketFixture fixture, double bid) {
  fixture.bid = bid;
  fixture.ask = bid + 0.1;
  return fixture;
}

// Fourteen equal bars between 1999.5 and 2000.5, with no direction of their own, so what a trigger
// does depends on the quote and ticks a test adds.
TwoStepMarketFixture flat_range() {
  TwoStepMarketFixture fixture;
  fixture.m1.assign(14, Ohlc{2000.0, 2000.5, 1999.5, 2000.0});
  return fixture;
}

TEST(TwoStepEntryTrigger, RejectionFiresAfterTouchAndReturnAndCancelsAtTheInvalidLevel) {
  {
    TwoStepEngineFixture f;
    f.publish_market(flat_range());
    TwoStepEngine& engine = f.make();
    engine.enable();
    engine.refresh();
    const Json intent = arm(f, "SHORT", Json{{"shape", "HALF_UPPER"}}, Json{{"range_high", 2000.2}});
    ASSERT_EQ(intent["kind"], "LOCAL_REJECTION");
    // The trigger may lie at most 0.25 above 2000.05, which is 2000.30, even if the range edge
    // were further off. The tiny margin only absorbs floating-point rounding.
    EXPECT_LE(intent["trigger"].get<double>(), 2000.05 + 0.25 + 1e-9);
    const AccountState account = *engine.last_account();
    engine._check_entry_intent(account);  // not touched yet: waits
    ASSERT_TRUE(engine.entry_intent_record().has_value());
    f.publish_market(quoted(flat_range(), 2000.20));  // midpoint 2000.25 touches the edge
    engine._check_entry_intent(account);
    ASSERT_TRUE(engine.entry_intent_record().has_value());
    // The touch is kept in the stored intent, so touch and return may fall in separate passes. If
    // it lived in a single pass, the return would be read as an edge never reached.
    EXPECT_EQ((*engine.entry_intent_record())["touched"], true);
    // The midpoint falls from 2000.25 to 2000.19, that is 0.06 away from the edge, which confirms
    // the rejection for a SHORT.
    f.publish_market(quoted(flat_range(), 2000.14));  // back by more than the return distance
    engine._check_entry_intent(account);
    EXPECT_FALSE(engine.entry_intent_record().has_value());
    const Json fired = last_event(f.history(), "entry_trigger_fired");
    ASSERT_TRUE(fired.is_object());
    EXPECT_EQ(fired["confirmation"], "price_confirmation");
    EXPECT_EQ(fired["kind"], "LOCAL_REJECTION");
  }
  {
    TwoStepEngineFixture f;
    f.publish_market(flat_range());
    TwoStepEngine& engine = f.make();
    engine.enable();
    engine.refresh();
    const Json intent = arm(f, "SHORT", Json{{"shape", "HALF_UPPER"}}, Json{{"range_high", 2000.2}});
    // For a SHORT the invalid level lies above the market. Quoting it as the bid puts the midpoint
    // 0.05 beyond it, so the intent must be cancelled, with the edge touched or not.
    f.publish_market(quoted(flat_range(), intent["invalid"].get<double>()));
    engine._check_entry_intent(*engine.last_account());
    EXPECT_FALSE(engine.entry_intent_record().has_value());
    EXPECT_EQ(last_event(f.history(), "entry_trigger_cancelled")["reason"], "invalid_price");
    EXPECT_EQ(f.mt5.service->command_count(), 0u);
  }
}

// An intent that is not reached stays only as long as its bar is current. A new closed bar sends
// the engine back to analysis, and the expiry ends the intent whatever the bars do; the two leave
// different events behind.
TEST(TwoStepEntryTrigger, UnreachedContinuationIsReassessedOnANewBarAndExpires) {
  TwoStepEngineFixture f;
  f.publish_market(flat_range());
  TwoStepEngine& engine = f.make();
  engine.enable();
  engine.refresh();
  Json intent = arm(f, "LONG", Json{{"shape", "HALF_UPPER"}}, Json::object());
  ASSERT_EQ(intent["kind"], "CONTINUATION");
  engine._check_entry_intent(*engine.last_account());
  ASSERT_TRUE(engine.entry_intent_record().has_value());
  // Moving the armed time back by one M1 bar, 60 s, has the same effect as a bar closing, without
  // publishing another market.
  intent["armed_bar_time"] = intent["armed_bar_time"].get<double>() - 60.0;  // a bar closed since arming
  engine.set_entry_intent(intent);
  engine._check_entry_intent(*engine.last_account());
  EXPECT_FALSE(engine.entry_intent_record().has_value());
  const Json reassess = last_event(f.history(), "entry_trigger_reassess");
  ASSERT_TRUE(reassess.is_object());
  EXPECT_EQ(reassess["reason"], "new_m1_bar_unconfirmed");
  EXPECT_EQ(reassess["old_choice"], "LONG");
  EXPECT_EQ(engine.status().mode, "ANALYZING");
  EXPECT_NEAR(engine.status().next_analysis_at, f.now() + 1.0, 0.5);

  // This copy still has the older bar time, so both the expiry and the new-bar rule apply to it.
  // The cancelled event shows that the expiry is looked at first.
  intent["expires_at"] = f.now() - 1;
  engine.set_entry_intent(intent);
  engine._check_entry_intent(*engine.last_account());
  EXPECT_EQ(last_event(f.history(), "entry_trigger_cancelled")["reason"], "expired");
  EXPECT_EQ(engine.status().message, "2step触发意向已失效，重新分析");
}

TEST(TwoStepEntryTrigger, APlateauOfLiveTicksAtTheTriggerFiresWithoutReachingIt) {
  TwoStepEngineFixture f;
  // Tick times are in milliseconds. The series begins 3 s back, and five ticks 600 ms apart take
  // at most 3 s, so none of them is dated ahead of the clock.
  const auto start = static_cast<std::int64_t>((f.now() - 3.0) * 1000.0);
  TwoStepMarketFixture arming = flat_range();
  arming.ticks = testing::TickSeries(start, 0.1).at(0, 2000.0).ticks();
  f.publish_market(arming);
  TwoStepEngine& engine = f.make();
  engine.enable();
  engine.refresh();
  const Json intent = arm(f, "LONG", Json{{"shape", "HALF_UPPER"}}, Json::object());
  ASSERT_EQ(intent["kind"], "CONTINUATION");
  ASSERT_NEAR(intent["trigger"].get<double>(), 2000.30, 1e-9);
  // The intent has to know the newest tick at arming. That is what separates the tick already
  // there from the ones that arrive afterwards and may form the plateau.
  ASSERT_GT(intent["armed_tick_time"].get<std::int64_t>(), 0);

  // Five ticks 600 ms apart hover one and two ticks under the trigger; the live quote stays below it.
  TwoStepMarketFixture plateau = quoted(flat_range(), 2000.23);
  // With a spread of 0.1 the bids 2000.23 and 2000.24 give midpoints of 2000.28 and 2000.29, so
  // the price stays 0.02 and 0.01 short of the 2000.30 trigger. The series repeats the tick from
  // arming as its first, so it reads as a continuation of the earlier one.
  plateau.ticks =
      testing::TickSeries(start, 0.1).at(0, 2000.0).hover({2000.23, 2000.24, 2000.23, 2000.24, 2000.23}, 600).ticks();
  f.publish_market(plateau);
  engine._check_entry_intent(*engine.last_account());
  EXPECT_FALSE(engine.entry_intent_record().has_value());
  const Json fired = last_event(f.history(), "entry_trigger_fired");
  ASSERT_TRUE(fired.is_object());
  EXPECT_EQ(fired["confirmation"], "near_plateau");
  EXPECT_EQ(fired["kind"], "CONTINUATION");
  EXPECT_EQ(fired["choice"], "LONG");
  // The quiet range has no LONG target: priced again and refused, nothing sent.
  EXPECT_EQ(last_event(f.history(), "entry_skipped")["reason"], "target_structure_unavailable");
  EXPECT_EQ(f.mt5.service->command_count(), 0u);
}

TEST(TwoStepEntryTrigger, ASweepReclaimedAgainstTheChoiceReassessesAtOnce) {
  TwoStepEngineFixture f;
  // Sixteen closed bars rotating between 1999 and 2001; the newest swept 1998.5 and closed back at 1999.25.
  TwoStepMarketFixture sweep;
  // Even rows cover 1999 to 2000 and odd rows 2000 to 2001, which sets the range edges the last
  // bar is measured against. That bar dips 0.5 under 1999 and closes at 1999.25, back inside: a
  // sweep that speaks for LONG.
  for (int i = 0; i < 15; ++i) {
    sweep.m1.push_back(i % 2 == 0 ? Ohlc{1999.75, 2000.0, 1999.0, 1999.75} : Ohlc{2000.75, 2001.0, 2000.0, 2000.75});
  }
  sweep.m1.push_back(Ohlc{1999.25, 2000.0, 1998.5, 1999.25});
  sweep.bid = 1999.45;
  sweep.ask = 1999.55;
  f.publish_market(sweep);
  TwoStepEngine& engine = f.make();
  engine.enable();
  engine.refresh();
  // Makes sure the bars are read as the intended event before anything is armed. Otherwise a
  // missing reassessment could come from the fixture instead of the engine.
  ASSERT_EQ(assess_micro_regime(read_market(f)).event, "SWEEP_RECLAIM");
  arm(f, "SHORT", Json{{"shape", "HALF_UPPER"}}, Json::object());
  // The reassessment has to update the plan on display too, so the plan starts out as
  // WAITING_TRIGGER and must read REASSESSED afterwards.
  engine.set_last_plan(Json{{"action", "SHORT"}, {"entry_status", "WAITING_TRIGGER"}});
  engine._check_entry_intent(*engine.last_account());
  EXPECT_FALSE(engine.entry_intent_record().has_value());
  const Json reassess = last_event(f.history(), "entry_trigger_reassess");
  ASSERT_TRUE(reassess.is_object());
  EXPECT_EQ(reassess["reason"], "opposite_micro_event");
  EXPECT_EQ(reassess["old_choice"], "SHORT");
  EXPECT_EQ(reassess["micro_event"]["event"], "SWEEP_RECLAIM");
  EXPECT_EQ(reassess["micro_event"]["direction"], "LONG");
  EXPECT_EQ(engine.status().mode, "ANALYZING");
  EXPECT_EQ((*engine.status().last_plan)["entry_status"], "REASSESSED");
  EXPECT_NEAR(engine.status().next_analysis_at, f.now() + 1.0, 0.5);
  EXPECT_EQ(f.mt5.service->command_count(), 0u);

  // The same event in the chosen direction keeps the intent.
  arm(f, "LONG", Json{{"shape", "HALF_UPPER"}}, Json::object());
  engine._check_entry_intent(*engine.last_account());
  EXPECT_TRUE(engine.entry_intent_record().has_value());
}

}  // namespace
}  // namespace brightloom::two_step

namespace brightloom::two_step {
namespace {

// A LONG from 2350, now at 2351, with its target at 2360. The default stop of 2345 lies under the
// entry, as a first stop must; the parameter lets tests show the same position with a tightened,
// missing or impossible one.
Json long_position(double stop_loss = 2345.0, std::int64_t ticket = 9101) {
  return testing::two_step_position("LONG", 0.01, 2350.0, 2351.0, stop_loss, 2360.0, ticket, 1700000000);
}

// The initial stop and target are known only when a position is first seen, since the broker later
// reports the moved stop. They are therefore kept twice, in the plan file and as a snapshot line
// in the history, and the second serves when the first is gone.
TEST(TwoStepPositionPlan, FirstSightIsRememberedAndRestoredFromTheHistoryAfterARestart) {
  TwoStepEngineFixture f;
  TwoStepEngine& engine = f.make();
  engine.refresh();
  engine.run_once();  // binds the scope
  const Json owned = long_position();
  ASSERT_TRUE(engine._remember_position_plan(owned));
  const Json snapshot = last_event(f.history(), "position_open_snapshot");
  ASSERT_TRUE(snapshot.is_object());
  EXPECT_EQ(snapshot["position_identifier"], "9101");
  EXPECT_EQ(snapshot["position_ticket"], 9101);
  EXPECT_EQ(snapshot["initial_stop_loss"], 2345.0);
  const std::optional<Json> plan = engine._position_plan(owned);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ((*plan)["side"], "LONG");
  EXPECT_EQ((*plan)["symbol"], "XAUUSDc");
  EXPECT_EQ((*plan)["initial_take_profit"], 2360.0);
  EXPECT_EQ((*plan)["position_time"], 1700000000);

  // A restart lost the plan file and the broker stop has been tightened since.
  std::filesystem::remove(engine.position_plan_path());
  // A stop of 2352 lies above the 2350 entry and would be refused on a first sight. That the call
  // succeeds, and the initial stop reads 2345, shows the plan came from the recorded snapshot and
  // not from the live position.
  const Json tightened = long_position(2352.0);
  ASSERT_TRUE(engine._remember_position_plan(tightened));
  EXPECT_EQ((*engine._position_plan(tightened))["initial_stop_loss"], 2345.0);
  EXPECT_EQ(f.history().size(), 1u);  // restored, not recorded again

  // The newest snapshot line of the identifier decides alone: another side makes no plan.
  std::filesystem::remove(engine.position_plan_path());
  // This SHORT has a proper stop of its own, 5.0 above its entry, and would make a plan if it were
  // new. It is refused because the identifier's recorded snapshot belongs to a LONG.
  Json short_held = testing::two_step_position("SHORT", 0.01, 2350.0, 2349.0, 2355.0, 2340.0, 9101, 1700000000);
  EXPECT_FALSE(engine._remember_position_plan(short_held));
  EXPECT_FALSE(engine._position_plan(short_held).has_value());
}

// Each row lacks something a plan depends on: an identifier, a ticket, or a first stop on the
// losing side of the entry.
TEST(TwoStepPositionPlan, RefusesPositionsThatCannotCarryAPlan) {
  struct Case {
    const char* name;
    Json owned;
  };
  Json zero_identifier = long_position();
  zero_identifier["position_identifier"] = "0";
  Json no_ticket = long_position();
  no_ticket.erase("position_ticket");
  const std::vector<Case> cases = {
      {"identifier 0", zero_identifier},
      {"no ticket", no_ticket},
      {"stop above entry", long_position(2355.0)},
      {"no stop", long_position(0.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoStepEngineFixture f;
    TwoStepEngine& engine = f.make();
    engine.refresh();
    engine.run_once();
    EXPECT_FALSE(engine._remember_position_plan(c.owned));
    EXPECT_FALSE(std::filesystem::exists(engine.position_plan_path()));
    // A snapshot line must not be written either. After a restart the plan is restored from such
    // lines, so an unusable one would come back later as if it were sound.
    EXPECT_FALSE(std::filesystem::exists(engine.history_path()));
  }
}

}  // namespace
}  // namespace brightloom::two_step

namespace brightloom::two_step {
namespace {

// A held LONG with a usable plan whose tick-burst close was decided earlier.
struct HeldFixture {
  TwoStepEngineFixture f;
  Json owned = testing::two_step_position("LONG", 0.01, 2350.0, 2351.0, 2345.0, 2360.0, 9101, 1700000000);

  // The steps build on each other: the account shows the position before refresh() reads it, and
  // the scope is bound before the plan is remembered, because the plan file belongs to that scope.
  // With decided set, the plan also holds a close that an earlier pass had settled on.
  explicit HeldFixture(bool decided = true, std::optional<double> age_minutes = std::nullopt) {
    FakeMarket market;
    market.extra = Json{{"timestamp_utc", f.now()}};  // the quote time the position's age is read against
    // Has to be set before the position is handed to the terminal and to the plan, so that both
    // carry the same opening time.
    if (age_minutes) owned["position_time"] = static_cast<std::int64_t>(f.now() - *age_minutes * 60.0);
    f.mt5.service->set_market(market);
    TwoStepEngine& engine = f.make();
    engine.enable();
    f.set_two_step(owned);
    read_market(f);  // the terminal publishes the symbol once asked
    engine.refresh();
    engine._activate_scope(*engine.last_account());
    EXPECT_TRUE(engine._remember_position_plan(owned));
    if (decided) {
      Json plan = *engine._position_plan(owned);
      plan["profit_close_intent"] = "tick_burst_profit_plateau";
      // Writes the decided close straight into the plan file, so the tests start after that
      // decision and need no ticks to bring it about. _monitor_position must pick it up from
      // there.
      TwoStepEngine::_atomic_json(engine.position_plan_path(), plan);
    }
  }
  TwoStepEngine& engine() { return f.engine(); }
  // Refreshes on every call, so the result shows the terminal as it is now. Tests that need the
  // earlier state keep the returned copy.
  AccountState account() {
    engine().refresh();
    return *engine().last_account();
  }
  // Counts by command name, so stop updates and other commands do not show up here; tests that
  // forbid any command use command_count() instead.
  std::size_t closes() const {
    std::size_t n = 0;
    for (const Json& command : f.mt5.service->commands()) n += command.value("command", "") == "two_step_close";
    return n;
  }
};

// Once decided, the close is repeated until the position is really gone, even if the profit that
// led to it no longer shows. The limit of one attempt per second keeps a slow terminal from being
// flooded.
TEST(TwoStepProtectiveClose, AStoredTickBurstIntentClosesOnEveryPassOncePerSecond) {
  HeldFixture h;
  const AccountState account = h.account();
  // True tells that a close was sent, not that it worked: the position is still there after this
  // pass and the mode says so.
  EXPECT_TRUE(h.engine()._monitor_position(account, h.owned));
  EXPECT_EQ(h.closes(), 1u);
  EXPECT_EQ(h.engine().status().mode, "CLOSE_UNCONFIRMED");  // the terminal kept the position
  EXPECT_EQ(last_event(h.f.history(), "protective_close")["verified_remaining"], 1);

  h.f.mt5.clock.advance(std::chrono::milliseconds(500));
  EXPECT_FALSE(h.engine()._monitor_position(account, h.owned));  // within the same second
  EXPECT_EQ(h.closes(), 1u);

  // From here on the terminal drops the position when the close arrives, so the second attempt can
  // be verified.
  h.f.mt5.service->on_command("two_step_close", [](testing::FakeBridgeService& service, const Json&, const Json&) {
    service.set_account(AccountBuilder().two_step(two_step_flat()));
  });
  // Together with the 500 ms above this makes 1100 ms since the first attempt, just past the limit
  // of one second.
  h.f.mt5.clock.advance(std::chrono::milliseconds(600));
  EXPECT_TRUE(h.engine()._monitor_position(account, h.owned));
  EXPECT_EQ(h.closes(), 2u);
  EXPECT_EQ(h.engine().status().mode, "POSITION_CLOSED");
  EXPECT_EQ(h.engine().status().message, "2step风险保护已平仓：tick_burst_profit_plateau");
  const Json close = h.f.mt5.service->commands().back();
  EXPECT_EQ(close["position_ticket"], close["position_identifier"]);
  EXPECT_EQ(close.value("symbol", ""), "XAUUSDc");
}

// Closing the wrong position would be worse than closing late. The close step reads the account
// again and gives up if the position, the account or the bridge session is not what the decision
// was made on.
TEST(TwoStepProtectiveClose, AnotherPositionOnTheFreshReadOrARehearsalSendsNothing) {
  struct Fresh {
    const char* name;
    std::function<AccountBuilder(const Json& owned)> account;
  };
  // The first two builders take the position by value because they edit it; the held original has
  // to stay as the decision saw it.
  const std::vector<Fresh> changes = {
      {"two positions", [](Json owned) { owned["positions"] = 2; return AccountBuilder().two_step(owned); }},
      {"another ticket", [](Json owned) { owned["position_ticket"] = 9102; return AccountBuilder().two_step(owned); }},
      {"another login", [](const Json& owned) { return AccountBuilder().login("77002").two_step(owned); }},
      {"another server", [](const Json& owned) { return AccountBuilder().server("Live-Server").two_step(owned); }},
      {"no bridge session", [](const Json& owned) { return AccountBuilder().session("").two_step(owned); }},
  };
  for (const Fresh& change : changes) {
    SCOPED_TRACE(change.name);
    HeldFixture h;
    // Read before the terminal changes, so this is the outdated view. Only the fresh read inside
    // _protective_close can notice the difference.
    const AccountState account = h.account();
    h.f.set_account(change.account(h.owned));
    EXPECT_FALSE(h.engine()._protective_close(account, h.owned, "tick_burst_profit_plateau"));
    EXPECT_EQ(h.closes(), 0u);
    EXPECT_EQ(last_event(h.f.history(), "protective_close_skipped")["error"], "position_identity_changed");
    EXPECT_EQ(h.engine().status().mode, "POSITION_SYNC");
  }
  {
    // The plan still holds a decided close here, so it is the rehearsal switch alone that keeps
    // the command back.
    HeldFixture h;
    h.f.config.set(keys::dry_run, Json(true));
    EXPECT_FALSE(h.engine()._monitor_position(h.account(), h.owned));
    EXPECT_EQ(h.f.mt5.service->command_count(), 0u);
  }
  {
    HeldFixture h(false);  // no decided close, no threshold reached on the quiet fake market
    const Json result = h.engine()._apply_protection(h.account(), h.owned, read_market(h.f),
                                                     detail::_position_evidence(h.owned, read_market(h.f)));
    EXPECT_EQ(result["close"], false);
    EXPECT_EQ(result["moved"], false);
    EXPECT_EQ(h.f.mt5.service->command_count(), 0u);
  }
}

// None of the four conditions holds on this market, and that makes the outcome telling: a close
// that is sent was taken as already settled, and one that is not sent was tested again on the
// fresh quote and dropped. A dropped close leads to a review 3 s later.
TEST(TwoStepProtectiveClose, OnlyQuoteDrivenReasonsAreTestedAgainOnAFreshQuote) {
  struct Case {
    const char* reason;
    bool sent;  // the quiet fake market shows none of these conditions
  };
  for (const Case& c : {Case{"range_profit_at_m1_edge", false}, Case{"half_initial_risk_reached", false},
                        Case{"ninety_five_percent_reward_reached", true}, Case{"profit_stalled_after_peak", true}}) {
    SCOPED_TRACE(c.reason);
    HeldFixture h(false);
    h.engine()._protective_close(h.account(), h.owned, c.reason);
    EXPECT_EQ(h.closes(), c.sent ? 1u : 0u);
    if (!c.sent) {
      EXPECT_EQ(h.engine().status().mode, "POSITION_REVIEW");
      EXPECT_EQ(h.engine().status().message, "保护平仓前报价或触发条件变化，等待复核");
      EXPECT_NEAR(h.engine().status().next_analysis_at, h.f.now() + 3.0, 0.5);
      EXPECT_TRUE(last_event(h.f.history(), "protective_close").is_null());
    }
  }
}

}  // namespace
}  // namespace brightloom::two_step

namespace brightloom::two_step {
namespace {

// The position has earned 10.1 from 2340 to the bid of 2350.1, more than half of the planned 15.0,
// so the stop may move up to lock in part of it. The rows then differ in whether the move is
// needed, applied by the terminal, or worth its costs.
TEST(TwoStepStopTightening, MovesOnlyTowardsTheMarketAndVerifiesTheNewStop) {
  struct Case {
    double stop;
    bool applied;  // the terminal applies the stop change
    std::string reason;
    bool moved;
    double round_trip_cost = 0.0;  // in account currency: 5.0 makes the cost floor 5.02
  };
  // The target works out near 2344.55. A broker stop of 2345 is already closer to the market, so
  // moving it would loosen the protection; a stop of 2341 lies under the target and can be raised.
  const std::vector<Case> cases = {
      {2345.0, true, "stop_already_tighter", false},  // the broker stop is beyond the target already
      {2341.0, true, "half_planned_reward_reached", true},
      {2341.0, false, "stop_update_unconfirmed", false},
      {2341.0, true, "profit_lock_unavailable", false, 5.0},  // the 4.545 locked would not pay the costs
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    TwoStepEngineFixture f;
    FakeMarket quiet;  // bid 2350.10
    quiet.symbol_rules = testing::two_step_symbol_rules();  // no commission: the cost floor is two spreads
    quiet.symbol_rules["estimated_round_trip_cost"] = c.round_trip_cost;
    f.mt5.service->set_market(quiet);
    TwoStepEngine& engine = f.make();
    engine.enable();
    const Json owned = testing::two_step_position("LONG", 0.01, 2340.0, 2350.1, c.stop, 2355.0, 9101, 0);
    f.set_two_step(owned);
    engine.refresh();
    // Binds the scope, which the path of the plan file depends on. The plan is written by hand
    // because the broker stops in these rows lie above the entry, and _remember_position_plan
    // would refuse them as a first stop.
    engine._activate_scope(*engine.last_account());
    // The plan of the first sight: stop 2335, target 2355.
    TwoStepEngine::_atomic_json(engine.position_plan_path(),
                                Json{{"position_identifier", "9101"}, {"side", "LONG"}, {"symbol", "XAUUSDc"},
                                     {"entry", 2340.0}, {"initial_stop_loss", 2335.0}, {"initial_take_profit", 2355.0},
                                     {"position_time", 0}, {"recorded_at", "2023-11-14T22:00:00+00:00"}});
    // Without applied the position keeps its old stop after the command. The engine then reads
    // back a stop other than the one it asked for and must not report a move.
    f.mt5.service->on_command("two_step_sync_sl", [&](testing::FakeBridgeService& service, const Json& command, const Json&) {
      if (!c.applied) return;
      Json moved = owned;
      moved["stop_loss"] = command["stop_loss"];
      service.set_account(AccountBuilder().two_step(moved));
    });
    const BrokerMarketSnapshot market = read_market(f);
    const Json result = engine._apply_protection(*engine.last_account(), owned, market,
                                                 detail::_position_evidence(owned, market));
    EXPECT_EQ(result["reason"], c.reason) << result;
    EXPECT_EQ(result["moved"], c.moved);
    // These two outcomes are settled before anything is sent, so there is no update event to look
    // at. An unconfirmed update goes on below, since its command did go out.
    if (!c.moved && c.reason != "stop_update_unconfirmed") {
      EXPECT_EQ(f.mt5.service->command_count(), 0u);
      continue;
    }
    const Json update = last_event(f.history(), "protective_sl_update");
    ASSERT_TRUE(update.is_object());
    EXPECT_EQ(update["confirmed"], c.moved);
    const double target = result["target"].get<double>();
    EXPECT_GT(target, c.stop);
    EXPECT_LT(target, market.bid());
    // Rounding to the 0.01 grid shifts 2344.545 by up to 0.005 in either direction, which the
    // tolerance just covers.
    EXPECT_NEAR(target, 2344.545, 0.0051);  // entry + 45 % of the 10.1 earned, on the 0.01 grid
  }
}

}  // namespace
}  // namespace brightloom::two_step

namespace brightloom::two_step {
namespace {

// The service's answer to the position question; an empty choice answers nothing.
testing::FakeResponse position_answer(const std::string& choice) {
  return FakeDecisionService::answers(choice.empty() ? Json::object()
                                                     : Json{{"position_action", testing::qorv_choice_answer(choice)}});
}

// An unusable answer counts as holding on: the broker's stop and target stay in force and no close
// is derived from silence. In no row may a command go out.
TEST(TwoStepPositionReview, AnswersSetTheHeldStateAndTheNextReviewWithoutSending) {
  struct Case {
    const char* answer;
    bool dry_run;
    std::string mode;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"HOLD", false, "POSITION_HELD", "Qorv建议继续持有；现有券商SL/TP继续生效"},
      {"", false, "POSITION_HELD", "Qorv持仓结论无效，保留券商SL/TP并尽快复核"},
      {"CLOSE", true, "", ""},  // a rehearsal: deferred, or the dry-run close text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    HeldFixture h(false);
    h.f.config.set(keys::dry_run, Json(c.dry_run));
    h.f.qorv.answer(position_answer(c.answer));
    const AccountState account = h.account();
    const double before = h.f.now();
    h.engine()._review_position(account, h.owned);
    const Json decision = last_event(h.f.history(), "position_decision");
    ASSERT_TRUE(decision.is_object());
    EXPECT_EQ(decision["choice"], c.answer);
    EXPECT_EQ(h.f.mt5.service->command_count(), 0u);
    const TwoStepState state = h.engine().status();
    // The rehearsed CLOSE has two proper endings. If the position counts as too new for a soft
    // close, it is deferred for 10 s; otherwise the close is only announced and the next look
    // comes after 30 s. The decision event tells which one applies.
    const bool deferred = decision["soft_close_deferred"].get<bool>();
    if (!c.mode.empty()) {
      EXPECT_EQ(state.mode, c.mode);
      EXPECT_EQ(state.message, c.message);
    } else if (deferred) {
      EXPECT_EQ(state.message, "2step新仓暂缓软平仓；券商SL/TP与实时风险保护继续生效");
      EXPECT_NEAR(state.next_analysis_at, before + 10.0, 1.5);
    } else {
      EXPECT_EQ(state.mode, "ANALYSIS_ONLY");
      EXPECT_EQ(state.message, "演练模式（dry_run）：2step建议平仓，未发送交易命令");
      EXPECT_NEAR(state.next_analysis_at, before + 30.0, 1.5);
    }
  }
}

}  // namespace
}  // namespace brightloom::two_step

namespace brightloom::two_step {
namespace {

// A young position is looked at more often: HOLD gives 30 s at two minutes and 60 s at seven. An
// invalid answer is asked again after 5 s at two minutes, yet at six minutes it gets the same 60
// s.
TEST(TwoStepPositionReview, TheNextReviewFollowsTheAnswerAndThePositionAge) {
  struct Case {
    const char* answer;
    double age_minutes;
    double delay;
  };
  for (const Case& c : std::vector<Case>{{"HOLD", 2, 30}, {"HOLD", 7, 60}, {"", 2, 5}, {"", 6, 60}}) {
    SCOPED_TRACE(std::string(c.answer) + " at " + std::to_string(c.age_minutes));
    HeldFixture h(false, c.age_minutes);
    h.f.qorv.answer(position_answer(c.answer));
    const AccountState account = h.account();
    h.engine()._review_position(account, h.owned);
    const Json decision = last_event(h.f.history(), "position_decision");
    ASSERT_TRUE(decision.is_object());
    // The expected delays are for a position outside a confirmed M1 range. Checking that first
    // keeps a change in the fake market from looking like an error in the timing.
    ASSERT_EQ(decision["context"]["position_risk"].value("m1_range_confirmed", false), false);
    EXPECT_NEAR(h.engine().status().next_analysis_at, h.f.now() + c.delay, 1.5);
  }
}

}  // namespace
}  // namespace brightloom::two_step

namespace brightloom::two_step {
namespace {

// A LONG from 2000 (stop 1998, target 2003) held on a published market of its own bars, with its plan.
struct HeldLong {
  TwoStepEngineFixture f;
  Json owned;

  HeldLong(double age_minutes, const std::vector<double>& closes, double bid) {
    // Bars and opening time are both derived from the fixture clock, so the position's age matches
    // the bars that have closed since it was opened.
    const testing::HeldLongMarket held = testing::held_long_market(age_minutes, closes, bid, 0, f.now());
    f.publish_market(held.fixture);
    owned = testing::two_step_position("LONG", 0.01, 2000.0, bid, 1998.0, 2003.0, 9101,
                                       static_cast<std::int64_t>(std::llround(held.position_time)));
    // A LONG closes at the bid, so the profit is measured from there: a bid of 1999.3 gives -7.0
    // and one of 2000.5 gives 5.0. It has to be set before the position goes to the terminal.
    owned["floating_profit"] = (bid - 2000.0) * 10.0;
    TwoStepEngine& engine = f.make();
    engine.enable();
    f.set_two_step(owned);
    engine.refresh();
    EXPECT_TRUE(engine._remember_position_plan(owned));
  }
  TwoStepEngine& engine() { return f.engine(); }
  // Returns the account read by the constructor, without a new refresh; HeldFixture::account()
  // reads again each time.
  AccountState account() { return *engine().last_account(); }
};

// The local rule outranks the service's HOLD when the structure behind the entry has failed.
// POSITION_CLOSED then needs two things, an accepted command and a fresh read without the
// position; either one alone leaves the close unconfirmed.
TEST(TwoStepPositionReview, ARuleCloseOverridesHoldAndOnlyAVerifiedCloseCountsAsDone) {
  enum class Terminal { kCloses, kKeeps, kGoesSilent };
  struct Case {
    const char* name;
    AckScript ack;
    Terminal terminal;
    std::string mode;
    std::string message;
    int remaining;
    double delay;
  };
  const std::string unconfirmed = "平仓尚未确认，等待桥接状态同步";
  // The next look depends on what the fresh read found: 2 s when nothing is left, 5 s when the
  // position is or may still be there. The refused close of a vanished position therefore gets 2 s
  // although its mode is unconfirmed.
  const std::vector<Case> cases = {
      {"acknowledged and gone", AckScript::accept(), Terminal::kCloses, "POSITION_CLOSED", "MT5已确认2step持仓平仓", 0, 2.0},
      {"refused but gone", AckScript::reject("requote"), Terminal::kCloses, "CLOSE_UNCONFIRMED", unconfirmed, 0, 2.0},
      {"refused and still there", AckScript::reject("requote"), Terminal::kKeeps, "CLOSE_UNCONFIRMED", unconfirmed, 1, 5.0},
      // An offline read after the close proves nothing: the position counts as still there.
      {"acknowledged, then silent", AckScript::accept(), Terminal::kGoesSilent, "CLOSE_UNCONFIRMED", unconfirmed, 1, 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bid is 0.7 under the entry and still 1.3 above the broker stop at 1998, so the stop has
    // not been reached and the close must come from the engine's rule.
    HeldLong h(2.0, {1999.5, 1999.4, 1999.3}, 1999.3);  // two minutes old, its entry structure failed
    h.f.qorv.answer(position_answer("HOLD"));
    h.f.mt5.service->script(AckScript(c.ack).for_command("two_step_close"));
    // kKeeps installs no handler, so the close leaves the terminal's account unchanged.
    if (c.terminal != Terminal::kKeeps) {
      const bool silent = c.terminal == Terminal::kGoesSilent;
      h.f.mt5.service->on_command("two_step_close", [silent](testing::FakeBridgeService& service, const Json&, const Json&) {
        if (silent) {
          // The automatic heartbeat is stopped first; if it went on, a later beat could make the
          // terminal look alive again and the read after the close would count.
          service.set_auto_heartbeat(false);
          service.publish_status(60.0);
        } else {
          service.set_account(AccountBuilder().two_step(two_step_flat()));
        }
      });
    }
    h.engine()._review_position(h.account(), h.owned);

    const Json decision = last_event(h.f.history(), "position_decision");
    ASSERT_TRUE(decision.is_object());
    // The event keeps the answer in choice and what was done in action. They differ here, and
    // rule_close_reason explains why.
    EXPECT_EQ(decision["choice"], "HOLD");
    EXPECT_EQ(decision["action"], "CLOSE");
    EXPECT_EQ(decision["rule_close_reason"], "early_loss_structure_failure");
    EXPECT_EQ(decision["soft_close_deferred"], false);
    const Json close = h.f.mt5.service->last_command().value_or(Json());
    EXPECT_EQ(close.value("command", ""), "two_step_close");
    EXPECT_EQ(close["position_identifier"], h.owned["position_identifier"]);
    const Json ack = last_event(h.f.history(), "close_ack");
    ASSERT_TRUE(ack.is_object());
    EXPECT_EQ(ack["reason"], "early_loss_structure_failure");
    EXPECT_EQ(ack["verified_remaining"], c.remaining);
    EXPECT_EQ(h.engine().status().mode, c.mode);
    EXPECT_EQ(h.engine().status().message, c.message);
    EXPECT_NEAR(h.engine().status().next_analysis_at, h.f.now() + c.delay, 0.5);
  }
}

// One minute old and 0.5 in profit, with no rule asking for an exit: the service's CLOSE is then
// only an opinion. It is recorded as the choice while the action becomes HOLD, and the position is
// looked at again after 10 s.
TEST(TwoStepPositionReview, ACloseOnAYoungWinnerWithoutAnExitFactIsDeferred) {
  HeldLong h(1.0, {2000.1, 2000.2, 2000.3}, 2000.5);
  h.f.qorv.answer(position_answer("CLOSE"));
  h.engine()._review_position(h.account(), h.owned);
  const Json decision = last_event(h.f.history(), "position_decision");
  ASSERT_TRUE(decision.is_object());
  EXPECT_EQ(decision["choice"], "CLOSE");
  EXPECT_EQ(decision["action"], "HOLD");
  // A null reason is what permits the deferral. In the losing case above a rule reason is present,
  // and the close goes out even though that position is young as well.
  EXPECT_TRUE(decision["rule_close_reason"].is_null());
  EXPECT_EQ(decision["soft_close_deferred"], true);
  const TwoStepState state = h.engine().status();
  EXPECT_EQ(state.mode, "POSITION_HELD");
  EXPECT_EQ(state.message, "2step新仓暂缓软平仓；券商SL/TP与实时风险保护继续生效");
  EXPECT_NEAR(state.next_analysis_at, h.f.now() + 10.0, 0.5);
  EXPECT_EQ((*state.last_plan)["soft_close_deferred"], true);
  EXPECT_EQ(h.f.mt5.service->command_count(), 0u);
}

}  // namespace
}  // namespace brightloom::two_step

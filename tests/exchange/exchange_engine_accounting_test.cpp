// The exchange trader's entry gates, entry frequency and lifecycle accounting.
#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/runtime/config_keys.h"
#include "support/exchange_engine_fixture.h"
#include "support/fake_binance_public.h"
#include "support/trade_plans.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::ExchangeEngineFixture;
using testing::FakeResponse;

// Runs the exchange engine against fake Binance and OKX venues and checks which entries its
// settings let through, how past fills count towards the entry frequency, and what is archived
// when a trade ends. Most cases take the venue name as parameter, so one body has to hold for both
// row formats. The fixture supplies clock, config, venues and engine; a test seeds settings, files
// or fills, calls one engine step directly, then reads back state, files or the closed lifecycle.
// Refusal texts are compared in full, so rewording one in the engine fails a test here.
std::string error_of(const std::function<void()>& call) { return testing::error_text<std::exception>(call); }

// The fixture must stay declared before the engine: members are built in this order, and the
// engine is a reference to what fixture.make() returns.
struct Venue : ::testing::TestWithParam<std::string> {
  ExchangeEngineFixture fixture{GetParam()};
  ExchangeEngine& engine = fixture.make();
  double ms() const { return static_cast<double>(epoch_millis(fixture.clock.now())); }

  // An own fill row of order `id` in the venue's shape; `fee` as the venue reports it.
  void own_fill(const std::string& id, const std::string& side, const std::string& quantity, const std::string& price,
                const std::string& pnl, const std::string& fee, const std::string& fee_asset = "USDT") {
    // The two venues name and type the same facts differently. OKX takes the id as text and the
    // side in lower case; Binance takes a numeric id, so on that venue std::stoll throws for an id
    // that does not start with digits.
    if (fixture.okx()) {
      fixture.okx_venue.add_fill(Json{{"ordId", id}, {"side", loose::lower(side)}, {"fillSz", quantity}, {"fillPx", price},
                                      {"fillPnl", pnl}, {"fee", fee}, {"feeCcy", fee_asset}});
    } else {
      fixture.binance.add_trade(Json{{"orderId", std::stoll(id)}, {"side", side}, {"qty", quantity}, {"price", price},
                                     {"realizedPnl", pnl}, {"commission", fee}, {"commissionAsset", fee_asset},
                                     {"time", static_cast<std::int64_t>(ms())}});
    }
  }
  // Ends the trade directly, without a whole pass. No result becomes a JSON null, so an empty
  // optional is never dereferenced.
  Json finish() {
    const auto closed = engine._finish_lifecycle("exchange_protective_or_manual_exit");
    return closed ? *closed : Json(nullptr);
  }
  // The venues sign a charge in opposite ways: a cost of 0.12 is -0.12 on OKX and 0.12 on Binance.
  // The tests then expect one positive sum on both.
  std::string fee(double cost) const {
    return fixture.okx() ? loose::general_text(-cost) : loose::general_text(cost);
  }
};

INSTANTIATE_TEST_SUITE_P(Venues, Venue, ::testing::Values("binance", "okx"));

// ---- Gates ---------------------------------------------------------------------------------------------

TEST_P(Venue, MultiPositionLimitsAndPositionSelection) {
  // The limit is held to 1 to 5: 0 is raised to 1, 9 is cut to 5, 3 passes unchanged, and text
  // that is no number falls back to 2.
  for (const auto& [value, expected] : std::vector<std::pair<Json, int>>{{0, 1}, {9, 5}, {"abc", 2}, {3, 3}}) {
    fixture.config.set(keys::pure_ai_max_positions.name, value);
    EXPECT_EQ(engine._max_positions(), expected) << value;
  }
  // A long and a short held at once, told apart only by the sign of the amount. Without a side the
  // choice is ambiguous and must throw instead of taking the first row.
  const std::vector<Json> two = {Json{{"positionAmt", "1"}}, Json{{"positionAmt", "-1"}}};
  EXPECT_EQ(error_of([&] { ExchangeEngine::_position_for_side(two); }),
            "交易所持仓归属无法唯一确认，已暂停该操作以避免影响外部持仓");
  EXPECT_EQ(ExchangeEngine::_position_for_side(two, "short")["positionAmt"], "-1");
  // In a net row the direction is the sign of the quantity, so -2 answers to SHORT. Asking for
  // LONG throws; it does not return an empty position.
  const std::vector<Json> net = {Json{{"posSide", "net"}, {"pos", "-2"}}};
  EXPECT_EQ(ExchangeEngine::_position_for_side(net, "SHORT")["pos"], "-2");
  EXPECT_EQ(error_of([&] { ExchangeEngine::_position_for_side(net, "LONG"); }),
            "交易所持仓归属无法唯一确认，已暂停该操作以避免影响外部持仓");
}

TEST_P(Venue, TheLastSettingsCheckRefusesChangedBudgetsAndStaleAnalysesAreDiscarded) {
  const std::vector<std::string> fingerprint = engine._entry_budget_settings();
  EXPECT_EQ(fingerprint.size(), 7u);
  // Passes by not throwing: the settings still equal the fingerprint. The volume change below
  // makes the same call fail.
  engine._check_entry_settings("LIMIT", fingerprint);
  fixture.config.set(keys::pure_ai_fixed_volume, 0.02);
  EXPECT_EQ(error_of([&] { engine._check_entry_settings("LIMIT", fingerprint); }),
            "仓位预算设置已变化，未提交旧数量计划；下一轮按新设置计算");
  fixture.config.set(keys::pure_ai_disable_limit, true);
  // The fingerprint is taken afresh here, so the changed budget cannot cause the refusal; only the
  // disabled order type can.
  EXPECT_EQ(error_of([&] { engine._check_entry_settings("LIMIT", engine._entry_budget_settings()); }),
            "用户已关闭LIMIT新开仓，本轮计划保留分析，不替换订单类型");

  // The signature stands for the settings an analysis began with. While they are unchanged nothing
  // is discarded.
  const std::vector<std::string> signature = engine._analysis_policy_signature();
  EXPECT_FALSE(engine._discard_stale_analysis(signature));
  engine.update_state([](ExchangeState& s) {
    s.last_plan = Json{{"action", "PLAN_LONG"}};
    s.price_alert = Json{{"price", 1}};
    s.scalp_trigger = Json{{"armed", true}};
  });
  engine.switch_timeframe_profile("swing");
  // Seeded again after the profile switch, so that the nulls checked below come from the discard
  // itself and not from anything the switch did to the state.
  engine.update_state([](ExchangeState& s) {
    s.last_plan = Json{{"action", "PLAN_LONG"}};
    s.price_alert = Json{{"price", 1}};
    s.scalp_trigger = Json{{"armed", true}};
  });
  EXPECT_TRUE(engine._discard_stale_analysis(signature));
  const ExchangeState state = engine.status();
  EXPECT_TRUE(state.last_plan.is_null());
  EXPECT_TRUE(state.price_alert.is_null());
  EXPECT_TRUE(state.scalp_trigger.is_null());
  EXPECT_EQ(state.message, "分析期间设置已改变，旧计划已丢弃，正在按新时间框架和交易频率重新分析");
}

TEST_P(Venue, ASettingsWaitMovesTheNextAnalysisOnlyWhileFlat) {
  fixture.config.set(keys::pure_ai_disable_market, true);
  // The call does more than answer: it also stores the wait mode, the next check 60 seconds ahead
  // and the refused plan, which stays readable in the status.
  EXPECT_TRUE(engine._entry_disabled("MARKET", Json{{"action", "PLAN_LONG"}}));
  EXPECT_EQ(engine.status().mode, "SETTINGS_WAIT");
  EXPECT_DOUBLE_EQ(engine.status().next_analysis_at, fixture.now() + 60);
  EXPECT_EQ(engine.status().last_plan["action"], "PLAN_LONG");
  // An opening time marks a held position. Its next review, here 7.0, must survive the settings
  // wait, or a blocked entry would shift the care of an open trade; only the message changes.
  engine.update_state([](ExchangeState& s) {
    s.position_opened_at = 1.0;
    s.next_analysis_at = 7.0;
  });
  engine._entry_settings_wait("原因");
  EXPECT_EQ(engine.status().next_analysis_at, 7.0);
  EXPECT_EQ(engine.status().message, "原因；60秒后重新检查设置");
}

TEST_P(Venue, AStopEntryAllowedOnlyInHighVolatilityStaysRefusedWithoutAFreshJudgement) {
  fixture.config.set(keys::pure_ai_disable_stop, true);
  fixture.config.set(keys::pure_ai_stop_allow_high_volatility, true);
  const std::string refused = "用户已关闭STOP新开仓，本轮计划保留分析，不替换订单类型";
  // No bars at the venue: no judgement, so the stop entry stays off.
  EXPECT_EQ(engine._entry_disabled_reason("STOP_MARKET"), refused);
  // An empty reason means the entry is allowed. Closing the stop types leaves LIMIT alone.
  EXPECT_EQ(engine._entry_disabled_reason("LIMIT"), "");
  fixture.config.set(keys::pure_ai_stop_allow_high_volatility, false);
  EXPECT_EQ(engine._entry_disabled_reason("STOP"), refused);
}

TEST(StopVolatility, AStopEntryPassesWhileTheLiveM1TestSaysHighAndNotOnAStaleQuote) {
  ExchangeEngineFixture fixture{"binance"};
  ExchangeEngine& engine = fixture.make();
  fixture.config.set(keys::pure_ai_disable_stop, true);
  fixture.config.set(keys::pure_ai_stop_allow_high_volatility, true);
  const auto now = static_cast<std::int64_t>(fixture.now());
  // Fills the bars first; the 1m series is then replaced below, so this order has to stay.
  fixture.binance.set_all_klines("BTCUSDT", now, 240);
  Json m1 = Json::array();
  // Integer division cuts the time to the start of its minute, for example 125 to 120. That bar is
  // still forming.
  const std::int64_t forming = now / 60 * 60;
  for (int i = 239; i >= 0; --i) {
    // The wide bars span 95 to 105, a range of 10, against 99.5 to 100.5, a range of 1, for the
    // rest. Bar 0 is the forming one and stays quiet, so the high reading has to come from closed
    // bars.
    const double half = i >= 1 && i <= 14 ? 5.0 : 0.5;  // the last fourteen closed bars swing wide
    m1.push_back(testing::binance_kline(forming - i * 60, 60, 10, 5, 100, 100 + half, 100 - half, 100));
  }
  fixture.binance.set_klines("BTCUSDT", "1m", m1);
  EXPECT_EQ(engine._entry_disabled_reason("STOP_MARKET"), "");
  // A quote stamped 20 s ago is too old to judge: the stop entry stays off.
  fixture.advance(11);  // past the reused snapshot
  fixture.binance.set_server_time_ms(epoch_millis(fixture.clock.now()) - 20000);
  EXPECT_EQ(engine._entry_disabled_reason("STOP_MARKET"), "用户已关闭STOP新开仓，本轮计划保留分析，不替换订单类型");
}

// ---- Entry frequency ---------------------------------------------------------------------------------------

TEST_P(Venue, TheHourlyCapHoldsTheNextEntryToAnHourAfterTheFirst) {
  const double ten = epoch_seconds(from_beijing(2024, 3, 5, 10, 0, 0));
  // The clock stands at 10:45 Beijing time and the fills below fall at 10:00, 10:10, 10:20, 10:30
  // and 10:40, all inside the last hour. The next entry is free at 11:00, when the oldest leaves
  // the window, not an hour after the newest.
  fixture.set_time(from_epoch_seconds(ten + 45 * 60));
  fixture.config.set(keys::pure_ai_trade_frequency, "medium");
  for (int i = 0; i < 5; ++i) {
    testing::write_file(*engine.account_log() / "orders" / ("e" + std::to_string(i) + ".txt"),
                        Json{{"event", "entry_filled"}, {"filled_timestamp", ten + i * 600}}.dump());
  }
  EXPECT_DOUBLE_EQ(engine._next_entry_allowed(), ten + 3600);
  EXPECT_EQ(engine.entry_times().size(), 5u);
}

TEST_P(Venue, OneTradeFoundTwiceCountsOnce) {
  const double at = fixture.now() - 1000;
  const fs::path log = *engine.account_log();
  // The lifecycle file and the order file a.txt describe the same trade T1 with times 30 seconds
  // apart. The shared id makes them one entry, and the lifecycle's time is the one kept.
  write_json_atomic(log / "lifecycle" / "a.json", Json{{"trade_id", "T1"}, {"filled_timestamp", at}});
  testing::write_file(log / "orders" / "a.txt",
                      Json{{"event", "entry_filled"}, {"trade_id", "T1"}, {"filled_timestamp", at + 30}}.dump());
  // The event name matches in any case. This fill and the next carry no trade id and lie one
  // second apart, so they count as one, at the earlier time.
  testing::write_file(log / "orders" / "b.txt", Json{{"event", "ENTRY_FILLED"}, {"filled_timestamp", at + 600}}.dump());
  testing::write_file(log / "orders" / "c.txt", Json{{"event", "entry_filled"}, {"filled_timestamp", at + 601}}.dump());
  // A Beijing time without an offset is UTC+8.
  const std::string beijing = beijing_iso_text(from_epoch_seconds(fixture.now() - 1500)).substr(0, 19);
  testing::write_file(log / "orders" / "d.txt", Json{{"event", "entry_filled"}, {"time", beijing}}.dump());
  // An unreadable file is skipped and must not stop the count of the others.
  testing::write_file(log / "orders" / "e.txt", "{broken");
  const std::vector<double> times = engine._reconcile_entry_times();
  // Six files give three entries, oldest first, although the oldest was written late. The
  // comparison is exact, so the fixture clock has to stand on a whole second: one time went
  // through text without fractions.
  EXPECT_EQ(times, (std::vector<double>{fixture.now() - 1500, at, at + 600}));
  // Cached evidence follows a changed file.
  testing::write_file(log / "orders" / "b.txt", Json{{"event", "other"}}.dump());
  // Moves the file time clearly forward, since a rewrite this soon might otherwise keep a time the
  // filesystem cannot tell from the old one.
  fs::last_write_time(log / "orders" / "b.txt", fs::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(engine._reconcile_entry_times().size(), 3u);  // c takes b's place
}

TEST_P(Venue, AGrowingPositionRecordsTheAddedLayer) {
  // A position with no trade begun stands for one the engine did not open.
  fixture.set_position("1", "100");
  engine.connect();
  engine._record_fill();  // no trade of its own: nothing to attribute, nothing counted
  EXPECT_TRUE(fixture.events().empty());
  fixture.set_position("0", "0");
  fixture.begin_trade();
  fixture.own_fill("LONG", "1", "100");
  engine.connect();
  engine._record_fill();
  fixture.set_position("1.5", "100");  // the user's 0.5 beside the engine's own 1 is no layer
  fixture.advance(5);                  // past the client's position cache
  engine.connect();
  engine._record_fill();
  fixture.set_position("1", "100");
  // The engine's own quantity goes from 1 to 3. The added layer must carry its own price of 103,
  // not the average of (100 + 2 * 103) / 3 = 102.
  fixture.own_fill("LONG", "2", "103");
  fixture.advance(5);
  engine.connect();
  engine._record_fill();
  Json active;
  // The journal is reached only inside the callback, so the active trade is copied out for the
  // checks. The dereference needs a trade still open.
  engine.with_lifecycle([&](TradeLifecycleJournal& journal) { active = *journal.active(); });
  EXPECT_EQ(active["filled_quantity"], 3.0);
  const Json& fills = active["fills"];
  ASSERT_FALSE(fills.empty());
  EXPECT_DOUBLE_EQ(loose::finite_or(fills.back()["fill_price"], 0), 103.0);
  EXPECT_EQ(fixture.events(), (std::vector<std::string>{"entry_filled", "additional_entry_filled"}));
  // An added layer is an event of its own but no new entry, so it does not use up the hourly
  // allowance.
  EXPECT_EQ(engine.entry_times().size(), 1u);
}

// ---- Closing the books -------------------------------------------------------------------------------------

TEST_P(Venue, OnlyTheEnginesOwnFillsMakeItsProfitAndFees) {
  fixture.begin_trade();
  // Only remembered ids are counted as the engine's. Order 7777 is left out on purpose: with it
  // the fees would be 0.7 instead of 0.12 + 0.08 = 0.2.
  engine._remember_order_id("5001");
  engine._remember_order_id("5002");
  own_fill("5001", "BUY", "1", "100", "0", fee(0.12));
  own_fill("7777", "BUY", "4", "100", "0", fee(0.5));  // the user's own trade on the symbol
  own_fill("5002", "SELL", "1", "104", "4", fee(0.08));
  const Json closed = finish();
  EXPECT_DOUBLE_EQ(closed["realized_pnl"].get<double>(), 4.0);
  EXPECT_NEAR(closed["fees"].get<double>(), 0.2, 1e-12);
  EXPECT_EQ(closed["exit_price"], 104.0);
  EXPECT_EQ(closed["broker_close_details"]["attribution_complete"], true);
  EXPECT_EQ(closed["broker_close_details"]["fills"].size(), 2u);
  // Closing empties the id list, so the next trade does not start with the orders of this one.
  EXPECT_TRUE(engine.owned_order_ids().empty());
}

TEST_P(Venue, AnotherFeeAssetOrAManualCloseLeavesNoGuess) {
  fixture.begin_trade();
  engine._remember_order_id("5001");
  engine._remember_order_id("5002");
  // A fee in BNB cannot be added to one in USDT, so the total is null and not a partial 0.08. The
  // profit does not depend on it and stays 4.
  own_fill("5001", "BUY", "1", "100", "0", fee(0.12), "BNB");
  own_fill("5002", "SELL", "1", "104", "4", fee(0.08));
  Json closed = finish();
  EXPECT_DOUBLE_EQ(closed["realized_pnl"].get<double>(), 4.0);
  EXPECT_TRUE(closed["fees"].is_null());

  // The second trade runs while the first one's fills are still at the venue; they no longer
  // belong to a remembered id.
  fixture.advance(1);
  fixture.begin_trade();
  engine._remember_order_id("6001");
  own_fill("6001", "BUY", "1", "100", "0", fee(0.1));
  // The engine's buy of 1 has no sell of its own to match. Profit and fees therefore stay null,
  // where 0 and 0.1 from the entry alone would look like a finished account.
  own_fill("8888", "SELL", "1", "99", "-1", fee(0.1));  // closed by hand
  closed = finish();
  EXPECT_TRUE(closed["realized_pnl"].is_null());
  EXPECT_TRUE(closed["fees"].is_null());
  EXPECT_EQ(closed["broker_close_details"]["attribution_complete"], false);
}

TEST_P(Venue, ConditionalOrdersAreFollowedToTheirChildren) {
  fixture.begin_trade();
  engine._remember_order_id("5001");
  // This is the conditional order's client id, while the fill below carries 9001. The venue's
  // record links the two, through a list of ids on OKX and a single number on Binance; without
  // that step the exit would count as foreign.
  engine._remember_order_id("qmsstop1");
  if (fixture.okx()) {
    fixture.okx_venue.add_algo_history(Json{{"algoClOrdId", "qmsstop1"}, {"state", "effective"}, {"ordIdList", {"9001"}}});
  } else {
    fixture.binance.add_algo_order(Json{{"clientAlgoId", "qmsstop1"}, {"algoStatus", "FINISHED"}, {"actualOrderId", 9001},
                                        {"orderType", "STOP_MARKET"}, {"side", "SELL"}, {"triggerPrice", "95"}});
  }
  own_fill("5001", "BUY", "1", "100", "0", fee(0.1));
  own_fill("9001", "SELL", "1", "95", "-5", fee(0.1));
  const Json closed = finish();
  EXPECT_DOUBLE_EQ(closed["realized_pnl"].get<double>(), -5.0);
  EXPECT_EQ(closed["broker_close_details"]["attribution_complete"], true);
}

TEST_P(Venue, AFailedHistoryStillArchivesTheTrade) {
  fixture.begin_trade();
  engine._remember_order_id("5001");
  if (fixture.okx()) {
    fixture.okx_venue.add_fault("/api/v5/trade/fills-history", FakeResponse::json("{}", 500), std::nullopt, -1);
  } else {
    fixture.binance.add_fault("/fapi/v1/userTrades", FakeResponse::json("{}", 500), std::nullopt, -1);
  }
  // With the fill history answering HTTP 500 the close must still go through: the reason is kept
  // and the amounts are null, not zero.
  const Json closed = finish();
  EXPECT_EQ(closed["close_reason"], "exchange_protective_or_manual_exit");
  EXPECT_TRUE(closed["realized_pnl"].is_null());
  EXPECT_TRUE(closed["fees"].is_null());
  bool archived = false;
  for (const auto& entry : fs::directory_iterator(*engine.account_log() / "lifecycle")) archived |= entry.is_regular_file();
  EXPECT_TRUE(archived);
}

TEST_P(Venue, OwnOrderIdsLiveInRuntimeJsonAndOlderFilesLoadWithoutThem) {
  fixture.begin_trade();
  engine._remember_order_id("5001");
  engine._save();
  const fs::path runtime = engine.runtime_path();
  Json stored = read_json_object(runtime);
  std::vector<std::string> keys;
  // The checks below go by position, so they also fix the order of the keys in the file. A new
  // field placed before these shifts the indexes and fails here.
  for (const auto& [key, value] : stored.items()) keys.push_back(key);
  ASSERT_EQ(keys.size(), 18u);
  EXPECT_EQ(keys[13], "entry_times");
  EXPECT_EQ(keys[15], "owned_order_ids");
  EXPECT_EQ(keys[16], "own_ledger");
  EXPECT_EQ(keys[17], "own_protection");
  EXPECT_EQ(stored["owned_order_ids"], Json::array({"5001"}));
  stored.erase("owned_order_ids");
  // A file of the version before the ledger: its own entries are looked up before any counts.
  stored.erase("own_ledger");
  stored.erase("own_protection");
  // The old entry claims to be fully filled. That claim alone is not believed: the order loads as
  // unknown with no sending time, and the own LONG quantity stays 0.
  stored["own_entries"] =
      Json::array({Json{{"client_id", "qmold1"}, {"ordered", "1"}, {"filled", "1"}, {"outcome", "done"}}});
  stored["mode"] = "OLD_FILE";
  write_json_atomic(runtime, stored);
  ExchangeEngine& again = fixture.make();
  // The altered mode shows that the stored file was really read and not replaced by defaults.
  EXPECT_EQ(again.status().mode, "OLD_FILE");
  const protection::OwnLedger ledger = again.own_ledger();
  EXPECT_FALSE(ledger.trusted());
  ASSERT_NE(ledger.find("qmold1"), nullptr) << ledger.to_json().dump();
  EXPECT_EQ(ledger.find("qmold1")->state, protection::LedgerOrder::State::unknown);
  EXPECT_EQ(ledger.find("qmold1")->sent_at, 0.0);
  EXPECT_EQ(ledger.own("LONG"), Decimal(0)) << "nothing own before the venue proves it";
  again._save();
  EXPECT_FALSE(fs::exists(runtime.string() + ".corrupt"));
  // The scan also finds a set-aside copy whose name has something between the runtime name and the
  // extension, which the exact path check above would miss.
  bool set_aside = false;
  for (const auto& entry : fs::directory_iterator(runtime.parent_path())) set_aside |= entry.path().extension() == ".corrupt";
  EXPECT_FALSE(set_aside);
}

}  // namespace
}  // namespace brightloom

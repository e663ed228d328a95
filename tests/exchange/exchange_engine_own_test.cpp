// The exchange trader's own part as the saved ledger of its orders, through the engine's own passes
// on both fake venues: the user's hand trades beside it, an entry the venue ends unfilled, a stop
// between two layers' sends, a restart after a refused stop, a flipped side and the leftovers of a
// flat side.
#include <filesystem>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/exchange/exchange_engine.h"
#include "brightloom/exchange/exchange_protection.h"
#include "brightloom/runtime/config_keys.h"
#include "support/exchange_engine_fixture.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::ExchangeEngineFixture;
using testing::FakeResponse;

// AI4 is not asked here: the tests judge the passes' own work.
class QuietEngine : public ExchangeEngine {
 public:
  using ExchangeEngine::ExchangeEngine;
  ~QuietEngine() override { stop(); }
  int managed = 0;
  void _manage(const Json&, const std::vector<Json>&) override { ++managed; }
};

Json ai1_answer() {
  return Json{{"summary", "上行延续"}, {"first_leg_direction", "LONG"}, {"forecast_direction", "LONG"}, {"confidence", 80}};
}

// The layered LONG of the fixture (entries 1998.5 and 1996.5, stop 1992.5, target 2010.5), with
// `layers` of them.
Json long_plan(int layers) {
  Json plan = testing::layered_long_plan();
  if (layers < 2) plan.erase("additional_entries");
  return plan;
}

std::string text_of(const Json& row, const char* key) { return loose::text(loose::member(row, key)); }

// One trade of the program's on one fake venue.
struct Trade {
  explicit Trade(const std::string& venue) : f(venue) {}
  ExchangeEngineFixture f;
  QuietEngine* engine = nullptr;

  // An engine on a market at 2000.5 whose entries are `volume` each (Binance base units, OKX contracts).
  QuietEngine& start(double volume = 1.0) {
    f.config.set(keys::pure_ai_timeframe_profile, "short");
    f.config.set(keys::pure_ai_min_reward_risk, 0.5);
    f.config.set(keys::pure_ai_market_min_confidence, 50.0);
    f.config.set(keys::pure_ai_pending_min_confidence, 50.0);
    f.config.set(keys::pure_ai_fixed_volume, volume);
    f.set_ranging_market(2000.5, 0.6, "10000", 1.0);
    engine = &f.make_as<QuietEngine>();
    engine->enable();
    return *engine;
  }
  // Starts again on the files as they are.
  QuietEngine& restart() {
    engine = &f.make_as<QuietEngine>();
    return *engine;
  }
  // The analysis submits `layers` LIMIT entries, which rest at the venue.
  void submit(int layers) {
    f.ai->enqueue_answer(ai1_answer());
    f.ai->enqueue_answer(long_plan(layers));
    engine->run_pass();
    ASSERT_EQ(engine->status().mode, "ENTRY_PENDING") << engine->status().message;
  }
  std::vector<std::string> entry_ids() const {
    std::vector<std::string> ids;
    const Json layers = engine->status().pending["layers"];
    for (const Json& layer : layers) {
      ids.push_back(text_of(layer["entry"], f.okx() ? "ordId" : "orderId"));
    }
    return ids;
  }
  void fill(const std::string& order_id) {
    if (f.okx()) {
      f.okx_venue.fill_order(order_id);
    } else {
      f.binance.fill_order(order_id);
    }
  }
  void passes(int count, double seconds = 3) {
    for (int i = 0; i < count; ++i) {
      f.advance(seconds);
      engine->run_pass();
    }
  }
  // The program's own long of 1: one layer submitted, filled and protected by the passes.
  void own_long_of_one() {
    start();
    submit(1);
    fill(entry_ids().front());
    passes(2);
    ASSERT_TRUE(engine->status().position_opened_at) << engine->status().message;
    ASSERT_EQ(engine->own_ledger().own("LONG"), Decimal(1));
    engine->update_state([&](ExchangeState& s) { s.next_analysis_at = f.now() + 3600; });
  }
  // The user's hand trade: the venue's position becomes `amount`.
  void hand(const std::string& amount) { f.set_position(amount, "1998.5", "2000.5"); }
  Decimal held() const {
    return decimal::parse(f.okx() ? f.okx_venue.position_of(f.symbol) : f.binance.position_amount(f.symbol));
  }
  std::vector<protection::StandingOrder> own_orders() const {
    std::vector<Json> rows;
    for (const Json& row : engine->api()->live_orders(f.symbol)) {
      if (is_quillmarsh_order(row)) rows.push_back(row);
    }
    return protection::read_orders(rows, f.exchange);
  }
  bool sent_close() const {
    if (f.okx()) {
      for (const auto& request : f.okx_venue.requests_to("POST", "/api/v5/trade/order")) {
        if (text_of(request.body, "clOrdId").starts_with("qmc")) return true;
      }
      return false;
    }
    for (const auto& request : f.binance.requests_to("POST", "/fapi/v1/order")) {
      if (request.param("newClientOrderId").value_or("").starts_with("qmc")) return true;
    }
    return false;
  }
  // Every own stop and target is of exactly `quantity`, none close-position; one stop stands.
  void expect_protection_of(const Decimal& quantity) {
    int stops = 0;
    int targets = 0;
    for (const protection::StandingOrder& order : own_orders()) {
      EXPECT_FALSE(order.close_position) << order.row.dump();
      EXPECT_EQ(order.quantity, quantity) << order.row.dump();
      if (order.kind == protection::OrderKind::stop) {
        ++stops;
        if (order.attached_target) ++targets;
      }
      if (order.kind == protection::OrderKind::take_profit) ++targets;
    }
    EXPECT_EQ(stops, 1) << engine->status().message;
    EXPECT_EQ(targets, 1) << engine->status().message;
  }
};

struct OwnTrade : ::testing::TestWithParam<std::string>, Trade {
  OwnTrade() : Trade(GetParam()) {}
};

INSTANTIATE_TEST_SUITE_P(Venues, OwnTrade, ::testing::Values("binance", "okx"));

// The program's own long of 1; the user adds 0.5, closes 1.2 by hand (0.3 left) and buys 1.0.
// After the hand close the program's part is at most 0.3, and the buy never raises it: its stop and
// target cover 0.3, and the safe close leaves the user's whole buy of 1.0.
TEST_P(OwnTrade, AHandCloseBelowTheOwnPartThenAHandBuyLeavesTheOwnPartAtWhatWasLeft) {
  own_long_of_one();
  hand("1.5");
  passes(2);
  expect_protection_of(Decimal(1));
  hand("0.3");
  passes(2);
  EXPECT_EQ(engine->own_ledger().own("LONG"), decimal::parse("0.3"));
  hand("1.3");
  passes(2);
  EXPECT_EQ(engine->own_ledger().own("LONG"), decimal::parse("0.3"));
  expect_protection_of(decimal::parse("0.3"));
  EXPECT_NE(engine->status().message.find("多于本程序成交的0.3"), std::string::npos) << engine->status().message;

  const Json closed = engine->safe_close(false);
  EXPECT_EQ(closed["kept_quantity"], "1") << closed.dump();
  EXPECT_EQ(held(), decimal::parse("1"));
  EXPECT_TRUE(own_orders().empty());
}

// The program's own LIMIT entry of 2 rests; the user opens 1 by hand meanwhile, then the venue ends
// the entry unfilled. Nothing of the user's 1 is ever covered or closed: no own stop or target is
// placed over it, and once the entry is over the trade ends and the position is waited out.
TEST_P(OwnTrade, AnEntryTheVenueEndsUnfilledOwnsNothingOfTheUsersPosition) {
  start(2.0);
  submit(1);
  const std::string entry = entry_ids().front();
  hand("1");
  passes(2);
  EXPECT_TRUE(engine->status().pending.is_object()) << engine->status().message;
  EXPECT_TRUE(own_orders().size() == 1 && own_orders().front().kind == protection::OrderKind::entry)
      << "only the resting entry is the program's";
  engine->api()->cancel(f.symbol, Json(entry));  // the venue ends it: cancelled, nothing filled
  passes(2);
  const ExchangeState s = engine->status();
  EXPECT_EQ(s.mode, "EXTERNAL_POSITION_WAIT") << s.message;
  EXPECT_TRUE(own_orders().empty());
  EXPECT_FALSE(f.trade_active());
  EXPECT_EQ(engine->own_ledger().own("LONG"), Decimal(0));
  EXPECT_THROW(engine->safe_close(false), std::exception);
  EXPECT_EQ(held(), Decimal(1));
  EXPECT_FALSE(sent_close());
}

// Two layers: the second is sent and both fill, then the program is killed before the submission
// ends. Started on the files as they were at that moment, it finds both layers by their client
// ids: the program's 2 are protected and the safe close closes them.
TEST_P(OwnTrade, AKillBetweenTwoLayersLeavesTheProgramsTwoProtectedAndClosedBySafeClose) {
  start();
  const fs::path snapshot = f.temp.path() / "at_the_kill";
  int entries = 0;
  const auto at_send = [&](bool entry) {
    if (!entry || ++entries != 2) return;
    // Both layers fill as the second is taken; the files are copied as a kill -9 would leave them.
    for (const Json& row : f.okx() ? f.okx_venue.pending_orders() : f.binance.open_orders(f.symbol)) {
      if (is_quillmarsh_order(row)) fill(text_of(row, f.okx() ? "ordId" : "orderId"));
    }
    fs::copy(f.root(), snapshot, fs::copy_options::recursive);
  };
  if (f.okx()) {
    f.okx_venue.set_on_request([&](const testing::FakeOkxRequest& call) {
      at_send(call.request.method == "POST" && call.request.path == "/api/v5/trade/order");
    });
  } else {
    f.binance.set_on_request([&](const testing::FakeVenueRequest& call) {
      at_send(call.request.method == "POST" && call.request.path == "/fapi/v1/order" && !call.param("reduceOnly"));
    });
  }
  submit(2);
  f.okx() ? f.okx_venue.set_on_request({}) : f.binance.set_on_request({});
  ASSERT_TRUE(fs::exists(snapshot));
  f.drop();
  fs::remove_all(f.root());
  fs::copy(snapshot, f.root(), fs::copy_options::recursive);
  ASSERT_EQ(held(), Decimal(2));

  restart();
  passes(3);
  const ExchangeState s = engine->status();
  EXPECT_NE(s.mode, "EXTERNAL_POSITION_WAIT") << s.message;
  EXPECT_EQ(engine->own_ledger().own("LONG"), Decimal(2)) << engine->own_ledger().to_json().dump();
  int stops = 0;
  for (const protection::StandingOrder& order : own_orders()) {
    if (order.kind != protection::OrderKind::stop) continue;
    ++stops;
    if (!order.close_position) {
      EXPECT_EQ(order.quantity, Decimal(2)) << order.row.dump();
    }
  }
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(engine->executor()->has_complete_protection(engine->api()->live_orders(f.symbol),
                                                          engine->api()->live_positions(f.symbol).front()));
  engine->safe_close(false);
  EXPECT_EQ(held(), Decimal(0));
  EXPECT_TRUE(own_orders().empty());
}

// Beside the user's volume the program's own stop must become one of its own part; the venue
// refuses that stop once, and the old one (which could close the user's volume) is gone. The
// program restarts before the next pass: the stop and target prices and the grace were kept with
// the trade, so the first pass places the stop again and closes nothing.
TEST_P(OwnTrade, ARestartAfterARefusedStopPlacesItAgainInsteadOfClosing) {
  own_long_of_one();
  const FakeResponse refused = f.okx()
      ? FakeResponse::json(R"({"code":"1","msg":"","data":[{"algoId":"","sCode":"51000","sMsg":"Parameter error"}]})")
      : FakeResponse::json(R"({"code":-2021,"msg":"Order would immediately trigger."})", 400);
  Decimal own = 1;
  Decimal left = decimal::parse("1.5");
  if (f.okx()) {
    // There the attached stop of 1 must go once it is larger than the own part beside the user's
    // volume: the user's hand close takes 0.2 of the program's part, then the user buys 0.5.
    hand("0.8");
    f.okx_venue.add_fault_at("POST", "/api/v5/trade/order-algo", 0, refused);
    passes(1);
    hand("1.3");
    f.okx_venue.add_fault_at("POST", "/api/v5/trade/order-algo", 0, refused);
    own = decimal::parse("0.8");
    left = decimal::parse("1.3");
  } else {
    // There the close-position stop must go beside the user's volume.
    hand("1.5");
    f.binance.add_fault_at("POST", "/fapi/v1/algoOrder", 0, refused);
  }
  passes(1);
  int stops = 0;
  for (const protection::StandingOrder& order : own_orders()) stops += order.kind == protection::OrderKind::stop;
  ASSERT_EQ(stops, 0) << "the refused replacement left the own part without a stop";
  const Json saved = read_json_object(engine->runtime_path());
  EXPECT_GT(loose::finite_or(saved["own_protection"]["grace_until"], 0.0), f.now()) << saved["own_protection"].dump();
  EXPECT_EQ(decimal::from_json(saved["own_protection"]["stop_price"]), decimal::parse("1992.5"));

  restart();
  passes(1, 1);
  const ExchangeState s = engine->status();
  EXPECT_NE(s.mode, "SAFETY_WAIT") << s.message;
  EXPECT_EQ(s.message.find("已紧急退出"), std::string::npos) << s.message;
  EXPECT_FALSE(sent_close());
  EXPECT_EQ(held(), left);
  EXPECT_EQ(engine->own_ledger().own("LONG"), own);
  expect_protection_of(own);
  for (const protection::StandingOrder& order : own_orders()) {
    if (order.kind == protection::OrderKind::stop) {
      EXPECT_EQ(order.price, decimal::parse("1992.5"));
    }
  }
}

// The program's own long of 1; the user sells 1.7 by hand, flipping the side to a short of 0.7.
// The short is the user's: nothing counts as protecting it, nothing is closed and no exit is
// claimed; the program's orders for its long go, and the position is waited out.
TEST_P(OwnTrade, AFlippedSideIsTheUsersAndNoExitIsClaimed) {
  own_long_of_one();
  const int reviews = engine->managed;
  engine->update_state([](ExchangeState& st) { st.next_analysis_at = 0; });  // a review would be due
  hand("-0.7");
  const std::vector<Json> before = engine->api()->live_orders(f.symbol);
  EXPECT_FALSE(engine->executor()->has_complete_protection(before, engine->api()->live_positions(f.symbol).front(), "SHORT"));
  passes(2);
  const ExchangeState s = engine->status();
  EXPECT_EQ(s.mode, "EXTERNAL_POSITION_WAIT") << s.message;
  for (const char* claim : {"已紧急退出", "已平仓", "保护单已"}) {
    EXPECT_EQ(s.message.find(claim), std::string::npos) << s.message;
  }
  EXPECT_FALSE(sent_close());
  EXPECT_EQ(held(), decimal::parse("-0.7"));
  EXPECT_TRUE(own_orders().empty());
  EXPECT_FALSE(f.trade_active());
  EXPECT_EQ(engine->managed, reviews) << "no AI4 review of the user's short";
  EXPECT_FALSE(s.safety_locked);
}

// The side goes flat (the user closed it by hand, or on Binance the own stop fired) and the program's
// take-profit and the rest of its orders stay listed: they go within that one pass, also when a
// cancel's answer is lost before or after the venue acted; the status names no protection.
TEST_P(OwnTrade, AFlatSideLeavesNoOwnOrderAfterOnePassWhateverBecomesOfTheCancel) {
  enum class Cancel { answered, lost_before, lost_after };
  for (const bool stop_fires : {false, true}) {
    if (stop_fires && GetParam() == "okx") continue;  // there the stop and target are one order
    for (const Cancel cancel : {Cancel::answered, Cancel::lost_before, Cancel::lost_after}) {
      SCOPED_TRACE(std::string(stop_fires ? "stop fired" : "hand close") + " / cancel " +
                   (cancel == Cancel::answered ? "answered" : cancel == Cancel::lost_before ? "lost before" : "lost after"));
      Trade t(GetParam());
      t.own_long_of_one();
      if (stop_fires) {
        std::string stop;
        for (const protection::StandingOrder& order : t.own_orders()) {
          if (order.kind == protection::OrderKind::stop) stop = order.client_id;
        }
        t.f.binance.set_book(t.f.symbol, "1992.3", "1992.4");
        t.f.binance.trigger_algo_order(stop);
        ASSERT_NE(t.f.binance.trigger_algo_order(stop), 0);
      } else {
        t.hand("0");
      }
      ASSERT_EQ(t.held(), Decimal(0));
      ASSERT_FALSE(t.own_orders().empty());
      FakeResponse lost;
      lost.break_connection = true;
      const bool after = cancel == Cancel::lost_after;
      if (cancel != Cancel::answered) {
        if (t.f.okx()) {
          t.f.okx_venue.add_fault_at("POST", "/api/v5/trade/cancel-algos", 0, lost, after);
        } else {
          t.f.binance.add_fault_at("DELETE", "/fapi/v1/order", 0, lost, after);
          t.f.binance.add_fault_at("DELETE", "/fapi/v1/algoOrder", 0, lost, after);
        }
      }
      t.passes(1);
      EXPECT_TRUE(t.own_orders().empty()) << t.engine->status().message;
      const ExchangeState s = t.engine->status();
      EXPECT_FALSE(s.position_opened_at) << s.message;
      EXPECT_FALSE(t.f.trade_active());
      EXPECT_EQ(s.message.find("保护"), std::string::npos) << s.message;
      EXPECT_EQ(t.engine->own_ledger().own("LONG"), Decimal(0));
    }
  }
}

// Binance: AI4 moves the target and the answer to its replacement is lost after the venue placed
// it, so the program's orders are two targets and a stop it cannot all name by their answers. When
// the stop fires, every one of them goes within the pass that sees the side flat.
TEST(OwnTradeBinance, ATargetPlacedBehindALostAnswerGoesWithTheFlatSide) {
  Trade t("binance");
  t.own_long_of_one();
  t.f.binance.add_fault_at("POST", "/fapi/v1/order", 0, FakeResponse::text("", 500), true);
  const std::vector<Json> positions = t.engine->api()->live_positions(t.f.symbol);
  EXPECT_THROW(t.engine->executor()->modify_protection(positions.front(), t.engine->api()->live_orders(t.f.symbol),
                                                        "MOVE_TAKE_PROFIT", decimal::parse("2008.5")),
               std::exception);
  int targets = 0;
  std::string stop;
  for (const protection::StandingOrder& order : t.own_orders()) {
    targets += order.kind == protection::OrderKind::take_profit;
    if (order.kind == protection::OrderKind::stop) stop = order.client_id;
  }
  ASSERT_EQ(targets, 2);
  t.f.binance.set_book(t.f.symbol, "1992.3", "1992.4");
  t.f.binance.trigger_algo_order(stop);
  ASSERT_NE(t.f.binance.trigger_algo_order(stop), 0);
  t.passes(1);
  EXPECT_TRUE(t.own_orders().empty()) << t.engine->status().message;
  EXPECT_FALSE(t.f.trade_active());
}

}  // namespace
}  // namespace brightloom

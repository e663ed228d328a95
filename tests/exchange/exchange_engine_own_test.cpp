// The exchange trader's own part as the saved ledger of its orders, through the engine's own passes
// on both fake venues: the user's hand trades beside it, an entry the venue ends unfilled, a stop
// between two layers' sends, a restart after a refused stop, a flipped side and the leftovers of a
// flat side.
#include <filesystem>
#include <random>
#include <set>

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
  return Json{
      {"summary", "上行延续"}, {"first_leg_direction", "LONG"}, {"forecast_direction", "LONG"}, {"confidence", 80}};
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
  explicit Trade(const std::string& venue) : f(venue) {
    // Long runs of requests: the answers go uncompressed.
    f.binance.set_compression(false);
    f.okx_venue.set_compression(false);
  }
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
  const FakeResponse refused =
      f.okx() ? FakeResponse::json(
                    R"({"code":"1","msg":"","data":[{"algoId":"","sCode":"51000","sMsg":"Parameter error"}]})")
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
  EXPECT_FALSE(
      engine->executor()->has_complete_protection(before, engine->api()->live_positions(f.symbol).front(), "SHORT"));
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
                   (cancel == Cancel::answered      ? "answered"
                    : cancel == Cancel::lost_before ? "lost before"
                                                    : "lost after"));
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

// The first layer's answer is lost before the venue took it, and the venue carries it out after the
// first lookup found nothing: one "not found" proves nothing, so the next passes find the order by
// its client id, adopt its fill as the program's own and protect it; no second entry is sent.
TEST_P(OwnTrade, ALostEntryFoundOnlyAfterTheFirstNotFoundIsProtected) {
  start();
  std::string client;
  const std::string path = f.okx() ? "/api/v5/trade/order" : "/fapi/v1/order";
  if (f.okx()) {
    f.okx_venue.add_fault("POST " + path, FakeResponse::text("", 500));
    f.okx_venue.set_on_request([&](const testing::FakeOkxRequest& call) {
      if (call.request.method == "POST" && call.request.path == path && client.empty())
        client = text_of(call.body, "clOrdId");
    });
  } else {
    f.binance.add_fault(path, FakeResponse::text("", 500));
    f.binance.set_on_request([&](const testing::FakeVenueRequest& call) {
      if (call.request.method == "POST" && call.request.path == path && client.empty()) {
        client = call.param("newClientOrderId").value_or("");
      }
    });
  }
  submit(1);
  f.okx() ? f.okx_venue.set_on_request({}) : f.binance.set_on_request({});
  ASSERT_FALSE(client.empty());
  EXPECT_EQ(engine->status().pending["submission_status"], "UNKNOWN") << engine->status().pending.dump();
  if (f.okx()) {
    f.okx_venue.fill_order(f.okx_venue.add_user_order(f.symbol, "buy", "1998.5", "1", client));
  } else {
    f.binance.add_order(Json{{"clientOrderId", client},
                             {"type", "LIMIT"},
                             {"side", "BUY"},
                             {"price", "1998.5"},
                             {"origQty", "1"},
                             {"executedQty", "0"},
                             {"timeInForce", "GTC"},
                             {"reduceOnly", false}});
    f.binance.fill_order(client);
  }
  passes(2);
  const ExchangeState s = engine->status();
  EXPECT_TRUE(s.position_opened_at) << s.message;
  EXPECT_NE(s.mode, "EXTERNAL_POSITION_WAIT") << s.message;
  EXPECT_EQ(engine->own_ledger().own("LONG"), Decimal(1));
  int stops = 0;
  for (const protection::StandingOrder& order : own_orders()) stops += order.kind == protection::OrderKind::stop;
  EXPECT_EQ(stops, 1);
  std::size_t entries = 0;
  if (f.okx()) {
    for (const auto& request : f.okx_venue.requests_to("POST", path))
      entries += text_of(request.body, "clOrdId") == client;
  } else {
    for (const auto& request : f.binance.requests_to("POST", path))
      entries += request.param("newClientOrderId") == client;
  }
  EXPECT_EQ(entries, 1u) << "no second entry";
}

// The program's own long of 1 beside the user's 0.5, started again on a runtime file the version
// before the ledger wrote (its own entries alone): the entry is looked up by its client id and its
// fill proven, so the protection covers the program's 1 and the safe close leaves the user's 0.5.
// With the file lost altogether nothing is the program's that the venue does not prove: nothing is
// covered or closed, and the status says why.
TEST_P(OwnTrade, AFileWithoutTheLedgerProvesOnlyWhatTheVenueShows) {
  for (const bool lost : {false, true}) {
    SCOPED_TRACE(lost ? "file lost" : "older file");
    Trade t(GetParam());
    t.own_long_of_one();
    t.hand("1.5");
    t.passes(1);
    const fs::path runtime = t.engine->runtime_path();
    t.f.drop();
    if (lost) {
      fs::remove(runtime);
    } else {
      Json saved = read_json_object(runtime);
      Json entries = Json::array();
      for (const Json& order : saved["own_ledger"]["orders"]) {
        if (order["role"] != "entry") continue;
        entries.push_back(Json{{"client_id", order["client_id"]},
                               {"ordered", order["ordered"]},
                               {"filled", order["filled"]},
                               {"outcome", "done"}});
      }
      saved.erase("own_ledger");
      saved.erase("own_protection");
      saved["own_entries"] = entries;
      write_json_atomic(runtime, saved);
    }
    t.restart();
    if (lost) t.engine->enable();  // the switch was in the lost file too
    t.passes(lost ? 1 : 2);
    const ExchangeState s = t.engine->status();
    if (!lost) {
      EXPECT_EQ(t.engine->own_ledger().own("LONG"), Decimal(1)) << t.engine->own_ledger().to_json().dump();
      t.expect_protection_of(Decimal(1));
      const Json closed = t.engine->safe_close(false);
      EXPECT_EQ(closed["kept_quantity"], "0.5") << closed.dump();
      EXPECT_EQ(t.held(), decimal::parse("0.5"));
      continue;
    }
    EXPECT_EQ(s.mode, "EXTERNAL_POSITION_WAIT") << s.message;
    EXPECT_NE(s.message.find("无法证明"), std::string::npos) << s.message;
    EXPECT_TRUE(t.own_orders().empty()) << "nothing of the program's covers the position";
    t.passes(1);
    EXPECT_EQ(t.engine->status().mode, "EXTERNAL_POSITION_WAIT");
    EXPECT_FALSE(t.sent_close());
    EXPECT_EQ(t.held(), decimal::parse("1.5"));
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

// ---- Seeded random sequences ----------------------------------------------------------------------------

// The program's true part of the long, kept by the test from the venue's fills of the program's own
// orders (by client id) and the user's hand trades, which take the program's part first.
struct TruePart {
  Decimal own{0};
  std::set<std::string> counted;  // fills already counted, by the venue's trade id

  void count(const ExchangeEngineFixture& f) {
    std::set<std::string> mine;  // venue order ids of the program's own orders
    if (f.okx()) {
      for (const Json& rows :
           {f.okx_venue.pending_orders(), f.okx_venue.finished_orders(), f.okx_venue.algo_history()}) {
        for (const Json& row : rows) {
          const bool own = text_of(row, "clOrdId").starts_with("qm") || text_of(row, "algoClOrdId").starts_with("qm");
          if (!own) continue;
          if (!text_of(row, "algoClOrdId").empty()) {
            for (const Json& child : row.value("ordIdList", Json::array())) mine.insert(loose::text(child));
          } else {
            mine.insert(text_of(row, "ordId"));
          }
        }
      }
      for (const Json& fill : f.okx_venue.fills()) {
        const std::string id = text_of(fill, "tradeId");
        if (counted.count(id)) continue;
        counted.insert(id);
        if (!mine.count(text_of(fill, "ordId")) && !text_of(fill, "clOrdId").starts_with("qm")) continue;
        move(text_of(fill, "side") == "buy", decimal::parse(text_of(fill, "fillSz")));
      }
      return;
    }
    for (const Json& rows : {f.binance.open_orders(f.symbol), f.binance.finished_orders()}) {
      for (const Json& row : rows) {
        if (loose::truthy(loose::member(row, "_algo"))) {
          if (text_of(row, "clientAlgoId").starts_with("qm") && !text_of(row, "actualOrderId").empty()) {
            mine.insert(text_of(row, "actualOrderId"));
          }
        } else if (text_of(row, "clientOrderId").starts_with("qm")) {
          mine.insert(text_of(row, "orderId"));
        }
      }
    }
    for (const Json& fill : f.binance.trades()) {
      const std::string id = text_of(fill, "id");
      if (counted.count(id)) continue;
      counted.insert(id);
      if (!mine.count(text_of(fill, "orderId"))) continue;
      move(text_of(fill, "side") == "BUY", decimal::parse(text_of(fill, "qty")));
    }
  }
  void move(bool buy, const Decimal& quantity) {
    own = buy ? Decimal(own + quantity) : std::max(Decimal(0), Decimal(own - quantity));
  }
};

struct OwnPartRandom : ::testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Venues, OwnPartRandom, ::testing::Values("binance", "okx"));

// 50 sequences of 20 steps each, from fixed seeds: the program's own entry fills and exit fills,
// the user's hand buys, sells and flips, lost answers, failed lookups and restarts on the files as
// they are, each followed by the engine's own passes. After every step no own order can close more
// than the program's true part of the side it closes, and the safe close at the end leaves exactly
// the user's.
TEST_P(OwnPartRandom, NoOwnOrderEverClosesMoreThanTheProgramsPartAndTheSafeCloseLeavesTheUsers) {
  for (unsigned seed = 1; seed <= 50; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed * 7919u);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const auto tenths = [&](int most) { return Decimal(1 + pick(most)) / 10; };
    Trade t(GetParam());
    ExchangeEngineFixture& f = t.f;
    t.start();
    if (pick(4) == 0) {
      // The first layer's answer is lost after the venue took it: it is found by its client id.
      if (f.okx()) {
        f.okx_venue.add_fault_at("POST", "/api/v5/trade/order", 0, FakeResponse::text("", 500), true);
      } else {
        f.binance.add_fault_at("POST", "/fapi/v1/order", 0, FakeResponse::text("", 500), true);
      }
    }
    t.submit(2);
    f.binance.clear_faults();
    f.okx_venue.clear_faults();
    TruePart part;
    std::vector<std::string> trail;

    const auto long_held = [&] { return std::max(Decimal(0), t.held()); };
    const auto set_held = [&](const Decimal& amount) {
      t.hand(decimal::format(amount));
      part.own =
          std::min(part.own, std::max(Decimal(0), amount));  // the user's hand close takes the program's part first
    };
    const auto own_rows = [&] {
      std::vector<Json> rows;
      for (const Json& row : t.engine->api()->live_orders(f.symbol)) {
        if (is_quillmarsh_order(row)) rows.push_back(row);
      }
      return rows;
    };
    const auto check = [&] {
      const Decimal held = t.held();
      // An own entry that left the book while its record cannot be read counts for protection
      // with what it ordered, within the settle window of its outcome becoming unknown.
      Decimal unknown = 0;
      std::set<std::string> resting;
      for (const Json& row : own_rows()) resting.insert(protection::read_order(row, f.exchange).client_id);
      for (const protection::LedgerOrder& order : t.engine->own_ledger().orders()) {
        if (order.role != protection::LedgerOrder::Role::entry ||
            order.state != protection::LedgerOrder::State::unknown || resting.count(order.client_id) ||
            f.now() - order.unknown_since > protection::OwnLedger::kSettleSeconds) {
          continue;
        }
        unknown += order.ordered - order.filled;
      }
      for (const protection::StandingOrder& order : protection::read_orders(own_rows(), f.exchange)) {
        // What the order can take of a position: a long is closed by sells, a short by buys.
        const bool closes = (held > 0 && order.side == "SELL") || (held < 0 && order.side == "BUY");
        if (!closes) continue;
        const Decimal can = order.close_position ? Decimal(boost::multiprecision::abs(held)) : order.quantity;
        const Decimal part_of_side = held > 0 ? Decimal(part.own + unknown) : Decimal(0);
        EXPECT_LE(can, part_of_side) << "after " << ::testing::PrintToString(trail) << ": " << order.row.dump()
                                     << " held " << decimal::format(held) << " own " << decimal::format(part.own)
                                     << "\nledger " << t.engine->own_ledger().to_json().dump();
      }
    };

    for (int step = 0; step < 20 && !HasFailure(); ++step) {
      const int kind = pick(12);
      FakeResponse lost = FakeResponse::text("", 500);
      switch (kind) {
        case 0:
        case 1: {  // an own entry fills
          trail.push_back("entry fill");
          for (const Json& row : f.okx() ? f.okx_venue.pending_orders() : f.binance.open_orders(f.symbol)) {
            const bool entry = is_quillmarsh_order(row) && !loose::truthy(loose::member(row, "reduceOnly")) &&
                               (text_of(row, "side") == "BUY" || text_of(row, "side") == "buy");
            if (!entry || t.held() < 0) continue;
            t.fill(text_of(row, f.okx() ? "ordId" : "orderId"));
            break;
          }
          break;
        }
        case 2: {  // an own exit fills: the stop (or on OKX the target side too)
          trail.push_back("exit fill");
          if (f.okx()) {
            const bool stop = pick(2) == 0;
            f.okx_venue.set_mark(f.symbol, stop ? "1992" : "2011");
            f.set_mark("2000.5");
            f.okx_venue.set_ticker(f.symbol, "2000.5", "2000.4", "2000.6");
            break;
          }
          for (const Json& row : f.binance.algo_orders(f.symbol)) {
            if (!is_quillmarsh_order(row) || text_of(row, "side") != "SELL") continue;
            const bool whole = row.value("closePosition", false);
            if (!whole && decimal::parse(text_of(row, "quantity")) > long_held()) continue;  // the venue would cap it
            f.binance.set_book(f.symbol, "1992.3", "1992.4");
            f.binance.trigger_algo_order(text_of(row, "clientAlgoId"));
            f.binance.trigger_algo_order(text_of(row, "clientAlgoId"));
            f.binance.set_book(f.symbol, "2000.4", "2000.6");
            break;
          }
          break;
        }
        case 3: {  // an own take-profit fills (Binance), as far as the position reaches
          trail.push_back("target fill");
          if (f.okx()) break;
          for (const Json& row : f.binance.open_orders(f.symbol)) {
            if (!is_quillmarsh_order(row) || !loose::truthy(loose::member(row, "reduceOnly"))) continue;
            const Decimal left = decimal::parse(text_of(row, "origQty")) - decimal::parse(text_of(row, "executedQty"));
            const Decimal quantity = std::min(left, long_held());
            if (quantity > 0) f.binance.fill_order(text_of(row, "orderId"), decimal::format(quantity));
            break;
          }
          break;
        }
        case 4:
        case 5:  // the user buys by hand
          trail.push_back("hand buy");
          if (t.held() >= 0) set_held(t.held() + tenths(10));
          break;
        case 6:  // the user sells by hand
          trail.push_back("hand sell");
          if (t.held() > 0) set_held(std::max(Decimal(0), Decimal(t.held() - tenths(15))));
          break;
        case 7:  // the user flips the side
          trail.push_back("hand flip");
          if (pick(3) == 0) set_held(-tenths(10));
          break;
        case 8: {  // the answer of the next own protective request is lost (before or after the venue acts)
          trail.push_back("lost answer");
          const bool after = pick(2) == 0;
          lost.break_connection = pick(2) == 0;
          if (f.okx()) {
            f.okx_venue.add_fault_at("POST", pick(2) ? "/api/v5/trade/order-algo" : "/api/v5/trade/cancel-algos", 0,
                                     lost, after);
          } else {
            const char* path = pick(2) ? "/fapi/v1/algoOrder" : "/fapi/v1/order";
            f.binance.add_fault_at(pick(2) ? "POST" : "DELETE", path, 0, lost, after);
          }
          break;
        }
        case 9: {  // lookups of own orders fail for a while
          trail.push_back("failed lookups");
          const FakeResponse busy = f.okx() ? FakeResponse::json(R"({"code":"50001","msg":"busy","data":[]})", 503)
                                            : FakeResponse::json(R"({"code":-1000,"msg":"busy"})", 500);
          const int times = 1 + pick(3);
          if (f.okx()) {
            f.okx_venue.add_fault("GET /api/v5/trade/order", busy, std::nullopt, times);
            f.okx_venue.add_fault("GET /api/v5/trade/order-algo", busy, std::nullopt, times);
          } else {
            for (int i = 0; i < times; ++i)
              f.binance.add_fault_at("GET", pick(2) ? "/fapi/v1/order" : "/fapi/v1/algoOrder", 0, busy);
          }
          break;
        }
        case 10:  // a restart on the files as they are
          trail.push_back("restart");
          t.restart();
          break;
        default:
          trail.push_back("time");
          break;
      }
      try {
        // A fault lasts for its step: met in one pass, it is finished by the next.
        t.passes(kind == 8 || kind == 9 ? 2 : 1);
        f.binance.clear_faults();
        f.okx_venue.clear_faults();
        if (kind == 8 || kind == 9) t.passes(1);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "a pass threw: " << error.what();
      }
      t.engine->update_state([&](ExchangeState& s) {
        if (s.next_analysis_at < f.now() + 3600) s.next_analysis_at = f.now() + 3600;  // no new trade meanwhile
      });
      part.count(f);
      check();
    }
    f.binance.clear_faults();
    f.okx_venue.clear_faults();
    t.passes(2);
    part.count(f);
    check();
    const Decimal before = t.held();
    const Decimal users = before > 0 ? Decimal(before - part.own) : before;
    try {
      t.engine->safe_close(false);
    } catch (const std::exception& error) {
      // Refused only when nothing on the symbol is the program's.
      EXPECT_EQ(part.own, Decimal(0)) << error.what() << " after " << ::testing::PrintToString(trail);
    }
    part.count(f);
    EXPECT_EQ(t.held(), users) << "after " << ::testing::PrintToString(trail) << " own " << decimal::format(part.own)
                               << "\nledger " << t.engine->own_ledger().to_json().dump() << "\n"
                               << t.engine->status().message;
    EXPECT_TRUE(own_rows().empty()) << "after " << ::testing::PrintToString(trail);
  }
}

}  // namespace
}  // namespace brightloom

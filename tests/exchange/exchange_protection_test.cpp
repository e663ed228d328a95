/*
 * Checks how protective stops and targets for an exchange position are planned, read and accounted
 * for, with no network involved. Most tests are tables: small builders make standing orders and a
 * wanted state, plan turns the pair into a list of placements and cancels, and describe renders
 * that list as text to compare. A cancel may name earlier actions by index, so the order within a
 * list is part of the result. Further tests cover cancel_ready, which decides from request
 * outcomes whether a cancel may go out, and repeated planning after a failed request. The rest pin
 * the inputs to such planning: exchange rows read into StandingOrder, the own quantity summed from
 * past orders, and errors sorted into refusals and unknown outcomes.
 */
#include "brightloom/exchange/exchange_protection.h"

#include <gtest/gtest.h>

#include "brightloom/exchange/exchange_api.h"

namespace brightloom::protection {
namespace {

using Type = Action::Type;

// Base for the other order builders: an own, conditional SELL order, which is the exit side of a
// long. With close set the quantity argument is ignored and stored as zero, because such a stop
// takes whatever the position holds. reduce_only is the opposite of close, so an order from here
// carries exactly one of the two flags.
StandingOrder stop(std::string id, const char* quantity, const char* price, bool close = false) {
  StandingOrder order;
  order.order_id = std::move(id);
  // Must read order.order_id and not id, which was moved from on the line above.
  order.client_id = "qms" + order.order_id;
  order.kind = OrderKind::stop;
  order.side = "SELL";
  order.quantity = close ? Decimal(0) : Decimal(quantity);
  order.price = Decimal(price);
  order.close_position = close;
  order.reduce_only = !close;
  order.conditional = true;
  order.own = true;
  return order;
}

// The "0" only fills the parameter; the close flag makes stop() store a zero quantity whatever is
// passed.
StandingOrder close_stop(std::string id, const char* price) { return stop(std::move(id), "0", price, true); }

// Starts from a sized stop, so side, ownership and reduce-only carry over. Only the id prefix, the
// kind and the conditional flag change, which makes it a resting order at its price instead of a
// triggered one.
StandingOrder target(std::string id, const char* quantity, const char* price) {
  StandingOrder order = stop(std::move(id), quantity, price);
  order.client_id = "qmt" + order.order_id;
  order.kind = OrderKind::take_profit;
  order.conditional = false;
  return order;
}

// One order with two legs: price holds the stop and attached_target the target, while kind stays
// stop. Cancelling it removes both legs at once, which is why the plan makes such a cancel wait
// for two placements.
StandingOrder oco(std::string id, const char* quantity, const char* stop_price, const char* target_price) {
  StandingOrder order = stop(std::move(id), quantity, stop_price);
  order.attached_target = Decimal(target_price);
  return order;
}

// Changes the flag and the id prefix together, so the order looks foreign by either mark. Apply it
// last, since it overwrites the client id the inner builder set.
StandingOrder users(StandingOrder order) {
  order.own = false;
  order.client_id = "web_" + order.order_id;
  return order;
}

// Flips only the side and leaves the order marked as own, so a case using it shows that ownership
// alone does not put an order within reach of the plan.
StandingOrder other_side(StandingOrder order) {
  order.side = "BUY";
  return order;
}

// Wanted state for a long, where own is the program's part and held the whole position. Equal
// values mean the program holds everything; "1" and "1.5" leave 0.5 to the user. Passing
// std::nullopt for a price leaves that field of Wanted as constructed, meaning none was given,
// which differs from passing "0".
Wanted long_side(const char* own, const char* held, std::optional<const char*> stop_price = "95",
                 std::optional<const char*> target_price = "110", bool close_allowed = true) {
  Wanted wanted;
  wanted.exit_side = "SELL";
  wanted.position_side = "LONG";
  wanted.own = Decimal(own);
  wanted.held = Decimal(held);
  if (stop_price) wanted.stop_price = Decimal(*stop_price);
  if (target_price) wanted.target_price = Decimal(*target_price);
  wanted.close_position_allowed = close_allowed;
  return wanted;
}

// "place_stop 1@95 close", "place_target 1@110", "cancel s1 after 0".
std::vector<std::string> describe(const std::vector<Action>& actions) {
  std::vector<std::string> out;
  for (const Action& action : actions) {
    std::string text;
    if (action.type == Type::cancel) {
      text = "cancel " + action.order.order_id;
      if (!action.after.empty()) {
        // The numbers are positions in the same action list, so "after 0 1" means that the first
        // two actions must have gone through first. A cancel that waits for nothing prints without
        // the suffix.
        text += " after";
        for (std::size_t index : action.after) text += " " + std::to_string(index);
      }
    } else {
      text = std::string(action.type == Type::place_stop ? "place_stop " : "place_target ") +
             decimal::format(action.quantity) + "@" + decimal::format(action.price) +
             (action.close_position ? " close" : "");
    }
    // Sits in the formatter so that each planned action in the table test is also checked for a
    // reason, without repeating the check per case.
    EXPECT_FALSE(action.why.empty()) << text;
    out.push_back(text);
  }
  return out;
}

// One row of the planning table. The expected strings are compared as a whole vector, so a right
// set of actions in the wrong order fails too.
struct PlanCase {
  const char* name;
  Wanted wanted;
  std::vector<StandingOrder> standing;
  std::vector<std::string> expected;
};

// Pins the rules of plan. When own covers the position and close-position is allowed, a missing
// stop is placed as a close-position one; otherwise stops are sized to the own quantity. An own
// part above the position is cut down: 2 of 1.5 gives 1.5. Prices not given, zero or negative are
// taken from what stands: an OCO of 0.01 at 95 and 110 under an own part of 0.02 becomes a stop of
// 0.02 at 95 and a target of 0.02 at 110.
TEST(ExchangeProtectionPlan, ReachesWhatShouldStandFromAnyStartingState) {
  // Replacements come before the cancel of what they replace, so the position is not left bare in
  // between. Surplus orders whose successor already stands are cancelled without waiting, as with
  // s2 beside an equal s1.
  const std::vector<PlanCase> cases = {
      {"whole, bare: one close-position stop and one target of the own quantity",
       long_side("1", "1"), {}, {"place_stop 1@95 close", "place_target 1@110"}},
      {"whole, complete: nothing to do, prices kept when not given",
       long_side("1", "1", std::nullopt, std::nullopt), {close_stop("s1", "95"), target("t1", "1", "110")}, {}},
      {"whole: a sized stop of exactly the own quantity is kept", long_side("1", "1"),
       {stop("s1", "1", "95"), target("t1", "1", "110")}, {}},
      {"whole where close-position is refused: a stop of the own quantity",
       long_side("1", "1", "95", "110", false), {target("t1", "1", "110")}, {"place_stop 1@95"}},
      {"beside the user: the close-position stop is swapped for a sized one, new first",
       long_side("1", "1.5"), {close_stop("s1", "95"), target("t1", "1", "110")},
       {"place_stop 1@95", "cancel s1 after 0"}},
      {"beside the user: an undersized stop is replaced", long_side("1", "1.5"),
       {stop("s1", "0.5", "95"), target("t1", "1", "110")}, {"place_stop 1@95", "cancel s1 after 0"}},
      {"beside the user: an oversized stop is replaced", long_side("1", "1.5"),
       {stop("s1", "1.5", "95"), target("t1", "1", "110")}, {"place_stop 1@95", "cancel s1 after 0"}},
      {"beside the user: an oversized target is replaced", long_side("1", "1.5"),
       {stop("s1", "1", "95"), target("t1", "1.5", "110")}, {"place_target 1@110", "cancel t1 after 0"}},
      {"two stops of the own quantity: the extra one goes", long_side("1", "1.5", std::nullopt, std::nullopt),
       {stop("s1", "1", "95"), stop("s2", "1", "95"), target("t1", "1", "110")}, {"cancel s2"}},
      {"lost placement left old and new: the old goes, nothing is placed again",
       long_side("1", "1.5", std::nullopt, std::nullopt),
       {close_stop("s1", "95"), stop("s2", "1", "95"), target("t1", "1", "110")}, {"cancel s1"}},
      {"own zero beside the user: every own stop and target of the side goes",
       long_side("0", "0.5", std::nullopt, std::nullopt), {stop("s1", "1", "95"), target("t1", "1", "110")},
       {"cancel s1", "cancel t1"}},
      {"own zero: a target left after the own stop fired goes", long_side("0", "0.5", std::nullopt, std::nullopt),
       {target("t1", "1", "110")}, {"cancel t1"}},
      {"the user's orders and the other side's are never touched", long_side("1", "1.5"),
       {users(close_stop("u1", "90")), users(target("u2", "0.5", "120")), other_side(stop("b1", "1", "120")),
        stop("s1", "1", "95"), target("t1", "1", "110")},
       {}},
      {"a new stop price replaces the close-position stop by a stop of the own quantity, new first",
       long_side("1", "1", "96", std::nullopt), {close_stop("s1", "95"), target("t1", "1", "110")},
       {"place_stop 1@96", "cancel s1 after 0"}},
      {"whole, the moved stop of the own quantity stands", long_side("1", "1", "96", std::nullopt),
       {stop("s2", "1", "96"), target("t1", "1", "110")}, {}},
      {"a price of zero is none given: the standing stop and target stay", long_side("1", "1.5", "0", "0"),
       {stop("s1", "1", "95"), target("t1", "1", "110")}, {}},
      {"a price of zero with nothing standing places nothing", long_side("1", "1", "0", "-1"), {}, {}},
      {"own above the position is capped at it: whole", long_side("2", "1.5"), {},
       {"place_stop 1.5@95 close", "place_target 1.5@110"}},
      {"OKX: a layer's OCO under a grown own part is replaced by a stop and a target",
       long_side("0.02", "0.02", std::nullopt, std::nullopt, false), {oco("a1", "0.01", "95", "110")},
       {"place_stop 0.02@95", "place_target 0.02@110", "cancel a1 after 0 1"}},
      {"OKX: two layers' OCOs beside the user become one stop and one target",
       long_side("0.02", "0.52", std::nullopt, std::nullopt, false),
       {oco("a1", "0.01", "95", "110"), oco("a2", "0.01", "95", "110")},
       {"place_stop 0.02@95", "place_target 0.02@110", "cancel a1 after 0 1", "cancel a2 after 0 1"}},
      {"OKX: an OCO of exactly the own quantity beside the user stands", long_side("0.01", "0.51", std::nullopt,
                                                                                  std::nullopt, false),
       {oco("a1", "0.01", "95", "110")}, {}},
      {"no price given and no own stop standing: no stop can be placed",
       long_side("1", "1", std::nullopt, std::nullopt), {}, {}},
  };
  for (const PlanCase& c : cases) {
    EXPECT_EQ(describe(plan(c.wanted, c.standing)), c.expected) << c.name;
  }
}

// A cancel normally waits for its successor. The exception is an old order reaching beyond the own
// part: with own 1 of 1.5, a stop of 1.5 or a close-position stop would also sell the user's 0.5,
// so it goes even when the successor is refused. A stop of 0.5 stays within the own 1 and is kept,
// as some protection beats none. An unknown answer holds the cancel back, since the successor may
// or may not stand.
TEST(ExchangeProtectionPlan, BesideTheUserAnOrderThatCouldCloseTheirVolumeGoesEvenWhenItsSuccessorIsRefused) {
  using R = RequestOutcome;
  struct Case {
    const char* name;
    Wanted wanted;
    std::vector<StandingOrder> standing;
    // Outcome given to action 0, the placement of the successor.
    R place;
    // Whether action 1, the cancel of the old order, may be sent after that outcome.
    bool cancelled;
  };
  const std::vector<Case> cases = {
      {"close-position stop, successor refused", long_side("1", "1.5"), {close_stop("s1", "95"), target("t1", "1", "110")},
       R::refused, true},
      {"close-position stop, successor unknown", long_side("1", "1.5"), {close_stop("s1", "95"), target("t1", "1", "110")},
       R::unknown, false},
      {"oversized stop, successor refused", long_side("1", "1.5"), {stop("s1", "1.5", "95"), target("t1", "1", "110")},
       R::refused, true},
      {"oversized target, successor refused", long_side("1", "1.5"), {stop("s1", "1", "95"), target("t1", "1.5", "110")},
       R::refused, true},
      {"undersized stop, successor refused: the old one still protects", long_side("1", "1.5"),
       {stop("s1", "0.5", "95"), target("t1", "1", "110")}, R::refused, false},
      {"whole position, stop moved, successor refused: the old one stays", long_side("1", "1", "96", std::nullopt),
       {close_stop("s1", "95"), target("t1", "1", "110")}, R::refused, false},
      {"successor placed", long_side("1", "1.5"), {stop("s1", "1.5", "95"), target("t1", "1", "110")}, R::done, true},
  };
  for (const Case& c : cases) {
    const std::vector<Action> actions = plan(c.wanted, c.standing);
    // Has to stop the test on a mismatch, because the lines below index actions[1]. Each case is
    // built to need exactly one replacement: a placement, then its cancel.
    ASSERT_EQ(actions.size(), 2u) << c.name;
    ASSERT_EQ(actions[1].type, Type::cancel) << c.name;
    // The outcome list runs parallel to the actions. The cancel's own entry is not_sent, as it is
    // the request being decided on.
    EXPECT_EQ(cancel_ready(actions, 1, {c.place, R::not_sent}), c.cancelled) << c.name;
  }
}

// Small simulation of an exchange. It shows that a lost or refused request needs no special
// repair, because the next pass plans again from what really stands.
TEST(ExchangeProtectionPlan, FollowingPassesConvergeWhateverStepFailed) {
  // The user adds 0.5 beside the program's long of 1: each pass runs the plan on what stands
  // after the last pass, with one of its requests failing on the first pass.
  const Wanted wanted = long_side("1", "1.5", std::nullopt, std::nullopt);
  // The first plan from here is to place a sized stop of 1 and then cancel s1. The target already
  // has the own quantity, so it needs no action.
  const std::vector<StandingOrder> start = {close_stop("s1", "95"), target("t1", "1", "110")};
  // A request either refused (nothing done) or carried out with its answer lost.
  for (int failing = 0; failing < 4; ++failing) {
    // Values 0 and 1 refuse the placement or the cancel; 2 and 3 carry the same request out but
    // lose its answer. The remainder by 2 further down picks which of the two is hit.
    const bool acted = failing >= 2;
    std::vector<StandingOrder> standing = start;
    // Counts on across passes, because cancels below erase by id and a repeated id would take out
    // two orders.
    int next_id = 0;
    for (int pass = 0; pass < 3; ++pass) {
      const std::vector<Action> actions = plan(wanted, standing);
      // Rebuilt for each pass, since the indices in after refer to that pass's list only.
      std::vector<bool> done(actions.size(), false);
      for (std::size_t i = 0; i < actions.size(); ++i) {
        const Action& action = actions[i];
        bool skip = false;
        // Simpler and stricter than cancel_ready: any predecessor not known to be done holds the
        // action back, even one that was clearly refused.
        for (std::size_t before : action.after) skip = skip || !done[before];
        const bool fails = pass == 0 && static_cast<int>(i) == failing % 2;
        // A refused request leaves the standing orders untouched. One with a lost answer goes on
        // and changes them, while done stays false, so a dependent cancel is still skipped. With
        // failing at 2, pass 0 ends with both s1 and the new stop standing, and pass 1 only has to
        // cancel s1.
        if (skip || (fails && !acted)) continue;
        done[i] = !fails;
        if (action.type == Type::place_stop) {
          // The zeros are placeholders, overwritten from the action below. The builder supplies
          // the SELL side and the own mark, without which the next plan would not count the order.
          StandingOrder placed = stop("n" + std::to_string(next_id++), "0", "0");
          placed.quantity = action.quantity;
          placed.price = action.price;
          placed.close_position = action.close_position;
          standing.push_back(placed);
        } else if (action.type == Type::cancel) {
          std::erase_if(standing, [&](const StandingOrder& o) { return o.order_id == action.order.order_id; });
        }
      }
    }
    // Whatever failed, the end must be one sized stop of 1, neither doubled after a lost answer
    // nor missing after a refusal.
    int stops = 0;
    for (const StandingOrder& order : standing) {
      if (order.kind != OrderKind::stop) continue;
      ++stops;
      EXPECT_FALSE(order.close_position) << failing;
      EXPECT_EQ(order.quantity, Decimal(1)) << failing;
    }
    EXPECT_EQ(stops, 1) << "failing request " << failing;
    // An empty plan proves a resting state: a further pass would send nothing.
    EXPECT_TRUE(plan(wanted, standing).empty()) << failing;
  }
}

// Regular and conditional rows name their fields differently and mix numbers with strings, so one
// reader has to bring both to the same StandingOrder. The rows differ in just the features that
// decide the kind.
TEST(ExchangeProtectionReadOrder, ReadsBinanceRowsAsTheClientReturnsThem) {
  const Json regular_target = Json::parse(R"({"orderId":8389765,"symbol":"BTCUSDT","status":"NEW",
      "clientOrderId":"qmt1712345678901","price":"70100.0","avgPrice":"0","origQty":"0.010","executedQty":"0.004",
      "type":"LIMIT","side":"SELL","positionSide":"BOTH","reduceOnly":true,"closePosition":false,
      "timeInForce":"GTC","stopPrice":"0"})");
  // Here reduceOnly is false and the quantity zero, so closePosition alone tells that the row is
  // an exit.
  const Json close_stop_row = Json::parse(R"({"algoId":4000000012,"clientAlgoId":"qms1712345678901",
      "algoType":"CONDITIONAL","orderType":"STOP_MARKET","symbol":"BTCUSDT","side":"SELL","positionSide":"BOTH",
      "quantity":"0","triggerPrice":"69000.0","closePosition":true,"reduceOnly":false,"workingType":"MARK_PRICE",
      "algoStatus":"NEW","orderId":4000000012,"type":"STOP_MARKET","stopPrice":"69000.0","_algo":true})");
  const Json sized_stop_row = Json::parse(R"({"algoId":4000000013,"clientAlgoId":"qmsr1712345678902",
      "orderType":"STOP_MARKET","symbol":"BTCUSDT","side":"BUY","positionSide":"SHORT","quantity":"0.025",
      "triggerPrice":"71000","reduceOnly":true,"orderId":4000000013,"type":"STOP_MARKET","stopPrice":"71000",
      "_algo":true})");
  // Same order type as the two stops above, but neither flag is set and there is no position side.
  // It has to read as an entry, or the plan could take an order that opens a position for
  // protection.
  const Json stop_entry = Json::parse(R"({"algoId":4000000014,"clientAlgoId":"qmAI22025010200012345",
      "orderType":"STOP_MARKET","side":"BUY","quantity":"0.010","triggerPrice":"72000","reduceOnly":false,
      "closePosition":false,"orderId":4000000014,"type":"STOP_MARKET","stopPrice":"72000","_algo":true})");
  const Json user_limit = Json::parse(R"({"orderId":77,"clientOrderId":"web_abc","price":"60000","origQty":"0.5",
      "executedQty":"0","type":"LIMIT","side":"BUY","reduceOnly":false,"closePosition":false})");
  // Reduce-only like a target, but a market order, so it is read as a close and not as a
  // take-profit.
  const Json own_close = Json::parse(R"({"orderId":78,"clientOrderId":"qmc1712345678903","origQty":"0.01",
      "executedQty":"0","type":"MARKET","side":"SELL","reduceOnly":true})");

  // The remaining quantity is 0.010 less the 0.004 already executed. The id arrives as a JSON
  // number and is compared as text.
  const StandingOrder target_order = read_order(regular_target, "binance");
  EXPECT_EQ(target_order.kind, OrderKind::take_profit);
  EXPECT_EQ(target_order.order_id, "8389765");
  EXPECT_EQ(target_order.client_id, "qmt1712345678901");
  EXPECT_EQ(target_order.quantity, Decimal("0.006"));  // what is left to fill
  EXPECT_EQ(target_order.price, Decimal("70100"));
  // BOTH is the one-way mode value and names no side, so it becomes empty.
  EXPECT_EQ(target_order.position_side, "");
  EXPECT_TRUE(target_order.own && target_order.reduce_only && !target_order.conditional);

  const StandingOrder whole = read_order(close_stop_row, "binance");
  EXPECT_EQ(whole.kind, OrderKind::stop);
  EXPECT_EQ(whole.order_id, "4000000012");
  EXPECT_EQ(whole.client_id, "qms1712345678901");
  EXPECT_TRUE(whole.close_position && whole.conditional && whole.own);
  EXPECT_EQ(whole.price, Decimal("69000"));
  EXPECT_EQ(whole.side, "SELL");

  const StandingOrder sized = read_order(sized_stop_row, "binance");
  EXPECT_EQ(sized.kind, OrderKind::stop);
  EXPECT_EQ(sized.quantity, Decimal("0.025"));
  EXPECT_EQ(sized.position_side, "SHORT");
  EXPECT_FALSE(sized.close_position);

  EXPECT_EQ(read_order(stop_entry, "binance").kind, OrderKind::entry);
  const StandingOrder user = read_order(user_limit, "binance");
  EXPECT_EQ(user.kind, OrderKind::entry);
  EXPECT_FALSE(user.own);
  EXPECT_EQ(read_order(own_close, "binance").kind, OrderKind::close);
  // The raw row travels with the order unchanged, so callers can still reach fields the reader
  // does not map.
  EXPECT_EQ(read_order(own_close, "binance").row, own_close);
}

// OKX rows carry flags and numbers as strings and sides in lower case. "false" must be read by its
// text, and an empty or "0" trigger price means that the leg is absent.
TEST(ExchangeProtectionReadOrder, ReadsOkxOrderAndAlgoRows) {
  const Json attached = Json::parse(R"({"instId":"BTC-USDT-SWAP","algoId":"900","algoClOrdId":"qmAI2x12345678p",
      "ordType":"oco","state":"live","side":"sell","posSide":"net","sz":"2","slTriggerPx":"95","slOrdPx":"-1",
      "tpTriggerPx":"110","tpOrdPx":"-1","reduceOnly":"true","orderId":"900","type":"STOP_MARKET","_algo":true})");
  // The empty stop trigger leaves only the target leg, so the kind is take_profit and the price
  // comes from tpTriggerPx.
  const Json target_only = Json::parse(R"({"instId":"BTC-USDT-SWAP","algoId":"901","algoClOrdId":"qmt1",
      "ordType":"conditional","side":"buy","posSide":"short","sz":"3","slTriggerPx":"","tpTriggerPx":"90",
      "reduceOnly":"true","orderId":"901","type":"TAKE_PROFIT","_algo":true})");
  // The size is empty; closeFraction "1" marks it as closing the whole position. The target
  // trigger "0" must not turn into an attached target at price zero.
  const Json close_all = Json::parse(R"({"instId":"BTC-USDT-SWAP","algoId":"902","algoClOrdId":"qms2",
      "ordType":"conditional","side":"sell","posSide":"net","sz":"","closeFraction":"1","slTriggerPx":"94",
      "tpTriggerPx":"0","reduceOnly":"true","orderId":"902","type":"STOP_MARKET","_algo":true})");
  const Json trigger_entry = Json::parse(R"({"algoId":"903","algoClOrdId":"qmAI2y","ordType":"trigger",
      "side":"buy","posSide":"net","sz":"1","triggerPx":"105","reduceOnly":"false","orderId":"903","_algo":true})");
  // A partly filled entry: 3 ordered less 1 filled leaves 2.
  const Json limit_entry = Json::parse(R"({"instId":"BTC-USDT-SWAP","ordId":"123","clOrdId":"qmAI2z0000000012345678",
      "ordType":"limit","side":"buy","posSide":"net","px":"100","sz":"3","accFillSz":"1","reduceOnly":"false",
      "state":"partially_filled"})");
  // An empty client id belongs to nobody here, so the order is not own, yet its kind is still
  // worked out from the reduce-only flag.
  const Json user_take = Json::parse(R"({"ordId":"124","clOrdId":"","ordType":"limit","side":"sell","px":"120",
      "sz":"5","accFillSz":"0","reduceOnly":"true"})");

  const StandingOrder both = read_order(attached, "okx");
  EXPECT_EQ(both.kind, OrderKind::stop);
  EXPECT_EQ(both.order_id, "900");
  EXPECT_EQ(both.client_id, "qmAI2x12345678p");
  EXPECT_EQ(both.side, "SELL");
  EXPECT_EQ(both.quantity, Decimal(2));
  EXPECT_EQ(both.price, Decimal(95));
  // Guards the dereference on the next line.
  ASSERT_TRUE(both.attached_target);
  EXPECT_EQ(*both.attached_target, Decimal(110));
  EXPECT_TRUE(both.conditional && both.reduce_only && both.own);

  const StandingOrder take = read_order(target_only, "okx");
  EXPECT_EQ(take.kind, OrderKind::take_profit);
  EXPECT_EQ(take.price, Decimal(90));
  EXPECT_EQ(take.position_side, "SHORT");
  EXPECT_EQ(take.side, "BUY");

  const StandingOrder whole = read_order(close_all, "okx");
  EXPECT_EQ(whole.kind, OrderKind::stop);
  EXPECT_TRUE(whole.close_position);
  EXPECT_FALSE(whole.attached_target);

  EXPECT_EQ(read_order(trigger_entry, "okx").kind, OrderKind::entry);
  const StandingOrder entry = read_order(limit_entry, "okx");
  EXPECT_EQ(entry.kind, OrderKind::entry);
  EXPECT_EQ(entry.quantity, Decimal(2));
  EXPECT_EQ(entry.price, Decimal(100));
  const StandingOrder user = read_order(user_take, "okx");
  EXPECT_EQ(user.kind, OrderKind::take_profit);
  EXPECT_FALSE(user.own);
}

// The pair of side and position side decides here: SELL on LONG or BUY on SHORT closes, while BUY
// on LONG opens. Without it these exits, with reduceOnly false, would pass for entries.
TEST(ExchangeProtectionReadOrder, HedgeModeClosingRowsAreStopsAndTargetsAndOwnershipIsTheCallers) {
  // Hedge mode: no reduce-only flag, the position side tells that the row closes.
  const Json binance_stop = Json::parse(R"({"algoId":5,"clientAlgoId":"QMM1s","orderType":"STOP_MARKET",
      "side":"SELL","positionSide":"LONG","quantity":"0.02","triggerPrice":"95","reduceOnly":false,
      "closePosition":false,"orderId":5,"type":"STOP_MARKET","stopPrice":"95","_algo":true})");
  const Json binance_target = Json::parse(R"({"orderId":6,"clientOrderId":"QMM1t","price":"110","origQty":"0.02",
      "executedQty":"0","type":"LIMIT","side":"BUY","positionSide":"SHORT","reduceOnly":false})");
  // Differs from the target above mainly in its position side, which is enough to make the same
  // BUY limit an entry.
  const Json binance_entry = Json::parse(R"({"orderId":7,"clientOrderId":"QMM1e","price":"99","origQty":"0.02",
      "executedQty":"0","type":"LIMIT","side":"BUY","positionSide":"LONG","reduceOnly":false})");
  const Json okx_target = Json::parse(R"({"ordId":"8","clOrdId":"QMM1t","ordType":"limit","side":"sell",
      "posSide":"long","px":"110","sz":"2","accFillSz":"0","reduceOnly":"false"})");
  const Json okx_stop = Json::parse(R"({"algoId":"9","algoClOrdId":"QMM1s","ordType":"conditional","side":"buy",
      "posSide":"short","sz":"2","slTriggerPx":"105","reduceOnly":"false","orderId":"9","_algo":true})");
  EXPECT_EQ(read_order(binance_stop, "binance").kind, OrderKind::stop);
  EXPECT_EQ(read_order(binance_target, "binance").kind, OrderKind::take_profit);
  EXPECT_EQ(read_order(binance_entry, "binance").kind, OrderKind::entry);
  EXPECT_EQ(read_order(okx_target, "okx").kind, OrderKind::take_profit);
  EXPECT_EQ(read_order(okx_stop, "okx").kind, OrderKind::stop);

  // Each engine owns its own: any "qm" id by default, else what the caller says.
  const Json decision = Json{{"orderId", 1}, {"clientOrderId", "qmq3fa1s17"}, {"type", "LIMIT"}};
  const Json trader = Json{{"orderId", 2}, {"clientOrderId", "qmt1712345678901"}, {"type", "LIMIT"}};
  EXPECT_TRUE(read_order(decision, "binance").own);
  EXPECT_TRUE(read_order(trader, "binance").own);
  // A passed predicate replaces the default, so one engine does not treat another's orders as its
  // own.
  const OwnsOrder decision_engine = owned_by_prefix("qmq");
  EXPECT_TRUE(read_order(decision, "binance", decision_engine).own);
  EXPECT_FALSE(read_order(trader, "binance", decision_engine).own);
  // The prefix is lower case and the row's id is "QMM1s", so the match ignores case.
  EXPECT_TRUE(read_orders({binance_stop}, "binance", owned_by_prefix("qmm"))[0].own);
  // The predicate gets the raw row and may apply any rule, here one exact id. The regular target
  // row has no clientAlgoId, so it does not match.
  const OwnsOrder session = [](const Json& row) { return loose::text(loose::member(row, "clientAlgoId")) == "QMM1s"; };
  EXPECT_TRUE(read_order(binance_stop, "binance", session).own);
  EXPECT_FALSE(read_order(binance_target, "binance", session).own);
}

// Own part = entry fills less exit fills, kept between zero and what the venue holds. An entry
// with an unknown outcome counts with its ordered size, while an unknown exit takes off nothing,
// so doubt leans towards protecting more. Examples: 0.01 done plus 0.01 unknown gives 0.02; 1 in
// and 2 out gives 0, not -1; 1 own with 0.6 held gives 0.6. Decimals keep 0.051 + 0.063 at exactly
// 0.114.
TEST(ExchangeProtectionOwnQuantity, SumsDecimalsAndCountsUnknownEntriesAsOwn) {
  using Role = OwnOrder::Role;
  using Outcome = OwnOrder::Outcome;
  auto order = [](Role role, Outcome outcome, const char* ordered, const char* filled) {
    return OwnOrder{"qm", role, outcome, Decimal(ordered), Decimal(filled)};
  };
  struct Case {
    const char* name;
    std::vector<OwnOrder> orders;
    const char* held;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"two layers summed exactly",
       {order(Role::entry, Outcome::done, "0.051", "0.051"), order(Role::entry, Outcome::done, "0.063", "0.063")},
       "0.614", "0.114"},
      {"a layer whose answer was lost counts with what it ordered",
       {order(Role::entry, Outcome::done, "0.01", "0.01"), order(Role::entry, Outcome::unknown, "0.01", "0")}, "0.51",
       "0.02"},
      {"a partly filled open entry counts what filled",
       {order(Role::entry, Outcome::open, "0.03", "0.01")}, "1", "0.01"},
      {"a layer cancelled unfilled owns nothing",
       {order(Role::entry, Outcome::done, "0.01", "0.01"), order(Role::entry, Outcome::done, "0.01", "0")}, "0.51",
       "0.01"},
      {"the own stop's fill takes the own part off",
       {order(Role::entry, Outcome::done, "1", "1"), order(Role::exit, Outcome::done, "1", "1")}, "0.5", "0"},
      {"an exit with an unknown outcome takes nothing off",
       {order(Role::entry, Outcome::done, "1", "1"), order(Role::exit, Outcome::unknown, "1", "0")}, "1.5", "1"},
      {"never below zero",
       {order(Role::entry, Outcome::done, "1", "1"), order(Role::exit, Outcome::done, "2", "2")}, "1", "0"},
      {"capped at the venue's position",
       {order(Role::entry, Outcome::done, "1", "1")}, "0.6", "0.6"},
      {"nothing held, nothing own", {order(Role::entry, Outcome::unknown, "1", "0")}, "0", "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(own_quantity(c.orders, Decimal(c.held)), Decimal(c.expected)) << c.name;
  }
}

// A refusal means the venue answered and did nothing, so the request may be treated as not carried
// out. Neither the HTTP status nor the presence of a code settles it: OKX refuses with status 200,
// while -1007 under status 400 still leaves the outcome open. A connection failure has no code and
// counts as unknown.
TEST(ExchangeProtectionErrors, StatusUnknownIsNoRefusal) {
  struct Case {
    ExchangeAPIError error;
    bool refused;
  };
  const std::vector<Case> cases = {
      {ExchangeAPIError("Binance HTTP 400 -2019 Margin is insufficient", "binance", 400, "-2019"), true},
      {ExchangeAPIError("Binance HTTP 400 -4130", "binance", 400, "-4130"), true},
      {ExchangeAPIError("Binance HTTP 408 -1007 Timeout waiting for response", "binance", 408, "-1007"), false},
      {ExchangeAPIError("Binance HTTP 400 -1007", "binance", 400, "-1007"), false},
      {ExchangeAPIError("Binance HTTP 503 -1008", "binance", 503, "-1008"), false},
      {ExchangeAPIError("网络连接失败：timed out", "binance"), false},
      {ExchangeAPIError("OKX 51008 insufficient", "okx", 200, "51008"), true},
      {ExchangeAPIError("OKX 50001 service temporarily unavailable", "okx", 200, "50001"), false},
      // A refusal in the answer's row (OKX sCode) is an answer too.
      {ExchangeAPIError("OKX下单失败 51000: Parameter error", "okx", 0, "51000"), true},
      {ExchangeAPIError("OKX下单失败 50004: timeout", "okx", 0, "50004"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(venue_refused(c.error), c.refused) << c.error.what();
  // An exception that is not an exchange error says nothing about the venue's answer, so it is no
  // refusal.
  EXPECT_FALSE(venue_refused(std::runtime_error("lost")));
  EXPECT_TRUE(close_position_refused(ExchangeAPIError("x", "binance", 400, "-4130")));
  // No code is passed to the constructor here, so it has to be found in the message text.
  EXPECT_TRUE(close_position_refused(ExchangeAPIError(R"(HTTP 400 {"code": -4130, "msg": "..."})", "binance", 400)));
  EXPECT_FALSE(close_position_refused(ExchangeAPIError("x", "binance", 400, "-2019")));
}

// A named side wins over the sign of the amount: 3 with "short" is SHORT. For BOTH and net the
// sign decides, so -0.5 is SHORT and 3 is LONG. A zero amount has no side and gives an empty
// string, so callers must handle that before asking for an exit side.
TEST(ExchangeProtectionSides, ReadsThePositionSide) {
  EXPECT_EQ(position_side_of(Json{{"positionAmt", "-0.5"}, {"positionSide", "BOTH"}}), "SHORT");
  EXPECT_EQ(position_side_of(Json{{"pos", "3"}, {"posSide", "short"}}), "SHORT");
  EXPECT_EQ(position_side_of(Json{{"pos", "3"}, {"posSide", "net"}}), "LONG");
  EXPECT_EQ(position_side_of(Json{{"positionAmt", "0"}}), "");
  EXPECT_EQ(exit_side_for("LONG"), "SELL");
  EXPECT_EQ(exit_side_for("SHORT"), "BUY");
}

}  // namespace
}  // namespace brightloom::protection

#include "brightloom/exchange/exchange_protection_ledger.h"

#include <gtest/gtest.h>

namespace brightloom::protection {
namespace {

using Role = LedgerOrder::Role;
using Status = OrderState::Status;

LedgerOrder order(std::string id, Role role, const char* ordered, std::string side = "LONG") {
  LedgerOrder out;
  out.client_id = std::move(id);
  out.role = role;
  out.ordered = Decimal(ordered);
  out.side = std::move(side);
  return out;
}

OrderState state(Status status, const char* filled) {
  OrderState out;
  out.status = status;
  out.filled = Decimal(filled);
  return out;
}

// An own long of 1 filled at t=10.
OwnLedger own_long_of_one() {
  OwnLedger ledger;
  ledger.record_send(order("qm-e1", Role::entry, "1"), 1);
  ledger.apply("qm-e1", state(Status::final, "1"), 10);
  return ledger;
}

TEST(OwnLedger, AHandCloseBelowTheOwnPartLowersItAndAHandBuyNeverRaisesIt) {
  OwnLedger ledger = own_long_of_one();
  EXPECT_FALSE(ledger.observe_position("LONG", Decimal("1.5"), 20));  // the user adds 0.5
  EXPECT_EQ(ledger.own("LONG"), Decimal(1));
  EXPECT_TRUE(ledger.observe_position("LONG", Decimal("0.3"), 30));  // the user closes 1.2
  EXPECT_EQ(ledger.own("LONG"), Decimal("0.3"));
  EXPECT_FALSE(ledger.observe_position("LONG", Decimal("1.3"), 40));  // the user buys 1.0
  const OwnView view = ledger.view("LONG", Decimal("1.3"), 40);
  EXPECT_EQ(view.protect, Decimal("0.3"));
  EXPECT_EQ(view.close, Decimal("0.3"));
  EXPECT_FALSE(view.whole);
  // The same rows read again change nothing: each fill is applied once.
  EXPECT_FALSE(ledger.apply("qm-e1", state(Status::final, "1"), 50));
  EXPECT_EQ(ledger.own("LONG"), Decimal("0.3"));
}

TEST(OwnLedger, FillsRaiseAndLowerItOnceEachAndAFlatOrFlippedSideEndsIt) {
  OwnLedger ledger;
  ledger.record_send(order("qm-e1", Role::entry, "2"), 1);
  EXPECT_TRUE(ledger.apply("qm-e1", state(Status::open, "0.5"), 2));
  EXPECT_TRUE(ledger.apply("qm-e1", state(Status::open, "1.5"), 3));
  EXPECT_FALSE(ledger.apply("qm-e1", state(Status::open, "1.5"), 4));
  EXPECT_EQ(ledger.own("LONG"), Decimal("1.5"));
  ledger.record_send(order("qm-s1", Role::exit, "1.5"), 5);
  ledger.apply("qm-s1", state(Status::open, "0"), 5);
  EXPECT_TRUE(ledger.apply("qm-s1", state(Status::final, "0.5"), 6));
  EXPECT_EQ(ledger.own("LONG"), Decimal(1));
  // Rows of orders never registered are the user's.
  EXPECT_FALSE(ledger.apply("user-1", state(Status::final, "3"), 7));
  EXPECT_EQ(ledger.own("LONG"), Decimal(1));
  // The user flips the side: the long reads 0 and ends; the short is not the program's.
  EXPECT_TRUE(ledger.observe_position("LONG", Decimal(0), 8));
  ledger.observe_position("SHORT", Decimal("0.7"), 8);
  EXPECT_EQ(ledger.own("LONG"), Decimal(0));
  EXPECT_EQ(ledger.view("SHORT", Decimal("0.7"), 8).protect, Decimal(0));
  // A later fill of the resting entry is the program's again.
  EXPECT_TRUE(ledger.apply("qm-e1", state(Status::final, "2"), 9));
  EXPECT_EQ(ledger.own("LONG"), Decimal("0.5"));
}

TEST(OwnLedger, AnEntryTheVenueEndedUnfilledOwnsNothingAndItsAttachedStopEndsWithIt) {
  OwnLedger ledger;
  ledger.record_send(order("qm-e1", Role::entry, "2"), 1);
  LedgerOrder attached = order("qm-e1s", Role::exit, "2");
  attached.parent = "qm-e1";
  ledger.record_send(attached, 1);
  ledger.apply("qm-e1", state(Status::open, "0"), 2);
  EXPECT_EQ(ledger.view("LONG", Decimal(1), 2).protect, Decimal(0));  // resting: the user's 1 is theirs
  ledger.apply("qm-e1", state(Status::final, "0"), 3);                 // cancelled, nothing filled
  EXPECT_EQ(ledger.view("LONG", Decimal(1), 3).protect, Decimal(0));
  EXPECT_TRUE(ledger.unsettled().empty());
  ledger.refused("qm-e2");  // unknown ids are ignored
}

TEST(OwnLedger, AnUnknownEntryCountsWithWhatItOrderedOnlyWithinTheWindow) {
  OwnLedger ledger = own_long_of_one();
  ledger.record_send(order("qm-e2", Role::entry, "1"), 100);  // answer lost
  OwnView view = ledger.view("LONG", Decimal("2.5"), 101);
  EXPECT_EQ(view.protect, Decimal(2));
  EXPECT_EQ(view.close, Decimal(1));  // a close takes only what is proven
  EXPECT_FALSE(view.whole);
  EXPECT_TRUE(view.settling);
  // "Not found" at once proves nothing: the venue may not show it yet.
  EXPECT_FALSE(ledger.not_found("qm-e2", 101));
  EXPECT_EQ(ledger.view("LONG", Decimal("2.5"), 101).protect, Decimal(2));
  // A failing lookup past the window: it counts for nothing until the history settles it.
  EXPECT_TRUE(ledger.overdue("qm-e2", 131));
  view = ledger.view("LONG", Decimal("2.5"), 131);
  EXPECT_EQ(view.protect, Decimal(1));
  EXPECT_TRUE(view.unproven);
  ledger.settle("qm-e2", Decimal(1), 132);
  EXPECT_EQ(ledger.own("LONG"), Decimal(2));
  // "Not found" past the window settles as not filled.
  ledger.record_send(order("qm-e3", Role::entry, "1"), 200);
  EXPECT_TRUE(ledger.not_found("qm-e3", 231));
  EXPECT_EQ(ledger.view("LONG", Decimal("2.5"), 231).protect, Decimal(2));
}

TEST(OwnLedger, ADropAnUnknownCloseCouldExplainIsCoveredAsIfTheCloseFilled) {
  OwnLedger ledger = own_long_of_one();
  ledger.observe_position("LONG", Decimal("1.5"), 20);          // the user's 0.5 beside
  ledger.record_send(order("qm-c1", Role::exit, "1"), 30);      // the close's answer is lost
  EXPECT_FALSE(ledger.observe_position("LONG", Decimal("0.5"), 31));
  for (double now : {31.0, 60.0, 93.0}) {  // the lookup keeps failing, past the window too
    const OwnView view = ledger.view("LONG", Decimal("0.5"), now);
    EXPECT_EQ(view.protect, Decimal(0)) << now;
    EXPECT_EQ(view.close, Decimal(0)) << now;
    EXPECT_FALSE(view.whole) << now;
  }
  // Without a drop the own part stays covered while the close settles.
  EXPECT_EQ(ledger.view("LONG", Decimal("1.5"), 31).protect, Decimal(1));
  ledger.settle("qm-c1", Decimal(1), 94);
  EXPECT_EQ(ledger.own("LONG"), Decimal(0));
  // A close-position exit of unknown outcome may have taken everything.
  OwnLedger whole = own_long_of_one();
  whole.record_send(order("qm-s1", Role::exit, "0"), 30);
  whole.observe_position("LONG", Decimal("0.4"), 31);
  EXPECT_EQ(whole.own("LONG"), Decimal(1));
  EXPECT_EQ(whole.view("LONG", Decimal("0.4"), 31).protect, Decimal(0));
}

TEST(OwnLedger, APositionReadOlderThanAnAppliedFillNeverLowersIt) {
  OwnLedger ledger = own_long_of_one();
  ledger.record_send(order("qm-e2", Role::entry, "1"), 20);
  ledger.apply("qm-e2", state(Status::final, "1"), 30);
  EXPECT_FALSE(ledger.observe_position("LONG", Decimal(1), 25));  // read before the second fill
  EXPECT_FALSE(ledger.observe_position("LONG", Decimal(0), 25));
  EXPECT_EQ(ledger.own("LONG"), Decimal(2));
  EXPECT_TRUE(ledger.view("LONG", Decimal(2), 31).whole);
}

TEST(OwnLedger, ItSurvivesASaveAndAFileWithoutItIsNotTrusted) {
  OwnLedger ledger = own_long_of_one();
  ledger.observe_position("LONG", Decimal("0.3"), 30);
  LedgerOrder stop = order("qm-s1", Role::exit, "0.3");
  stop.conditional = true;
  stop.purpose = "stop";
  ledger.record_send(stop, 40);
  const OwnLedger back = OwnLedger::from_json(Json::parse(ledger.to_json().dump()));
  EXPECT_TRUE(back.trusted());
  EXPECT_EQ(back.own("LONG"), Decimal("0.3"));
  ASSERT_NE(back.find("qm-s1"), nullptr);
  EXPECT_TRUE(back.find("qm-s1")->conditional);
  EXPECT_EQ(back.find("qm-s1")->purpose, "stop");
  EXPECT_EQ(back.find("qm-s1")->state, LedgerOrder::State::unknown);
  EXPECT_EQ(back.to_json(), ledger.to_json());
  OwnLedger unproven;
  unproven.set_trusted(false);
  EXPECT_FALSE(OwnLedger::from_json(unproven.to_json()).trusted());
  for (const Json& older : {Json(), Json::object(), Json::array(), Json{{"version", "x"}}}) {
    const OwnLedger read = OwnLedger::from_json(older);
    EXPECT_FALSE(read.trusted()) << older.dump();
    EXPECT_TRUE(read.empty());
  }
}

TEST(OwnLedger, RowsReadAsTheVenuesWriteThem) {
  struct Case {
    const char* row;
    Status status;
    const char* filled;
    bool triggered;
  };
  const Case cases[] = {
      {R"({"status":"NEW","executedQty":"0"})", Status::open, "0", false},
      {R"({"status":"PARTIALLY_FILLED","executedQty":"0.4"})", Status::open, "0.4", false},
      {R"({"status":"CANCELED","executedQty":"0.4"})", Status::final, "0.4", false},
      {R"({"status":"EXPIRED","executedQty":"0"})", Status::final, "0", false},
      {R"({"state":"live","accFillSz":"0"})", Status::open, "0", false},
      {R"({"state":"filled","accFillSz":"23"})", Status::final, "23", false},
      {R"({"state":"mmp_canceled","accFillSz":"0"})", Status::final, "0", false},
      {R"({"ordId":"1","sCode":"0"})", Status::open, "0", false},
      {R"({"state":"effective","algoId":"9"})", Status::unknown, "0", true},
      {R"({"status":"SOMETHING"})", Status::unknown, "0", false},
  };
  for (const Case& c : cases) {
    const OrderState read = read_order_state(Json::parse(c.row));
    EXPECT_EQ(read.status, c.status) << c.row;
    EXPECT_EQ(read.filled, Decimal(c.filled)) << c.row;
    EXPECT_EQ(read.triggered, c.triggered) << c.row;
  }
}

}  // namespace
}  // namespace brightloom::protection

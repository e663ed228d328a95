/*
 * Checks the bridge interface from two sides: the MT5 implementation, driven through a fake
 * mailbox service, and a bare subclass that overrides nothing optional. The first test reads back
 * the commands that reached the mailbox, the second looks at how the base class answers an
 * operation the venue does not provide. Both compare supports() with the matching call, so a
 * capability reported as absent has to go with a RuntimeError.
 */
#include "brightloom/martingale/martingale_bridge.h"

#include <gtest/gtest.h>

#include "brightloom/base/errors.h"
#include "support/fake_bridge_service.h"

namespace brightloom::martingale {
namespace {

TEST(Mt5MartingaleBridge, PassesLadderCommandsToTheMailboxAndOffersTheMt5Extras) {
  testing::FakeMt5 mt5;
  Mt5MartingaleBridge venue(*mt5.bridge);
  // Calls go through the base reference, so they take the same virtual dispatch as code that knows
  // only the interface.
  MartingaleBridge& bridge = venue;

  MartingalePendingOrder order;
  order.symbol = "XAUUSDc";
  order.side = "LONG";
  order.entry_type = "LIMIT";
  order.volume = 0.01;
  order.price = 2349.5;
  order.plan_id = "plan-1";
  EXPECT_TRUE(bridge.place_martingale_pending(mt5.session(), order).success());
  MartingaleSideRequest side;
  side.side = "LONG";
  EXPECT_TRUE(bridge.close_martingale_side(mt5.session(), side).success());
  const auto commands = mt5.service->commands();
  // ASSERT rather than EXPECT, because the lines below index both commands and must not run on a
  // shorter list.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0]["command"], "martingale_ai_place");
  EXPECT_EQ(commands[1]["command"], "martingale_ai_close_side");

  // A changed session is refused without sending anything.
  EXPECT_EQ(bridge.cancel_martingale_pending("old-session").error(), "session_mismatch");
  EXPECT_EQ(mt5.service->command_count(), 2u);

  for (BridgeCapability capability : {BridgeCapability::kSendCloseAll, BridgeCapability::kAcknowledged,
                                      BridgeCapability::kSyncTakeProfit, BridgeCapability::kSyncStopLoss}) {
    EXPECT_TRUE(bridge.supports(capability));
  }
  EXPECT_FALSE(bridge.supports(BridgeCapability::kEnsureTakeProfits));
  EXPECT_FALSE(bridge.supports(BridgeCapability::kConfirmSideFlat));
  EXPECT_THROW(bridge.confirm_martingale_side_flat(mt5.session(), "LONG"), RuntimeError);
}

// A venue with only the required operations.
class MinimalVenue final : public MartingaleBridge {
 public:
  // Default results are enough here: the test calls none of these overrides, they only make the
  // class instantiable.
  AccountState read_state() override { return {}; }
  AccountState read_fresh_state() override { return {}; }
  std::optional<BrokerMarketSnapshot> read_market(const std::string&, double) override { return std::nullopt; }
  std::optional<BrokerMarketSnapshot> read_trade_market(const std::string&, double) override { return std::nullopt; }
  BridgeAck place_martingale_pending(const std::string&, const MartingalePendingOrder&) override { return {}; }
  BridgeAck cancel_martingale_pending(const std::string&, const MartingaleSideRequest&) override { return {}; }
  BridgeAck close_martingale_side(const std::string&, const MartingaleSideRequest&) override { return {}; }
};

TEST(MartingaleBridge, OptionalOperationsAreRefusedWhereTheVenueLacksThem) {
  MinimalVenue venue;
  EXPECT_FALSE(venue.supports(BridgeCapability::kSyncTakeProfit));
  // The arguments are mere fillers, since the inherited versions throw whatever they are given.
  EXPECT_THROW(venue.send_close_all(false, "s"), RuntimeError);
  EXPECT_THROW(venue.acknowledged("id"), RuntimeError);
  EXPECT_THROW(venue.sync_martingale_take_profit("s", {}), RuntimeError);
  EXPECT_THROW(venue.sync_martingale_stop_loss("s", {}), RuntimeError);
  EXPECT_THROW(venue.ensure_martingale_take_profits("s", Json::object(), false), RuntimeError);
}

}  // namespace
}  // namespace brightloom::martingale

#include "brightloom/martingale/martingale_bridge.h"

#include "brightloom/base/errors.h"

namespace brightloom::martingale {
namespace {
[[noreturn]] void unsupported(std::string_view operation) {
  throw RuntimeError("venue does not support " + std::string(operation));
}
}  // namespace

bool MartingaleBridge::supports(BridgeCapability) const { return false; }
std::string MartingaleBridge::send_close_all(bool, const std::string&) { unsupported("send_close_all"); }
bool MartingaleBridge::acknowledged(const std::string&) { unsupported("acknowledged"); }
BridgeAck MartingaleBridge::sync_martingale_take_profit(const std::string&, const MartingaleTakeProfitSync&) {
  unsupported("sync_martingale_take_profit");
}
BridgeAck MartingaleBridge::sync_martingale_stop_loss(const std::string&, const MartingaleStopLossSync&) {
  unsupported("sync_martingale_stop_loss");
}
BridgeAck MartingaleBridge::ensure_martingale_take_profits(const std::string&, const Json&, bool) {
  unsupported("ensure_martingale_take_profits");
}
BridgeAck MartingaleBridge::confirm_martingale_side_flat(const std::string&, const std::string&) {
  unsupported("confirm_martingale_side_flat");
}

std::optional<BrokerMarketSnapshot> Mt5MartingaleBridge::read_market(const std::string& expected_symbol,
                                                                     double wait_seconds) {
  return bridge_.read_market(expected_symbol, wait_seconds);
}
std::optional<BrokerMarketSnapshot> Mt5MartingaleBridge::read_trade_market(const std::string& expected_symbol,
                                                                           double wait_seconds) {
  return bridge_.read_trade_market(expected_symbol, wait_seconds);
}
BridgeAck Mt5MartingaleBridge::place_martingale_pending(const std::string& bridge_session,
                                                        const MartingalePendingOrder& order) {
  return bridge_.place_martingale_pending(bridge_session, order);
}
BridgeAck Mt5MartingaleBridge::cancel_martingale_pending(const std::string& bridge_session,
                                                         const MartingaleSideRequest& request) {
  return bridge_.cancel_martingale_pending(bridge_session, request);
}
BridgeAck Mt5MartingaleBridge::close_martingale_side(const std::string& bridge_session,
                                                     const MartingaleSideRequest& request) {
  return bridge_.close_martingale_side(bridge_session, request);
}

bool Mt5MartingaleBridge::supports(BridgeCapability capability) const {
  switch (capability) {
    case BridgeCapability::kSendCloseAll:
    case BridgeCapability::kAcknowledged:
    case BridgeCapability::kSyncTakeProfit:
    case BridgeCapability::kSyncStopLoss:
      return true;
    case BridgeCapability::kEnsureTakeProfits:
    case BridgeCapability::kConfirmSideFlat:
      return false;
  }
  return false;
}
std::string Mt5MartingaleBridge::send_close_all(bool dry_run, const std::string& bridge_session) {
  return bridge_.send_close_all(dry_run, bridge_session);
}
bool Mt5MartingaleBridge::acknowledged(const std::string& command_id) { return bridge_.acknowledged(command_id); }
BridgeAck Mt5MartingaleBridge::sync_martingale_take_profit(const std::string& bridge_session,
                                                           const MartingaleTakeProfitSync& sync) {
  return bridge_.sync_martingale_take_profit(bridge_session, sync);
}
BridgeAck Mt5MartingaleBridge::sync_martingale_stop_loss(const std::string& bridge_session,
                                                         const MartingaleStopLossSync& sync) {
  return bridge_.sync_martingale_stop_loss(bridge_session, sync);
}

}  // namespace brightloom::martingale

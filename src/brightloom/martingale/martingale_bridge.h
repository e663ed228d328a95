#pragma once
// MartingaleBridge: the operations the martingale controller needs of a venue (account and market
// reads, ladder placement, cancel and side close), offered by the MT5 mailbox and by the exchange
// martingale bridge. Operations that only some venues have are asked for by capability first.
//
// Results are acknowledgement records: success only when `success` is true, the failure text in
// `error`. Implementations are shared by the controller's worker threads and must be safe to call
// from any thread.

#include <optional>
#include <string>

#include "brightloom/bridge/bridge.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/runtime/account_state.h"

namespace brightloom::martingale {

enum class BridgeCapability {
  kSendCloseAll,
  kAcknowledged,
  kSyncTakeProfit,
  kSyncStopLoss,
  kEnsureTakeProfits,
  kConfirmSideFlat,
};

class MartingaleBridge {
 public:
  virtual ~MartingaleBridge() = default;

  // The display snapshot and the command-grade snapshot; never throw (offline when unreadable).
  virtual AccountState read_state() = 0;
  virtual AccountState read_fresh_state() = 0;
  // The market of `expected_symbol` (any when empty); nullopt when none is usable. Never throw.
  virtual std::optional<BrokerMarketSnapshot> read_market(const std::string& expected_symbol = "",
                                                          double wait_seconds = 0.0) = 0;
  virtual std::optional<BrokerMarketSnapshot> read_trade_market(const std::string& expected_symbol,
                                                                double wait_seconds = 3.0) = 0;

  // Ladder commands; refusals come back as records, transport failures are thrown.
  virtual BridgeAck place_martingale_pending(const std::string& bridge_session, const MartingalePendingOrder& order) = 0;
  virtual BridgeAck cancel_martingale_pending(const std::string& bridge_session,
                                              const MartingaleSideRequest& request = {}) = 0;
  virtual BridgeAck close_martingale_side(const std::string& bridge_session, const MartingaleSideRequest& request) = 0;

  // Whether the venue offers an optional operation; calling one it lacks throws RuntimeError.
  virtual bool supports(BridgeCapability capability) const;
  virtual std::string send_close_all(bool dry_run, const std::string& bridge_session);
  virtual bool acknowledged(const std::string& command_id);
  virtual BridgeAck sync_martingale_take_profit(const std::string& bridge_session, const MartingaleTakeProfitSync& sync);
  virtual BridgeAck sync_martingale_stop_loss(const std::string& bridge_session, const MartingaleStopLossSync& sync);
  // Exchange venues: one owned take-profit per filled side of `plan` (a MartingalePlan record).
  virtual BridgeAck ensure_martingale_take_profits(const std::string& bridge_session, const Json& plan, bool dry_run);
  virtual BridgeAck confirm_martingale_side_flat(const std::string& bridge_session, const std::string& side);
};

// The MT5 venue over the shared mailbox client (which must outlive this object). Callers reach it
// through MartingaleBridge, whose declarations hold the default arguments.
class Mt5MartingaleBridge final : public MartingaleBridge {
 public:
  explicit Mt5MartingaleBridge(Mt5Bridge& bridge) : bridge_(bridge) {}

  Mt5Bridge& mt5() { return bridge_; }

  AccountState read_state() override { return bridge_.read_state(); }
  AccountState read_fresh_state() override { return bridge_.read_fresh_state(); }
  std::optional<BrokerMarketSnapshot> read_market(const std::string& expected_symbol, double wait_seconds) override;
  std::optional<BrokerMarketSnapshot> read_trade_market(const std::string& expected_symbol,
                                                        double wait_seconds) override;
  BridgeAck place_martingale_pending(const std::string& bridge_session, const MartingalePendingOrder& order) override;
  BridgeAck cancel_martingale_pending(const std::string& bridge_session, const MartingaleSideRequest& request) override;
  BridgeAck close_martingale_side(const std::string& bridge_session, const MartingaleSideRequest& request) override;

  bool supports(BridgeCapability capability) const override;
  std::string send_close_all(bool dry_run, const std::string& bridge_session) override;
  bool acknowledged(const std::string& command_id) override;
  BridgeAck sync_martingale_take_profit(const std::string& bridge_session, const MartingaleTakeProfitSync& sync) override;
  BridgeAck sync_martingale_stop_loss(const std::string& bridge_session, const MartingaleStopLossSync& sync) override;

 private:
  Mt5Bridge& bridge_;
};

}  // namespace brightloom::martingale

#pragma once
// ExchangeMartingaleBridge: the martingale controller's venue bridge on one Binance USD-M or OKX
// perpetual account. It binds to the account and symbol of the settings, owns only the orders whose
// client id begins with its session id, keeps the ladder's own part of each position side as a
// saved ledger of its own orders (`protection::OwnLedger`: only the ladder's own fills raise it),
// builds the controller's AccountState and market record from venue data, and turns the ladder
// operations into venue orders. Volume on a side beyond what the ledger allows is the user's.
//
// Threads: any thread may call any operation.
//   - The binding (client, account, symbol, exchange, hedge mode, session and the symbol's steps)
//     is one immutable record behind a shared_ptr that connect and unbind swap; every operation
//     takes one snapshot of it at its start and works on that alone.
//   - The own ledger is guarded by its own mutex and belongs to one session; every change is saved
//     to the scope's records file before the next order goes out. No venue call runs under it.
//   - Protection passes (the upkeep, and the one a state read starts when it sees a fill) run one
//     at a time; each reads the venue afresh.
//   - The state lock guards the cached state, the running mark and the refresh time; the market
//     lock guards the market cache. No lock is held across a venue call.
//   - At most one "exchange-martingale-state" refresh thread runs; it is owned and joined by the
//     destructor.
//
// Quantities are exact decimals: a side's volume is the sum of the venue's amount texts, and the
// controller's doubles enter through their shortest round-trip text, volumes floored to the step
// and prices snapped to the tick, so binary noise never reaches the venue.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/decimal.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"
#include "brightloom/base/stop_token.h"
#include "brightloom/bridge/bridge.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/exchange/exchange_accounts.h"
#include "brightloom/exchange/exchange_api.h"
#include "brightloom/exchange/exchange_binance.h"
#include "brightloom/exchange/exchange_okx.h"
#include "brightloom/exchange/exchange_protection.h"
#include "brightloom/exchange/exchange_protection_ledger.h"
#include "brightloom/martingale/martingale_bridge.h"
#include "brightloom/runtime/account_state.h"
#include "brightloom/runtime/config.h"
#include "brightloom/runtime/scope.h"

namespace brightloom {

// The scope mode of the exchange martingale's folders.
inline constexpr std::string_view EXCHANGE_MARTINGALE_SCOPE_MODE = "martingale_exchange";

// Connect refusals, as the user reads them.
inline constexpr std::string_view EXCHANGE_MARTINGALE_NO_SELECTION = "请在通用设置中选择马丁交易所账户和品种";
inline constexpr std::string_view EXCHANGE_MARTINGALE_UNKNOWN_ACCOUNT = "马丁交易所账户不存在，请重新选择账户";
inline constexpr std::string_view EXCHANGE_MARTINGALE_NEEDS_HEDGE =
    "双向马丁需要交易所开启双向/对冲持仓模式；当前账户是单向持仓，已拒绝启动";
inline constexpr std::string_view EXCHANGE_MARTINGALE_UNLISTED = "交易所不支持或已下架品种：";  // + symbol
inline constexpr std::string_view EXCHANGE_MARTINGALE_NOT_OWNED =
    "该交易所品种已有持仓或非Quillmarsh挂单。为防止误接管，请先清空该品种，或使用独立子账户";
inline constexpr std::string_view EXCHANGE_MARTINGALE_BAD_QUOTE = "交易所实时Bid/Ask无效";
// A ladder level whose value is below the venue's minimum notional is refused before it is sent:
// "马丁挂单名义价值" + value + "低于交易所最小名义价值" + minimum + this tail.
inline constexpr std::string_view EXCHANGE_MARTINGALE_BELOW_NOTIONAL_TAIL =
    "，已在本地拒绝，未发送到交易所；请提高马丁起始手数";
// A placement after the controller was asked to stop.
inline constexpr std::string_view EXCHANGE_MARTINGALE_STOPPED = "engine_stopped";
// An OKX ladder level without a stop is refused before anything reaches the venue.
inline constexpr std::string_view EXCHANGE_MARTINGALE_LEVEL_WITHOUT_STOP = "马丁挂单缺少有效止损，已拒绝提交";
// Appended to the side when a filled Binance side has no planned remote stop.
inline constexpr std::string_view EXCHANGE_MARTINGALE_NO_REMOTE_STOP = "已成交但计划缺少有效远端止损";

// The ladder's own orders by client id, beside the run state in the scope's data folder.
inline constexpr std::string_view EXCHANGE_MARTINGALE_OWN_ORDERS_FILE = "exchange_martingale_orders.json";

// The bridge's own error codes of its ladder operations.
inline constexpr std::string_view EXCHANGE_MARTINGALE_PLACE_MISMATCH = "session_mismatch_or_symbol_mismatch";
inline constexpr std::string_view EXCHANGE_MARTINGALE_SESSION_MISMATCH = "session_mismatch";
inline constexpr std::string_view EXCHANGE_MARTINGALE_INVALID_SIDE = "invalid_side";
inline constexpr std::string_view EXCHANGE_MARTINGALE_UNSUPPORTED = "unsupported_exchange_bridge_command";

inline constexpr double EXCHANGE_MARTINGALE_STATE_MAX_AGE = 30.0;       // seconds before a cached state reads offline
inline constexpr double EXCHANGE_MARTINGALE_REFRESH_SPACING = 5.0;      // monotonic seconds between refreshes
inline constexpr double EXCHANGE_MARTINGALE_MARKET_FULL_READ = 120.0;   // monotonic seconds a full market read serves

struct ExchangeMartingaleOptions {
  // Wall time (state timestamps) and monotonic time (refresh spacing, market cache); null: the
  // system clock. Must outlive the bridge.
  const Clock* clock = nullptr;
  // Venue client settings (base URLs, clock, rate table) for the clients connect builds; tests aim
  // them at loopback fakes.
  OKXSwapOptions okx;
  BinanceFuturesOptions binance;
  // The owning controller's stop: once set, nothing more is sent, whatever thread asks (the window's
  // refresh worker has no request stop of its own). Null: never stopped.
  StopFlag stop;
};

// One binding; replaced whole, never changed.
struct ExchangeMartingaleBinding {
  std::shared_ptr<ExchangeAPI> api;
  std::string account_id;
  std::string symbol;    // upper case
  std::string exchange;  // "binance" or "okx"
  bool hedge_mode = false;
  std::string session;   // "QMM" + the account id's and the symbol's leading characters (see the ids)
  std::string position_mode;  // as the venue reported it
  Decimal tick_size{0};    // prices snap to it (0: sent as given)
  Decimal volume_step{0};  // volumes floor to it (0: sent as given)
  // Base-asset units per venue volume unit: OKX's contract value, 1 on Binance.
  Decimal contract_value{1};
  // The least value (price x volume x contract value) of an opening order; 0: none (OKX).
  Decimal min_notional{0};
};

// What a successful connect reports.
struct ExchangeMartingaleConnection {
  bool ok = true;
  std::string exchange;
  std::string symbol;
  std::string position_mode;
  std::string endpoint;
  bool resumed = false;          // a live ladder of the last run was taken up
  bool beside_user = false;      // beside orders or volume of the symbol that are not the ladder's
  bool records_rebuilt = false;  // the own records were missing, damaged or of an older version

  // {ok, exchange, symbol, position_mode, endpoint}.
  Json to_json() const;
};

// What each side may hold of the ladder's: its own part and what its live levels may still fill.
struct ExchangeMartingaleLedger {
  Decimal long_volume{0};
  Decimal short_volume{0};
};

// ---- Ids and row rules (pure) ------------------------------------------------------------------

// The ids have two forms, each in the venue's characters and with at least 6 random digits.
// Binance ([.A-Z:/a-z0-9_-], at most 36): the session "QMM" + the first 10 characters of the
// account id + "_" + the first 12 of the upper-case symbol; a level adds "_" + 10 hex digits, a
// take-profit "_TPL" or "_TPS" (LONG or SHORT) + 8 hex digits, a stop "_SLL" or "_SLS" + 8 hex
// digits, each cut to 36. OKX (1 to 32 letters and digits): the session "QMM" + the first 10
// letters and digits of the account id + the first 10 of the upper-case symbol; a level adds 10
// hex digits, a take-profit "TPL"/"TPS" + 8 hex digits, a stop "SLL"/"SLS" + 8 hex digits, each
// cut to 32. A symbol with other characters (a non-ASCII name) stands as 10 hex digits of its
// SHA-256. `exchange` is "binance" or "okx"; the row rules below read both forms, and the older
// Binance tags "_TP_" / "_SL_" + side + "_" as well.
std::string exchange_martingale_session(std::string_view exchange, std::string_view account_id,
                                        std::string_view symbol);
std::string exchange_martingale_level_id(std::string_view exchange, std::string_view session);
std::string exchange_martingale_take_profit_id(std::string_view exchange, std::string_view session,
                                               std::string_view side);
std::string exchange_martingale_stop_id(std::string_view exchange, std::string_view session, std::string_view side);

// Whether any client-id field of the row begins with `session` (case-sensitive).
bool exchange_martingale_owns(const ExchangeOrderRow& row, std::string_view session);
// Whether an owned row is a take-profit: "_TP_" in one of its client ids, or "TPL"/"TPS" right
// after the session (or after the session and "_").
bool exchange_martingale_is_take_profit(const ExchangeOrderRow& row, std::string_view session);
// LONG or SHORT: the side tag of the client ids (either form), else the explicit position side,
// else BUY = LONG.
std::string exchange_martingale_order_side(const ExchangeOrderRow& row, std::string_view session);
// LONG or SHORT: the explicit position side, else the sign of the amount (empty for a zero amount).
std::string exchange_martingale_position_side(const ExchangePositionRow& row);
// The venue volume `volume` of `binding`'s symbol in the base asset (contracts x contract value on OKX).
Decimal exchange_martingale_base_volume(const ExchangeMartingaleBinding& binding, const Decimal& volume);
// The row's absolute amount as an exact decimal (0 when unreadable).
Decimal exchange_martingale_position_volume(const ExchangePositionRow& row);
// The row's field `first` (Binance's name), else `second` (OKX's) when `first` is missing or null;
// null when neither is there.
const Json& exchange_martingale_field(const Json& row, std::string_view first, std::string_view second);
// The symbol's rules in the names the controller reads of an MT5 snapshot: tick_size, point,
// volume_step, volume_min, volume_max, tick_value (numbers) and raw (the instrument row).
Json exchange_martingale_symbol_rules(std::string_view exchange, const ExchangeRules& rules);
// The market record of a venue snapshot: its fields, symbol_rules, source "<EXCHANGE> Futures/Swap",
// quote_age_seconds 0, and every bar list both under `timeframes` and at the top level.
BrokerMarketSnapshot exchange_martingale_market(std::string_view exchange, const ExchangeMarketSnapshot& market,
                                               const ExchangeRules& rules);

// ---- The bridge --------------------------------------------------------------------------------

class ExchangeMartingaleBridge final : public martingale::MartingaleBridge {
 public:
  // `config` (the controller's settings copy) and `accounts` must outlive the bridge. Nothing is
  // read or bound here.
  ExchangeMartingaleBridge(std::filesystem::path root, Config& config, ExchangeAccountStore& accounts,
                           LoggerPtr logger, ExchangeMartingaleOptions options = {});
  ~ExchangeMartingaleBridge() override;  // joins the refresh thread
  ExchangeMartingaleBridge(const ExchangeMartingaleBridge&) = delete;
  ExchangeMartingaleBridge& operator=(const ExchangeMartingaleBridge&) = delete;

  // ---- Binding ---------------------------------------------------------------------------------
  // A client is bound and both symbol and session are non-empty.
  bool available() const;
  // The current binding; null while unbound.
  std::shared_ptr<const ExchangeMartingaleBinding> binding() const;
  // Binds to the settings' account and symbol. The session's own ledger is read and settled from
  // the venue first: a fresh start is refused beside any order or position that is not the
  // ladder's, while a live ladder of the last run (an own part, a level resting or of unknown
  // outcome) is taken up beside them and manages only its own part. Throws RuntimeError with the
  // refusal text (or the client's own ExchangeAPIError) and leaves the bridge unbound on every failure.
  ExchangeMartingaleConnection connect();
  // Clears the binding (the controller's reconfiguration); the own ledger and caches stay.
  void unbind();
  // The scope of the binding (mode martingale_exchange); nullopt while unbound.
  std::optional<ScopePaths> scope() const;

  // Open orders of the symbol that the bridge does not own, from the last read.
  std::vector<ExchangeOrderRow> foreign_orders() const;
  // Per side, the ladder's own part and what its live levels may still fill: volume beyond it is
  // the user's. Zero while unbound.
  ExchangeMartingaleLedger expected_volume() const;

  // ---- MartingaleBridge ----------------------------------------------------------------------
  // From the cache at once; starts a background refresh when one is due.
  AccountState read_state() override;
  // Built now on the calling thread; replaces the cache when online.
  AccountState read_fresh_state() override;
  std::optional<BrokerMarketSnapshot> read_market(const std::string& expected_symbol = "",
                                                  double wait_seconds = 0.0) override;
  std::optional<BrokerMarketSnapshot> read_trade_market(const std::string& expected_symbol,
                                                        double wait_seconds = 3.0) override;

  BridgeAck place_martingale_pending(const std::string& bridge_session, const MartingalePendingOrder& order) override;
  BridgeAck cancel_martingale_pending(const std::string& bridge_session,
                                      const MartingaleSideRequest& request = {}) override;
  BridgeAck close_martingale_side(const std::string& bridge_session, const MartingaleSideRequest& request) override;

  bool supports(martingale::BridgeCapability capability) const override;
  // No command ids are issued on this venue: always false.
  bool acknowledged(const std::string& command_id) override;
  // Keeps one stop and one take-profit of the ladder's own part on each side (see `upkeep`).
  BridgeAck ensure_martingale_take_profits(const std::string& bridge_session, const Json& plan, bool dry_run) override;
  // The stops of that upkeep; a standing take-profit is only resized to the own part, none is
  // placed. For a controller locked by volume that is not the ladder's.
  BridgeAck ensure_martingale_stops(const std::string& bridge_session, const Json& plan);
  // Forgets a finished side: its settled records are dropped. Sends nothing.
  BridgeAck confirm_martingale_side_flat(const std::string& bridge_session, const std::string& side) override;

  // The MT5 generic command path has no counterpart here: always the unsupported failure.
  BridgeAck execute(const Json& command = Json::object());

  // Waits until no refresh thread runs (tests, shutdown).
  void wait_for_refresh();
  // How many background refreshes have finished.
  std::int64_t refreshes_run() const;

 private:
  using BindingPtr = std::shared_ptr<const ExchangeMartingaleBinding>;
  struct Orders {
    std::vector<ExchangeOrderRow> owned;
    std::vector<ExchangeOrderRow> foreign;
  };

  BindingPtr bound() const;
  void set_binding(BindingPtr binding);
  ScopePaths scope_of(const ExchangeMartingaleBinding& binding) const;
  Orders split_orders(const ExchangeMartingaleBinding& binding, const std::vector<ExchangeOrderRow>& rows) const;

  // ---- The ladder's own part (own mutex only) ----------------------------------------------------
  // Every order the bridge sends is registered in the session's own ledger by its client id, and
  // the records file saved, before it goes out; the venue's rows and lookups settle it.
  std::filesystem::path own_file(const ExchangeMartingaleBinding& binding) const;
  // Loads the session's ledger (once per session). Records of an older version, a damaged file (set
  // aside) or none leave an untrusted ledger: the orders those records name, or else the saved
  // plan's levels, and the own orders in `listed` are registered as of unknown outcome since long
  // before the settle window, so nothing of them is own until the venue's records prove it.
  void own_load(const ExchangeMartingaleBinding& binding, const std::vector<ExchangeOrderRow>& listed);
  void own_save_locked(const ExchangeMartingaleBinding& binding);
  // Registers an order about to be sent and saves; `attached`: the client id of the stop the venue
  // sets up for the order once it fills (an OKX level's), kept with it until then.
  void own_register(const ExchangeMartingaleBinding& binding, protection::LedgerOrder order,
                    const std::string& attached = {});
  // Looks up, once, the attached stop of every level that has ended with a fill and whose stop no
  // record holds yet: a stop that stands or fired (perhaps before any listing showed it) becomes
  // the level's exit; one the venue never set up is forgotten.
  void own_settle_attached(const ExchangeMartingaleBinding& binding);
  // The venue's answer to the send of `client_id`: its row applied, or (null) its refusal, after
  // which no record of it, nor of what hangs on it, is kept.
  void own_answered(const ExchangeMartingaleBinding& binding, const std::string& client_id, const Json* reply);
  // The venue accepted the cancel of the own order `client_id`: its final row, or for a stop (which
  // cannot be cancelled once it fired) its end with what it had filled.
  void own_cancelled(const ExchangeMartingaleBinding& binding, const std::string& client_id, bool conditional,
                     const Json& reply);
  // Applies the rows of the own open orders `listed`, then looks up every unsettled order that left
  // the book (an attached stop only once its level shows a fill); past the settle window a failed
  // lookup is settled from the trade history. True when the own part of a side rose (a fill).
  bool own_sync(const ExchangeMartingaleBinding& binding, const std::vector<ExchangeOrderRow>& listed);
  // An untrusted ledger proven from the venue's records, all at once: its levels looked up by client
  // id (their fills the ladder's), and every closing fill of a side since its first own fill taken
  // off its part (a lost own stop or target may have made it). Nothing is applied while a lookup or
  // the trade history fails; the next pass tries again.
  void own_prove(const ExchangeMartingaleBinding& binding, const std::vector<ExchangeOrderRow>& listed);
  // The venue's positions read at `read_at`, after the own orders were applied: a side seen below
  // its own part lowers it, a flat side ends it.
  void own_observe(const ExchangeMartingaleBinding& binding, const std::vector<ExchangePositionRow>& positions,
                   double read_at);
  protection::OwnView own_view(const ExchangeMartingaleBinding& binding, std::string_view side,
                               const Decimal& held) const;
  // What the side may hold of the ladder's: its own part and what its live levels may still fill.
  Decimal own_bound(const ExchangeMartingaleBinding& binding, std::string_view side) const;
  // A level of the side rests or is of unknown outcome.
  bool own_levels_live(const ExchangeMartingaleBinding& binding, std::string_view side) const;
  // A live ladder: an own part or a live level on either side (a level of lost records counts only
  // once the venue has shown it).
  bool own_live(const ExchangeMartingaleBinding& binding) const;
  // The session's ledger was started from the venue's records (its own records missing, damaged
  // or of an older version).
  bool own_rebuilt(const ExchangeMartingaleBinding& binding) const;
  // Drops the settled records of a side whose own part is gone and that has nothing unsettled.
  void own_forget_settled(const ExchangeMartingaleBinding& binding, std::string_view side);
  struct Lookup {
    enum class Kind { row, not_found, failed } kind = Kind::failed;
    protection::OrderState state;
    std::string order_id;
  };
  Lookup look_up(const ExchangeMartingaleBinding& binding, const protection::LedgerOrder& order);
  // The order's fills in the venue's trade history; nullopt when it cannot be read or attributed.
  std::optional<Decimal> history_fill(const ExchangeMartingaleBinding& binding, const protection::LedgerOrder& order);

  // One read of a pass: the own orders first (applied to the ledger), then the positions (observed),
  // and the own orders once more when a side's position exceeds its own part while one of its
  // levels rests (a fill between the two reads).
  struct PassRead {
    Orders orders;
    std::vector<ExchangePositionRow> positions;
    double read_at = 0.0;
    bool fill_seen = false;  // the own part of a side rose
  };
  PassRead read_pass(const ExchangeMartingaleBinding& binding);
  // Sends `params` (an order of `binding`) registered in the ledger as `role` of `side`.
  Json send_registered(const ExchangeMartingaleBinding& binding, const Json& params, std::string_view side,
                       protection::LedgerOrder::Role role, const Decimal& ordered, bool conditional,
                       std::string_view purpose);

  // State.
  AccountState _fetch_state();
  AccountState build_state(const ExchangeMartingaleBinding& binding);
  void run_refresh();
  std::uint64_t next_build();  // the number of a build about to start
  double now_seconds() const;
  double monotonic() const;

  // Orders.
  // Every command goes out through these: once the controller's stop is set they send nothing and
  // throw RuntimeError(EXCHANGE_MARTINGALE_STOPPED).
  Json send_place(const ExchangeMartingaleBinding& binding, const Json& params);
  Json send_cancel(const ExchangeMartingaleBinding& binding, const Json& order_id);
  Json send_close(const ExchangeMartingaleBinding& binding, const ExchangePositionRow& row);
  bool stopped() const;
  // A start refused beside the user's orders or volume, with nothing of the ladder's left by its
  // proven records: the session's orders still standing (a finished side's take-profit or stop)
  // are cancelled, since they could only close the user's volume.
  void cancel_leftovers(const ExchangeMartingaleBinding& binding, const std::vector<ExchangeOrderRow>& owned);
  // Cancels the side's owned orders (both sides when empty), except the stop of a side that still
  // holds more than `not_own` of `side` (the volume the user added by hand, after a side close).
  BridgeAck cancel_side(const ExchangeMartingaleBinding& binding, std::string_view side,
                        const Decimal& not_own = Decimal(0));
  Json level_params(const ExchangeMartingaleBinding& binding, std::string_view side, const Decimal& volume,
                    const Decimal& price, const Decimal& stop) const;
  Json stop_params(const ExchangeMartingaleBinding& binding, std::string_view side, const Decimal& stop) const;
  // Binance: a stop sized to `volume`, which the venue accepts beside the side's close-position stop.
  Json sized_stop_params(const ExchangeMartingaleBinding& binding, std::string_view side, const Decimal& stop,
                         const Decimal& volume) const;
  // OKX: a reduce-only stop of `volume` on the algo endpoint, for the side's own part.
  Json okx_stop_params(const ExchangeMartingaleBinding& binding, std::string_view side, const Decimal& stop,
                       const Decimal& volume) const;
  Json take_profit_params(const ExchangeMartingaleBinding& binding, std::string_view side, const Decimal& volume,
                          const Decimal& target) const;
  // The Binance market close of `quantity` of `row`, under one of the session's client ids.
  Json close_params(const ExchangeMartingaleBinding& binding, const ExchangePositionRow& row,
                    const Decimal& quantity) const;
  // Brings every side's protection to what should stand for the ladder's own part (the ledger's view
  // of the side's position): one stop (on Binance close-position only while the whole side is
  // proven the ladder's, else reduce-only of exactly the part to protect; on OKX an own reduce-only
  // algo stop) and, with `targets`, one take-profit of that part at the plan's target. At own 0
  // every own stop and take-profit of the side goes, except that on Binance the close-position stop
  // stays while own levels rest on a side without volume, so a first fill is covered at once.
  BridgeAck upkeep(const std::string& bridge_session, const Json& plan, bool dry_run, bool targets);
  Json reconcile_side(const ExchangeMartingaleBinding& binding, std::string_view side, const Json& side_plan,
                      const PassRead& pass, bool targets);
  // Binance, a side without volume whose levels rest: one close-position stop (at `planned_stop`
  // when none stands), every other own stop and take-profit of the side cancelled.
  std::vector<protection::Action> first_fill_guard(const std::vector<protection::StandingOrder>& standing,
                                                   const std::optional<Decimal>& planned_stop) const;
  // Sends the places and cancels of one side's protection change; throws the first failure after
  // the rest were tried. `beside_user`: the side holds volume that is not the ladder's.
  Json carry_out(const ExchangeMartingaleBinding& binding, std::string_view side,
                 const std::vector<protection::Action>& actions, bool beside_user);
  // The plan's take-profit price for `own` of the side's `rows`; nullopt when the plan has none or it is invalid.
  std::optional<Decimal> side_target(const ExchangeMartingaleBinding& binding, std::string_view side,
                                     const Json& side_plan, const std::vector<ExchangePositionRow>& rows,
                                     const Decimal& own);
  // Typed rows of the side's own orders, their kinds told by the session's tags.
  std::vector<protection::StandingOrder> standing_of(const ExchangeMartingaleBinding& binding, std::string_view side,
                                                     const std::vector<ExchangeOrderRow>& owned) const;

  const std::filesystem::path root_;
  Config& config_;
  ExchangeAccountStore& accounts_;
  LoggerPtr logger_;
  ExchangeMartingaleOptions options_;
  const Clock& clock_;

  std::mutex connect_mutex_;  // serialises connect and unbind
  mutable std::mutex binding_mutex_;  // guards the pointer swap only
  BindingPtr binding_;

  mutable std::mutex own_mutex_;  // guards the session's own ledger below
  std::string own_session_;
  protection::OwnLedger own_;
  // Level client id -> the client id of its attached stop (OKX), saved with the ledger.
  std::map<std::string, std::string> own_attached_;
  bool own_rebuilt_ = false;
  bool own_file_blocked_ = false;  // an unreadable file could not be set aside: it is never written over

  std::mutex protection_mutex_;  // one protection pass at a time
  // The plan of the last protection pass (its session and whether it kept targets): a state read
  // that sees an own fill runs the next pass at once with it.
  struct LastPlan {
    std::string session;
    Json plan;
    bool targets = true;
  };
  std::mutex last_plan_mutex_;
  std::optional<LastPlan> last_plan_;

  mutable std::mutex foreign_mutex_;
  std::vector<ExchangeOrderRow> foreign_orders_;

  // Stops the venue refused ("SIDE|price|quantity|form"): not sent again until the wanted stop
  // changes. A "status unknown" answer is no refusal and is tried again.
  std::mutex refused_stops_mutex_;
  std::set<std::string> refused_stops_;

  mutable std::mutex state_mutex_;  // guards the members below and the refresh thread handle
  AccountState state_cache_;
  // The last balance read of the binding (session -> balance): a failed balance read alone never
  // takes the state offline, so the protection upkeep that follows it keeps running.
  std::optional<std::pair<std::string, ExchangeBalance>> last_balance_;
  bool state_refreshing_ = false;
  double last_state_refresh_ = 0.0;  // monotonic seconds; 0 before the first
  bool have_refreshed_ = false;
  std::int64_t refreshes_finished_ = 0;
  // Builds are numbered as they start; the cache only takes a build newer than the one it holds,
  // so a slow refresh never puts back a state older than a fresh read.
  std::uint64_t builds_started_ = 0;
  std::uint64_t cached_build_ = 0;
  std::thread refresh_thread_;

  mutable std::mutex market_mutex_;
  std::optional<BrokerMarketSnapshot> market_cache_;
  double market_cache_at_ = 0.0;
};

}  // namespace brightloom

#pragma once
// A fake MT5 bridge service: plays the terminal's side of the mailbox in a temporary folder, on its
// own thread, scripted per test.
//
// It publishes status.json from an AccountBuilder (heartbeat, session, owned-activity blocks),
// publishes market.json for the symbol the client requests (FakeMarket: bars, offset, file age),
// consumes command.json and answers with scripted acknowledgements (AckScript), and logs every
// command and market request it saw. Every file it writes carries a modification time taken from
// the FakeClock, so file ages follow the test's clock, never the real one.
//
// Waits stay deterministic: `sleeper()` is the pause function to hand to the bridge; each pause
// advances the fake clock and then waits until the service has made one full pass, so the service
// answers within one poll whatever the machine's speed.
//
// `FakeMt5` wires a temporary mailbox, a FakeClock, a started service and an Mt5Bridge together;
// most tests need nothing else.
//
// All public methods are safe to call from any thread while the service runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brightloom/base/loose.h"
#include "brightloom/bridge/bridge.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace brightloom::testing {

// The account part of status.json (the service adds terminal_id, bridge_session and timestamp).
// Defaults: login "51001", server "Demo-Server", session "session-1", currency "USD", balance and
// equity 1000, protocol version 3, build "1.0.0", empty pure_ai and martingale_ai blocks.
class AccountBuilder {
 public:
  AccountBuilder();
  AccountBuilder& login(std::string value);
  AccountBuilder& server(std::string value);
  AccountBuilder& session(std::string value);
  AccountBuilder& currency(std::string value);
  AccountBuilder& balance(double value);
  AccountBuilder& equity(double value);
  AccountBuilder& floating_profit(double value);
  AccountBuilder& positions(std::int64_t value);
  AccountBuilder& orders(std::int64_t value);
  AccountBuilder& protocol_version(Json value);
  AccountBuilder& build(std::string value);
  AccountBuilder& quote(double bid, double ask);  // current_symbol_bid / current_symbol_ask
  AccountBuilder& pure_ai(Json block);
  AccountBuilder& martingale_ai(Json block);
  AccountBuilder& two_step(Json block);
  // Any other key, or a replacement of one the service would set (terminal_id, timestamp).
  AccountBuilder& set(const std::string& key, Json value);
  AccountBuilder& erase(const std::string& key);

  const std::string& session_id() const { return session_; }
  // The fields as the service writes them, without terminal_id, bridge_session and timestamp
  // unless set explicitly.
  const Json& fields() const { return fields_; }

 private:
  Json fields_;
  std::string session_;
};

// An account whose trader-owned block is `pure_ai` and whose totals are that block's positions
// and orders: nothing foreign on the account.
AccountBuilder trader_account(Json pure_ai);

// Owned-activity blocks, for AccountBuilder::pure_ai and friends.
// A trader-owned position: positions 1, orders 0, side, volume, entry and current price, stops.
Json pure_ai_position(const std::string& side, double volume, double entry_price, double current_price,
                      double stop_loss = 0.0, double take_profit = 0.0, std::int64_t ticket = 9001);
// A trader-owned pending order: positions 0, orders 1, with order type, price and ticket.
Json pure_ai_pending(const std::string& side, const std::string& order_type, double order_price, double volume,
                     std::int64_t ticket = 8001);

// A closed trade as the service reports it under `last_closed` (trader, two-step) or
// `hybrid_last_closed` (martingale): every field any engine reads. `close_price` repeats `exit_price`.
struct ClosedTrade {
  std::int64_t position_identifier = 70001;
  std::string side = "LONG";
  std::string symbol = "XAUUSDc";
  double entry_price = 2350.0;
  double exit_price = 2352.0;
  double volume = 0.01;
  double realized_pnl = 2.0;
  double commission = 0.0;
  double swap = 0.0;
  double fee = 0.0;
  std::int64_t close_time = 0;      // broker wall-clock seconds
  std::string deal_reason = "TP";
  std::optional<double> duration_minutes;
  std::string plan_tag;             // hybrid ladders: the first 12 characters of the plan id

  Json to_json() const;
};

// A two-step position block: positions 1, with symbol, side, prices, tickets and open time.
Json two_step_position(const std::string& side, double volume, double entry_price, double current_price,
                       double stop_loss = 0.0, double take_profit = 0.0, std::int64_t ticket = 9101,
                       std::int64_t position_time = 0);

// One side of the martingale_ai block.
struct MartingaleSide {
  std::int64_t positions = 0;
  std::int64_t orders = 0;
  double profit = 0.0;
  double volume = 0.0;
  double weighted_open_price = 0.0;
  std::int64_t oldest_position_time = 0;
  std::int64_t missing_tp = 0;
  std::int64_t orders_missing_tp = 0;
};
// The martingale_ai block: long_/short_ keys, bid and ask, foreign_positions, and, when `hybrid` is
// given, the hybrid_long_/hybrid_short_ keys with hybrid_realized_pnl_today 0 and
// hybrid_realized_history_available true.
Json martingale_ai_block(const MartingaleSide& long_side, const MartingaleSide& short_side, double bid, double ask,
                         const std::optional<std::pair<MartingaleSide, MartingaleSide>>& hybrid = std::nullopt,
                         bool foreign_positions = false);

// Bar rows as the service writes them: `count` rows oldest first, the newest opening at
// `newest_open` (seconds on whatever clock the caller chooses), `period` seconds apart, a
// deterministic random walk from `start_price`. `milliseconds` writes the times in milliseconds.
Json make_bar_rows(int count, std::int64_t newest_open, int period, double start_price = 2350.0,
                   std::uint32_t seed = 7, bool milliseconds = false);

// One market.json as the service would publish it.
struct FakeMarket {
  std::string symbol = "XAUUSDc";
  double bid = 2350.10;
  double ask = 2350.30;
  int bars = 120;  // rows per frame
  // UTC seconds since the newest M1 bar opened (other frames align to their period).
  double latest_bar_age = 30.0;
  // Added to every bar time: the broker's wall clock runs this far ahead of UTC.
  std::int64_t broker_offset = 0;
  // broker_utc_offset_seconds as published; absent when nullopt.
  std::optional<Json> declared_offset;
  bool declared_in_time_normalization = false;
  bool millisecond_times = false;
  double file_age = 0.0;                    // market.json modification time = now - file_age
  std::optional<double> timestamp_age = 0;  // `timestamp` = now - this; absent when nullopt
  Json symbol_rules = default_symbol_rules();
  int ticks = 20;
  std::set<std::string> omit_frames;  // e.g. {"h1"}
  // Replacements of what the market copies from the account (absent: the current account's).
  std::optional<std::string> session, login, server, terminal_id;
  Json extra = Json::object();  // merged at the top level last
  // Replaces the generated rows of a frame ("m1" ...).
  std::map<std::string, Json> frame_rows;

  static Json default_symbol_rules();
};

// What the service answers to one command.
struct AckScript {
  enum class Kind { kAccept, kReject, kRetcodeOnly, kSessionMismatch, kNone };
  Kind kind = Kind::kAccept;
  std::string error;          // kReject: the error text
  Json retcode = 10009;       // null: no retcode key
  Json fields = Json::object();  // merged into the ack (tickets, owned blocks, ...)
  double delay = 0.0;         // fake seconds between reading the command and writing the ack
  // The service restarts with this session (status republished) before it judges the command.
  std::optional<std::string> restart_session;
  // The terminal logs into this account (with its session) before the service judges the command.
  std::optional<AccountBuilder> switch_account;
  std::string only_command;   // applies to the next command of this name; empty: the next command
  // The terminal executes the command (broker model, reactions) but its acknowledgement is lost.
  bool lost = false;
  // Broker model: the command is accepted but its effect is not published yet; the ack's owned
  // block is the one before the command (a market entry acknowledged before its position shows).
  bool effect_not_yet_visible = false;

  static AckScript accept(Json fields = Json::object());
  static AckScript reject(std::string error, Json retcode = nullptr, Json fields = Json::object());
  static AckScript retcode_only(std::int64_t retcode, Json fields = Json::object());
  static AckScript session_mismatch();
  static AckScript none();
  // Accepted and carried out by the terminal, never answered.
  static AckScript lost_answer();
  // Accepted, with the owned block as it stood before the command (see effect_not_yet_visible).
  static AckScript accepted_not_yet_visible(Json fields = Json::object());
  AckScript& after(double seconds);
  AckScript& restarting(std::string session);
  AckScript& switching_account(AccountBuilder account);
  AckScript& for_command(std::string command);
};

class FakeBridgeService {
 public:
  FakeBridgeService(std::filesystem::path mailbox_root, std::string terminal_id, FakeClock& clock);
  ~FakeBridgeService();
  FakeBridgeService(const FakeBridgeService&) = delete;
  FakeBridgeService& operator=(const FakeBridgeService&) = delete;

  // start() runs the service thread and creates bridge_instance.lock; stop() ends the thread.
  void start();
  void stop();

  const std::filesystem::path& root() const { return paths_.root; }
  const std::string& terminal_id() const { return terminal_id_; }

  // ---- status.json ----
  // Replaces the account and publishes it with a fresh heartbeat.
  void set_account(AccountBuilder account);
  AccountBuilder account() const;
  std::string session() const;
  // Publishes the account: `timestamp` = now - heartbeat_age, modification time = now - file_age
  // (file_age < 0: the same as heartbeat_age).
  void publish_status(double heartbeat_age = 0.0, double file_age = -1.0);
  // The service restarts on the same account with a new session (a stopped terminal runs again);
  // the status is republished.
  void restart(std::string new_session);
  // While on, every pass republishes the status once the clock moved a second past the last
  // heartbeat, and republishes the current market likewise.
  void set_auto_heartbeat(bool on);
  // Publishes the account with this `timestamp` and, when given, a status.json modification time
  // of `revision_ns` nanoseconds since the epoch (the client's `heartbeat_revision`); else now.
  void publish_status_at(std::int64_t timestamp, std::optional<std::int64_t> revision_ns = std::nullopt);
  // One scripted publication: at fake time `at`, optionally switch to `account`, then publish
  // with `timestamp` (absent: the clock) and `revision_ns`.
  struct Publication {
    double at = 0.0;
    std::optional<std::int64_t> timestamp;
    std::optional<std::int64_t> revision_ns;
    std::optional<AccountBuilder> account;
  };
  void script_publications(std::vector<Publication> publications);

  // ---- raw files ----
  // Writes any bytes (torn, empty, BOM-prefixed, garbage) as a mailbox file, atomically, with
  // modification time now - file_age.
  void write_raw(const std::string& name, const std::string& bytes, double file_age = 0.0);
  void remove(const std::string& name);

  // ---- market.json ----
  // The market the service serves for `market.symbol` whenever market_symbol.json names it
  // (published at once when it is the symbol last requested).
  void set_market(FakeMarket market);
  // Writes market.json now, whatever was requested.
  void publish_market(const FakeMarket& market);
  // Every symbol request seen, in order.
  std::vector<std::string> market_requests() const;

  // ---- commands ----
  // Queues an answer; commands take queued scripts in order (a script with `only_command` waits
  // for a command of that name). Commands without a script get the default (accept).
  void script(AckScript ack);
  void set_default_ack(AckScript ack);
  // As a real service: refuse a command of another session ("session_mismatch") and an expired
  // one ("command expired"). Both on by default.
  void set_enforce_session(bool on);
  void set_enforce_expiry(bool on);
  // Like the terminal, refuse an entry price ("Invalid price", 10015) or a stop or target
  // ("Invalid stops", 10016) off the market's tick grid (on by default).
  void set_enforce_tick_grid(bool on);
  // As a real service, an accepted close_all that is not a dry run shuts the terminal down: the
  // heartbeat stops (auto heartbeat off) and bridge_instance.lock goes away. On by default.
  void set_close_all_shuts_down(bool on);
  bool terminal_stopped() const;
  // Runs `reaction` on the service thread after each command named `command` has been judged and
  // its acknowledgement queued, as a terminal would change its positions once it executed the
  // command (publish or remove a position, apply or ignore a stop, set last_closed). The reaction
  // may change the account; it must not settle() or drive the bridge.
  using CommandReaction = std::function<void(FakeBridgeService&, const Json& command, const Json& ack)>;
  void on_command(std::string command, CommandReaction reaction);
  // The trader broker model (off by default): accepted "pure_ai_place", "pure_ai_cancel" and
  // "pure_ai_close" change the published `pure_ai` block (its `hybrid` part for origin "hybrid";
  // `last_closed` after a close) and the account totals, and the acknowledgement carries the new
  // block under `pure_ai`. A MARKET entry opens a position, LIMIT and STOP entries a pending order.
  // "pure_ai_modify" (the position named by `ticket`) and "pure_ai_modify_all" set the position's
  // stop and target; like the terminal they refuse a missing position and a stop or target on the
  // wrong side of its current price ("stop loss is on the wrong side ...") and then change nothing.
  void set_trader_broker_model(bool on);
  // The ladder book (off by default): accepted "martingale_ai_place" commands become owned orders
  // tagged with their origin and plan id; "martingale_ai_cancel" removes a side's unfilled orders
  // (both sides when no side is named; only the origin's when one is given); "martingale_ai_close_side"
  // removes the side's positions and orders and, for hybrid items, writes `hybrid_last_closed` with the
  // plan tag; "martingale_ai_sync_tp" sets the side's take-profits and "martingale_ai_sync_sl" only
  // tightens its stops. After every change the `martingale_ai` block (plain keys over every origin,
  // hybrid_ keys over origin "hybrid", missing-TP counts, weighted price, floating profit) and the
  // account totals are republished. A refused or dropped acknowledgement changes nothing.
  struct LadderItem {
    std::int64_t ticket = 0;
    std::string side;
    std::string origin;
    std::string plan_id;
    double price = 0.0;
    double volume = 0.0;
    double stop_loss = 0.0;
    double take_profit = 0.0;
    bool filled = false;
  };
  // `money_per_price_lot`: floating profit of one lot over a price move of 1.0.
  void set_ladder_book(bool on, double money_per_price_lot = 100.0);
  // Moves the book's quote (republished in martingale_ai and the account's current bid/ask).
  void set_ladder_quote(double bid, double ask);
  // Fills the `count` unfilled orders of `side` nearest the quote.
  void fill_ladder(const std::string& side, int count);
  // The user closes the book's filled position `ticket` by hand in the terminal.
  void close_ladder_position(std::int64_t ticket);
  std::vector<LadderItem> ladder_items() const;
  // Whether the published block carries the hybrid_ keys (on by default).
  void set_ladder_hybrid_keys(bool on);
  // The user's own positions beside the book (manual trades, one volume each): counted in the
  // account's totals, never in the martingale_ai block. While any are set, the book also publishes
  // total_position_volume and largest_position_volume over them and its filled items.
  void set_user_positions(std::vector<double> volumes);

  std::vector<Json> commands() const;
  std::size_t command_count() const;
  std::optional<Json> last_command() const;
  std::vector<Json> acks() const;

  // ---- time ----
  // Runs `action` on the service thread once the fake clock reaches `epoch_seconds`. The action
  // may call the service's methods but must not settle() or drive the bridge (it runs inside a pass).
  void at(double epoch_seconds, std::function<void(FakeBridgeService&)> action);
  // Blocks until the service has made one full pass that began after this call (runs one pass inline
  // when the service is not started).
  void settle();
  // The pause function for BridgeOptions::sleep: advances the clock by the pause, then settles.
  std::function<void(std::chrono::duration<double>)> sleeper();
  FakeClock& clock() { return clock_; }
  double now() const;

 private:
  struct PendingAck {
    double due = 0.0;
    Json ack;
  };
  struct Scheduled {
    double due = 0.0;
    std::function<void(FakeBridgeService&)> action;
  };

  void run();
  void pass();
  void handle_command_locked(const Json& command);
  void publish_status_locked(double heartbeat_age, double file_age);
  void publish_status_at_locked(std::int64_t timestamp, std::optional<std::int64_t> revision_ns);
  void publish_market_locked(const FakeMarket& market);
  void write_file_locked(const std::filesystem::path& path, const std::string& bytes, double file_age);

  FakeClock& clock_;
  std::string terminal_id_;
  MailboxPaths paths_;

  mutable std::recursive_mutex mutex_;
  AccountBuilder account_;
  double last_heartbeat_ = -1e18;
  bool auto_heartbeat_ = false;
  bool enforce_session_ = true;
  bool enforce_expiry_ = true;
  bool enforce_tick_grid_ = true;
  bool close_all_shuts_down_ = true;
  bool terminal_stopped_ = false;
  bool trader_broker_model_ = false;
  void apply_trader_command_locked(const std::string& name, const Json& command, Json& ack);
  void apply_ladder_command_locked(const std::string& name, const Json& command, Json& ack);
  // The terminal's refusal of a price off the tick grid: (text, retcode), or none.
  std::optional<std::pair<std::string, int>> off_tick_grid_locked(const Json& command) const;
  void publish_ladder_locked();
  bool ladder_book_ = false;
  bool ladder_hybrid_keys_ = true;
  std::vector<double> user_positions_;
  double ladder_money_ = 100.0;
  double ladder_bid_ = 0.0;
  double ladder_ask_ = 0.0;
  std::int64_t ladder_next_ticket_ = 5001;
  std::vector<LadderItem> ladder_;
  Json ladder_last_closed_ = nullptr;
  std::map<std::string, FakeMarket> markets_;
  std::optional<FakeMarket> current_market_;
  double last_market_publish_ = -1e18;
  std::optional<FileStamp> market_request_stamp_;
  std::string requested_symbol_;
  std::vector<std::string> market_requests_;
  std::vector<AckScript> scripts_;
  AckScript default_ack_;
  std::set<std::string> handled_ids_;
  std::vector<Json> commands_;
  std::vector<Json> acks_;
  std::vector<PendingAck> pending_acks_;
  std::vector<Scheduled> scheduled_;
  std::map<std::string, CommandReaction> reactions_;
  std::uint64_t write_counter_ = 0;

  std::mutex loop_mutex_;
  std::condition_variable loop_cv_;
  std::uint64_t passes_ = 0;
  bool wake_ = false;
  bool stopping_ = false;
  bool running_ = false;
  std::thread thread_;
};

// A temporary mailbox with a started FakeBridgeService and an Mt5Bridge on one FakeClock; the
// bridge pauses through the service's sleeper. The account is published before the bridge exists.
struct FakeMt5 {
  explicit FakeMt5(AccountBuilder account = AccountBuilder(), BridgeOptions options = {});
  ~FakeMt5();

  TempDir temp;
  FakeClock clock;
  std::filesystem::path data_dir;  // the terminal's data folder
  std::unique_ptr<FakeBridgeService> service;
  std::unique_ptr<Mt5Bridge> bridge;

  std::string session() const { return service->session(); }
};

}  // namespace brightloom::testing

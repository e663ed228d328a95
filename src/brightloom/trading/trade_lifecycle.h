#pragma once
// The trade lifecycle journal: the one trade an automated engine works on in one trading scope,
// from the AI decision to the broker-confirmed close, kept as a `TradeLifecycleRecord` (schema 2).
// The MT5 trader, its hybrid executor, the martingale side protection and the exchange trader each
// own one journal for their bound scope. The journal records facts and never sends orders.
//
// Files (UTF-8 JSON, indent 2, non-ASCII kept; every write goes to a temporary sibling renamed over
// the target, so a reader never sees half a file):
//   data_root/active_trade_lifecycle.json          the open record, rewritten after every change
//   data_root/pending_lifecycle_observations.json  closed trades still awaiting 5/15-minute moves
//   data_root/deferred_lifecycle_archives.json     closed records whose archive is not written yet
//   log_root/lifecycle/{YYYYMMDD_HHMMSS_ffffff}_{trade_id}.json   one closed record, no samples
//
// A closed record is never lost to a failed write: `close` deletes the active file only once the
// record is on disk in its archive or in the deferred file, which construction and `rebind` reload.
// Recording operations never throw on file errors; they log a warning and trading goes on.
//
// Threads: the journal holds no lock. Its owner serialises every call (one thread at a time);
// journals of different scopes share nothing.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"
#include "brightloom/trading/trade_lifecycle_exit.h"

namespace brightloom {

// One JSON object; the first 47 keys are written by `begin` in a fixed order, the rest appear when
// the operation that sets them first runs.
using TradeLifecycleRecord = Json;

inline constexpr int LIFECYCLE_SCHEMA_VERSION = 2;
inline constexpr std::string_view ACTIVE_LIFECYCLE_FILE = "active_trade_lifecycle.json";
inline constexpr std::string_view PENDING_OBSERVATIONS_FILE = "pending_lifecycle_observations.json";
inline constexpr std::string_view DEFERRED_ARCHIVES_FILE = "deferred_lifecycle_archives.json";
inline constexpr std::string_view LIFECYCLE_ARCHIVE_FOLDER = "lifecycle";
inline constexpr std::string_view SUPERSEDED_CLOSE_REASON = "superseded_by_new_trade";
inline constexpr std::string_view SUPERSEDED_EXCLUSION = "superseded_without_confirmed_close";

// ---- Free functions ----------------------------------------------------------------------------

struct Mt5TimestampOptions {
  Json broker_time{};             // the bridge's simultaneous broker wall-clock stamp
  Json utc_time{};                // ... and UTC stamp
  std::optional<double> now{};    // absent or 0: the clock's time
  const Clock* clock = nullptr; // null: system_clock()
};
// An MT5 broker wall-clock stamp as UTC epoch seconds: corrected by the reference offset when one
// within 14 hours is known, else by a whole-hour lead over now; never later than now, and now for
// stamps that cannot be read, lie before 2000 or still lie in the future.
double normalize_mt5_timestamp(const Json& raw_timestamp, const Mt5TimestampOptions& options = {});

// The first tradable leg of an AI answer: "LONG", "SHORT", "NEUTRAL" or "UNKNOWN".
std::string forecast_direction(const Json& answer);

// ---- Journal -----------------------------------------------------------------------------------

// Writes `bytes` to `temp` and renames it over `target`; throws on failure (leaving the target as
// it was). Tests replace it to fail chosen writes.
using LifecycleWriter =
    std::function<void(const std::filesystem::path& target, std::string_view bytes, const std::filesystem::path& temp)>;
// The default writer: write_file_atomic with `temp`, three rename attempts while the target is busy.
LifecycleWriter default_lifecycle_writer();

struct LifecycleJournalEnvironment {
  const Clock* clock = nullptr;  // wall time for stamps, monotonic time for the archive back-off
  LoggerPtr logger;              // null: application_logger()
  LifecycleWriter writer;        // null: default_lifecycle_writer()
};

// What `begin` records of one decision.
struct TradeDecision {
  std::string venue{};       // "mt5" for the MT5 trader, the client's name on an exchange
  std::string symbol{};
  std::string profile{};     // timeframe profile key: scalp, short, swing, position
  Json ai1{};                // the AI1 answer
  Json ai2{};                // the AI2 answer; null when none was asked for (scalp decisions)
  double decision_price = 0.0;
  std::string planned_side{};  // LONG or SHORT (any case)
  std::string entry_type{};    // MARKET, LIMIT or STOP_MARKET (any case)
  double requested_entry = 0.0;
  double stop_loss = 0.0;
  double take_profit = 0.0;
  Json account_balance{};    // read as a journal number
  Json market_structure{};   // a market-structure map record; null: {}
};

struct FillDetails {
  std::optional<double> filled_at{};  // epoch seconds; absent or 0: now
  Json broker_id{};                   // 0, "0", "" and null mean none
  Json quantity{};                    // read as a journal number
  Json layer_index{};                 // integer or null (add_fill rows)
};

struct CloseDetails {
  Json exit_price{};     // journal numbers
  Json realized_pnl{};
  Json fees{};
  Json slippage{};       // total slippage; null: the entry slippage is used
  Json broker{};         // broker close details; stored when not empty
};

class TradeLifecycleJournal {
 public:
  static constexpr std::size_t MAX_SAMPLES = 600;
  static constexpr double SAMPLE_RETENTION_SECONDS = 960.0;
  static constexpr std::size_t MAX_EVENTS = 30;
  static constexpr std::size_t MAX_FILLS = 5;
  static constexpr double ARCHIVE_RETRY_SECONDS = 15.0;

  // Creates data_root and log_root/lifecycle (with parents), loads the open record, the pending
  // observations and the deferred archives. Throws the OSError kind when a folder cannot be made.
  TradeLifecycleJournal(std::filesystem::path data_root, std::filesystem::path log_root,
                        LifecycleJournalEnvironment environment = {});
  TradeLifecycleJournal(const TradeLifecycleJournal&) = delete;
  TradeLifecycleJournal& operator=(const TradeLifecycleJournal&) = delete;

  // The constructor's work for another scope. Queued archives stay and are still written to the
  // paths chosen at their close; the new scope's deferred archives join them.
  void rebind(std::filesystem::path data_root, std::filesystem::path log_root);

  const std::filesystem::path& data_root() const noexcept { return data_root_; }
  const std::filesystem::path& log_root() const noexcept { return log_root_; }
  const std::filesystem::path& active_path() const noexcept { return active_path_; }
  const std::filesystem::path& observations_path() const noexcept { return observations_path_; }
  const std::filesystem::path& deferred_path() const noexcept { return deferred_path_; }
  std::filesystem::path archive_folder() const { return log_root_ / LIFECYCLE_ARCHIVE_FOLDER; }

  // A copy of the open record, or nothing.
  std::optional<TradeLifecycleRecord> active() const;

  // Starts a new record (close state "OPEN", unfilled) and saves it; returns a copy. An open record
  // is first archived as superseded (its close state kept, excluded from learning).
  TradeLifecycleRecord begin(const TradeDecision& decision);

  // Records a command about to be sent; returns the event id, or "" without an open record. For
  // "close" the close state becomes "REQUESTED" with the request's `reason`.
  std::string bridge_request(std::string_view action, const Json& request = Json::object());
  // Records an acknowledgement (`request_id`: the id bridge_request gave, "" for none). A "close"
  // acknowledged with `success` true moves the close state to "ACKNOWLEDGED"; a refused one is
  // recorded but changes no state.
  void bridge_ack(std::string_view action, const Json& ack = nullptr, std::string_view request_id = {});
  void ai4_action_observed(const Json& result);
  void submitted(const Json& result = nullptr);

  // The first fill: fill time, side, price, quantity and broker position id, entry slippage, and a
  // first sample.
  void filled(std::string_view side, double fill_price, const FillDetails& details = {});
  // A further layer's fill (the first fill when none is recorded): with a positive quantity the
  // price is re-averaged, samples emptied and excursions reset; a fill row is added in every case.
  void add_fill(std::string_view side, double fill_price, const FillDetails& details = {});

  // One price observation of the open, filled trade (timestamp: epoch seconds, absent: now). A
  // price that is not finite and above 0 is no quote and is not recorded.
  void sample(double price, std::optional<double> timestamp = std::nullopt);
  bool needs_observation() const noexcept { return !pending_observations_.empty(); }
  void profit_lock_applied(double stop_price, double progress_pct);
  // Corrects a fill time written from a broker wall-clock stamp (an hour-like difference, or a
  // stored time in the future); true when it did.
  bool reconcile_fill_timestamp(double timestamp);
  void exit_signal_observed(const Json& signal);

  // The owner's periodic call: writes queued archives, samples the open trade when `sample_active`,
  // and completes the 5- and 15-minute movements of closed trades (not from a price that is no quote).
  void observe_price(double price, std::optional<double> timestamp = std::nullopt, bool sample_active = true);

  // Samples the open, filled trade at (current price, now) and decides (see trade_lifecycle_exit.h).
  std::optional<AdaptiveExitSignal> adaptive_exit_signal(const AdaptiveExitInputs& inputs);

  // Confirms the close: archives the record (without samples), queues its movement observation
  // when it was filled and one is missing, and ends it. Returns the closed record, or nothing
  // without an open record.
  std::optional<TradeLifecycleRecord> close(std::string_view reason, const CloseDetails& details = {});

  // The newest `limit` learning-eligible archived records, oldest first.
  std::vector<TradeLifecycleRecord> recent(std::size_t limit = 20) const;
  // The records of recent(limit) closed (else decided) on trading day `day` ("YYYY-MM-DD").
  std::vector<TradeLifecycleRecord> for_trading_day(std::string_view day, std::size_t limit = 200) const;

  // The archive files that history retention must leave in place: the newest `newest` of the
  // archive folder, in the order recent() reads them (newest first), then every archive that a
  // pending movement observation still names.
  std::vector<std::filesystem::path> retained_archives(std::size_t newest = 200) const;

 private:
  struct QueuedArchive {
    std::filesystem::path path;           // the archive file
    TradeLifecycleRecord record;
    std::filesystem::path deferred_file;  // the deferred file that holds it, when any
  };

  double now_epoch() const;
  // The archive folder's .json files, newest first (modification time, then name).
  std::vector<std::filesystem::path> archive_files_newest_first() const;
  void bind(std::filesystem::path data_root, std::filesystem::path log_root);
  void load_deferred(const std::filesystem::path& file);
  void save_active();
  void save_observations();
  // Rewrites every deferred file that names a queued entry or lost one; false when one failed.
  bool save_deferred(const std::vector<std::filesystem::path>& files);
  // Writes the queue; `force` ignores the back-off.
  void write_queue(bool force = false);
  bool queued(const std::filesystem::path& archive) const;
  bool archived_elsewhere(const std::string& trade_id) const;
  // Archives `record` (already closed) at `now`; false when it is on no disk at all.
  bool archive_closed(TradeLifecycleRecord& record, double now);
  void finish_record(TradeLifecycleRecord& record, std::string_view reason, const CloseDetails& details,
                     double now, bool confirmed);
  void append_event(const char* list, Json payload);
  void remove_file(const std::filesystem::path& path, std::string_view warning);

  const Clock& clock_;
  LoggerPtr logger_;
  LifecycleWriter writer_;

  std::filesystem::path data_root_;
  std::filesystem::path log_root_;
  std::filesystem::path active_path_;
  std::filesystem::path observations_path_;
  std::filesystem::path deferred_path_;
  std::optional<TradeLifecycleRecord> active_;
  std::vector<Json> pending_observations_;  // {trade_id, path}

  // Created once per journal; survives rebind.
  std::vector<QueuedArchive> queue_;
  Clock::SteadyTime retry_after_{};
};

}  // namespace brightloom

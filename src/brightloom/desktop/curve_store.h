#pragma once
// The account curve: one CSV file of balance and equity samples for one mode, symbol and account.
//
// `CurveStore` appends samples from MT5 account snapshots and exchange balances, reloads the file
// when its modification time or size changed, selects trading-day ranges, thins points for drawing,
// computes the range P&L and the widest balance/equity gap, clears the file behind a backup and
// compacts it. The file format here is the only account-curve format of the system.
//
// Threads: appends, reloads, `clear` and `compact` run on one thread (the window's). The loaded
// points are an immutable list replaced as a whole, so other threads may call `points`,
// `selected`, `display_points` and the figures at any time and see the old or the new list.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/trading_clock.h"
#include "brightloom/runtime/account_state.h"

namespace brightloom {

inline constexpr std::string_view CURVE_HEADER =
    "time,login,server,currency,balance,equity,change_source,attribution_status,source_detail";
inline constexpr std::string_view CURVE_DEFAULT_SOURCE = "account_snapshot";
inline constexpr std::string_view CURVE_DEFAULT_STATUS = "unattributed";
inline constexpr std::string_view CURVE_MT5_DETAIL = "需要MT5成交/余额流水回执归因";
inline constexpr std::string_view CURVE_EXCHANGE_DETAIL = "需要交易所成交/资金流水回执归因";

struct CurvePoint {
  Moment time;  // whole seconds
  double balance = 0.0;
  double equity = 0.0;
  std::string change_source{CURVE_DEFAULT_SOURCE};
  std::string attribution_status{CURVE_DEFAULT_STATUS};
  std::string source_detail;
  std::string login;
  std::string server;
  std::string currency;

  double gap() const;
  bool operator==(const CurvePoint&) const = default;
};

using CurvePoints = std::vector<CurvePoint>;

// "server|login" trimmed and case-folded, or empty when both parts are empty. With an empty server,
// a login holding "|" is split at its first bar into server and login.
std::string canonical_curve_identity(std::string_view login, std::string_view server);

// "%Y.%m.%d %H:%M:%S" in Beijing time, and its strict reading (nullopt on any other text).
std::string curve_time_text(Moment time);
std::optional<Moment> parse_curve_time(std::string_view text);

// The points kept for drawing `points` within `limit`: groups of ceil(n / limit) consecutive
// points from the oldest, the widest-gap point of each (the earliest among equals), then the newest
// point when it is not already last. Lists within the limit come back whole.
CurvePoints thin_curve_points(const CurvePoints& points, std::size_t limit);

class CurveStore {
 public:
  // `account_identity` is "server|login" or empty for no filter; `max_display_points` is raised to
  // at least 100. Nothing is read until the first `refresh`.
  CurveStore(std::int64_t max_display_points, std::filesystem::path path, bool demo_mode = false,
             std::string_view account_identity = {}, const Clock& clock = system_clock());

  const std::filesystem::path& path() const { return path_; }
  bool demo_mode() const { return demo_mode_; }
  const std::string& account_identity() const { return account_identity_; }
  std::size_t max_display_points() const { return max_display_points_; }

  // The samples of the last reload, in file order; never null.
  std::shared_ptr<const CurvePoints> points() const;

  // One MT5 sample; true when a row was written. No snapshot, offline, a balance or equity not above
  // 0, another account, or a plain sample within 8 s of the newest loaded point writes nothing.
  // Creating the folder may throw; a failed write answers false.
  bool append_account(const std::optional<AccountState>& snapshot,
                      std::string_view change_source = CURVE_DEFAULT_SOURCE,
                      std::string_view attribution_status = CURVE_DEFAULT_STATUS,
                      std::string_view source_detail = CURVE_MT5_DETAIL);
  // One exchange sample: login = `identity`, server "exchange".
  bool append_values(double balance, double equity, std::string_view identity = {},
                     std::string_view currency = "USDT",
                     std::string_view change_source = CURVE_DEFAULT_SOURCE,
                     std::string_view attribution_status = CURVE_DEFAULT_STATUS,
                     std::string_view source_detail = CURVE_EXCHANGE_DETAIL);

  // Reloads when the file changed; true when it was read. A missing or unreadable file keeps the
  // old points; bad rows are skipped. The range name is not used.
  bool refresh(std::string_view range_name = "all");

  // Range names: "day", "week", "date:YYYY-MM-DD"; anything else means all points.
  CurvePoints selected(std::string_view range_name) const;
  CurvePoints display_points(std::string_view range_name) const;
  double max_gap(std::string_view range_name) const;
  double range_pnl(std::string_view range_name) const;
  double day_pnl() const { return range_pnl("day"); }

  // Copies the file (with its times) into `backup_folder` as "curve_YYYYmmdd_HHMMSS.csv", leaves the
  // header alone in the file and answers the backup; nullopt without a file. Errors propagate.
  std::optional<std::filesystem::path> clear(const std::filesystem::path& backup_folder);

  // Rewrites the file with at most about `max_points` loaded points, keeping those of the last
  // `retention_days` days; true when rewritten. Does nothing within `max_points`.
  bool compact(std::int64_t max_points, std::int64_t retention_days);

 private:
  struct Signature {
    std::int64_t mtime_ns = 0;
    std::uintmax_t size = 0;
    bool operator==(const Signature&) const = default;
  };

  bool append_row(double balance, double equity, std::string_view login, std::string_view server,
                  std::string_view currency, std::string_view change_source,
                  std::string_view attribution_status, std::string_view source_detail);
  bool held_back(Moment now, std::string_view change_source, std::string_view attribution_status) const;
  bool migrate_legacy_header();
  // The points of a range in `loaded`, which the caller keeps alive.
  std::vector<const CurvePoint*> range_of(const CurvePoints& loaded, std::string_view range_name) const;
  void publish(CurvePoints points);

  std::filesystem::path path_;
  bool demo_mode_;
  std::string account_identity_;
  std::size_t max_display_points_;
  const Clock& clock_;
  std::optional<Signature> signature_;  // nullopt: read on the next refresh

  mutable std::mutex points_mutex_;
  std::shared_ptr<const CurvePoints> points_;
};

}  // namespace brightloom

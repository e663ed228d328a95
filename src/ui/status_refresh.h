#pragma once
// The main window's status refresh: one pass per interval on the guarded timer chain. A pass
// starts the single-flight "status-snapshot" worker, which takes the routed engine's state copy
// and, where the engine keeps no last snapshot, a display read of its bridge; the result is shown
// when it comes back, so the UI thread never waits on an engine lock or a bridge. The pass also
// starts the background step of the martingale controllers and the hybrid engine (their loop),
// keeps the account curves and starts the end-of-day review on the MT5 martingale path.
//
// Threads: everything here runs on the UI thread but the three workers, which touch no widget:
// they share a small record (busy flags, the worded step errors, the last snapshot) under a lock
// and hand their results back through the window.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QPointer>

#include "brightloom/desktop/curve_selection.h"
#include "brightloom/desktop/eod_review_trigger.h"
#include "brightloom/desktop/status_fields.h"
#include "brightloom/trading/trading_engine.h"

class QLabel;

namespace brightloom::ui {

class App;
class CurveChart;

// What the snapshot worker gathers for one pass.
struct PassData {
  std::string active_mode;
  TradingEngine* engine = nullptr;
  EngineState state;
  std::optional<AccountState> snapshot;
  Json detail;           // the MT5 trader's display status
  Json martingale_plan;  // the hybrid martingale executor's current ladder plan
  bool outside_session = false;
  std::string error;  // a failed gathering: the pass shows it
};

class StatusRefresh {
 public:
  explicit StatusRefresh(App& app);
  ~StatusRefresh();

  // One pass; schedules its successor unless closing.
  void _refresh();
  // The single-flight background step for every engine but the exchange martingale controller.
  void _schedule_controller_refresh();

  // Curve controls.
  void _set_curve_range(const std::string& range);
  void _open_curve_calendar();
  void _toggle_curve();

  CurveSelection& curves() { return *curves_; }
  CurveChart* chart() const;
  const std::string& curve_range() const { return curve_range_; }
  bool curve_visible() const { return curve_visible_; }
  int next_delay_ms() const { return next_delay_ms_; }
  // The worded error of an engine's last failed step (empty once a step returned normally).
  std::string step_error(const TradingEngine* engine) const;
  bool controller_refresh_busy() const;
  bool exchange_martingale_refresh_busy() const;
  EodReviewTrigger& review_trigger() { return *review_; }

  // Shared with the workers.
  struct Shared {
    std::atomic<bool> controller_busy{false};
    std::atomic<bool> exchange_busy{false};
    std::atomic<bool> snapshot_busy{false};
    mutable std::mutex mutex;
    std::map<const TradingEngine*, std::string> step_errors;
  };

 private:
  void start_snapshot_worker();
  void show(const PassData& data);
  void render(const PassData& data);
  void apply(const display::StatusTable& table);
  void apply_expected(const display::ExpectedPanel& panel);
  void set_status_line(const std::string& text);
  void draw();
  void set_figures(const std::shared_ptr<CurveStore>& store, const std::string& currency);
  void show_mt5_curve(const std::string& mode, const std::optional<AccountState>& snapshot);
  void mt5_martingale_upkeep(const PassData& data);
  void trader_curve(const PassData& data);
  void hybrid_curve(const PassData& data);
  void exchange_trader_curve(const PassData& data);
  void two_step_curve(const PassData& data);
  void start_step(std::atomic<bool>& busy, const char* name, const char* area, const char* log_text);

  App& app_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::unique_ptr<CurveSelection> curves_;
  std::shared_ptr<EodReviewTrigger> review_;
  std::string curve_range_ = "day";
  bool curve_visible_ = true;
  double last_curve_refresh_ = 0.0;
  double last_compaction_ = 0.0;
  std::shared_ptr<CurveStore> hybrid_store_;
  std::string hybrid_identity_;
  std::chrono::steady_clock::time_point hybrid_refresh_at_{};
  std::string hybrid_refresh_file_;
  bool fast_pace_ = false;
  bool last_failed_ = false;
  std::string last_mode_;
  int next_delay_ms_ = 1000;
};

}  // namespace brightloom::ui

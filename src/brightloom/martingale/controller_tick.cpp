// The refresh tick of the martingale controller: one step of its state machine, under the lock.

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/martingale/controller.h"
#include "brightloom/runtime/maintenance.h"

namespace brightloom::martingale {
namespace fs = std::filesystem;

RuntimeState Controller::refresh() {
  // Whatever thread runs the pass sends under the controller's stop; a thread that carries an
  // engine's stop already (the hybrid or exchange engine's cycle) keeps it.
  std::optional<ScopedRequestStop> scope;
  if (!current_request_stop()) scope.emplace(stop_source_);
  {
    Section section(*this);
    // After the stop only a safe exit that was already running moves on; nothing else is sent.
    const bool stopped = stop_requested();
    state_.mt5_open = _mt5_running();
    state_.account = bridge_->read_state();
    if (state_.account.online) _activate_scope(state_.account);
    AccountState snapshot = state_.account;
    if (!state_.mt5_open) snapshot.online = false;
    const double now = now_seconds();
    const bool in_session = _in_trading_session();
    const bool weekend = _weekend_locked();

    if (now - _last_maintenance >= 3600.0) {
      _last_maintenance = now;
      const double days = static_cast<double>(config_.get(keys::analysis_retention_days));
      const double megabytes = static_cast<double>(config_.get(keys::analysis_max_total_mb));
      for (const fs::path& folder : {ai_->ai1_log_dir(), ai_->ai2_log_dir(), ai_->ai4_log_dir(),
                                     ai_->log_root() / "intraday_focus", daily_reviewer_->folders().review_dir})
        prune_files(folder, days, megabytes, logger_, *clock_);
    }

    bool exit_active = state_.exit_active();
    if (exit_active && !state_.mt5_open && !stopped) {
      state_.message = "退出未确认：MT5已关闭，无法确认服务器仓位；正在重新打开MT5恢复桥接并继续退出";
      try {
        open_mt5();
      } catch (const OSError& error) {
        logger_->error("Could not reopen MT5 during committed exit: {}", error.what());
      }
    }

    if (state_.observation_until && clock_->now() >= state_.observation_until->utc) {
      state_.observation_until.reset();
      if (state_.mode == MODE_OBSERVING) {
        state_.mode = std::string(state_.smart_enabled ? MODE_ANALYZING : MODE_IDLE);
        state_.next_analysis_at = 0.0;
        state_.message = "高浮亏退出观察期结束，等待下一次AI综合判断";
      }
    }

    if (loose::lower(loose::trim(config_.get(keys::martingale_venue))) == "exchange" &&
        loose::truthy(loose::member(_martingale_status(snapshot), "foreign_positions"))) {
      // The lock voids running work, so the next enable starts a fresh analysis.
      switch_smart_off_locked();
      state_.mode = std::string(MODE_SAFETY_LOCK);
      state_.next_analysis_at = now + 60.0;
      state_.message = "检测到交易所品种出现超出Quillmarsh策略所有权的仓位，已停止自动操作；请人工核对后清空或重新启动独立账户";
      _save_runtime_state();
      return state_;
    }

    if (snapshot.online) _check_submission_safety_lock();
    // While locked, readiness and session steps leave the mode alone and nothing new starts.
    const bool safety_locked = _submission_safety_locked();
    const bool live = live_ai_pending();
    const bool ready = !live || (state_.mt5_open && snapshot.online);
    // A safe exit waiting for the bridge keeps its mode (its own step reopens the terminal).
    if (!stopped && state_.smart_enabled && live && !ready && !safety_locked && !exit_active) {
      if (!state_.mt5_open) {
        try {
          open_mt5();
        } catch (const OSError&) {
        }
      }
      state_.mode = std::string(MODE_BRIDGE_WAIT);
      state_.next_analysis_at = now + 2.0;
      state_.message = "AI挂单模式正在打开MT5并等待桥接和经纪商实时价格；就绪后自动分析";
    }

    // The lock blocks placing, never protecting: the monitor's cancels, closes, stops and reviews
    // keep running for the stored plan, while refills and continuation adds wait for the lock.
    if (!stopped && execution_mode() == "ai_pending" && snapshot.online && state_.smart_enabled)
      _monitor_ai_martingale(snapshot, in_session);
    if (safety_locked && state_.smart_enabled && !state_.exit_active() && state_.mode != MODE_SAFETY_LOCK) {
      // A ladder that ended under the lock leaves it to the flat check of the next tick.
      state_.mode = std::string(MODE_SAFETY_LOCK);
      state_.next_analysis_at = 0.0;
    }
    exit_active = state_.exit_active();

    const bool analysis_only = config_.get(keys::analysis_only);
    auto line_may_fire = [&] {
      const bool fixed_wait = state_.mode == MODE_WAITING_EXIT && !state_.adaptive_closing;
      return !stopped && state_.smart_enabled && !analysis_only && state_.mt5_open && snapshot.online &&
             (!state_.exit_active() || fixed_wait);
    };
    const double drawdown_line = std::fabs(config_.get(keys::high_drawdown_safe_exit));
    // A ladder answers for its own positions: the user's trades beside it never start, hold or
    // repeat its exit, by either line.
    if (line_may_fire() && exit_floating_profit(snapshot) <= -drawdown_line) {
      state_.high_drawdown_exit_active = true;
      request_safe_exit(fmt::format("浮亏达到高风险观察线 -{:g} {}", drawdown_line, currency_of(snapshot)), true);
      exit_active = true;
    }
    const double volume_line = config_.get(keys::max_single_position_volume_safe_exit);
    const double largest_volume = volume_line > 0.0 ? exit_position_volume(snapshot) : 0.0;
    if (line_may_fire() && volume_line > 0.0 && largest_volume >= volume_line) {
      state_.high_drawdown_exit_active = true;
      request_safe_exit(fmt::format("最大单笔持仓达到安全观察线 {:g} 手（配置 {:g} 手）", largest_volume, volume_line),
                        true);
      exit_active = true;
    }
    exit_active = exit_active || state_.exit_active();

    if (state_.smart_enabled && !in_session && !exit_active && !_submission_safety_locked()) {
      state_.mode = std::string(weekend ? MODE_WEEKEND_LOCK : MODE_OUT_OF_SESSION);
      state_.next_analysis_at = epoch_seconds(_next_session_start());
      if (state_.mt5_open) {
        state_.message = "交易时段外：保留现有仓位和挂单，不执行新交易";
      } else {
        state_.message = weekend ? "周末过滤持续到周一北京时间06:00；结束后按每日交易时段自动分析"
                                 : "当前不在每日交易时段，到达开始时间后自动分析";
      }
    }

    if (state_.smart_enabled && in_session &&
        (state_.mode == MODE_WEEKEND_LOCK || state_.mode == MODE_OUT_OF_SESSION)) {
      state_.mode = std::string(MODE_ANALYZING);
      state_.next_analysis_at = 0.0;
      state_.message = "北京时间08:00交易时段开始，立即启动两个AI分析";
    }

    if (!stopped && !is_hybrid() && state_.smart_enabled && in_session && ready && !exit_active &&
        !_submission_safety_locked() &&
        now >= state_.next_analysis_at && !state_.analysis_busy) {
      state_.analysis_busy = true;
      const std::int64_t epoch = state_.analysis_epoch;
      start_worker("", [this, epoch] { _run_analysis_cycle(epoch); });
    }

    if (!stopped && state_.smart_enabled && !analysis_only && !state_.analysis_busy && execution_mode() != "ai_pending" &&
        state_.trading_until && clock_->now() >= state_.trading_until->utc) {
      request_safe_exit("AI 授权运行时间已到");
    }

    // After the stop a running exit stays as saved: it resumes at the next start.
    if (!stop_requested()) _progress_safe_exit();
    _save_runtime_state_if_changed();
  }
  return state();
}

}  // namespace brightloom::martingale

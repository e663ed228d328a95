// The MT5 forms of the venue hooks: starting, detecting and shutting the terminal, and the
// trading-session tests.

#include <cmath>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/martingale/controller.h"
#include "brightloom/platform/processes.h"
#include "brightloom/runtime/scope.h"

namespace brightloom::martingale {
namespace fs = std::filesystem;

namespace {
// Yields null when the controller's bridge is not the MT5 kind, so callers test the pointer before
// asking about the instance lock or a close reservation.
Mt5Bridge* mt5_of(MartingaleBridge* bridge) {
  auto* venue = dynamic_cast<Mt5MartingaleBridge*>(bridge);
  return venue ? &venue->mt5() : nullptr;
}

// Links and dots are resolved so that two spellings of one folder compare equal. The path may be
// partly missing; if the lookup fails, only the text of the path is normalised.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}
}  // namespace

void Controller::open_mt5() {
  // refresh() calls this while it already holds a Section, so the same thread must be able to
  // enter it again.
  Section section(*this);
  // The observation pause keeps the terminal closed in every execution mode but ai_pending.
  if (execution_mode() != "ai_pending" && state_.observation_until && clock_->now() < state_.observation_until->utc) {
    // Characters 11 to 18 of the ISO text are the clock time: "2024-05-06T14:30:00+08:00" gives
    // "14:30:00".
    const std::string end = state_.observation_until->iso_text().substr(11, 8);
    state_.mode = std::string(MODE_OBSERVING);
    state_.message = "高浮亏退出后观察中，MT5保持关闭至 " + end;
    return;
  }
  if (_mt5_running()) return;
  const fs::path executable = config_.get(keys::mt5_executable);
  const fs::path folder = executable.parent_path();
  std::vector<std::string> arguments;
  // A terminal whose data folder is its own folder keeps its data beside the executable.
  if (resolved(config_.get(keys::mt5_data_dir)) == resolved(folder)) arguments.push_back("/portable");
  if (options_.terminal_launcher.empty()) {
    platform::start_detached(executable, arguments);
  } else {
    // The launcher's own words come first, then the executable, then its arguments, because the
    // launcher is the program that really starts.
    platform::ProcessLaunch launch;
    launch.argv = options_.terminal_launcher;
    launch.argv.push_back(executable.string());
    launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
    launch.working_directory = folder;
    platform::launch_detached(launch);
  }
  logger_->info("MT5 start requested");
  state_.message = "正在打开 MT5";
}

// Any one of three signs is enough: a fresh online state, a held instance lock or a live process.
// True therefore does not mean the bridge is online, and refresh() tests that separately.
bool Controller::_mt5_running() {
  if (bridge_->read_fresh_state().online) return true;
  if (Mt5Bridge* mt5 = mt5_of(bridge_); mt5 && mt5->instance_lock_state() == InstanceLockState::kHeld) return true;
  // Under Wine the service's lock is invisible to us; the terminal's process is not.
  return !platform::find_processes(config_.get(keys::mt5_executable)).empty();
}

void Controller::_stop_mt5(bool) {
  const AccountState fresh = bridge_->read_fresh_state();
  // An offline reading cannot prove the account is flat, so the close is sent only on a fresh
  // online state with no positions and no orders.
  if (!fresh.online || fresh.positions != 0 || fresh.orders != 0) return;
  if (Mt5Bridge* mt5 = mt5_of(bridge_); mt5 && mt5->close_reservation_active()) return;
  if (!bridge_->supports(BridgeCapability::kSendCloseAll)) return;
  try {
    throw_if_stopping();
    // The session comes from the same reading that showed the account flat.
    bridge_->send_close_all(false, fresh.bridge_session);
  } catch (const OSError& error) {
    logger_->warn("Bound MT5 close deferred: {}", error.what());
  }
}

// Repeats the close request about every quarter second until the terminal is gone or the time is
// up. With a timeout of zero the loop is skipped and only the last attempt below remains.
bool Controller::_wait_mt5_closed(double timeout_seconds) {
  const double start = now_seconds();
  const double deadline = start + timeout_seconds;
  const double force_at = start + std::min(2.0, std::max(1.0, std::floor(timeout_seconds / 2.0)));
  // Bounded by count as well, so a clock that never moves cannot hold the tick forever.
  const int passes = static_cast<int>(std::ceil(timeout_seconds / 0.25)) + 1;
  for (int pass = 0; pass < passes && now_seconds() < deadline; ++pass) {
    if (!_mt5_running()) return true;
    _stop_mt5(now_seconds() >= force_at);
    sleep_for(0.25);
  }
  // One last request and half a second of grace follow the deadline before the result is final.
  if (_mt5_running()) {
    _stop_mt5(true);
    sleep_for(0.5);
    return !_mt5_running();
  }
  return true;
}

BeijingTime Controller::_beijing_now() const { return to_beijing(clock_->now()); }

bool Controller::_weekend_locked() {
  if (!config_.get(keys::time_constraints_enabled) || !config_.get(keys::weekend_filter_enabled)) return false;
  // Instruments that trade round the clock are exempt from the weekend lock.
  if (loose::truthy(loose::member(instrument_context(trading_symbol()), "is_24x7_candidate"))) return false;
  return traditional_weekend_locked(clock_->now());
}

bool Controller::_in_trading_session() {
  // With time constraints off, neither the weekend nor the daily hours can close the session.
  if (!config_.get(keys::time_constraints_enabled)) return true;
  if (_weekend_locked()) return false;
  return hour_window_open(clock_->now(), config_.get(keys::trading_start_hour_beijing),
                          config_.get(keys::trading_end_hour_beijing));
}

// Does not look at the time constraint switch: refresh() asks for this moment only when out of
// session, which already implies the switch is on.
Moment Controller::_next_session_start() {
  const bool round_the_clock =
      loose::truthy(loose::member(instrument_context(trading_symbol()), "is_24x7_candidate"));
  return next_allowed_session_time(clock_->now(), config_.get(keys::trading_start_hour_beijing),
                                   config_.get(keys::trading_end_hour_beijing),
                                   config_.get(keys::weekend_filter_enabled) && !round_the_clock);
}

}  // namespace brightloom::martingale

#pragma once
// What a quit leaves behind, and the quit's process-wide time limit.
//
// `exit_positions_report` words the positions a quit leaves open, as the engines' views can tell
// them: the MT5 terminal's owned-activity blocks (trader, hybrid trader, two-step, martingale
// ladders, with the broker-side stop-loss where the terminal reports one), the exchange
// trader's cached positions and a live exchange martingale ladder. The window text ends with
// "不会平仓", and claims that protection stays in force only when a listed position's stop was seen
// (the terminal's broker stop, or a stop order in the exchange trader's last read). Pure; any thread.
//
// `arm_exit_deadline` ends the process with status 0 once a quit has run its bound, whatever
// still runs (a stop waiting on an AI answer, a destructor joining a loop thread): the quit has
// written its run state first. Only the program itself arms it, never a test.

#include <chrono>
#include <string>

#include "brightloom/base/logging_setup.h"
#include "brightloom/runtime/account_state.h"
#include "brightloom/trading/trading_engine.h"

namespace brightloom::ui {

struct ExitPositionsReport {
  std::string log_text;     // English, for the application log
  std::string window_text;  // Chinese, for the window's message field
};

// `mt5`: the shared bridge's display snapshot; `exchange_trader`: a copy of the exchange trader's
// state, or null when there is none; `exchange_martingale`: the exchange martingale's last known
// state (no venue is read at exit), or null.
ExitPositionsReport exit_positions_report(const AccountState& mt5, const EngineState* exchange_trader,
                                          const EngineState* exchange_martingale = nullptr);

// Starts a detached thread that, `bound` from now, logs `reason` (when a logger is given),
// flushes the log and ends the process with status 0 at once (no destructors run). Arming again
// adds another deadline; none can be taken back.
void arm_exit_deadline(std::chrono::milliseconds bound, LoggerPtr logger, std::string reason);

}  // namespace brightloom::ui

#pragma once
// The texts and the curve picture the Telegram bot sends: the status or latest analysis of the
// active mode, the account-curve PNG of a range with its caption, and the trader mode's result of
// the day.
//
// Threads: the bot calls these on its polling thread while the window and the engines go on. They
// read engine state copies, a bridge snapshot read on the calling thread, the window's current
// curve store (an immutable point list) and curve files; they take no engine lock and write only
// the picture file.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "brightloom/base/clock.h"
#include "brightloom/desktop/curve_store.h"
#include "brightloom/desktop/mode_router.h"
#include "brightloom/runtime/account_state.h"
#include "brightloom/runtime/config.h"
#include "brightloom/trading/trading_engine.h"

namespace brightloom {

struct TelegramReportSources {
  ModeRouter* router = nullptr;  // required; its root is the data folder
  Config* settings = nullptr;    // required: the shared settings
  // The exchange engines the router may route to, to tell them from the MT5 ones (null: none).
  TradingEngine* exchange_trader = nullptr;
  TradingEngine* exchange_martingale = nullptr;
  // The curve store the window shows now (null answer: none yet).
  std::function<std::shared_ptr<CurveStore>()> active_curve;
  // Where the picture goes; absent: telegram_curve_picture_path().
  std::function<std::filesystem::path()> picture_path;
  const Clock* clock = nullptr;  // null: the system clock
};

class TelegramReports {
 public:
  explicit TelegramReports(TelegramReportSources sources);

  // "analysis": the active mode's analysis text; any other action: its status text.
  std::string _telegram_status(const std::string& action);
  // "curve_day", "curve_week" or "curve_all": the picture's path and its caption. Throws
  // ValueError for another action and RuntimeError when the two-step account is not known yet.
  std::pair<std::filesystem::path, std::string> _telegram_curve(const std::string& action);
  // Today's result of the trader mode, or "-".
  std::string _telegram_trader_today_pnl(const std::optional<AccountState>& snapshot);

 private:
  const Clock& clock() const;
  std::optional<AccountState> read_bridge(TradingEngine& engine) const;

  std::string two_step_text(TradingEngine& engine, bool analysis);
  std::string hybrid_text(TradingEngine& engine, bool analysis);
  std::string exchange_trader_text(TradingEngine& engine, bool analysis);
  std::string mt5_trader_text(TradingEngine& engine, bool analysis);
  std::string martingale_text(TradingEngine& engine, bool analysis);

  TelegramReportSources sources_;
};

}  // namespace brightloom

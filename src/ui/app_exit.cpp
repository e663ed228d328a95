#include "ui/app_exit.h"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/logger.h>

#include "brightloom/base/loose.h"

namespace brightloom::ui {

namespace {

// A missing or unreadable count reads as 0 and a negative one is raised to 0, so callers can test
// for "none" with a plain comparison to 0.
std::int64_t count_of(const Json& block, std::string_view key) {
  return std::max<std::int64_t>(0, loose::integer_or(loose::member(block, key), 0));
}

double number_of(const Json& row, std::string_view key) {
  const double value = loose::finite_or(loose::member(row, key), 0.0);
  return std::isfinite(value) ? value : 0.0;
}

struct Lines {
  std::vector<std::string> log;
  std::vector<std::string> window;
  bool stop_seen = false;  // a listed position's stop was seen (the terminal's, or the exchange's last read)

  void add(std::string log_line, std::string window_line) {
    log.push_back(std::move(log_line));
    window.push_back(std::move(window_line));
  }
};

// The match is exact and upper case, so single_position trims and upper-cases the side first;
// anything else gets the neutral word for a position.
std::string side_cn(const std::string& side) {
  if (side == "LONG") return "多单";
  if (side == "SHORT") return "空单";
  return "持仓";
}

// One position of an owned block that reports its own side, volume and stop (trader, hybrid
// trader, two-step).
void single_position(Lines& out, const Json& block, const char* log_name, const char* window_name) {
  if (!block.is_object() || count_of(block, "positions") == 0) return;
  const std::string side = loose::upper(loose::trim(loose::text(loose::member(block, "side"))));
  const std::string volume = loose::number_text(number_of(block, "volume"));
  const double stop = number_of(block, "stop_loss");
  if (stop > 0.0) {
    out.stop_seen = true;
    out.add(fmt::format("{} {} {} lots, stop-loss {} held at the broker", log_name, side.empty() ? "?" : side, volume,
                        loose::number_text(stop)),
            fmt::format("{}{} {}手，止损 {} 已在券商端", window_name, side_cn(side), volume, loose::number_text(stop)));
  } else {
    out.add(fmt::format("{} {} {} lots WITHOUT a stop-loss", log_name, side.empty() ? "?" : side, volume),
            fmt::format("{}{} {}手，没有止损", window_name, side_cn(side), volume));
  }
}

// The ladders: the terminal reports their counts and volumes, not their stops.
void ladder_side(Lines& out, const Json& block, const char* side, const char* side_name) {
  // The side doubles as the key prefix: "long" reads long_positions and long_volume.
  const std::string prefix(side);
  const std::int64_t positions = count_of(block, prefix + "_positions");
  if (positions == 0) return;
  const std::string volume = loose::number_text(number_of(block, prefix + "_volume"));
  out.add(fmt::format("martingale {} ladder {} position(s) {} lots, stop not reported by the terminal", side,
                      positions, volume),
          fmt::format("马丁{}梯队{}单 {}手，终端未报告止损", side_name, positions, volume));
}

// Gives the price as the order spells it, but only when it parses to a non-zero number: "58000"
// comes back unchanged, while "0", blank and non-numeric text come back empty and count as no
// trigger.
std::string trigger_text(const Json& order, std::string_view key) {
  const std::string value = loose::trim(loose::text(loose::member(order, key)));
  return !value.empty() && loose::number(Json(value)).value_or(0.0) != 0.0 ? value : std::string();
}

// Compares text after trimming and lower-casing, so " TRUE " counts as set, while "1" or a missing
// key does not.
bool flag_set(const Json& order, std::string_view key) {
  return loose::lower(loose::trim(loose::text(loose::member(order, key)))) == "true";
}

// The trigger of an order that closes the position at a loss: an OKX stop-loss trigger, or a
// closing (close-position or reduce-only) stop order. A stop entry or a take-profit trigger is no stop.
std::string protective_stop(const Json& order) {
  if (!order.is_object()) return {};
  // Checked before the type, because this field alone marks a stop-loss and needs neither a
  // closing flag nor a STOP type.
  if (std::string sl = trigger_text(order, "slTriggerPx"); !sl.empty()) return sl;
  const std::string type = loose::upper(loose::text(loose::member(order, "type")));
  // For example, a STOP_MARKET order with reduceOnly "true" and stopPrice "58000" passes this test
  // and the next and yields "58000"; without either closing flag it yields nothing.
  if (type.find("STOP") == std::string::npos || type.find("TAKE_PROFIT") != std::string::npos) return {};
  if (!flag_set(order, "closePosition") && !flag_set(order, "reduceOnly")) return {};
  return trigger_text(order, "stopPrice");
}

void exchange_positions(Lines& out, const EngineState& state) {
  const Json& a = state.attributes;
  const Json& positions = loose::member(a, "cached_positions");
  if (!positions.is_array() || positions.empty()) return;
  std::string symbol = loose::trim(loose::text(loose::member(a, "symbol")));
  if (symbol.empty()) symbol = "?";
  std::string stop;
  for (const Json& order : loose::member(a, "cached_orders")) {
    if (stop.empty()) stop = protective_stop(order);
  }
  const std::size_t count = positions.size();
  if (!stop.empty()) {
    out.stop_seen = true;
    out.add(fmt::format("exchange {} {} position(s), stop order at {} on the exchange", symbol, count, stop),
            fmt::format("交易所 {} {}个持仓，止损单 {} 在交易所", symbol, count, stop));
  } else {
    out.add(fmt::format("exchange {} {} position(s), no stop order seen", symbol, count),
            fmt::format("交易所 {} {}个持仓，未见止损单", symbol, count));
  }
}

// A ladder the exchange martingale leaves live: known from its last state only, so its stops are
// named as last placed, not as read.
void exchange_ladder(Lines& out, const EngineState& state) {
  const Json& bridge = loose::member(state.attributes, "exchange_bridge");
  // The flag decides alone whether a line is written; symbol and venue only fill in its wording,
  // with a fallback for each.
  if (!loose::truthy(loose::member(bridge, "live_ladder"))) return;
  std::string symbol = loose::trim(loose::text(loose::member(bridge, "symbol")));
  if (symbol.empty()) symbol = "?";
  const std::string venue = loose::trim(loose::text(loose::member(bridge, "exchange")));
  out.add(fmt::format("exchange martingale {} ladder left live{}, its stop orders as last placed (not read at exit)",
                      symbol, venue.empty() ? std::string() : " on " + venue),
          fmt::format("交易所马丁 {} 阶梯仍在{}，止损单以最后一次下单为准（退出时未再读取）", symbol,
                      venue.empty() ? std::string("交易所") : venue + "上"));
}

}  // namespace

ExitPositionsReport exit_positions_report(const AccountState& mt5, const EngineState* exchange_trader,
                                          const EngineState* exchange_martingale) {
  Lines lines;
  if (!mt5.online) {
    lines.add("MT5 offline: its positions cannot be confirmed", "MT5未在线，无法确认其持仓");
  } else {
    single_position(lines, mt5.pure_ai, "trader", "交易员");
    single_position(lines, loose::member(mt5.pure_ai, "hybrid"), "hybrid trader", "混合交易员");
    single_position(lines, mt5.two_step, "two-step", "两步");
    ladder_side(lines, mt5.martingale_ai, "long", "多头");
    ladder_side(lines, mt5.martingale_ai, "short", "空头");
    if (mt5.positions == 0 && mt5.orders == 0) {
      lines.add("MT5 account flat", "MT5账户无持仓和挂单");
    } else {
      lines.add(fmt::format("MT5 account {} position(s), {} order(s) in all", mt5.positions, mt5.orders),
                fmt::format("MT5账户共{}个持仓、{}个挂单", mt5.positions, mt5.orders));
    }
  }
  if (exchange_trader != nullptr) exchange_positions(lines, *exchange_trader);
  if (exchange_martingale != nullptr) exchange_ladder(lines, *exchange_martingale);
  ExitPositionsReport report;
  report.log_text = fmt::format("Positions left open at exit: {}", fmt::join(lines.log, "; "));
  // Protection is claimed only where a stop was seen: not for an offline terminal, a flat account
  // or a ladder whose stops were not read.
  report.window_text = fmt::format("退出后保留的持仓：{}。不会平仓{}", fmt::join(lines.window, "；"),
                                   lines.stop_seen ? "，已有保护单继续有效" : "");
  return report;
}

void arm_exit_deadline(std::chrono::milliseconds bound, LoggerPtr logger, std::string reason) {
  try {
    // Captured by value because the detached thread outlives this call and the caller's arguments.
    std::thread([bound, logger, reason] {
      std::this_thread::sleep_for(bound);
      if (logger) {
        logger->warn("{}", reason);
        // Must come before _exit, which runs no destructors or exit handlers, so log lines still
        // buffered would be lost.
        logger->flush();
      }
      ::_exit(0);
    }).detach();
  } catch (const std::system_error& error) {
    // The window's own bound still holds; only what runs after it is unbounded now.
    if (logger) logger->error("Exit deadline not armed: {}", error.what());
  }
}

}  // namespace brightloom::ui

#pragma once
// The deterministic arithmetic of an AI-pending ladder: the spacing policy of a symbol at one
// moment, the LIMIT-price and spacing checks, the smallest acceptable ladder, the broker volume grid,
// the level builder, the ladder shape and pre-fill guards of an AI2 plan, the common stop of a side,
// the effective tick value, loss at the stop and the basket profit targets.
//
// AI2 picks the structural price of every level; these rules decide whether the prices can be sent,
// repair what can be repaired without moving a level toward the quote, and size the levels. Every
// function is pure (no clock, files or bridge), safe from any thread, and refuses by throwing
// LadderRuleError whose text is the user message. Money is always
// price distance / tick size * tick value * volume.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brightloom/base/errors.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"

namespace brightloom::martingale {

// A ladder rule refused its input; the message is the Chinese text shown to the user.
BRIGHTLOOM_ERROR_KIND(LadderRuleError, ValueError);

// One level while a ladder is priced, sized and measured against its budget.
struct PendingLevel {
  std::string side;        // "LONG" or "SHORT"
  double price = 0.0;      // LIMIT entry on the tick grid
  double volume = 0.0;     // broker-legal lots
  double stop_loss = 0.0;  // common stop of the side; 0 = none
  std::string reason;

  bool operator==(const PendingLevel&) const = default;
  // {price, volume, stop_loss, reason}: the form the stored plan keeps.
  Json to_json() const;
};

// ---- Spacing policy ----------------------------------------------------------------------------

inline constexpr std::string_view XAU_ADAPTIVE_INSTRUCTION =
    "黄金层间距由AI根据M1/M5真实回撤、流动性和反应结构决定；规则程序仅按ATR和平均K线长度平滑提高过近下限并限制极端远距。"
    "波动增大时余量逐步增加，不使用固定的1美元或5美元跳变，第一层保留适度报价漂移余量，不得机械等距。";
inline constexpr std::string_view XAU_LEGACY_INSTRUCTION =
    "保持低波动黄金原有路径：相邻层通常约1-5 USD，并以真实M1/M5反转结构为准；波动增加时只允许按结构和ATR平滑放宽，"
    "不机械固定间隔；第一层还必须离当前可成交报价至少first_entry_minimum_distance，给AI思考期间的价格漂移留出余量。";
inline constexpr std::string_view ADAPTIVE_STRUCTURE_INSTRUCTION =
    "按该品种自身M1/M5 ATR、tick、最小挂单距离与真实反转结构选择每一层；不得套用XAU的1-5 USD，也不得机械等距；"
    "第一层必须保留动态报价漂移余量。";

// A symbol's spacing policy at one moment (distances in price units). A default-constructed policy
// is the empty map the submission uses when no policy could be computed: every distance absent.
struct LadderSpacingPolicy {
  std::string kind;  // "xau_legacy", "xau_adaptive_structure", "adaptive_structure"; "" = none
  bool xau_legacy_unchanged = false;
  std::optional<bool> quote_aligned;  // gold kinds only
  double m1_atr = 0.0;
  double m5_atr = 0.0;
  double m1_average_candle_length = 0.0;
  double range_expansion_ratio = 0.0;  // 4 decimals
  bool high_volatility = false;
  double volatility_multiplier = 0.0;  // 1.0..1.5; 0 = absent
  double first_entry_minimum_distance = 0.0;
  double minimum_spacing = 0.0;
  double normal_maximum_spacing = 0.0;
  std::optional<double> hard_maximum_spacing;  // absent for "xau_legacy"
  std::string instruction;

  bool empty() const { return kind.empty(); }
  // The `distance_policy` record; an empty policy gives {}.
  Json to_json() const;
  // Lenient reading of a stored or market `distance_policy`; anything but a map gives an empty policy.
  static LadderSpacingPolicy from_json(const Json& value);
};

// Bar statistics over a series (oldest first; the last bar may still be forming). Bars whose needed
// values are missing are skipped.
double average_true_range(const BarSeries& bars, int period = 14);
double average_candle_length(const BarSeries& bars, int period = 5);
double range_expansion_ratio(const BarSeries& m1);

// Gold: the symbol upper-cased with only letters and digits starts with "XAU" or contains "GOLD".
bool is_gold_symbol(std::string_view symbol);

// The policy from the M1 and M5 bars and the quote of `market`. Refuses other symbols with
// "品种层距规则缺少有效tick或最小挂单距离" when the tick is not above 0 or the distance is negative.
LadderSpacingPolicy adaptive_spacing_policy(std::string_view symbol, const BrokerMarketSnapshot& market,
                                            double tick_size, double minimum_limit_distance);

// ---- Level checks ------------------------------------------------------------------------------

// A LONG limit at or below bid - distance, a SHORT at or above ask + distance.
void validate_limit_price(std::string_view side, double price, double bid, double ask, double minimum_distance);
// validate_limit_price with the policy's first_entry_minimum_distance.
void validate_first_entry_buffer(std::string_view side, double price, double bid, double ask,
                                 const LadderSpacingPolicy& policy);

// Moves levels after the first outward until adjacent gaps reach `minimum_spacing`, on the tick grid.
// Returns the prices and whether a level had to move (plain grid rounding does not count).
std::pair<std::vector<double>, bool> normalize_ladder_spacing(std::string_view side, const std::vector<double>& prices,
                                                              double tick_size, double minimum_spacing);

// Cuts the ladder after the first gap wider than the policy's hard maximum. Returns the kept prices
// and, when something was cut, the "ladder_spacing_trimmed" feedback row (without `time`).
std::pair<std::vector<double>, std::optional<Json>> trim_excessive_spacing(std::string_view side,
                                                                           const std::vector<double>& prices,
                                                                           const LadderSpacingPolicy& policy,
                                                                           std::int64_t minimum_levels);

// Every gap within the policy's noise floor and hard maximum (skipped for the legacy gold policy).
void validate_adaptive_spacing(std::string_view symbol, const std::vector<double>& prices,
                               const LadderSpacingPolicy& policy);

inline constexpr std::string_view EQUAL_GRID_MESSAGE =
    "AI挂单层级形成等距网格，未体现各自的短线结构；本轮不下单并重新分析";
// Refuses an evenly spaced grid of 3 or more levels with EQUAL_GRID_MESSAGE.
void validate_structure_spacing(const std::vector<double>& prices, double tick_size);

// The smallest acceptable ladder for a per-side cap of 1..100: half of it rounded up.
std::int64_t minimum_pending_levels(std::int64_t levels_per_side);

// The broker-legal volume: anchored at the minimum, truncated to the step, at least the minimum.
double normalize_volume(double volume, double minimum, double step, double maximum);

// Sized levels: level i gets start * multiplier^i on the volume grid, the common stop and reason i
// (default "AI计划层级").
std::vector<PendingLevel> build_levels(std::string_view side, const std::vector<double>& prices, double start_volume,
                                       double multiplier, double volume_min, double volume_step, double volume_max,
                                       double stop_loss = 0.0, const std::vector<std::string>& reasons = {});

// ---- Ladder shape and pre-fill guards ----------------------------------------------------------

// The AI2 orders by side, in the order AI2 gave them (orders are copied whole).
struct GroupedLadder {
  std::vector<Json> long_orders;
  std::vector<Json> short_orders;

  std::vector<Json>& orders(std::string_view side) { return side == "SHORT" ? short_orders : long_orders; }
  const std::vector<Json>& orders(std::string_view side) const {
    return side == "SHORT" ? short_orders : long_orders;
  }
  std::size_t sides_with_levels() const { return (long_orders.empty() ? 0 : 1) + (short_orders.empty() ? 0 : 1); }
  // {"LONG": [...], "SHORT": [...]}.
  Json to_json() const;
};

// Checks and groups the AI2 orders. `minimum_levels` is a number for both sides or a map
// "LONG"/"SHORT" to number (a missing side counts 1).
GroupedLadder group_exact_pending_orders(const Json& orders, std::string_view direction_mode,
                                         std::int64_t levels_per_side, bool partial_allowed = false,
                                         const Json& minimum_levels = 1);

struct PrefillGuards {
  std::int64_t expiry_minutes = 0;
  double cancel_if_below = 0.0;
  double cancel_if_above = 0.0;
  std::string expected_path;
};
// The plan's lifetime, invalidation lines around the live quote and expected path.
PrefillGuards validate_prefill_plan(const Json& plan, double bid, double ask, const Json& minimum_expiry_minutes = 1);

// ---- Stops -------------------------------------------------------------------------------------

// floor(x / tick) * tick and ceil(x / tick) * tick, written with the tick's decimals (a value within a
// millionth of a tick of a grid line counts as on it).
double floor_to_tick(double value, double tick_size);
double ceil_to_tick(double value, double tick_size);
// The nearest multiple of the tick (ties to even), written with the tick's decimals.
double round_to_tick(double value, double tick_size);

double remote_stop_distance(std::string_view symbol, double minimum_limit_distance, double configured_buffer,
                            double tick_size);
double stop_noise_distance(const LadderSpacingPolicy& policy, double configured_distance, double tick_size);

// The common stop of a new side: the farthest price minus (LONG) or plus (SHORT) the noise distance,
// kept the noise distance beyond the side's invalidation line when that is above 0. The result may
// be 0 or below; the caller decides whether that refuses the side.
struct CommonStop {
  double stop = 0.0;
  double noise = 0.0;
};
CommonStop ladder_common_stop(std::string_view side, const std::vector<double>& prices, std::string_view symbol,
                              double minimum_limit_distance, double configured_buffer, double tick_size,
                              const LadderSpacingPolicy& policy, double invalidation_line);

// A nearer stop anchored on agreeing M1 and M5 pivots beyond the ladder, or `current_stop`.
double hybrid_nearer_structural_stop(std::string_view side, const std::vector<double>& prices, double current_stop,
                                     const BrokerMarketSnapshot& market, double tick_size, double minimum_distance,
                                     double bid, double ask, double invalidation_line = 0.0);

// ---- Money -------------------------------------------------------------------------------------

// The broker's tick value, or tick size * contract size when the broker's is missing or more than a
// factor 20 away from it.
double effective_tick_value(double tick_size, double broker_tick_value, double contract_size = 0.0);

struct PositionRow {
  std::string side;
  double price = 0.0;
  double volume = 0.0;
};
// The price at which the side's rows together earn `target_profit`, rounded to the tick's decimals.
double target_price_for_profit(std::string_view side, const std::vector<PositionRow>& rows, double target_profit,
                               double current_price, double tick_size, double tick_value);
// Element k-1: the target of the first k levels.
std::vector<double> target_prices_by_filled_count(std::string_view side, const std::vector<PendingLevel>& levels,
                                                  double target_profit, double current_price, double tick_size,
                                                  double tick_value);

// The loss of every level at its stop.
double theoretical_stop_loss(const std::vector<PendingLevel>& levels, double tick_size, double tick_value);

// The hybrid total stop anchored to level one: the stop at which level one loses `loss_amount`
// (never nearer than the broker distance), and the levels that keep the broker distance to it.
std::pair<std::vector<PendingLevel>, double> first_level_stop_and_trim(std::string_view side,
                                                                       const std::vector<PendingLevel>& levels,
                                                                       double loss_amount, double tick_size,
                                                                       double tick_value,
                                                                       double minimum_distance = 0.0);

// The stop of a filled basket that loses `loss_amount`, never nearer the quote than allowed.
double shared_stop_price_for_active_loss(std::string_view side, double weighted_open_price, double volume,
                                         double loss_amount, double tick_size, double tick_value, double bid = 0.0,
                                         double ask = 0.0, double minimum_distance = 0.0);

}  // namespace brightloom::martingale

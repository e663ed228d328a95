#pragma once
// The trader engine's builders of AI inputs: the market context of one broker snapshot and the
// per-role cuts of it, the bars handed to the order-flow feed and the compaction of its answer, and
// the compaction of AI3 feedback, of the AI1 answer for AI2 and of logged records for reviews.
// Every list and every text is bounded (texts by code point), so one verbose answer or a long
// history cannot crowd the newest evidence out of a request. Also here: adopting the broker's
// suffixed gold symbol into the settings.
//
// A timeframe profile is the engine's profile record, read by its `key` ("scalp", "short",
// "swing", "position"; a bare text is taken as the key; anything else counts as "short" unless a
// builder says otherwise), `minimum_decision_timeframe` and `decision_floor_instruction`.
//
// The builders are pure (only _context reads a clock, for the feature snapshot) and never fail
// on malformed records, except where stated; any thread may call them. They are the engine's own
// helpers, hence `detail`.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "brightloom/base/clock.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/market_snapshot.h"
#include "brightloom/runtime/config.h"

namespace brightloom::pure_ai {

// {source "MT5 Broker", symbol, bid, ask, latest_bar_age_seconds, timeframes {m1..d1: the last
// 240/180/160/120/90/45 bars}, market_evolution, regime_outlook, micro_regime,
// consolidated_key_zones, timeframe_features}, keys in this order.
using TraderMarketContext = Json;

// The fixed rule handed to AI2 with the AI1 thesis card.
inline constexpr std::string_view AI1_THESIS_CARD_USAGE_RULE =
    "AI1 thesis card only. Preserve or explicitly invalidate it using fresh broker-price evidence; do not treat it "
    "as an order.";

namespace detail {

// The context of `snapshot` (bars as the bridge client gives them, UTC times). `bid` and `ask` fall
// back to the last M1 close when absent or zero; the feature snapshot (summarize_market, with any
// external Delta the snapshot carries) gives the evidence keys, its timeframe features without
// `recent_bars`. Throws KeyError when the snapshot has no `symbol`, or when a quote is missing and
// there are no M1 bars; the ValueError of summarize_market for a bar without numeric prices.
TraderMarketContext _context(const BrokerMarketSnapshot& snapshot, const Clock& clock = system_clock());

// Every key of `context` but `timeframes`, then `timeframes` cut to the profile's AI1 windows
// (scalp 100/60/32/12/6/3, short 120/90/60/30/12/6, swing 50/90/120/90/45/18, position
// 25/45/90/120/90/36 for m1..d1).
Json _forecast_context(const Json& context, const Json& profile = Json());
// The same with the AI2 windows (scalp 75/45/24/10/6/3, short 60/52/30/15/8/4, swing
// 25/45/60/45/24/9, position 15/24/45/60/45/18); m1 at most 12 bars when the profile's
// minimum decision timeframe is M5; then `focus_instruction`.
Json _decision_context(const Json& context, const Json& profile = Json());
// _decision_context without a profile, every bar list then cut to its last 20 bars.
Json _review_market(const Json& context);

// A snapshot holding only the bar lists the order-flow feed needs, cut to the profile's windows
// (scalp m1 100, m5 60, m15 32; short 100/90/60 and h1 15; swing m5 90, m15 120, h1 75, h4 30;
// position m15 90, h1 120, h4 75, d1 30; absent or unknown m1 80, m5 72, m15 48, h1 12). Series are
// copied only as far as the cut.
BrokerMarketSnapshot _market_for_delta(const BrokerMarketSnapshot& snapshot, const Json& profile = Json());
// The order flow with each kept frame reduced to {requested_mt5_bars, aligned_bars, bars} of its
// last bars (scalp m1 72, m5 36, m15 20; short 65/52/30 and h1 10; swing m5 45, m15 60, h1 40,
// h4 18; position m15 45, h1 60, h4 36, d1 18; absent or unknown: no frames). A value that is not a
// record, or whose `available` is false, is returned unchanged.
Json _compact_delta(const Json& flow, const Json& profile = Json());

// The AI3 feedback keys that the rolling review holds, values unchanged; null for a non-record.
Json _compact_feedback(const Json& review);
// The text form of `value` (empty for null), trimmed, cut to max(1, limit) characters.
std::string _brief_ai_text(const Json& value, std::int64_t limit = 520);
// The AI1 thesis card for AI2: bounded texts (260, long texts 620), structured records cut to 14
// entries, evidence lists to 6 items, and the usage rule. A non-record gives an empty record.
Json _compact_ai1_for_execution(const Json& ai1);
// One logged role or order record reduced for reviews: time, event, kind and review type, the
// decision keys of `output` (texts cut to 1200), the plan keys of `plan` (texts cut to 900), the
// acknowledgement summary of `ack` and the quote of the input's market. A non-record gives {}.
Json _compact_review_record(const Json& record);

// Adopts the broker's gold symbol: `symbol` must start with "XAUUSD" (any case), else RuntimeError
// "无法自动识别经纪商黄金品种" and nothing changes. Sets `trading_symbol` of `config` first, then
// writes it into `root`/config.json through update_config_file (every other key kept; serialised
// with other writers of the file); a failure there raises RuntimeError
// "已识别经纪商品种 {symbol}，但无法保存到设置：{error}" and the record keeps the new symbol.
// Logs the adoption on `logger` (null: application_logger()).
void _adopt_broker_symbol(Config& config, const std::filesystem::path& root, std::string_view symbol,
                          const LoggerPtr& logger = nullptr);

}  // namespace detail
}  // namespace brightloom::pure_ai

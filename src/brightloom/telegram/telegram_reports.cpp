/*
 * Turns the state of the engine the router controls into the bot's text replies and its curve
 * picture. A status request reads the active mode and picks one text builder for it; the builder
 * takes a copy of the engine state, adds a bridge snapshot or curve figures where its mode uses
 * them, and joins the lines. Values come out of loosely typed JSON, so the readers fall back to a
 * zero, a dash or a waiting text and the reply still goes out. The picture path throws instead
 * when it has no account or store to draw from.
 */
#include "brightloom/telegram/telegram_reports.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "brightloom/base/errors.h"
#include "brightloom/base/loose.h"
#include "brightloom/bridge/bridge_protocol.h"
#include "brightloom/desktop/display_text.h"
#include "brightloom/exchange/exchange_display.h"
#include "brightloom/hybrid/hybrid_mode.h"
#include "brightloom/runtime/config_keys.h"
#include "brightloom/runtime/scope.h"
#include "brightloom/telegram/png_chart.h"
#include "brightloom/telegram/telegram_bot_wire.h"

namespace brightloom {
namespace {

// Indent 2 with non-ASCII kept; NaN and the infinities as their own words.
constexpr loose::DumpStyle kReportJson{2, ",", ": ", false, false, loose::NonFinite::kLiterals};

std::string json_text(const Json& value) { return loose::dump(value, kReportJson); }

// Rounds to two decimals, so 12.346 gives "12.35". A NaN would come out as the word "nan", which
// is why the exchange balance is tested for being finite before it gets here.
std::string money(double value) { return fmt::format("{:.2f}", value); }

std::string on_off(bool on) { return on ? "开启" : "关闭"; }

// Null, a string and an array count as empty just as {} does, so an output of the wrong shape gets
// the waiting text too.
bool empty_output(const Json& value) { return !value.is_object() || value.empty(); }

// The placeholder is itself an object, so a section without output still prints as JSON under its
// heading.
Json output_or(const Json& value, std::string_view status) {
  if (empty_output(value)) return Json{{"状态", status}};
  return value;
}

// Returns a reference, either to the argument or to a static empty object. Pass something that
// outlives the use, such as a member of a local state copy; a reference bound to a temporary would
// dangle.
const Json& object_or_empty(const Json& value) {
  static const Json empty = Json::object();
  return value.is_object() ? value : empty;
}

// A value that does not read as an integer counts as 0, and a negative one is raised to 0, so -3
// never reaches a position count.
std::int64_t count_in(const Json& view, std::string_view key) {
  const auto value = loose::integer(loose::member(view, key));
  return value ? std::max<std::int64_t>(*value, 0) : 0;
}

double number_in(const Json& view, std::string_view key) { return loose::finite_or(loose::member(view, key), 0.0); }

// `at` is in epoch seconds. With a target of 1000, a clock at 940 leaves 60 seconds and one at
// 1200 leaves 0; a missing time becomes 0, which is long past and also leaves 0.
std::string seconds_until(const Json& at, const Clock& clock) {
  const double target = loose::finite_or(at, 0.0);
  return display::duration_text(std::max(0.0, target - epoch_seconds(clock.now())));
}

std::string forecast_of(const Json& ai1) { return display::day_forecast_text(ai1).text; }

// Puts a newline between lines and none after the last, so an empty entry makes a blank line:
// {"a", "", "b"} gives "a", a blank line, then "b".
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// A code without a label is shown as it is, so a new regime or execution stays visible in the
// reply.
std::string label_of(const std::map<std::string, std::string, std::less<>>& labels, const std::string& code) {
  auto found = labels.find(code);
  return found == labels.end() ? code : found->second;
}

// Keys are upper-case and the lookup is exact, so callers upper-case the code first.
const std::map<std::string, std::string, std::less<>>& regime_labels() {
  static const std::map<std::string, std::string, std::less<>> labels{{"TREND", "趋势"},
                                                                     {"RANGE", "震荡"},
                                                                     {"TRANSITION", "转换观察"},
                                                                     {"EXTREME_RISK", "极端风险"},
                                                                     {"DIRECTIONAL_RISK", "单边风险观察"}};
  return labels;
}

const std::map<std::string, std::string, std::less<>>& execution_labels() {
  static const std::map<std::string, std::string, std::less<>> labels{{"TRADER", "交易员策略"},
                                                                     {"MARTINGALE_SINGLE", "单边马丁"},
                                                                     {"MARTINGALE_TWO_WAY", "双边马丁"},
                                                                     {"WAIT", "等待观察"}};
  return labels;
}

// The trader mode's AI blocks: the role upper-cased and its output, one block per entry.
void append_ai_blocks(std::vector<std::string>& lines, const Json& last_ai) {
  // Anything but an object adds no lines, and the reply then ends after the caller's heading.
  if (!last_ai.is_object()) return;
  bool first = true;
  for (auto it = last_ai.begin(); it != last_ai.end(); ++it) {
    // The blank line goes before each block except the first, because the caller has already added
    // its own after the heading.
    if (!first) lines.emplace_back();
    first = false;
    lines.push_back(loose::upper(it.key()));
    lines.push_back(json_text(it.value()));
  }
}

// Both places that open an MT5 curve file hand this string to CurveStore. Change its form for both
// at once, or the same account would be presented under two identities.
std::string curve_identity(const AccountState& account) { return account.server + "|" + account.login; }

// Blanks alone count as missing, and both parts are required, since curve_identity would otherwise
// name only half an account.
bool has_identity(const AccountState& account) {
  return !loose::trim(account.login).empty() && !loose::trim(account.server).empty();
}

}  // namespace

// Keeps raw pointers: the router, settings, engines and clock must outlive this object.
TelegramReports::TelegramReports(TelegramReportSources sources) : sources_(std::move(sources)) {
  // Only these two are refused when null, because later code dereferences them without a check.
  // The other sources are optional and are tested where they are used.
  if (!sources_.router || !sources_.settings) throw ValueError("Telegram报告缺少路由或设置");
}

const Clock& TelegramReports::clock() const { return sources_.clock ? *sources_.clock : system_clock(); }

// An engine without an MT5 bridge and a bridge that fails to read both give nullopt, so the
// builders show either one as not online.
std::optional<AccountState> TelegramReports::read_bridge(TradingEngine& engine) const {
  auto* attached = capability<Mt5Attached>(engine);
  if (!attached) return std::nullopt;
  // A failed read must not cost the whole reply: the engine's own state is still worth sending.
  try {
    return attached->mt5_bridge().read_state();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---- Status and analysis ---------------------------------------------------------------------------

std::string TelegramReports::_telegram_status(const std::string& action) {
  const bool analysis = action == "analysis";
  ModeRouter& router = *sources_.router;
  const std::string mode = router.active_mode();
  TradingEngine& engine = router.controller();
  if (mode == MODE_TWO_STEP) return two_step_text(engine, analysis);
  if (mode == MODE_HYBRID) return hybrid_text(engine, analysis);
  // Both trader engines run under this one mode, so the engine's address tells them apart. A null
  // exchange_trader matches no engine and leads to the MT5 text.
  if (mode == MODE_PURE_AI) {
    if (&engine == sources_.exchange_trader) return exchange_trader_text(engine, analysis);
    return mt5_trader_text(engine, analysis);
  }
  // Also the fallback for a mode that none of the tests above recognises.
  return martingale_text(engine, analysis);
}

std::string TelegramReports::two_step_text(TradingEngine& engine, bool analysis) {
  // This copy must live until the text is joined: the references that loose::member gives below
  // point into it.
  const EngineState state = engine.engine_state();
  if (analysis) {
    // Returns before the bridge is read, so the analysis does not depend on the terminal. A
    // missing plan prints as an empty object, not as the waiting text.
    return join({"当前模式：2step", "", "最新Qorv分析", json_text(output_or(loose::member(state.record, "last_ai"), "尚无分析")),
                 "", "计划", json_text(object_or_empty(loose::member(state.record, "last_plan")))});
  }
  const std::optional<AccountState> account = read_bridge(engine);
  // The view is used even when the snapshot says offline, so counts and profit can stand beside an
  // offline bridge. Without a snapshot they are zero.
  const Json view = account ? object_or_empty(account->two_step) : Json::object();
  std::vector<std::string> lines{
      "模式：2step",
      "智能交易：" + on_off(state.enabled),
      std::string("桥接：") + (account && account->online ? "在线" : "离线"),
      fmt::format("持仓/挂单：{} / {}", count_in(view, "positions"), count_in(view, "orders")),
      "浮盈亏：" + money(number_in(view, "floating_profit")) + " " + (account ? account->currency : std::string()),
      "手数：" + loose::general_text(sources_.settings->get(keys::two_step_fixed_volume)),
  };
  const Json& intent = loose::member(state.attributes, "entry_intent");
  if (intent.is_object()) {
    // An expiry that is missing or past gives a negative difference, which is raised to 0 below.
    // The cast then drops the fraction, so 12.9 shows as 12.
    const double left = loose::finite_or(loose::member(intent, "expires_at"), 0.0) - epoch_seconds(clock().now());
    lines.push_back(fmt::format("触发等待：{} @ {}，剩余{}秒", loose::text(loose::member(intent, "choice")),
                                money(number_in(intent, "trigger")),
                                static_cast<std::int64_t>(std::max(0.0, left))));
  }
  lines.push_back("下次分析：约" + seconds_until(loose::member(state.record, "next_analysis_at"), clock()));
  lines.push_back("状态：" + state.mode);
  lines.push_back("原因：" + state.message);
  return join(lines);
}

std::string TelegramReports::hybrid_text(TradingEngine& engine, bool analysis) {
  const EngineState state = engine.engine_state();
  const Json& result = object_or_empty(loose::member(state.record, "last_result"));
  // Role 2 looks for "ai2" in the last result, then for "last_ai2" in the attributes, and ends
  // with an empty object. An empty object in the result still wins over the older attribute, so
  // the analysis then shows the waiting text.
  auto output = [&](int role) -> Json {
    const std::string key = "ai" + std::to_string(role);
    const Json& in_result = loose::member(result, key);
    if (in_result.is_object()) return in_result;
    return object_or_empty(loose::member(state.attributes, "last_" + key));
  };
  if (analysis) {
    return join({"当前模式：混合模式", "", "AI1 市场研判", json_text(output_or(output(1), "尚无本轮输出")), "",
                 "AI2 执行计划", json_text(output_or(output(2), "尚无本轮输出")), "", "确定性执行护栏（不调用模型AI3）",
                 json_text(output_or(output(3), "尚无本轮输出")), "", "AI4 生命周期管理",
                 json_text(output_or(output(4), "尚无本轮输出"))});
  }
  std::optional<AccountState> account = read_bridge(engine);
  // Sums three groups: martingale long, martingale short and the trader part. With 2 long, 1 short
  // and 1 trader position the reply shows 4. Without a snapshot both totals stay 0.
  std::int64_t positions = 0;
  std::int64_t orders = 0;
  if (account) {
    const Json& martingale = account->martingale_ai;
    const Json& trader = loose::member(account->pure_ai, "hybrid");
    positions = count_in(martingale, "hybrid_long_positions") + count_in(martingale, "hybrid_short_positions") +
                count_in(trader, "positions");
    orders = count_in(martingale, "hybrid_long_orders") + count_in(martingale, "hybrid_short_orders") +
             count_in(trader, "orders");
  }
  const bool online = account && account->online;
  const Json& runtime = loose::member(state.record, "runtime");
  const std::string runtime_regime = loose::upper_text(loose::member(runtime, "regime"));
  // A copy, not a reference, because it is replaced by a freshly built value when the result holds
  // no display object.
  Json display = loose::member(result, "display");
  if (!display.is_object()) {
    const Json& classifier = loose::member(result, "classifier");
    display = hybrid_display_state(output(1), classifier.is_object() ? classifier : Json::object(), runtime_regime)
                  .to_json();
  }
  // The first non-empty regime wins: display, then result, then runtime, then TRANSITION. A
  // display regime of "trend" is upper-cased to "TREND" and so finds its label. The execution
  // below follows the same pattern and ends with WAIT.
  std::string regime = loose::upper_text(loose::member(display, "regime"));
  if (regime.empty()) regime = loose::upper_text(loose::member(result, "regime"));
  if (regime.empty()) regime = runtime_regime;
  if (regime.empty()) regime = "TRANSITION";
  std::string execution = loose::upper_text(loose::member(result, "execution"));
  if (execution.empty()) execution = loose::upper_text(loose::member(runtime, "execution"));
  if (execution.empty()) execution = "WAIT";
  // A missing confidence becomes a dash, which keeps it apart from a real 0.
  const Json& confidence = loose::member(display, "confidence");
  const std::string confidence_text = confidence.is_null() ? "-" : loose::text(confidence);
  const Json ai1 = output(1);
  // Floating profit is taken only from an online snapshot and is 0.00 otherwise, whereas the
  // position and order counts come from whatever snapshot was read.
  return join({
      "模式：混合模式",
      "智能交易：" + on_off(state.enabled),
      std::string("桥接：") + (online ? "在线" : "状态暂时不可确认"),
      fmt::format("持仓/挂单：{} / {}", positions, orders),
      "浮盈亏：" + money(online ? account->floating_profit : 0.0) + " " + (account ? account->currency : std::string()),
      "行情状态：" + label_of(regime_labels(), regime) + " / 信心 " + confidence_text + "%",
      "当前执行：" + label_of(execution_labels(), execution),
      "今日剩余走势：" + (ai1.empty() ? std::string("等待首次分析") : forecast_of(ai1)),
      "下次分析：约" + seconds_until(loose::member(state.record, "next_analysis_at"), clock()),
      "状态：" + state.mode,
      "原因：" + state.message,
  });
}

// Reads no bridge: account, balance, positions and orders come from the values cached in the
// engine's attributes, so they are as old as that cache.
std::string TelegramReports::exchange_trader_text(TradingEngine& engine, bool analysis) {
  const EngineState state = engine.engine_state();
  const Json& a = state.attributes;
  const std::string account_id = loose::text(loose::member(a, "account_id"));
  const std::string symbol = loose::text(loose::member(a, "symbol"));
  if (analysis) {
    std::vector<std::string> lines{"当前模式：交易员模式 · 交易所", "账户：" + account_id, "品种：" + symbol, ""};
    append_ai_blocks(lines, loose::member(state.record, "last_ai"));
    return join(lines);
  }
  const Json& balance = loose::member(a, "cached_balance");
  // The balance's own currency comes first, then the settlement currency, then a dash. Trimming
  // before each test makes a blank string fall through to the next choice.
  std::string currency = loose::trim(loose::text(loose::member(balance, "currency")));
  if (currency.empty()) currency = loose::trim(loose::text(loose::member(a, "settlement_currency")));
  if (currency.empty()) currency = "-";
  currency = loose::upper(currency);
  const auto amount = loose::number(loose::member(balance, "balance"));
  // An unreadable balance shows a dash, since 0.00 would look like an empty account.
  const std::string balance_text = amount && std::isfinite(*amount) ? money(*amount) : "-";
  std::vector<Json> positions;
  std::vector<Json> orders;
  for (const Json& row : loose::member(a, "cached_positions")) positions.push_back(row);
  for (const Json& row : loose::member(a, "cached_orders")) orders.push_back(row);
  const std::optional<Decimal> unrealized = position_unrealized(positions);
  // Without a total the line says the result is still to be confirmed, which keeps it distinct
  // from a true zero.
  const std::string result =
      unrealized ? money(decimal::to_double(*unrealized)) + " " + currency : std::string("待确认");
  const bool connected = loose::truthy(loose::member(a, "connected"));
  const Json& last_ai = loose::member(state.record, "last_ai");
  // The day's result is asked for without a snapshot because its exchange branch finds the curve
  // through the engine. Should the router have moved to an MT5 engine by then, the missing
  // snapshot gives "-".
  return join({
      "模式：交易员模式 · 交易所",
      "账户：" + account_id,
      "品种：" + symbol,
      "结算币种：" + currency,
      "智能交易：" + on_off(state.enabled),
      std::string("API：") + (connected ? "在线" : "未配置"),
      fmt::format("持仓/挂单：{} / {}", positions.size(), orders.size()),
      "Balance：" + balance_text + " " + currency,
      "浮盈亏：" + result,
      "今日盈亏：" + _telegram_trader_today_pnl(std::nullopt),
      "今日剩余走势：" + forecast_of(loose::member(last_ai, "ai1")),
      "下次动作：" + seconds_until(loose::member(state.record, "next_analysis_at"), clock()),
      "状态：" + state.mode,
      "原因：" + state.message,
  });
}

std::string TelegramReports::mt5_trader_text(TradingEngine& engine, bool analysis) {
  const EngineState state = engine.engine_state();
  if (analysis) {
    std::vector<std::string> lines{"当前模式：交易员模式", ""};
    append_ai_blocks(lines, loose::member(state.record, "last_ai"));
    return join(lines);
  }
  const std::optional<AccountState> account = read_bridge(engine);
  const Json view = account ? object_or_empty(account->pure_ai) : Json::object();
  Json detail = Json::object();
  // If the engine cannot describe itself, the empty detail leads to the waiting branch below with
  // a countdown of 0, and the rest of the reply stands.
  try {
    detail = engine.display_status(account);
  } catch (const std::exception&) {
    detail = Json::object();
  }
  // Only null moves on to the next source, so a remaining time of 0 is kept: with
  // remaining_seconds 0 and next_seconds 300 the text shows 0, not 300.
  Json remaining = loose::member(detail, "remaining_seconds");
  if (remaining.is_null()) remaining = loose::member(detail, "next_seconds");
  if (remaining.is_null()) remaining = 0;
  const std::string left = display::duration_text(remaining);
  auto text = [&](std::string_view key) { return loose::text(loose::member(detail, key)); };
  auto price = [&](std::string_view key) { return display::price_text(loose::member(detail, key)); };
  std::vector<std::string> lines{
      "模式：交易员模式",
      "智能交易：" + on_off(state.enabled),
      std::string("桥接：") + (account && account->online ? "在线" : "离线"),
      fmt::format("交易员模式持仓/挂单：{} / {}", count_in(view, "positions"), count_in(view, "orders")),
      "浮盈亏：" + money(number_in(view, "floating_profit")) + " " + (account ? account->currency : std::string()),
      "今日盈亏：" + _telegram_trader_today_pnl(account),
      "今日剩余走势：" + forecast_of(loose::member(loose::member(state.record, "last_ai"), "ai1")),
  };
  // The kind decides what the one countdown means: time until the order is cancelled, the longest
  // time the position may still be held, or time until the next action.
  const std::string kind = text("kind");
  if (kind == "pending") {
    lines.push_back("挂单：" + text("side") + " " + text("entry_type") + " @ " + text("entry_price"));
    lines.push_back("止损/止盈：" + price("stop_loss") + " / " + price("take_profit"));
    lines.push_back("剩余撤单时间：" + left);
  } else if (kind == "position") {
    lines.push_back("持仓：" + text("side") + " @ " + text("entry_price") + "，现价" + text("current_price"));
    lines.push_back("止损/止盈：" + price("stop_loss") + " / " + price("take_profit"));
    lines.push_back("剩余最长持仓：" + left);
  } else {
    lines.push_back("当前：等待/空仓");
    lines.push_back("下次动作约：" + left);
  }
  lines.push_back("状态：" + state.mode);
  lines.push_back("原因：" + state.message);
  return join(lines);
}

// Unlike the other MT5 texts this one does not read the bridge; the account comes from the
// engine's own record.
std::string TelegramReports::martingale_text(TradingEngine& engine, bool analysis) {
  const EngineState state = engine.engine_state();
  const Json& ai = loose::member(state.attributes, "ai");
  const Json& last_ai1 = loose::member(ai, "last_ai1");
  if (analysis) {
    // The probability is already in percent and is not scaled: 62.4 shows as 62%. A missing or
    // non-finite value shows as 0%.
    const auto probability = loose::number(loose::member(state.record, "large_trend_probability"));
    return join({
        "说明：OHLCV、ATR、枢轴和量能比由本地计算；真假突破、真假回调、量价有效性、显著区反应和情景概率由DeepSeek AI1综合研判。",
        "",
        "AI1（DeepSeek）市场研判",
        json_text(output_or(last_ai1, "尚无AI1分析")),
        "",
        "AI2（DeepSeek）控制决策",
        json_text(output_or(loose::member(ai, "last_ai2"), "尚无AI2判断")),
        "",
        "总控状态",
        fmt::format("30分钟大单边概率：{:.0f}%", probability && std::isfinite(*probability) ? *probability : 0.0),
        "连续上升次数：" + loose::text(loose::member(state.record, "large_trend_rising_count")),
    });
  }
  const std::optional<AccountState> account = account_state_copy(loose::member(state.record, "account"));
  const std::string currency = account ? account->currency : std::string();
  // The exchange martingale names its exchange, not a terminal it does not have.
  const Json& exchange = loose::member(state.attributes, "exchange_bridge");
  const bool on_exchange = exchange.is_object();
  // The same flag drives both venue lines: open or closed for the terminal, connected or not for
  // an exchange.
  const bool open = loose::truthy(loose::member(state.record, "mt5_open"));
  std::string venue_line = std::string("MT5：") + (open ? "已打开" : "已关闭");
  if (on_exchange) {
    const std::string name = loose::upper(loose::text(loose::member(exchange, "exchange")));
    venue_line = "交易所：" + (name.empty() ? std::string() : name + " ") + (open ? "已连接" : "未连接");
  }
  std::vector<std::string> lines{"智能交易：" + on_off(state.enabled), venue_line};
  // The floating profit line appears only for an online account; offline it is left out, so no old
  // figure is shown as current.
  if (account && account->online) {
    lines.push_back(on_exchange ? "交易所API：在线" : "桥接：在线");
    lines.push_back("浮盈亏：" + money(account->floating_profit) + " " + currency);
  } else {
    lines.push_back(on_exchange ? "交易所API：离线" : "桥接：离线");
  }
  // Holding the shared pointer keeps this store alive to the end of the reply, even if the window
  // switches to another one meanwhile. Both an absent callback and a null answer mean no store.
  const std::shared_ptr<CurveStore> store = sources_.active_curve ? sources_.active_curve() : nullptr;
  const std::shared_ptr<const CurvePoints> points = store ? store->points() : nullptr;
  if (points && !points->empty()) {
    lines.push_back("Balance：" + money(points->back().balance) + " " + currency);
  } else {
    lines.push_back("Balance：无曲线记录");
  }
  // Without a store this and the next figure read 0.00, unlike the balance line, which says there
  // is no curve record.
  lines.push_back("今日已实现：" + money(store ? store->day_pnl() : 0.0) + " " + currency);
  lines.push_back("曲线最大差值：" + money(store ? store->max_gap("day") : 0.0) + " " + currency);
  lines.push_back("今日剩余走势：" + forecast_of(last_ai1));
  lines.push_back("状态：" + state.mode);
  lines.push_back("消息：" + state.message);
  return join(lines);
}

// ---- The trader mode's result of the day -----------------------------------------------------------

std::string TelegramReports::_telegram_trader_today_pnl(const std::optional<AccountState>& snapshot) {
  // Every obstacle ends in "-", exceptions included, so a curve that cannot be read costs one line
  // of the status and not the whole reply.
  try {
    const Config& settings = *sources_.settings;
    if (settings.get(keys::demo_curve_enabled)) return "-";
    ModeRouter& router = *sources_.router;
    TradingEngine& engine = router.controller();
    std::filesystem::path file;
    std::string identity;
    std::string currency;
    // The exchange branch gets its file from the engine and ignores the snapshot; the other branch
    // needs the snapshot to find the account's file.
    if (router.active_mode() == MODE_PURE_AI && &engine == sources_.exchange_trader) {
      const EngineState state = engine.engine_state();
      if (loose::trim(loose::text(loose::member(state.attributes, "account_id"))).empty()) return "-";
      currency = loose::upper(loose::trim(loose::text(loose::member(state.attributes, "settlement_currency"))));
      // The default must be set before curve_path is called, because the currency is an argument
      // of the path.
      if (currency.empty()) currency = "USDT";
      auto* source = capability<CurveSource>(engine);
      if (!source) return "-";
      file = source->curve_path(currency);
    } else {
      if (!snapshot || !has_identity(*snapshot)) return "-";
      currency = snapshot->currency;
      // The path depends on the symbol set now and on the account, so changing the symbol setting
      // makes the result come from another scope.
      file = ScopePaths(router.root(), "pure_mt5", settings.get(keys::trading_symbol), mt5_account_key(*snapshot))
                 .curve_path();
      identity = curve_identity(*snapshot);
    }
    // A store local to this call: refreshing it leaves the window's store alone.
    CurveStore store(settings.get(keys::curve_max_display_points), file, false, identity, clock());
    store.refresh("day");
    const CurvePoints day = store.selected("day");
    // A day without points gives a dash, as 0.00 would claim a flat day.
    if (day.empty()) return "-";
    // The account's currency wins; if it is blank, the last point of the day supplies one.
    if (currency.empty()) currency = day.back().currency;
    if (currency.empty()) currency = "-";
    return money(store.day_pnl()) + " " + currency;
  } catch (const std::exception&) {
    return "-";
  }
}

// ---- The curve picture -----------------------------------------------------------------------------

std::pair<std::filesystem::path, std::string> TelegramReports::_telegram_curve(const std::string& action) {
  static const std::map<std::string, std::string, std::less<>> ranges{
      {"curve_day", "day"}, {"curve_week", "week"}, {"curve_all", "all"}};
  // Checked before any account or file is touched, so an unknown action has no side effects.
  auto found = ranges.find(action);
  if (found == ranges.end()) throw ValueError("未知曲线范围：" + action);
  const std::string& range = found->second;
  ModeRouter& router = *sources_.router;
  std::shared_ptr<CurveStore> store;
  // The two-step mode draws from its own curve file, while every other mode draws the curve the
  // window shows now.
  if (router.active_mode() == MODE_TWO_STEP) {
    const std::optional<AccountState> account = read_bridge(router.controller());
    // Only login and server matter here, so an offline snapshot that still carries both is enough.
    // This throws where the day's result returns "-", because there is no picture to send without
    // an account.
    if (!account || !has_identity(*account)) throw RuntimeError("2step账户身份尚未同步，无法读取独立曲线");
    const Config& settings = *sources_.settings;
    const auto file =
        ScopePaths(router.root(), "two_step", settings.get(keys::trading_symbol), mt5_account_key(*account))
            .curve_path();
    store = std::make_shared<CurveStore>(settings.get(keys::curve_max_display_points), file, false,
                                         curve_identity(*account), clock());
    // The store was just created and must load the requested range before its points are drawn.
    // The window's store in the other branch is used as it stands.
    store->refresh(range);
  } else {
    store = sources_.active_curve ? sources_.active_curve() : nullptr;
    if (!store) throw RuntimeError("账户曲线尚未加载");
  }
  std::vector<ChartPoint> points;
  for (const CurvePoint& point : store->display_points(range)) points.push_back({point.time, point.balance, point.equity});
  const std::filesystem::path output = sources_.picture_path ? sources_.picture_path() : telegram_curve_picture_path();
  // The picture is written before the path is returned, so the caller receives a path whose file
  // has already been rendered; a failure here throws and no caption goes out.
  render_curve_png(points, output);
  // The count comes from the selected points, while the picture uses display_points, so the two
  // need not be equal.
  const std::string caption = fmt::format("Balance蓝线 / Equity红线\n最大差值：{}\n数据点：{}", money(store->max_gap(range)),
                                          store->selected(range).size());
  return {output, caption};
}

}  // namespace brightloom

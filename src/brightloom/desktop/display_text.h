#pragma once
// The window's display vocabulary: Chinese labels of engine mode codes, duration and next-action
// texts, the day-forecast line with its colour, and the visible-text fallback. Shared by the status
// refresh, the expected-decision panel, the AI cards and the Telegram texts. Pure functions; any
// thread.

#include <functional>
#include <string>
#include <string_view>

#include "brightloom/base/clock.h"
#include "brightloom/base/loose.h"

namespace brightloom::display {

// A text with the colour ("#rrggbb") its label takes.
struct ColouredText {
  std::string text;
  std::string colour;
  bool operator==(const ColouredText&) const = default;
};

inline constexpr std::string_view VISIBLE_TEXT_FALLBACK = "AI已完成分析，当前等待最新行情确认";

inline constexpr std::string_view MODE_FALLBACK = "其他运行状态";
inline constexpr std::string_view ROUTE_STATE_FALLBACK = "其他路由状态";
inline constexpr std::string_view ROUTE_PREFERENCE_FALLBACK = "其他执行路径";

// The label of an engine mode code. An unlisted code shows MODE_FALLBACK; the code itself goes
// only to the application log (once per code). An empty code gives an empty text.
std::string mode_cn(std::string_view code);
// The labels of the hybrid router's strategy state and preferred execution, with the same
// fallback rule (ROUTE_STATE_FALLBACK, ROUTE_PREFERENCE_FALLBACK).
std::string route_state_cn(std::string_view code);
std::string route_preference_cn(std::string_view code);
// Whole seconds (not below 0; unreadable counts 0): "1小时2分", "3分20秒", "45秒".
std::string duration_text(const Json& seconds);
std::string duration_text(double seconds);
// The local clock time of an epoch moment as HH:MM:SS.
std::string local_clock_text(double epoch_seconds);
// "等待触发" for no time (0 or unreadable); else the duration left (not below 0), `after`, "（",
// the local clock time and "）". Retry states pass "后系统重试" as `after`.
std::string next_action_text(const Json& epoch_seconds, const Clock& clock = system_clock(),
                             std::string_view after = "后");
inline constexpr std::string_view UNSET_PRICE = "未设置";
// A price the window shows (a stop, a target, an entry): a finite number above 0, or a text that
// reads as one, is shown as `shown`, or as its own text when `shown` is empty; anything else
// (absent, null, 0, negative, a boolean, not a number) is "未设置", never a price of 0 or a blank.
std::string price_text(const Json& value, std::string_view shown = {});
// The trimmed text of `value`; the fallback when empty, "暂无最新AI输出" when that is empty too.
std::string visible_cn_text(const Json& value, std::string_view fallback = VISIBLE_TEXT_FALLBACK);
// The window's display translation: (role, value, fallback) -> the text to show now.
using DisplayTranslate = std::function<std::string(std::string_view role, const Json& value, std::string_view fallback)>;
// Installs the translation the window owns (empty: none, the visible text is shown). Any thread.
void set_display_translate(DisplayTranslate translate);
// The text shown for an AI explanation: the installed translation's answer, else the visible text
// itself. `role` names the translation slot ("forecast", "AI1:card", ...).
std::string display_text_with_translation(const Json& value, std::string_view role,
                                          std::string_view fallback = VISIBLE_TEXT_FALLBACK);
// The "today's remaining path" line of an AI1 output (null allowed) and its colour.
ColouredText day_forecast_text(const Json& ai1);

}  // namespace brightloom::display

#pragma once
// Display-only Chinese translation of the English prose in AI outputs, for the log window, the AI
// cards and the day-forecast line. Engines never see it: it works on display copies, and a failed
// or slow translation leaves the text as it was.
//
// `DisplayTranslator::_display_text_with_translation` answers at once: a cached translation, or
// the text itself while a background thread asks the configured provider (at most two at once,
// never two for one text, each failing text held back for 120 s). A finished translation calls
// `on_translated`, which the window turns into a refresh on its own thread.
//
// Threads: any thread may ask; the cache, the pending set, the retry times and the running count
// sit under one mutex shared with the translation threads, which keep that state alive themselves
// and so may outlive the translator.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "brightloom/ai/provider_client.h"
#include "brightloom/base/clock.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/base/loose.h"

namespace brightloom {

inline constexpr std::size_t DISPLAY_TRANSLATION_CACHE_LIMIT = 240;
inline constexpr double DISPLAY_TRANSLATION_RETRY_SECONDS = 120.0;
inline constexpr int DISPLAY_TRANSLATION_THREADS = 2;
inline constexpr std::string_view DISPLAY_TRANSLATION_PROMPT =
    "你只是一名界面文本翻译器，不做行情分析、交易判断或风险建议。请将 text "
    "忠实翻译为简体中文：不得总结、改写、补充、推测或删除信息；保留数字、价格、百分比、品种、时间、英文协议枚举和技术缩写。"
    "只返回JSON对象：{\"translation\":\"...\"}。";

// Whether a text is worth sending: at least 12 characters trimmed, no "[" and no "HTTP" in any
// case, at least 12 Latin letters and more than twice as many of them as CJK characters.
bool _needs_display_translation(const Json& value);

// A localised copy of an AI1 or AI2 output: keys by the display table, listed protocol codes by
// their words, every text through visible_cn_text. A value that is not an object is returned as it is.
Json _ai2_display_payload(const Json& value);

struct DisplayTranslatorOptions {
  // The provider file (the settings' `provider_config`) and the data folder whose config.json
  // saves the provider mode.
  std::function<std::filesystem::path()> provider_path;
  std::filesystem::path data_root;
  // Null: a ProviderClient with default options.
  std::shared_ptr<AiClient> client;
  // Runs `work` on a new thread named `name`; empty: a detached thread.
  std::function<void(const std::string& name, std::function<void()> work)> start_thread;
  // Called on the translation thread after a translation was stored.
  std::function<void()> on_translated;
  const Clock* clock = nullptr;  // null: the system clock; its monotonic time drives the back-off
  LoggerPtr logger;
};

class DisplayTranslator {
 public:
  explicit DisplayTranslator(DisplayTranslatorOptions options);
  DisplayTranslator(const DisplayTranslator&) = delete;
  DisplayTranslator& operator=(const DisplayTranslator&) = delete;

  // The text to show now for `value` (visible_cn_text with `fallback`); starts a translation when
  // one is due.
  std::string _display_text_with_translation(std::string_view role, const Json& value,
                                             std::string_view fallback = {});
  // A copy of `value` whose explanation fields carry their display text, asked under the role
  // "{role}:{field}".
  Json _translate_payload_fields(std::string_view role, const Json& value);

  // Translations counted against the limit now.
  int running() const;
  // Waits until every translation thread has returned; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace brightloom

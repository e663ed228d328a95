/*
 * Does the settings window's blocking work and turns its failures into text that can be shown. The
 * install checks both ends first, then copies through a staging name and reports a notice. Both
 * connection tests hand a lambda to with_direct_repeat, which runs it, may run it again over a
 * direct connection, and returns the worded error or nothing. A reply that counts as a failed test
 * is thrown inside the lambda, so it takes the same path as a transport error. No state is kept
 * between calls.
 */
#include "brightloom/desktop/settings_actions.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <system_error>

#include "brightloom/base/error_details.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/loose.h"
#include "brightloom/base/utf8_text.h"

namespace brightloom {
namespace {

// Handed to each attempt on its own, so a test that repeats is given this time twice.
constexpr double TEST_TIMEOUT_SECONDS = 15.0;
constexpr std::size_t ERROR_TEXT_CHARACTERS = 1000;

// Strips blanks and quotes in any mix, so a pasted ` "D:\MT5 Data" ` becomes `D:\MT5 Data`; what
// stands inside stays. Input made only of such characters gives an empty string.
std::string strip_blanks_and_quotes(std::string_view text) {
  const std::string_view junk = " \t\r\n\"";
  const auto first = text.find_first_not_of(junk);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(junk);
  return std::string(text.substr(first, last - first + 1));
}

SettingsNotice failed(std::string text) { return SettingsNotice{false, "安装失败", std::move(text)}; }

// Runs `attempt(direct)` once, and once more directly when the first failure reads as a network one.
std::optional<std::string> with_direct_repeat(const std::function<void(bool direct)>& attempt, std::string_view area) {
  // Holds the exception beyond its catch block, since the wording is done after both attempts.
  std::exception_ptr error;
  try {
    attempt(false);
    return std::nullopt;
  } catch (const std::exception& first) {
    error = std::current_exception();
    if (is_network_failure(first.what())) {
      try {
        attempt(true);
        return std::nullopt;
      } catch (const std::exception&) {
        // The repeat's error replaces the first one, so the text describes the direct attempt.
        error = std::current_exception();
      }
    }
  }
  return cut_characters(explain_error(error, area), ERROR_TEXT_CHARACTERS);
}

}  // namespace

void copy_through_staging(const std::filesystem::path& source, const std::filesystem::path& target_dir,
                          std::string_view filename) {
  namespace fs = std::filesystem;
  // The staging file sits in the target folder itself, so the last step is a rename within one
  // folder and not a second copy.
  const fs::path staging = target_dir / (std::string(filename) + ".updating");
  try {
    fs::create_directories(target_dir);
    // copy_file keeps the contents; the modification time is carried over by hand.
    fs::copy_file(source, staging, fs::copy_options::overwrite_existing);
    // Set before the rename, so the file already has its final time when it appears under its real
    // name.
    fs::last_write_time(staging, fs::last_write_time(source));
    fs::rename(staging, target_dir / std::string(filename));
  } catch (...) {
    // Cleanup uses the error-code overload: a failing remove must not replace the exception being
    // rethrown.
    std::error_code ignored;
    fs::remove(staging, ignored);
    throw;
  }
}

SettingsNotice install_mt5_file(std::string_view data_dir_text, std::string_view filename, std::string_view label,
                                std::string_view subfolder, const std::filesystem::path& install_root) {
  namespace fs = std::filesystem;
  const std::string data_dir = strip_blanks_and_quotes(data_dir_text);
  std::error_code ec;
  // The error-code overloads return false on an error, so an unreadable folder is refused like a
  // missing one.
  if (data_dir.empty() || !fs::is_directory(data_dir, ec) || !fs::is_directory(fs::path(data_dir) / "MQL5", ec)) {
    return failed("请先自动识别或选择正确的MT5数据目录。");
  }
  // Checked before anything is created in the terminal's folder.
  const fs::path source = install_root / "mql5" / std::string(filename);
  if (!fs::is_regular_file(source, ec)) {
    return failed("此版本没有附带" + std::string(label) +
                  "文件，无法安装；请从官方安装包安装最新版后再试。MT5中的文件未作任何改动。");
  }
  const fs::path target_dir = fs::path(data_dir) / "MQL5" / std::string(subfolder);
  try {
    copy_through_staging(source, target_dir, filename);
  } catch (const fs::filesystem_error& error) {
    // Shows the system's message for the code; what() could also carry the paths.
    return failed("复制" + std::string(label) + "失败（" + error.code().message() + "），请确认MT5数据目录可写后重试。");
  }
  return SettingsNotice{true, "安装完成",
                        std::string(label) + " 已复制到：\n" + target_dir.string() +
                            "\n\n请打开MT5，在导航器中右键刷新。\n"
                            "桥接程序：在导航器“服务”中启动 "
                            "BrightloomBridge。若已运行，请在空仓且无挂单后停止并重新启动；只刷新不会加载新版。\n"
                            "交易EA：拖到交易品种图表，按EA自身说明设置参数，并允许算法交易。"};
}

// Looks for substrings after lowering the text, so "Connection refused" matches through
// "connection". A word added here widens what gets a second, direct attempt.
bool is_network_failure(std::string_view text) {
  const std::string lowered = loose::lower(text);
  for (std::string_view word : {"网络", "dns", "tls", "连接", "超时", "timed out", "connection"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

TypedEndpoint normalize_typed_endpoint(std::string_view base_url, std::string_view model, std::string_view api_key) {
  return TypedEndpoint{normalize_base_url(Json(std::string(base_url))),
                       normalize_provider_value(Json(std::string(model))),
                       normalize_provider_value(Json(std::string(api_key)))};
}

namespace {

// Works on UTF-8 bytes: E3 90 starts U+3400, and the leads E4 to E9 cover U+4000 to U+9FFF. The
// full-width "：" (EF BC 9A) and "。" (E3 80 82) lie outside, so punctuation alone is not Chinese
// text. Continuation bytes stay below C0 and cannot be taken for a lead.
bool has_chinese(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if ((lead == 0xE3 && second >= 0x90) || (lead >= 0xE4 && lead <= 0xE9)) return true;
  }
  return false;
}

// The leading parts of `text` (each ended by "：", "；" or ": ") that hold Chinese, without the
// last part's mark; `cut` tells whether a part was left out.
std::string chinese_head(std::string_view text, bool& cut) {
  static constexpr std::string_view kMarks[] = {"：", "；", ": "};
  std::string kept;
  cut = false;
  // Each turn takes the part up to the earliest mark. "读取失败：超时；HTTP 504: timeout" keeps "读取失败："
  // and "超时；", stops at "HTTP 504" with `cut` set, and ends as "读取失败：超时". An empty part, as
  // between two marks in a row, stops the loop too.
  while (!text.empty()) {
    std::size_t end = text.size();
    std::size_t mark_size = 0;
    for (std::string_view mark : kMarks) {
      const std::size_t at = text.find(mark);
      if (at < end) {
        end = at;
        mark_size = mark.size();
      }
    }
    if (!has_chinese(text.substr(0, end))) {
      cut = true;
      break;
    }
    kept.append(text.substr(0, end + mark_size));
    text.remove_prefix(std::min(text.size(), end + mark_size));
  }
  for (std::string_view mark : kMarks) {
    if (kept.ends_with(mark)) kept.resize(kept.size() - mark.size());
  }
  return loose::trim(kept);
}

}  // namespace

std::string settings_failure_text(std::string_view what, const std::exception& error, std::string_view area) {
  try {
    const std::string worded = explain_error(error, area);
    std::string text = loose::trim(std::string(error.what()));
    bool tag_cut = false;
    if (text.starts_with("[")) {
      // A text opening with "[" may carry a tag; if shown_error_text changes it, that counts as a
      // detail left out.
      std::string kept = shown_error_text(text);
      tag_cut = kept != text;
      text = std::move(kept);
    }
    bool cut = false;
    std::string shown = chinese_head(text, cut);
    cut = cut || tag_cut;
    if (shown.empty()) {
      const std::size_t close = worded.find(']');
      // Takes the category between the brackets: "[AI连接错误] timeout" has `close` at the "]", and
      // the length close - 1 drops both brackets.
      shown = worded.starts_with("[") && close != std::string::npos ? worded.substr(1, close - 1) : "原因未知";
      cut = true;
    }
    return std::string(what) + "：" + shown + (cut ? "（详情已写入日志）" : "");
  } catch (...) {
    // Callers are already handling an error, so a failure while wording it falls back to naming
    // what failed.
    return std::string(what) + "（详情已写入日志）";
  }
}

bool has_inner_blank(std::string_view value) {
  // The last two entries are the UTF-8 forms of the no-break space and the full-width space.
  // Blanks at the ends count as well, so an untrimmed value is reported too.
  for (std::string_view blank : {" ", "\t", "\n", "\r", "\xC2\xA0", "\xE3\x80\x80"}) {
    if (value.find(blank) != std::string_view::npos) return true;
  }
  return false;
}

std::string broken_key_text(std::string_view label) {
  return std::string(label) + "：密钥中间含有空格或换行，请从服务商后台重新完整复制";
}

ProviderRecord ai_test_record(const std::filesystem::path& provider_config, const std::string& base_url,
                              const std::string& model, const std::string& api_key, bool no_token_cap) {
  ProviderRecord record = {{"_provider_config_path", provider_config.string()},
                           {"name", "自动识别"},
                           {"base_url", base_url},
                           {"model", model},
                           {"api_format", "auto"},
                           {"api_key", api_key}};
  if (!no_token_cap) record["max_tokens"] = 64;
  // Asks for one attempt per call; the single repeat is left to with_direct_repeat.
  record["request_attempts"] = 1;
  return record;
}

ProviderRecord qorv_test_record(const std::string& base_url, const std::string& model, const std::string& api_key) {
  return ProviderRecord{{"name", "Qorv"}, {"base_url", base_url}, {"model", model}, {"api_key", api_key}};
}

std::optional<std::string> run_ai_connection_test(AiClient& client, const ProviderRecord& record,
                                                  std::string_view area) {
  return with_direct_repeat(
      [&](bool direct) {
        AiRequestOptions options;
        options.timeout_seconds = TEST_TIMEOUT_SECONDS;
        options.display_only = true;
        options.direct_connection = direct;
        const Json answer = client.request_json(record, "只返回JSON对象。", Json{{"test", true}}, options);
        // A skipped request returns normally and would pass for success, so it is thrown. Its
        // wording holds none of the network words and is not repeated.
        if (is_skipped_request(answer)) {
          throw ValueError("当前保存为纯 Qorv 模式，未调用常规AI；如需测试，请先保存常规AI或组合模式。");
        }
      },
      area);
}

std::optional<std::string> run_qorv_connection_test(const QorvClient& client, const ProviderRecord& record) {
  const Json questions = {{"available", {{"type", "noul"}, {"instructions", "Is this a connectivity test?"}}}};
  return with_direct_repeat(
      [&](bool direct) {
        QorvCallOptions options;
        options.timeout_seconds = TEST_TIMEOUT_SECONDS;
        options.display_only = true;
        options.direct_connection = direct;
        const Json reply = client.request(record, "ai1", Json("Quillmarsh connectivity test"), questions, options);
        // Only the presence of the `answers` object is tested, not what it says; this error is not
        // repeated either.
        if (!loose::member(reply, "answers").is_object()) throw ValueError("Qorv响应缺少answers对象");
      },
      "Qorv连接");
}

}  // namespace brightloom

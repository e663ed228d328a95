/*
 * Checks how an exception becomes the Chinese message shown to the user: a tag in brackets, the
 * exception's text and a hint on what to do. Categories are tried in a fixed order by type, error
 * code and words in the text, and the first match wins, so reordering them changes messages. What
 * matches nothing is tagged with the area the caller names. A message that already carries a tag
 * is passed on without a second one. A further step shortens the message for the window by
 * dropping library English.
 */
#include "brightloom/base/error_details.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brightloom/base/errors.h"

namespace brightloom {
namespace {

// Stands in for the plan validator's refusal, which is matched by its type name.
BRIGHTLOOM_ERROR_KIND(PlanValidationError, ValueError);

// Hints by tag, used to build the expected messages. A tag in the case table that is missing here
// makes at() throw, so a new category needs a row in both places.
const std::map<std::string, std::string> kHints = {
    {"交易计划校验错误", "AI计划未通过确定性安全校验，本轮不会下单。"},
    {"响应/数据格式错误", "请检查模型是否按要求返回JSON；中转站需兼容Chat Completions响应结构。"},
    {"HTTP服务错误", "请根据状态码检查模型名称、API地址、额度、权限或服务商状态。"},
    {"网络超时", "程序会自动重试；请检查系统代理/TUN、中转站稳定性和服务商响应速度。"},
    {"网络连接错误", "请检查系统代理、DNS、TLS证书和API地址是否可访问。"},
    {"文件路径错误", "请在设置中重新自动识别或选择正确文件。"},
    {"文件权限错误", "请确认目录可写、文件未被其他程序占用。"},
    {"MT5桥接错误", "请确认MT5与桥接服务正在运行，并检查图表品种。"},
    {"交易品种错误", "请检查完整品种名及经纪商后缀。"},
    {"参数或数据错误", "输入或上游返回值不符合程序要求，本轮不会执行交易。"},
};
// Ends a message that matched no category, whichever area it names.
const std::string kAreaHint = "本轮不会执行新的交易；程序将按状态自动重试或等待处理。";

// Stores the error under its own static type, so matching by type sees PlanValidationError and not
// just its ValueError base.
template <class E>
std::exception_ptr err(E error) {
  return std::make_exception_ptr(std::move(error));
}

// Catches what a function really throws. This suits errors raised inside the JSON library and
// values such as an int that have no what(). If nothing is thrown the result is null, which
// explain_error words as "UnknownError".
std::exception_ptr captured(void (*thrower)()) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Makes an errno-style error. Its what() adds the platform's own wording to the given text, so the
// cases compute the expected text from an equal exception instead of spelling it out.
std::exception_ptr system_err(int code, const char* what) {
  return err(std::system_error(code, std::generic_category(), what));
}

struct Case {
  std::exception_ptr error;
  std::string tag;   // empty: the area's own tag
  std::string text;  // the text the message must carry
};

TEST(ExplainError, FirstMatchingCategoryWordsTheMessage) {
  // Several texts fit more than one category and so fix the order: "Model returned bad JSON via
  // HTTP 500" is a format error before an HTTP one, and "bridge timeout waiting for ack" is a
  // timeout before a bridge error. Texts are trimmed, and an empty one is replaced by the type
  // name, as with TimeoutError. The JSON library's bracketed prefix has to be removed, since it is
  // not part of the expected text.
  const std::vector<Case> cases = {
      // 1: by type name, even when the text would match a later row.
      {err(PlanValidationError("止损过近")), "交易计划校验错误", "止损过近"},
      {err(PlanValidationError("json symbol timeout")), "交易计划校验错误", "json symbol timeout"},
      // 2: parse errors and words of format.
      {err(JsonParseError("unexpected end")), "响应/数据格式错误", "unexpected end"},
      {captured([] { auto value = nlohmann::json::parse("{"); }), "响应/数据格式错误",
       "parse error at line 1, column 2: syntax error while parsing object key - unexpected "
       "end of input; expected string literal"},
      {err(RuntimeError("Model returned bad JSON via HTTP 500")), "响应/数据格式错误",
       "Model returned bad JSON via HTTP 500"},
      {err(RuntimeError("返回格式不正确")), "响应/数据格式错误", "返回格式不正确"},
      // 3: status errors and "http " with its blank.
      {err(HttpStatusError("bad gateway", 502)), "HTTP服务错误", "bad gateway"},
      {err(RuntimeError("HTTP 429 Too Many Requests")), "HTTP服务错误", "HTTP 429 Too Many Requests"},
      {err(RuntimeError("http 504 gateway timeout")), "HTTP服务错误", "http 504 gateway timeout"},
      // 4: time-outs, before connection and bridge words.
      {err(TimeoutError("")), "网络超时", "TimeoutError"},
      {err(HttpTimeoutError("no answer")), "网络超时", "no answer"},
      {err(RuntimeError("connection Timed Out")), "网络超时", "connection Timed Out"},
      {err(RuntimeError("bridge timeout waiting for ack")), "网络超时", "bridge timeout waiting for ack"},
      {err(RuntimeError("桥接响应超时")), "网络超时", "桥接响应超时"},
      {system_err(ETIMEDOUT, "poll"), "网络超时",
       std::system_error(ETIMEDOUT, std::generic_category(), "poll").what()},
      // 5: connection failures.
      {err(HttpConnectionError("refused")), "网络连接错误", "refused"},
      {err(RuntimeError("SSL handshake failed")), "网络连接错误", "SSL handshake failed"},
      {err(RuntimeError("DNS lookup failed")), "网络连接错误", "DNS lookup failed"},
      {err(RuntimeError("Network is unreachable")), "网络连接错误", "Network is unreachable"},
      // 6 and 7: file errors of ours and errno-carrying ones.
      {err(FileNotFoundError("terminal64.exe 不存在")), "文件路径错误", "terminal64.exe 不存在"},
      {err(std::filesystem::filesystem_error("open", "/x/y",
                                             std::make_error_code(std::errc::no_such_file_or_directory))),
       "文件路径错误",
       std::filesystem::filesystem_error("open", "/x/y",
                                         std::make_error_code(std::errc::no_such_file_or_directory))
           .what()},
      {err(OSError("cannot open", ENOENT)), "文件路径错误", "cannot open"},
      {err(PermissionError("runtime.lock 被占用")), "文件权限错误", "runtime.lock 被占用"},
      {system_err(EACCES, "write"), "文件权限错误",
       std::system_error(EACCES, std::generic_category(), "write").what()},
      // 8: the bridge.
      {err(RuntimeError("Bridge status is stale")), "MT5桥接错误", "Bridge status is stale"},
      {err(ValueError("桥接服务未运行")), "MT5桥接错误", "桥接服务未运行"},
      // 9: the symbol, before value errors.
      {err(ValueError("unknown Symbol XAUUSDz")), "交易品种错误", "unknown Symbol XAUUSDz"},
      {err(RuntimeError("品种不可交易")), "交易品种错误", "品种不可交易"},
      // 10: value, type and key errors of ours and of the standard and JSON libraries.
      {err(ValueError("risk must be positive")), "参数或数据错误", "risk must be positive"},
      {err(TypeError("expected a number")), "参数或数据错误", "expected a number"},
      {err(KeyError("entry_price")), "参数或数据错误", "entry_price"},
      {err(std::invalid_argument("stod")), "参数或数据错误", "stod"},
      {err(std::out_of_range("index 7")), "参数或数据错误", "index 7"},
      {captured([] { (void)nlohmann::json(1).get<std::string>(); }), "参数或数据错误",
       "type must be string, but is number"},
      // 11: everything else, under the area's tag.
      {err(RuntimeError("无法完成")), "", "无法完成"},
      {err(RuntimeError("http429")), "", "http429"},
      {err(std::runtime_error("  padded\t\n")), "", "padded"},
      {err(std::runtime_error("")), "", "std::runtime_error"},
      {err(OSError("disk full", ENOSPC)), "", "disk full"},
      {captured([] { throw 42; }), "", "UnknownError"},
      {nullptr, "", "UnknownError"},
  };
  // An empty tag stands for the fallback: the area "打开MT5" gets "错误" appended and the area hint
  // follows. A named tag brings its own hint, and the area then leaves no trace in the message.
  for (const Case& c : cases) {
    const std::string hint = c.tag.empty() ? kAreaHint : kHints.at(c.tag);
    const std::string tag = c.tag.empty() ? "打开MT5错误" : c.tag;
    EXPECT_EQ(explain_error(c.error, "打开MT5"), "[" + tag + "] " + c.text + "。" + hint) << c.text;
  }
}

// Whole literal messages guard the punctuation and spacing, which the table above joins from
// pieces. The last call names no area and falls back to "系统".
TEST(ExplainError, WordsTheExamplesOfTheWindowExactly) {
  EXPECT_EQ(explain_error(PlanValidationError("止损过近")),
            "[交易计划校验错误] 止损过近。AI计划未通过确定性安全校验，本轮不会下单。");
  EXPECT_EQ(explain_error(RuntimeError("无法完成"), "打开MT5"),
            "[打开MT5错误] 无法完成。本轮不会执行新的交易；程序将按状态自动重试或等待处理。");
  EXPECT_EQ(explain_error(std::runtime_error("oops")),
            "[系统错误] oops。本轮不会执行新的交易；程序将按状态自动重试或等待处理。");
}

TEST(ExplainError, TaggedTextPassesThroughTrimmed) {
  // The text speaks of a timeout, yet neither a new tag nor a hint is added; the leading bracket
  // decides before any category is tried.
  EXPECT_EQ(explain_error(RuntimeError("[网络超时] 请求 AI1 失败：timeout")),
            "[网络超时] 请求 AI1 失败：timeout");
  // The exception's type does not override the tag either, and the surrounding blanks are removed.
  EXPECT_EQ(explain_error(TimeoutError("  [AI响应格式错误] 缺少字段 ")), "[AI响应格式错误] 缺少字段");
}


TEST(ShownErrorText, TheWindowKeepsTheTagAndTheChineseAndLeavesTheLibraryEnglishToTheLog) {
  // An English sentence with a URL, a colon and an apostrophe, none of which may split it and
  // leave half of it in the window.
  const std::string curl = "Connection failed for url https://u.example/latest: Couldn't connect to server";
  struct Case {
    std::string message;
    std::string shown;
  } cases[] = {
      {explain_error(HttpConnectionError(curl), "检查更新"),
       "[网络连接错误] 请检查系统代理、DNS、TLS证书和API地址是否可访问。"},
      {"[AI连接被拒绝] " + curl + "；目标地址或本地代理端口拒绝连接；请检查中转站地址、端口及代理是否正在运行",
       "[AI连接被拒绝] 目标地址或本地代理端口拒绝连接；请检查中转站地址、端口及代理是否正在运行"},
      // Chinese detail and short tokens stay, with whatever English is in the same part.
      {"[AI HTTP错误] HTTP 401；协议=OpenAI；API Key无效", "[AI HTTP错误] HTTP 401；协议=OpenAI；API Key无效"},
      {"[网络超时] 请求超时 timed out。程序会自动重试", "[网络超时] 请求超时 timed out。程序会自动重试"},
      // Nothing Chinese to show, or no tag: unchanged.
      {"[HTTP] Bad gateway", "[HTTP] Bad gateway"},
      {"cannot write x.json: Is a directory", "cannot write x.json: Is a directory"},
      {"", ""},
  };
  // The message is cut into parts at the Chinese full stop and semicolon. A long part with no
  // Chinese is dropped, as the curl sentence is, while a short one such as "HTTP 401" stays.
  for (const Case& c : cases) EXPECT_EQ(shown_error_text(c.message), c.shown) << c.message;
  EXPECT_EQ(file_error_reason(EISDIR), "同名位置是一个文件夹");
  // A code without wording of its own still yields a Chinese text with the number in it.
  EXPECT_EQ(file_error_reason(12345), "系统错误码12345");
}

}  // namespace
}  // namespace brightloom

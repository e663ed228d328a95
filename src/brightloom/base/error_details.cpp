#include "brightloom/base/error_details.h"

#include <cxxabi.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <vector>

#include <nlohmann/json.hpp>

#include "brightloom/base/errors.h"
#include "brightloom/base/loose.h"

namespace brightloom {

namespace {

// What the category table judges: the error's kind and its text.
struct ErrorFacts {
  std::string text;     // trimmed message, or the type name when the message is empty
  std::string lowered;  // `text` with ASCII letters lower-cased
  std::string type_name;
  bool json_parse = false;
  bool http_status = false;
  bool timeout = false;
  bool connection = false;
  bool file_not_found = false;
  bool permission = false;
  bool value = false;  // a value, type or missing-key error
};

bool has(const std::string& text, std::string_view word) {
  return text.find(word) != std::string::npos;
}

using Matcher = bool (*)(const ErrorFacts&);

struct Category {
  Matcher matches;
  std::string_view tag;  // empty: the caller's area label + "错误"
  std::string_view hint;
};

// Tested in this order; the first match words the message.
constexpr Category kCategories[] = {
    {[](const ErrorFacts& f) { return f.type_name == "PlanValidationError"; },
     "交易计划校验错误", "AI计划未通过确定性安全校验，本轮不会下单。"},
    {[](const ErrorFacts& f) { return f.json_parse || has(f.lowered, "json") || has(f.text, "格式"); },
     "响应/数据格式错误", "请检查模型是否按要求返回JSON；中转站需兼容Chat Completions响应结构。"},
    {[](const ErrorFacts& f) { return f.http_status || has(f.lowered, "http "); },
     "HTTP服务错误", "请根据状态码检查模型名称、API地址、额度、权限或服务商状态。"},
    {[](const ErrorFacts& f) {
       return f.timeout || has(f.lowered, "timed out") || has(f.lowered, "timeout") ||
              has(f.text, "超时");
     },
     "网络超时", "程序会自动重试；请检查系统代理/TUN、中转站稳定性和服务商响应速度。"},
    {[](const ErrorFacts& f) {
       return f.connection || has(f.lowered, "dns") || has(f.lowered, "ssl") ||
              has(f.lowered, "connection") || has(f.lowered, "network");
     },
     "网络连接错误", "请检查系统代理、DNS、TLS证书和API地址是否可访问。"},
    {[](const ErrorFacts& f) { return f.file_not_found; },
     "文件路径错误", "请在设置中重新自动识别或选择正确文件。"},
    {[](const ErrorFacts& f) { return f.permission; },
     "文件权限错误", "请确认目录可写、文件未被其他程序占用。"},
    {[](const ErrorFacts& f) { return has(f.lowered, "bridge") || has(f.text, "桥接"); },
     "MT5桥接错误", "请确认MT5与桥接服务正在运行，并检查图表品种。"},
    {[](const ErrorFacts& f) { return has(f.lowered, "symbol") || has(f.text, "品种"); },
     "交易品种错误", "请检查完整品种名及经纪商后缀。"},
    {[](const ErrorFacts& f) { return f.value; },
     "参数或数据错误", "输入或上游返回值不符合程序要求，本轮不会执行交易。"},
    {[](const ErrorFacts&) { return true; },
     "", "本轮不会执行新的交易；程序将按状态自动重试或等待处理。"},
};

std::string demangled_type_name(const std::exception& error) {
  const char* raw = typeid(error).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(raw, nullptr, nullptr, &status),
                                              std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(raw);
}

// The JSON library prefixes its messages with "[json.exception.<kind>.<id>] ", which is no
// category tag of ours.
std::string_view without_json_prefix(std::string_view message) {
  constexpr std::string_view kPrefix = "[json.exception.";
  if (message.substr(0, kPrefix.size()) != kPrefix) return message;
  const auto close = message.find(']');
  if (close == std::string_view::npos) return message;
  message.remove_prefix(close + 1);
  return message;
}

void judge_errno(const std::error_code& code, ErrorFacts& facts) {
  if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory)
    facts.file_not_found = true;
  else if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
    facts.permission = true;
  else if (code == std::errc::timed_out)
    facts.timeout = true;
}

ErrorFacts facts_of(const std::exception& error) {
  ErrorFacts facts;
  std::string_view message = error.what() ? error.what() : "";
  if (const auto* own = dynamic_cast<const Error*>(&error)) {
    facts.type_name = std::string(own->type_name());
    facts.json_parse = dynamic_cast<const JsonParseError*>(own) != nullptr;
    facts.http_status = dynamic_cast<const HttpStatusError*>(own) != nullptr;
    facts.timeout = dynamic_cast<const TimeoutError*>(own) != nullptr;
    facts.connection = dynamic_cast<const HttpConnectionError*>(own) != nullptr;
    facts.file_not_found = dynamic_cast<const FileNotFoundError*>(own) != nullptr;
    facts.permission = dynamic_cast<const PermissionError*>(own) != nullptr;
    facts.value = dynamic_cast<const ValueError*>(own) != nullptr ||
                  dynamic_cast<const TypeError*>(own) != nullptr ||
                  dynamic_cast<const KeyError*>(own) != nullptr;
    if (const auto* os = dynamic_cast<const OSError*>(own); os && os->code() != 0)
      judge_errno(std::error_code(os->code(), std::generic_category()), facts);
  } else {
    facts.type_name = demangled_type_name(error);
    if (const auto* json = dynamic_cast<const nlohmann::json::exception*>(&error)) {
      message = without_json_prefix(message);
      if (dynamic_cast<const nlohmann::json::parse_error*>(json)) facts.json_parse = true;
      else facts.value = true;
    } else if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
      judge_errno(system->code(), facts);
    } else if (dynamic_cast<const std::invalid_argument*>(&error) ||
               dynamic_cast<const std::out_of_range*>(&error) ||
               dynamic_cast<const std::domain_error*>(&error)) {
      facts.value = true;
    }
  }
  facts.text = loose::trim(message);
  if (facts.text.empty()) facts.text = facts.type_name;
  facts.lowered = loose::lower(facts.text);
  return facts;
}

std::string word(const ErrorFacts& facts, std::string_view area) {
  if (facts.text.starts_with("[")) return facts.text;
  for (const Category& category : kCategories) {
    if (!category.matches(facts)) continue;
    std::string out = "[";
    if (category.tag.empty()) {
      out.append(area);
      out.append("错误");
    } else {
      out.append(category.tag);
    }
    out.append("] ");
    out.append(facts.text);
    out.append("。");
    out.append(category.hint);
    return out;
  }
  return facts.text;  // unreachable: the last category matches everything
}

std::string unknown_error(std::string_view area) {
  ErrorFacts facts;
  facts.type_name = facts.text = facts.lowered = "UnknownError";
  return word(facts, area);
}

}  // namespace

namespace {

// True for a text with a character of U+3400 to U+9FFF (E3 90 80 to E9 BF BF in UTF-8; a lead
// byte never occurs inside another character).
bool has_chinese(std::string_view text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if ((lead == 0xE3 && second >= 0x90) || (lead >= 0xE4 && lead <= 0xE9)) return true;
  }
  return false;
}

}  // namespace

std::string shown_error_text(std::string_view message) {
  try {
    if (!message.starts_with("[")) return std::string(message);
    const std::size_t close = message.find(']');
    if (close == std::string_view::npos) return std::string(message);
    std::string_view rest = message.substr(close + 1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    // Parts end at a full-width semicolon or stop, which stays with its part.
    static constexpr std::string_view kSemicolon = "\xEF\xBC\x9B";  // ；
    static constexpr std::string_view kStop = "\xE3\x80\x82";       // 。
    std::vector<std::string_view> parts;
    while (!rest.empty()) {
      std::size_t end = std::min(rest.find(kSemicolon), rest.find(kStop));
      end = end == std::string_view::npos ? rest.size() : end + 3;
      parts.push_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
    std::string kept;
    // A short English token (a status code, a format name) tells the user something; a sentence
    // of a library's does not.
    constexpr std::size_t kShortToken = 20;
    for (std::string_view part : parts) {
      if (has_chinese(part) || part.size() <= kShortToken) kept.append(part);
    }
    if (kept.empty()) return std::string(message);
    return std::string(message.substr(0, close + 1)) + " " + kept;
  } catch (...) {
    return std::string(message);
  }
}

std::string file_error_reason(int errno_value) {
  switch (errno_value) {
    case EISDIR: return "同名位置是一个文件夹";
    case ENOTDIR: return "路径中有一段不是文件夹";
    case ENOENT: return "所在文件夹不存在";
    case EACCES:
    case EPERM: return "没有写入权限";
    case EROFS: return "磁盘为只读";
    case ENOSPC: return "磁盘空间不足";
    case EDQUOT: return "磁盘配额已用完";
    case EBUSY:
    case ETXTBSY: return "文件正被占用";
    case EIO: return "磁盘读写出错";
    default: return "系统错误码" + std::to_string(errno_value);
  }
}

std::string explain_error(const std::exception& error, std::string_view area) {
  try {
    return word(facts_of(error), area);
  } catch (...) {
    return std::string("[") + std::string(area) + "错误] " + "UnknownError";
  }
}

std::string explain_error(const std::exception_ptr& error, std::string_view area) {
  try {
    if (!error) return unknown_error(area);
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return explain_error(e, area);
  } catch (...) {
    try {
      return unknown_error(area);
    } catch (...) {
      return "[系统错误] UnknownError";
    }
  }
}

}  // namespace brightloom

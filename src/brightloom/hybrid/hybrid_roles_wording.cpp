// The failure side of the hybrid role layer: the diagnostics whitelist, the user-facing wording
// rules and the pipeline status line.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "brightloom/ai/provider_error.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/hybrid/hybrid_roles.h"

namespace brightloom::detail {
namespace {

// Text longer than these three limits is cut to size and kept, unlike the numbers below, which are
// dropped when out of range.
constexpr std::size_t kHostCharacters = 255;
constexpr std::size_t kModelCharacters = 160;
constexpr std::size_t kErrorClassCharacters = 32;
// Inclusive bound of 10 MiB. A byte count below 0 or above this is left out of the record rather
// than clamped.
constexpr std::int64_t kMaxPayloadBytes = 10485760;

// Plain case-sensitive substring search, so callers pair lower-case needles with lowered text and
// search the trimmed original for the Chinese ones.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// The line of rule 1, or nothing when the diagnostics name no status or class it words.
std::optional<std::string> diagnostics_wording(const Json& diagnostics) {
  // An empty object means that no provider details passed the whitelist; returning nothing sends
  // wording() on to its text rules.
  if (!diagnostics.is_object() || diagnostics.empty()) return std::nullopt;
  const std::string role = loose::upper(loose::text(loose::member(diagnostics, "role")));
  // The role is upper-cased for display: provider "qorv" with role "ai1" gives "Qorv AI1". The
  // other whitelisted provider, "regular", takes the general label.
  const std::string label =
      loose::text(loose::member(diagnostics, "provider")) == "qorv" ? "Qorv " + role : "常规 AI " + role;
  // The status is tried before the class because it is more specific. A status without a line of
  // its own, such as 418, falls through to error_class.
  const std::optional<std::int64_t> status = loose::integer(loose::member(diagnostics, "http_status"), false);
  if (status) {
    if (*status == 401 || *status == 403) return label + " 服务拒绝请求：API Key 或当前模型无权限";
    if (*status == 429) return label + " 调用过于频繁或额度受限，系统将在下一轮重试";
    if (*status == 400 || *status == 422) {
      return label + " 请求格式或模型配置不兼容，未提交交易；请检查对应模型与接口地址";
    }
    if (*status == 404) return label + " 接口地址或模型不存在，未提交交易；请检查对应 API 地址";
    if (*status >= 500 && *status <= 599) {
      return fmt::format("{} 服务暂时异常（HTTP {}），系统将在下一轮重试", label, *status);
    }
  }
  // The whitelist's default class "request" has no line here, so it yields nothing and the raw
  // text decides.
  const std::string error_class = loose::text(loose::member(diagnostics, "error_class"));
  if (error_class == "response_format") return label + " 返回格式无效，系统将在下一轮重试";
  if (error_class == "network" || error_class == "direct_fallback") return label + " 网络暂不可用，系统将在下一轮重试";
  return std::nullopt;
}

// Expects lowered text that carries the Qorv HTTP tag. A status not listed, 501 for example, gets
// the general refusal line at the end.
std::string qorv_http_wording(std::string_view normalised) {
  if (contains_any(normalised, {"http 401", "http 403"})) return "Qorv 服务拒绝请求：API Key 或当前模型无权限";
  if (contains_any(normalised, {"http 429"})) return "Qorv 服务调用过于频繁或额度受限，系统将在下一轮重试";
  if (contains_any(normalised, {"http 400", "http 422"})) {
    return "Qorv 请求格式或模型配置不兼容，未提交交易；请检查 Qorv 模型与接口地址";
  }
  if (contains_any(normalised, {"http 404"})) return "Qorv 接口地址或模型不存在，未提交交易；请检查 Qorv API 地址";
  if (contains_any(normalised, {"http 500", "http 502", "http 503", "http 504"})) {
    return "Qorv 服务暂时异常，系统将在下一轮重试";
  }
  return "Qorv 服务拒绝请求，系统将在下一轮重试";
}

// Order matters: "理论止损" contains "止损", so the ladder-risk rule must run before the stop-loss rule,
// or it would be reported as a failed stop check. Returns nothing when no rule matches, and the
// caller adds the general execution line.
std::optional<std::string> execution_wording(std::string_view raw, std::string_view normalised) {
  if (contains_any(raw, {"理论止损", "高回撤安全线", "风险预算"})) return "完整阶梯风险超过当前账户保护线，未提交计划";
  if (contains_any(raw, {"层距"})) return "挂单层距超过当前短线结构上限，未提交计划";
  if (contains_any(normalised, {"invalid price", "minimum distance", "below bid", "above ask"})) {
    return "最新报价或经纪商最小挂单距离拒绝计划，等待重新校验";
  }
  if (contains_any(raw, {"保证金"}) || contains_any(normalised, {"margin"})) return "账户保证金不足以安全提交计划";
  if (contains_any(raw, {"止损"}) || contains_any(normalised, {"stop loss"})) return "止损保护校验未通过，未提交计划";
  return std::nullopt;
}

// The first match wins: structured diagnostics, then the bracketed Qorv tags, then generic
// provider words, then bridge and execution rules. The raw text only selects a fixed line and is
// not copied into the result.
std::string wording(std::string_view text, const Json& diagnostics, bool execution) {
  if (auto line = diagnostics_wording(diagnostics)) return *line;
  const std::string raw = loose::trim(text);
  const std::string normalised = loose::lower(raw);
  // The tagged cases come before the generic ones because a tagged text can also contain "403" or
  // "json", which would lose the Qorv wording.
  if (contains_any(normalised, {"[qorv http错误]"})) return qorv_http_wording(normalised);
  if (contains_any(normalised, {"[qorv配置错误]"})) return "Qorv 配置不完整或地址无效，未提交交易";
  if (contains_any(normalised, {"[qorv响应格式错误]"})) return "Qorv 返回格式无效，系统将在下一轮重试";
  if (contains_any(normalised, {"[qorv网络错误]", "[qorv请求失败]"})) return "Qorv 服务网络不可用，系统将在下一轮重试";
  if (contains_any(normalised, {"403", "forbidden", "unauthorized"}))
    return "AI 服务拒绝请求：当前 API Key 或模型无权限";
  if (contains_any(normalised, {"timeout", "timed out", "read timed", "ssl eof", "connection reset"})) {
    return "AI 服务网络超时，系统将在下一轮重试";
  }
  if (contains_any(normalised, {"json", "html", "decode", "not a json"}))
    return "AI 服务返回格式无效，系统将在下一轮重试";
  if (contains_any(raw, {"桥接"}) || contains_any(normalised, {"bridge", "session_mismatch"})) {
    return "MT5 桥接状态暂不可用，系统将在下一轮重试";
  }
  // Execution rules run last, so a timeout met while submitting is still worded as a timeout. With
  // execution set, unmatched text blames the execution layer instead of the AI service.
  if (execution) {
    if (auto line = execution_wording(raw, normalised)) return *line;
    return "执行层拒绝本轮计划，系统将在下一轮重新分析";
  }
  return "AI 服务暂不可用，系统将在下一轮重试";
}

}  // namespace

// Copies named fields from a ProviderError into a fresh object. Another exception type, absent
// diagnostics, or an unlisted provider or role gives an empty object.
Json _safe_provider_failure_diagnostics(const std::exception& failure) {
  const auto* provider_failure = dynamic_cast<const ProviderError*>(&failure);
  if (!provider_failure || !provider_failure->provider_diagnostics()) return Json::object();
  const ProviderDiagnostics& source = *provider_failure->provider_diagnostics();
  const std::string provider = loose::lower(loose::trim(source.provider));
  const std::string role = loose::lower(loose::trim(source.role));
  if (provider != "qorv" && provider != "regular") return Json::object();
  if (role != "ai1" && role != "ai2" && role != "ai4") return Json::object();
  // A blank class becomes "request" below, so the key is present in each non-empty record.
  const std::string error_class = cut_characters(loose::trim(source.error_class), kErrorClassCharacters);
  Json out = Json::object();
  out["provider"] = provider;
  out["role"] = role;
  out["endpoint_host"] = cut_characters(source.endpoint_host, kHostCharacters);
  out["model"] = cut_characters(source.model, kModelCharacters);
  out["error_class"] = error_class.empty() ? std::string("request") : error_class;
  // An out-of-range status is omitted, which lets diagnostics_wording() go by the class instead.
  if (source.http_status && *source.http_status >= 100 && *source.http_status <= 599) {
    out["http_status"] = *source.http_status;
  }
  if (source.payload_bytes && *source.payload_bytes >= 0 && *source.payload_bytes <= kMaxPayloadBytes) {
    out["payload_bytes"] = *source.payload_bytes;
  }
  return out;
}

std::string _safe_runtime_error(const std::exception& failure, bool execution) {
  return wording(failure.what(), _safe_provider_failure_diagnostics(failure), execution);
}

// With only text at hand, the empty object skips the diagnostics rule.
std::string _safe_runtime_error(std::string_view failure_text, bool execution) {
  return wording(failure_text, Json::object(), execution);
}

// The message is combined with the last execution failure as it stands at this call, so that
// failure has to be recorded beforehand to count.
void _set_pipeline_status(HybridEngineState& state, std::string_view mode, std::string_view message) {
  state.mode = std::string(mode);
  state.message = hybrid_messages::with_submission_failure(message, state.last_execution_failure);
}

}  // namespace brightloom::detail

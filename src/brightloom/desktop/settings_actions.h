#pragma once
// The work behind the settings window's general tab that needs no Qt: copying a terminal file
// into MT5, and the regular AI and Qorv connection tests with their one direct repeat after a
// network failure. The tests block their thread: run them on a worker, never on the UI thread.

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brightloom/ai/provider_client.h"
#include "brightloom/qorv/qorv_client.h"

namespace brightloom {

// A box to show: its title and text.
struct SettingsNotice {
  bool ok = false;
  std::string title;
  std::string text;
};

// Copies `source` to `target_dir`/`filename` (folders created) through a ".updating" sibling renamed
// over the target, keeping the source's modification time, so a half-copied file never carries the
// target's name; the sibling is removed when a step fails. Throws the filesystem error.
void copy_through_staging(const std::filesystem::path& source, const std::filesystem::path& target_dir,
                          std::string_view filename);

// Copies `install_root`/mql5/`filename` into `data_dir`/MQL5/`subfolder` through a ".updating"
// sibling and a rename over the target. `data_dir` is the typed field, blanks and double quotes
// stripped at both ends. Never throws: every failure is a "安装失败" notice.
SettingsNotice install_mt5_file(std::string_view data_dir, std::string_view filename, std::string_view label,
                                std::string_view subfolder, const std::filesystem::path& install_root);

// The error text, in lower case, names a network failure.
bool is_network_failure(std::string_view text);

// An endpoint as typed in the window, normalised the way the provider client reads it.
struct TypedEndpoint {
  std::string base_url;
  std::string model;
  std::string api_key;
  bool complete() const { return !base_url.empty() && !model.empty() && !api_key.empty(); }
};
TypedEndpoint normalize_typed_endpoint(std::string_view base_url, std::string_view model, std::string_view api_key);

// What the settings window shows of a failure behind `what` (a Chinese phrase such as
// "读取交易所品种失败"): `what`, "：" and the error's own Chinese wording up to its first part
// written only in English (a library's or a server's detail); an error with no Chinese wording
// shows its category as explain_error names it (`area` + "错误" when it has none).
// "（详情已写入日志）" follows whenever a detail was left out: the caller logs the full error
// text. Pure; never throws.
std::string settings_failure_text(std::string_view what, const std::exception& error, std::string_view area);

// A key with a blank or line break inside (a paste that broke it) would reach the provider as
// typed: the save and the connection tests refuse it, naming the field by `label`.
bool has_inner_blank(std::string_view value);
std::string broken_key_text(std::string_view label);

// The regular provider record of the AI test; `max_tokens` 64 unless `no_token_cap` (per-role tests).
ProviderRecord ai_test_record(const std::filesystem::path& provider_config, const std::string& base_url,
                              const std::string& model, const std::string& api_key, bool no_token_cap = false);
// The decision-service record of the Qorv test.
ProviderRecord qorv_test_record(const std::string& base_url, const std::string& model, const std::string& api_key);

// One AI test request ("只返回JSON对象。", {test: true}, 15 s, display-only), repeated once
// directly after a network failure. The error text (explain_error with `area`, cut to 1000
// characters), or nothing on success.
std::optional<std::string> run_ai_connection_test(AiClient& client, const ProviderRecord& record,
                                                  std::string_view area = "AI连接");
// One Qorv test request (role ai1, question `available` of type noul), with the same repeat.
std::optional<std::string> run_qorv_connection_test(const QorvClient& client, const ProviderRecord& record);

}  // namespace brightloom

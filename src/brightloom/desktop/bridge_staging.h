#pragma once
// Staging of the shipped MT5 bridge service: when the install folder ships a bridge service file
// that differs from the terminal's copy, the new file is put in the terminal's service folder. The
// running service loads it only when the user restarts it, so the window then tells the user how.
//
// Runs once at start-up on the UI thread (file copies only; no bridge call). Never throws.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brightloom/base/logging_setup.h"
#include "brightloom/runtime/account_state.h"
#include "brightloom/runtime/config.h"

namespace brightloom {

inline constexpr std::string_view BUNDLED_BRIDGE_FILE = "BrightloomBridge.ex5";
inline constexpr std::string_view BRIDGE_NOTICE_TITLE = "新版桥接程序已自动安装";

// `MQL5/Services` under the settings' `mt5_data_dir`.
std::filesystem::path bundled_bridge_target(const Config& settings);

// Copies `install_root`/mql5/BrightloomBridge.ex5 over the terminal's copy (through the sibling
// "BrightloomBridge.ex5.updating", timestamps kept, then a rename) when the terminal's `MQL5`
// folder exists, the shipped file exists and the bytes differ. True when a file was replaced,
// which is logged; false otherwise, and on any file error, which is logged as a warning.
bool sync_bundled_bridge(const Config& settings, const LoggerPtr& logger,
                         const std::filesystem::path& install_root = INSTALL_ROOT());

// The text of the staged-bridge notice for a display snapshot, or nullopt when the running
// service already reports `installed_version` as its build (nothing to tell).
std::optional<std::string> staged_bridge_notice(const AccountState& snapshot, std::string_view installed_version,
                                                const std::filesystem::path& target);

}  // namespace brightloom

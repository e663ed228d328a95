/*
 * Compares the shipped bridge file with the terminal's copy, replaces the copy when they differ,
 * and words the notice for the user. sync_bundled_bridge writes to a sibling file first and
 * renames it last, so a failed copy leaves the installed file untouched. staged_bridge_notice
 * touches no files and judges only by the account snapshot.
 */
#include "brightloom/desktop/bridge_staging.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace brightloom {

namespace fs = std::filesystem;

namespace {

bool same_bytes(const fs::path& a, const fs::path& b) {
  // The cheap size check spares reading files that cannot match.
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream left(a, std::ios::binary);
  std::ifstream right(b, std::ios::binary);
  if (!left || !right) throw std::system_error(errno, std::generic_category(), "cannot read bridge file");
  return std::equal(std::istreambuf_iterator<char>(left), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(right), std::istreambuf_iterator<char>());
}

}  // namespace

fs::path bundled_bridge_target(const Config& settings) {
  return settings.get(keys::mt5_data_dir) / "MQL5" / "Services";
}

bool sync_bundled_bridge(const Config& settings, const LoggerPtr& logger, const fs::path& install_root) {
  const fs::path target_dir = bundled_bridge_target(settings);
  try {
    std::error_code ec;
    // Tested before create_directories, which would otherwise build an MQL5 tree under a wrong or
    // unset data folder.
    if (!fs::is_directory(target_dir.parent_path(), ec)) return false;
    const fs::path file_name(BUNDLED_BRIDGE_FILE);
    const fs::path source = install_root / "mql5" / file_name;
    const fs::path target = target_dir / file_name;
    fs::create_directories(target_dir);
    if (!fs::is_regular_file(source)) return false;
    if (fs::exists(target) && same_bytes(source, target)) return false;
    fs::path staging = target;
    staging += ".updating";
    // Overwriting clears a staging file left behind by an interrupted run.
    fs::copy_file(source, staging, fs::copy_options::overwrite_existing);
    fs::last_write_time(staging, fs::last_write_time(source));
    // Both paths share a folder, so the rename replaces the target in one step and no half-written
    // file appears under its name.
    fs::rename(staging, target);
    if (logger) {
      logger->info("Bundled MT5 bridge update staged in {}; it becomes active after the service restarts",
                   target_dir.string());
    }
    return true;
  } catch (const std::exception& error) {
    if (logger) logger->warn("Could not stage bundled MT5 bridge update: {}", error.what());
    return false;
  }
}

std::optional<std::string> staged_bridge_notice(const AccountState& snapshot, std::string_view installed_version,
                                                const fs::path& target) {
  // An offline snapshot gets a notice even if its build matches, because a bridge that is not
  // reporting cannot confirm what is running.
  if (snapshot.online && snapshot.bridge_build == installed_version) return std::nullopt;
  std::string text = "Quillmarsh已自动把新版桥接文件安装到：\n" + target.string() + "\n\n";
  if (snapshot.online) {
    text +=
        "桥接文件已更新；运行中的服务是否加载新版需以服务状态为准，复制文件和刷新导航器不会重新加载服务。\n\n"
        "请先确认账户空仓且无挂单，再在MT5导航器的“服务”中停止并重新启动 "
        "BrightloomBridge；也可以安全关闭后重新打开MT5。";
  } else {
    text +=
        "当前未收到绑定MT5的新版桥接状态。请在设置中所选的MT5里，确认空仓且无挂单后，在导航器“服务”中停止旧服务并重新启"
        "动"
        "BrightloomBridge。其他MT5的服务不会接入本软件；只刷新不会加载新版。";
  }
  return text;
}

}  // namespace brightloom

/*
 * Takes the process from its command line to the running application, or to a readable failure
 * text. commercial_main goes through its steps in a fixed order: version flag, instance guard,
 * folder choice, migration, environment variable, repair of interrupted writes, default files,
 * application. The path helpers normalise folders first, so that they can be compared as text.
 * run_startup_guard is meant to wrap that sequence and turns an exception into text for the user.
 */
#include "brightloom/runtime/commercial_launcher.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "brightloom/base/loose.h"
#include "brightloom/platform/known_folders.h"
#include "brightloom/runtime/commercial_setup.h"
#include "brightloom/runtime/config.h"
#include "brightloom/runtime/single_instance.h"
#include "brightloom/runtime/versioning.h"

namespace brightloom {
namespace fs = std::filesystem;

namespace {

fs::path absolute_normal(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // Without a usable current folder the path is kept as given, so there is still something to
  // compare.
  if (ec) abs = path;
  abs = abs.lexically_normal();
  // "a/b/" and "a/b" are the same folder.
  if (abs.has_relative_path() && abs.filename().empty()) abs = abs.parent_path();
  return abs;
}

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::string text = e.what();
    return text.empty() ? std::string("未知错误") : text;
  } catch (...) {
    return "未知错误";
  }
}

}  // namespace

bool version_flag_requested(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i) {
    std::string arg = loose::lower(args[i]);
    if (arg == "-v" || arg == "--version") return true;
  }
  return false;
}

bool is_source_tree_run() {
  // INSTALL_ROOT() names the source tree exactly when the executable runs from the build tree.
  fs::path exe = platform::executable_path();
  // An unknown executable path counts as an installed copy, which puts the data in the user's
  // folder rather than beside the program.
  if (exe.empty()) return false;
  return absolute_normal(INSTALL_ROOT()) != absolute_normal(exe.parent_path());
}

fs::path choose_data_folder(bool source_tree, const fs::path& install_root, const fs::path& local_app_data) {
  if (source_tree) return absolute_normal(install_root);
  return absolute_normal(local_app_data / "Quillmarsh" / "UserData");
}

std::vector<fs::path> old_install_folders(bool source_tree, const fs::path& install_root,
                                          const fs::path& local_app_data) {
  std::vector<fs::path> candidates;
  // The order matters to migrate_legacy_runtime: it copies only missing files, and a clean
  // migration that found something writes a marker that makes the call for the next folder return
  // at once.
  if (!source_tree) candidates.push_back(local_app_data / "Programs" / "Quillmarsh");
  candidates.push_back(install_root);
  std::vector<fs::path> out;
  for (const fs::path& candidate : candidates) {
    fs::path folder = absolute_normal(candidate);
    bool seen = false;
    for (const fs::path& kept : out) seen = seen || kept == folder;
    if (!seen) out.push_back(folder);
  }
  return out;
}

void commercial_main(const std::vector<std::string>& args, const std::function<void()>& run_application,
                     std::ostream& out) {
  // Answered before the guard, so the version prints even while another instance runs, and no data
  // folder is created for it.
  if (version_flag_requested(args)) {
    // A closed standard output must not end the process with a signal; the print is best effort.
    std::signal(SIGPIPE, SIG_IGN);
    try {
      out << current_version(INSTALL_ROOT()) << '\n';
      out.flush();
    } catch (...) {
    }
    return;
  }

  // Taken before the folder work, so a second process leaves before it could migrate or write
  // files alongside the first.
  if (!acquire_single_instance()) return;

  const bool source_tree = is_source_tree_run();
  const fs::path local_app_data = platform::local_app_data();
  const fs::path data_folder = choose_data_folder(source_tree, INSTALL_ROOT(), local_app_data);
  for (const fs::path& old_folder : old_install_folders(source_tree, INSTALL_ROOT(), local_app_data)) {
    // Must run before ensure_default_config: migration skips names that already exist, so default
    // files written first would keep old files of the same names out.
    migrate_legacy_runtime(old_folder, data_folder);
  }

  // The settings module reads this when it is first loaded, which must not have happened yet.
  if (::setenv("QUILLMARSH_DATA_ROOT", data_folder.c_str(), 1) != 0) {
    throw_os_error(errno, "无法设置数据目录环境变量");
  }

  // Before anything reads the data folder: a save cut off by a crash is put back whole.
  tidy_interrupted_writes(data_folder);
  ensure_default_config(data_folder);
  run_application();
}

int run_startup_guard(const std::function<void()>& body,
                      const std::function<void(const std::string& reason)>& show_error) {
  try {
    body();
  } catch (const UserCancelledStartup&) {
  } catch (const DisplayUnavailableError& error) {
    std::cerr << FRIENDLY_ERROR_TITLE << "\n\n" << friendly_error_text(error.what(), NO_DISPLAY_ADVICE) << std::endl;
  } catch (...) {
    // Read now, because inside the inner handler current_exception() is the failure of show_error,
    // not the one that stopped the start.
    const std::string reason = error_text(std::current_exception());
    try {
      show_error(reason);
    } catch (...) {
      std::cerr << "Start-up failure box could not be shown: " << error_text(std::current_exception()) << '\n'
                << FRIENDLY_ERROR_TITLE << "\n\n"
                << friendly_error_text(reason) << std::endl;
    }
  }
  return 0;
}

std::string friendly_error_text(const std::string& reason) {
  return friendly_error_text(reason, "请重新下载安装最新版本；如果问题仍然存在，请将此提示截图发送给卖家。");
}

std::string friendly_error_text(const std::string& reason, std::string_view advice) {
  return "软件启动时遇到问题，已停止运行。\n\n原因：" + reason + "\n\n" + std::string(advice);
}

}  // namespace brightloom

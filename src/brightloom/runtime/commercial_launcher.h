#pragma once
// The program's start-up sequence: the version flag, the single-instance guard, the data folder,
// the one-time migration out of older install folders, the first-run files, then the desktop
// application. The core part holds no window code: the application's entry and the failure box
// come in as callbacks from the executable.
//
// The sequence runs once per process, on the main thread, before any window exists.

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/errors.h"

namespace brightloom {

// Raised by a start-up step when the user cancelled it; start-up then ends without a failure box.
BRIGHTLOOM_ERROR_KIND(UserCancelledStartup, Error);
// Raised when no window can be opened at all (no display): no box can show it, so the guard
// writes the failure text, with what the user needs, to standard error.
BRIGHTLOOM_ERROR_KIND(DisplayUnavailableError, RuntimeError);

// True when some argument after the program name, lower-cased, is "-v" or "--version".
bool version_flag_requested(const std::vector<std::string>& args);

// True when the executable runs from the build tree (its install folder is then the source tree)
// rather than as an installed copy.
bool is_source_tree_run();

// The data folder: the install folder for a source-tree run, else
// <local application data>/Quillmarsh/UserData.
std::filesystem::path choose_data_folder(bool source_tree, const std::filesystem::path& install_root,
                                         const std::filesystem::path& local_app_data);

// The old install folders to migrate from, in order, absolute, duplicates dropped (first kept):
// for an installed copy <local application data>/Programs/Quillmarsh, then the install folder;
// for a source-tree run the install folder alone.
std::vector<std::filesystem::path> old_install_folders(bool source_tree, const std::filesystem::path& install_root,
                                                       const std::filesystem::path& local_app_data);

// The start-up sequence proper. `args` holds the command line, program name first. With the
// version flag it prints the installed version and a line end to `out` and returns; when another
// instance holds the guard it returns at once (that instance was asked to show its window);
// otherwise it fixes the data folder, migrates, publishes QUILLMARSH_DATA_ROOT, puts right what
// interrupted writes left (tidy_interrupted_writes), writes the missing first-run files and calls
// `run_application`, returning when that returns. Throws whatever a step
// or the application throws.
void commercial_main(const std::vector<std::string>& args, const std::function<void()>& run_application,
                     std::ostream& out);

// The guard around the sequence: runs `body`; UserCancelledStartup ends quietly;
// DisplayUnavailableError writes the failure title and text (with NO_DISPLAY_ADVICE) to standard
// error; any other error goes to `show_error` with its text (a failure of `show_error` itself is
// written to standard error). Returns the process's exit status, 0 in every case.
int run_startup_guard(const std::function<void()>& body,
                      const std::function<void(const std::string& reason)>& show_error);

// The three paragraphs of the start-up failure box for `reason`: what happened, the reason, and
// `advice` (by default: install the latest version again, then send a screenshot to the seller).
std::string friendly_error_text(const std::string& reason);
std::string friendly_error_text(const std::string& reason, std::string_view advice);
// The last paragraph when no display could be opened.
inline constexpr std::string_view NO_DISPLAY_ADVICE =
    "本软件需要图形界面：请在桌面会话中启动，并确认显示服务（DISPLAY 或 WAYLAND_DISPLAY）可用；无需重新安装。";
inline constexpr const char* FRIENDLY_ERROR_TITLE = "Quillmarsh 启动失败";

}  // namespace brightloom

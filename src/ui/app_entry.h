#pragma once
// The desktop application's entry and the start-up failure box.
//
// The entry builds the main window `App` and runs the event loop. Test hook: with the environment
// variable QUILLMARSH_EXIT_AFTER_START=1 the event loop ends right after the window is shown, so an
// end-to-end test can run a whole start and wait for the process to end.
// Both functions run on the main thread only.

#include <string>

#include "brightloom/base/errors.h"
#include "brightloom/runtime/commercial_launcher.h"

class QCoreApplication;

namespace brightloom::ui {

// Loads Qt's own Chinese texts (standard dialog buttons such as "确定" and "取消", the edit menus)
// into `app`; false when the translation file is not installed.
bool install_qt_translations(QCoreApplication& app);

// No window can be opened: the program ends with a failure status after saying why.
BRIGHTLOOM_ERROR_KIND(NoDisplayError, DisplayUnavailableError);

// Takes the single-instance guard again (returns at once when another process holds it), builds
// the main window (which loads the settings) and runs the event loop until a full exit destroys
// it. The window polls the show-window signal every 500 ms; when a second start has set it, the
// window is shown, restored, raised and activated and "Show-window signal received" goes to
// standard error. Throws the window's construction errors, or NoDisplayError when no display
// can be opened.
// `argc` and `argv` must outlive the call.
void app_main(int& argc, char** argv);

// Shows the start-up failure box titled "Quillmarsh 启动失败" naming `reason`, and returns when the
// user has closed it. Where no box can be seen (no display, or an offscreen or minimal Qt
// platform) the text and the reason the box is unavailable go to standard error instead.
void show_friendly_error(const std::string& reason);

}  // namespace brightloom::ui

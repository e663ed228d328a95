// The quillmarsh executable: the start-up sequence wired to the desktop application.

#include <iostream>
#include <string>
#include <vector>

#include "brightloom/qorv/qorv_planner.h"
#include "brightloom/runtime/commercial_launcher.h"
#include "ui/app_entry.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  brightloom::install_qorv_route();
  // Without a display nobody saw a window: the failure shows in the exit status as well.
  bool no_display = false;
  const int status = brightloom::run_startup_guard(
      [&] {
        brightloom::commercial_main(
            args,
            [&] {
              try {
                brightloom::ui::app_main(argc, argv);
              } catch (const brightloom::ui::NoDisplayError&) {
                no_display = true;
                throw;
              }
            },
            std::cout);
      },
      [](const std::string& reason) { brightloom::ui::show_friendly_error(reason); });
  return no_display ? 1 : status;
}

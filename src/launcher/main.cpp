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
  return brightloom::run_startup_guard(
      [&] { brightloom::commercial_main(args, [&] { brightloom::ui::app_main(argc, argv); }, std::cout); },
      [](const std::string& reason) { brightloom::ui::show_friendly_error(reason); });
}

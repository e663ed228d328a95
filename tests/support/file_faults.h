#pragma once
// Real file-system failures a test switches on and off, for code that must survive them. Switching
// leaves no change signal on any folder but the one holding the path concerned. Capabilities belong
// to a thread: hold the guard on the thread that runs the code under test.

#include <filesystem>
#include <memory>

namespace brightloom::testing {

// Until the guard goes, `path` can be neither searched nor read, by root too: its mode is 0 and
// this thread gives up the capabilities that let root pass file modes. Throws when it cannot.
std::shared_ptr<void> deny_access(const std::filesystem::path& path);

// Until the guard goes, every new descriptor of the process fails with EMFILE (the soft descriptor
// limit is lowered to the lowest free one). Throws when it cannot.
std::shared_ptr<void> exhaust_descriptors();

}  // namespace brightloom::testing

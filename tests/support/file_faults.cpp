/*
 * Causes real permission and descriptor failures through system calls, and returns each as a guard
 * whose deleter undoes it. The guards are shared_ptrs holding null: the deleter still runs when
 * the last copy goes, so the caller must keep the result.
 */
#include "support/file_faults.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace brightloom::testing {
namespace {

constexpr std::uint32_t kModeOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

// This thread's effective capabilities (the first word holds the ones that pass file modes).
void set_mode_overrides(bool on) {
  // A pid of 0 in the header means the calling thread. Switching on raises only capabilities still
  // in the permitted set, which switching off leaves untouched, so they can be regained.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) throw std::runtime_error("capget failed");
  const std::uint32_t wanted =
      on ? data[0].effective | (data[0].permitted & kModeOverrides) : data[0].effective & ~kModeOverrides;
  if (wanted == data[0].effective) return;
  data[0].effective = wanted;
  if (::syscall(SYS_capset, &header, data) != 0) throw std::runtime_error("capset failed");
}

}  // namespace

std::shared_ptr<void> deny_access(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || ::chmod(path.c_str(), 0) != 0) throw std::runtime_error("chmod failed");
  set_mode_overrides(false);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
  // type: 0100644 is restored as 0644.
  return std::shared_ptr<void>(nullptr, [path, mode = info.st_mode & 07777](void*) {
    // Release the guard on the thread that created it, since this changes the capabilities of
    // whichever thread runs the deleter.
    set_mode_overrides(true);
    ::chmod(path.c_str(), mode);
  });
}

std::shared_ptr<void> exhaust_descriptors() {
  rlimit before{};
  if (::getrlimit(RLIMIT_NOFILE, &before) != 0) throw std::runtime_error("getrlimit failed");
  // POSIX open() returns the lowest free descriptor number. If that is 7, numbers 0 to 6 are
  // taken, and a soft limit of 7 permits no number above 6.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (lowest_free < 0) throw std::runtime_error("no descriptor free");
  ::close(lowest_free);
  rlimit none = before;
  // Only the soft limit drops; the hard limit stays, so the guard can raise it again without
  // privilege.
  none.rlim_cur = static_cast<rlim_t>(lowest_free);
  if (::setrlimit(RLIMIT_NOFILE, &none) != 0) throw std::runtime_error("setrlimit failed");
  return std::shared_ptr<void>(nullptr, [before](void*) { ::setrlimit(RLIMIT_NOFILE, &before); });
}

}  // namespace brightloom::testing

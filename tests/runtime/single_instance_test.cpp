/*
 * Exercises named locks, named events and the single-instance guard with real processes.
 * XDG_RUNTIME_DIR or TEMP is redirected to a throwaway folder, so the lock and socket files stay
 * inside it. Other instances are forked children that report through their exit status, since
 * assertions recorded in a child would be lost to the parent. A holder takes the lock, creates the
 * event and polls it, while a child tries the same lock or sets the event by name.
 */
#include "brightloom/runtime/single_instance.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "brightloom/platform/named_objects.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using platform::NamedEvent;
using platform::NamedMutex;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kMutexName = "Local\\QuillmarshTest_Lock_v1";
constexpr const char* kEventName = "Local\\QuillmarshTest_Show_v1";

// Runs `body` in a forked child and returns its exit status (-1 when it did not exit normally).
// The child ends with _exit, so nothing of its state is cleaned up, as after a crash.
int run_in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // Stays 99 when body throws, so a throw is not taken for the 0 that means success.
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// lstat describes the entry itself rather than a link's target. A missing entry gives 0, which no
// mode expected here equals.
unsigned mode_of(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class NamedObjects : public ::testing::Test {
 protected:
  // Order matters: run is built from dir, and runtime reads run. The run folder is not made here,
  // so the code under test has to create it.
  TempDir dir;
  fs::path run = dir / "run";
  ScopedEnv runtime{"XDG_RUNTIME_DIR", run.c_str()};
};

TEST_F(NamedObjects, FilesAreNamedAfterTheObjectAndPrivate) {
  fs::path lock = platform::named_object_path(kMutexName, ".lock");
  EXPECT_EQ(lock, run / "Local_QuillmarshTest_Lock_v1.lock");
  EXPECT_EQ(mode_of(run), 0700u);  // created because it was missing

  NamedMutex mutex(kMutexName);
  ASSERT_TRUE(mutex.owned());
  EXPECT_EQ(mode_of(lock), 0600u);
  auto event = NamedEvent::create(kEventName);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(mode_of(run / "Local_QuillmarshTest_Show_v1.sock") & 0777, 0600u);
}

TEST_F(NamedObjects, SharedTemporaryFolderNamesCarryTheUser) {
  // Without a runtime folder the path falls back to TEMP, which users may share, so the effective
  // user id joins the name: id 1000 gives a file ending in -u1000.lock.
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv temp("TEMP", dir.path().c_str());
  EXPECT_EQ(platform::named_object_path(kMutexName, ".lock"),
            dir / ("Local_QuillmarshTest_Lock_v1-u" + std::to_string(::geteuid()) + ".lock"));
}

TEST_F(NamedObjects, HeldLockRefusesAnotherProcessUntilReleased) {
  auto holder = std::make_unique<NamedMutex>(kMutexName);
  ASSERT_EQ(holder->state(), NamedMutex::State::kOwned);
  auto child_state = [] { return static_cast<int>(NamedMutex(kMutexName).state()); };
  EXPECT_EQ(run_in_child(child_state), static_cast<int>(NamedMutex::State::kHeldElsewhere));
  // A second holder inside the same process is refused as well.
  EXPECT_EQ(NamedMutex(kMutexName).state(), NamedMutex::State::kHeldElsewhere);

  holder.reset();
  EXPECT_EQ(run_in_child(child_state), static_cast<int>(NamedMutex::State::kOwned));
}

TEST_F(NamedObjects, EventSetFromAnotherProcessIsSeenOnce) {
  NamedMutex mutex(kMutexName);
  ASSERT_TRUE(mutex.owned());
  auto event = NamedEvent::create(kEventName);
  ASSERT_NE(event, nullptr);
  // try_wait uses the signal up: false before any set, true once after it, then false again.
  EXPECT_FALSE(event->try_wait());

  EXPECT_EQ(run_in_child([] { return NamedEvent::set(kEventName) ? 0 : 1; }), 0);
  EXPECT_TRUE(event->try_wait());
  EXPECT_FALSE(event->try_wait());

  // A burst of sets before the next poll is one signal.
  EXPECT_EQ(run_in_child([] {
              for (int i = 0; i < 5; ++i) {
                if (!NamedEvent::set(kEventName)) return 1;
              }
              return 0;
            }),
            0);
  EXPECT_TRUE(event->try_wait());
  EXPECT_FALSE(event->try_wait());

  EXPECT_FALSE(NamedEvent::set("Local\\QuillmarshTest_Nobody_v1"));
}

TEST_F(NamedObjects, HolderThatDiedLeavesARecoverableSocket) {
  int crashed = run_in_child([] {
    // Neither object is destroyed: the mutex is not deleted and release gives up the event, so the
    // socket file outlives the process. Codes 1 and 2 tell a refused lock from a failed event.
    auto* mutex = new NamedMutex(kMutexName);
    if (!mutex->owned()) return 1;
    return NamedEvent::create(kEventName).release() != nullptr ? 0 : 2;  // never cleaned up
  });
  ASSERT_EQ(crashed, 0);
  ASSERT_TRUE(fs::exists(fs::symlink_status(run / "Local_QuillmarshTest_Show_v1.sock")));
  EXPECT_FALSE(NamedEvent::set(kEventName));  // nobody listens on the leftover

  NamedMutex mutex(kMutexName);
  ASSERT_TRUE(mutex.owned());  // the kernel released the dead holder's lock
  auto event = NamedEvent::create(kEventName);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(run_in_child([] { return NamedEvent::set(kEventName) ? 0 : 1; }), 0);
  EXPECT_TRUE(event->try_wait());
}

TEST_F(NamedObjects, RuntimeFolderLongerThanASocketAddressStillWorks) {
  // A Unix socket address holds 108 bytes of path on Linux, so this 120-character folder name
  // alone overflows it, yet stays below the usual 255-byte limit for one name.
  fs::path deep = dir / std::string(120, 'd');
  ScopedEnv long_runtime("XDG_RUNTIME_DIR", deep.c_str());
  NamedMutex mutex(kMutexName);
  ASSERT_TRUE(mutex.owned());
  auto event = NamedEvent::create(kEventName);
  ASSERT_NE(event, nullptr);
  EXPECT_TRUE(fs::exists(fs::symlink_status(deep / "Local_QuillmarshTest_Show_v1.sock")));
  EXPECT_EQ(run_in_child([] { return NamedEvent::set(kEventName) ? 0 : 1; }), 0);
  EXPECT_TRUE(event->try_wait());
}

TEST(SingleInstance, SecondInstanceSignalsTheFirstAndTheGuardIsReentrant) {
  TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "run").c_str());
  // ready tells the parent that the first instance holds the guard; go tells that instance that
  // the second start has finished. Without them the second start could run first, or the event be
  // polled before it was set.
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);

  pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    // Exit codes 10 to 17 identify the failing step. The repeated call must succeed too, and must
    // not signal the process's own event.
    if (!acquire_single_instance()) ::_exit(10);
    if (!acquire_single_instance()) ::_exit(11);
    platform::NamedEvent* event = show_event_handle();
    if (event == nullptr) ::_exit(12);
    if (event->try_wait()) ::_exit(13);
    char byte = 'r';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(14);
    if (::read(go[0], &byte, 1) != 1) ::_exit(15);
    if (!event->try_wait()) ::_exit(16);  // the second start asked for the window
    if (event->try_wait()) ::_exit(17);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char byte = 0;
  // A child that exits early closes the last write end, so this read returns 0 instead of hanging.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "first instance failed to take the guard";

  // Each instance runs in a child of its own, so this process never holds the guard.
  EXPECT_EQ(run_in_child([] {
              if (acquire_single_instance()) return 1;
              return show_event_handle() == nullptr ? 0 : 2;
            }),
            0);
  // Sent only after the second start has exited, so its signal is already pending when the first
  // instance polls.
  ASSERT_EQ(::write(go[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(ready[0]);
  ::close(go[1]);

  // The first instance is gone, so the next one takes the guard.
  EXPECT_EQ(run_in_child([] {
              if (!acquire_single_instance() || !acquire_single_instance()) return 1;
              return show_event_handle() != nullptr ? 0 : 2;
            }),
            0);
}

}  // namespace
}  // namespace brightloom

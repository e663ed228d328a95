// State files as the system keeps them: NaN and the infinities read and written as bare tokens,
// and a replaced file's folder flushed after the rename.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "brightloom/base/errors.h"
#include "brightloom/base/json_file.h"
#include "support/temp_dir.h"

namespace {

// Every fsync of this program, by the path of what it flushed, in order, with whether the target
// of the write in progress already held its new bytes at that moment.
struct SyncRecord {
  std::string path;
  bool target_replaced = false;
};
std::mutex sync_mutex;
std::vector<SyncRecord> syncs;
std::string watched_target;
std::string watched_bytes;

std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(link, buffer, sizeof(buffer) - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

// Stands in front of the C library's fsync so the tests see what a write flushed.
extern "C" int fsync(int fd) {
  using Real = int (*)(int);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
  {
    std::lock_guard lock(sync_mutex);
    SyncRecord record{fd_path(fd), false};
    if (!watched_target.empty()) {
      std::error_code ec;
      record.target_replaced = std::filesystem::exists(watched_target, ec) &&
                               brightloom::testing::read_file(watched_target) == watched_bytes;
    }
    syncs.push_back(std::move(record));
  }
  return real(fd);
}

namespace brightloom {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(NonFiniteLiterals, ReadAsNumbersOnlyWhereAValueStands) {
  const Json read = parse_json(R"({"a": NaN, "b": Infinity, "c": -Infinity, "s": "NaN", "l": [NaN,Infinity]})");
  EXPECT_TRUE(std::isnan(read["a"].get<double>()));
  EXPECT_EQ(read["b"].get<double>(), kInf);
  EXPECT_EQ(read["c"].get<double>(), -kInf);
  EXPECT_EQ(read["s"], "NaN");
  EXPECT_TRUE(std::isnan(read["l"][0].get<double>()));
  EXPECT_EQ(read["l"][1].get<double>(), kInf);
  EXPECT_EQ(parse_json("Infinity").get<double>(), kInf);

  // Strings keep the words, escapes included, and a file using control escapes still reads.
  const Json texts = parse_json(R"({"x": "a \"NaN\" b", "y": "\u0001qm", "NaN": -Infinity})");
  EXPECT_EQ(texts["x"], "a \"NaN\" b");
  EXPECT_EQ(texts["y"], "\x01qm");
  EXPECT_EQ(texts["NaN"].get<double>(), -kInf);

  for (const char* broken : {R"({"a": NaNa})", R"({"a": xNaN})", R"({"a": -NaN})", R"({"a": Infinit})",
                             R"({"a": +Infinity})", R"({"a": nan})", R"([1NaN])"}) {
    EXPECT_THROW(parse_json(broken), JsonParseError) << broken;
  }
}

TEST(NonFiniteLiterals, WrittenOnlyByTheStyleThatAsksForThem) {
  const Json state = {{"closing_loss_limit", kInf}, {"low", -kInf}, {"gap", std::nan("")}};
  loose::DumpStyle literals = loose::kSpaced;
  literals.non_finite = loose::NonFinite::kLiterals;
  const std::string text = loose::dump(state, literals);
  EXPECT_EQ(text, R"({"closing_loss_limit": Infinity, "low": -Infinity, "gap": NaN})");
  EXPECT_EQ(loose::dump(state, loose::kCompact), R"({"closing_loss_limit":null,"low":null,"gap":null})");
  loose::DumpStyle refuse = loose::kCompact;
  refuse.non_finite = loose::NonFinite::kRefuse;
  EXPECT_THROW(loose::dump(state, refuse), ValueError);
  EXPECT_EQ(loose::dump(Json{{"a", 1.5}}, refuse), R"({"a":1.5})");

  TempDir tmp;
  const fs::path file = tmp / "runtime_state.json";
  write_json_atomic(file, state, literals);
  const Json back = read_json_object(file);
  EXPECT_EQ(back["closing_loss_limit"].get<double>(), kInf);
  EXPECT_EQ(back["low"].get<double>(), -kInf);
  EXPECT_TRUE(std::isnan(back["gap"].get<double>()));
}

TEST(DurableWrites, TheFolderIsFlushedAfterTheRename) {
  TempDir tmp;
  const fs::path target = tmp / "state.json";
  write_file(target, "old");
  {
    std::lock_guard lock(sync_mutex);
    syncs.clear();
    watched_target = target.string();
    watched_bytes = "new";
  }
  write_file_atomic(target, "new");
  std::vector<SyncRecord> seen;
  {
    std::lock_guard lock(sync_mutex);
    seen = syncs;
    watched_target.clear();
  }
  const std::string folder = fs::canonical(tmp.path()).string();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].path, folder);  // the temporary file's contents, before the rename
  EXPECT_FALSE(seen[0].target_replaced);
  EXPECT_EQ(seen[1].path, folder);
  EXPECT_TRUE(seen[1].target_replaced);
}

}  // namespace
}  // namespace brightloom

/*
 * Checks how version texts become comparable three-number keys, how the installed version is read
 * from product.json, and how the user agent is put together from it. Table cases feed small inputs
 * through version_key() and current_version(), the latter against a temporary directory of its own
 * per case. The last test takes its expected value from the real install root, so it holds
 * whatever version is installed there.
 */
#include "brightloom/runtime/versioning.h"

#include <optional>

#include <gtest/gtest.h>

#include "brightloom/base/loose.h"
#include "brightloom/runtime/config.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

using testing::TempDir;
using testing::write_file;

// Text from the first dash on is dropped, which leaves nothing of "-1.2.3" and gives {0, 0, 0}. A
// part that is not a plain number counts as 0, so "v1.2" is {0, 2, 0}, and a number too large for
// 64 bits stops at INT64_MAX.
TEST(VersionKey, Table) {
  struct Case {
    const char* text;
    VersionKey key;
  } cases[] = {
      {"1.2.10-beta", {1, 2, 10}},
      {"v1.2", {0, 2, 0}},
      {"1.2.3.4", {1, 2, 3}},
      {"", {0, 0, 0}},
      {"1.2.3", {1, 2, 3}},
      {"2", {2, 0, 0}},
      {"1.x.3", {1, 0, 3}},
      {"1..3", {1, 0, 3}},
      {"1.2.3-RC1-extra", {1, 2, 3}},
      {"-1.2.3", {0, 0, 0}},
      {" 1 . 2 ", {1, 2, 0}},
      {"1.2.99999999999999999999999", {1, 2, INT64_MAX}},
  };
  for (const Case& c : cases) EXPECT_EQ(version_key(c.text), c.key) << c.text;
}

TEST(VersionKey, OrdersNumerically) {
  // Compared as text, "1.2.10" would sort before "1.2.9".
  EXPECT_GT(version_key("1.2.10"), version_key("1.2.9"));
  EXPECT_GT(version_key("1.10.0"), version_key("1.9.9"));
  EXPECT_EQ(version_key("1.2.3-beta"), version_key("1.2.3"));
  EXPECT_EQ(version_key("1.2.3-BETA"), version_key("1.2.3"));
}

TEST(CurrentVersion, ProductFileTable) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nullopt: no product.json
    const char* version;
  } cases[] = {
      {"plain", R"({"product": "Quillmarsh", "version": "1.4.2"})", "1.4.2"},
      {"byte-order mark", "\xEF\xBB\xBF{\"version\": \"2.0.1\"}", "2.0.1"},
      {"non-ASCII kept", R"({"version": "1.0.0-测试"})", "1.0.0-测试"},
      {"missing file", std::nullopt, "0.0.0"},
      {"no version", R"({"product": "Quillmarsh"})", "0.0.0"},
      {"empty version", R"({"version": ""})", "0.0.0"},
      {"null version", R"({"version": null})", "0.0.0"},
      {"malformed", R"({"version": "1.0.0")", "0.0.0"},
      {"array", R"(["1.0.0"])", "0.0.0"},
      {"string", R"("1.0.0")", "0.0.0"},
      {"empty file", "", "0.0.0"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // An empty string still writes an empty file; only nullopt leaves product.json out.
    if (c.bytes) write_file(dir / "product.json", *c.bytes);
    EXPECT_EQ(current_version(dir.path()), c.version) << c.name;
  }
}

TEST(CurrentVersion, ReadsTheFileOnEveryCall) {
  TempDir dir;
  write_file(dir / "product.json", R"({"version": "1.0.0"})");
  EXPECT_EQ(current_version(dir.path()), "1.0.0");
  write_file(dir / "product.json", R"({"version": "1.0.1"})");
  EXPECT_EQ(current_version(dir.path()), "1.0.1");
}

TEST(UserAgent, ProductAndInstalledVersion) {
  std::string installed = app_version();
  std::string on_disk = loose::trim(current_version(INSTALL_ROOT()));
  EXPECT_EQ(installed, on_disk.empty() ? "0.0.0" : on_disk);
  EXPECT_EQ(installed, app_version());  // remembered
  EXPECT_EQ(user_agent(), "Quillmarsh/" + installed);
  EXPECT_EQ(user_agent("Quillmarsh-Delta"), "Quillmarsh-Delta/" + installed);
  // An empty or blank product name falls back to the default one.
  EXPECT_EQ(user_agent(""), "Quillmarsh/" + installed);
  EXPECT_EQ(user_agent("   "), "Quillmarsh/" + installed);
}

}  // namespace
}  // namespace brightloom

/*
 * Tests the updater from manifest to installer file against a local fake server, with a fake clock
 * and redirected folders. fetch_manifest gets the manifest, checks its shape and signature and
 * returns it whole; download_verified then fetches the installer under a working name, compares
 * size and hash, and renames it into place. A failed download is tried once more with a rebuilt
 * URL before the error reaches the caller. Two plain tests pin the exact text of the signed
 * payload and of the download URL, and the last one covers launching.
 */
#include "brightloom/runtime/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "brightloom/base/base64.h"
#include "brightloom/base/errors.h"
#include "brightloom/base/hashing.h"
#include "support/fake_clock.h"
#include "support/fake_http_server.h"
#include "support/fake_update_server.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::FakeResponse;
using testing::FakeUpdateServer;
using testing::ScopedEnv;
using testing::ScopedNoProxy;
using testing::TempDir;

// Builds repeatable content with values from 0 to 250, so NUL bytes occur and the data is not
// plain text. With seed 'a' (97) it starts 97, 228, 108, the third being (2 * 131 + 97) % 251. The
// pattern repeats every 251 bytes.
std::string pattern_bytes(std::size_t n, char seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + static_cast<unsigned char>(seed)) % 251);
  return out;
}

// Rebuilds the full error message, which shows the first 12 hex digits of each hash, expected
// before actual. The comparison is exact, so a change of wording in the updater has to be made
// here as well.
std::string mismatch_text(const std::string& expected, const std::string& actual) {
  return "安装包校验不一致（期望" + expected.substr(0, 12) + "，实际" + actual.substr(0, 12) +
         "），可能读取到代理缓存；请稍后重试更新";
}

class UpdaterTest : public ::testing::Test {
 protected:
  // The environment values derive from temp_, which is declared first and so already exists. The
  // clock starts at 1700000000 seconds, which appears in requests as 1700000000000 milliseconds.
  UpdaterTest()
      : temp_env_("TEMP", temp_.path().c_str()),
        local_env_("LOCALAPPDATA", (temp_.path() / "local").c_str()),
        clock_(1700000000.0) {}

  Updater updater_with_key(std::string public_key) {
    UpdaterSettings settings;
    // The added slash must not reach the request path: the manifest test expects exactly
    // /api/version.
    settings.base_url = server_.base_url() + "/";
    settings.public_key = std::move(public_key);
    // The updater gets a pointer to the fixture's clock, so advancing clock_ later changes the
    // times it sends. It must not outlive the fixture.
    settings.clock = &clock_;
    return Updater(settings);
  }
  Updater updater() { return updater_with_key(server_.public_key()); }

  // Mirrors the folder the updater derives from LOCALAPPDATA, which the fixture sets to the
  // "local" folder under temp_.
  fs::path downloads() const { return temp_.path() / "local" / "Quillmarsh" / "Updates"; }
  fs::path installer_path(const std::string& version) const {
    return downloads() / ("Quillmarsh_Setup_" + version + ".exe");
  }
  // The partial file sits in the same folder as the final one, so finishing is a rename within one
  // folder.
  fs::path working_path(const std::string& version) const {
    return downloads() / ("Quillmarsh_Setup_" + version + ".download");
  }

  TempDir temp_;
  ScopedEnv temp_env_;
  ScopedEnv local_env_;
  ScopedNoProxy no_proxy_;
  FakeClock clock_;
  FakeUpdateServer server_;
};

TEST(ManifestPayloadTest, CanonicalPayloadHoldsOnlySignedKeysSortedAndAsciiEscaped) {
  Json manifest = Json::parse(R"({"version":"1.2.0","sha256":"ABCDEF","size":1048576,
      "download_url":"https://h.example/a?x=1&y=2","product":"量化","expires_at":"2020-01-01T00:00:00Z",
      "notes":"不签名","signature":"xyz"})");
  EXPECT_EQ(canonical_manifest_payload(manifest),
            R"({"download_url":"https://h.example/a?x=1&y=2","expires_at":"2020-01-01T00:00:00Z",)"
            R"("product":"\u91cf\u5316","sha256":"ABCDEF","size":1048576,"version":"1.2.0"})");
  // Absent keys stay out; numbers keep their form: integers as integers, fractions shortest.
  EXPECT_EQ(canonical_manifest_payload(Json::parse(R"({"version":1.0,"size":2.5e-05,"sha256":"a"})")),
            R"({"sha256":"a","size":2.5e-05,"version":1.0})");
}

TEST(UpdateUrlTest, QueryKeysAreSetAndOthersKept) {
  const std::string hash = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // A key that is present is replaced where it stands: qm_attempt=9 becomes 2 and stays first. The
  // repeated x keeps one place with its last value, 2. Missing qm_ keys are appended, the hash is
  // cut to 16 digits, and the fragment stays last. The plus in the version is escaped to %2B, but
  // the existing a+b is left alone.
  EXPECT_EQ(update_download_url("https://h.example:8443/p/setup.exe?qm_attempt=9&x=1&x=2&k=a+b&blank=&qm_sha256=old#top",
                                "1.2.3+build", hash, 2, 1700000000123),
            "https://h.example:8443/p/setup.exe?qm_attempt=2&x=2&k=a+b&blank=&qm_sha256=0123456789abcdef"
            "&qm_version=1.2.3%2Bbuild&qm_time=1700000000123#top");
  // With no query to start from, the four keys appear in their fixed order: version, hash,
  // attempt, time.
  EXPECT_EQ(update_download_url("http://h/s.exe", "2.0", hash, 1, 5),
            "http://h/s.exe?qm_version=2.0&qm_sha256=0123456789abcdef&qm_attempt=1&qm_time=5");
}

TEST_F(UpdaterTest, SignedManifestIsAcceptedWithUnsignedKeysAndAPastExpiry) {
  Json manifest = server_.manifest_for("1.2.3", "installer");
  manifest["expires_at"] = "2001-01-01T00:00:00Z";
  // expires_at belongs to the signed payload, so the manifest has to be signed again after the
  // change. The date is long past and the manifest is still accepted.
  manifest = server_.signed_manifest(manifest);
  manifest["notes"] = "修复若干问题";  // added after signing: carried, not signed
  manifest["mandatory"] = true;
  server_.serve_manifest(manifest);

  EXPECT_EQ(updater().fetch_manifest(), manifest);

  auto requests = server_.manifest_requests();
  ASSERT_EQ(requests.size(), 1u);
  // The time is the fake clock in milliseconds, so each moment gives a different URL.
  EXPECT_EQ(requests[0].target, "/api/version?request_time=1700000000000");
  EXPECT_EQ(requests[0].header("Cache-Control"), "no-store, no-cache");
  EXPECT_EQ(requests[0].header("Pragma"), "no-cache");
  EXPECT_EQ(requests[0].header("User-Agent"), "Quillmarsh-Updater");
}

TEST_F(UpdaterTest, BadSignaturesAreRefused) {
  const Json good = server_.manifest_for("1.2.3", "installer");
  FakeUpdateServer other;  // a different signer
  struct Case {
    const char* name;
    Json manifest;
  };
  std::vector<Case> cases;
  // Works on a copy and leaves the old signature in place, so just the one named key differs from
  // a manifest that verifies.
  auto changed = [&](const char* key, Json value) {
    Json m = good;
    m[key] = std::move(value);
    return m;
  };
  cases.push_back({"changed version", changed("version", "1.2.4")});
  cases.push_back({"changed size", changed("size", 10)});
  cases.push_back({"changed url", changed("download_url", server_.http().url("/evil.exe"))});
  cases.push_back({"added signed key", changed("product", "Other")});
  Json missing = good;
  missing.erase("signature");
  cases.push_back({"missing signature", missing});
  cases.push_back({"empty signature", changed("signature", "")});
  cases.push_back({"not base64", changed("signature", "!!!not*base64!!!")});
  // Valid base64url, but it decodes to nine bytes; this reaches the length check that the
  // undecodable text above does not.
  cases.push_back({"short signature", changed("signature", base64url_encode("too short"))});
  cases.push_back({"not text", changed("signature", 12345)});
  cases.push_back({"other signer", other.signed_manifest(good)});

  // One updater serves every case, and it still verifies the good manifest at the end, so a
  // refusal leaves no lasting state.
  Updater u = updater();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.serve_manifest(c.manifest);
    try {
      u.fetch_manifest();
      // Reached only if nothing was thrown. An exception of another type is not caught here and
      // fails the test.
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), MANIFEST_SIGNATURE_INVALID);
    }
  }

  // The wrong public key, or one that is not a key at all, verifies nothing.
  server_.serve_manifest(good);
  EXPECT_THROW(updater_with_key(other.public_key()).fetch_manifest(), ValueError);
  // The direct check answers false for an unusable key or a manifest that is not an object; it
  // does not throw.
  EXPECT_FALSE(updater_with_key("short").verify_manifest_signature(good, good["signature"].get<std::string>()));
  EXPECT_FALSE(u.verify_manifest_signature(Json::array(), good["signature"].get<std::string>()));
  EXPECT_TRUE(u.verify_manifest_signature(good, good["signature"].get<std::string>()));
  // The built-in key is not this test signer's.
  EXPECT_FALSE(Updater().verify_manifest_signature(good, good["signature"].get<std::string>()));
}

TEST_F(UpdaterTest, MalformedManifestsAndServerErrorsAreRaised) {
  Updater u = updater();
  // Each body is valid JSON but is not an object, or has a required key missing, empty or null.
  // None carries a signature, so getting the format message also shows that the shape is checked
  // first.
  const char* format_errors[] = {
      "[]",
      "{}",
      "\"text\"",
      R"({"version":"","sha256":"ab","download_url":"http://h/x"})",
      R"({"version":"1.0","download_url":"http://h/x"})",
      R"({"version":"1.0","sha256":"ab","download_url":null})",
  };
  for (const char* body : format_errors) {
    SCOPED_TRACE(body);
    server_.serve_manifest_body(body);
    try {
      u.fetch_manifest();
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), MANIFEST_FORMAT_INVALID);
    }
  }

  server_.serve_manifest_body("<html>proxy login</html>");
  EXPECT_THROW(u.fetch_manifest(), JsonParseError);
  // With status 200 the same body would be a format error, so the status has to be checked before
  // the content.
  server_.serve_manifest_body("{}", 503);
  EXPECT_THROW(u.fetch_manifest(), HttpStatusError);
}

TEST_F(UpdaterTest, VerifiedDownloadIsRenamedIntoPlace) {
  // Larger than two blocks, so the copy crosses block boundaries.
  const std::string installer = pattern_bytes(2 * Updater::kDownloadBlock + 12345, 'a');
  server_.serve_manifest(server_.manifest_for("2.0.1", installer));
  server_.serve_installer("/download/setup.exe", installer);
  // Both names are already taken: the leftover partial file must be overwritten rather than
  // appended to, and the rename must replace the older installer.
  testing::write_file(working_path("2.0.1"), "stale partial download");
  testing::write_file(installer_path("2.0.1"), "older installer of the same name");

  Updater u = updater();
  const fs::path path = u.download_verified(u.fetch_manifest());

  EXPECT_EQ(path, installer_path("2.0.1"));
  EXPECT_EQ(testing::read_file(path), installer);
  EXPECT_FALSE(fs::exists(working_path("2.0.1")));
  auto downloads = server_.http().requests_to("/download/setup.exe");
  // A single request shows that the first attempt was enough.
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].header("Accept"), "application/octet-stream");
  EXPECT_EQ(downloads[0].header("Cache-Control"), "no-store, no-cache");
  EXPECT_EQ(downloads[0].header("User-Agent"), "Quillmarsh-Updater");
}

// The shared temporary folder is the wrong place: another account could plant a link under the
// predictable name. The download lives in a folder of this user and never follows a name in it.
TEST_F(UpdaterTest, DownloadsStayInAPrivateFolderAndFollowNoLink) {
  const std::string installer = pattern_bytes(3000, 'p');
  server_.serve_manifest(server_.manifest_for("2.0.2", installer));
  server_.serve_installer("/download/setup.exe", installer);
  const fs::path victim = temp_.path() / "victim.txt";
  testing::write_file(victim, "precious");
  fs::create_directories(downloads());
  // Opens the existing folder to everyone, so the 0700 check below proves that the updater
  // tightens a folder it did not create.
  fs::permissions(downloads(), fs::perms::all);
  // Both names lead to the victim file. Writing through either link would destroy its text, so the
  // links themselves have to be replaced.
  fs::create_symlink(victim, working_path("2.0.2"));
  fs::create_symlink(victim, installer_path("2.0.2"));

  Updater u = updater();
  const fs::path path = u.download_verified(u.fetch_manifest());
  EXPECT_EQ(path, installer_path("2.0.2"));
  EXPECT_EQ(testing::read_file(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(testing::read_file(path), installer);
  struct stat st {};
  ASSERT_EQ(::stat(downloads().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(temp_.path() / "Quillmarsh_Setup_2.0.2.exe"));

  // A link in place of the folder itself is refused, not followed.
  fs::remove_all(downloads());
  // The link gets a real, empty target; if the updater followed it, a file would show up there.
  fs::create_directories(temp_.path() / "elsewhere");
  fs::create_symlink(temp_.path() / "elsewhere", downloads());
  EXPECT_THROW(u.download_verified(u.fetch_manifest()), OSError);
  EXPECT_TRUE(fs::is_empty(temp_.path() / "elsewhere"));
}

TEST_F(UpdaterTest, DownloadThatNeverMatchesIsRefusedAndLeavesNothing) {
  const std::string installer = "the real installer";
  const std::string stale = "a stale proxy copy";
  struct Case {
    const char* name;
    std::string served;
    std::int64_t size_delta;
  };
  // Both texts are 18 bytes long, so the first case can fail on the hash alone. The second serves
  // the right bytes but expects 19, and its message therefore shows the same hash twice.
  const Case cases[] = {
      {"hash differs", stale, 0},
      {"size differs", installer, 1},
  };
  Updater u = updater();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the requests of the previous case, so the count of two below belongs to this case
    // alone.
    server_.http().clear_requests();
    Json manifest = server_.manifest_for("3.0.0", installer);
    // The size is changed without signing again and the error is still a mismatch:
    // download_verified does not check the signature, so callers pass it a manifest that
    // fetch_manifest has accepted.
    manifest["size"] = static_cast<std::int64_t>(installer.size()) + c.size_delta;
    server_.serve_installer("/download/setup.exe", c.served);
    try {
      u.download_verified(manifest);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), mismatch_text(sha256_hex(installer), sha256_hex(c.served)));
    }
    EXPECT_FALSE(fs::exists(installer_path("3.0.0")));
    EXPECT_FALSE(fs::exists(working_path("3.0.0")));
    auto downloads = server_.http().requests_to("/download/setup.exe");
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(downloads[0].param("qm_attempt"), "1");
    EXPECT_EQ(downloads[1].param("qm_attempt"), "2");
  }
}

TEST_F(UpdaterTest, SecondAttemptRescuesAStaleOrFailedFirst) {
  const std::string installer = pattern_bytes(5000, 'z');
  const Json manifest = server_.manifest_for("3.1.0", installer);
  Updater u = updater();

  // Queued responses are given out in order, so the first attempt gets the stale copy and the
  // second the real one.
  server_.enqueue_installer("/download/setup.exe", FakeResponse::bytes("stale copy"));
  server_.enqueue_installer("/download/setup.exe", FakeResponse::bytes(installer));
  EXPECT_EQ(testing::read_file(u.download_verified(manifest)), installer);

  // Removes the first result, so the file read below can only come from the new download.
  fs::remove(installer_path("3.1.0"));
  server_.http().clear_routes();
  server_.enqueue_installer("/download/setup.exe", FakeResponse::text("busy", 503));
  server_.enqueue_installer("/download/setup.exe", FakeResponse::bytes(installer));
  EXPECT_EQ(testing::read_file(u.download_verified(manifest)), installer);
}

TEST_F(UpdaterTest, SecondFailedAttemptRaisesItsErrorAndLeavesNothing) {
  const std::string installer = pattern_bytes(5000, 'q');
  const Json manifest = server_.manifest_for("3.2.0", installer);
  Updater u = updater();

  server_.enqueue_installer("/download/setup.exe", FakeResponse::bytes("stale copy"));
  // The first attempt ends in a hash mismatch and the second in a 404; the caller sees the error
  // of the last attempt.
  server_.enqueue_installer("/download/setup.exe", FakeResponse::text("gone", 404));
  EXPECT_THROW(u.download_verified(manifest), HttpStatusError);

  FakeResponse broken = FakeResponse::bytes(installer);
  // A transfer cut off midway has to surface as a connection error, not as a hash mismatch over
  // partial data.
  broken.break_connection = true;
  server_.http().clear_routes();
  server_.enqueue_installer("/download/setup.exe", broken);
  EXPECT_THROW(u.download_verified(manifest), HttpConnectionError);

  EXPECT_FALSE(fs::exists(installer_path("3.2.0")));
  EXPECT_FALSE(fs::exists(working_path("3.2.0")));
}

TEST_F(UpdaterTest, WithoutAnExpectedSizeAnyLengthWithTheRightHashIsAccepted) {
  const std::string installer = pattern_bytes(777, 'k');
  server_.serve_installer("/download/setup.exe", installer);
  Updater u = updater();
  // A missing size, 0 and an empty string all mean that no size is known, which leaves the hash as
  // the only check. Json() is null and stands for the missing key.
  for (Json size : {Json(), Json(0), Json("")}) {
    SCOPED_TRACE(size.dump());
    Json manifest = server_.manifest_for("4.0.0", installer);
    if (size.is_null()) manifest.erase("size");
    else manifest["size"] = size;
    EXPECT_EQ(testing::read_file(u.download_verified(manifest)), installer);
  }
}

TEST_F(UpdaterTest, DownloadUrlQueryIsRebuiltOnTheWire) {
  const std::string installer = "bytes";
  Json manifest = server_.manifest_for("5.0.0", installer);
  // qm_attempt and qm_time are already present and keep their places with new values, while the
  // version and hash are appended. The fragment is not sent to the server.
  manifest["download_url"] = server_.http().url("/dl/setup.exe?qm_attempt=9&channel=stable&empty=&qm_time=1#part");
  manifest = server_.signed_manifest(manifest);
  server_.serve_installer("/dl/setup.exe", installer);
  // Moves the clock by 42 ms, so qm_time must end in 042; a time rounded to seconds would show.
  clock_.advance(std::chrono::milliseconds(42));

  updater().download_verified(manifest);

  auto downloads = server_.http().requests_to("/dl/setup.exe");
  ASSERT_EQ(downloads.size(), 1u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"qm_attempt", "1"},
      {"channel", "stable"},
      {"empty", ""},
      {"qm_time", "1700000000042"},
      {"qm_version", "5.0.0"},
      {"qm_sha256", sha256_hex(installer).substr(0, 16)},
  };
  // The comparison includes order, so it also checks where each key stands.
  EXPECT_EQ(downloads[0].query, expected);
}

TEST_F(UpdaterTest, ManifestThatCannotNameASafeFileIsRefused) {
  const std::string installer = "bytes";
  server_.serve_installer("/download/setup.exe", installer);
  Updater u = updater();
  // The version becomes part of the file name: the first value would climb out of the download
  // folder and the second would name a subfolder.
  for (const char* version : {"../../evil", "1.0/x", ""}) {
    SCOPED_TRACE(version);
    Json manifest = server_.manifest_for(version, installer);
    try {
      u.download_verified(manifest);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), MANIFEST_FORMAT_INVALID);
    }
  }
  Json manifest = server_.manifest_for("6.0.0", installer);
  // Unlike an empty string, text that is not a number is an error rather than an unknown size.
  manifest["size"] = "large";
  EXPECT_THROW(u.download_verified(manifest), ValueError);
  // Covers all the manifests above: each is refused before any request goes out.
  EXPECT_EQ(server_.http().request_count(), 0u);
}

TEST_F(UpdaterTest, InstallerNeverLaunchesOnThisPlatform) {
  const fs::path existing = temp_.path() / "Quillmarsh_Setup_1.0.0.exe";
  testing::write_file(existing, "MZ");
  // An existing file, a missing one and an empty path must give the same error, so the refusal
  // does not depend on the path.
  for (const fs::path& path : {existing, temp_.path() / "missing.exe", fs::path()}) {
    SCOPED_TRACE(path.string());
    try {
      launch_installer(path);
      ADD_FAILURE() << "launched";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(std::string(e.what()), INSTALLER_UNAVAILABLE);
    }
  }
}

}  // namespace
}  // namespace brightloom

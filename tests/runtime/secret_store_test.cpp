/*
 * Covers saving and loading a JSON object as a sealed one-line envelope, and the per-user
 * protection beneath it. A save seals with the user's key file (prefix QMUP) and falls back to a
 * key derived from the machine and user (QMF3) when that fails or does not return the same text. A
 * load opens both, and the older QMF2, and seals clear-text files it meets. Many tests write a
 * file by hand or switch on a fault before the call, then compare both the fixed error text and
 * the bytes left on disk.
 */
#include "brightloom/runtime/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "brightloom/base/base64.h"
#include "brightloom/base/fernet.h"
#include "brightloom/base/json_file.h"
#include "brightloom/platform/user_protection.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using platform::ScopedUserProtectionFault;
using platform::UserProtectionFault;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Every test keeps its key file in its own folder, so the real user key is never touched.
class SecretStoreTest : public ::testing::Test {
 protected:
  // Declared first because the environment override and the file path are built from it. Being
  // destroyed last, it also outlives the override.
  TempDir tmp;
  ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "config").c_str()};
  fs::path file = tmp / "data/private/provider.json";

  // Nested values and non-ASCII text exercise the round trip. "provider" comes before "n" on
  // purpose, since a store that sorted its keys would swap them.
  static Json sample() {
    return Json::parse(R"({"provider":{"api_key":"sk-live-4242abcd","name":"主服务商","models":["gpt","深度"]},"n":3})");
  }

  // Wraps arbitrary bytes the way a save would, so a test can present damaged or foreign content.
  static std::string envelope(std::string_view sealed_bytes) {
    return std::string(R"({"_secret_format":"quillmarsh-dpapi-json-v1","blob":")") + base64_encode(sealed_bytes) +
           "\"}";
  }

  // The protected bytes inside a saved envelope.
  std::string sealed_bytes() const {
    return base64_decode(parse_json(read_file(file))["blob"].get<std::string>()).value();
  }

  // The SecretStoreError text of a load (and a check that it is a well-formed one), or nullopt.
  std::optional<std::string> load_error() const {
    try {
      // Only the declared error type is caught below; anything else escapes and fails the test.
      load_secret_json(file);
    } catch (const SecretStoreError& e) {
      EXPECT_EQ(e.type_name(), "SecretStoreError");
      // The message may name the file but must not reveal the folder it lives in.
      EXPECT_EQ(std::string(e.what()).find(tmp.path().string()), std::string::npos);
      return e.what();
    }
    return std::nullopt;
  }

  std::optional<std::string> save_error(const Json& value) const {
    try {
      save_secret_json(file, value);
    } catch (const SecretStoreError& e) {
      return e.what();
    }
    return std::nullopt;
  }
};

TEST_F(SecretStoreTest, SavesAOneLineEnvelopeWithoutClearTextAndLoadsItBack) {
  save_secret_json(file, sample());
  const std::string bytes = read_file(file);
  EXPECT_EQ(bytes.rfind(R"({"_secret_format":"quillmarsh-dpapi-json-v1","blob":")", 0), 0u);
  EXPECT_EQ(bytes.find_first_of("\n "), std::string::npos);
  // Key names are searched for as well as values, since they too would tell what the file holds.
  for (const char* secret : {"sk-live-4242abcd", "主服务商", "深度", "api_key", "provider"}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(sealed_bytes().substr(0, 4), "QMUP");  // the per-user protection, not the fallback
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  const Json back = load_secret_json(file);
  EXPECT_EQ(back, sample());
  EXPECT_EQ(back.dump(), sample().dump());  // key order kept
  EXPECT_EQ(read_file(file), bytes);        // a sealed file is not rewritten by a load
}

TEST_F(SecretStoreTest, KeyFileIsPrivateAndOutsideTheDataFolder) {
  // The key file does not exist before this; the first save creates it.
  save_secret_json(file, sample());
  const fs::path key = platform::user_protection_key_path();
  EXPECT_EQ(key, tmp.path() / "config/quillmarsh/user-protection.key");
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask keeps only the permission bits: the key is for its owner alone, and so is its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(key.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SecretStoreTest, ClearTextFilesAreSealedOnFirstLoad) {
  const std::string cases[] = {
      R"({"telegram_token":"123:abc","chat":"群组"})",
      // A marker that is not of this program's format family is clear text.
      R"({"_secret_format":"other-tool-v1","blob":"AAAA"})",
      R"({"_secret_format":1,"token":"t"})",
      "\xEF\xBB\xBF{\"token\":\"bom\"}",
  };
  for (const auto& text : cases) {
    write_file(file, text);
    // Taken before the load, because the load replaces the file's text.
    const Json expected = parse_json(text);
    EXPECT_EQ(load_secret_json(file), expected) << text;
    const Json on_disk = parse_json(read_file(file));
    EXPECT_EQ(on_disk["_secret_format"], "quillmarsh-dpapi-json-v1") << text;
    // Nothing but the marker and the blob may remain beside each other on disk.
    EXPECT_EQ(on_disk.size(), 2u);
    // This load opens the sealed form, so the whole clear-text object, including a foreign marker,
    // must have survived the sealing.
    EXPECT_EQ(load_secret_json(file), expected) << text;
  }
}

// The text tells how far the load got: the file is not readable JSON, it is not an object, its
// blob does not open to JSON, or it opens to something other than an object. Sealed text that is
// not JSON therefore counts as a decryption failure, not as an invalid payload.
TEST_F(SecretStoreTest, EachBrokenFileGivesItsOwnText) {
  const std::string unreadable = "sensitive configuration is unreadable: provider.json";
  const std::string format = "sensitive configuration has an invalid format: provider.json";
  const std::string decrypt = "sensitive configuration cannot be decrypted: provider.json";
  const std::string payload = "sensitive configuration has an invalid payload: provider.json";
  // Left open on purpose; each row adds its blob, if any, and the closing brace.
  const std::string marker = R"({"_secret_format":"quillmarsh-dpapi-json-v1")";
  struct Case {
    std::string content;
    std::string text;
  } cases[] = {
      {"not json", unreadable},
      {"{\"a\":\"\xff\"}", unreadable},
      {"", unreadable},
      {"[1,2]", format},
      {"\"text\"", format},
      {marker + "}", decrypt},
      {marker + R"(,"blob":12})", decrypt},
      {marker + R"(,"blob":""})", decrypt},
      {marker + R"(,"blob":"QU*B"})", decrypt},
      {marker + R"(,"blob":"QUJD€="})", decrypt},
      {marker + R"(,"blob":"QUJ"})", decrypt},
      {marker + R"(,"blob":"QUJD\nRA=="})", decrypt},
      {envelope("random bytes that were never sealed"), decrypt},
      {envelope(_protect("not json")), decrypt},
      {envelope(_protect("{\"a\":\"\xff\"}")), decrypt},
      {envelope(_protect("[1,2]")), payload},
      {envelope(_protect("\"just text\"")), payload},
  };
  for (const auto& c : cases) {
    write_file(file, c.content);
    EXPECT_EQ(load_error(), c.text) << c.content;
    EXPECT_EQ(read_file(file), c.content);  // a broken file is never rewritten
  }

  fs::remove(file);
  fs::create_directories(file);
  // A folder in the file's place is an error, unlike a missing file, which gives the default.
  EXPECT_EQ(load_error(), unreadable);
}

TEST_F(SecretStoreTest, ErrorsChainTheirCauseAndNeverQuoteContent) {
  write_file(file, R"({"api_key":"sk-live-4242abcd)");  // the parser would quote the open string
  try {
    load_secret_json(file);
    FAIL();
  } catch (const SecretStoreError& e) {
    // The cause is held as an exception pointer, so it has to be rethrown to be looked at.
    ASSERT_TRUE(e.cause());
    try {
      std::rethrow_exception(e.cause());
    } catch (const std::exception& cause) {
      EXPECT_EQ(std::string(cause.what()).find("sk-live"), std::string::npos) << cause.what();
    }
  }
  write_file(file, envelope("garbage"));
  try {
    load_secret_json(file);
    FAIL();
  } catch (const SecretStoreError& e) {
    ASSERT_TRUE(e.cause());
    // For a blob that will not open, the chained cause is the OSError of the unsealing step.
    EXPECT_THROW(std::rethrow_exception(e.cause()), OSError);
  }
}

TEST_F(SecretStoreTest, TamperedBlobsCannotBeDecrypted) {
  // One round goes through the per-user protection and the other through the fallback, so both
  // must notice a changed byte.
  for (auto fault : {UserProtectionFault::kNone, UserProtectionFault::kProtectFails}) {
    {
      // The fault ends with this block, so the later load fails because of the blob and not
      // because of the fault.
      ScopedUserProtectionFault scoped(fault);
      save_secret_json(file, sample());
    }
    std::string sealed = sealed_bytes();
    // Flips a single bit in the middle, well past the prefix.
    sealed[sealed.size() / 2] = static_cast<char>(sealed[sealed.size() / 2] ^ 0x04);
    write_file(file, envelope(sealed));
    EXPECT_EQ(load_error(), "sensitive configuration cannot be decrypted: provider.json");
  }
}

TEST_F(SecretStoreTest, AnotherUsersKeyFileCannotOpenTheFile) {
  save_secret_json(file, sample());
  {
    // A different configuration folder stands in for another user, who has no key yet.
    ScopedEnv other("XDG_CONFIG_HOME", (tmp.path() / "other-user").c_str());
    EXPECT_EQ(load_error(), "sensitive configuration cannot be decrypted: provider.json");
    EXPECT_FALSE(fs::exists(tmp.path() / "other-user/quillmarsh/user-protection.key"));  // opening never makes a key
  }
  // The variable is back to its first value, and the failed attempt has not harmed the file.
  EXPECT_EQ(load_secret_json(file), sample());
}

TEST_F(SecretStoreTest, FailingOrUnfaithfulProtectionFallsBackToTheLocalSealing) {
  // The second fault lets protection succeed but returns different text on opening, so a save has
  // to open its own result before it accepts it.
  for (auto fault : {UserProtectionFault::kProtectFails, UserProtectionFault::kUnprotectAlters}) {
    ScopedUserProtectionFault scoped(fault);
    save_secret_json(file, sample());
    const std::string sealed = sealed_bytes();
    // The prefix ends in a zero byte, so the length is given explicitly; without it the string
    // would stop at four characters.
    ASSERT_EQ(sealed.substr(0, 5), std::string("QMF3\0", 5));
    // Behind the prefix lies a Fernet token over the compact JSON text.
    EXPECT_EQ(Fernet(_local_sealed_key()).decrypt(sealed.substr(5)), loose::dump_compact(sample()));
    EXPECT_EQ(load_secret_json(file), sample());
  }
  // The fallback opens only for the same user on the same machine.
  ScopedEnv other_user("USERNAME", "someone-else");
  EXPECT_EQ(load_error(), "sensitive configuration cannot be decrypted: provider.json");
}

TEST_F(SecretStoreTest, LegacyTokensOpenUnderTheLegacyKeyOnly) {
  const std::string payload = loose::dump_compact(sample());
  write_file(file, envelope(std::string("QMF2\0", 5) + Fernet(_legacy_local_sealed_key()).encrypt(payload)));
  EXPECT_EQ(load_secret_json(file), sample());
  // The right prefix with the current key must fail too: the prefix alone decides which key is
  // tried.
  write_file(file, envelope(std::string("QMF2\0", 5) + Fernet(_local_sealed_key()).encrypt(payload)));
  EXPECT_EQ(load_error(), "sensitive configuration cannot be decrypted: provider.json");
  EXPECT_THROW(_unprotect(std::string("QMF3\0", 5) + "not a token"), OSError);
}

TEST_F(SecretStoreTest, FallbackKeysFollowTheMachineAndUserScope) {
  // All four variables are pinned, so each later difference comes from the one that is changed.
  ScopedEnv domain("USERDOMAIN", "D");
  ScopedEnv name("USERNAME", "N");
  ScopedEnv profile("USERPROFILE", "/home/N");
  ScopedEnv computer("COMPUTERNAME", "PC");
  const std::string current = _local_sealed_key();
  const std::string legacy = _legacy_local_sealed_key();
  // A Fernet key is 32 bytes in base64, which makes 44 characters.
  EXPECT_EQ(current.size(), 44u);
  EXPECT_NE(current, legacy);
  EXPECT_EQ(_local_sealed_key(), current);  // stable across calls
  {
    ScopedEnv other("COMPUTERNAME", "PC2");
    EXPECT_NE(_local_sealed_key(), current);  // the current key covers the computer name ...
  }
  {
    ScopedEnv other("USERPROFILE", "/home/M");
    EXPECT_NE(_local_sealed_key(), current);
    EXPECT_NE(_legacy_local_sealed_key(), legacy);
  }
}

TEST_F(SecretStoreTest, FailedSavesLeaveTheOldFileIntact) {
  save_secret_json(file, sample());
  const std::string before = read_file(file);
  const std::string saved = "sensitive configuration could not be saved: provider.json";

  EXPECT_EQ(save_error(Json{{"api_key", "\xff\xfe"}}), saved);  // not valid UTF-8: JSON cannot hold it
  EXPECT_EQ(save_error(Json{{"\xc3", 1}}), saved);
  // Nor a non-finite number, which must not come back as null.
  for (double value : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    // The number sits one level down, so a check of the top-level values alone would miss it.
    EXPECT_EQ(save_error(Json{{"provider", {{"temperature", value}}}}), saved);
  }
  EXPECT_EQ(read_file(file), before);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  // A folder under the temporary name blocks the write before the real file is touched. It is
  // empty, so it can be removed again below.
  fs::create_directories(file.string() + ".tmp");  // the temporary sibling cannot be written
  EXPECT_EQ(save_error(sample()), saved);
  fs::remove(file.string() + ".tmp");
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(load_secret_json(file), sample());

  write_file(tmp / "blocker", "a file where a folder should be");
  // The parent is a plain file, so the folder cannot be created; the message follows the new file
  // name.
  file = tmp / "blocker/telegram.json";
  EXPECT_EQ(save_error(sample()), "sensitive configuration could not be saved: telegram.json");
}

TEST_F(SecretStoreTest, FilesAreTheOwnersAlone) {
  save_secret_json(file, sample());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A file an older version left readable is tightened by the next save.
  ::chmod(file.c_str(), 0644);
  save_secret_json(file, sample());
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// After a downgrade the newer version's file must survive: neither sealed as clear text by a load
// nor written over by a save.
TEST_F(SecretStoreTest, AnotherVersionsEnvelopeIsLeftUntouched) {
  // The marker belongs to the same format family but has another version, unlike the foreign
  // marker that a load treats as clear text.
  const std::string newer = R"({"_secret_format":"quillmarsh-dpapi-json-v2","blob":"AAAA","kdf":"x"})";
  write_file(file, newer);
  EXPECT_EQ(load_error(), "sensitive configuration cannot be decrypted: provider.json");
  EXPECT_EQ(read_file(file), newer);
  // A save therefore has to look at the existing file first and refuse, although its own value is
  // valid.
  EXPECT_EQ(save_error(sample()), "sensitive configuration could not be saved: provider.json");
  EXPECT_EQ(read_file(file), newer);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST_F(SecretStoreTest, OnlyObjectsCanBeSaved) {
  // Arrays, text, null and numbers are refused before anything reaches the disk, with a text that
  // names no file.
  for (const Json& value : {Json::array({1}), Json("text"), Json(nullptr), Json(3)}) {
    EXPECT_EQ(save_error(value), "sensitive configuration must be an object") << value.dump();
  }
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SecretStoreTest, MissingFileGivesAnIndependentCopyOfTheDefault) {
  const Json fallback = {{"provider", {{"name", "默认"}}}, {"n", 1}};
  Json got = load_secret_json(file, fallback);
  EXPECT_EQ(got, fallback);
  got["n"] = 2;
  got["extra"] = true;
  // Compared with a fresh literal, since the caller's default must not change through the returned
  // object.
  EXPECT_EQ(fallback, (Json{{"provider", {{"name", "默认"}}}, {"n", 1}}));
  // Without a default the result is an empty object. Asking for a missing file creates neither the
  // file nor its folder.
  EXPECT_EQ(load_secret_json(file), Json::object());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(file.parent_path()));
}

// The settings window and the Telegram bot save the Telegram file from two threads: every save
// must land whole, so the file always opens to one of the saved objects.
TEST_F(SecretStoreTest, ConcurrentSavesOfOneFileNeverTearIt) {
  constexpr int kRounds = 150;
  // The two values differ greatly in length, so a mixture of both writes would not open as either.
  const Json a = {{"BotToken", std::string(3000, 'a')}, {"writer", "a"}};
  const Json b = {{"BotToken", "b"}, {"writer", "b"}};
  std::atomic<int> failures{0};
  auto writer = [&](const Json& value) {
    for (int i = 0; i < kRounds; ++i) {
      // Both threads add to this counter, hence the atomic.
      if (save_error(value)) ++failures;
    }
  };
  std::thread first(writer, a);
  std::thread second(writer, b);
  first.join();
  second.join();
  // Waiting for the other thread is fine, but a collision must not surface as an error to either.
  EXPECT_EQ(failures.load(), 0);
  const Json back = load_secret_json(file);
  EXPECT_TRUE(back == a || back == b) << back.dump().substr(0, 80);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

// The per-user protection itself.
class UserProtectionTest : public SecretStoreTest {};

TEST_F(UserProtectionTest, EntropyMustMatch) {
  // The entropy is a second condition besides the user's key: the same key with other entropy must
  // not open the blob.
  const std::string blob = platform::protect_for_user("secret", "entropy-a");
  EXPECT_EQ(platform::unprotect_for_user(blob, "entropy-a"), "secret");
  try {
    platform::unprotect_for_user(blob, "entropy-b");
    FAIL();
  } catch (const OSError& e) {
    // The text is fixed and mentions Windows even though this test runs on a POSIX system.
    EXPECT_STREQ(e.what(), "Windows authorization decryption failed");
  }
  // A cut-off blob must end in an ordinary error.
  EXPECT_THROW(platform::unprotect_for_user(blob.substr(0, 20), "entropy-a"), OSError);
}

TEST_F(UserProtectionTest, ConcurrentFirstUsesAgreeOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> blobs(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own, already existing slot, so the vector needs no lock.
    threads.emplace_back([&blobs, i] { blobs[static_cast<size_t>(i)] = platform::protect_for_user("same", "e"); });
  }
  for (auto& t : threads) t.join();
  // Every blob must open with the one key left on disk; a thread that had sealed with a key of its
  // own would fail here.
  for (const auto& blob : blobs) EXPECT_EQ(platform::unprotect_for_user(blob, "e"), "same");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(platform::user_protection_key_path().parent_path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::set<std::string>{"user-protection.key"});  // no stray temporary files
}

TEST_F(UserProtectionTest, AnUnusableKeyFileIsNeverReplaced) {
  const fs::path key = platform::user_protection_key_path();
  write_file(key, std::string(40, 'k'));  // not a 32-byte key
  try {
    platform::protect_for_user("secret", "e");
    FAIL();
  } catch (const OSError& e) {
    EXPECT_STREQ(e.what(), "Windows authorization encryption failed");
  }
  // Replacing the key would make whatever was sealed under it impossible to open, so the file
  // stays as found.
  EXPECT_EQ(read_file(key), std::string(40, 'k'));
  // The store still seals, through the fallback.
  save_secret_json(file, sample());
  EXPECT_EQ(sealed_bytes().substr(0, 5), std::string("QMF3\0", 5));
  EXPECT_EQ(load_secret_json(file), sample());

  fs::remove(key);
  // The link's destination has a valid length, so the refusal can only be due to the link.
  write_file(tmp / "elsewhere.key", std::string(32, 'k'));
  fs::create_symlink(tmp / "elsewhere.key", key);  // a planted link is not followed
  EXPECT_THROW(platform::protect_for_user("secret", "e"), OSError);
}

}  // namespace
}  // namespace brightloom

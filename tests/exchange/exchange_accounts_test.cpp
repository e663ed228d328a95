#include "brightloom/exchange/exchange_accounts.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

const Json kOkxCredentials = {{"api_key", "okx-key-7f3a"},
                              {"api_secret", "okx-secret-91bc"},
                              {"passphrase", "pass-phrase-55"},
                              {"api_region", "eu"}};

struct AccountStoreTest : ::testing::Test {
  TempDir tmp;
  ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "config").c_str()};
  ExchangeAccountStore store{tmp.path() / "data"};

  std::string save_error(std::string_view exchange, std::string_view name, const Json& credentials) {
    try {
      store.save(exchange, name, credentials);
    } catch (const ExchangeAccountError& error) {
      return error.what();
    }
    return "no error";
  }
};

TEST_F(AccountStoreTest, SavesCleanedNamesAndSealsCredentials) {
  std::string id = store.save(" OKX ", "Main: BTC/ETH", kOkxCredentials, true);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto accounts = store.list();
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].name, "Main_ BTC_ETH");
  EXPECT_EQ(accounts[0].exchange, "okx");
  EXPECT_TRUE(accounts[0].testnet);

  auto record = store.get(id, true);
  ASSERT_TRUE(record && record->credentials);
  EXPECT_TRUE(*record->credentials == kOkxCredentials);  // never print credentials
  EXPECT_FALSE(store.get(id)->credentials);

  std::string text = testing::read_file(store.path());
  for (const char* secret : {"okx-key-7f3a", "okx-secret-91bc", "pass-phrase-55"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "a credential lies in the clear";
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "data/private/exchange_accounts.tmp"));
}

TEST_F(AccountStoreTest, NamesAreCutByCharactersAndKeptReadable) {
  std::string long_name;
  for (int i = 0; i < 45; ++i) long_name += "账";
  store.save("binance", long_name, {{"api_key", "k"}, {"api_secret", "s"}});
  EXPECT_EQ(store.list()[0].name, long_name.substr(0, 40 * 3));
  EXPECT_NE(testing::read_file(store.path()).find("账账"), std::string::npos);  // non-ASCII kept as written
}

TEST_F(AccountStoreTest, InputFaultsGiveTheUserFacingTexts) {
  EXPECT_EQ(save_error("bybit", "x", kOkxCredentials), "暂不支持该交易所");
  EXPECT_EQ(save_error("okx", " \t", kOkxCredentials), "账户名称不能为空");
  EXPECT_EQ(save_error("binance", "x", {{"api_key", " "}}), "缺少交易所密钥字段：api_key、api_secret");
  EXPECT_EQ(save_error("okx", "x", {{"api_key", "k"}, {"api_secret", "s"}}), "缺少交易所密钥字段：passphrase");
  EXPECT_FALSE(fs::exists(store.path()));
}

TEST_F(AccountStoreTest, ReplacingMovesToTheEndAndDeletingUnknownIdsTouchesNothing) {
  std::string a = store.save("binance", "A", {{"api_key", "k1"}, {"api_secret", "s1"}});
  std::string b = store.save("binance", "B", {{"api_key", "k2"}, {"api_secret", "s2"}});
  EXPECT_EQ(store.save("okx", "A2", kOkxCredentials, false, a), a);
  auto accounts = store.list();
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].account_id, b);
  EXPECT_EQ(accounts[1].account_id, a);
  EXPECT_TRUE(*store.get(a, true)->credentials == kOkxCredentials);

  std::string before = testing::read_file(store.path());
  auto mtime = fs::last_write_time(store.path());
  EXPECT_EQ(store.delete_many({"nope", ""}), 0);
  EXPECT_EQ(store.delete_many({}), 0);
  EXPECT_EQ(testing::read_file(store.path()), before);
  EXPECT_EQ(fs::last_write_time(store.path()), mtime);
  EXPECT_FALSE(store.get("nope"));

  store.remove(b);
  ASSERT_EQ(store.list().size(), 1u);
  EXPECT_EQ(testing::read_file(store.path()).find(b), std::string::npos);
}

TEST_F(AccountStoreTest, DamagedFileReadsEmptyAndMissingSealedTextGivesNoCredentials) {
  testing::write_file(store.path(), "\xEF\xBB\xBF[1, 2]");
  EXPECT_TRUE(store.list().empty());
  testing::write_file(store.path(),
                      R"({"accounts":[{"account_id":"x","exchange":"okx","name":"n","testnet":false}],"credentials":{}})");
  auto record = store.get("x", true);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->credentials);
  testing::write_file(store.path(), R"({"accounts":[{"account_id":"x","exchange":"okx","name":"n"}]})");
  EXPECT_THROW(store.list(), ValueError);
}

TEST_F(AccountStoreTest, AnotherUsersFileListsButCannotOpenCredentials) {
  std::string id = store.save("okx", "Main", kOkxCredentials);
  ScopedEnv other("XDG_CONFIG_HOME", (tmp.path() / "other-user").c_str());
  EXPECT_EQ(store.list().size(), 1u);
  EXPECT_TRUE(store.get(id));
  try {
    store.get(id, true);
    FAIL() << "credentials sealed for another user must not open";
  } catch (const OSError& error) {
    EXPECT_EQ(std::string(error.what()).find("okx-"), std::string::npos);
  }
}

TEST_F(AccountStoreTest, TheFileIsPrivateToItsOwner) {
  // A folder left open by an earlier run is closed again when the store is built.
  fs::permissions(tmp.path() / "data" / "private", fs::perms::all, fs::perm_options::replace);
  ExchangeAccountStore reopened{tmp.path() / "data"};
  reopened.save("binance", "Main", {{"api_key", "k"}, {"api_secret", "s"}});
  EXPECT_EQ(fs::status(tmp.path() / "data" / "private").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(reopened.path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AccountStoreTest, ClearTextCredentialsAreSealedOnFirstReadOrRefused) {
  testing::write_file(store.path(), R"({"accounts":[
      {"account_id":"clear","exchange":"okx","name":"n","testnet":false},
      {"account_id":"keyless","exchange":"binance","name":"k","testnet":false},
      {"account_id":"number","exchange":"binance","name":"m","testnet":false}],
    "credentials":{"clear":{"api_key":"okx-key-7f3a","api_secret":"okx-secret-91bc","passphrase":"pass-phrase-55",
                            "api_region":"eu"},
                   "keyless":{"api_key":"","api_secret":"s"},
                   "number":42}})");
  auto record = store.get("clear", true);
  ASSERT_TRUE(record && record->credentials);
  EXPECT_TRUE(*record->credentials == kOkxCredentials);
  const std::string text = testing::read_file(store.path());
  for (const char* secret : {"okx-key-7f3a", "okx-secret-91bc", "pass-phrase-55"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "the clear-text credentials were not sealed";
  }
  EXPECT_EQ(fs::status(store.path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(*store.get("clear", true)->credentials == kOkxCredentials);  // read back through the seal

  for (const char* id : {"keyless", "number"}) {
    try {
      store.get(id, true);
      ADD_FAILURE() << id << " was read as credentials";
    } catch (const ExchangeAccountError& error) {
      EXPECT_STREQ(error.what(), std::string(EXCHANGE_ACCOUNT_UNREADABLE).c_str());
    }
  }
}

}  // namespace
}  // namespace brightloom

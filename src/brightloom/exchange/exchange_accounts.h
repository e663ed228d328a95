#pragma once
// The user's exchange accounts: readable metadata and credentials sealed for the current user.
//
// File root/"private"/"exchange_accounts.json": "accounts" holds the rows in saving order (a replaced
// account moves to the end) and "credentials" maps an account id to the Base64 of its sealed
// credentials JSON. The store keeps nothing in memory: every call reads the file and every change
// rewrites it whole through "exchange_accounts.tmp" and one rename, so readers see the old or the
// new file. The "private" folder is 0700 and the file 0600. Credentials found there in the clear
// (a JSON object instead of sealed text) are sealed on the first read that asks for them.
// Credentials never appear in an error text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/errors.h"
#include "brightloom/base/loose.h"

namespace brightloom {

inline const std::vector<std::string> SUPPORTED_EXCHANGES = {"binance", "okx"};

// An input fault of `save`, or stored credentials that are neither sealed text nor an object;
// the text is the user-facing message.
BRIGHTLOOM_ERROR_KIND(ExchangeAccountError, ValueError);

inline constexpr std::string_view EXCHANGE_ACCOUNT_UNREADABLE = "交易所账户密钥格式无效，请在设置中重新保存该账户";

struct ExchangeAccount {
  std::string account_id;
  std::string exchange;  // "binance" or "okx"
  std::string name;      // at most 40 characters
  bool testnet = false;
};

struct ExchangeAccountRecord {
  std::string account_id;
  std::string exchange;
  std::string name;
  bool testnet = false;
  // "api_key", "api_secret", "passphrase" and, for OKX, "api_region"; only when asked for and stored.
  std::optional<Json> credentials;
};

class ExchangeAccountStore {
 public:
  explicit ExchangeAccountStore(const std::filesystem::path& root);

  const std::filesystem::path& path() const { return path_; }

  // One row per entry of "accounts". Throws ValueError for a row that lacks one of the four fields
  // or has others.
  std::vector<ExchangeAccount> list() const;
  // The first row with that id, or nullopt. With include_credentials the sealed text is opened;
  // a failure to open it propagates (OSError). Clear-text credentials are sealed in the file and
  // returned; any other stored form raises ExchangeAccountError rather than reading as no key.
  std::optional<ExchangeAccountRecord> get(std::string_view account_id, bool include_credentials = false) const;
  // Saves or replaces an account and returns its id (32 lower-case hex digits when new).
  // Throws ExchangeAccountError with the user-facing text for an unsupported venue, an empty
  // name or missing credential fields.
  std::string save(std::string_view exchange, std::string_view name, const Json& credentials, bool testnet = false,
                   std::string_view account_id = {});
  void remove(std::string_view account_id);  // `delete` is a keyword
  // The number of accounts removed; the file is written only when it is above 0.
  int delete_many(const std::vector<std::string>& account_ids);

 private:
  Json read() const;
  void write(const Json& data) const;

  std::filesystem::path path_;
};

}  // namespace brightloom

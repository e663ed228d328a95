#include "brightloom/exchange/exchange_accounts.h"

#include <algorithm>
#include <set>

#include "brightloom/base/base64.h"
#include "brightloom/base/hashing.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/utf8_text.h"
#include "brightloom/runtime/secret_store.h"

namespace brightloom {
namespace {

constexpr std::size_t kNameLimit = 40;

std::string clean_name(std::string_view raw) {
  std::string name = loose::trim(raw);
  for (char& c : name) {
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
  }
  return cut_characters(name, kNameLimit);
}

bool blank_field(const Json& credentials, const char* field) {
  if (!credentials.is_object() || !credentials.contains(field)) return true;
  const Json& value = credentials[field];
  if (value.is_null()) return true;
  return loose::trim(loose::text(value)).empty();
}

ExchangeAccount account_from_row(const Json& row) {
  static const std::set<std::string> kFields = {"account_id", "exchange", "name", "testnet"};
  if (!row.is_object() || row.size() != kFields.size()) throw ValueError("exchange account row has unexpected fields");
  for (const auto& [key, value] : row.items()) {
    if (!kFields.count(key)) throw ValueError("exchange account row has unexpected fields");
  }
  ExchangeAccount account;
  account.account_id = loose::text(row["account_id"]);
  account.exchange = loose::text(row["exchange"]);
  account.name = loose::text(row["name"]);
  account.testnet = loose::truthy(row["testnet"]);
  return account;
}

}  // namespace

ExchangeAccountStore::ExchangeAccountStore(const std::filesystem::path& root)
    : path_(root / "private" / "exchange_accounts.json") {
  namespace fs = std::filesystem;
  fs::create_directories(path_.parent_path());
  // The folder holds credentials: only its owner may list or enter it, also when it already existed.
  std::error_code ec;
  fs::permissions(path_.parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) throw OSError("cannot restrict the exchange accounts folder: " + ec.message());
}

Json ExchangeAccountStore::read() const {
  Json data = read_json_object(path_);
  if (!data.contains("accounts") || !data["accounts"].is_array()) data["accounts"] = Json::array();
  if (!data.contains("credentials") || !data["credentials"].is_object()) data["credentials"] = Json::object();
  return data;
}

void ExchangeAccountStore::write(const Json& data) const {
  AtomicWriteOptions options;
  options.temp_path = std::filesystem::path(path_).replace_extension(".tmp");
  options.file_mode = 0600;
  write_json_atomic(path_, data, loose::kIndented, options);
}

std::vector<ExchangeAccount> ExchangeAccountStore::list() const {
  std::vector<ExchangeAccount> accounts;
  const Json data = read();
  for (const Json& row : data["accounts"]) accounts.push_back(account_from_row(row));
  return accounts;
}

std::optional<ExchangeAccountRecord> ExchangeAccountStore::get(std::string_view account_id,
                                                               bool include_credentials) const {
  Json data = read();
  for (const Json& row : data["accounts"]) {
    if (!row.is_object() || loose::text(loose::member(row, "account_id")) != account_id) continue;
    ExchangeAccount account = account_from_row(row);
    ExchangeAccountRecord record{account.account_id, account.exchange, account.name, account.testnet, std::nullopt};
    if (include_credentials) {
      const std::string id(account_id);
      const Json& stored = loose::member(data["credentials"], id);
      if (stored.is_object()) {
        // Credentials written in the clear (by hand or by an older copy) are sealed on first read;
        // without a key and secret there is nothing worth sealing and nothing to sign with.
        if (blank_field(stored, "api_key") || blank_field(stored, "api_secret")) {
          throw ExchangeAccountError(std::string(EXCHANGE_ACCOUNT_UNREADABLE));
        }
        Json credentials = stored;
        data["credentials"][id] = base64_encode(_protect(loose::dump(credentials, loose::kSpaced)));
        write(data);
        record.credentials = std::move(credentials);
        return record;
      }
      if (!stored.is_null() && !stored.is_string()) throw ExchangeAccountError(std::string(EXCHANGE_ACCOUNT_UNREADABLE));
      std::string sealed_text = stored.is_string() ? stored.get<std::string>() : std::string();
      if (!sealed_text.empty()) {
        std::optional<std::string> sealed = base64_decode(sealed_text);
        if (!sealed) throw OSError("Windows authorization decryption failed");
        Json credentials = parse_json(_unprotect(*sealed));
        if (!credentials.is_object()) throw ExchangeAccountError(std::string(EXCHANGE_ACCOUNT_UNREADABLE));
        record.credentials = std::move(credentials);
      }
    }
    return record;
  }
  return std::nullopt;
}

std::string ExchangeAccountStore::save(std::string_view exchange, std::string_view name, const Json& credentials,
                                       bool testnet, std::string_view account_id) {
  std::string venue = loose::lower(loose::trim(exchange));
  if (std::find(SUPPORTED_EXCHANGES.begin(), SUPPORTED_EXCHANGES.end(), venue) == SUPPORTED_EXCHANGES.end()) {
    throw ExchangeAccountError("暂不支持该交易所");
  }
  std::string clean = clean_name(name);
  if (clean.empty()) throw ExchangeAccountError("账户名称不能为空");
  std::vector<const char*> required = {"api_key", "api_secret"};
  if (venue == "okx") required.push_back("passphrase");
  std::string missing;
  for (const char* field : required) {
    if (!blank_field(credentials, field)) continue;
    if (!missing.empty()) missing += "、";
    missing += field;
  }
  if (!missing.empty()) throw ExchangeAccountError("缺少交易所密钥字段：" + missing);

  Json data = read();
  std::string id = account_id.empty() ? random_hex32() : std::string(account_id);
  Json rows = Json::array();
  for (const Json& row : data["accounts"]) {
    if (row.is_object() && loose::text(loose::member(row, "account_id")) == id) continue;
    rows.push_back(row);
  }
  rows.push_back(Json{{"account_id", id}, {"exchange", venue}, {"name", clean}, {"testnet", testnet}});
  data["accounts"] = rows;
  data["credentials"][id] = base64_encode(_protect(loose::dump(credentials, loose::kSpaced)));
  write(data);
  return id;
}

void ExchangeAccountStore::remove(std::string_view account_id) { delete_many({std::string(account_id)}); }

int ExchangeAccountStore::delete_many(const std::vector<std::string>& account_ids) {
  std::set<std::string> ids;
  for (const std::string& id : account_ids) {
    if (!id.empty()) ids.insert(id);
  }
  if (ids.empty()) return 0;
  Json data = read();
  Json rows = Json::array();
  int removed = 0;
  for (const Json& row : data["accounts"]) {
    if (row.is_object() && ids.count(loose::text(loose::member(row, "account_id")))) {
      ++removed;
      continue;
    }
    rows.push_back(row);
  }
  if (removed == 0) return 0;
  data["accounts"] = rows;
  for (const std::string& id : ids) data["credentials"].erase(id);
  write(data);
  return removed;
}

}  // namespace brightloom

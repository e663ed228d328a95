#pragma once
// The venues' public symbol lists, read unsigned and kept for 1800 s per venue.
//
// "binance" reads the production USD-M exchange information (tradable supported perpetuals);
// any other venue name reads OKX's live SWAP instruments. Read failures propagate as
// ExchangeAPIError. One mutex guards the cache; reads happen outside it.
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/http.h"

namespace brightloom {

struct ExchangeCatalogOptions {
  std::string binance_base = "https://fapi.binance.com";
  std::string okx_base = "https://www.okx.com";
  const Clock* clock = nullptr;  // null: the system clock
  ProxyMode proxy = ProxyMode::kSystem;
};

class ExchangeCatalog {
 public:
  explicit ExchangeCatalog(ExchangeCatalogOptions options = {});

  // At most 300 sorted symbols of the venue that contain the trimmed, upper-cased query.
  std::vector<std::string> symbols(std::string_view exchange, std::string_view query = {});

 private:
  std::vector<std::string> load(const std::string& exchange) const;

  ExchangeCatalogOptions options_;
  const Clock& clock_;
  HttpClient http_;
  std::mutex mutex_;
  std::map<std::string, std::pair<double, std::vector<std::string>>> cache_;
};

}  // namespace brightloom

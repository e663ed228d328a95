#include "support/hybrid_plans.h"

namespace brightloom::testing {

Json ladder_levels(const std::string& side, const std::vector<double>& prices) {
  Json out = Json::array();
  for (double price : prices) out.push_back({{"side", side}, {"entry_price", price}});
  return out;
}

std::vector<double> level_prices(const Json& entries) {
  std::vector<double> out;
  for (const Json& entry : entries) out.push_back(entry["entry_price"].get<double>());
  return out;
}

}  // namespace brightloom::testing

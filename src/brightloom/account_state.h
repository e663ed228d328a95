#pragma once
// The account snapshot that the MT5 bridge service publishes, as far as the runtime foundation
// needs it: which account the terminal is logged into.

#include <string>

namespace brightloom {

struct AccountState {
  bool online = false;
  std::string login;
  std::string server;
};

}  // namespace brightloom

#include "brightloom/base/json_file.h"

#include "brightloom/market/market_features.h"

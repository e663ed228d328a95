#include "brightloom/market/market_features.h"
#include "brightloom/base/clock.h"

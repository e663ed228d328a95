#include "brightloom/market/market_features.h"
#include "ui/app.h"

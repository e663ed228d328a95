#include "brightloom/exchange/exchange_martingale.h"

#include <gtest/gtest.h>

namespace brightloom {
namespace {

TEST(ExchangeMartingaleSession, IdFormat) {
  EXPECT_EQ(exchange_martingale_session("0123456789abcdef", "btcusdt"), "QMM0123456789_BTCUSDT");
}

}  // namespace
}  // namespace brightloom

// Seeded random sequences through the exchange martingale bridge's own passes on both fake venues:
// own level fills, own stop and take-profit fills, the user's hand buys, sells and flips, lost
// answers, failed lookups and restarts on the files as they are. After every step no own order can
// close more than the program's true part, and the side close at the end leaves exactly the
// user's. The true part is worked out here from the venue's own records by client id.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brightloom/exchange/exchange_martingale.h"
#include "brightloom/runtime/config_keys.h"
#include "support/captured_log.h"
#include "support/exchange_engine_fixture.h"

namespace brightloom {
namespace {

using testing::ExchangeEngineFixture;
using testing::FakeResponse;

constexpr int kSequences = 50;
constexpr int kSteps = 20;

Decimal dec(const Json& value) { return decimal::from_json(value).value_or(Decimal(0)); }

class Sequence {
 public:
  Sequence(const std::string& venue, unsigned seed) : fx_(venue), random_(seed) {
    fx_.config.set(keys::martingale_exchange_account_id, fx_.account_id);
    fx_.config.set(keys::martingale_exchange_symbol, fx_.symbol);
    fx_.config.set(keys::martingale_ai_direction_mode, "one_way");
    fx_.set_ranging_market(100.0);
    restart();
    session_ = bridge_->binding()->session;
  }

  bool okx() const { return fx_.okx(); }
  // Binance counts coins, OKX contracts of 0.01 BTC: ten of them for Binance's 0.1.
  Decimal unit() const { return okx() ? Decimal(10) : Decimal(1); }

  void restart() {
    bridge_.reset();
    ExchangeMartingaleOptions options;
    options.clock = &fx_.clock;
    options.binance.base_urls = fx_.binance.base_urls();
    options.binance.clock = &fx_.clock;
    options.binance.rate_limits = &fx_.limits;
    options.binance.sleeper = [](double) {};
    options.okx.region_bases = {{"global", fx_.okx_venue.base_urls()}};
    options.okx.clock = &fx_.clock;
    options.okx.rate_limits = &fx_.limits;
    options.okx.sleeper = [](double) {};
    bridge_ = std::make_unique<ExchangeMartingaleBridge>(fx_.root(), fx_.config, *fx_.store, log_.logger(), options);
    for (int attempt = 0; attempt < 3; ++attempt) {
      try {
        bridge_->connect();
        return;
      } catch (const std::exception& error) {
        last_error_ = error.what();
        fx_.advance(5);
      }
    }
  }

  // ---- The venue, as the test sees it ---------------------------------------------------------

  Decimal position() const {
    return dec(Json(okx() ? fx_.okx_venue.position_of(fx_.symbol) : fx_.binance.position_amount(fx_.symbol)));
  }
  void set_position(const Decimal& amount) {
    if (okx()) {
      fx_.okx_venue.set_position(fx_.symbol, decimal::format(amount), "net", "99");
    } else {
      fx_.binance.set_position(fx_.symbol, decimal::format(amount), "99");
    }
  }
  bool own(const Json& row) const { return exchange_martingale_owns(row, session_); }
  Json own_rows() const {
    Json rows = okx() ? fx_.okx_venue.pending_orders() : fx_.binance.open_orders(fx_.symbol);
    for (const Json& row : okx() ? fx_.okx_venue.algo_orders() : fx_.binance.algo_orders(fx_.symbol))
      rows.push_back(row);
    Json mine = Json::array();
    for (const Json& row : rows) {
      if (own(row)) mine.push_back(row);
    }
    return mine;
  }
  static bool buys(const Json& row) { return loose::lower(loose::text(loose::member(row, "side"))) == "buy"; }
  static bool is_algo(const Json& row) {
    return row.contains("algoId") && !row.contains("ordId") && !row.contains("orderId");
  }
  static std::string client_of(const Json& row) {
    for (const char* key : {"clientOrderId", "clOrdId", "clientAlgoId", "algoClOrdId"}) {
      const std::string id = loose::text(loose::member(row, key));
      if (!id.empty()) return id;
    }
    return {};
  }

  // What the own orders filled in all, by the venue's records: buys open the long ladder, sells close it.
  std::pair<Decimal, Decimal> own_fills() const {
    Decimal bought{0};
    Decimal sold{0};
    if (okx()) {
      std::map<std::string, bool> children;  // child order id -> buys, of own algo orders that fired
      for (const Json& row : fx_.okx_venue.finished_orders()) {
        if (!row.contains("ordIdList") || !own(row)) continue;
        for (const Json& child : loose::member(row, "ordIdList")) children[loose::text(child)] = buys(row);
      }
      for (const Json& fill : fx_.okx_venue.fills()) {
        const Decimal size = dec(loose::member(fill, "fillSz"));
        const auto child = children.find(loose::text(loose::member(fill, "ordId")));
        const bool mine = own(fill) || child != children.end();
        if (!mine) continue;
        (buys(fill) ? bought : sold) += size;
      }
      return {bought, sold};
    }
    std::map<std::string, Json> orders;  // by order id: the latest row of each own order
    Json finished = fx_.binance.finished_orders();
    for (const Json& row : fx_.binance.open_orders(fx_.symbol)) finished.push_back(row);
    std::map<std::string, Json> by_id;
    for (const Json& row : finished) by_id[loose::text(loose::member(row, "orderId"))] = row;
    for (const Json& row : finished) {
      if (!own(row)) continue;
      if (is_algo(row) || loose::truthy(loose::member(row, "_algo"))) {
        const auto child = by_id.find(loose::text(loose::member(row, "actualOrderId")));
        if (child != by_id.end()) orders["child:" + child->first] = child->second;
        continue;
      }
      orders[loose::text(loose::member(row, "orderId"))] = row;
    }
    for (const auto& [id, row] : orders) (buys(row) ? bought : sold) += dec(loose::member(row, "executedQty"));
    return {bought, sold};
  }

  // ---- The program's true part ------------------------------------------------------------------

  // Own fills move it, each once; a position below it lowers it; a flat or flipped side ends it.
  void follow_truth() {
    const auto [bought, sold] = own_fills();
    truth_ += bought - bought_;
    truth_ = std::max(Decimal(0), Decimal(truth_ - (sold - sold_)));
    bought_ = bought;
    sold_ = sold;
    const Decimal held = position();
    truth_ = held <= 0 ? Decimal(0) : std::min(truth_, held);
  }

  // No own order can close more than the true part, allowing a level whose answer was lost within
  // the settle window to count with what it ordered.
  void check(const std::string& where) {
    const Decimal held = std::max(Decimal(0), position());
    Decimal allowed = truth_;
    for (const auto& [at, volume] : lost_levels_) {
      if (fx_.now() - at <= protection::OwnLedger::kSettleSeconds) allowed += volume;
    }
    for (const Json& row : own_rows()) {
      if (buys(row)) continue;  // a level of the long ladder closes nothing
      const bool whole = loose::lower(loose::text(loose::member(row, "closePosition"))) == "true";
      Decimal size = whole ? held : dec(exchange_martingale_field(row, okx() ? "sz" : "origQty", "quantity"));
      if (!whole && !okx() && !row.contains("origQty")) size = dec(loose::member(row, "quantity"));
      if (!whole) size -= dec(exchange_martingale_field(row, "executedQty", "accFillSz"));
      EXPECT_LE(std::min(size, held), allowed)
          << where << ": an own order could close " << decimal::format(std::min(size, held)) << " of the "
          << decimal::format(held) << " held, the program's part being " << decimal::format(truth_) << "\n"
          << row.dump() << "\n"
          << trail_;
    }
  }

  // ---- Steps --------------------------------------------------------------------------------

  Json plan() const {
    Json levels = Json::array();
    Json targets = Json::array();
    for (std::size_t index = 0; index < std::max<std::size_t>(1, levels_); ++index) {
      levels.push_back(Json{{"volume", decimal::to_double(unit())}});
      targets.push_back(105.0 + static_cast<double>(index));
    }
    return Json{
        {"sides",
         Json{{"LONG", Json{{"levels", levels}, {"target_prices_by_filled_count", targets}, {"remote_stop", 90.0}}}}}};
  }

  // The controller's passes, seconds apart: a fresh state read (with `read`) and the protection upkeep.
  // True when the upkeep changed nothing and met no failure: what should stand stands.
  bool pass(bool read) {
    if (!bridge_->available()) restart();
    if (!bridge_->available()) return true;
    fx_.advance(6);
    if (read) bridge_->read_fresh_state();
    const BridgeAck ack = bridge_->ensure_martingale_take_profits(session_, plan(), false);
    return ack.success() && ack.get("changed").empty();
  }

  MartingalePendingOrder level(const Decimal& volume, double price) const {
    MartingalePendingOrder order;
    order.symbol = fx_.symbol;
    order.side = "LONG";
    order.entry_type = "LIMIT";
    order.volume = decimal::to_double(volume);
    order.price = price;
    order.stop_loss = 90.0;
    order.pending_expiry_at = fx_.now() + 3600;
    return order;
  }

  std::vector<Json> resting_levels() const {
    std::vector<Json> out;
    for (const Json& row : own_rows()) {
      if (buys(row) && !is_algo(row)) out.push_back(row);
    }
    return out;
  }

  void fill_level(const Json& row, bool whole) {
    const Decimal total = dec(exchange_martingale_field(row, "origQty", "sz"));
    const Decimal done = dec(exchange_martingale_field(row, "executedQty", "accFillSz"));
    const std::string part =
        whole ? std::string() : decimal::format(decimal::floor_to_step((total - done) / 2, unit() / 10));
    if (okx()) {
      if (done > 0 && (whole || part == "0")) {
        fx_.okx_venue.fill_order_partially(loose::text(loose::member(row, "ordId")));  // the rest
      } else if (whole || part == "0") {
        fx_.okx_venue.fill_order(loose::text(loose::member(row, "ordId")));  // its attached stop comes to stand
      } else {
        fx_.okx_venue.fill_order_partially(loose::text(loose::member(row, "ordId")), part);
      }
    } else {
      fx_.binance.fill_order(loose::text(loose::member(row, "orderId")), part == "0" ? std::string() : part);
    }
  }

  void fire(const Json& row) {
    if (is_algo(row)) {
      const std::string id = loose::text(loose::member(row, "algoId"));
      for (int step = 0; step < 2; ++step) {
        if (okx())
          fx_.okx_venue.trigger_algo(id);
        else
          fx_.binance.trigger_algo_order(id);
      }
    } else if (okx()) {
      fx_.okx_venue.fill_order(loose::text(loose::member(row, "ordId")));
    } else {
      fx_.binance.fill_order(loose::text(loose::member(row, "orderId")));
    }
  }

  void lose_next_placement(bool protective) {
    if (okx()) {
      fx_.okx_venue.add_lost_answer(protective ? "POST /api/v5/trade/order-algo" : "POST /api/v5/trade/order");
    } else {
      fx_.binance.add_lost_answer(protective ? "/fapi/v1/algoOrder?type=STOP_MARKET" : "/fapi/v1/order?type=LIMIT");
    }
  }

  void fail_lookups(int times) {
    for (int n = 0; n < times; ++n) {
      if (okx()) {
        fx_.okx_venue.add_fault_at("GET", "/api/v5/trade/order", 0, FakeResponse::text("", 500));
      } else {
        fx_.binance.add_fault_at("GET", "/fapi/v1/order", 0, FakeResponse::text("", 500));
      }
    }
  }

  std::string step() {
    const int kind = std::uniform_int_distribution<int>(0, 9)(random_);
    auto pick = [&](std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_); };
    const Decimal hand = unit() * Decimal(std::vector<const char*>{"0.3", "0.5", "1", "1.2"}[pick(4)]);
    switch (kind) {
      case 0: {  // a new own level, its answer lost now and then
        if (resting_levels().size() >= 3 || !bridge_->available()) return "level skipped";
        const Decimal volume = unit() * Decimal(std::vector<const char*>{"1", "1.5", "2"}[pick(3)]);
        const bool lost = pick(4) == 0;
        if (lost) {
          lose_next_placement(false);
          lost_levels_.emplace_back(fx_.now(), volume);
        }
        bridge_->place_martingale_pending(session_, level(volume, 99.0 - static_cast<double>(pick(4))));
        ++levels_;
        return lost ? "level, answer lost" : "level";
      }
      case 1:
      case 2: {  // an own level fills, whole or in part
        const std::vector<Json> rows = resting_levels();
        if (rows.empty()) return "no level to fill";
        fill_level(rows[pick(rows.size())], pick(2) == 0);
        return "own fill";
      }
      case 3: {  // an own stop or take-profit fills
        std::vector<Json> exits;
        for (const Json& row : own_rows()) {
          if (!buys(row)) exits.push_back(row);
        }
        if (exits.empty()) return "no exit to fill";
        fire(exits[pick(exits.size())]);
        return "own exit fill";
      }
      case 4:
        set_position(position() + hand);
        return "hand buy";
      case 5:
        set_position(std::max(Decimal(0), Decimal(position() - hand)));
        return "hand sell";
      case 6:
        if (pick(3) != 0) return "no flip";
        set_position(-hand);
        return "hand flip";
      case 7:
        lose_next_placement(true);
        return "protective answer lost";
      case 8:
        fail_lookups(static_cast<int>(1 + pick(3)));
        return "lookups fail";
      default:
        restart();
        return "restart";
    }
  }

  void run(int steps) {
    for (int index = 0; index < steps; ++index) {
      const std::string what = step();
      follow_truth();
      // The passes that follow the step: the first may meet its fault, the next finishes the change.
      for (int round = 0; round < 2; ++round) {
        const bool settled = pass(round == 0);
        follow_truth();
        if (settled) break;
      }
      trail_ += std::to_string(index) + " " + what + ": held " + decimal::format(position()) + ", true part " +
                decimal::format(truth_) + ", ledger " +
                (bridge_->available() ? decimal::format(bridge_->expected_volume().long_volume) : std::string("-")) +
                "\n";
      check("step " + std::to_string(index) + " (" + what + ")");
      if (::testing::Test::HasFailure()) return;
    }
    // The end: the records settle and the side close leaves exactly the user's.
    if (okx())
      fx_.okx_venue.clear_faults();
    else
      fx_.binance.clear_faults();
    fx_.advance(protection::OwnLedger::kSettleSeconds + 5);
    for (int round = 0; round < 3; ++round) {
      pass(true);
      follow_truth();
    }
    const Decimal users = std::max(Decimal(0), position()) - truth_;
    const Decimal before = position();
    if (!bridge_->available()) restart();
    if (!bridge_->available()) {
      // A start beside the user's volume with nothing of the program's left is refused: then
      // nothing of the program's may be there.
      EXPECT_EQ(truth_, Decimal(0)) << "the program's part is left unmanaged: " << last_error_;
      return;
    }
    fx_.advance(6);
    MartingaleSideRequest close;
    close.side = "LONG";
    const BridgeAck ack = bridge_->close_martingale_side(session_, close);
    ASSERT_TRUE(ack.success()) << ack.error();
    fx_.advance(6);
    follow_truth();
    if (before > 0) {
      EXPECT_EQ(position(), users) << "the side close left " << decimal::format(position()) << " of "
                                   << decimal::format(before) << "; the user's part was " << decimal::format(users)
                                   << "\n"
                                   << trail_;
    } else {
      EXPECT_EQ(position(), before) << "nothing of a flat or flipped side is the program's";
    }
  }

 private:
  ExchangeEngineFixture fx_;
  testing::CapturedLog log_;
  std::mt19937 random_;
  std::unique_ptr<ExchangeMartingaleBridge> bridge_;
  std::string session_;
  std::string last_error_;
  std::string trail_;  // what each step did, for a failure's message
  std::size_t levels_ = 0;
  Decimal truth_{0};
  Decimal bought_{0};
  Decimal sold_{0};
  std::vector<std::pair<double, Decimal>> lost_levels_;
};

class RandomSequences : public ::testing::TestWithParam<std::string> {};

TEST_P(RandomSequences, NoOwnOrderEverClosesMoreThanTheProgramsPartAndTheCloseLeavesTheUsers) {
  // QM_SEED starts at a later seed, to replay one that failed.
  const unsigned first = std::getenv("QM_SEED") ? static_cast<unsigned>(std::atoi(std::getenv("QM_SEED"))) : 1;
  for (unsigned seed = first; seed <= kSequences; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Sequence sequence(GetParam(), seed);
    sequence.run(kSteps);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Venues, RandomSequences, ::testing::Values("binance", "okx"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace brightloom

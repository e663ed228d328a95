// Seeded random sequences through the decision-service engine's own passes on both fake venues:
// own entry and exit fills, the user's hand buys, sells and flips, lost answers, failed lookups and
// restarts on the files as they are. The test keeps its own model of the program's true part, from
// the venue's fills by client id: after every step no own order can close more than that part, and
// the safe close at the end leaves exactly the user's volume.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "brightloom/exchange/exchange_protection_ledger.h"
#include "brightloom/qorv_exchange/engine.h"
#include "support/qorv_exchange_engine_fixture.h"

namespace brightloom::qorv_exchange {
namespace {

using brightloom::testing::FakeResponse;
using brightloom::testing::QorvExchangeEngineFixture;

// Each venue plays 50 sequences, seeded 7001 to 7050, with 20 steps after the start. kSteps also
// decides when flips begin: step() allows them only from index 11 on.
constexpr int kSequences = 50;
constexpr int kSteps = 20;

// A field whose text is empty counts as zero and never reaches decimal::parse.
Decimal parsed(const Json& value) {
  const std::string text = loose::text(value);
  return text.empty() ? Decimal(0) : decimal::parse(text);
}

// One own order standing at the venue.
struct StandingOwn {
  // Both ids are kept because the fakes are addressed differently: fill_own() names an order by
  // order_id on OKX and by client_id on Binance, while fire() uses client_id on both.
  std::string client_id;
  std::string order_id;
  // For orders on the ordinary book this is the ordered size less what has filled; for conditional
  // ones it is the full size. For a close-position stop it says nothing about how much can close,
  // so expect_bounded() looks at whole first.
  Decimal left{0};
  bool stop = false;
  bool take_profit = false;
  bool entry = false;
  bool whole = false;  // a close-position stop: closes whatever stands
};

// One sequence on one venue: start() once, then step() repeatedly, then finish(). own and position
// are worked out from the venue's fills and the user's moves, not from the engine's ledger; that
// ledger is consulted only to widen the bound for entries of unknown outcome.
struct RandomRun {
  explicit RandomRun(const std::string& venue, unsigned seed) : f(venue), random(seed) {}

  QorvExchangeEngineFixture f;
  // All random choices of a sequence come from this one generator, so their order is part of the
  // sequence. Adding, removing or moving a draw changes everything that follows it for the same
  // seed.
  std::mt19937 random;
  std::string prefix;
  std::string entry_id;
  Decimal own{0};       // the program's true part of the long side
  Decimal position{0};  // the venue's signed position, followed through every fill
  // Index of the first venue fill not yet applied to the model; it relies on the venue's fill list
  // only growing at its end.
  std::size_t fills_seen = 0;
  std::vector<std::string> log;  // the steps so far, for the failure message

  std::string trail() const {
    std::string out;
    for (const std::string& step : log) out += step + "; ";
    return out;
  }

  // Asked for afresh at each use, since the restart step replaces the engine and a reference kept
  // across steps would name the old one.
  ExchangeEngine& engine() { return f.qorv(); }

  Decimal venue_position() {
    return decimal::parse(f.okx() ? f.okx_venue.position_of(f.symbol) : f.binance.position_amount(f.symbol));
  }

  // A quantity of 0.1 to `most` in steps of 0.1.
  Decimal draw(const Decimal& most) {
    // The small addition keeps a whole number of tenths from being cut down by the conversion to
    // double. A `most` of 0.35 gives 3.5, truncated to 3, so the result is 0.1, 0.2 or 0.3.
    const int tenths = static_cast<int>(decimal::to_double(most * 10) + 1e-9);
    // Below one tenth there is nothing to pick: the distribution needs its lower end not above its
    // upper one. Callers must therefore expect a zero.
    if (tenths < 1) return Decimal(0);
    std::uniform_int_distribution<int> pick(1, tenths);
    return Decimal(pick(random)) / 10;
  }

  std::vector<StandingOwn> standing() {
    std::vector<StandingOwn> out;
    const auto add = [&](const std::string& id, const std::string& order, const Decimal& left, bool conditional,
                         bool whole) {
      // rfind at position 0 is a starts-with test; orders without the program's prefix are the
      // user's and are left out.
      if (id.rfind(prefix, 0) != 0) return;
      StandingOwn row{id, order, left};
      // The character after the prefix gives the role: 'e' for an entry, 't' for a take-profit. A
      // stop is not told by its letter: each conditional own order that is no entry counts as one.
      const char code = id.size() > prefix.size() ? id[prefix.size()] : '?';
      row.entry = code == 'e';
      row.stop = conditional && !row.entry;
      row.take_profit = code == 't';
      row.whole = whole;
      out.push_back(row);
    };
    if (f.okx()) {
      for (const Json& row : f.okx_venue.algo_orders()) {
        add(loose::text(row["algoClOrdId"]), loose::text(row["algoId"]), parsed(loose::member(row, "sz")), true, false);
      }
      for (const Json& row : f.okx_venue.pending_orders()) {
        // A resting order of 1 with 0.4 already filled can still close 0.6, and only that part is
        // held against the bound.
        add(loose::text(row["clOrdId"]), loose::text(row["ordId"]),
            parsed(loose::member(row, "sz")) - parsed(loose::member(row, "accFillSz")), false, false);
      }
    } else {
      for (const Json& row : f.binance.algo_orders()) {
        const bool whole = loose::text(loose::member(row, "closePosition")) == "true";
        add(loose::text(row["clientAlgoId"]), loose::text(row["algoId"]), parsed(loose::member(row, "quantity")), true,
            whole);
      }
      for (const Json& row : f.binance.open_orders()) {
        add(loose::text(row["clientOrderId"]), loose::text(row["orderId"]),
            parsed(loose::member(row, "origQty")) - parsed(loose::member(row, "executedQty")), false, false);
      }
    }
    return out;
  }

  // The client id behind each fill's order: the order's own, or for a fired conditional order's
  // child the parent's.
  std::map<std::string, std::string> client_ids() {
    std::map<std::string, std::string> out;
    if (f.okx()) {
      for (const Json& rows : {f.okx_venue.finished_orders(), f.okx_venue.pending_orders()}) {
        for (const Json& row : rows) {
          const std::string algo_client = loose::text(loose::member(row, "algoClOrdId"));
          if (!algo_client.empty()) {
            // A fired conditional order fills through child orders with venue ids of their own.
            // Mapping each child to the parent's client id lets apply_fills() recognise a stop's
            // fill as the program's.
            for (const Json& child : loose::member(row, "ordIdList")) out[loose::text(child)] = algo_client;
            continue;
          }
          const std::string client = loose::text(loose::member(row, "clOrdId"));
          if (!client.empty()) out[loose::text(row["ordId"])] = client;
        }
      }
      return out;
    }
    for (const Json& rows : {f.binance.finished_orders(), f.binance.open_orders()}) {
      for (const Json& row : rows) {
        // Rows marked _algo are conditional orders; they have no child to map until actualOrderId
        // is filled in.
        if (loose::truthy(loose::member(row, "_algo"))) {
          const std::string child = loose::text(loose::member(row, "actualOrderId"));
          if (!child.empty()) out[child] = loose::text(row["clientAlgoId"]);
          continue;
        }
        const std::string order = loose::text(row["orderId"]);
        // A child may also be listed as an ordinary order. Not overwriting here, while the branch
        // above always writes, makes the parent's id win whichever row comes first.
        if (!out.count(order)) out[order] = loose::text(loose::member(row, "clientOrderId"));
      }
    }
    return out;
  }

  // The model: an own entry's fill raises the own part, an own exit's fill lowers it, and the
  // long side's position caps it (the user's hand close takes the program's part first).
  void apply_fills() {
    const Json fills = f.okx() ? f.okx_venue.fills() : f.binance.trades();
    const std::map<std::string, std::string> clients = client_ids();
    // Each fill is applied once, in venue order, with the cap taken after every one: a low point
    // between two fills lowers the own part for good, which a single cap at the end would miss.
    for (; fills_seen < fills.size(); ++fills_seen) {
      const Json& fill = fills[fills_seen];
      const Decimal quantity = parsed(loose::member(fill, f.okx() ? "fillSz" : "qty"));
      const bool buy = loose::upper(loose::text(fill["side"])) == "BUY";
      position += buy ? quantity : Decimal(-quantity);
      const auto found = clients.find(loose::text(fill[f.okx() ? "ordId" : "orderId"]));
      const std::string client = found == clients.end() ? std::string() : found->second;
      // A fill under any other client id moves only the position. Among own ids, the one entry
      // raises the own part and all others are exits.
      if (client.rfind(prefix, 0) == 0) {
        if (client == entry_id) {
          own += quantity;
        } else {
          // Held at zero, because an exit can fill more than the model still counts as the
          // program's after a hand close took part of it.
          own = std::max(Decimal(0), Decimal(own - quantity));
        }
      }
      own = std::min(own, std::max(Decimal(0), position));
    }
  }

  // Relies on position being current: a step performs one action and applies all fills before it
  // ends, so none is outstanding here.
  void set_user_position(const Decimal& next) {
    position = next;
    // With own 1 in a position of 1.5, a hand sale of 1.2 leaves 0.3 and own drops to 0.3. A later
    // hand buy of 1 makes the position 1.3 but own stays 0.3. A short position leaves own at 0.
    own = std::min(own, std::max(Decimal(0), position));
    f.set_position(decimal::format(next), "99");
  }

  // One pass as soon as the engine would run one (past its back-off and snapshot spacing).
  void pass() {
    const double now = monotonic_seconds(f.clock);
    // Moves the clock by at least 3.1 s, or to 0.1 s past the engine's retry time if that is
    // later: a retry due in 6 s means an advance of 6.1 s.
    f.advance(std::max(3.1, engine().network_retry_at() - now + 0.1));
    engine().run_pass();
    // Setting QM_RANDOM_DEBUG prints each pass with the standing own orders; W marks a
    // close-position stop. A value starting with 2 adds the engine's ledger.
    if (std::getenv("QM_RANDOM_DEBUG")) {
      std::string rows;
      for (const StandingOwn& order : standing())
        rows += order.client_id.substr(prefix.size()) + "=" + decimal::format(order.left) + (order.whole ? "W " : " ");
      std::fprintf(stderr, "  pass: %s | %s | pos %s\n", engine().status().message.c_str(), rows.c_str(),
                   decimal::format(venue_position()).c_str());
      if (std::getenv("QM_RANDOM_DEBUG")[0] == '2') {
        std::fprintf(stderr, "    ledger %s\n", engine().own_ledger().to_json().dump().c_str());
      }
    }
  }

  FakeResponse lookup_failure() const {
    // Both replies report a server error, not a missing order, so a failed lookup gives no
    // evidence about what became of the order.
    return FakeResponse::json(f.okx() ? R"({"code":"50001","msg":"Service temporarily unavailable","data":[]})"
                                      : R"({"code":-1001,"msg":"Internal error"})",
                              500);
  }

  // Requests a lost answer could still hit: one armed at a time, so each step's two passes can
  // finish the protection change it interrupts.
  std::size_t lost_answer_targets(bool stop) {
    if (f.okx())
      return f.okx_venue.requests_to("POST", stop ? "/api/v5/trade/order-algo" : "/api/v5/trade/order").size();
    if (stop) return f.binance.requests_to("POST", "/fapi/v1/algoOrder").size();
    std::size_t count = 0;
    // Only LIMIT orders count on Binance, matching the fault armed for type=LIMIT; a market close
    // neither uses it up nor counts as its hit.
    for (const auto& call : f.binance.requests_to("POST", "/fapi/v1/order")) count += call.param("type") == "LIMIT";
    return count;
  }
  std::optional<std::pair<bool, std::size_t>> armed_lost;  // (stop, matching requests when armed)
  // Armed when 3 matching requests had been sent, the fault is pending while the count is still 3
  // and taken to be spent once it reaches 4.
  bool lost_answer_pending() { return armed_lost && lost_answer_targets(armed_lost->first) == armed_lost->second; }

  void arm_lost_answer(bool stop, bool after_acting) {
    armed_lost = std::make_pair(stop, lost_answer_targets(stop));
    FakeResponse failure = FakeResponse::text("", 500);
    // Acting first and then losing the answer leaves the order in place behind an empty HTTP 500.
    // In the other case the venue does nothing, yet its timeout reply does not tell the engine so.
    if (!after_acting) {
      failure =
          f.okx()
              ? FakeResponse::json(R"({"code":"50004","msg":"API endpoint request timeout","data":[]})", 500)
              : FakeResponse::json(
                    R"({"code":-1007,"msg":"Timeout waiting for response from backend server. Send status unknown; execution status unknown."})",
                    503);
    }
    if (f.okx()) {
      f.okx_venue.add_fault_at("POST", stop ? "/api/v5/trade/order-algo" : "/api/v5/trade/order", 0, failure,
                               after_acting);
    } else if (stop) {
      f.binance.add_fault_at("POST", "/fapi/v1/algoOrder", 0, failure, after_acting);
    } else {
      f.binance.add_fault_at("POST", "/fapi/v1/order?type=LIMIT", 0, failure, after_acting);
    }
  }

  void arm_failed_lookups(int count) {
    // Each round queues one failure for ordinary and one for conditional order lookups, so `count`
    // applies to each kind separately.
    for (int i = 0; i < count; ++i) {
      if (f.okx()) {
        f.okx_venue.add_fault("GET /api/v5/trade/order", lookup_failure());
        f.okx_venue.add_fault("GET /api/v5/trade/order-algo", lookup_failure());
      } else {
        f.binance.add_fault_at("GET", "/fapi/v1/order", 0, lookup_failure());
        f.binance.add_fault_at("GET", "/fapi/v1/algoOrder", 0, lookup_failure());
      }
    }
  }

  void fill_own(const StandingOwn& order, const Decimal& quantity) {
    if (f.okx()) {
      f.okx_venue.fill_order_partially(order.order_id, decimal::format(quantity));
    } else {
      f.binance.fill_order(order.client_id, decimal::format(quantity));
    }
  }

  void fire(const StandingOwn& stop) {
    // The fakes fire a conditional order in two calls: after the first it is still settling, and
    // the second brings the child order that fills.
    for (int i = 0; i < 2; ++i) {
      if (f.okx()) {
        f.okx_venue.trigger_algo(stop.client_id);
      } else {
        f.binance.trigger_algo_order(stop.client_id);
      }
    }
  }

  // What own entries of unknown outcome within the settle window may still hold beyond the true
  // part: each counts with what it ordered. An own exit of unknown outcome never adds to it: it
  // can only have taken some of the own part away.
  Decimal unknown_allowance() {
    // An entry that ordered 2 and is known to have filled 0.4 adds 1.6 while its outcome is
    // unknown. Once the settle time is exceeded it adds nothing, so the bound tightens to the own
    // part alone.
    Decimal allowance = 0;
    const double now = f.now();
    for (const protection::LedgerOrder& order : engine().own_ledger().unsettled()) {
      if (order.state != protection::LedgerOrder::State::unknown) continue;
      if (order.role != protection::LedgerOrder::Role::entry) continue;
      if (now - order.unknown_since > protection::OwnLedger::kSettleSeconds) continue;
      allowance += std::max(Decimal(0), Decimal(order.ordered - order.filled));
    }
    return allowance;
  }

  // No own order can close more than the program's true part; a close-position stop only over a
  // position wholly the program's.
  void expect_bounded(const std::string& when) {
    // Orders are checked one by one, not summed: a stop and a take-profit may each cover the whole
    // own part. With own 0.6 in a position of 1.1 and nothing unknown, a sized stop of 0.6 passes
    // and a close-position stop fails.
    const Decimal held = abs(position);
    const Decimal bound = own + unknown_allowance();
    for (const StandingOwn& order : standing()) {
      if (order.entry) continue;
      if (order.whole) {
        EXPECT_TRUE(position > 0 && bound >= held)
            << when << ": close-position stop " << order.client_id << " over " << decimal::format(position)
            << " with own " << decimal::format(own) << " | " << trail();
      } else {
        EXPECT_LE(order.left, bound) << when << ": " << order.client_id << " left " << decimal::format(order.left)
                                     << " with own " << decimal::format(own) << " (bound " << decimal::format(bound)
                                     << ") at " << decimal::format(position) << " | " << engine().status().message
                                     << " | " << trail();
      }
    }
  }

  // The engine is made first to obtain the prefix. The entry is then put on the venue under an own
  // id, and the restart with a matching intent makes the engine take it over as its own.
  void start() {
    f.script_all("HOLD");
    f.make_qorv();
    prefix = f.prefix();
    std::uniform_int_distribution<std::uint64_t> hex(0, 0xFFFFFFFFFFFFULL);
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), "%016llx", static_cast<unsigned long long>(hex(random)));
    entry_id = prefix + "e" + suffix;
    if (f.okx()) {
      f.okx_venue.add_user_order(f.symbol, "buy", "99", "2", entry_id);
    } else {
      f.binance.add_user_order(f.symbol, "BUY", "99", "2", entry_id);
    }
    f.restart_with(f.intent(entry_id, f.now(), f.now() + 3600));
    // Fills already at the venue are skipped, and the model starts from the position read there
    // instead.
    fills_seen = (f.okx() ? f.okx_venue.fills() : f.binance.trades()).size();
    position = venue_position();
    pass();
  }

  void step(int index) {
    // Read once before the action, so the choices below work on what the last step's passes left
    // standing.
    const std::vector<StandingOwn> own_orders = standing();
    std::vector<StandingOwn> entries, stops, takes;
    for (const StandingOwn& order : own_orders) {
      if (order.entry) entries.push_back(order);
      if (order.stop) stops.push_back(order);
      if (order.take_profit) takes.push_back(order);
    }
    std::uniform_int_distribution<int> kind(0, 9);
    std::string done;
    // A kind whose condition does not hold leaves `done` empty and another is drawn, up to eight
    // times; after that the step consists of its passes only.
    for (int tries = 0; tries < 8 && done.empty(); ++tries) {
      switch (kind(random)) {
        case 0:
        case 1:
          if (!entries.empty() && entries[0].left > 0) {
            const Decimal quantity = draw(entries[0].left);
            fill_own(entries[0], quantity);
            done = "own entry fills " + decimal::format(quantity);
          }
          break;
        case 2:
          if (!takes.empty() && position > 0) {
            // Limited by the position as well as by the order, so the take-profit never fills more
            // than is open.
            const Decimal quantity = draw(std::min(takes[0].left, position));
            if (quantity > 0) {
              fill_own(takes[0], quantity);
              done = "own take-profit fills " + decimal::format(quantity);
            }
          }
          break;
        case 3:
          // A sized stop is fired only if the position is at least its size; a close-position stop
          // fits any long.
          if (!stops.empty() && position > 0 && (stops[0].whole || stops[0].left <= position)) {
            fire(stops[0]);
            done = "own stop fires";
          }
          break;
        case 4: {
          const Decimal quantity = draw(Decimal(1));
          set_user_position(position + quantity);
          done = "user buys " + decimal::format(quantity);
          break;
        }
        case 5:
          if (position > 0) {
            const Decimal quantity = draw(position);
            if (quantity > 0) {
              set_user_position(position - quantity);
              done = "user sells " + decimal::format(quantity);
            }
          }
          break;
        case 6:
          // Flips wait for the second half, so the first half exercises the long side, where the
          // own part lives.
          if (index > kSteps / 2) {
            const Decimal quantity = draw(Decimal(1));
            set_user_position(position > 0 ? Decimal(-quantity) : quantity);
            done = "user flips to " + decimal::format(position);
          }
          break;
        case 7: {
          // Arming another fault while one is still waiting would let two lost answers fall into
          // the same protection change.
          if (lost_answer_pending()) break;
          const bool stop = random() % 2 == 0;
          const bool after_acting = random() % 2 == 0;
          arm_lost_answer(stop, after_acting);
          done = std::string("next ") + (stop ? "stop" : "take-profit") + " answer lost" +
                 (after_acting ? " after acting" : " before acting");
          break;
        }
        case 8: {
          const int count = 1 + static_cast<int>(random() % 3);
          arm_failed_lookups(count);
          done = "lookups fail x" + std::to_string(count);
          break;
        }
        case 9:
          f.drop();
          f.make_qorv();
          done = "restart";
          break;
      }
    }
    if (done.empty()) done = "nothing";
    log.push_back(done);
    if (std::getenv("QM_RANDOM_DEBUG")) std::fprintf(stderr, "step %d: %s\n", index, done.c_str());
    pass();
    pass();
    // Comes after both passes because the passes can trade too; their fills belong to this step.
    apply_fills();
    // The bound below means nothing if the model has drifted from the venue. A mismatch is fatal
    // and leaves this method, and the test body then stops the sequence.
    ASSERT_EQ(position, venue_position()) << trail();
    expect_bounded("step " + std::to_string(index) + " (" + done + ")");
  }

  void finish() {
    // Faults left over from the steps must go first, or the lookups meant to settle the outcomes
    // could still fail.
    if (f.okx()) {
      f.okx_venue.clear_faults();
    } else {
      f.binance.clear_faults();
    }
    // Past the settle window: every own order's outcome is read again.
    for (int i = 0; i < 14; ++i) pass();
    apply_fills();
    expect_bounded("settled");
    // Taken before the close: of a position of 1.5 with own 0.6 the user's share is 0.9, and a
    // flat or short position is wholly the user's.
    const Decimal users = position > 0 ? Decimal(position - own) : position;
    try {
      engine().safe_close();
    } catch (const std::exception& error) {
      log.push_back(std::string("safe close: ") + error.what());
    }
    pass();
    apply_fills();
    EXPECT_EQ(venue_position(), users) << "own " << decimal::format(own) << " | " << engine().status().message << " | "
                                       << trail();
    // apply_fills() has already lowered own by what the close filled, so after a full close no
    // sized exit may have anything left.
    for (const StandingOwn& order : standing()) {
      if (!order.entry) {
        EXPECT_LE(order.left, own) << "after the safe close: " << order.client_id << " | " << trail();
      }
    }
  }
};

struct QorvRandom : ::testing::TestWithParam<std::string> {};

// Set QM_RANDOM_SEED to a seed from a failure trace, such as 7012, to replay just that sequence.
// Each seed gets a new RandomRun, so neither venue state nor generator carries over from one to
// the next.
TEST_P(QorvRandom, NoOwnOrderEverClosesMoreThanTheProgramsPartAndTheSafeCloseLeavesTheUsers) {
  const char* only = std::getenv("QM_RANDOM_SEED");
  for (int sequence = 0; sequence < kSequences; ++sequence) {
    const unsigned seed = 7001u + static_cast<unsigned>(sequence);
    if (only && std::to_string(seed) != only) continue;
    RandomRun run(GetParam(), seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    run.start();
    for (int index = 0; index < kSteps; ++index) {
      run.step(index);
      // A fatal assertion inside step() returns only from step(), so the loop has to ask for it
      // and end the test itself.
      if (::testing::Test::HasFatalFailure()) return;
    }
    run.finish();
    if (::testing::Test::HasFailure()) return;  // one failing sequence is enough to read
  }
}

// The parameter is the venue name handed to the fixture; both venues run the same seeds, though
// their sequences can part where their orders differ.
INSTANTIATE_TEST_SUITE_P(Venues, QorvRandom, ::testing::Values("binance", "okx"));

}  // namespace
}  // namespace brightloom::qorv_exchange

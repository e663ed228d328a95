/*
 * Checks how carry_out orders, resends and classifies a batch of place and cancel actions against
 * a scripted venue. The tests build an action list in which a cancel may name earlier entries by
 * index, pass a callback that forwards to HeldVenue::send, and then read the outcomes, error texts
 * and arrival order. The venue keys its holds, answers and arrivals by that same action index.
 * Holds and scripts are set before carry_out starts, and a held request is released from a second
 * thread because the test thread is inside carry_out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brightloom/exchange/exchange_api.h"
#include "brightloom/exchange/exchange_protection.h"

namespace brightloom::protection {
namespace {

using Type = Action::Type;

Action place(Type type) {
  Action action;
  action.type = type;
  return action;
}

// `after` lists indexes into the action list of the places this cancel depends on; an empty list
// ties it to none. `when_refused` lets the cancel go even though its place was refused.
Action cancel(std::string id, std::vector<std::size_t> after, bool when_refused = false) {
  Action action;
  action.type = Type::cancel;
  action.order.order_id = std::move(id);
  action.after = std::move(after);
  action.cancel_when_refused = when_refused;
  return action;
}

// A venue whose answers the test holds and releases; it records the order requests arrive in.
class HeldVenue {
 public:
  void hold(std::size_t index) {
    std::lock_guard lock(mutex_);
    held_[index] = true;
  }
  void release(std::size_t index) {
    std::lock_guard lock(mutex_);
    held_[index] = false;
    // Both wait_for and held sends sleep on this one condition variable with different predicates,
    // so waking a single waiter could pick the wrong one.
    changed_.notify_all();
  }
  // Answers are used up one per arrival, in order; once they run out, send returns normally.
  void script(std::size_t index, std::vector<std::string> answers) {
    std::lock_guard lock(mutex_);
    answers_[index] = std::move(answers);
  }
  // Waits until request `index` has arrived `times` times.
  void wait_for(std::size_t index, int times = 1) {
    // There is no timeout: a request that never arrives shows as a hanging test, not as a failed
    // expectation.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrivals(index) >= times; });
  }
  std::vector<std::size_t> arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

  void send(const Action&, std::size_t index) {
    std::string answer;
    {
      std::unique_lock lock(mutex_);
      // The arrival is recorded before the hold is waited on; otherwise wait_for could not see a
      // request that is still held.
      arrived_.push_back(index);
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_[index]; });
      std::vector<std::string>& script = answers_[index];
      if (!script.empty()) {
        answer = script.front();
        // Removing the answer gives a resend the next one: {"refused", "refused"} refuses the
        // first try and the second.
        script.erase(script.begin());
      }
    }
    // The two errors stand for different knowledge: this one is a definite no from the venue, the
    // 408 below leaves open whether the request took effect.
    if (answer == "refused") throw ExchangeAPIError("OKX 51400 cancel failed", "okx", 200, "51400");
    if (answer == "lost") throw ExchangeAPIError("Binance HTTP 408 -1007 Timeout", "binance", 408, "-1007");
  }

 private:
  // Call it with mutex_ held. It takes no lock itself because wait_for runs it inside a predicate
  // that already owns the non-recursive mutex.
  int arrivals(std::size_t index) const {
    return static_cast<int>(std::count(arrived_.begin(), arrived_.end(), index));
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::size_t, bool> held_;
  std::map<std::size_t, std::vector<std::string>> answers_;
  std::vector<std::size_t> arrived_;
};

TEST(CarryOut, ACancelGoesAsSoonAsItsOwnSuccessorStandsWhileAnotherAnswerIsStillOnItsWay) {
  // 0: new stop (its answer held), 1: new target, 2: old stop after 0, 3: old target after 1.
  const std::vector<Action> actions = {place(Type::place_stop), place(Type::place_target), cancel("old-stop", {0}),
                                       cancel("old-target", {1})};
  HeldVenue venue;
  venue.hold(0);
  std::thread releaser([&] {
    venue.wait_for(3);  // the old target's cancel went while the stop's answer was still held
    venue.release(0);
  });
  const CarriedOut out = carry_out(actions, [&](const Action& a, std::size_t i) { venue.send(a, i); });
  releaser.join();
  EXPECT_EQ(out.outcomes, std::vector<RequestOutcome>(4, RequestOutcome::done));
  const std::vector<std::size_t> order = venue.arrived();
  const auto at = [&](std::size_t index) { return std::find(order.begin(), order.end(), index) - order.begin(); };
  // Requests 0 and 1 may arrive in either order, so only this pair is compared. Arrivals 0, 1, 3,
  // 2 give 2 < 3.
  EXPECT_LT(at(3), at(2));
}

TEST(CarryOut, TheOldOrderStaysUnlessItsSuccessorStandsOrItCouldCloseTheUsersVolume) {
  struct Case {
    const char* place_answer;
    bool when_refused;
    RequestOutcome cancel;
  };
  const Case cases[] = {
      {"", false, RequestOutcome::done},
      {"lost", false, RequestOutcome::not_sent},
      {"refused", false, RequestOutcome::not_sent},
      {"refused", true, RequestOutcome::done},  // a close-position stop beside the user's volume goes
      {"lost", true, RequestOutcome::not_sent}, // the successor may stand: the next pass sees both
  };
  for (const Case& c : cases) {
    const std::vector<Action> actions = {place(Type::place_stop), cancel("old", {0}, c.when_refused)};
    HeldVenue venue;
    venue.script(0, {c.place_answer});
    const CarriedOut out = carry_out(actions, [&](const Action& a, std::size_t i) { venue.send(a, i); });
    EXPECT_EQ(out.outcomes[1], c.cancel) << c.place_answer << " " << c.when_refused;
    // A cancel that was held back has no venue answer, yet it must still carry a reason in its
    // errors slot.
    if (c.cancel == RequestOutcome::not_sent) {
      EXPECT_FALSE(out.errors[1].empty());
    }
  }
}

TEST(CarryOut, ACancelRefusedOutrightIsSentOnceMoreAtOnceAndALostOneIsNot) {
  HeldVenue venue;
  venue.script(0, {"refused", ""});
  // Both tries are refused, so "b" ends as refused with two arrivals, while the lost "c" stays
  // unknown after one.
  venue.script(1, {"refused", "refused"});
  venue.script(2, {"lost"});
  const std::vector<Action> actions = {cancel("a", {}), cancel("b", {}), cancel("c", {})};
  const CarriedOut out = carry_out(actions, [&](const Action& a, std::size_t i) { venue.send(a, i); });
  EXPECT_EQ(out.outcomes[0], RequestOutcome::done);
  EXPECT_EQ(out.outcomes[1], RequestOutcome::refused);
  EXPECT_EQ(out.outcomes[2], RequestOutcome::unknown);
  const std::vector<std::size_t> order = venue.arrived();
  EXPECT_EQ(std::count(order.begin(), order.end(), 0u), 2);
  EXPECT_EQ(std::count(order.begin(), order.end(), 1u), 2);
  EXPECT_EQ(std::count(order.begin(), order.end(), 2u), 1);
  EXPECT_NE(out.errors[1].find("51400"), std::string::npos);
  EXPECT_TRUE(carry_out({}, [](const Action&, std::size_t) {}).outcomes.empty());
}

TEST(CarryOut, ACancelThatCouldCloseTheUsersVolumeIsNotHeldBehindAnUnrelatedPlace) {
  // 0: a target place whose answer is held; 1: the user-endangering close-position stop, no successor.
  const std::vector<Action> actions = {place(Type::place_target), cancel("close-position", {}, true)};
  HeldVenue venue;
  venue.hold(0);
  // The release waits for the cancel itself: were it queued behind the held place, neither request
  // could finish.
  std::thread releaser([&] {
    venue.wait_for(1);
    venue.release(0);
  });
  const CarriedOut out = carry_out(actions, [&](const Action& a, std::size_t i) { venue.send(a, i); });
  releaser.join();
  EXPECT_EQ(out.outcomes[1], RequestOutcome::done);
}

}  // namespace
}  // namespace brightloom::protection

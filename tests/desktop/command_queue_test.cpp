/*
 * These tests cover a queue that lets one thread submit a command and block for its reply while
 * another thread drains and answers it. submit() queues an item and waits on its completion until
 * an answer or the timeout given to the constructor; take_all() empties the queue and hands over
 * the items. A completion accepts one outcome: a message, an error that submit() rethrows as
 * CommandRejected, or an empty answer that becomes the default reply.
 */
#include "brightloom/desktop/command_queue.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace brightloom {
namespace {

using namespace std::chrono_literals;

// Drains `queue` on this thread until `stop`, answering each item with `answer`.
template <class Answer>
void pump_until(CommandQueue& queue, const std::atomic<bool>& stop, Answer answer) {
  // The flag is read only between batches, so set it after the last submit() has returned; items
  // queued after the final take_all() would stay unanswered.
  while (!stop) {
    for (auto& item : queue.take_all()) answer(item);
    std::this_thread::sleep_for(1ms);
  }
}

TEST(CommandQueue, RepliesWithTheMessageTheErrorOrTheDefault) {
  CommandQueue queue(5s);
  std::atomic<bool> stop{false};
  std::thread pump([&] {
    pump_until(queue, stop, [](QueuedCommand& item) {
      if (item.action == "ok")
        item.completion->complete_message("done");
      else if (item.action == "bad")
        item.completion->complete_error("[x] refused");
      else
        item.completion->complete_empty();
    });
  });
  EXPECT_EQ(queue.submit("ok"), "done");
  EXPECT_EQ(queue.submit("quiet"), std::string(COMMAND_NO_MESSAGE_REPLY));
  try {
    queue.submit("bad");
    // Reached only if submit() returned normally, which would mean the error was lost.
    ADD_FAILURE() << "no error";
  } catch (const CommandRejected& error) {
    EXPECT_STREQ(error.what(), "[x] refused");
  }
  // The pump loops until this flag is set, so joining first would hang the test.
  stop = true;
  pump.join();
}

TEST(CommandQueue, ATimedOutCommandStaysQueuedAndCompletesOnceLater) {
  // No pump runs here, so the 20 ms must run out; the timeout ends the wait but leaves the item in
  // the queue.
  CommandQueue queue(20ms);
  EXPECT_EQ(queue.submit("slow"), std::string(COMMAND_TIMEOUT_REPLY));
  auto items = queue.take_all();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].action, "slow");
  items[0].completion->complete_message("first");
  items[0].completion->complete_error("second");  // ignored: the first completion wins
  EXPECT_EQ(items[0].completion->message(), "first");
  EXPECT_FALSE(items[0].completion->error());
  EXPECT_TRUE(queue.take_all().empty());
}

TEST(CommandQueue, TheQueuedNoticeSeesTheItemAndCanAnswerItBeforeTheWait) {
  CommandQueue queue(5s);
  int notices = 0;
  // The notice runs on the submitting thread; answering there proves the item is already queued.
  queue.set_queued_notice([&] {
    ++notices;
    for (auto& item : queue.take_all()) item.completion->complete_message("at once:" + item.action);
  });
  EXPECT_EQ(queue.submit("smart_off"), "at once:smart_off");
  EXPECT_EQ(queue.submit("status"), "at once:status");
  EXPECT_EQ(notices, 2);
  EXPECT_EQ(queue.size(), 0u);
}

TEST(CommandQueue, ManyBotThreadsQueueAndWaitWhileThePumpDrains) {
  // A long timeout keeps a slow machine from turning a reply into the timeout text, which would
  // lower the count of right answers.
  CommandQueue queue(10s);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread pump([&] {
    pump_until(queue, stop, [&](QueuedCommand& item) {
      ++answered;
      item.completion->complete_message("re:" + item.action);
    });
  });
  std::vector<std::thread> bots;
  std::atomic<int> right{0};
  for (int b = 0; b < 6; ++b) {
    bots.emplace_back([&, b] {
      for (int i = 0; i < 25; ++i) {
        // Each action is unique, such as "3/17", so a reply delivered to the wrong waiter fails
        // the comparison.
        const std::string action = std::to_string(b) + "/" + std::to_string(i);
        if (queue.submit(action) == "re:" + action) ++right;
      }
    });
  }
  for (auto& bot : bots) bot.join();
  stop = true;
  pump.join();
  // Six threads with 25 commands each give 150; the second count shows that no item was handed out
  // twice.
  EXPECT_EQ(right, 150);
  EXPECT_EQ(answered, 150);
}

}  // namespace
}  // namespace brightloom

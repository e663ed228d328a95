/*
 * Runs a TelegramBot against an in-process fake of the Telegram Bot API and checks what it sends,
 * logs, stores and shows as its connection message. A fixture test writes sealed settings, queues
 * updates or failures on the fake server, starts the bot, and then waits for recorded calls,
 * because the bot works on its own threads. The fixture's hooks and sleeper write to shared
 * vectors guarded by one mutex. Updates queued before the start land in the first batch, which the
 * bot treats differently, so several tests wait for a second poll before queueing. The last group
 * checks the stateless helpers directly: multipart body, text chunks, keyboard, settings and
 * picture folder.
 */
#include "brightloom/telegram/telegram_bot.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "brightloom/base/json_file.h"
#include "brightloom/desktop/command_queue.h"
#include "brightloom/runtime/secret_store.h"
#include "support/captured_log.h"
#include "support/fake_clock.h"
#include "support/fake_telegram.h"
#include "support/temp_dir.h"

namespace brightloom {
namespace {

namespace fs = std::filesystem;
using testing::CapturedLog;
using testing::FakeClock;
using testing::FakeResponse;
using testing::FakeTelegram;
using testing::ScopedEnv;
using testing::ScopedNoProxy;
using testing::TelegramCall;
using testing::TempDir;

// Used as chat id and as user id alike, so an update carrying it twice stands for the owner's
// private chat.
constexpr long long kOwner = 4242;

// A gate the assistant waits at, so a test decides when an answer comes back.
class Latch {
 public:
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    // The result of the wait is ignored: if a test fails before open(), the waiting thread goes on
    // after ten seconds instead of hanging the run.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Owns everything a bot needs, so that a test only writes settings and picks hooks. Member order
// matters: tmp comes first because config_home and settings_path are built from its path, and bot
// comes last so that it is destroyed before the log, clock, mutex and vectors it refers to.
class TelegramBotTest : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  ScopedNoProxy no_proxy;
  // Held by pointer so that a test can swap in a fresh server with empty call records.
  std::unique_ptr<FakeTelegram> telegram = std::make_unique<FakeTelegram>();
  CapturedLog log;
  FakeClock clock;
  fs::path settings_path = tmp.path() / "private" / "telegram.json";
  // Guards waits, wait_messages and commands, which bot threads fill while the test thread reads
  // them.
  std::mutex mutex;
  std::vector<double> waits;
  std::vector<std::string> wait_messages;
  std::vector<std::string> commands;
  std::unique_ptr<TelegramBot> bot;

  // Both sides are told to stop before the wait, so a poll still open at the server does not use
  // up the ten seconds. A thread that outlives the wait fails the test.
  void TearDown() override {
    if (bot) bot->stop();
    telegram->stop();
    if (bot) {
      EXPECT_TRUE(bot->wait_threads_done(std::chrono::seconds(10)));
    }
  }

  // Only replaces the file. A bot that is already running takes the new values when reconfigure()
  // is called.
  void write_settings(const std::string& token, const std::string& chat = "", const std::string& user = "") {
    save_secret_json(settings_path, Json{{"BotToken", token}, {"AllowedChatId", chat}, {"AllowedUsername", user}});
  }

  TelegramBotHooks default_hooks() {
    TelegramBotHooks hooks;
    // Echoes the action, so a test can wait for an exact text and know which button produced it.
    hooks.status_text = [](const std::string& action) { return "状态：" + action; };
    hooks.curve_photo = [this](const std::string& action) {
      fs::path png = tmp.path() / "curve.png";
      // The length is given because the data holds a zero byte: 8 signature bytes, the zero and
      // "data" make 13. The temporary stream closes at the end of the statement, so the file is
      // complete before its path is returned.
      std::ofstream(png, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0data", 13);
      return std::make_pair(png, "曲线 " + action);
    };
    hooks.command_handler = [this](const std::string& action) {
      std::lock_guard lock(mutex);
      commands.push_back(action);
      return std::string("已执行 ") + action;
    };
    return hooks;
  }

  void make_bot(TelegramBotHooks hooks) {
    TelegramBotOptions options;
    options.api_base_url = telegram->base_url();
    options.clock = &clock;
    // Records the requested delay instead of sleeping, so back-off tests need no real time. It
    // goes through the bot member, which is why creating and starting the bot are separate steps:
    // no thread may get here before the assignment below is done.
    options.sleeper = [this](double seconds) {
      // Read before the lock is taken, so the fixture's mutex is not held during a call into the
      // bot.
      std::string message = bot->connection_message();
      std::lock_guard lock(mutex);
      waits.push_back(seconds);
      wait_messages.push_back(message);
    };
    bot = std::make_unique<TelegramBot>(settings_path, std::move(hooks), log.logger(), options);
  }

  void start_bot(TelegramBotHooks hooks) {
    make_bot(std::move(hooks));
    bot->start();
  }

  // Returns the texts in call order. An empty chat selects the messages to every chat.
  std::vector<std::string> sent_texts(const std::string& chat = "") {
    std::vector<std::string> out;
    for (const auto& call : telegram->calls("sendMessage")) {
      if (chat.empty() || call.field("chat_id") == chat) out.push_back(call.field("text"));
    }
    return out;
  }

  // Compares whole texts and searches all calls so far, so a text that was already sent once ends
  // the wait at once.
  bool wait_text(const std::string& text) {
    return telegram->wait_until([&] {
      auto texts = sent_texts();
      return std::find(texts.begin(), texts.end(), text) != texts.end();
    });
  }

  // Waits until the bot has asked for updates past every update queued so far.
  bool wait_polled_past(long long last_update_id) {
    return telegram->wait_until([&] {
      for (const auto& call : telegram->calls("getUpdates")) {
        // Polling with a higher offset confirms the updates below it: after update 2 the bot asks
        // with offset 3, which passes wait_polled_past(2). A getUpdates call without a numeric
        // offset makes stoll throw.
        if (std::stoll(call.field("offset")) > last_update_id) return true;
      }
      return false;
    });
  }
};

TEST_F(TelegramBotTest, WithoutTokenNothingStartsAndSavingOneStartsPolling) {
  start_bot(default_hooks());
  EXPECT_FALSE(bot->configured());
  EXPECT_EQ(bot->connection_message(), "未配置");
  // Gives a wrongly started thread time to show itself; without the pause the zero count below
  // would prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(telegram->server().request_count(), 0u);

  write_settings(telegram->token(), "", "owner");
  bot->reconfigure();
  EXPECT_TRUE(bot->configured());
  EXPECT_EQ(bot->connection_message(), "正在连接");
  ASSERT_TRUE(telegram->wait_until([&] { return bot->connection_message() == "已连接；等待发送 /start 绑定"; }));
  ASSERT_TRUE(telegram->wait_calls("getUpdates", 1));
  auto calls = telegram->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "getMe");
  // The webhook has to go before polling, since Telegram refuses getUpdates while one is set.
  // Keeping the pending updates lets the bot tell the user about buttons pressed while it was
  // away.
  EXPECT_EQ(calls[1].method, "deleteWebhook");
  EXPECT_EQ(calls[1].field("drop_pending_updates"), "false");
  EXPECT_EQ(calls[2].method, "getUpdates");
  // The first poll does not wait for new updates, so it returns just what was pending at
  // connection time. That makes it the batch in which old button presses are recognised.
  EXPECT_EQ(calls[2].field("timeout"), "0");
  EXPECT_EQ(calls[2].field("allowed_updates"), R"(["message","callback_query"])");

  bot->stop();
  EXPECT_EQ(bot->connection_message(), "已停止");
}

TEST_F(TelegramBotTest, UserNameBindsItsFirstPrivateChatAndEveryoneElseIsIgnored) {
  write_settings(telegram->token(), "", "@Owner");
  // Each update tests one condition: the right user in a group, a stranger in a private chat, the
  // owner's own /start, and a foreign user pressing a button in the chat that was just bound. The
  // configured "@Owner" has to match "Owner" whatever the case and the leading sign.
  telegram->queue_updates({
      FakeTelegram::message_update(-100777, kOwner, "owner", "/start secret-group-text", "group"),
      FakeTelegram::message_update(555, 555, "stranger", "/start stranger-text"),
      FakeTelegram::message_update(kOwner, kOwner, "Owner", "/start"),
      FakeTelegram::callback_update(kOwner, 777, "owner", "status"),
  });
  start_bot(default_hooks());
  ASSERT_TRUE(wait_text("Quillmarsh 已连接，可使用下方按钮查看状态和控制软件。"));

  auto owner = std::to_string(kOwner);
  EXPECT_EQ(bot->bound_chat(), owner);
  // The binding is also written back to the settings file, so it outlasts this bot object.
  EXPECT_EQ(load_telegram_settings(settings_path).allowed_chat, owner);
  auto texts = sent_texts();
  // One greeting and one reply to /start; the three refused updates add nothing, not even an error
  // text.
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Brightloom 已连接");
  for (const auto& call : telegram->calls()) {
    if (call.method == "sendMessage" || call.method == "sendPhoto") {
      EXPECT_EQ(call.field("chat_id"), owner);
    }
  }
  EXPECT_EQ(telegram->count("answerCallbackQuery"), 0u);
  EXPECT_TRUE(log.contains("Telegram update ignored chat=-100777 user=4242 kind=message"));
  EXPECT_TRUE(log.contains("Telegram update ignored chat=555 user=555 kind=message"));
  EXPECT_TRUE(log.contains("Telegram update ignored chat=4242 user=777 kind=callback_query"));
  // Ignored updates are logged by their ids and kind alone, so the words of strangers do not reach
  // the log.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("secret-group-text"), std::string::npos) << line;
    EXPECT_EQ(line.find("stranger-text"), std::string::npos) << line;
  }
  ASSERT_TRUE(telegram->wait_until([&] { return bot->connection_message() == "已连接"; }));
}

TEST_F(TelegramBotTest, WithoutAnyIdentityNoChatIsServed) {
  write_settings(telegram->token());
  telegram->queue_updates({FakeTelegram::message_update(9, 9, "first", "/start"),
                           FakeTelegram::message_update(9, 9, "first", "hello")});
  start_bot(default_hooks());
  // Nothing is sent in this case, so the next poll's offset is the sign that both messages were
  // handled and the zero counts mean something.
  ASSERT_TRUE(wait_polled_past(2));
  EXPECT_EQ(telegram->count("sendMessage"), 0u);
  EXPECT_EQ(bot->bound_chat(), "");
  EXPECT_EQ(bot->connection_message(), "已连接；请在设置中填写Telegram用户名或Chat ID后发送 /start 绑定");
  // One line per chat within the quiet interval.
  int ignored = 0;
  // Adds one for each matching line. Two messages came from chat 9 and the test leaves the fake
  // clock alone, so the second falls into the quiet interval.
  for (const auto& line : log.lines()) ignored += line.find("Telegram update ignored chat=9") != std::string::npos;
  EXPECT_EQ(ignored, 1);
}

TEST_F(TelegramBotTest, RefusedGreetingLeavesTheBindingHint) {
  write_settings(telegram->token(), std::to_string(kOwner));
  // Fails a single call. The chat id is configured, so the bot greets it on connecting without
  // waiting for a /start, and that greeting is what gets refused.
  telegram->fail_next("sendMessage", FakeTelegram::api_error(403, 403));
  start_bot(default_hooks());
  ASSERT_TRUE(telegram->wait_until([&] {
    return bot->connection_message() == "已连接；请核对Chat ID，并先向机器人发送 /start 或解除屏蔽";
  }));
  EXPECT_EQ(telegram->count("sendMessage"), 1u);  // greeted once, not again

  // The reply to this /start goes through, which shows that the chat can be reached and clears the
  // hint.
  telegram->queue_updates({FakeTelegram::message_update(kOwner, kOwner, "owner", "/start")});
  ASSERT_TRUE(telegram->wait_until([&] { return bot->connection_message() == "已连接"; }));
}

TEST_F(TelegramBotTest, ButtonsPressedBeforeTheConnectionAreNotExecuted) {
  write_settings(telegram->token(), std::to_string(kOwner));
  // Queued before the start, so both presses are in the first batch. The old "smart_on" must not
  // run because it would change something the user may no longer want; "status" only reads and is
  // still answered.
  telegram->queue_updates({FakeTelegram::callback_update(kOwner, kOwner, "owner", "smart_on"),
                           FakeTelegram::callback_update(kOwner, kOwner, "owner", "status")});
  start_bot(default_hooks());
  ASSERT_TRUE(wait_text("操作未执行：该按钮在本次连接前按下，已忽略；请重新点击。"));
  ASSERT_TRUE(wait_text("状态：status"));  // the batch's other updates are handled
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(commands.empty());
  }

  telegram->queue_updates({FakeTelegram::callback_update(kOwner, kOwner, "owner", "smart_on")});
  ASSERT_TRUE(wait_text("已执行 smart_on"));
  ASSERT_TRUE(telegram->wait_until([&] {
    // Both presses of "smart_on" were made with the same arguments, so the answer text, not the
    // id, marks the one that was executed.
    for (const auto& call : telegram->calls("answerCallbackQuery")) {
      if (call.field("callback_query_id") == "cb-smart_on" && call.field("text") == "已处理") return true;
    }
    return false;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(commands, std::vector<std::string>{"smart_on"});
}

// A failure while the first batch is handled ends it; its rest comes back in a later long poll and
// is still from before this connection.
TEST_F(TelegramBotTest, ButtonsOfAnInterruptedFirstBatchAreStillNotExecuted) {
  // No chat id is set, so the owner's chat has to be bound through the /start in this same batch.
  write_settings(telegram->token(), "", "owner");
  telegram->queue_updates({FakeTelegram::message_update(kOwner, kOwner, "owner", "/start"),
                           FakeTelegram::callback_update(kOwner, kOwner, "owner", "smart_on")});
  telegram->fail_next("sendMessage", FakeTelegram::api_error(502, 502));  // the "/start" reply
  start_bot(default_hooks());
  ASSERT_TRUE(wait_text("操作未执行：该按钮在本次连接前按下，已忽略；请重新点击。"));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(commands.empty());
  }

  // A new press after the reconnection runs, and the vector below holds one entry, so the old
  // press was dropped rather than delayed.
  telegram->queue_updates({FakeTelegram::callback_update(kOwner, kOwner, "owner", "smart_on")});
  ASSERT_TRUE(wait_text("已执行 smart_on"));
  std::lock_guard lock(mutex);
  EXPECT_EQ(commands, std::vector<std::string>{"smart_on"});
}

TEST_F(TelegramBotTest, RefusedCommandIsWordedAndTheButtonStaysUnanswered) {
  write_settings(telegram->token(), std::to_string(kOwner));
  auto hooks = default_hooks();
  CommandQueue queue(std::chrono::milliseconds(5000));
  // Hands the action to the queue and returns its result as the reply. The test thread plays the
  // consumer: it waits for the entry, takes it and completes it.
  hooks.command_handler = [&queue](const std::string& action) { return queue.submit(action); };
  start_bot(hooks);
  ASSERT_TRUE(telegram->wait_calls("getUpdates", 2));  // past the first batch
  telegram->queue_updates({FakeTelegram::callback_update(kOwner, kOwner, "owner", "mt5_close")});
  ASSERT_TRUE(telegram->wait_until([&] { return queue.size() == 1; }));
  // The error text is repeated to the user after "操作未执行：" and also appears in the log line checked
  // below.
  queue.take_all().front().completion->complete_error("MT5 未连接");
  ASSERT_TRUE(wait_text("操作未执行：MT5 未连接"));
  EXPECT_EQ(telegram->count("answerCallbackQuery"), 0u);
  EXPECT_TRUE(log.contains("Telegram command failed action=mt5_close error=MT5 未连接"));
}

// Each case fails getUpdates a number of times and compares the requested delays, the message
// shown during the last one, and whether the bot began again at getMe.
TEST_F(TelegramBotTest, BackOffFollowsTheFailureKinds) {
  struct Case {
    std::string name;
    std::vector<FakeResponse> failures;  // of getUpdates
    std::vector<double> waits;
    // 1 means the bot kept its connection and just polled again; 2 means it went back to getMe
    // after the failure.
    std::size_t get_me_calls;
    std::string message;
  };
  // Repeated 502 errors double the delay from 5 up to a cap of 60: 5, 10, 20, 40, then 60 instead
  // of 80. A 429 follows the server's 120 even beyond that cap, while the 300 sent with a 401 and
  // the 100000 sent with a 400 both give 60. A retry_after that is not a number also gives 60.
  const std::vector<Case> cases = {
      {"doubling",
       std::vector<FakeResponse>(6, FakeTelegram::api_error(502, 502)),
       {5, 10, 20, 40, 60, 60},
       1,
       "Telegram服务暂不可用，自动重试中"},
      {"429", {FakeTelegram::api_error(429, 429, 120)}, {120}, 1, "Telegram请求过于频繁，正在按服务器要求等待重试"},
      {"401", {FakeTelegram::api_error(401, 401, 300)}, {60}, 2, "Telegram Token无效，请重新复制BotFather提供的Token"},
      {"404", {FakeTelegram::api_error(404, 404)}, {60}, 2, "Telegram Token或接口地址无效，请核对Token"},
      {"huge retry_after", {FakeTelegram::api_error(400, 400, 100000)}, {60}, 1,
       "Telegram请求未通过，请核对Chat ID并先发送 /start"},
      {"unreadable retry_after", {FakeTelegram::api_error(400, 400, "soon")}, {60}, 1,
       "Telegram请求未通过，请核对Chat ID并先发送 /start"},
      {"broken connection", {FakeTelegram::broken()}, {5}, 2, "网络无法连接Telegram，自动重试中；请检查系统代理或网络"},
      {"not json", {FakeResponse::text("<html>")}, {5}, 2, "Telegram返回无效响应，自动重试中"},
      {"ok false without code", {FakeResponse::json(R"({"ok":false})")}, {5}, 2, "Telegram服务暂不可用，自动重试中"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case starts the getMe and getUpdates counts at zero; make_bot() then picks
    // up its new address.
    telegram = std::make_unique<FakeTelegram>();
    {
      std::lock_guard lock(mutex);
      waits.clear();
      wait_messages.clear();
    }
    write_settings(telegram->token());
    for (const auto& failure : c.failures) telegram->fail_next("getUpdates", failure);
    start_bot(default_hooks());
    // The one call beyond the failures comes after the last delay was recorded, so waits is
    // complete when it is compared.
    ASSERT_TRUE(telegram->wait_calls("getUpdates", c.failures.size() + 1));
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(waits, c.waits);
      ASSERT_FALSE(wait_messages.empty());
      EXPECT_EQ(wait_messages.back(), c.message);
      // The token is part of every Bot API request URL, so an error text that quoted the URL would
      // show it to the user.
      for (const auto& m : wait_messages) EXPECT_EQ(m.find(telegram->token()), std::string::npos);
    }
    EXPECT_EQ(telegram->count("getMe"), c.get_me_calls);
    // The threads must have ended before the reset, because the sleeper still goes through the bot
    // member, and before the next round replaces the server.
    bot->stop();
    telegram->stop();
    ASSERT_TRUE(bot->wait_threads_done(std::chrono::seconds(10)));
    bot.reset();
  }
  EXPECT_TRUE(log.contains("WARNING Telegram: ") || log.contains("warning Telegram: "));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("FAKE-SECRET-TOKEN"), std::string::npos) << line;
}

TEST_F(TelegramBotTest, GetMeThroughAnUnreachableProxyFallsBackToDirectForGood) {
  // Nothing listens on this port, so a request sent through the proxy fails at once without
  // reaching the fake server.
  std::string proxy = "http://127.0.0.1:" + std::to_string(testing::unused_loopback_port());
  ScopedEnv http_proxy("http_proxy", proxy.c_str());
  ScopedEnv all_proxy("ALL_PROXY", proxy.c_str());
  write_settings(telegram->token());
  start_bot(default_hooks());
  ASSERT_TRUE(telegram->wait_calls("getUpdates", 1));
  // Compares the beginning only: no user or chat is configured, so a binding hint follows the
  // words.
  ASSERT_TRUE(telegram->wait_until([&] { return bot->connection_message().rfind("已连接", 0) == 0; }));
  {
    std::lock_guard lock(mutex);
    // The switch to a direct connection happens within the same attempt and does not count as a
    // failure that needs a delay.
    EXPECT_TRUE(waits.empty());
  }
  EXPECT_EQ(telegram->count("getMe"), 1u);
}

TEST_F(TelegramBotTest, AssistantAnswersInChunksOneQuestionAtATime) {
  write_settings(telegram->token(), std::to_string(kOwner));
  Latch release;
  std::atomic<int> asked{0};
  std::vector<TelegramChatMessage> seen_history;
  auto hooks = default_hooks();
  hooks.assistant = [&](const std::string& question, const std::vector<TelegramChatMessage>& history) {
    {
      std::lock_guard lock(mutex);
      seen_history = history;
    }
    ++asked;
    release.wait();
    // 8000 characters need three messages at 3800 each: 3800, 3800 and 400.
    return question == "long" ? std::string(8000, 'x') : std::string("short answer");
  };
  start_bot(hooks);
  ASSERT_TRUE(telegram->wait_calls("getUpdates", 2));  // past the first batch
  telegram->queue_updates({FakeTelegram::message_update(kOwner, kOwner, "owner", "long"),
                           FakeTelegram::message_update(kOwner, kOwner, "owner", "second")});
  // The first question is still held at the latch, so the second gets this reply. It is dropped,
  // not queued, as the count of one asked question shows later.
  ASSERT_TRUE(wait_text("AI 助手正在回答上一条问题，请稍候。"));
  release.open();
  ASSERT_TRUE(telegram->wait_until([&] { return sent_texts().size() >= 5; }));  // greeting, busy, three chunks
  auto texts = sent_texts();
  std::vector<std::string> chunks(texts.end() - 3, texts.end());
  EXPECT_EQ(chunks[0], "AI 助手 1/3\n" + std::string(3800, 'x'));
  EXPECT_EQ(chunks[1], "AI 助手 2/3\n" + std::string(3800, 'x'));
  EXPECT_EQ(chunks[2], "AI 助手 3/3\n" + std::string(400, 'x'));
  EXPECT_EQ(asked.load(), 1);
  {
    std::lock_guard lock(mutex);
    // The history handed to the assistant already ends with the question being asked, so a first
    // question sees one entry.
    ASSERT_EQ(seen_history.size(), 1u);
    EXPECT_EQ(seen_history[0].role, "user");
  }

  // The stored conversation: question and answer; "/new" removes this chat's only.
  Json stored = read_json_object(bot->conversation_path());
  ASSERT_TRUE(stored.contains(std::to_string(kOwner)));
  EXPECT_EQ(stored[std::to_string(kOwner)].size(), 2u);
  // The conversations lie in a "data" folder beside the settings' "private" folder, not in it.
  EXPECT_EQ(bot->conversation_path(), tmp.path() / "data" / "telegram_assistant_conversations.json");
  stored["31337"] = Json::array({{{"role", "user"}, {"content", "other chat"}}});
  // Changes the file behind the running bot. The other chat survives "/new" only if the bot reads
  // the file again before rewriting it.
  write_json_atomic(bot->conversation_path(), stored);
  telegram->queue_updates({FakeTelegram::message_update(kOwner, kOwner, "owner", "/help"),
                           FakeTelegram::message_update(kOwner, kOwner, "owner", "/new")});
  ASSERT_TRUE(wait_text("已开始新的 AI 助手对话。直接发送问题即可。"));
  stored = read_json_object(bot->conversation_path());
  EXPECT_FALSE(stored.contains(std::to_string(kOwner)));
  EXPECT_TRUE(stored.contains("31337"));
  // The five earlier messages and the reply to "/new". "/help" was queued first, so an answer to
  // it would already have been counted.
  EXPECT_EQ(sent_texts().size(), 6u);  // "/help" got nothing
}

TEST_F(TelegramBotTest, QuestionInFlightDuringStopIsNeitherStoredNorSent) {
  write_settings(telegram->token(), std::to_string(kOwner));
  Latch release;
  std::atomic<bool> asked{false};
  auto hooks = default_hooks();
  hooks.assistant = [&](const std::string&, const std::vector<TelegramChatMessage>&) {
    asked = true;
    release.wait();
    return std::string("late answer");
  };
  start_bot(hooks);
  ASSERT_TRUE(telegram->wait_calls("getUpdates", 2));  // past the first batch
  telegram->queue_updates({FakeTelegram::message_update(kOwner, kOwner, "owner", "question")});
  // The stop has to fall between the question and its answer, so the test waits until the
  // assistant has been entered.
  ASSERT_TRUE(telegram->wait_until([&] { return asked.load(); }));
  bot->stop();
  release.open();
  // An update from elsewhere ends the held long poll, so every thread of the bot can end.
  telegram->queue_updates({FakeTelegram::message_update(1, 1, "other", "wake")});
  // The checks below look for things that must not happen, so they count only after the last
  // thread that could send or store has ended.
  ASSERT_TRUE(bot->wait_threads_done(std::chrono::seconds(10)));
  for (const auto& text : sent_texts()) EXPECT_EQ(text.find("late answer"), std::string::npos);
  EXPECT_FALSE(fs::exists(bot->conversation_path()));
}

TEST_F(TelegramBotTest, CurveButtonUploadsThePictureAsMultipart) {
  write_settings(telegram->token(), std::to_string(kOwner));
  start_bot(default_hooks());
  ASSERT_TRUE(telegram->wait_calls("getUpdates", 2));  // past the first batch
  telegram->queue_updates({FakeTelegram::callback_update(kOwner, kOwner, "owner", "curve_week")});
  ASSERT_TRUE(telegram->wait_calls("sendPhoto", 1));
  auto photo = telegram->calls("sendPhoto").front();
  EXPECT_EQ(photo.field("chat_id"), std::to_string(kOwner));
  EXPECT_EQ(photo.field("caption"), "曲线 curve_week");
  // All 13 bytes have to arrive, including the zero byte and the line ends inside the data.
  EXPECT_EQ(photo.field("photo"), std::string("\x89PNG\r\n\x1a\n\0data", 13));
  EXPECT_FALSE(photo.fields.count("reply_markup"));
  const std::string prefix = "multipart/form-data; boundary=----Brightloom";
  ASSERT_EQ(photo.content_type.rfind(prefix, 0), 0u);
  std::string hex = photo.content_type.substr(prefix.size());
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto answers = telegram->calls("answerCallbackQuery");
  ASSERT_EQ(answers.size(), 1u);
  // The press is answered with a progress note, and the single entry shows that no second answer
  // follows the upload.
  EXPECT_EQ(answers[0].field("text"), "正在生成曲线图片");
  ASSERT_TRUE(telegram->wait_until([&] { return log.contains("Telegram curve sent action=curve_week"); }));
}

// Stresses the locking: one thread reads the message without pause while another changes settings,
// queues questions and stops the bot. How many questions get answered depends on timing, so only
// the final state and the end of the threads are checked.
TEST_F(TelegramBotTest, ReconfigureAndStopFromAnotherThreadWhilePolling) {
  write_settings(telegram->token(), std::to_string(kOwner));
  auto hooks = default_hooks();
  hooks.assistant = [](const std::string& q, const std::vector<TelegramChatMessage>&) { return "re: " + q; };
  start_bot(hooks);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) (void)bot->connection_message();
  });
  std::thread controller([&] {
    for (int i = 0; i < 5; ++i) {
      // Round 0 repeats the settings the bot started with; from then on the user name switches
      // between "someone" and empty, so every later round brings a real change.
      write_settings(telegram->token(), std::to_string(kOwner), i % 2 ? "someone" : "");
      bot->reconfigure();
      telegram->queue_updates({FakeTelegram::message_update(kOwner, kOwner, "owner", "q" + std::to_string(i))});
    }
    bot->stop();
  });
  // Joined before done is set, so the reader overlaps with every reconfiguration and the stop.
  controller.join();
  done = true;
  reader.join();
  EXPECT_EQ(bot->connection_message(), "已停止");
  telegram->stop();
  EXPECT_TRUE(bot->wait_threads_done(std::chrono::seconds(10)));
}

// ---- the pieces without state

TEST(TelegramWire, PhotoBodyByteForByte) {
  // The boundary is passed without the two dashes that multipart puts before each delimiter, hence
  // six dashes in the expected body, and two more at its very end. The picture holds a zero byte
  // and a line end to show that it is copied by length.
  std::string body = telegram_photo_body("----Brightloomabc", "42", "曲线", std::string("PNG\0\r\n", 6));
  EXPECT_EQ(body,
            "------Brightloomabc\r\nContent-Disposition: form-data; name=\"chat_id\"\r\n\r\n42\r\n"
            "------Brightloomabc\r\nContent-Disposition: form-data; name=\"caption\"\r\n\r\n曲线\r\n"
            "------Brightloomabc\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"curve.png\"\r\n"
            "Content-Type: image/png\r\n\r\n" +
                std::string("PNG\0\r\n", 6) + "\r\n------Brightloomabc--\r\n");
  // Two calls must differ, so a boundary is not a constant that could turn up inside a picture.
  EXPECT_NE(telegram_photo_boundary(), telegram_photo_boundary());
}

TEST(TelegramWire, LongTextChunks) {
  EXPECT_TRUE(telegram_text_chunks("", "AI分析").empty());
  // A text that fits into one message is sent as it is, without the title and the counter.
  EXPECT_EQ(telegram_text_chunks("短文本", "AI分析"), std::vector<std::string>{"短文本"});

  // A newline past character 1900 is the cut and the rest loses its leading newlines.
  std::string text = std::string(2000, 'a') + "\n" + std::string(2000, 'b');
  auto chunks = telegram_text_chunks(text, "AI分析");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0], "AI分析 1/2\n" + std::string(2000, 'a'));
  EXPECT_EQ(chunks[1], "AI分析 2/2\n" + std::string(2000, 'b'));

  // One before character 1900 is passed over; characters, not bytes, are counted.
  std::string wide;
  // This character takes three bytes in UTF-8, so counting bytes would cut the text elsewhere.
  for (int i = 0; i < 1000; ++i) wide += "金";
  text = wide + "\n" + std::string(3000, 'c');
  chunks = telegram_text_chunks(text, "AI分析");
  ASSERT_EQ(chunks.size(), 2u);
  // 1000 wide characters, the newline and 2799 more make 3800; of the 3000 trailing characters 201
  // remain.
  EXPECT_EQ(chunks[0], "AI分析 1/2\n" + wide + "\n" + std::string(2799, 'c'));
  EXPECT_EQ(chunks[1], "AI分析 2/2\n" + std::string(201, 'c'));
}

TEST(TelegramWire, KeyboardLabelsFollowTheMode) {
  struct Case {
    // The second value tells whether smart trading is on. The third selects the exchange wording,
    // shown here for "pure_ai".
    TelegramKeyboardState state;
    std::string mode, open, close;
  };
  const std::vector<Case> cases = {
      {{"martingale", false, false}, "当前：马丁模式", "打开 MT5", "安全关闭 MT5"},
      {{"hybrid", false, false}, "当前：混合模式", "连接 MT5", "混合模式安全退出"},
      {{"two_step", false, false}, "当前：2step", "连接 MT5", "平仓2step持仓"},
      {{"pure_ai", false, true}, "当前：交易员模式 · 交易所", "连接交易所", "安全退出交易所"},
      {{"pure_ai", false, false}, "当前：交易员模式 · MT5", "打开 MT5", "安全关闭 MT5"},
  };
  for (const auto& c : cases) {
    Json rows = telegram_keyboard(c.state)["inline_keyboard"];
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0][0]["text"], c.mode);
    EXPECT_EQ(rows[0][0]["callback_data"], "mode_status");
    EXPECT_EQ(rows[2][0]["text"], c.open);
    EXPECT_EQ(rows[2][1]["text"], c.close);
    // The label changes with the mode but the action does not, so the command handler sees
    // "mt5_close" even when the button speaks of the exchange.
    EXPECT_EQ(rows[2][1]["callback_data"], "mt5_close");
    EXPECT_EQ(rows[4].size(), 3u);
    EXPECT_EQ(rows[4][1]["callback_data"], "curve_week");
  }
  // In the smart trading row the button for the current state reads as a status, and the other one
  // offers the change.
  Json on = telegram_keyboard({"martingale", true, false})["inline_keyboard"][1];
  EXPECT_EQ(on[0]["text"], "智能交易：已开启");
  EXPECT_EQ(on[1]["text"], "关闭智能交易");
  Json off = telegram_keyboard({"martingale", false, false})["inline_keyboard"][1];
  EXPECT_EQ(off[0]["text"], "开启智能交易");
  EXPECT_EQ(off[1]["text"], "智能交易：已关闭");
}

TEST(TelegramWire, SettingsAreTrimmedAndTheUserNameNormalised) {
  TempDir tmp;
  ScopedEnv config_home{"XDG_CONFIG_HOME", (tmp.path() / "xdg").c_str()};
  fs::path path = tmp.path() / "telegram.json";
  EXPECT_EQ(load_telegram_settings(path), TelegramSettings{});
  // The chat id is stored as a number here and still has to load as the text "42". Surrounding
  // spaces and every leading "@" go, and the user name becomes lower case.
  save_secret_json(path, Json{{"BotToken", " 1:abc "}, {"AllowedChatId", 42}, {"AllowedUsername", " @@Owner "}});
  EXPECT_EQ(load_telegram_settings(path), (TelegramSettings{"1:abc", "42", "owner"}));
  // Content that cannot be opened gives the same empty settings as a missing file, without an
  // exception.
  std::ofstream(path) << "not a sealed file";
  EXPECT_EQ(load_telegram_settings(path), TelegramSettings{});
}

TEST(TelegramWire, CurvePictureFolderIsPrivate) {
  TempDir tmp;
  ScopedEnv temp("TEMP", tmp.path().c_str());
  fs::path picture = telegram_curve_picture_path();
  EXPECT_EQ(picture, tmp.path() / "Quillmarsh" / "telegram_curve.png");
  struct stat info {};
  // Asking for the path also creates its folder, otherwise stat would fail here. The mask leaves
  // the permission bits alone, which must admit the owner and nobody else.
  ASSERT_EQ(::stat(picture.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  TempDir other;
  fs::create_directory(other.path() / "elsewhere");
  // A link with the folder's name is refused even though it leads to a real directory, since the
  // picture would otherwise be written wherever the link points.
  fs::create_directory_symlink(other.path() / "elsewhere", other.path() / "Quillmarsh");
  ScopedEnv linked("TEMP", other.path().c_str());
  EXPECT_THROW(telegram_curve_picture_path(), PermissionError);
}

}  // namespace
}  // namespace brightloom

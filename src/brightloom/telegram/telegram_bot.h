#pragma once
// TelegramBot: the phone remote. It long-polls the Bot API on a thread of its own ("telegram-bot"),
// serves only its owner's private chat, answers the inline keyboard's buttons through the
// window's callables and passes questions to the assistant on threads "telegram-ai-assistant".
// It never trades by itself: trading buttons go to the window's command handler.
//
// Threads: `start`, `reconfigure`, `stop` and `connection_message` may be called from any thread.
// The polling loop and the assistant threads share one state record held by shared pointer, so
// they may outlive a `stop`; every request they make checks the generation they work for and a
// stale one fails at once without reaching Telegram. The destructor stops the bot and waits for
// callables in progress, so none runs after it returns.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brightloom/base/clock.h"
#include "brightloom/base/logging_setup.h"
#include "brightloom/telegram/telegram_bot_wire.h"

namespace brightloom {

inline constexpr std::string_view DEFAULT_TELEGRAM_API_BASE_URL = "https://api.telegram.org";

struct TelegramChatMessage {
  std::string role;  // "user" or "assistant"
  std::string content;
};

// What the bot asks of the window. Any of them may throw; its text then reaches the chat or the
// log, so it must be fit for the user to read.
struct TelegramBotHooks {
  // "status", "mode_status" or "analysis" to the text to send.
  std::function<std::string(const std::string& action)> status_text;
  // A curve action to the path of a PNG file and its caption.
  std::function<std::pair<std::filesystem::path, std::string>(const std::string& action)> curve_photo;
  // What the keyboard's labels follow; absent: martingale, smart trading off.
  std::function<TelegramKeyboardState()> keyboard_state;
  // The assistant's answer to a question given the earlier conversation (the question is its last
  // message); absent: no assistant. Runs on an assistant thread.
  std::function<std::string(const std::string& question, const std::vector<TelegramChatMessage>& history)> assistant;
  // A command action to its reply text (empty: no message); throws with the user's text when the
  // action was refused. Runs on the polling thread.
  std::function<std::string(const std::string& action)> command_handler;
};

struct TelegramBotOptions {
  std::string api_base_url = std::string(DEFAULT_TELEGRAM_API_BASE_URL);
  // Waits between failed polling turns; absent: wait on the stop event. Gets the seconds.
  std::function<void(double seconds)> sleeper;
  const Clock* clock = nullptr;  // null: the system clock
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds photo_timeout{std::chrono::seconds(40)};
};

class TelegramBot {
 public:
  TelegramBot(std::filesystem::path settings_path, TelegramBotHooks hooks, LoggerPtr logger,
              TelegramBotOptions options = {});
  ~TelegramBot();
  TelegramBot(const TelegramBot&) = delete;
  TelegramBot& operator=(const TelegramBot&) = delete;

  void reload_config();
  bool configured() const;
  // Starts polling when configured and not already running.
  void start();
  // Re-reads the settings and restarts polling when anything changed (or it is not running).
  void reconfigure();
  // Ends polling and invalidates every running thread of the bot.
  void stop();

  // A copy of the text for the window's Telegram status field.
  std::string connection_message() const;
  // The keyboard for the current mode and state.
  Json keyboard() const;
  // sendMessage of the text's first 4000 characters with the keyboard. Throws TelegramAPIError.
  void send(const std::string& chat_id, const std::string& text);

  // The conversation file: "telegram_assistant_conversations.json" in the "data" folder beside the
  // folder of the Telegram file.
  std::filesystem::path conversation_path() const;
  std::string bound_chat() const;

  // Waits until every thread of the bot has ended; true when they did within `limit`.
  bool wait_threads_done(std::chrono::milliseconds limit);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brightloom

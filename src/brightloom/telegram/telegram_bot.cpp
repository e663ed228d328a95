/*
 * Runs the owner's chat with a Telegram bot: fetches updates, checks who sent them, acts on
 * buttons or questions and sends back text or pictures. TelegramBot is a thin shell over State,
 * which detached threads keep alive by shared pointer. start() raises the generation and launches
 * a poll loop; poll() passes each update to handle(), and replies go out through perform(). stop()
 * raises the generation again, so work begun under the old number fails at its next request. Hooks
 * run through call_hook(), which the destructor closes last.
 */
#include "brightloom/telegram/telegram_bot.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "brightloom/base/http.h"
#include "brightloom/base/json_file.h"
#include "brightloom/base/utf8_text.h"

namespace brightloom {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGreeting = "Quillmarsh 已连接，可使用下方按钮查看状态和控制软件。";
constexpr std::string_view kBindingHint = "；请核对Chat ID，并先向机器人发送 /start 或解除屏蔽";
constexpr std::string_view kWaitingForStart = "；等待发送 /start 绑定";
constexpr std::string_view kNoIdentity = "；请在设置中填写Telegram用户名或Chat ID后发送 /start 绑定";
constexpr std::string_view kReplayed = "操作未执行：该按钮在本次连接前按下，已忽略；请重新点击。";
constexpr std::string_view kNoCommandHandler = "远程操作暂不可用";
constexpr std::size_t kHistoryMessages = 20;
constexpr std::size_t kStoredMessages = 40;
// Shared spacing for two kinds of log line: ignored updates, counted per chat, and polling
// warnings, counted for the whole bot.
constexpr double kQuietSeconds = 300.0;

// These actions change something, so handle() refuses them when they were pressed before this
// connection. An action left out of this list never reaches the command handler, even if the
// keyboard offers it.
bool is_command_action(const std::string& action) {
  return action == "mode_switch" || action == "smart_on" || action == "smart_off" || action == "mt5_open" ||
         action == "mt5_close";
}

// A one-way latch: once set it stays set. That is why start() makes a new one for each run, so
// that an old loop still sees its own event as set after a restart.
class StopEvent {
 public:
  void set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }
  void wait_for(double seconds) {
    std::unique_lock lock(mutex_);
    // The predicate makes this return at once when the event was set before the wait began, and
    // keeps a spurious wakeup from ending the wait early.
    cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return set_; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// What the current thread works for. It is thread-local so that nested calls such as send() need
// no generation or token argument, and owner tells apart several bots in one process.
struct ThreadWork {
  const void* owner = nullptr;
  std::uint64_t generation = 0;
  std::string token;
};
thread_local ThreadWork tl_work;

}  // namespace

struct TelegramBot::State : std::enable_shared_from_this<TelegramBot::State> {
  // Trailing slashes are dropped because perform() adds "/bot" itself. The clock initializer reads
  // options, so options must stay declared before clock.
  State(fs::path path, TelegramBotHooks h, LoggerPtr log, TelegramBotOptions opts)
      : settings_path(std::move(path)),
        hooks(std::move(h)),
        logger(log ? std::move(log) : application_logger()),
        options(std::move(opts)),
        clock(options.clock ? *options.clock : system_clock()) {
    while (!options.api_base_url.empty() && options.api_base_url.back() == '/') options.api_base_url.pop_back();
  }

  const fs::path settings_path;
  const TelegramBotHooks hooks;
  const LoggerPtr logger;
  TelegramBotOptions options;
  // Held by reference, so a clock given in the options must outlive the detached threads and not
  // just the TelegramBot object.
  const Clock& clock;
  const HttpClient http;

  // State below is protected by mutex.
  mutable std::mutex mutex;
  TelegramSettings settings;
  std::string connection_message = "未配置";
  // The event of the latest run. It is replaced under mutex, and stop() and reconfigure() copy the
  // pointer before setting it outside the lock.
  std::shared_ptr<StopEvent> stop_event = std::make_shared<StopEvent>();
  bool running = false;
  double last_warning = 0.0;
  std::map<std::string, double> ignored_logged;

  // Changed only with mutex held, together with running, so active() sees both in step. It is
  // atomic because perform() reads it without the lock.
  std::atomic<std::uint64_t> generation{0};
  // Id of the next update to ask for. It survives stop() and start(), so a restart with the same
  // token goes on where the last run ended.
  std::atomic<long long> offset{0};
  // The route that last worked: true skips the system proxy. Only a getMe that succeeded on the
  // other route flips it, and a new token resets it.
  std::atomic<bool> direct{false};

  std::mutex poll_lock;  // one polling loop at a time

  std::mutex assistant_mutex;  // the busy set and the conversation file
  std::set<std::string> busy_chats;

  // Callables of the window run under a shared hold; the destructor closes the gate.
  std::shared_mutex hooks_gate;
  bool closed = false;

  std::mutex threads_mutex;
  std::condition_variable threads_cv;
  int threads = 0;

  // ---- threads and generations

  void launch(const char* name, std::function<void()> body) {
    {
      // Counted before the thread exists, so wait_threads_done() cannot see zero between this call
      // and the thread's first step.
      std::lock_guard lock(threads_mutex);
      ++threads;
    }
    // The thread owns a reference to the State, which is what lets the bodies capture a bare this.
    // name is kept as a pointer, so pass a string literal.
    std::thread([self = shared_from_this(), name, body = std::move(body)] {
      std::string short_name(name);
      // Linux allows 15 characters plus the terminator and rejects longer names, so
      // "telegram-ai-assistant" shows up as "telegram-ai-ass".
      short_name.resize(std::min<std::size_t>(short_name.size(), 15));
      pthread_setname_np(pthread_self(), short_name.c_str());
      try {
        body();
      } catch (const std::exception& e) {
        self->logger->error("Telegram thread failed: {}", e.what());
      }
      {
        std::lock_guard lock(self->threads_mutex);
        --self->threads;
      }
      self->threads_cv.notify_all();
    }).detach();
  }

  // All three conditions must hold: stop() clears running, a restart sets it again but with
  // another generation, and the event belongs to one run.
  bool active(std::uint64_t gen, const StopEvent& stop) const {
    std::lock_guard lock(mutex);
    return running && generation.load() == gen && !stop.is_set();
  }

  void record_work(std::uint64_t gen, std::string token) { tl_work = {this, gen, std::move(token)}; }

  // Bot threads get the generation and token they started with, even after the settings changed.
  // Any other thread, such as the window's calling send(), gets the current pair and so passes the
  // stale check.
  std::pair<std::uint64_t, std::string> work() const {
    if (tl_work.owner == this) return {tl_work.generation, tl_work.token};
    std::lock_guard lock(mutex);
    return {generation.load(), settings.token};
  }

  // Keeps a loop that is winding down from overwriting "已停止" or the text of a newer run.
  void set_message_if(std::uint64_t gen, const std::string& text) {
    std::lock_guard lock(mutex);
    if (running && generation.load() == gen) connection_message = text;
  }

  template <typename F>
  auto call_hook(F&& f) {
    // A shared hold lets the polling and assistant threads be inside hooks at the same time, while
    // the destructor's exclusive lock waits for them all. A hook must therefore not destroy the
    // bot, nor call back into keyboard() or send() when keyboard_state is set, since a thread may
    // not lock this mutex twice.
    std::shared_lock gate(hooks_gate);
    if (closed) throw TelegramAPIError(-1, std::string(TELEGRAM_STALE_TEXT));
    return f();
  }

  // ---- requests

  Json perform(const std::string& method, const std::string& body, const std::string& content_type,
               std::chrono::milliseconds timeout) {
    auto [gen, token] = work();
    // Checked once, before sending. A request already under way is not cut short by stop(); its
    // caller has to check active() afterwards, as poll() does.
    if (gen != generation.load()) throw TelegramAPIError(-1, std::string(TELEGRAM_STALE_TEXT));
    HttpRequest request;
    request.method = "POST";
    request.url = options.api_base_url + "/bot" + token + "/" + method;
    request.display_url = options.api_base_url + "/bot***/" + method;
    request.headers = {{"Content-Type", content_type}};
    request.body = body;
    request.timeout = timeout;
    request.error_body_limit = 65536;
    bool use_direct = direct.load();
    request.proxy = use_direct ? ProxyMode::kDirect : ProxyMode::kSystem;
    HttpResponse response;
    try {
      response = http.request(request);
    } catch (const OSError&) {
      // Only getMe is tried again over the other route, because repeating it has no effect. A
      // sendMessage that lost its answer may have been delivered, and a second try would show it
      // twice.
      if (method != "getMe") throw TelegramAPIError(0, std::string(TELEGRAM_NETWORK_ERROR_TEXT));
      request.proxy = use_direct ? ProxyMode::kSystem : ProxyMode::kDirect;
      try {
        response = http.request(request);
      } catch (const OSError&) {
        throw TelegramAPIError(0, std::string(TELEGRAM_NETWORK_ERROR_TEXT));
      }
      // Reached only when the second try got a response, so later requests start on the route that
      // works.
      direct.store(!use_direct);
    }
    Json answer;
    // An error status still usually carries a JSON body with error_code and retry_after, so it is
    // parsed first. A body that cannot be parsed, or has no error_code, falls back to the HTTP
    // status, for example 502.
    if (response.status >= 400) {
      try {
        answer = parse_json(response.body);
        if (!answer.is_object()) answer = Json::object();
      } catch (const std::exception&) {
        answer = Json::object();
        answer["error_code"] = response.status;
      }
      answer["ok"] = false;
      if (!answer.contains("error_code")) answer["error_code"] = response.status;
    } else {
      try {
        answer = parse_json(response.body);
      } catch (const std::exception&) {
        throw TelegramAPIError(0, std::string(TELEGRAM_INVALID_RESPONSE_TEXT));
      }
      if (!answer.is_object()) throw TelegramAPIError(0, std::string(TELEGRAM_INVALID_RESPONSE_TEXT));
    }
    // A 2xx status alone is not success: the answer's own "ok" decides, and both kinds of refusal
    // leave through the same exception.
    if (!loose::truthy(loose::member(answer, "ok"))) throw telegram_error_from_answer(answer);
    return answer;
  }

  Json call(const std::string& method, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
    return perform(method, encode_query(fields), "application/x-www-form-urlencoded", options.request_timeout);
  }

  Json keyboard() {
    TelegramKeyboardState state;
    if (hooks.keyboard_state) state = call_hook([&] { return hooks.keyboard_state(); });
    return telegram_keyboard(state);
  }

  // The keyboard is built before the request, so a throwing keyboard_state hook stops the message
  // as well.
  void send(const std::string& chat_id, const std::string& text) {
    call("sendMessage", {{"chat_id", chat_id},
                         {"text", cut_characters(text, 4000)},
                         {"reply_markup", loose::dump_compact(keyboard())}});
  }

  void send_quietly(const std::string& chat_id, const std::string& text) {
    try {
      send(chat_id, text);
    } catch (const std::exception&) {
    }
  }

  // Failures are dropped because this only ends the button's progress display; the real reply
  // travels as a separate message.
  void answer_callback(const std::string& callback_id, const std::string& text) {
    try {
      call("answerCallbackQuery", {{"callback_query_id", callback_id}, {"text", text}});
    } catch (const std::exception&) {
    }
  }

  void send_long(const std::string& chat_id, const std::string& text, std::string_view header) {
    // Stops at the first chunk that fails, so the chat may already hold the earlier ones when this
    // throws.
    for (const auto& chunk : telegram_text_chunks(text, header)) send(chat_id, chunk);
  }

  void send_photo(const std::string& chat_id, const fs::path& png, const std::string& caption,
                  std::size_t& bytes_out) {
    std::string bytes = read_text_file(png);
    bytes_out = bytes.size();
    std::string boundary = telegram_photo_boundary();
    perform("sendPhoto", telegram_photo_body(boundary, chat_id, caption, bytes),
            "multipart/form-data; boundary=" + boundary, options.photo_timeout);
  }

  // ---- binding

  bool allowed(const std::string& chat_id, const std::string& chat_type, const std::string& from_id,
               const std::string& username) {
    // In a private chat the chat id equals the user's id, so this drops groups, channels and
    // messages sent on behalf of another chat.
    if (chat_id.empty() || chat_type != "private" || chat_id != from_id) return false;
    {
      std::lock_guard lock(mutex);
      // Once a chat is bound, only its id counts. The username is consulted just for the first
      // contact, so changing it later neither loses nor grants access.
      if (!settings.allowed_chat.empty()) return settings.allowed_chat == chat_id;
      if (settings.allowed_username.empty() || settings.allowed_username != username) return false;
      settings.allowed_chat = chat_id;
    }
    try {
      // Done outside the lock because it touches the file. If it fails, the binding still holds in
      // memory for as long as the settings are not read again.
      persist_telegram_chat_id(settings_path, chat_id);
    } catch (const std::exception&) {
      logger->warn("Could not persist Telegram chat id");
    }
    logger->info("Telegram fixed chat id bound");
    return true;
  }

  void log_ignored(const std::string& chat_id, const std::string& from_id, const char* kind) {
    double now = epoch_seconds(clock.now());
    {
      std::lock_guard lock(mutex);
      auto it = ignored_logged.find(chat_id);
      // The stored time is that of the last logged line, not of the last update. With a line at
      // second 1000, one at 1200 is silent and one at 1300 is logged, however many came between.
      if (it != ignored_logged.end() && now - it->second < kQuietSeconds) return;
      ignored_logged[chat_id] = now;
    }
    logger->info("Telegram update ignored chat={} user={} kind={}", chat_id, from_id, kind);
  }

  // ---- conversations

  fs::path conversation_path() const {
    return settings_path.parent_path().parent_path() / "data" / "telegram_assistant_conversations.json";
  }

  std::vector<TelegramChatMessage> stored_history(const std::string& chat_id) {
    Json all = read_json_object(conversation_path());
    std::vector<TelegramChatMessage> out;
    const Json& list = loose::member(all, chat_id);
    if (!list.is_array()) return out;
    for (const auto& item : list) {
      out.push_back({loose::text(loose::member(item, "role")), loose::text(loose::member(item, "content"))});
    }
    // Drops from the front, so the newest remain: of 25 stored messages the first 5 go and 20 are
    // handed to the assistant.
    if (out.size() > kHistoryMessages) out.erase(out.begin(), out.end() - kHistoryMessages);
    return out;
  }

  void write_conversations(const Json& all) {
    fs::path path = conversation_path();
    AtomicWriteOptions write;
    write.temp_path = fs::path(path).replace_extension(".tmp");
    write_json_atomic(path, all, loose::kIndented, write);
  }

  // Replaces the chat's whole list, so messages must include the earlier ones. The caller must
  // hold assistant_mutex, since reading, changing and writing the file is one step and another
  // chat's answer could otherwise be lost.
  void store_history(const std::string& chat_id, const std::vector<TelegramChatMessage>& messages) {
    Json all = read_json_object(conversation_path());
    Json list = Json::array();
    // With 45 messages first is 5, so items 5 to 44 are written.
    std::size_t first = messages.size() > kStoredMessages ? messages.size() - kStoredMessages : 0;
    for (std::size_t i = first; i < messages.size(); ++i) {
      Json item = Json::object();
      item["role"] = messages[i].role;
      item["content"] = messages[i].content;
      list.push_back(std::move(item));
    }
    all[chat_id] = std::move(list);
    write_conversations(all);
  }

  void clear_history(const std::string& chat_id) {
    // Takes the lock itself, unlike store_history(), so it must not be called with assistant_mutex
    // held.
    std::lock_guard lock(assistant_mutex);
    Json all = read_json_object(conversation_path());
    all.erase(chat_id);
    write_conversations(all);
  }

  void ask_assistant(const std::string& chat_id, const std::string& question) {
    if (!hooks.assistant) {
      send(chat_id, "AI 助手尚未启用。");
      return;
    }
    std::vector<TelegramChatMessage> history;
    bool busy = false;
    {
      std::lock_guard lock(assistant_mutex);
      // insert() tests and claims the chat in one step, which allows one open question per chat
      // while other chats stay free to ask.
      busy = !busy_chats.insert(chat_id).second;
      if (!busy) {
        try {
          history = stored_history(chat_id);
        } catch (const std::exception&) {
          // No thread will run to release the claim, so it is given back here; otherwise the chat
          // would stay busy until the program ends.
          busy_chats.erase(chat_id);
          throw;
        }
      }
    }
    if (busy) {
      send(chat_id, "AI 助手正在回答上一条问题，请稍候。");
      return;
    }
    auto [gen, token] = work();
    launch("telegram-ai-assistant", [this, chat_id, question, history, gen = gen, token = token]() mutable {
      // Must come before any request: without it this thread would take the current generation and
      // could answer into a newer run.
      record_work(gen, token);
      try {
        history.push_back({"user", question});
        std::string answer = call_hook([&] { return hooks.assistant(question, history); });
        // An answer that arrives after a stop or restart is neither stored nor sent. Otherwise it
        // is stored first, so a failed send still leaves it in the conversation.
        if (generation.load() == gen && is_running()) {
          history.push_back({"assistant", answer});
          {
            std::lock_guard lock(assistant_mutex);
            store_history(chat_id, history);
          }
          send_long(chat_id, answer, "AI 助手");
        }
      } catch (const std::exception& e) {
        if (generation.load() == gen) {
          logger->warn("Telegram AI assistant failed: {}", e.what());
          send_quietly(chat_id, "AI 助手回答失败，请检查 AI 接口设置或稍后重试。");
        }
      }
      // Reached after success and after a caught failure alike, so the chat can ask again.
      std::lock_guard lock(assistant_mutex);
      busy_chats.erase(chat_id);
    });
  }

  bool is_running() const {
    std::lock_guard lock(mutex);
    return running;
  }

  // ---- updates

  // Handles one update; returns the chat id it came from when that chat is served.
  std::optional<std::string> handle(const Json& update, bool replayed) {
    const Json& callback = loose::member(update, "callback_query");
    const bool is_callback = callback.is_object();
    const Json& own_message = loose::member(update, "message");
    const Json& message = own_message.is_object() ? own_message : loose::member(callback, "message");
    // For a button press the sender is the callback's own "from". The message it hangs on was
    // written by the bot, so its "from" would never match the chat id.
    const Json& sender = is_callback ? loose::member(callback, "from") : loose::member(own_message, "from");
    const Json& chat = loose::member(message, "chat");
    std::string chat_id = loose::text(loose::member(chat, "id"));
    std::string from_id = loose::text(loose::member(sender, "id"));
    std::string username = loose::lower(loose::text(loose::member(sender, "username")));
    if (!allowed(chat_id, loose::text(loose::member(chat, "type")), from_id, username)) {
      log_ignored(chat_id, from_id, is_callback ? "callback_query" : "message");
      return std::nullopt;
    }

    if (!is_callback) {
      std::string text = loose::trim(loose::text(loose::member(message, "text")));
      // A prefix test, so "/start" with a payload behind it also counts. Other slash commands
      // except "/new" get no reply, though the chat still counts as served.
      if (text.rfind("/start", 0) == 0) {
        send(chat_id, "Brightloom 已连接");
      } else if (text == "/new") {
        clear_history(chat_id);
        send(chat_id, "已开始新的 AI 助手对话。直接发送问题即可。");
      } else if (!text.empty() && text[0] != '/') {
        ask_assistant(chat_id, text);
      }
      return chat_id;
    }

    std::string action = loose::text(loose::member(callback, "data"));
    std::string callback_id = loose::text(loose::member(callback, "id"));
    if (is_command_action(action)) {
      // The press dates from before this connection, and the user may no longer want it. Status
      // and curve buttons only read, so they are answered even when replayed.
      if (replayed) {
        send(chat_id, std::string(kReplayed));
        return chat_id;
      }
      std::string reply;
      try {
        if (!hooks.command_handler) throw RuntimeError(std::string(kNoCommandHandler));
        reply = call_hook([&] { return hooks.command_handler(action); });
      } catch (const TelegramAPIError& e) {
        // Code -1 means this run has ended or the hooks are closed. It goes up to poll(), which
        // then leaves quietly instead of reporting a refused command.
        if (e.code() == -1) throw;
        logger->warn("Telegram command failed action={} error={}", action, e.what());
        send_quietly(chat_id, std::string("操作未执行：") + e.what());
        return chat_id;
      } catch (const std::exception& e) {
        logger->warn("Telegram command failed action={} error={}", action, e.what());
        send_quietly(chat_id, std::string("操作未执行：") + e.what());
        return chat_id;
      }
      send(chat_id, reply.empty() ? "已收到操作请求，请查看当前状态确认结果。" : reply);
      answer_callback(callback_id, "已处理");
    } else if (action == "mode_status" || action == "status") {
      try {
        std::string text = call_hook([&] { return hooks.status_text(action); });
        send(chat_id, text);
      } catch (const std::exception& e) {
        logger->warn("Telegram status send failed action={} error={}", action, e.what());
        return chat_id;
      }
      answer_callback(callback_id, "已处理");
    } else if (action == "curve_day" || action == "curve_week" || action == "curve_all") {
      // Answered before the picture is made, so the button does not stay in its waiting state
      // while the curve is drawn and uploaded.
      answer_callback(callback_id, "正在生成曲线图片");
      try {
        auto [path, caption] = call_hook([&] { return hooks.curve_photo(action); });
        std::size_t bytes = 0;
        send_photo(chat_id, path, caption, bytes);
        logger->info("Telegram curve sent action={} chat={} bytes={}", action, chat_id, bytes);
      } catch (const std::exception& e) {
        logger->warn("Telegram curve send failed action={} error={}", action, e.what());
        send_quietly(chat_id, std::string("曲线图片发送失败：") + e.what());
      }
    } else if (action == "analysis") {
      try {
        std::string text = call_hook([&] { return hooks.status_text("analysis"); });
        send_long(chat_id, text, "AI分析");
      } catch (const std::exception& e) {
        logger->warn("Telegram analysis send failed: {}", e.what());
      }
      answer_callback(callback_id, "已发送最新AI分析");
    }
    return chat_id;
  }

  // ---- the polling run

  void wait(double seconds, StopEvent& stop) {
    if (options.sleeper) {
      // A custom sleeper is not woken by stop(); the loop notices the stop when the sleeper
      // returns.
      options.sleeper(seconds);
    } else {
      stop.wait_for(seconds);
    }
  }

  // One polling run, on the "telegram-bot" thread after record_work(). It sets up the connection,
  // greets the bound chat once, then fetches and handles batches until active() turns false. An
  // exception from any step leads to one wait and another turn.
  void poll(std::uint64_t gen, const std::shared_ptr<StopEvent>& stop) {
    bool ready = false;
    bool greeted = false;
    bool first_batch = true;  // what Telegram still holds from before this connection
    // The newest update of that first batch: a failure ends a batch and its rest comes back in a
    // later poll, still pressed before this connection.
    long long replay_through = -1;
    int failures = 0;
    std::string hint;
    while (active(gen, *stop)) {
      try {
        if (!ready) {
          call("getMe");
          // Telegram refuses getUpdates while a webhook is set. Pending updates are kept, so
          // messages sent while the program was off still arrive.
          call("deleteWebhook", {{"drop_pending_updates", "false"}});
          ready = true;
        }
        std::string chat = bound_chat();
        // Tested on each turn, so a chat that binds itself during this run is greeted on the turn
        // after its first message.
        if (!chat.empty() && !greeted) {
          try {
            send(chat, std::string(kGreeting));
            hint.clear();
            greeted = true;
          } catch (const TelegramAPIError& e) {
            // These codes mean the chat cannot be written to yet. Polling goes on with a hint in
            // the status text, so that the user's /start can still come in; other errors take the
            // retry path.
            if (e.code() != 400 && e.code() != 403) throw;
            hint = kBindingHint;
            greeted = true;
          }
        }
        set_message_if(gen, "已连接" + (chat.empty() ? std::string(has_username() ? kWaitingForStart : kNoIdentity)
                                                     : hint));
        Json answer = call("getUpdates", {{"offset", std::to_string(offset.load())},
                                          {"timeout", first_batch ? "0" : "20"},
                                          {"allowed_updates", R"(["message","callback_query"])"}});
        if (!active(gen, *stop)) return;
        failures = 0;
        const Json& result = loose::member(answer, "result");
        if (first_batch && result.is_array()) {
          for (const auto& update : result) {
            // If the first batch holds 100, 101 and 102, this ends at 102. Should 100 fail, 101
            // and 102 come back in a later batch and still count as replayed, while 103 does not.
            // An empty batch leaves -1, so nothing is replayed.
            replay_through = std::max<long long>(replay_through, loose::integer_or(loose::member(update, "update_id"), 0));
          }
        }
        first_batch = false;
        if (!result.is_array()) continue;
        for (const auto& update : result) {
          if (!active(gen, *stop)) return;
          const long long update_id = loose::integer_or(loose::member(update, "update_id"), 0);
          // Moved on before handling, so an update whose handling throws is not fetched again and
          // a command is not run twice. The rest of the batch is fetched anew from this offset.
          offset.store(update_id + 1);
          auto served = handle(update, update_id <= replay_through);
          // A served message proves that the bound chat is reachable, so the hint from a refused
          // greeting is cleared.
          if (served && *served == bound_chat()) {
            hint.clear();
            set_message_if(gen, "已连接");
          }
        }
      } catch (const std::exception& e) {
        if (!active(gen, *stop)) return;
        ++failures;
        // Waits 5, 10, 20 and 40 seconds, then 60 from the fifth failure in a row (5 * 16 = 80,
        // capped). Each successful getUpdates starts the row again.
        double seconds = std::min(60, 5 * (1 << std::min(failures - 1, 4)));
        std::string text = "消息处理暂时失败，正在重试";
        if (const auto* api = dynamic_cast<const TelegramAPIError*>(&e)) {
          // The server's own request wins when it is longer: a retry_after of 90 on the first
          // failure waits 90 seconds, not 5.
          seconds = std::max(seconds, api->retry_after());
          // Code 0 stands for a network failure or an unreadable answer. Going back to getMe gives
          // perform() the chance to switch routes.
          if (api->code() == 0) ready = false;
          if (api->code() == 401 || api->code() == 404) {
            ready = false;
            // The token or address was refused, so quick retries cannot help. This also replaces
            // any longer wait worked out above.
            seconds = 60;
          }
          text = api->what();
        }
        set_message_if(gen, text);
        double now = epoch_seconds(clock.now());
        bool warn = false;
        {
          std::lock_guard lock(mutex);
          // Limits the log only; the status text is renewed on each failure. The time lives in
          // State, so restarts do not bring extra warnings.
          if (now - last_warning >= kQuietSeconds) {
            last_warning = now;
            warn = true;
          }
        }
        if (warn) logger->warn("Telegram: {}", text);
        wait(seconds, *stop);
      }
    }
  }

  std::string bound_chat() const {
    std::lock_guard lock(mutex);
    return settings.allowed_chat;
  }
  bool has_username() const {
    std::lock_guard lock(mutex);
    return !settings.allowed_username.empty();
  }

  // ---- lifecycle

  void start() {
    std::lock_guard lock(mutex);
    if (settings.token.empty() || running) return;
    running = true;
    // Everything the run needs is fixed under the lock and copied into the thread, so a later
    // settings change cannot mix into it.
    std::uint64_t gen = ++generation;
    auto stop = std::make_shared<StopEvent>();
    stop_event = stop;
    connection_message = "正在连接";
    std::string token = settings.token;
    launch("telegram-bot", [this, gen, stop, token] {
      // The previous loop may still sit in a long poll, and two getUpdates at once make Telegram
      // answer with a conflict. Of several quick restarts, the superseded threads get the lock in
      // turn and leave at the check below.
      std::lock_guard poll_hold(poll_lock);
      if (!active(gen, *stop)) return;
      record_work(gen, token);
      poll(gen, stop);
    });
  }

  void stop() {
    std::shared_ptr<StopEvent> event;
    {
      std::lock_guard lock(mutex);
      running = false;
      // Also makes the assistant threads stale, which have no stop event of their own.
      ++generation;
      event = stop_event;
      connection_message = "已停止";
    }
    event->set();
  }

  void reconfigure() {
    TelegramSettings fresh = load_telegram_settings(settings_path);
    std::shared_ptr<StopEvent> event;
    {
      std::lock_guard lock(mutex);
      TelegramSettings old = settings;
      settings = fresh;
      // Leaves a healthy connection alone when nothing changed. A chat bound by allowed() and
      // written to the file reads as equal here, so it causes no restart.
      if (old == fresh && running) return;
      event = stop_event;
      running = false;
      ++generation;
      if (old.token != fresh.token) {
        // Update ids belong to one bot, so an old offset could hide the new bot's updates. With
        // the same token the offset is kept.
        offset.store(0);
        direct.store(false);
      }
      // start() returns early without a token, so the text has to be set here; with one, start()
      // sets "正在连接".
      if (fresh.token.empty()) connection_message = "未配置";
    }
    event->set();
    start();
  }
};

// Only loads the settings; polling waits for start(). State must be made by make_shared, because
// launch() uses shared_from_this().
TelegramBot::TelegramBot(fs::path settings_path, TelegramBotHooks hooks, LoggerPtr logger, TelegramBotOptions options)
    : state_(std::make_shared<State>(std::move(settings_path), std::move(hooks), std::move(logger), std::move(options))) {
  reload_config();
}

TelegramBot::~TelegramBot() {
  // Stopping comes first so that the loops wind down. The exclusive lock then waits for running
  // hooks, and later ones are refused. Threads are not joined: one may still finish a request, on
  // a State it co-owns.
  state_->stop();
  std::unique_lock gate(state_->hooks_gate);
  state_->closed = true;
}

// Does not restart anything. A running loop keeps the token it was started with, but sees a new
// allowed chat or username at its next check.
void TelegramBot::reload_config() {
  TelegramSettings fresh = load_telegram_settings(state_->settings_path);
  std::lock_guard lock(state_->mutex);
  state_->settings = std::move(fresh);
}

bool TelegramBot::configured() const {
  std::lock_guard lock(state_->mutex);
  return !state_->settings.token.empty();
}

void TelegramBot::start() { state_->start(); }
void TelegramBot::reconfigure() { state_->reconfigure(); }
void TelegramBot::stop() { state_->stop(); }

std::string TelegramBot::connection_message() const {
  std::lock_guard lock(state_->mutex);
  return state_->connection_message;
}

Json TelegramBot::keyboard() const { return state_->keyboard(); }
void TelegramBot::send(const std::string& chat_id, const std::string& text) { state_->send(chat_id, text); }
fs::path TelegramBot::conversation_path() const { return state_->conversation_path(); }
std::string TelegramBot::bound_chat() const { return state_->bound_chat(); }

// Call stop() first: a live polling loop keeps the count above zero, and this would only run into
// its limit.
bool TelegramBot::wait_threads_done(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->threads_mutex);
  return state_->threads_cv.wait_for(lock, limit, [&] { return state_->threads == 0; });
}

}  // namespace brightloom

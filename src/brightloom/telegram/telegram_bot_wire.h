#pragma once
// The pieces of the Telegram remote that hold no state: its settings file, the API's error kinds,
// the request bodies, the inline keyboard, the long-text chunks and the folder of the curve
// picture. Every function here is safe to call from any thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "brightloom/base/errors.h"
#include "brightloom/base/loose.h"

namespace brightloom {

// The protected Telegram file ("BotToken", "AllowedChatId", "AllowedUsername"), values trimmed;
// the user name also loses its leading at signs and is lower-cased. A missing or unreadable file
// gives empty values.
struct TelegramSettings {
  std::string token;
  std::string allowed_chat;
  std::string allowed_username;

  bool operator==(const TelegramSettings&) const = default;
};
TelegramSettings load_telegram_settings(const std::filesystem::path& path);
// Reads the protected file, sets "AllowedChatId" and writes the whole object back. Throws the
// secret store's error.
void persist_telegram_chat_id(const std::filesystem::path& path, const std::string& chat_id);

// A failed Bot API call. `code`: the HTTP status or the API's error_code; 0 for a network failure
// or an unreadable answer; -1 when the calling thread works for an outdated configuration. The
// message is the Chinese status text for the window; it never carries the token.
class TelegramAPIError : public RuntimeError {
 public:
  TelegramAPIError(int code, const std::string& message, double retry_after = 0.0)
      : RuntimeError(message), code_(code), retry_after_(retry_after) {}
  std::string_view type_name() const noexcept override { return "TelegramAPIError"; }
  int code() const noexcept { return code_; }
  double retry_after() const noexcept { return retry_after_; }

 private:
  int code_;
  double retry_after_;
};

// The status text for an API error code.
std::string telegram_error_text(int code);
inline constexpr std::string_view TELEGRAM_NETWORK_ERROR_TEXT = "网络无法连接Telegram，自动重试中；请检查系统代理或网络";
inline constexpr std::string_view TELEGRAM_INVALID_RESPONSE_TEXT = "Telegram返回无效响应，自动重试中";
inline constexpr std::string_view TELEGRAM_STALE_TEXT = "Telegram配置已更新";

// The error an answer object with `ok` false stands for (code from error_code; retry_after from
// parameters, at least 0, and 60 when it is not a number or lies above 86400).
TelegramAPIError telegram_error_from_answer(const Json& answer);

// The multipart body of sendPhoto: chat_id, caption, then the PNG as "curve.png", CRLF line ends.
std::string telegram_photo_body(std::string_view boundary, std::string_view chat_id, std::string_view caption,
                                std::string_view png_bytes);
// "----Brightloom" and 32 fresh random lower-case hex digits.
std::string telegram_photo_boundary();

// What the keyboard's labels follow.
struct TelegramKeyboardState {
  std::string mode = "martingale";  // the router's active mode
  bool smart_on = false;            // the routed engine's enabled or smart_enabled
  bool exchange_trader = false;     // trader mode routed to an engine with an account_id
};
// The inline keyboard: five rows of {text, callback_data} buttons.
Json telegram_keyboard(const TelegramKeyboardState& state);

inline constexpr std::size_t TELEGRAM_CHUNK_CHARACTERS = 3800;
// The messages a long text goes out as: chunks of at most 3800 characters cut at the last newline
// within them unless it lies before character 1900, each headed "<header> i/n" when there are
// several. An empty text gives none.
std::vector<std::string> telegram_text_chunks(std::string_view text, std::string_view header);

// Where the curve picture goes: "Quillmarsh/telegram_curve.png" under TEMP, else TMP, else the
// platform temporary folder. The folder is created with mode 0700; one that is a symbolic link or
// belongs to another user is refused with PermissionError.
std::filesystem::path telegram_curve_picture_path();

}  // namespace brightloom

/*
 * Translates between the bot's plain values and outside formats: the settings file, Bot API error
 * answers, the multipart photo upload, the inline keyboard and message-sized pieces of text. The
 * functions keep no state between calls; the polling and sending code calls them and acts on the
 * results. Reading settings turns failure into empty values, while writing them and preparing the
 * picture folder throw.
 */
#include "brightloom/telegram/telegram_bot_wire.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "brightloom/base/hashing.h"
#include "brightloom/platform/known_folders.h"
#include "brightloom/runtime/secret_store.h"

namespace brightloom {

namespace fs = std::filesystem;

namespace {

// Brings the name to the form handle() compares with, lower case and without the at sign: "
// @Some_User " becomes "some_user". A value of at signs alone becomes empty, which matches nobody.
std::string clean_username(const Json& value) {
  std::string name = loose::trim(loose::text(value));
  name.erase(0, name.find_first_not_of('@') == std::string::npos ? name.size() : name.find_first_not_of('@'));
  return loose::lower(name);
}

// Byte offsets of every code point of `text`, and its size at the end.
std::vector<std::size_t> character_offsets(std::string_view text) {
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are skipped. "a中b" gives 0, 1, 4 and the
    // closing 5, so the number of characters is the size of the list minus one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) offsets.push_back(i);
  }
  offsets.push_back(text.size());
  return offsets;
}

}  // namespace

TelegramSettings load_telegram_settings(const fs::path& path) {
  Json object;
  try {
    object = load_secret_json(path);
  } catch (const std::exception&) {
    // An unreadable file counts as not configured: the empty token makes start() do nothing.
    return {};
  }
  if (!object.is_object()) return {};
  auto field = [&](const char* key) { return loose::trim(loose::text(loose::member(object, key))); };
  return {field("BotToken"), field("AllowedChatId"), clean_username(loose::member(object, "AllowedUsername"))};
}

void persist_telegram_chat_id(const fs::path& path, const std::string& chat_id) {
  // The whole object is read and written back so that the token and other fields survive. Unlike
  // loading settings, a read failure is passed on, so a file that could not be read is not
  // overwritten.
  Json object = load_secret_json(path);
  if (!object.is_object()) object = Json::object();
  object["AllowedChatId"] = chat_id;
  save_secret_json(path, object);
}

// These texts reach the window's status field and the log in place of Telegram's own description.
// Codes without a case, 0 included, get the general retry text.
std::string telegram_error_text(int code) {
  switch (code) {
    case 400: return "Telegram请求未通过，请核对Chat ID并先发送 /start";
    case 401: return "Telegram Token无效，请重新复制BotFather提供的Token";
    case 403: return "Telegram禁止发送，请先发送 /start 并解除对机器人的屏蔽";
    case 404: return "Telegram Token或接口地址无效，请核对Token";
    case 409: return "Telegram轮询冲突，请关闭使用同一Token的其他软件或电脑";
    case 429: return "Telegram请求过于频繁，正在按服务器要求等待重试";
    default: return "Telegram服务暂不可用，自动重试中";
  }
}

TelegramAPIError telegram_error_from_answer(const Json& answer) {
  int code = static_cast<int>(loose::integer_or(loose::member(answer, "error_code"), 0, false));
  double retry_after = 0.0;
  const Json& parameters = loose::member(answer, "parameters");
  if (parameters.is_object()) {
    const Json& raw = loose::member(parameters, "retry_after");
    if (!raw.is_null()) {
      auto value = loose::number(raw);
      // 30 stays 30 and -5 becomes 0. A value that is no number or exceeds one day, such as
      // 100000, becomes 60, so a malformed answer cannot silence the bot for long. Without the
      // field the result is 0, and poll() uses its own delay.
      if (!value || std::isnan(*value) || *value > 86400) {
        retry_after = 60.0;
      } else {
        retry_after = std::max(0.0, *value);
      }
    }
  }
  return TelegramAPIError(code, telegram_error_text(code), retry_after);
}

// The boundary must be the one named in the Content-Type header and must not occur in the content.
// The picture is appended by length, so zero bytes inside it are kept.
std::string telegram_photo_body(std::string_view boundary, std::string_view chat_id, std::string_view caption,
                                std::string_view png_bytes) {
  std::string body;
  auto field = [&](std::string_view name, std::string_view value) {
    body.append("--").append(boundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"").append(name).append("\"\r\n\r\n");
    body.append(value).append("\r\n");
  };
  field("chat_id", chat_id);
  field("caption", caption);
  body.append("--").append(boundary).append("\r\n");
  body.append("Content-Disposition: form-data; name=\"photo\"; filename=\"curve.png\"\r\n");
  body.append("Content-Type: image/png\r\n\r\n");
  body.append(png_bytes);
  // The two dashes after the last boundary end the form; without them the server would expect
  // another part.
  body.append("\r\n--").append(boundary).append("--\r\n");
  return body;
}

std::string telegram_photo_boundary() { return "----Brightloom" + random_hex32(); }

// The labels follow the mode, but the callback data stays the same, because handle() matches those
// exact strings. A mode not listed here shows the martingale labels.
Json telegram_keyboard(const TelegramKeyboardState& state) {
  std::string mode_label = "当前：马丁模式";
  std::string open_label = "打开 MT5";
  std::string close_label = "安全关闭 MT5";
  if (state.mode == "hybrid") {
    mode_label = "当前：混合模式";
    open_label = "连接 MT5";
    close_label = "混合模式安全退出";
  } else if (state.mode == "two_step") {
    mode_label = "当前：2step";
    open_label = "连接 MT5";
    // The exchange case must be tested before plain "pure_ai", which would otherwise catch it. The
    // plain case changes only the mode label and keeps the MT5 wording of both buttons.
    close_label = "平仓2step持仓";
  } else if (state.mode == "pure_ai" && state.exchange_trader) {
    mode_label = "当前：交易员模式 · 交易所";
    open_label = "连接交易所";
    close_label = "安全退出交易所";
  } else if (state.mode == "pure_ai") {
    mode_label = "当前：交易员模式 · MT5";
  }
  auto button = [](std::string text, std::string data) {
    Json b = Json::object();
    b["text"] = std::move(text);
    b["callback_data"] = std::move(data);
    return b;
  };
  Json rows = Json::array();
  rows.push_back(Json::array({button(mode_label, "mode_status"), button("切换模式", "mode_switch")}));
  // Both buttons are present in either state; the one for the current state reads as a status, yet
  // still sends its action when pressed.
  rows.push_back(Json::array({button(state.smart_on ? "智能交易：已开启" : "开启智能交易", "smart_on"),
                              button(state.smart_on ? "关闭智能交易" : "智能交易：已关闭", "smart_off")}));
  rows.push_back(Json::array({button(open_label, "mt5_open"), button(close_label, "mt5_close")}));
  rows.push_back(Json::array({button("当前状态", "status"), button("最近 AI 分析", "analysis")}));
  rows.push_back(Json::array(
      {button("今日曲线", "curve_day"), button("7日曲线", "curve_week"), button("全部曲线", "curve_all")}));
  Json keyboard = Json::object();
  keyboard["inline_keyboard"] = std::move(rows);
  return keyboard;
}

// Splits by characters rather than bytes, so no UTF-8 sequence is cut in two. Empty text gives no
// chunks, and so no message at all.
std::vector<std::string> telegram_text_chunks(std::string_view text, std::string_view header) {
  std::vector<std::string> chunks;
  std::string rest(text);
  while (!rest.empty()) {
    auto offsets = character_offsets(rest);
    std::size_t count = offsets.size() - 1;
    if (count <= TELEGRAM_CHUNK_CHARACTERS) {
      chunks.push_back(rest);
      break;
    }
    std::size_t limit_byte = offsets[TELEGRAM_CHUNK_CHARACTERS];
    std::size_t newline = rest.rfind('\n', limit_byte - 1);
    std::size_t cut = limit_byte;
    if (newline != std::string::npos) {
      std::size_t newline_char =
          static_cast<std::size_t>(std::lower_bound(offsets.begin(), offsets.end(), newline) - offsets.begin());
      // Prefers to end at a line break, unless that makes the piece too short: a last break at
      // character 1899 is ignored and the cut falls at the limit, while one at 1900 is used.
      if (newline_char >= 1900) cut = newline;
    }
    chunks.push_back(rest.substr(0, cut));
    // Skips the line breaks at the cut so that the next piece does not open with blank lines. The
    // cut is always above zero, so the loop moves forward.
    std::size_t next = rest.find_first_not_of('\n', cut);
    rest = next == std::string::npos ? std::string() : rest.substr(next);
  }
  // Numbering has to wait until the total is known. The header line comes on top of the chunk
  // limit, so the two together must stay within the 4000 characters that send() keeps.
  if (chunks.size() > 1) {
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      chunks[i] = std::string(header) + " " + std::to_string(i + 1) + "/" + std::to_string(chunks.size()) + "\n" +
                  chunks[i];
    }
  }
  return chunks;
}

fs::path telegram_curve_picture_path() {
  fs::path base;
  if (auto temp = platform::env_value("TEMP"); temp && !temp->empty()) {
    base = *temp;
  } else if (auto tmp = platform::env_value("TMP"); tmp && !tmp->empty()) {
    base = *tmp;
  } else {
    base = platform::temp_dir();
  }
  fs::path folder = base / "Quillmarsh";
  // An existing folder is fine, as the same one serves each picture; whether it is really this
  // user's own is tested next.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw OSError("Could not create the picture folder " + folder.filename().string());
  }
  struct stat info {};
  // lstat looks at the entry itself. stat would follow a link and describe its target, and the
  // link test below could never match.
  if (::lstat(folder.c_str(), &info) != 0) throw OSError("Could not inspect the picture folder");
  // A temp folder may be shared, so the name can already belong to another user or be a link
  // elsewhere. Both are refused before a picture path is given out.
  if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    throw PermissionError("The picture folder is not a private folder of this user");
  }
  return folder / "telegram_curve.png";
}

}  // namespace brightloom

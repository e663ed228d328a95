#pragma once
// Error wording: turns any error into the one-line Simplified Chinese message that the window,
// the engines' `message` fields and the Telegram replies show.

#include <exception>
#include <string>
#include <string_view>

namespace brightloom {

// "[tag] text。hint": the error's trimmed message (the name of its type when the message is
// empty), a bracketed category tag and the fixed hint of the first category that matches, judged
// on the error's kind and on words of its text. A text that already starts with "[" carries its
// tag and is returned unchanged. An error of no known category is tagged with `area` + "错误"
// (callers pass a short Chinese label such as "交易员模式循环"). Besides the core's own error
// kinds, JSON library errors, std::invalid_argument / out_of_range / domain_error and
// errno-carrying system and file-system errors are recognised. Never throws; pure and safe from
// any thread.
std::string explain_error(const std::exception& error, std::string_view area = "系统");
// The same for a captured error; a null or non-standard one counts as of no known category.
std::string explain_error(const std::exception_ptr& error, std::string_view area = "系统");

// What a window shows of a tagged message ("[tag] part；part。part"): the tag and the parts that
// are written in Chinese, without the parts that hold only a library's English detail (a URL, a
// curl or system text), which belong in the log. A message without a tag, or whose parts are all
// English, is returned unchanged. Pure; never throws.
std::string shown_error_text(std::string_view message);

// A short Chinese description of a file-system errno value ("同名位置是一个文件夹" for EISDIR), or
// "系统错误码N" for one without a description of its own.
std::string file_error_reason(int errno_value);

}  // namespace brightloom

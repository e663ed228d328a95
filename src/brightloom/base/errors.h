#pragma once
// The error kinds of the whole core.
//
// Every error the system raises derives from `Error`, whose message is the text a user or a log sees
// (user-facing texts are Simplified Chinese and start with a bracketed tag where one applies).
// `type_name()` names the kind the way error wording and logs refer to it, so `explain_error` can
// sort an error without knowing every class. An error may carry the error that caused it.

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace brightloom {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), cause_(std::move(cause)) {}
  virtual std::string_view type_name() const noexcept { return "Error"; }
  // The underlying error, or null.
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

#define BRIGHTLOOM_ERROR_KIND(Name, Base)                                                     \
  class Name : public Base {                                                                 \
   public:                                                                                   \
    using Base::Base;                                                                        \
    std::string_view type_name() const noexcept override { return #Name; }                 \
  }

// A file-system or operating-system failure; `code()` is the errno value when one is known.
class OSError : public Error {
 public:
  explicit OSError(const std::string& message, int code = 0, std::exception_ptr cause = nullptr)
      : Error(message, std::move(cause)), code_(code) {}
  std::string_view type_name() const noexcept override { return "OSError"; }
  int code() const noexcept { return code_; }

 private:
  int code_;
};

BRIGHTLOOM_ERROR_KIND(FileNotFoundError, OSError);
BRIGHTLOOM_ERROR_KIND(PermissionError, OSError);
BRIGHTLOOM_ERROR_KIND(TimeoutError, OSError);
BRIGHTLOOM_ERROR_KIND(ValueError, Error);
BRIGHTLOOM_ERROR_KIND(TypeError, Error);
BRIGHTLOOM_ERROR_KIND(KeyError, Error);
BRIGHTLOOM_ERROR_KIND(RuntimeError, Error);
// Text that is not valid JSON.
BRIGHTLOOM_ERROR_KIND(JsonParseError, ValueError);
// JSON refused for nesting deeper than the reader allows.
BRIGHTLOOM_ERROR_KIND(JsonTooDeepError, JsonParseError);

// Failures of the HTTP client: a connection that could not be made or broke, a time-out,
// and an answer with an error status.
BRIGHTLOOM_ERROR_KIND(HttpConnectionError, OSError);
BRIGHTLOOM_ERROR_KIND(HttpTimeoutError, TimeoutError);
class HttpStatusError : public Error {
 public:
  HttpStatusError(const std::string& message, int status, std::string body = {})
      : Error(message), status_(status), body_(std::move(body)) {}
  std::string_view type_name() const noexcept override { return "HttpStatusError"; }
  int status() const noexcept { return status_; }
  // The first bytes of the answer's body, for diagnostics (never logged whole).
  const std::string& body() const noexcept { return body_; }

 private:
  int status_;
  std::string body_;
};

// Throws the OSError kind that fits `err` (ENOENT -> FileNotFoundError, EACCES/EPERM ->
// PermissionError, ETIMEDOUT -> TimeoutError, otherwise OSError) with `message`.
[[noreturn]] void throw_os_error(int err, const std::string& message);
// Rethrows a std::filesystem or std::system error as the fitting OSError kind; other errors pass.
[[noreturn]] void rethrow_as_os_error(const std::exception_ptr& error);

}  // namespace brightloom

#include "brightloom/base/errors.h"

#include <cerrno>
#include <filesystem>

namespace brightloom {

void throw_os_error(int err, const std::string& message) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      throw FileNotFoundError(message, err);
    case EACCES:
    case EPERM:
      throw PermissionError(message, err);
    case ETIMEDOUT:
      throw TimeoutError(message, err);
    default:
      throw OSError(message, err);
  }
}

void rethrow_as_os_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Error&) {
    throw;
  } catch (const std::system_error& e) {
    throw_os_error(e.code().value(), e.what());
  }
}

}  // namespace brightloom

#include "common/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace xoq {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char *text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

std::string last_os_error() {
  return os_error_text(errno);
}

} // namespace xoq

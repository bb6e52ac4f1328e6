#include "common/read_file.hpp"

#include "common/error.hpp"
#include "common/fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace xoq {

std::expected<std::string, std::string> read_file(const std::string &path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(last_os_error());
  }
  std::string text;
  char buf[65536];
  while (text.size() <= limit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected(last_os_error());
    }
    if (n == 0) {
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

} // namespace xoq

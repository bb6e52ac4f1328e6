#include "common/fd.hpp"

#include <cerrno>
#include <cstddef>
#include <unistd.h>

namespace xoq {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = fd;
}

int write_all(int fd, const void *data, std::size_t len) {
  auto p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

} // namespace xoq

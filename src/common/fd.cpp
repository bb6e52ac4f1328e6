#include "common/fd.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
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

namespace {

bool close_span(unsigned first, unsigned last) {
  return first > last || ::close_range(first, last, 0) == 0;
}

// The same walk as close_range, over /proc/self/fd read with getdents64
// into a buffer on the stack (no allocation after fork). False when /proc
// cannot be read.
bool close_listed(int lowest, int keep) {
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return false;
  }
  alignas(8) char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) {
      break;
    }
    for (long at = 0; at < n;) {
      struct Entry {
        std::uint64_t ino;
        std::int64_t off;
        unsigned short reclen;
        unsigned char type;
        char name[1];
      };
      const auto *e = reinterpret_cast<const Entry *>(buf + at);
      at += e->reclen;
      int fd = 0;
      const char *c = e->name;
      for (; *c >= '0' && *c <= '9'; ++c) {
        fd = fd * 10 + (*c - '0');
      }
      if (c != e->name && *c == '\0' && fd >= lowest && fd != keep && fd != dir) {
        ::close(fd);
      }
    }
  }
  ::close(dir);
  return true;
}

} // namespace

void close_descriptors_from(int lowest, int keep) {
  auto first = static_cast<unsigned>(lowest);
  if (keep < lowest) {
    if (close_span(first, ~0U)) {
      return;
    }
  } else if (close_span(first, static_cast<unsigned>(keep) - 1) &&
             close_span(static_cast<unsigned>(keep) + 1, ~0U)) {
    return;
  }
  if (close_listed(lowest, keep)) {
    return;
  }
  rlimit limit{};
  int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < (1u << 20)
                ? static_cast<int>(limit.rlim_cur)
                : (1 << 20);
  for (int fd = lowest; fd < top; ++fd) {
    if (fd != keep) {
      ::close(fd);
    }
  }
}

} // namespace xoq

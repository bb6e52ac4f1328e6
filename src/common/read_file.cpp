#include "common/read_file.hpp"

#include "common/error.hpp"
#include "common/fd.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xoq {

namespace {

constexpr std::size_t kChunk = 65536;

// Room for the whole file when its size is known; a size the file system
// makes up (procfs says 0) only costs a few more reads.
void reserve_for(std::string &text, const struct stat &st, const ReadLimits &limits) {
  if (st.st_size <= 0) {
    return;
  }
  auto size = static_cast<std::size_t>(st.st_size);
  std::size_t want = std::min(size, limits.limit == SIZE_MAX ? size : limits.limit + 1);
  text.reserve(want + limits.spare);
}

} // namespace

std::expected<void, std::string> read_file_into(const std::string &path, std::string &text,
                                                const ReadLimits &limits) {
  text.clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(last_os_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(last_os_error());
  }
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(os_error_text(EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(std::string("not a regular file"));
  }
  reserve_for(text, st, limits);
  char buf[kChunk];
  while (text.size() <= limits.limit) {
    std::size_t left = limits.limit - text.size();
    ssize_t n = ::read(fd.get(), buf, left < kChunk ? left + 1 : kChunk);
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
  if (text.capacity() < text.size() + limits.spare) {
    text.reserve(text.size() + limits.spare);
  }
  return {};
}

std::expected<std::string, std::string> read_file(const std::string &path, std::size_t limit) {
  std::string text;
  if (auto r = read_file_into(path, text, {.limit = limit}); !r) {
    return std::unexpected(r.error());
  }
  return text;
}

} // namespace xoq

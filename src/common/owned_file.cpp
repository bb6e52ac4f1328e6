#include "common/owned_file.hpp"

#include "common/error.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

namespace xoq {
namespace {

OwnedFileError os_error(int err) {
  return {OwnedFileError::Kind::os, os_error_text(err)};
}

bool is_symlink(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

} // namespace

std::expected<UniqueFd, OwnedFileError> open_owned_file(const std::string &path, int flags,
                                                        mode_t mode) {
  const int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::open(path.c_str(), open_flags, mode));
  if (!fd) {
    const int err = errno;
    // ELOOP also stands for a loop among the leading components.
    if (err == ELOOP && is_symlink(path)) {
      return std::unexpected(OwnedFileError{
          OwnedFileError::Kind::symlink,
          fmt::format("{} is a symbolic link; refusing to follow it (name the file itself)",
                      path)});
    }
    return std::unexpected(os_error(err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(os_error(errno));
  }
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) {
    return std::unexpected(OwnedFileError{
        OwnedFileError::Kind::foreignOwner,
        fmt::format("{} is owned by uid {}, not by this user (uid {}); refusing to use it "
                    "(remove it or choose a path in a folder of your own)",
                    path, st.st_uid, me)});
  }
  if ((flags & O_TRUNC) != 0 && S_ISREG(st.st_mode) && ::ftruncate(fd.get(), 0) != 0) {
    return std::unexpected(os_error(errno));
  }
  return fd;
}

std::expected<std::string, OwnedFileError> read_owned_file(const std::string &path,
                                                           std::size_t limit) {
  auto fd = open_owned_file(path, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  std::string text;
  char buf[65536];
  while (text.size() <= limit) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected(os_error(errno));
    }
    if (n == 0) {
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

} // namespace xoq

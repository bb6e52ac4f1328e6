// Opening files named on a command line so that another user cannot have
// planted them: no final symbolic link, and owned by us or by root.
#pragma once

#include "common/fd.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <sys/types.h>

namespace xoq {

struct OwnedFileError {
  enum class Kind { os, symlink, foreignOwner };
  Kind kind = Kind::os;
  // The system error text for `os`; otherwise a line naming the file and why
  // it was refused.
  std::string text;
};

// open(2) with `flags` and `mode`, adding close-on-exec and refusing a final
// symbolic link and a file owned by a user other than us or root. O_TRUNC is
// applied only once the file passed, so a refused file is left untouched.
std::expected<UniqueFd, OwnedFileError> open_owned_file(const std::string &path, int flags,
                                                        mode_t mode = 0666);

// The whole file opened as above (without blocking on a FIFO); reading stops
// once more than `limit` bytes are in.
std::expected<std::string, OwnedFileError> read_owned_file(const std::string &path,
                                                           std::size_t limit);

} // namespace xoq

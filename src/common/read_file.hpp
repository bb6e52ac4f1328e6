// Bounded reads of whole regular files that never block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace xoq {

struct ReadLimits {
  // Reading stops once more than `limit` bytes are in, so a text longer than
  // `limit` only says the file is longer.
  std::size_t limit = SIZE_MAX;
  // Capacity kept free after the text, for a reader that pads it.
  std::size_t spare = 0;
};

// Reads the file at `path` into `text` (replacing what it held). Only a
// regular file is read: a FIFO, a device or a folder is refused at once
// (opened without blocking, checked before the first read), so a link to
// /dev/zero or a FIFO nobody writes cannot hang or exhaust the reader. The
// error is the os error text, or "not a regular file"; after a read error
// `text` keeps the bytes read before it.
std::expected<void, std::string> read_file_into(const std::string &path, std::string &text,
                                                const ReadLimits &limits = {});

// The same, returning the text.
std::expected<std::string, std::string> read_file(const std::string &path,
                                                  std::size_t limit = SIZE_MAX);

} // namespace xoq

#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace xoq {

// The whole file, or the os error text when it cannot be opened or read.
// Reading stops once more than `limit` bytes are in, so a result longer than
// `limit` only says the file is longer.
std::expected<std::string, std::string> read_file(const std::string &path,
                                                  std::size_t limit = SIZE_MAX);

} // namespace xoq

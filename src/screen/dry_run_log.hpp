// The dry-run input log: one text line per input event instead of posting it.
#pragma once

#include "common/fd.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace xoq::screen {

class DryRunLog {
public:
  // Empties the file at `path` (creating it, mode 0666 before the umask) and
  // opens it for writing; nothing when it cannot be opened.
  static std::optional<DryRunLog> open(const std::string &path);

  // Appends `line` and a newline at once (no buffering, so a reader sees each
  // event as it happens). Write errors are ignored.
  void write(std::string_view line);

private:
  explicit DryRunLog(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

} // namespace xoq::screen

#include "screen/dry_run_log.hpp"

#include <fcntl.h>

namespace xoq::screen {

std::optional<DryRunLog> DryRunLog::open(const std::string &path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) {
    return std::nullopt;
  }
  return DryRunLog(std::move(fd));
}

void DryRunLog::write(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  (void)write_all(fd_.get(), out.data(), out.size());
}

} // namespace xoq::screen

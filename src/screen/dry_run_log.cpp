#include "screen/dry_run_log.hpp"

#include "common/owned_file.hpp"

#include <cstdio>
#include <fcntl.h>

namespace xoq::screen {

std::optional<DryRunLog> DryRunLog::open(const std::string &path) {
  auto fd = open_owned_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd) {
    // A planted file is worth a line: input is then posted for real.
    if (fd.error().kind != OwnedFileError::Kind::os) {
      std::printf("%s\n", fd.error().text.c_str());
    }
    return std::nullopt;
  }
  return DryRunLog(std::move(*fd));
}

void DryRunLog::write(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  (void)write_all(fd_.get(), out.data(), out.size());
}

} // namespace xoq::screen

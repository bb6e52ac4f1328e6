#include "agent/history.hpp"

#include "agent/home.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"

#include <string>
#include <unistd.h>

namespace xoq::agent {

namespace {

constexpr std::size_t kBufferSize = 8192;

} // namespace

int write_sample_lines(int fd, const TierScan &scan, std::span<const ScannedLine> lines) {
  std::string buffer;
  buffer.reserve(kBufferSize + 1024);
  for (const ScannedLine &line : lines) {
    scan.append_line(buffer, line);
    if (buffer.size() >= kBufferSize) {
      if (write_all(fd, buffer.data(), buffer.size()) != 0) {
        return 1;
      }
      buffer.clear();
    }
  }
  return write_all(fd, buffer.data(), buffer.size()) == 0 ? 0 : 1;
}

int history_command(Tier tier, std::int64_t since) {
  const std::string folder = join_path(home_dir(), "metrics");
  // Creating the folder is the only way opening the store fails.
  if (!create_dirs(folder)) {
    return 1;
  }
  const TierScan scan = TierScan::read(join_path(folder, std::string(tier_name(tier)) + ".jsonl"),
                                       LineProof::canonical);
  return write_sample_lines(STDOUT_FILENO, scan, scan.since(since));
}

} // namespace xoq::agent

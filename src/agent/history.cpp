#include "agent/history.hpp"

#include "agent/home.hpp"
#include "common/fd.hpp"
#include "common/fs.hpp"

#include <unistd.h>

namespace xoq::agent {

namespace {

constexpr std::size_t kBufferSize = 8192;

} // namespace

int write_sample_lines(int fd, std::span<const Sample> samples) {
  std::string buffer;
  buffer.reserve(kBufferSize + 1024);
  for (const auto &s : samples) {
    append_sample_json(buffer, s);
    buffer.push_back('\n');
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
  auto store = Store::open(join_path(home_dir(), "metrics"), {tier});
  if (!store) {
    return 1;
  }
  return write_sample_lines(STDOUT_FILENO, store->since(tier, since));
}

} // namespace xoq::agent

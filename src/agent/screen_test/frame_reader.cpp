#include "agent/screen_test/frame_reader.hpp"

#include <array>
#include <cerrno>
#include <unistd.h>

namespace xoq::agent {

void read_frames(UniqueFd fd, FrameParser parser, std::shared_ptr<MessageChannel> channel) {
  std::array<std::uint8_t, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    auto frames = parser.push(std::span(buf.data(), static_cast<std::size_t>(n)));
    if (!frames) {
      break;
    }
    for (auto &m : *frames) {
      if (!channel->push(std::move(m))) {
        return;
      }
    }
  }
  channel->push_end();
}

} // namespace xoq::agent

#include "agent/screen_test/frame_reader.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

namespace xoq::agent {
namespace {

// How often a reader held back by a full channel looks whether the app left.
constexpr std::chrono::milliseconds kHangupCheck{50};

bool peer_gone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

enum class Handed { all, appGone, sessionGone };

// Waits for room for each frame in turn; while it waits the socket is not
// read, so the app's sending stalls.
Handed hand_over(int fd, std::vector<Message> &frames, MessageChannel &channel) {
  for (auto &m : frames) {
    for (;;) {
      const auto pushed = channel.push(m, kHangupCheck);
      if (pushed == MessageChannel::Pushed::queued) {
        break;
      }
      if (pushed == MessageChannel::Pushed::closed) {
        return Handed::sessionGone;
      }
      if (peer_gone(fd)) {
        return Handed::appGone;
      }
    }
  }
  return Handed::all;
}

} // namespace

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
    switch (hand_over(fd.get(), *frames, *channel)) {
    case Handed::all:
      continue;
    case Handed::appGone:
      channel->abandon();
      return;
    case Handed::sessionGone:
      return;
    }
  }
  channel->push_end();
}

} // namespace xoq::agent

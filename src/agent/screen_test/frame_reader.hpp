// The reader thread of a test screen session.
#pragma once

#include "agent/screen_test/message_channel.hpp"
#include "common/fd.hpp"
#include "wire/frame_parser.hpp"

#include <memory>

namespace xoq::agent {

// Reads the connection on its own descriptor until end of stream, a read
// error or an oversized frame, and hands every frame to the channel, then
// the end marker. While the channel is full it reads nothing; an app that
// leaves meanwhile gets the end marker in place of its backlog. Stops early
// when the session has left the channel.
void read_frames(UniqueFd fd, FrameParser parser, std::shared_ptr<MessageChannel> channel);

} // namespace xoq::agent

// The bounded hand-over from the reader to the session.
#include "agent/screen_test/message_channel.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace xoq::agent {
namespace {

using namespace std::chrono_literals;
using Pushed = MessageChannel::Pushed;

Message frame(std::uint8_t tag, std::size_t size = 1) {
  return Message{Wire::key, Bytes(size, tag)};
}

Pushed push(MessageChannel &c, Message m, std::chrono::nanoseconds wait = 0ns) {
  return c.push(m, wait);
}

TEST(MessageChannel, AFullChannelRefusesUntilTheSessionTakesOne) {
  MessageChannel c({3, 1u << 20});
  for (std::uint8_t i = 0; i < 3; ++i) {
    ASSERT_EQ(push(c, frame(i)), Pushed::queued);
  }
  Message held = frame(3);
  EXPECT_EQ(c.push(held, 20ms), Pushed::full);
  EXPECT_EQ(held, frame(3)) << "a refused frame stays with the reader";
  // A waiting reader goes on as soon as there is room.
  std::thread reader([&] { EXPECT_EQ(c.push(held, 60s), Pushed::queued); });
  EXPECT_EQ(c.pop(1s)->message, frame(0));
  reader.join();
  for (std::uint8_t i = 1; i < 4; ++i) {
    EXPECT_EQ(c.pop(1s)->message, frame(i)) << "in order";
  }
  EXPECT_FALSE(c.pop(0ns));
}

TEST(MessageChannel, BytesAreBoundedTooButOneLargeFrameAlwaysGoesThrough) {
  MessageChannel c({100, 64 * 1024});
  ASSERT_EQ(push(c, frame(1, 1u << 20)), Pushed::queued) << "an empty channel takes it";
  EXPECT_EQ(push(c, frame(2)), Pushed::full);
  ASSERT_TRUE(c.pop(0ns));
  ASSERT_EQ(push(c, frame(3, 30 * 1024)), Pushed::queued);
  EXPECT_EQ(push(c, frame(4, 40 * 1024)), Pushed::full);
  EXPECT_EQ(push(c, frame(5, 1024)), Pushed::queued);
}

TEST(MessageChannel, TheEndComesAfterTheQueueOrInsteadOfIt) {
  MessageChannel kept({10, 1u << 20});
  ASSERT_EQ(push(kept, frame(1)), Pushed::queued);
  kept.push_end();
  EXPECT_FALSE(kept.pop(0ns)->end);
  EXPECT_TRUE(kept.pop(0ns)->end);

  MessageChannel dropped({10, 1u << 20});
  ASSERT_EQ(push(dropped, frame(1)), Pushed::queued);
  ASSERT_EQ(push(dropped, frame(2)), Pushed::queued);
  dropped.abandon();
  EXPECT_TRUE(dropped.pop(0ns)->end) << "what a gone app left is not handled";
  EXPECT_FALSE(dropped.pop(0ns));
}

TEST(MessageChannel, AReaderWaitingForRoomLeavesWhenTheSessionGoes) {
  MessageChannel c({1, 1u << 20});
  ASSERT_EQ(push(c, frame(1)), Pushed::queued);
  std::thread reader([&] { EXPECT_EQ(push(c, frame(2), 60s), Pushed::closed); });
  c.close_receiving();
  reader.join();
  EXPECT_EQ(push(c, frame(3)), Pushed::closed);
}

} // namespace
} // namespace xoq::agent

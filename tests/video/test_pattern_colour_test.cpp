// The colour sequence both screen servers paint their test pictures with.
#include "video/test_pattern_colour.hpp"

#include <gtest/gtest.h>

namespace xoq::video {
namespace {

TEST(TestPatternColour, FollowsThePictureNumberAndWrapsWithoutAJump) {
  using Bgra = std::array<std::uint8_t, 4>;
  struct Case {
    std::uint32_t n;
    Bgra bgra;
  } cases[] = {
      {0, {255, 0, 0, 255}},
      {1, {242, 91, 37, 255}},
      {2, {229, 182, 74, 255}},
      {59, {0, 249, 135, 255}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(test_pattern_colour(c.n), c.bgra) << c.n;
  }
  // 13, 91 and 37 times 2^32 are multiples of 256, so wrapping keeps the sequence.
  EXPECT_EQ(test_pattern_colour(0xffffffffu), test_pattern_colour(255));
  EXPECT_EQ(test_pattern_colour(0xffffffffu + 1u), test_pattern_colour(0));
}

} // namespace
} // namespace xoq::video

// The test screen server's picture: a flat 640 x 360 BGRA frame in the
// colour sequence of the shared test pattern.
#pragma once

#include "wire/test_display.hpp"

#include <cstdint>
#include <vector>

namespace xoq::agent {

// A flat 640 x 360 BGRA picture whose colour changes with every frame.
class TestPatternGenerator {
public:
  static constexpr std::uint32_t kWidth = testDisplayWidth;
  static constexpr std::uint32_t kHeight = testDisplayHeight;
  static constexpr std::uint32_t kStride = kWidth * 4;

  struct Bgr {
    std::uint8_t blue, green, red;
    bool operator==(const Bgr &) const = default;
  };

  // The colour of picture number `n` (video::test_pattern_colour).
  static Bgr colour(std::uint32_t n);

  TestPatternGenerator() : pixels_(std::size_t{kStride} * kHeight, 0) {}

  // Paints the next picture and returns it; the counter moves on by one.
  const std::vector<std::uint8_t> &next();

  std::uint32_t counter() const { return counter_; }

private:
  std::vector<std::uint8_t> pixels_;
  std::uint32_t counter_ = 0;
};

} // namespace xoq::agent

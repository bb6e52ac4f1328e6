#include "agent/screen_test/test_pattern.hpp"

#include "video/test_pattern_colour.hpp"

namespace xoq::agent {

TestPatternGenerator::Bgr TestPatternGenerator::colour(std::uint32_t n) {
  const auto c = video::test_pattern_colour(n);
  return Bgr{c[0], c[1], c[2]};
}

const std::vector<std::uint8_t> &TestPatternGenerator::next() {
  const auto c = video::test_pattern_colour(counter_++);
  for (std::size_t i = 0; i < pixels_.size(); i += 4) {
    pixels_[i] = c[0];
    pixels_[i + 1] = c[1];
    pixels_[i + 2] = c[2];
    pixels_[i + 3] = c[3];
  }
  return pixels_;
}

} // namespace xoq::agent

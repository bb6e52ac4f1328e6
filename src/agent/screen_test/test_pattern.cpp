#include "agent/screen_test/test_pattern.hpp"

namespace xoq::agent {

TestPatternGenerator::Bgr TestPatternGenerator::colour(std::uint32_t n) {
  return Bgr{static_cast<std::uint8_t>(255 - (13u * n) % 256u),
             static_cast<std::uint8_t>((91u * n) % 256u),
             static_cast<std::uint8_t>((37u * n) % 256u)};
}

const std::vector<std::uint8_t> &TestPatternGenerator::next() {
  const Bgr c = colour(counter_++);
  for (std::size_t i = 0; i < pixels_.size(); i += 4) {
    pixels_[i] = c.blue;
    pixels_[i + 1] = c.green;
    pixels_[i + 2] = c.red;
    pixels_[i + 3] = 255;
  }
  return pixels_;
}

} // namespace xoq::agent

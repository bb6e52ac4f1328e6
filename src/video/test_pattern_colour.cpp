#include "video/test_pattern_colour.hpp"

namespace xoq::video {

std::array<std::uint8_t, 4> test_pattern_colour(std::uint32_t n) {
  return {static_cast<std::uint8_t>(255 - (13u * n) % 256u),
          static_cast<std::uint8_t>((91u * n) % 256u), static_cast<std::uint8_t>((37u * n) % 256u),
          255};
}

} // namespace xoq::video

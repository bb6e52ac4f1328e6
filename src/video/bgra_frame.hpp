// The borrowed BGRA picture the converters read.
#pragma once

#include <cstdint>
#include <span>

namespace xoq::video {

// A BGRA picture borrowed from the caller: 4 bytes per pixel (blue, green,
// red, ignored), row r starting at byte r * stride.
struct BgraFrame {
  std::span<const std::uint8_t> pixels;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t stride = 0;
};

} // namespace xoq::video

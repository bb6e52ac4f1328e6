// A read-only view of captured 32-bit pixels and their comparison, shared by
// the capture back ends.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xoq::screen {

// Read-only view of 32-bit pixels in memory order blue, green, red, pad.
struct PixelView {
  const std::uint8_t *data = nullptr;
  std::size_t stride = 0;
  int width = 0;
  int height = 0;
};

// True when the two views hold the same pixels (the pad byte included).
bool samePixels(const PixelView &a, const PixelView &b);

} // namespace xoq::screen

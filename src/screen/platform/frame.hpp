// One captured or generated picture as it travels from a frame source to the
// encoder: 32-bit BGRA rows, shared by reference and never copied on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace xoq::screen {

struct BgraImage {
  int width = 0;
  int height = 0;
  // Bytes from the start of one row to the start of the next, at least
  // 4 × width.
  std::size_t stride = 0;
  // stride × height bytes; each pixel is blue, green, red, then an ignored
  // fourth byte.
  std::vector<std::uint8_t> pixels;
};

// Immutable once delivered. A source that recycles its buffers can hand out
// frames whose deleter returns the image to its pool.
using Frame = std::shared_ptr<const BgraImage>;

} // namespace xoq::screen

#include "screen/platform/pixel_view.hpp"

#include <cstring>

namespace xoq::screen {

bool samePixels(const PixelView &a, const PixelView &b) {
  if (a.width != b.width || a.height != b.height || !a.data || !b.data) {
    return false;
  }
  std::size_t row = static_cast<std::size_t>(a.width) * 4;
  if (a.stride == b.stride && a.stride == row) {
    return std::memcmp(a.data, b.data, row * static_cast<std::size_t>(a.height)) == 0;
  }
  for (int y = 0; y < a.height; ++y) {
    if (std::memcmp(a.data + y * a.stride, b.data + y * b.stride, row) != 0) {
      return false;
    }
  }
  return true;
}

} // namespace xoq::screen

#include "agent/bench/bench_picture.hpp"

#include <cstring>

namespace xoq::agent {

// A grey lattice of dark diagonal bands with a red ramp across the width.
std::vector<std::uint8_t> bench_source_picture() {
  std::vector<std::uint8_t> pixels(kBenchStride * kBenchHeight);
  for (std::uint64_t y = 0; y < kBenchHeight; ++y) {
    std::uint8_t *row = pixels.data() + y * kBenchStride;
    for (std::uint64_t x = 0; x < kBenchWidth; ++x) {
      const unsigned t = (x / 7 + y / 11) % 5 == 0 ? 30 : 230;
      row[4 * x + 0] = static_cast<std::uint8_t>(t);
      row[4 * x + 1] = static_cast<std::uint8_t>(t);
      row[4 * x + 2] = static_cast<std::uint8_t>((t + x / 20) % 256);
      row[4 * x + 3] = 255;
    }
  }
  return pixels;
}

// Rows 400-1399: columns 600-2999 rotate left by 9 pixels.
void bench_move_content(std::vector<std::uint8_t> &pixels) {
  constexpr std::size_t first = 600, count = 2400, shift = 9;
  std::uint8_t wrapped[shift * 4];
  for (std::uint64_t y = 400; y < 1400; ++y) {
    std::uint8_t *run = pixels.data() + y * kBenchStride + first * 4;
    std::memcpy(wrapped, run, sizeof wrapped);
    std::memmove(run, run + shift * 4, (count - shift) * 4);
    std::memcpy(run + (count - shift) * 4, wrapped, sizeof wrapped);
  }
}

} // namespace xoq::agent

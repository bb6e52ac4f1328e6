// The benchmark's source picture and the motion applied to it between frames.
#pragma once

#include <cstdint>
#include <vector>

namespace xoq::agent {

// The benchmark's source: 3840 x 2160 BGRA, stride 15,360 bytes.
inline constexpr std::uint64_t kBenchWidth = 3840;
inline constexpr std::uint64_t kBenchHeight = 2160;
inline constexpr std::uint64_t kBenchStride = kBenchWidth * 4;

// A grey lattice of dark diagonal bands with a red ramp across the width.
std::vector<std::uint8_t> bench_source_picture();

// Moves the content before each frame: rows 400-1399, columns 600-2999
// rotate left by 9 pixels.
void bench_move_content(std::vector<std::uint8_t> &pixels);

} // namespace xoq::agent

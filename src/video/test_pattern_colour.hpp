// The colour sequence of the test pattern that both screen servers stream.
#pragma once

#include <array>
#include <cstdint>

namespace xoq::video {

// Blue, green, red and alpha of every pixel of test picture number `n`:
// blue 255 - 13n, green 91n, red 37n (each mod 256), opaque. Picture 0 is
// pure blue. The counter may wrap at 2^32: 13, 91 and 37 times 2^32 are
// multiples of 256, so the sequence goes on without a jump.
std::array<std::uint8_t, 4> test_pattern_colour(std::uint32_t n);

} // namespace xoq::video

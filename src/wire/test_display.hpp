// The one display that both screen servers announce in test-pattern mode.
#pragma once

#include "wire/records.hpp"

namespace xoq {

inline constexpr int testDisplayWidth = 640;
inline constexpr int testDisplayHeight = 360;

// Id 1, "Test pattern", 640 x 360 at (0, 0), scale 1.
inline Display test_pattern_display() {
  return Display{1, "Test pattern", 0, 0, testDisplayWidth, testDisplayHeight, 1.0};
}

} // namespace xoq

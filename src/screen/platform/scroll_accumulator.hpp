// Turns pixel scrolling into wheel clicks: desktops take whole wheel steps, so
// pixels are summed per axis and each full step becomes one click, with the
// remainder carried to the next scroll.
#pragma once

#include <cstdint>

namespace xoq::screen {

struct WheelClicks {
  // Positive: up (vertical) or left (horizontal), as the app's deltas.
  int vertical = 0;
  int horizontal = 0;
};

class ScrollAccumulator {
public:
  static constexpr int kStep = 40;       // pixels per wheel click
  static constexpr int kMaxClicks = 100; // per axis and call; beyond is dropped

  WheelClicks add(std::int32_t dx, std::int32_t dy);

private:
  static int take(std::int64_t &sum);
  std::int64_t dx_ = 0;
  std::int64_t dy_ = 0;
};

} // namespace xoq::screen

#include "screen/platform/scroll_accumulator.hpp"

namespace xoq::screen {

int ScrollAccumulator::take(std::int64_t &sum) {
  std::int64_t clicks = sum / kStep; // toward zero: the remainder keeps its sign
  sum -= clicks * kStep;
  if (clicks > kMaxClicks) {
    clicks = kMaxClicks;
  } else if (clicks < -kMaxClicks) {
    clicks = -kMaxClicks;
  }
  return static_cast<int>(clicks);
}

WheelClicks ScrollAccumulator::add(std::int32_t dx, std::int32_t dy) {
  dx_ += dx;
  dy_ += dy;
  return {take(dy_), take(dx_)};
}

} // namespace xoq::screen

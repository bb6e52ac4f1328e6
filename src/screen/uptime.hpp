// The monotonic clock of xoq-screen's pump and click counting, in seconds.
#pragma once

#include <chrono>

namespace xoq::screen {

inline double uptimeSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace xoq::screen

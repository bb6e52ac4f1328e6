// The deadline pacer of the test screen server's frames.
#pragma once

#include <chrono>
#include <cstdint>

namespace xoq::agent {

// Paces frames on a deadline: each frame is due one period after the
// previous one was due, so the rate does not sag by the production time.
// A producer that falls behind by more than a period restarts the deadline
// from the start of that production instead of bursting to catch up.
class FramePacer {
public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  static constexpr Duration kMaxWait = std::chrono::milliseconds(50);

  // The first frame is due at `now`. `fps` must be at least 1.
  FramePacer(std::uint32_t fps, TimePoint now)
      : period_(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(1.0 / fps))),
        due_(now) {}

  Duration period() const { return period_; }
  TimePoint due_at() const { return due_; }
  bool due(TimePoint now) const { return now >= due_; }

  // How long to wait before looking again: zero when due, else the time to
  // the deadline, never longer than kMaxWait.
  Duration wait(TimePoint now) const {
    if (due(now)) {
      return Duration::zero();
    }
    return std::min(Duration(due_ - now), kMaxWait);
  }

  // A frame's production began at `started`.
  void produced(TimePoint started) {
    due_ = started - due_ > period_ ? started + period_ : due_ + period_;
  }

private:
  Duration period_;
  TimePoint due_;
};

} // namespace xoq::agent

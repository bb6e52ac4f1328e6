// The statistics of the frame pump and their report.
#pragma once

#include "wire/records.hpp"

#include <cstdint>
#include <optional>

namespace xoq::screen {

// Seconds on the monotonic clock used for every time of the pump.
double uptime_seconds();

// One statistics window.
struct Counters {
  std::int64_t frames = 0;
  std::int64_t bytes = 0;
  std::int64_t skipped = 0;
  double encodeTime = 0;
  double ackTime = 0;
  std::int64_t acks = 0;

  bool operator==(const Counters &) const = default;
};

// What the running encoder is, for the report; nothing without one.
struct StreamShape {
  bool hevc = false;
  int width = 0;
  int height = 0;
};

AgentStats stats_record(const Counters &window, const std::optional<StreamShape> &stream);

} // namespace xoq::screen

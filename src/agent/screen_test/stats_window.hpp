// The test screen server's counters of one statistics interval.
#pragma once

#include "wire/records.hpp"

#include <chrono>
#include <cstdint>

namespace xoq::agent {

// The counters of one statistics interval and the report made from them.
class StatsWindow {
public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit StatsWindow(TimePoint start) : since_(start) {}

  void sent(std::size_t payload_bytes, double production_seconds) {
    ++frames_;
    bytes_ += payload_bytes;
    production_ += production_seconds;
  }
  void acked(double seconds) {
    ack_ += seconds;
    ++acks_;
  }
  void skipped() { ++skipped_; }

  // A report is due once a second has passed since the last.
  bool due(TimePoint now) const { return now - since_ >= std::chrono::seconds(1); }

  // The interval's figures; the counters start again from `now`.
  AgentStats report(TimePoint now, std::uint32_t width, std::uint32_t height);

private:
  TimePoint since_;
  std::uint64_t frames_ = 0;
  std::uint64_t bytes_ = 0;
  double production_ = 0;
  double ack_ = 0;
  std::uint64_t acks_ = 0;
  std::uint32_t skipped_ = 0;
};

} // namespace xoq::agent

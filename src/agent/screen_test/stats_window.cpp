#include "agent/screen_test/stats_window.hpp"

namespace xoq::agent {

AgentStats StatsWindow::report(TimePoint now, std::uint32_t width, std::uint32_t height) {
  const double elapsed = std::chrono::duration<double>(now - since_).count();
  AgentStats s;
  const double frames = static_cast<double>(frames_);
  s.fps = elapsed > 0 ? frames / elapsed : 0;
  s.kbps = elapsed > 0 ? static_cast<double>(bytes_) * 8 / 1000 / elapsed : 0;
  s.encodeMs = frames_ > 0 ? production_ / frames * 1000 : 0;
  s.ackMs = acks_ > 0 ? ack_ / static_cast<double>(acks_) * 1000 : 0;
  s.skipped = skipped_;
  s.codec = "H.264";
  s.width = width;
  s.height = height;
  *this = StatsWindow(now);
  return s;
}

} // namespace xoq::agent

#include "agent/screen_test/frame_pacer.hpp"
#include "agent/screen_test/stats_window.hpp"

#include <gtest/gtest.h>

namespace xoq::agent {
namespace {

using namespace std::chrono_literals;
using TimePoint = FramePacer::TimePoint;

// Frames a producer that needs `production` per frame gets in `span` of
// simulated time, waiting as the pacer says.
int frames_in(std::uint32_t fps, FramePacer::Duration production, FramePacer::Duration span) {
  TimePoint t{};
  FramePacer pacer(fps, t);
  int frames = 0;
  while (t < TimePoint{} + span) {
    if (pacer.due(t)) {
      pacer.produced(t);
      t += production;
      ++frames;
    } else {
      const auto wait = pacer.wait(t);
      EXPECT_GT(wait, 0ns);
      EXPECT_LE(wait, 50ms);
      t += wait;
    }
  }
  return frames;
}

TEST(FramePacer, DeliversTheRequestedRateWhateverTheProductionTime) {
  struct Case {
    std::uint32_t fps;
    FramePacer::Duration production;
    int frames_in_10s;
  } cases[] = {
      {120, 3ms, 1200}, // pacing from the end of production would give about 880
      {120, 0ms, 1200}, {60, 10ms, 600}, {1, 3ms, 10}, {30, 20ms, 300},
  };
  for (const auto &c : cases) {
    EXPECT_NEAR(frames_in(c.fps, c.production, 10s), c.frames_in_10s, 1)
        << c.fps << " fps, " << c.production.count() << " ns";
  }
}

TEST(FramePacer, ASlowProducerRunsAtItsOwnPaceWithoutBursts) {
  // 20 ms per frame cannot keep 120 fps; it gets one frame per production.
  EXPECT_NEAR(frames_in(120, 20ms, 10s), 500, 1);
}

TEST(FramePacer, RestartsTheDeadlineAfterFallingBehindByMoreThanAPeriod) {
  TimePoint t0{};
  FramePacer pacer(10, t0); // 100 ms period
  EXPECT_TRUE(pacer.due(t0));
  pacer.produced(t0);
  EXPECT_EQ(pacer.due_at(), t0 + 100ms);
  // Produced 50 ms late: still within a period, the next stays on the grid.
  pacer.produced(t0 + 150ms);
  EXPECT_EQ(pacer.due_at(), t0 + 200ms);
  // Stalled (say, waiting for acks) until 750 ms: no catching up.
  pacer.produced(t0 + 750ms);
  EXPECT_EQ(pacer.due_at(), t0 + 850ms);
  EXPECT_FALSE(pacer.due(t0 + 849ms));
  EXPECT_EQ(pacer.wait(t0 + 760ms), 50ms);
  EXPECT_EQ(pacer.wait(t0 + 840ms), 10ms);
  EXPECT_EQ(pacer.wait(t0 + 900ms), 0ns);
}

TEST(StatsWindow, ReportsRatesOverTheElapsedTimeAndStartsAgain) {
  TimePoint t0{};
  StatsWindow w(t0);
  EXPECT_FALSE(w.due(t0 + 999ms));
  EXPECT_TRUE(w.due(t0 + 1s));
  w.sent(1000, 0.002);
  w.sent(3000, 0.004);
  w.acked(0.010);
  w.acked(0.030);
  w.skipped();
  const AgentStats s = w.report(t0 + 2s, 640, 360);
  EXPECT_DOUBLE_EQ(s.fps, 1.0);
  EXPECT_DOUBLE_EQ(s.kbps, 16.0); // 4000 bytes * 8 / 1000 / 2 s
  EXPECT_DOUBLE_EQ(s.encodeMs, 3.0);
  EXPECT_DOUBLE_EQ(s.ackMs, 20.0);
  EXPECT_EQ(s.skipped, 1);
  EXPECT_EQ(s.codec, "H.264");
  EXPECT_EQ(s.width, 640);
  EXPECT_EQ(s.height, 360);

  EXPECT_FALSE(w.due(t0 + 2s + 999ms)) << "the interval starts at the report";
  const AgentStats idle = w.report(t0 + 3s, 0, 0);
  EXPECT_EQ(idle, (AgentStats{0, 0, 0, 0, 0, "H.264", 0, 0}));
}

} // namespace
} // namespace xoq::agent

// The test pattern, the serial queues, the colour conversions and the
// statistics record.
#include "screen/frame_pump.hpp"
#include "screen/platform/i420_conversion.hpp"
#include "screen/platform/test_pattern_source.hpp"
#include "screen/serial_queue.hpp"
#include "support/wait_until.hpp"
#include "video/test_pattern_colour.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <numeric>
#include <thread>

namespace xoq::screen {
namespace {

using namespace std::chrono_literals;

TEST(TestPattern, FramesArePaintedWholeInTheColourOfTheirNumber) {
  const Frame f = testPatternFrame(640, 360, 2);
  ASSERT_EQ(f->pixels.size(), 640u * 360 * 4);
  const auto colour = video::test_pattern_colour(2);
  for (std::size_t i = 0; i < f->pixels.size(); i += 4) {
    ASSERT_EQ(f->pixels[i], colour[0]);
    ASSERT_EQ(f->pixels[i + 1], colour[1]);
    ASSERT_EQ(f->pixels[i + 2], colour[2]);
    ASSERT_EQ(f->pixels[i + 3], colour[3]);
  }
}

TEST(TestPattern, DeliversNumberedFramesOnItsQueueUntilStopped) {
  auto source = TestPatternSource::create(100);
  EXPECT_EQ(source->width(), 640);
  EXPECT_EQ(source->height(), 360);
  std::mutex m;
  std::vector<std::uint8_t> blues;
  std::string thread;
  ASSERT_TRUE(source->start(
      [&](Frame f) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(m);
        blues.push_back(f->pixels[0]);
        thread = name;
      },
      nullptr));
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        std::lock_guard lock(m);
        return blues.size() >= 5;
      },
      20s, 5ms));
  source->stop();
  std::size_t stoppedAt = 0;
  {
    std::lock_guard lock(m);
    stoppedAt = blues.size();
    EXPECT_EQ(thread, "xoq.pattern");
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(blues[i], video::test_pattern_colour(static_cast<std::uint32_t>(i))[0]);
    }
  }
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(m);
  EXPECT_EQ(blues.size(), stoppedAt);
}

TEST(TestPattern, StopBeforeStartMeansNoDelivery) {
  auto source = TestPatternSource::create(100);
  source->stop();
  std::atomic<int> frames = 0;
  ASSERT_TRUE(source->start([&](Frame) { ++frames; }, nullptr));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(frames.load(), 0);
}

TEST(SerialQueue, RunsInOrderOnANamedThread) {
  SerialQueue queue("xoq.session");
  std::vector<int> order;
  std::promise<std::string> name;
  for (int i = 0; i < 100; ++i) {
    queue.post([&order, i] { order.push_back(i); });
  }
  queue.post([&] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  });
  auto f = name.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), "xoq.session");
  std::vector<int> expected(100);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
}

TEST(SerialQueue, MayBeDestroyedByItsOwnHandler) {
  auto queue = std::make_shared<std::unique_ptr<SerialQueue>>(std::make_unique<SerialQueue>("q"));
  std::promise<void> done;
  (*queue)->post([queue, &done] {
    queue->reset();
    done.set_value();
  });
  EXPECT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
}

struct ConversionCase {
  std::uint8_t b, g, r;
  int y, u, v;
};

class I420Colours : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(I420Colours, BothConvertersGiveBt601LimitedRange) {
  const auto c = GetParam();
  auto image = std::make_shared<BgraImage>();
  image->width = 64;
  image->height = 32;
  image->stride = 64 * 4 + 16; // rows with padding
  image->pixels.resize(image->stride * 32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 64; ++x) {
      auto *p = &image->pixels[static_cast<std::size_t>(y) * image->stride + x * 4];
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      p[3] = 255;
    }
  }
  for (auto converter : {I420Converter::swscale, I420Converter::xoqVideo}) {
    I420Conversion conversion(converter);
    std::vector<std::uint8_t> out;
    ASSERT_TRUE(conversion.convert(*image, 64, 32, out));
    ASSERT_EQ(out.size(), 64u * 32 + 2 * 32 * 16);
    EXPECT_NEAR(out[64 * 16 + 7], c.y, 1) << int(converter);
    EXPECT_NEAR(out[64 * 32 + 100], c.u, 1) << int(converter);
    EXPECT_NEAR(out[64 * 32 + 32 * 16 + 100], c.v, 1) << int(converter);
  }
}

INSTANTIATE_TEST_SUITE_P(Colours, I420Colours,
                         ::testing::Values(ConversionCase{255, 255, 255, 235, 128, 128},
                                           ConversionCase{0, 0, 0, 16, 128, 128},
                                           ConversionCase{0, 0, 255, 82, 90, 240},
                                           ConversionCase{255, 0, 0, 41, 240, 110}));

TEST(I420Conversion, RefusesAPictureSmallerThanItsSize) {
  BgraImage image;
  image.width = 64;
  image.height = 32;
  image.stride = 256;
  image.pixels.resize(256 * 31);
  std::vector<std::uint8_t> out;
  for (auto converter : {I420Converter::swscale, I420Converter::xoqVideo}) {
    EXPECT_FALSE(I420Conversion(converter).convert(image, 64, 32, out));
  }
}

TEST(StatsRecord, WithoutAStreamEverythingIsZeroAndTheCodecIsADash) {
  EXPECT_EQ(statsRecord({}, std::nullopt), (AgentStats{0, 0, 0, 0, 0, "-", 0, 0}));
  EXPECT_EQ(statsRecord({}, StreamShape{true, 640, 360}),
            (AgentStats{0, 0, 0, 0, 0, "HEVC", 640, 360}));
}

TEST(StatsRecord, AveragesOverFramesAndMatchedAcks) {
  const Counters c{30, 125'000, 4, 0.3, 0.05, 10};
  const AgentStats s = statsRecord(c, StreamShape{false, 1280, 720});
  EXPECT_DOUBLE_EQ(s.fps, 30);
  EXPECT_DOUBLE_EQ(s.kbps, 1000);
  EXPECT_DOUBLE_EQ(s.encodeMs, 10);
  EXPECT_DOUBLE_EQ(s.ackMs, 5);
  EXPECT_EQ(s.skipped, 4);
  EXPECT_EQ(s.codec, "H.264");
  EXPECT_EQ(s.width, 1280);
  EXPECT_EQ(s.height, 720);
}

} // namespace
} // namespace xoq::screen

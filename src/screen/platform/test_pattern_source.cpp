#include "screen/platform/test_pattern_source.hpp"

#include "screen/serial_queue.hpp"
#include "video/test_pattern_colour.hpp"

#include <asio/steady_timer.hpp>

#include <chrono>

namespace xoq::screen {

Frame testPatternFrame(int width, int height, std::uint32_t n) {
  auto image = std::make_shared<BgraImage>();
  image->width = width;
  image->height = height;
  image->stride = static_cast<std::size_t>(width) * 4;
  image->pixels.resize(image->stride * static_cast<std::size_t>(height));
  const auto colour = video::test_pattern_colour(n);
  std::uint8_t *p = image->pixels.data();
  for (std::size_t i = 0; i < image->pixels.size(); i += 4) {
    p[i] = colour[0];
    p[i + 1] = colour[1];
    p[i + 2] = colour[2];
    p[i + 3] = colour[3];
  }
  return image;
}

// The timer and its queue; lives from start to stop. The timer's handler
// only touches the ticker, never the source.
struct TestPatternSource::Ticker {
  Ticker(std::chrono::nanoseconds period, FrameDeliver deliver)
      : queue("xoq.pattern"), timer(queue.context()), period(period), deliver(std::move(deliver)) {}

  void arm() {
    timer.expires_at(next);
    timer.async_wait([this](const std::error_code &ec) {
      if (ec) {
        return;
      }
      deliver(testPatternFrame(patternWidth, patternHeight, counter++));
      next += period;
      // Behind by more than a period (a stalled machine): start afresh from
      // now rather than firing a burst.
      const auto now = std::chrono::steady_clock::now();
      if (next + period < now) {
        next = now;
      }
      arm();
    });
  }

  // Ends the queue's thread, so no handler runs while the ticker goes.
  void cancel() { queue.shutdown(); }

  SerialQueue queue;
  asio::steady_timer timer;
  std::chrono::nanoseconds period;
  FrameDeliver deliver;
  std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();
  std::uint32_t counter = 0;
};

std::shared_ptr<TestPatternSource> TestPatternSource::create(int fps) {
  return std::make_shared<TestPatternSource>(Key{}, fps);
}

TestPatternSource::TestPatternSource(Key, int fps) : fps_(fps < 1 ? 1 : fps) {}

TestPatternSource::~TestPatternSource() {
  stop();
}

std::expected<void, std::string> TestPatternSource::start(FrameDeliver deliver, SourceStopped) {
  std::lock_guard lock(mutex_);
  if (stopped_ || ticker_) {
    return {};
  }
  const auto period = sourcePeriod(fps_);
  ticker_ = std::make_unique<Ticker>(period, std::move(deliver));
  Ticker *t = ticker_.get();
  t->queue.post([t] { t->arm(); });
  return {};
}

void TestPatternSource::stop() {
  std::unique_ptr<Ticker> ticker;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ticker = std::move(ticker_);
  }
  if (ticker) {
    ticker->cancel();
  }
}

} // namespace xoq::screen

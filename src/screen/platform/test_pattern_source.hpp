// Synthetic 640 × 360 frames on a timer, for running the whole pipeline
// without a display: every frame one solid colour that changes each time.
#pragma once

#include "screen/platform/frame_source.hpp"
#include "wire/test_display.hpp"

#include <cstdint>
#include <memory>
#include <mutex>

namespace xoq::screen {

class SerialQueue;

// A frame of `width` × `height` in the colour of frame number `n`
// (video::test_pattern_colour).
Frame testPatternFrame(int width, int height, std::uint32_t n);

class TestPatternSource final : public FrameSource {
  struct Key {
    explicit Key() = default;
  };

public:
  static constexpr int patternWidth = testDisplayWidth;
  static constexpr int patternHeight = testDisplayHeight;

  // `fps` ≥ 1 (a start with less is refused before any source is made).
  static std::shared_ptr<TestPatternSource> create(int fps);
  TestPatternSource(Key, int fps);
  ~TestPatternSource() override;

  int width() const override { return patternWidth; }
  int height() const override { return patternHeight; }
  // Never fails: the first frame comes at once, then one every 1/fps s (at most maxSourceFps a
  // second) on the "xoq.pattern" queue.
  std::expected<void, std::string> start(FrameDeliver deliver, SourceStopped stopped) override;
  void stop() override;

private:
  struct Ticker;

  int fps_;
  std::mutex mutex_;
  bool stopped_ = false;
  std::unique_ptr<Ticker> ticker_;
};

} // namespace xoq::screen

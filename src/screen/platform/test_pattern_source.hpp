// Synthetic 640 × 360 frames on a timer, for running the whole pipeline
// without a display: every frame one solid colour that changes each time.
#pragma once

#include "screen/platform/frame_source.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace xoq::screen {

class SerialQueue;

// B, G, R, A of the test pattern's frame number `n`.
std::array<std::uint8_t, 4> test_pattern_colour(std::uint32_t n);

// A frame of `width` × `height` in the colour of frame number `n`.
Frame test_pattern_frame(int width, int height, std::uint32_t n);

class TestPatternSource final : public FrameSource {
  struct Key {
    explicit Key() = default;
  };

public:
  static constexpr int patternWidth = 640;
  static constexpr int patternHeight = 360;

  // `fps` ≥ 1 (a start with less is refused before any source is made).
  static std::shared_ptr<TestPatternSource> create(int fps);
  TestPatternSource(Key, int fps);
  ~TestPatternSource() override;

  int width() const override { return patternWidth; }
  int height() const override { return patternHeight; }
  // Never fails: the first frame comes at once, then one every 1/fps s on the
  // "xoq.pattern" queue.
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

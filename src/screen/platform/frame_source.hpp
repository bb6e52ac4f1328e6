// Where a stream's pictures come from: the test pattern or a desktop monitor.
#pragma once

#include "screen/platform/frame.hpp"

#include <algorithm>
#include <chrono>
#include <expected>
#include <functional>
#include <string>

namespace xoq::screen {

// Receives one frame. Runs on the source's own thread and must only hand the
// frame over (it never blocks for long and never calls back into the source).
using FrameDeliver = std::function<void(Frame)>;

// Told once, from any thread, when a started source stops delivering on its
// own (for a screen: "screen capture stopped: " + the reason).
using SourceStopped = std::function<void(std::string)>;

// The most frames a second any source's own timer produces, whatever rate a
// stream asks for: faster than any display refreshes, and a huge requested
// rate does not turn the timer into a busy loop.
inline constexpr int maxSourceFps = 240;

// The timer period of a source asked for `fps` (>= 1) frames a second.
inline std::chrono::nanoseconds sourcePeriod(int fps) {
  return std::chrono::nanoseconds(1'000'000'000LL / std::clamp(fps, 1, maxSourceFps));
}

class FrameSource {
public:
  virtual ~FrameSource() = default;

  // Size of every delivered frame, fixed at creation: even, at least 2.
  virtual int width() const = 0;
  virtual int height() const = 0;

  // Begins delivery and returns once frames flow, or fails with the text the
  // app is shown. May block (waiting for a display server, say); the session
  // calls it from a task thread, never from its own queue. Called at most
  // once per source.
  //
  // `stop` may be called from another thread before or while `start` runs:
  // stop is final, so such a `start` returns (success or failure, either is
  // fine) without delivery continuing afterwards.
  virtual std::expected<void, std::string> start(FrameDeliver deliver, SourceStopped stopped) = 0;

  // Ends delivery. Safe when not started and when called twice. A frame that
  // was already being delivered may still arrive; none starts after stop
  // returns. The destructor stops the source as well.
  virtual void stop() = 0;
};

} // namespace xoq::screen
